#pragma once

#include <cstdint>
#include <string>

namespace vaxo {

// "<folder>/data/KELDRepair.mrk", or empty when the join fails.
std::string GetRepairMarkerPath(const char* storageFolder);

// Writes value as decimal text, replacing any earlier marker; owner-only mode.
bool WriteRepairMarker(const char* storageFolder, int32_t value);

}  // namespace vaxo
