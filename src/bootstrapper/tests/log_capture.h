#pragma once
// Collects the lines of the "Main" source logged while it is alive, through a
// sink of the platform log.

#include "bootstrapper/log.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Bootstrapper::testing {

class LogCapture {
public:
    LogCapture()
    {
        static bool added = (ostr::log::GetSinkRegistry().AddSink(new CaptureSink), true);
        (void)added;
        std::lock_guard lock(Mutex());
        previous_ = Active();
        Active() = this;
    }
    ~LogCapture()
    {
        std::lock_guard lock(Mutex());
        Active() = previous_;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Safe while another thread logs; `lines` itself only once it has stopped.
    std::vector<std::string> Texts() const
    {
        std::lock_guard lock(Mutex());
        std::vector<std::string> texts;
        for (const auto& line : lines) {
            texts.push_back(line.second);
        }
        return texts;
    }

    std::vector<std::pair<unsigned, std::string>> lines;

private:
    class CaptureSink final : public ostr::log::Sink {
    public:
        void Write(const ostr::log::Entry& entry) override
        {
            std::lock_guard lock(Mutex());
            if (Active() && entry.source == "Main") {
                Active()->lines.emplace_back(entry.level, entry.message);
            }
        }
    };

    static LogCapture*& Active()
    {
        static LogCapture* active = nullptr;
        return active;
    }
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    LogCapture* previous_ = nullptr;
};

}  // namespace Bootstrapper::testing
