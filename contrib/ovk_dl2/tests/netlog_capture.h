#pragma once
// Collects the lines (info and above) and the analytic records the network
// library logs during one test, through a registered sink.
#include <mutex>
#include <string>
#include <vector>

#include "async/log.h"

class NetLogCapture {
public:
    NetLogCapture() { ovk::RegisterLogSink(this, nullptr, &Sink); }
    ~NetLogCapture() { ovk::UnregisterLogSink(this, &Sink); }

    // Lines of at least the given level, as "channel: text".
    std::vector<std::string> Get(int minLevel = ovk::LOG_LEVEL_INFO) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& [level, line] : m_lines)
            if (level >= minLevel)
                out.push_back(line);
        return out;
    }
    bool Contains(const std::string& part) const
    {
        for (const auto& line : Get(ovk::LOG_LEVEL_NOISE))
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    static void Sink(void* cookie, uint32_t level, const char* channel, const char* text)
    {
        auto* self = static_cast<NetLogCapture*>(cookie);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.emplace_back(int(level), std::string(channel ? channel : "") + ": " + text);
    }
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_lines;
};
