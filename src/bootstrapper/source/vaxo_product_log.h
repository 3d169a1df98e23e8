#pragma once
// The content updater's log lines, written to the "VaxoProduct" source.

#include <string_view>

#include "bootstrapper/log.h"

namespace Bootstrapper {

const ostr::log::Source& VaxoProductLog();
void LogVaxo(unsigned level, std::string_view text);

}  // namespace Bootstrapper
