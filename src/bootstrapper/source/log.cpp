#include "bootstrapper/log.h"

#include <mutex>
#include <string>

namespace Bootstrapper {
namespace {

struct ObserverSlot {
    std::mutex mutex;
    LogObserver observer;
};

ObserverSlot& Slot()
{
    static ObserverSlot* slot = new ObserverSlot;  // outlives every static logging at exit
    return *slot;
}

}  // namespace

void LogMain(unsigned level, std::string_view text)
{
    auto& slot = Slot();
    std::lock_guard lock(slot.mutex);
    if (slot.observer) {
        slot.observer(level, text);
    }
}

LogObserver SetLogObserver(LogObserver observer)
{
    auto& slot = Slot();
    std::lock_guard lock(slot.mutex);
    std::swap(slot.observer, observer);
    return observer;
}

}  // namespace Bootstrapper
