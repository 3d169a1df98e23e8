#pragma once
// Runs of the content-install program side by side, each updating a folder
// of its own from servers of its own, timed from their common start.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <platform/process.h>

#include "install_fixture.h"

namespace install_fixture {

struct InstallRun {
    std::string servers;  // URLs, blank-separated
    fs::path folder;
    int pid = 0;
    bool ended = false;  // false: still running at the limit, and killed
    uint32_t code = 0;
    double seconds = 0;
};

// Each run updates its folder to build; a run still going after limit is
// killed. False when a run could not start.
inline bool RunSideBySide(std::vector<InstallRun>& runs, const producer::BuildResult& build,
                          const std::string& oldBuildKey, std::chrono::seconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    for (auto& run : runs) {
        platform::process::SpawnRequest request;
        request.path = CRV_CONTENT_INSTALL;
        request.arguments = {CRV_CONTENT_INSTALL, "--servers",         run.servers,         "content/agent",
                             build.buildConfig,   build.cdnConfig,     run.folder.string(), oldBuildKey};
        int error = 0;
        if (!platform::process::Spawn(request, &run.pid, &error)) {
            ADD_FAILURE() << "content-install did not start: " << error;
            return false;
        }
    }
    for (size_t left = runs.size(); left > 0 && std::chrono::steady_clock::now() < start + limit;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto& run : runs) {
            if (!run.ended &&
                platform::process::WaitForExit(run.pid, 0, &run.code) == platform::process::ExitState::Exited) {
                run.ended = true;
                run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                --left;
            }
        }
    }
    for (auto& run : runs) {
        if (run.ended)
            continue;
        ::kill(run.pid, SIGKILL);
        platform::process::WaitForExit(run.pid, 10000, &run.code);
    }
    return true;
}

// The run ended with the update's error (exit code 1) within bound seconds;
// says after how long.
inline void ExpectEndedWithItsError(const InstallRun& run, const char* name, double bound)
{
    if (!run.ended) {
        ADD_FAILURE() << name << ": still running when stopped";
        return;
    }
    std::printf("%s: ended with exit code %u after %.1f s\n", name, run.code, run.seconds);
    EXPECT_EQ(run.code, 1u) << name;
    EXPECT_LT(run.seconds, bound) << name;
}

}  // namespace install_fixture
