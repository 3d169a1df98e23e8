#pragma once

#include <cstdint>

namespace vaxo {

// Hands out one bit of a 64-bit mask per option name; the same name always
// gets the same bit. Index 64 and above give the mask 0.
uint64_t RegisterFileOption(const char* name);

extern const uint64_t FILE_OPTION_RANDOM_ACCESS;
extern const uint64_t FILE_OPTION_SHORT_READ;
extern const uint64_t FILE_OPTION_RESIDENT_ONLY;

}  // namespace vaxo
