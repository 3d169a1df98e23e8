#pragma once
// What the downloader benchmarks share: three nginx servers on their own
// loopback addresses serving one folder, the bytes they serve, a sink that
// counts and drops, and a wall clock in seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    // extra: nginx settings of each server, such as "limit_rate 20m;".
    bool Start(const std::string& root, const std::string& extra = "")
    {
        const uint16_t port = crv_testing::FreePort();
        for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            crv_testing::NginxServer::Options o;
            o.root = root;
            o.address = address;
            o.port = port;
            o.extraServerConfig = extra;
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

// Body bytes the servers sent to clients without a User-Agent (the
// downloader sends none; curl and aria2c do), from their access logs.
inline uint64_t ServedToDownloader(const LoopbackMirrors& mirrors)
{
    uint64_t total = 0;
    for (const auto& server : mirrors.servers) {
        const std::string log = server->AccessLog();
        size_t start = 0;
        while (start < log.size()) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos)
                end = log.size();
            const std::string line = log.substr(start, end - start);
            start = end + 1;
            // ... "GET /x HTTP/1.1" 206 12345 "-" "-"
            if (line.size() < 7 || line.compare(line.size() - 7, 7, "\"-\" \"-\"") != 0)
                continue;
            const size_t request = line.find("HTTP/1.1\" ");
            if (request == std::string::npos)
                continue;
            const char* p = line.c_str() + request + 10;
            char* after = nullptr;
            strtoul(p, &after, 10);
            total += strtoull(after, nullptr, 10);
        }
    }
    return total;
}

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

// The downloader with its default settings over a network of its own, driven
// by the calling thread; shut down when the object goes.
struct LoopDownloader {
    explicit LoopDownloader(const std::vector<std::string>& servers)
    {
        ovk::CreateStandardNetwork(&network);
        ovk::StandardDownloaderParams params;
        params.network = network.get();
        params.protocols = 1;
        params.disableProxy = true;
        if (ovk::CreateStandardDownloader(&downloader, params) != ovk::DOWNLOAD_OK)
            return;
        auto set = downloader->GetServerSet(nullptr);
        for (const auto& url : servers)
            set->AddServer(ovk::DownloadServerInfo(ovk::URL(url)));
    }
    ~LoopDownloader()
    {
        if (downloader) {
            bool down = false;
            downloader->Shutdown(ovk::Action([&down] { down = true; }));
            while (!down && network->GetDispatcher()->RunOne()) {
            }
            downloader.reset();
        }
        network->ShutdownAndWait();
    }
    // One whole download of the path into the sink, run to its end.
    void Fetch(const std::string& path, CountingSink* sink, uint32_t flags = 0)
    {
        ovk::DownloadRequest request;
        request.resource = ovk::URL::FromPath(path.c_str());
        request.flags = flags;
        downloader->Download(request, sink);
        while (!sink->done)
            if (!network->GetDispatcher()->RunOne())
                break;
    }
    std::shared_ptr<ovk::Network> network;
    std::shared_ptr<ovk::Downloader> downloader;
};

} // namespace bench_net
