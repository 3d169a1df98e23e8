#pragma once
// Temporary names of the containerless update: ".<name>.<n>.<pid>.temp" beside
// the file they stand for.
#include <string>

namespace vaxo {

std::string MakeTempName(const std::string& path);
// A name any process of the update could have left: ".", digits, "." digits ".temp" at its end.
bool IsTempName(const std::string& path);
// A temporary name of this process.
bool IsOwnTempName(const std::string& path);

}  // namespace vaxo
