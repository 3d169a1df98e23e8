#pragma once
// Collects the network library's log lines for one test.
#include <mutex>
#include <string>
#include <vector>

#include "async/log.h"

class NetLogCapture {
public:
    NetLogCapture()
    {
        Lines().clear();
        m_previous = ovk::SetNetLogHook(&Hook);
    }
    ~NetLogCapture() { ovk::SetNetLogHook(m_previous); }

    // Lines of at least the given level, as "category: text".
    std::vector<std::string> Get(int minLevel = ovk::LOG_INFO) const
    {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<std::string> out;
        for (const auto& [level, line] : Lines())
            if (level >= minLevel)
                out.push_back(line);
        return out;
    }
    bool Contains(const std::string& part) const
    {
        for (const auto& line : Get(ovk::LOG_NOISE))
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    static std::mutex& Mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>>& Lines()
    {
        static std::vector<std::pair<int, std::string>> lines;
        return lines;
    }
    static void Hook(int level, const char* category, const char* text)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().emplace_back(level, std::string(category) + ": " + text);
    }
    ovk::NetLogHook m_previous;
};
