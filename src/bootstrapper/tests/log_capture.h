#pragma once
// Collects the lines the program logs while it is alive.

#include "bootstrapper/log.h"

#include <string>
#include <utility>
#include <vector>

namespace Bootstrapper::testing {

class LogCapture {
public:
    LogCapture()
    {
        previous_ = SetLogObserver([this](unsigned level, std::string_view text) {
            lines.emplace_back(level, std::string(text));
        });
    }
    ~LogCapture() { SetLogObserver(std::move(previous_)); }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const auto& line : lines) {
            texts.push_back(line.second);
        }
        return texts;
    }

    std::vector<std::pair<unsigned, std::string>> lines;

private:
    LogObserver previous_;
};

}  // namespace Bootstrapper::testing
