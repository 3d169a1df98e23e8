/*
 * Gives the content updater's tests a temporary folder with servers on it, and records what the
 * product logs and reports. ContentRig starts the content servers in its constructor and fills
 * both roots through Publish and PublishBlob; the test starts the patch service itself on
 * PatchRoot(). FastSettings points a product at that service, while VaxoLog and ErrorRecord
 * collect its log lines and errors. All VaxoLog objects share one sink, one mutex and one chain,
 * so nested captures each get a line. An ErrorRecord must outlive the product that holds its
 * callback.
 */
#pragma once
// A patch service and two content servers for the content updater's tests:
// builds written by the content producer into a patch-service root (served by
// nginx on the patch-service port, reached as "<region>.localhost") and a
// CDN root (served by two nginx on free ports). The tests' own files beside
// the producer's ("blobs", "blob/game") are written here, their digests taken
// with md5sum.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "bootstrapper/vaxo_product.h"
#include "crv_testing/patch_service.h"
#include "crv_testing/peers.h"
#include "producer/build.h"

namespace Bootstrapper::testing {

namespace fs = std::filesystem;

// Lines of the "VaxoProduct" source while the object lives.
class VaxoLog {
public:
    VaxoLog()
    {
        // The static's initializer runs once per process, so later objects join the chain without
        // adding a second sink, which would record each line twice.
        static bool added = (ostr::log::GetSinkRegistry().AddSink(new Sink), true);
        (void)added;
        std::lock_guard lock(Mutex());
        previous_ = Active();
        Active() = this;
    }
    // Captures must end in the reverse order of their creation, as scoped objects do. Ending an
    // outer one first would let the inner one put a dead object back at the head of the chain.
    ~VaxoLog()
    {
        std::lock_guard lock(Mutex());
        Active() = previous_;
    }
    std::vector<std::string> Lines() const
    {
        // The copy is made under the lock, so callers can walk it while other threads go on
        // logging.
        std::lock_guard lock(Mutex());
        return lines_;
    }
    bool Has(const std::string& text) const
    {
        // Compares whole messages, not parts of them. Lines() takes the mutex itself, and it is
        // not recursive, so it must not be held here.
        for (const std::string& line : Lines()) {
            if (line == text) {
                return true;
            }
        }
        return false;
    }
    std::size_t Count(const std::string& text) const
    {
        std::size_t n = 0;
        for (const std::string& line : Lines()) {
            n += line == text;
        }
        return n;
    }

private:
    class Sink final : public ostr::log::Sink {
    public:
        void Write(const ostr::log::Entry& entry) override
        {
            // Runs on whichever thread logs. One lock covers the walk and the appends, so no
            // capture can leave the chain halfway through.
            std::lock_guard lock(Mutex());
            // Every capture on the stack sees the line.
            for (VaxoLog* at = Active(); at && entry.source == "VaxoProduct"; at = at->previous_) {
                at->lines_.push_back(entry.message);
            }
        }
    };
    static VaxoLog*& Active()
    {
        static VaxoLog* active = nullptr;
        return active;
    }
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    // The capture that was active before this one; null for the outermost, which ends the walk in
    // Write.
    VaxoLog* previous_ = nullptr;
    std::vector<std::string> lines_;
};

// What the product handed to its error callback.
struct ErrorRecord {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> errors;
    VaxoProduct::ErrorCallback Callback()
    {
        // The callback keeps a pointer to this record, so the record must stay in place while the
        // product can still report. The lock covers only the appends; tests read the list directly
        // once the product's call has returned.
        return [this](VaxoProduct::ErrorCode code, const std::string& detail) {
            std::lock_guard hold(lock);
            errors.emplace_back(static_cast<int>(code), detail);
        };
    }
};

inline void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Written by length, so zero bytes inside the content survive; the blob digest tests depend on
    // that.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const fs::path& path)
{
    // A file that is missing or cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The digest as md5sum prints it.
inline std::string Md5sum(const fs::path& path)
{
    std::string out;
    EXPECT_TRUE(crv_testing::RunProgram({"md5sum", path.string()}, &out)) << out;
    // The digest is the first 32 hex digits; the file name that follows is cut off.
    return out.substr(0, 32);
}

// Durations shrunk so that failures show in well under a second.
inline VaxoProduct::TransferSettings FastSettings()
{
    VaxoProduct::TransferSettings s;
    // The region goes in front of this domain: region "eu" asks "eu.localhost".
    s.patchDomain = "localhost";
    s.downloader.disableProxy = true;
    s.downloader.statFile = nullptr;
    s.downloader.timerInterval = 20000000;
    // Nanoseconds, like the other downloader durations here: a soft limit of 0.3 s and a hard one
    // of 1.5 s.
    s.downloader.fetchStartSoftTimeout = 300000000;
    s.downloader.fetchStartHardTimeout = 1500000000;
    s.downloader.fetchDataSoftTimeout = 300000000;
    s.downloader.fetchDataHardTimeout = 1500000000;
    s.downloader.penaltyBase = 50000000;
    s.downloader.penaltyMax = 200000000;
    s.downloader.retryHoldTime = 100000000;
    s.downloader.notFoundHoldTime = 1000000;
    s.downloader.maxFetchAttempts = 2;
    s.downloader.fetcherParams.connectTimeout = 300000000;
    s.downloader.fetcherParams.responseTimeout = 1500000000;
    s.downloader.fetcherParams.statFile = nullptr;
    s.transferTimeoutNs = 10000000000ull;
    // This one is in milliseconds, unlike the durations above.
    s.pollMilliseconds = 20;
    return s;
}

class ContentRig {
public:
    explicit ContentRig(const std::string& cdnServerConfig = "")
    {
        // Both roots exist before a server starts on them. The two servers share one root and one
        // extra configuration, so either can answer for any file; a failed start shows only in
        // CdnsOk().
        fs::create_directories(CdnRoot());
        fs::create_directories(PatchRoot());
        for (auto* server : {&cdnA_, &cdnB_}) {
            crv_testing::NginxServer::Options o;
            o.root = CdnRoot().string();
            o.extraServerConfig = cdnServerConfig;
            *server = std::make_unique<crv_testing::NginxServer>(o);
        }
    }

    fs::path Root() const { return dir_.Path(); }
    fs::path PatchRoot() const { return Root() / "ps"; }
    fs::path CdnRoot() const { return Root() / "cdn"; }
    bool CdnsOk() const { return cdnA_->Ok() && cdnB_->Ok(); }
    // All of the first server's lines come before the second's, so positions in this text say
    // nothing about the order of requests across servers.
    std::string CdnLog() const { return cdnA_->AccessLog() + cdnB_->AccessLog(); }
    std::string CdnServers() const
    {
        return "http://127.0.0.1:" + std::to_string(cdnA_->Port()) + "/ http://127.0.0.1:" +
               std::to_string(cdnB_->Port()) + "/";
    }

    // Publishes the files as a build of the product; the patch service then
    // answers with its tables.
    producer::BuildResult Publish(const std::string& product, const std::map<std::string, std::string>& files,
                                  std::uint32_t buildId, const std::vector<std::string>& regions,
                                  bool productConfig = true, const std::vector<std::string>& tags = {"Windows"})
    {
        // Each build gets its own input folder, "in1", then "in2", so files of an earlier build
        // cannot slip into a later one.
        const fs::path in = Root() / ("in" + std::to_string(++builds_));
        for (const auto& [name, content] : files) {
            WriteFile(in / name, content);
        }
        producer::BuildOptions o;
        o.input = in.string();
        o.patchRoot = PatchRoot().string();
        o.cdnRoot = CdnRoot().string();
        o.product = product;
        o.cdnPath = "content/" + product;
        o.regions = regions;
        o.servers = CdnServers();
        o.buildId = buildId;
        o.tags = tags;
        o.productConfig = productConfig;
        o.blockSize = 16 * 1024;
        return producer::ProduceBuild(o);
    }

    // The configuration's patch-service copy and its "blobs" record.
    void PublishBlob(const std::string& product, const std::string& document)
    {
        // The blob is written first because its digest is taken from the file on disk. The
        // record's last line then reads "all", the size and the digest, parted by bars.
        const fs::path blob = PatchRoot() / product / "blob" / "game";
        WriteFile(blob, document);
        WriteFile(PatchRoot() / product / "blobs", "Name|Size|MD5\nall|" + std::to_string(document.size()) + "|" +
                                                      Md5sum(blob) + "\n");
    }

private:
    // Declared before the servers, so it is destroyed after them and the folder outlives the
    // processes serving it.
    crv_testing::TempDir dir_{"crv-vaxo"};
    std::unique_ptr<crv_testing::NginxServer> cdnA_, cdnB_;
    int builds_ = 0;
};

inline std::string ConfigDocument(const std::vector<std::string>& tags, const std::string& method)
{
    std::string list;
    for (const std::string& tag : tags) {
        // Tags A and B become "A","B" in quotes; no tags give an empty array. Nothing is escaped,
        // so tags and method must not contain quotes or backslashes.
        list += (list.empty() ? "\"" : ",\"") + tag + "\"";
    }
    return "{\"all\":{\"config\":{\"update_method\":\"" + method + "\"}},\"platform\":{\"win\":{\"config\":{\"tags\":[" +
           list + "]}}}}";
}

}  // namespace Bootstrapper::testing
