#pragma once
// The repair log of the archive library written into a test's folder, and
// the host hooks recorded as text, for the tests of repair on demand.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/file_api.h"
#include "base/channellog/channel_log.h"
#include "base/memory/memory.h"

namespace archive_test {

// Channel 0 writes into folder/Logs while this lives; then it is set back as
// the log made it (channel 0 is also every channel's default).
class ScopedRepairLog {
public:
    explicit ScopedRepairLog(const std::filesystem::path& folder) : folder_(folder)
    {
        saved_.mode = "a";
        saved_.firstHeader = Corvane::Log::StartHeader;
        saved_.dayHeader = Corvane::Log::DateHeader;
        saved_.maxOpenMs = 30000;
        saved_.maxIdleMs = 15000;
        char module[4096];
        if (Corvane::Process::GetModuleDirectory(module, sizeof module)) saved_.folder = module;
        Corvane::Log::Channel channel = saved_;
        channel.folder = folder.string();
        channel.noTimeStamp = true;
        // Files opened by earlier lines elsewhere are closed, so the next line opens ours.
        Corvane::Log::CloseExpiredFiles(true);
        ok_ = Corvane::Log::ConfigureChannel(0, channel);
    }
    ~ScopedRepairLog()
    {
        Corvane::Log::CloseExpiredFiles(true);
        Corvane::Log::ConfigureChannel(0, saved_);
    }
    ScopedRepairLog(const ScopedRepairLog&) = delete;
    ScopedRepairLog& operator=(const ScopedRepairLog&) = delete;

    bool Ok() const { return ok_; }
    // What the log holds so far.
    std::string Text() const
    {
        Corvane::Log::CloseExpiredFiles(true);
        std::ifstream in(folder_ / "Logs" / "repair-on-demand.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path folder_;
    Corvane::Log::Channel saved_;
    bool ok_ = false;
};

// Every hook call as a line: "D kind", "R key" or "F key reason".
inline std::vector<std::string>& HookCalls()
{
    static std::vector<std::string> calls;
    return calls;
}

// Installs hooks that record into HookCalls() while this lives.
class ScopedRepairHooks {
public:
    ScopedRepairHooks()
    {
        HookCalls().clear();
        Corvane::Rikkal::RepairHooks hooks;
        hooks.detected = [](const char* kind, std::uint64_t, std::uint32_t) {
            HookCalls().push_back(std::string("D ") + kind);
        };
        hooks.repaired = [](const char* key, std::uint64_t, std::uint32_t) {
            HookCalls().push_back(std::string("R ") + key);
        };
        hooks.failed = [](const char* key, std::uint64_t, std::uint32_t, const char* reason) {
            HookCalls().push_back(std::string("F ") + key + " " + reason);
        };
        Corvane::Rikkal::SetRepairHooks(hooks);
    }
    ~ScopedRepairHooks() { Corvane::Rikkal::SetRepairHooks({}); }
    ScopedRepairHooks(const ScopedRepairHooks&) = delete;
    ScopedRepairHooks& operator=(const ScopedRepairHooks&) = delete;
};

}  // namespace archive_test
