#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/vaxo/log.h"

// Collects the library's log lines as "Category: text" while alive.
class LogCapture {
public:
    LogCapture()
    {
        // Lines may come from several threads at once.
        vaxo::SetLogObserver([this](int, const char* category, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(std::string(category) + ": " + text);
        });
    }
    ~LogCapture() { vaxo::SetLogObserver(nullptr); }
    bool Has(const std::string& line) const
    {
        for (const auto& l : lines)
            if (l == line)
                return true;
        return false;
    }
    std::string All() const
    {
        std::string s;
        for (const auto& l : lines)
            s += l + "\n";
        return s;
    }
    std::vector<std::string> lines;
    std::mutex mutex;
};
