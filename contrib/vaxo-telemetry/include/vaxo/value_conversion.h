#pragma once
// Record values to numbers the way atoi, atoll and atof read them (leading
// blanks, a sign, digits up to the first other character), but with no
// undefined overflow (the value saturates) and in the C locale whatever the
// user's locale is.
#include <cstdint>
#include <string>

namespace vaxo {

std::int32_t ToInt32(const std::string& text);
std::int64_t ToInt64(const std::string& text);
float ToFloat(const std::string& text);

}  // namespace vaxo
