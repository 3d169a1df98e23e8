/*
 * Reads a byte range of a remote file into the caller's memory, over HTTP or from a local path.
 * HttpSource::Read builds a request from the manifest entry, and DownloadRange picks the route by
 * the URL's prefix. For files stored as checksummed blocks, DownloadHttp widens the range to whole
 * blocks, converts it to stored positions, may split it over numbered pieces, and lets CheckBlocks
 * verify and strip each piece. Pieces are handled in order, because the copy position is simply
 * the number of bytes copied so far.
 */
#include "streaming/transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/channellog/channel_log.h"
#include "base/file/file.h"
#include "base/hash/md5.h"
#include "base/text/string.h"
#include "base/time/time.h"
#include "streaming/partial_file.h"
#include "streaming/storage_tracker.h"
#include "../storage/storage_io.h"

namespace Corvane::Streaming::Transport {

namespace {

// Length of the MD5 digest stored in front of each block as 32 hex digits.
constexpr std::uint32_t kHeaderSize = 32;
constexpr std::uint32_t kStreamingLogChannel = 5;
std::atomic<std::uint32_t> g_timeoutMs{10000};
std::atomic<bool> g_allowFileUrls{false};

// Counters of the transport; nothing reads them but they are kept honest.
struct Settings {
    std::mutex lock;
    std::uint64_t receivedBytes = 0;
    // Ring of the latest 20 throughput samples in bytes per second; sampleCount keeps rising and
    // its remainder by 20 picks the slot.
    double samples[20] = {};
    std::uint32_t sampleCount = 0;
    double averageThroughput = 0;
};

Settings& GetSettings() {
    static Settings settings;
    return settings;
}

// The calling thread's download buffer, reused by its later downloads.
std::string& ThreadBuffer() {
    thread_local std::string buffer;
    return buffer;
}

// Write target backed by the string of the thread that constructs it; writes made from another
// thread still land there. Two instances alive on one thread would share their bytes. Construction
// does not empty the string, so Clear must run before the first write; DownloadHttp gets that
// through ResetHttpRequest.
class TransportBuffer final : public URL::IDownloadBuffer {
public:
    explicit TransportBuffer(std::uint64_t expected) : m_expected(expected), m_buffer(ThreadBuffer()) {}
    std::uint64_t GetSize() override { return m_buffer.size(); }
    void Reserve(std::uint64_t n) override { m_buffer.reserve(static_cast<std::size_t>(std::min(n, m_expected))); }
    bool Write(const void* data, std::uint32_t n) override {
        // Never more than the read asked for, whatever the server sends.
        if (m_buffer.size() + n > m_expected) return false;
        m_buffer.append(static_cast<const char*>(data), n);
        Settings& settings = GetSettings();
        std::lock_guard<std::mutex> guard(settings.lock);
        settings.receivedBytes += n;
        return true;
    }
    void Clear() override { m_buffer.clear(); }
    std::string& Text() { return m_buffer; }

private:
    std::uint64_t m_expected;
    std::string& m_buffer;
};

using Storage::StartsWithNoCase;

bool ReadLocalFile(const Request& request, void* buffer, std::uint64_t offset, std::int32_t count) {
    const std::string path = request.url.substr(7);
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path.c_str(), 0x1005, &stream)) return false;
    // A negative count is ruled out before the cast, which would turn it into a huge length.
    const bool ok = count >= 0 && Storage::ReadExact(stream, buffer, offset, static_cast<std::uint64_t>(count));
    File::Close(stream);
    return ok;
}

// The result code refines only the kResultCode case. kNoAttempt, which remains when maxRetry is
// zero or less, gets the default text.
const char* MessageFor(int error, std::int32_t resultCode) {
    switch (error) {
    case kDownloadCall: return "DownloadURL failed with no error";
    case kSmallerThanExpected: return "Downloaded smaller than expected";
    case kResultCode:
        if (resultCode == URL::kResultTimeout) return "DownloadURL failed - Timed out";
        if (resultCode == URL::kResultNotFound) return "DownloadURL failed - File not found";
        return "DownloadURL failed";
    case kDigest: return "MD5 check failed";
    case kCopiedTooLittle: return "Copied smaller than expected";
    default: return "Unknown error";
    }
}

// Returns true only when all count bytes were copied; after a failure the caller's buffer may hold
// part of the data.
bool DownloadHttp(Request& request, void* buffer, std::uint64_t fileSize, std::uint64_t offset, std::int32_t count) {
    // Offset is compared with fileSize before the subtraction, so the difference cannot wrap. A
    // zero count fails too.
    if (count <= 0 || offset >= fileSize || static_cast<std::uint64_t>(count) > fileSize - offset) return false;
    const std::int32_t b = request.blockLayout ? request.blockLayout->blockSize : 0;
    const std::int32_t p = request.blockLayout ? request.blockLayout->pieceSize : 0;
    if (request.blockLayout && b <= 0) return false;
    const std::uint64_t first = offset, last = offset + static_cast<std::uint64_t>(count) - 1;

    std::vector<Piece> pieces;
    std::uint64_t skip = 0;
    std::uint64_t physical = static_cast<std::uint64_t>(count);
    if (request.blockLayout) {
        const auto ub = static_cast<std::uint64_t>(b);
        // Digests cover whole blocks, so the read is widened to block borders. With 64-byte
        // blocks, offset 100 and count 50, start is 64, skip is 36 and lastByte is 191, or the
        // file's last byte if that comes first.
        const std::uint64_t start = first / ub * ub;
        skip = first - start;
        const std::uint64_t lastByte = std::min((last / ub + 1) * ub - 1, fileSize - 1);
        // Each block start moves by one header per earlier block, and a data byte by one more. The
        // example gives 64 + 32 = 96 to 191 + 96 = 287, which is 192 bytes: two blocks with their
        // headers.
        const std::uint64_t physicalFirst = start + (start / ub) * kHeaderSize;
        const std::uint64_t physicalLast = lastByte + (lastByte / ub + 1) * kHeaderSize;
        physical = physicalLast - physicalFirst + 1;
        if (p > 0) {
            pieces = SplitIntoPieces(request.remotePath, skip, physicalFirst, physicalLast, p, b, count);
        } else {
            pieces.push_back({request.remotePath, physicalFirst, physicalLast, count});
        }
    } else {
        pieces.push_back({request.remotePath, first, last, count});
    }

    auto target = std::make_shared<TransportBuffer>(physical);
    auto http = URL::MakeHttpRequest(target, g_timeoutMs.load());
    const std::int64_t started = Time::GetNanosecondCounter();
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint64_t copied = 0;
    int error = kNoAttempt;
    bool lastOk = false;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece& piece = pieces[k];
        // Also empties the buffer, which may still hold the previous piece or an earlier download.
        URL::ResetHttpRequest(*http);
        http->SetRange(static_cast<std::int64_t>(piece.first), static_cast<std::int64_t>(piece.last));
        if (request.serverList) request.serverList->ClearTried();
        bool ok = false;
        std::size_t plainSize = 0;
        for (std::int32_t attempt = 0; attempt < request.maxRetry && !ok; ++attempt) {
            if (attempt > 0) URL::ResetHttpRequest(*http);
            if (!URL::DownloadFromServers(request.serverList.Get(), piece.url, http)) {
                error = kDownloadCall;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // A stopped transfer may already have delivered the whole range, so it is let through
            // and the size check decides.
            const std::int32_t result = http->ResultCode();
            if (result != URL::kResultSuccess && result != URL::kResultStopped) {
                error = kResultCode;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (target->GetSize() != piece.last - piece.first + 1) {
                error = kSmallerThanExpected;
                continue;
            }
            plainSize = target->Text().size();
            // Compacts the buffer in place, so plainSize and not the received size limits the copy
            // below.
            if (request.blockLayout && !CheckBlocks(target->Text(), b, &plainSize)) {
                error = kDigest;
                continue;
            }
            ok = true;
        }
        lastOk = ok;
        // The loop goes on, but a lost piece that was to supply bytes leaves copied short of
        // count, so the read still fails.
        if (!ok) continue;
        const std::uint64_t from = k == 0 && request.blockLayout ? skip : 0;
        if (from > plainSize) continue;
        const std::uint64_t n = std::min({static_cast<std::uint64_t>(count) - copied,
                                          static_cast<std::uint64_t>(std::max(piece.expected, 0)), plainSize - from});
        std::memcpy(out + copied, target->Text().data() + from, n);
        copied += n;
    }
    const bool success = lastOk && copied == static_cast<std::uint64_t>(count);
    // error may hold a cause from an attempt that a retry made good, so it is replaced.
    if (lastOk && !success) error = kCopiedTooLittle;
    if (!success) {
        const std::int32_t result = http->ResultCode();
        const auto status = static_cast<int>(http->StatusCode());
        const char* message = MessageFor(error, result);
        const std::string shown = UrlForLog(request.url);
        Log::Printf(kStreamingLogChannel, "Logs/Streaming.log", "    ERROR: %d (%d) - %s - %s\n", result, status,
                    message, shown.c_str());
        Storage::RecordError(static_cast<std::uint32_t>(result), Storage::kCategoryDownload, "%s - %s (%d)", message,
                             shown.c_str(), status);
    }
    if (copied > 0) {
        // One is added so that a zero difference does not divide by zero. 500,000 bytes in a
        // quarter of a second give about 2,000,000 bytes per second.
        const double elapsed = static_cast<double>(Time::GetNanosecondCounter() - started + 1);
        Settings& settings = GetSettings();
        std::lock_guard<std::mutex> guard(settings.lock);
        settings.samples[settings.sampleCount % 20] = static_cast<double>(copied) * 1e9 / elapsed;
        ++settings.sampleCount;
        const std::uint32_t n = std::min<std::uint32_t>(settings.sampleCount, 20);
        double sum = 0;
        for (std::uint32_t i = 0; i < n; ++i) sum += settings.samples[i];
        settings.averageThroughput = sum / n;
    }
    return success;
}

}  // namespace

void SetRequestTimeoutMs(std::uint32_t ms) { g_timeoutMs.store(ms); }
void SetAllowFileUrls(bool allow) { g_allowFileUrls.store(allow); }

// Cuts at the first ? or #, so a/b?x=1#y becomes a/b.
std::string UrlForLog(const std::string& url) {
    const std::size_t cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

// Maps an inclusive range of stored positions onto pieces named remotePath.k, counted from zero,
// with positions relative to each piece. A piece's expected is its share of the requested plain
// bytes. Bad sizes or a reversed range give an empty list, which makes DownloadHttp fail.
std::vector<Piece> SplitIntoPieces(const std::string& remotePath, std::uint64_t skip, std::uint64_t first,
                                   std::uint64_t last, std::int32_t pieceSize, std::int32_t blockSize,
                                   std::int32_t count) {
    std::vector<Piece> pieces;
    if (pieceSize <= 0 || blockSize <= 0 || last < first) return pieces;
    const auto p = static_cast<std::uint64_t>(pieceSize), b = static_cast<std::uint64_t>(blockSize);
    // Plain piece size plus one header per whole block. With 128-byte pieces and 64-byte blocks
    // this is 192, so 96 to 287 becomes bytes 96 to 191 of piece 0 and 0 to 95 of piece 1.
    const std::uint64_t P = p + (p / b) * kHeaderSize;
    const std::uint64_t firstPiece = first / P, lastPiece = last / P;
    std::int64_t before = 0;
    for (std::uint64_t k = firstPiece; k <= lastPiece; ++k) {
        Piece piece;
        piece.url = remotePath + "." + std::to_string(k);
        piece.first = k == firstPiece ? first % P : 0;
        piece.last = k == lastPiece ? last % P : P - 1;
        if (k == lastPiece) {
            piece.expected = static_cast<std::int32_t>(count - before);
        } else {
            const std::uint64_t length = piece.last - piece.first + 1;
            // Rounds up, so a cut block still counts with its header. In the example piece 0 holds
            // one record: 96 - 32 = 64 plain bytes, less the skip of 36, leaves 28. The last piece
            // supplies the other 22 of 50.
            const std::uint64_t records = (length + b + kHeaderSize - 1) / (b + kHeaderSize);
            std::int64_t expected = static_cast<std::int64_t>(length) - static_cast<std::int64_t>(records * kHeaderSize);
            if (k == firstPiece) expected -= static_cast<std::int64_t>(skip);
            piece.expected = static_cast<std::int32_t>(std::max<std::int64_t>(expected, 0));
            before += piece.expected;
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// Verifies each record against its header and closes the gaps, leaving plain data. On false the
// buffer may be partly compacted and plainSize is unchanged, so the caller must fetch again.
bool CheckBlocks(std::string& buffer, std::int32_t blockSize, std::size_t* plainSize) {
    if (buffer.empty() || blockSize <= 0) return false;
    std::size_t read = 0, write = 0;
    while (read < buffer.size()) {
        const std::size_t left = buffer.size() - read;
        // A record is a header and at least one data byte.
        if (left <= kHeaderSize) return false;
        std::uint8_t expected[16];
        if (!MD5::FromHex(expected, buffer.data() + read, kHeaderSize)) return false;
        const std::size_t data = std::min<std::size_t>(static_cast<std::size_t>(blockSize), left - kHeaderSize);
        std::uint8_t actual[16];
        MD5::Digest(actual, buffer.data() + read + kHeaderSize, data);
        if (std::memcmp(actual, expected, 16) != 0) return false;
        // The write position trails the read position, so unread records stay intact; source and
        // target can overlap, hence memmove.
        std::memmove(&buffer[write], buffer.data() + read + kHeaderSize, data);
        write += data;
        read += kHeaderSize + data;
    }
    buffer.resize(write);
    *plainSize = write;
    return true;
}

bool DownloadRange(Request& request, void* buffer, std::uint64_t fileSize, std::uint64_t offset, std::int32_t count) {
    if (StartsWithNoCase(request.url, "file://")) {
        return g_allowFileUrls.load() && ReadLocalFile(request, buffer, offset, count);
    }
    if (StartsWithNoCase(request.url, "http://")) return DownloadHttp(request, buffer, fileSize, offset, count);
    return false;
}

}  // namespace Corvane::Streaming::Transport

namespace Corvane::Storage {

// Fails for an unknown file id or a count beyond the signed 32-bit range that DownloadRange takes.
bool HttpSource::Read(void* buffer, std::uint64_t offset, std::uint64_t count) {
    Streaming::ManifestInfo* manager = Streaming::GetStreamingManager();
    Lock::RefPtr<Streaming::ManifestInfo> holdManager(manager);
    const Streaming::Manifests::FileEntry* entry = manager->FindFile(m_fileId);
    if (!entry || count > 0x7fffffffu) return false;
    Streaming::Transport::Request request;
    request.serverList.Assign(manager->GetServerList());
    request.blockLayout = entry->blockLayout;
    // On the HTTP route the fetch uses remotePath, while url chooses the route and appears in
    // error texts.
    request.remotePath = entry->remoteFolder + entry->remoteName;
    request.url = manager->GetFileUrl(m_fileId);
    request.maxRetry = manager->GetMaxRetry(request.url, m_fileId);
    const bool ok = Streaming::Transport::DownloadRange(request, buffer, m_size, offset, static_cast<std::int32_t>(count));
    if (!ok) manager->DeactivateServer(request.url, m_fileId);
    return ok;
}

}  // namespace Corvane::Storage
