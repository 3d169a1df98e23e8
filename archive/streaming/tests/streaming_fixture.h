#pragma once
// Test support of the streaming storage: a manifest loader (the library has
// none), the block-format maker and a content generator.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crv_testing/peers.h"
#include "streaming/manifest_info.h"
#include "streaming/storage_tracker.h"
#include "streaming/streaming_provider.h"

namespace streaming_test {

struct ServerSpec {
    std::string name, location;
    int maxRetry = 10;
    int canDeactivate = 0;
};

struct FileSpec {
    std::string localPath;  // absolute, forward slashes
    std::string remoteFolder, remoteName;
    std::uint64_t size = 0;
    std::int32_t tag = 1;
    std::string layout;  // name of a block layout, or empty
    std::vector<std::string> servers;
};

// Fills the manager as a loader would. Local paths must lie under the root:
// a manifest never chooses where cache and lock files go outside it.
inline bool LoadManifest(Corvane::Streaming::ManifestInfo* manager, const std::string& root,
                         const std::vector<ServerSpec>& servers, std::int32_t blockSize, std::int32_t pieceSize,
                         const std::vector<FileSpec>& files) {
    using namespace Corvane::Streaming::Manifests;
    for (const ServerSpec& s : servers) {
        ServerItem& item = manager->servers[s.name];
        item.name = s.name;
        item.SetValue("location", s.location.c_str());
        item.SetValue("maxretry", std::to_string(s.maxRetry).c_str());
        item.SetValue("candeactivate", std::to_string(s.canDeactivate).c_str());
        manager->GetServerList()->AddServer(s.location);
    }
    BlockLayoutItem& layout = manager->blockLayouts["blocks"];
    layout.name = "blocks";
    layout.blockSize = blockSize;
    layout.pieceSize = pieceSize;
    for (const FileSpec& f : files) {
        if (f.localPath.compare(0, root.size() + 1, root + "/") != 0 || f.localPath.find("..") != std::string::npos) {
            return false;
        }
        const std::int32_t id = manager->GetPathId(f.localPath.c_str());
        FileEntry& entry = manager->files[id];
        entry.localPath = f.localPath;
        std::replace(entry.localPath.begin(), entry.localPath.end(), '/', '\\');
        entry.remoteFolder = f.remoteFolder;
        entry.remoteName = f.remoteName;
        entry.size = f.size;
        entry.contentTag = f.tag;
        entry.blockLayout = f.layout.empty() ? nullptr : &manager->blockLayouts[f.layout];
        entry.serverNames = f.servers;
        entry.valid = true;
    }
    return true;
}

inline std::string RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Writes the block format of a file (and its pieces) with the independent script.
inline bool MakeBlockFormat(const std::string& source, const std::string& out, int blockSize, int pieceSize) {
    return crv_testing::RunProgram({"python3", std::string(CRV_TEST_SOURCE_DIR) + "/tests/make_block_format.py",
                                    source, out, std::to_string(blockSize), std::to_string(pieceSize)});
}

}  // namespace streaming_test
