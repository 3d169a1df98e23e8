#pragma once
// The streaming transport: a byte range of a streamed file from a local
// "file://" copy or over HTTP from the manifest's servers. A remote copy may
// be cut into blocks, each led by its MD5 as 32 hexadecimal characters, and
// into numbered piece files "<remote path>.<n>".
#include <cstdint>
#include <string>
#include <vector>

#include "streaming/manifest_info.h"

namespace Corvane::Streaming::Transport {

struct Request {
    const Manifests::BlockLayoutItem* blockLayout = nullptr;
    std::string url;
    std::string remotePath;
    std::int32_t maxRetry = 10;
    Lock::RefPtr<URL::ServerList> serverList;
};

struct Piece {
    std::string url;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::int32_t expected = 0;
};

enum Error : int { kNoAttempt = 0, kDownloadCall = 1, kSmallerThanExpected = 2, kResultCode = 3, kDigest = 4,
                   kCopiedTooLittle = 5 };

bool DownloadRange(Request& request, void* buffer, std::uint64_t fileSize, std::uint64_t offset, std::int32_t count);

// The pieces that carry a physical range of a block-format copy.
std::vector<Piece> SplitIntoPieces(const std::string& remotePath, std::uint64_t skip, std::uint64_t first,
                                   std::uint64_t last, std::int32_t pieceSize, std::int32_t blockSize,
                                   std::int32_t count);

// Checks every block of a downloaded block-format buffer against its MD5
// header and moves the data down over the headers; the plain size on success.
bool CheckBlocks(std::string& buffer, std::int32_t blockSize, std::size_t* plainSize);

// "file://" locations read local files named by the manifest: refused unless
// the component that starts streaming allows them.
void SetAllowFileUrls(bool allow);

// The request time-out (10000 ms unless a test shrinks it).
void SetRequestTimeoutMs(std::uint32_t ms);

// The URL as logs may show it: scheme, host and path, no query.
std::string UrlForLog(const std::string& url);

}  // namespace Corvane::Streaming::Transport
