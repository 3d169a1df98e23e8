// Runs one containerless update into an install folder, as a process of its
// own: from a CDN folder on disk (so that tests can kill it at any moment),
// or from content servers over HTTP through the network library's standard
// downloader (the stand-in agent installs the desktop application this way).
// Exit codes: 0 installed, 1 failed, 2 usage, 3 failed for want of disk space.
// Usage: content-install [options] <cdn-root> <cdn-path> <build-key> <cdn-key> <install-folder> [old-build-key]
//        content-install [options] --servers "URL URL..." <cdn-path> <build-key> <cdn-key> <install-folder> [old-build-key]
// Options: --old-aside (old files are moved aside, new ones written in place),
//          --early-cleanup, --no-sync (the data is not put on disk before the
//          commit: for the benchmark's reference), --die-at-rename=N (the
//          process ends at once, as if killed, at the placement's n-th rename).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "folder_downloader.h"
#include "game/containerless/placement.h"
#include "ovk/base/log.h"
#include "game/vaxo/containerlessclientupdate.h"
#include "game/vaxo/info.h"
#include "platform/security.h"

namespace {
vaxo::Key KeyOf(const char* hex)
{
    vaxo::Key k;
    k.ParseHex(hex, std::char_traits<char>::length(hex));
    return k;
}

std::vector<std::string> Words(const char* text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}
// Says each error of the update and remembers whether the disk ran out.
class Reporter : public vaxo::ContainerlessReporter {
public:
    void ReportError(vaxo::clupdater::ErrorCode code, const char* message) override
    {
        std::fprintf(stderr, "content-install: update error %d: %s\n", static_cast<int>(code), message ? message : "");
        if (code == vaxo::clupdater::CLU_ERR_DISK_FULL || code == vaxo::clupdater::CLU_ERR_INSUFFICIENT_CAPACITY)
            diskFull = true;
    }
    std::atomic<bool> diskFull{false};
};
}  // namespace

// Warnings and errors of the network and content libraries on standard error:
// the caller's log of the install (a damaged object refused, a server given up).
static void PrintLog(void*, std::uint32_t level, const char* channel, const char* text)
{
    if (level >= ovk::LOG_LEVEL_WARNING)
        std::fprintf(stderr, "content-install: [%s] %s\n", channel ? channel : "", text ? text : "");
}

int main(int argc, char** argv)
{
    ovk::RegisterLogSink(nullptr, nullptr, &PrintLog);
    const char* program = argv[0];
    bool oldAside = false;
    bool early = false;
    int skip = 0;
    for (; 1 + skip < argc; ++skip) {
        const char* option = argv[1 + skip];
        if (std::strcmp(option, "--old-aside") == 0) {
            oldAside = true;
        } else if (std::strcmp(option, "--early-cleanup") == 0) {
            early = true;
        } else if (std::strcmp(option, "--no-sync") == 0) {
            vaxo::SetDiskSyncForTesting(false);
        } else if (std::strncmp(option, "--die-at-rename=", 16) == 0) {
            static long renames = 0;
            static long dieAt = std::strtol(option + 16, nullptr, 10);
            vaxo::SetRenameFaultForTesting([](const std::string&, const std::string&) {
                if (++renames == dieAt)
                    std::_Exit(137);
                return false;
            });
        } else {
            break;
        }
    }
    argc -= skip;
    argv += skip;
    const bool overHttp = argc > 1 && std::strcmp(argv[1], "--servers") == 0;
    const int first = overHttp ? 2 : 1;  // index of the CDN root or of the server list
    if (argc - first != 5 && argc - first != 6) {
        std::fprintf(stderr,
                     "usage: %s <cdn-root> <cdn-path> <build-key> <cdn-key> <install-folder> [old-build-key]\n"
                     "       %s --servers \"URL...\" <cdn-path> <build-key> <cdn-key> <install-folder> [old-build-key]\n",
                     program, program);
        return 2;
    }
    vaxo::InstallationInfo info;
    vaxo::InstallInfoEntry entry;
    entry.branch = "main";
    entry.active = true;
    entry.cdnPath = argv[first + 1];
    entry.buildKey = KeyOf(argv[first + 2]);
    entry.cdnKey = KeyOf(argv[first + 3]);
    entry.tags = "Windows";
    if (overHttp)
        entry.cdnServers = Words(argv[first]);
    info.Append(entry);
    // Root installs for the user: a folder on the way that another user may
    // change, or a link of theirs, would send every write where they choose.
    std::string problem;
    if (!platform::security::IsPrivateFolder(argv[first + 4], &problem)) {
        std::fprintf(stderr, "content-install: refusing the install folder '%s': %s\n", argv[first + 4],
                     problem.c_str());
        return 1;
    }
    vaxo::ContainerLessClientUpdateParams params;
    params.currentPath = params.installPath = argv[first + 4];
    params.installationInfo = &info;
    params.rollbackOnFailure = true;
    Reporter reporter;
    params.reporter = &reporter;
    params.useTempForNew = !oldAside;
    params.earlyCleanup = early;
    if (argc - first == 6)
        params.oldBuildKey = KeyOf(argv[first + 5]);
    std::unique_ptr<vaxo::IContainerLessClientUpdate> update;
    if (overHttp) {
        update.reset(vaxo::CreateContainerLessClientUpdate(params));
    } else {
        auto cdn = std::make_shared<FolderDownloader>();
        cdn->root = argv[first];
        update.reset(vaxo::CreateContainerLessClientUpdate(params, cdn));
    }
    if (!update)
        return 1;
    update->Start();
    bool succeeded = false;
    while (update->IsRunning(&succeeded))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (succeeded)
        return 0;
    return reporter.diskFull ? 3 : 1;
}
