#pragma once
// What the downloader benchmarks share: three nginx servers on their own
// loopback addresses serving one folder, the bytes they serve, a sink that
// counts and drops, and a wall clock in seconds.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "crv_testing/peers.h"
#include "downloader/downloader.h"

namespace bench_net {

inline double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Bytes that do not repeat within a megabyte.
inline std::string PatternBlock(size_t size)
{
    std::string block(size, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 2654435761u >> 13);
    return block;
}

struct LoopbackMirrors {
    // False (with the reason on stderr) when a server does not start.
    bool Start(const std::string& root)
    {
        const uint16_t port = crv_testing::FreePort();
        for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            crv_testing::NginxServer::Options o;
            o.root = root;
            o.address = address;
            o.port = port;
            servers.emplace_back(new crv_testing::NginxServer(o));
            if (!servers.back()->Ok()) {
                fprintf(stderr, "nginx: %s\n", servers.back()->Error().c_str());
                return false;
            }
            prefixes.push_back(std::string("http://") + address + ":" + std::to_string(port) + "/");
        }
        return true;
    }
    std::vector<std::unique_ptr<crv_testing::NginxServer>> servers;
    std::vector<std::string> prefixes;
};

struct CountingSink : ovk::DownloadSink {
    void Init(uint64_t, const ovk::DownloadRequest&) override {}
    bool Begin(uint64_t, const ovk::DownloadInfo&) override { return true; }
    bool Content(uint64_t, const ovk::DownloadContent& c) override
    {
        bytes += c.size;
        return true;
    }
    void Complete(uint64_t, ovk::DownloadError r) override
    {
        result = r;
        done = true;
    }
    uint64_t bytes = 0;
    ovk::DownloadError result = ovk::DOWNLOAD_ERR_FAILURE;
    bool done = false;
};

} // namespace bench_net
