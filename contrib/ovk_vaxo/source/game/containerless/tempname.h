#pragma once
// Temporary names of the containerless update beside the file they stand for:
// ".<name>.<n>.<pid>.temp" for new content and ".<name>.<n>.<pid>.old" for an
// old file moved aside. A new temporary may always be deleted; a parked old
// file is the installed content until the run that parked it completes, so the
// clean-up puts it back or, after a finished commit, deletes it.
#include <string>

namespace vaxo {

std::string MakeTempName(const std::string& path);
std::string MakeParkedName(const std::string& path);
// A name any process of the update could have left: ".", digits, "." digits ".temp" at its end.
bool IsTempName(const std::string& path);
// The same with ".old" in place of ".temp".
bool IsParkedName(const std::string& path);
// A temporary or parked name of this process.
bool IsOwnTempName(const std::string& path);
bool IsOwnParkedName(const std::string& path);
// For a temporary or parked name: the name it stands for (same folder) and its
// counter; false for other names.
bool SplitTempName(const std::string& path, std::string* finalPath, unsigned long long* counter);

}  // namespace vaxo
