// Runs one containerless update from a CDN folder on disk into an install
// folder, as a process of its own, so that tests can kill it at any moment.
// Usage: content-install <cdn-root> <cdn-path> <build-key> <cdn-key> <install-folder> [old-build-key]
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "folder_downloader.h"
#include "game/vaxo/containerlessclientupdate.h"
#include "game/vaxo/info.h"

namespace {
vaxo::Key KeyOf(const char* hex)
{
    vaxo::Key k;
    k.ParseHex(hex, std::char_traits<char>::length(hex));
    return k;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s <cdn-root> <cdn-path> <build-key> <cdn-key> <install-folder> [old-build-key]\n",
                     argv[0]);
        return 2;
    }
    auto cdn = std::make_shared<FolderDownloader>();
    cdn->root = argv[1];
    vaxo::InstallationInfo info;
    vaxo::InstallInfoEntry entry;
    entry.branch = "main";
    entry.active = true;
    entry.cdnPath = argv[2];
    entry.buildKey = KeyOf(argv[3]);
    entry.cdnKey = KeyOf(argv[4]);
    entry.tags = "Windows";
    info.Append(entry);
    vaxo::ContainerLessClientUpdateParams params;
    params.currentPath = params.installPath = argv[5];
    params.installationInfo = &info;
    params.rollbackOnFailure = true;
    if (argc == 7)
        params.oldBuildKey = KeyOf(argv[6]);
    std::unique_ptr<vaxo::IContainerLessClientUpdate> update(vaxo::CreateContainerLessClientUpdate(params, cdn));
    if (!update)
        return 1;
    update->Start();
    bool succeeded = false;
    while (update->IsRunning(&succeeded))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return succeeded ? 0 : 1;
}
