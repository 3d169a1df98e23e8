// The network and content libraries' records as the worker logs them.
#include "bootstrapper/bootstrap.h"

#include <string>

#include "base/text/string.h"
#include "bootstrapper/log.h"

namespace Bootstrapper {

// Takes one record from a library: the channel "analytic" goes to telemetry through the cookie,
// the rest go to the main log, and a level 5 record there also sets libraryFatal_, which makes
// MainLoop throw between states.
void LogAnalyticsMessage(void* cookie, std::uint32_t level, const char* channel, const char* message)
{
    const std::string name = channel ? channel : "";
    if (Corvane::String::EqualsNoCase(name.c_str(), "analytic")) {
        if (cookie && message) {
            static_cast<Bootstrap*>(cookie)->telemetry_.Forward(message);
        }
        return;
    }
    std::string text = message ? message : "";
    // Drops a prefix that ends in "] ", so "[x] text" is logged as "text".
    const std::size_t cut = text.find("] ");
    if (cut != std::string::npos) {
        text = text.substr(cut + 2);
    }
    // Levels 2 to 5 pass unchanged; 0 or 7 becomes debug.
    const unsigned mapped = level >= 2 && level <= 5 ? level : LOG_DEBUG;
    LogMain(mapped, name + " - " + text);
    if (level == 5 && cookie) {
        static_cast<Bootstrap*>(cookie)->libraryFatal_ = true;
    }
}

}  // namespace Bootstrapper
