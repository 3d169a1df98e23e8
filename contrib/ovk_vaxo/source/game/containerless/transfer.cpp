// Fetching one content object: URL, download attempts, decryption on
// arrival, decoding and verification.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "containerlessupdateimpl.h"
#include "crv/atomic_ref_count.h"
#include "downloader/downloader.h"
#include "game/vaxo/decoder.h"
#include "game/vaxo/downloadsinkutil.h"
#include "game/vaxo/filebufferhandler.h"
#include "net/netaddress.h"
#include "objectstream.h"
#include "placement.h"
#include "util/log.h"
#include "util/md5.h"

namespace vaxo {

namespace {

constexpr const char* CATEGORY = "ContainerlessUpdate";
constexpr int MAX_ATTEMPTS = 6;
// Decoded bytes of a memory object are taken in steps this large.
constexpr size_t STEP = 64 * 1024;
// Memory results never grow past this: a size announced or implied by outside
// data must not exhaust the process.
constexpr uint64_t MAX_MEMORY_OBJECT = 256ull << 20;
// A decoded memory object may exceed its expected size by this factor only.
constexpr uint64_t EXPECTED_SLACK = 4;

// The bytes a streamed download holds before its network thread waits for
// the thread that decodes them; pieces are gathered into chunks this large.
constexpr uint64_t QUEUE_LIMIT = 4ull << 20;
constexpr size_t CHUNK = 256 * 1024;
// How often a waiting fetch looks at its stop flags.
constexpr auto STOP_POLL = std::chrono::milliseconds(20);

// One attempt's sink. In memory mode the download is gathered in a buffer; in
// stream mode each piece goes to the object's stream: decoded at once when it
// arrives on the fetching thread itself, else queued for that thread, so the
// network thread only copies.
class DownloadDataSink final : public DownloadSink {
public:
    DownloadDataSink(const Key& objectKey, const KestrelCoder* kestrel, ContainerlessReporter* reporter,
                     int32_t progressCode, std::string url, uint64_t memoryCap, ByteStream* stream)
        : m_objectKey(objectKey),
          m_kestrel(kestrel),
          m_reporter(reporter),
          m_progressCode(progressCode),
          m_url(std::move(url)),
          m_memoryCap(memoryCap),
          m_stream(stream),
          m_fetcher(std::this_thread::get_id())
    {
    }

    bool Begin(uint64_t downloadId, const ovk::DownloadInfo& info) override
    {
        if (!DownloadSink::Begin(downloadId, info))
            return false;
        if (info.downloadSize == ~uint64_t(0))
            return false;
        const uint64_t total = m_request.size != ~uint64_t(0) ? m_request.size : info.downloadSize;
        // A body that disagrees with the requested range, or is larger than the
        // object can be, is refused before anything is held for it.
        if (total != info.downloadSize || total > m_memoryCap)
            return false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_total = total;
            m_written = 0;
        }
        if (!m_stream) {
            m_buffer.clear();
            try {
                m_buffer.reserve(size_t(m_total));
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        if (m_reporter)
            m_reporter->ReportProgress(m_progressCode, m_url.c_str(), 0, m_total, 0, 0, 1);
        return true;
    }

    bool Content(uint64_t downloadId, const ovk::DownloadContent& content) override
    {
        if (!DownloadSink::Content(downloadId, content))
            return false;
        if (content.fileOffset < m_info.downloadOffset)
            return false;
        const uint64_t bufferOffset = content.fileOffset - m_info.downloadOffset;
        if (bufferOffset != m_written || m_written + content.size > m_total) {
            VAXO_LOG(LOG_ERROR, CATEGORY, "Content called out of order.");
            return false;
        }
        const uint8_t* data = static_cast<const uint8_t*>(content.data);
        m_lastAddress = content.address;
        if (!m_stream) {
            m_buffer.insert(m_buffer.end(), data, data + content.size);
            if (m_kestrel)
                m_kestrel->Crypt(m_buffer.data() + m_written, m_objectKey, content.fileOffset, content.size);
        } else if (std::this_thread::get_id() == m_fetcher) {
            const Error e = m_stream->Feed(data, content.size, content.fileOffset, m_total);
            if (e != E_SUCCESS) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_streamError = e;
                return false;
            }
        } else if (!Queue(data, content.size, content.fileOffset)) {
            return false;
        }
        m_written += content.size;
        return !m_reporter || m_reporter->ReportProgress(m_progressCode, m_url.c_str(), m_written, m_total, 0, 0, 1);
    }

    void Complete(uint64_t downloadId, ovk::DownloadError result) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DownloadSink::Complete(downloadId, result);
        if (m_request.flags & ovk::DOWNLOAD_FLAG_RETRY) {
            char from[64];
            VAXO_LOGA(LOG_INFO, CATEGORY, "A retried request is finished: %s (%d, %d) from %s", m_url,
                      (unsigned long long)m_request.offset, (unsigned long long)m_request.size,
                      ovk::NetworkAddressToText(m_lastAddress, from, sizeof from));
        }
        m_done = true;
        m_cv.notify_all();
    }

    // True when the download ended with DOWNLOAD_OK or DOWNLOAD_CANCELED. In
    // stream mode the queued pieces are decoded here meanwhile; a stop flag
    // that comes up cancels the download.
    bool WaitForCompletion(ovk::Downloader& downloader, uint64_t id, const std::atomic<bool>* cancel,
                           const std::atomic<bool>* abort, bool* cancelled)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait_for(lock, STOP_POLL, [this] { return m_done || !m_queue.empty(); });
            const bool stop = (cancel && cancel->load()) || (abort && abort->load());
            if (stop && !m_stop) {
                m_stop = true;
                m_cv.notify_all();
                if (!m_done) {
                    lock.unlock();
                    downloader.Cancel(id);
                    lock.lock();
                }
            }
            if (!m_queue.empty()) {
                Chunk chunk = std::move(m_queue.front());
                m_queue.pop_front();
                const uint64_t total = m_total;
                const bool skip = m_stop || m_streamError != E_SUCCESS;
                lock.unlock();
                const Error e = skip ? E_SUCCESS
                                     : m_stream->Feed(chunk.bytes.data(), chunk.bytes.size(), chunk.offset, total);
                lock.lock();
                m_queued -= chunk.bytes.size();
                if (e != E_SUCCESS && m_streamError == E_SUCCESS)
                    m_streamError = e;
                m_cv.notify_all();
                continue;
            }
            if (m_done)
                break;
        }
        *cancelled = m_result == ovk::DOWNLOAD_CANCELED || m_stop;
        return m_result == ovk::DOWNLOAD_OK || *cancelled;
    }

    // Only a download that delivered every announced byte counts.
    bool IsWhole() const { return m_result == ovk::DOWNLOAD_OK && m_written == m_total; }
    // A whole object the downloader ended short of the size it was told:
    // another answer said the object ends there.
    bool EndedShort() const
    {
        return m_result == ovk::DOWNLOAD_OK && m_request.size == ~uint64_t(0) && m_written < m_total;
    }
    std::vector<uint8_t>& Data() { return m_buffer; }
    uint64_t Written() const { return m_written; }
    const std::string& Url() const { return m_url; }
    // The stream's failure (the disk's, or the decoder's), E_SUCCESS if none.
    Error StreamError() const { return m_streamError; }

private:
    struct Chunk {
        std::vector<uint8_t> bytes;
        uint64_t offset = 0;
    };

    // On the network thread: waits while the fetching thread is behind.
    bool Queue(const uint8_t* data, size_t size, uint64_t offset)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_queued < QUEUE_LIMIT || m_stop || m_streamError != E_SUCCESS; });
        if (m_stop || m_streamError != E_SUCCESS)
            return false;
        if (m_queue.empty() || m_queue.back().bytes.size() + size > CHUNK) {
            m_queue.emplace_back();
            m_queue.back().offset = offset;
            m_queue.back().bytes.reserve(std::max(size, CHUNK));
        }
        m_queue.back().bytes.insert(m_queue.back().bytes.end(), data, data + size);
        m_queued += size;
        m_cv.notify_all();
        return true;
    }

    Key m_objectKey;
    const KestrelCoder* m_kestrel;
    ContainerlessReporter* m_reporter;
    int32_t m_progressCode;
    std::string m_url;
    uint64_t m_memoryCap;
    ByteStream* m_stream;
    std::thread::id m_fetcher;
    uint64_t m_total = 0;
    uint64_t m_written = 0;
    std::vector<uint8_t> m_buffer;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Chunk> m_queue;
    uint64_t m_queued = 0;
    Error m_streamError = E_SUCCESS;
    // The server of the last piece, named when a retried request ends.
    ovk::NetworkAddress m_lastAddress;
    bool m_stop = false;
    bool m_done = false;
};

// One download of neighbouring ranges of an archive, each piece passed to
// the stream of the file whose range holds it. A file whose stream refuses its
// bytes is left for attempts of its own; only the disk's failures end the
// download.
class RangeSplitter final : public ByteStream {
public:
    struct Part {
        uint64_t offset = 0;
        uint64_t size = 0;
        ObjectStream* stream = nullptr;
        Error error = E_SUCCESS;
    };
    explicit RangeSplitter(std::vector<Part> parts) : m_parts(std::move(parts)) {}

    Error Feed(const uint8_t* data, size_t size, uint64_t resourceOffset, uint64_t) override
    {
        while (size) {
            while (m_at < m_parts.size() && resourceOffset >= m_parts[m_at].offset + m_parts[m_at].size)
                ++m_at;
            if (m_at == m_parts.size() || resourceOffset < m_parts[m_at].offset)
                return E_DATA_ERROR;
            Part& part = m_parts[m_at];
            const size_t n = size_t(std::min<uint64_t>(size, part.offset + part.size - resourceOffset));
            if (part.error == E_SUCCESS) {
                part.error = part.stream->Feed(data, n, resourceOffset, part.size);
                if (part.error == E_DISK_FULL || part.error == E_IO_ERROR)
                    return part.error;
            }
            data += n;
            size -= n;
            resourceOffset += n;
        }
        return E_SUCCESS;
    }
    const std::vector<Part>& Parts() const { return m_parts; }

private:
    std::vector<Part> m_parts;
    size_t m_at = 0;
};

Error DownloadOne(ovk::Downloader& downloader, DownloadDataSink* sink, bool isRetry, const FetchRequest& fetch,
                  const std::atomic<bool>* cancel)
{
    ovk::DownloadRequest request;
    request.type = ovk::DOWNLOAD_REQ_GET;
    request.resource = ovk::URL::FromPath(sink->Url().c_str());
    // A retry may race the hosts again: the first attempt's choice of one
    // host at a time may have met a bad one.
    request.flags = isRetry ? 0 : fetch.flags;
    if (fetch.range) {
        request.offset = fetch.range->offset;
        request.size = fetch.range->size;
    }
    if (isRetry) {
        request.flags |= ovk::DOWNLOAD_FLAG_RETRY;
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Retry request: '%s' (%d, %d)", sink->Url(),
                  (unsigned long long)request.offset, (unsigned long long)request.size);
    }
    const uint64_t id = downloader.Download(request, sink);
    bool cancelled = false;
    if (id == 0 || !sink->WaitForCompletion(downloader, id, cancel, fetch.abort, &cancelled)) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "failed to download data for '%s'", sink->Url());
        return E_FAILURE;
    }
    return cancelled ? E_CANCEL : E_SUCCESS;
}

// Decodes (or passes) a download held in memory and hashes the result
// against the content key; the result lands in *out.
Error ProcessDownloaded(const std::vector<uint8_t>& in, FetchRequest& request, const Key& eKey, IKeyService* keys,
                        const std::atomic<bool>* cancel, std::vector<uint8_t>* out)
{
    const bool verify = !request.contentKey.empty();
    internal::Md5 md5;
    uint64_t produced = 0;
    std::vector<uint8_t> decoded;
    if (!request.decode) {
        md5.Update(in.data(), in.size());
        produced = in.size();
    } else {
        Decoder decoder(keys, 0);
        if (eKey.size() == 16 && !in.empty()) {
            const Error e = decoder.SetEKey(eKey, in.size());
            if (e != E_SUCCESS)
                return e;
        }
        uint64_t cap = request.expectedSize ? request.expectedSize * EXPECTED_SLACK : MAX_MEMORY_OBJECT;
        if (cap > MAX_MEMORY_OBJECT)
            cap = MAX_MEMORY_OBJECT;
        uint8_t step[STEP];
        size_t pos = 0;
        for (;;) {
            if (cancel && cancel->load())
                return E_CANCEL;
            size_t used = in.size() - pos;
            size_t outSize = sizeof(step);
            const Error e = decoder.Process(in.data() + pos, &used, step, &outSize,
                                            uint32_t{DECODE_VERIFY} | uint32_t{DECODE_FINAL});
            if (e != E_SUCCESS)
                return e;
            pos += used;
            if (produced + outSize > cap)
                return E_DATA_ERROR;
            if (outSize) {
                if (verify)
                    md5.Update(step, outSize);
                decoded.insert(decoded.end(), step, step + outSize);
            }
            produced += outSize;
            if (used == 0 && outSize == 0) {
                // Nothing moved: done at the end of the input, stuck before it.
                if (pos != in.size())
                    return E_DATA_ERROR;
                break;
            }
        }
    }
    if (verify) {
        uint8_t digest[16];
        md5.Final(digest);
        if (request.contentKey.size() < 16 || std::memcmp(digest, request.contentKey.data(), 16) != 0)
            return E_DATA_ERROR;
    }
    if (request.decode)
        out->swap(decoded);
    request.expectedSize = produced;
    return E_SUCCESS;
}

// A temporary that cannot be made: a full disk or another failure of the file system.
Error OpenFailure()
{
    return errno == ENOSPC || errno == EDQUOT ? E_DISK_FULL : E_IO_ERROR;
}

// Opens the handler's file empty: what anything else left at the name is
// dropped. A file that cannot be made gives OpenFailure's error.
Error OpenEmpty(FileBufferHandler& handler)
{
    if (!handler.Open())
        return OpenFailure();
    if (handler.FileSize() != 0) {
        handler.Close(true);
        if (!handler.Open())
            return OpenFailure();
    }
    return E_SUCCESS;
}

}  // namespace

std::string MakeObjectURL(const std::string& cdnPath, const char* folder, const Key& key, const char* suffix)
{
    size_t start = 0;
    while (start < cdnPath.size() && cdnPath[start] == '/')
        ++start;
    std::string url = cdnPath.substr(start);
    if (!url.empty() && url.back() != '/')
        url += '/';
    url += folder;
    url += '/';
    char buf[2 * Key::MAX_SIZE + 8];
    key.FormatCdnPath(buf, sizeof(buf));
    url += buf;
    if (suffix)
        url += suffix;
    return url;
}

Error ContainerLessClientUpdateImpl::FetchObject(FetchRequest& request, std::vector<uint8_t>* memory)
{
    return FetchObjectFrom(request, memory, 0, E_SUCCESS);
}

Error ContainerLessClientUpdateImpl::FetchObjectFrom(FetchRequest& request, std::vector<uint8_t>* memory,
                                                     int firstAttempt, Error earlier)
{
    const std::string url = MakeObjectURL(m_cdnPath, request.folder, request.objectKey, request.suffix);
    // Objects are checked against their encoded key: the key they were fetched
    // by, or for a range of an archive the key of the object it holds.
    const Key eKey = !request.eKey.empty() ? request.eKey : request.range ? Key() : request.objectKey;
    uint64_t cap = request.handler ? ~uint64_t(0) - 1 : MAX_MEMORY_OBJECT;
    if (request.range)
        cap = request.range->size;
    auto stopped = [&] { return IsCancelled() || (request.abort && request.abort->load()); };
    Error remembered = earlier;
    bool haveResult = earlier != E_SUCCESS;
    for (int attempt = firstAttempt; attempt < MAX_ATTEMPTS && !stopped(); ++attempt) {
        std::unique_ptr<ObjectStream> stream;
        if (request.handler) {
            // What an earlier attempt left is dropped.
            if (attempt > 0)
                request.handler->Close(true);
            if (const Error opened = OpenEmpty(*request.handler); opened != E_SUCCESS)
                return opened;
            stream = std::make_unique<ObjectStream>(*request.handler, &m_keyRing, m_kestrel.get(), request.objectKey,
                                                    request.decode ? eKey : Key(), request.contentKey,
                                                    request.decode, request.writeBehind);
        }
        crv::intrusive_ptr<DownloadDataSink> sink(new DownloadDataSink(
            request.objectKey, m_kestrel.get(), m_reporter, request.progressCode, url, cap, stream.get()));
        const Error got = DownloadOne(*m_downloader, sink.get(), attempt > 0, request, &m_cancelled);
        if (got == E_CANCEL)
            break;
        const Error streamError = sink->StreamError();
        if (streamError == E_DISK_FULL || streamError == E_IO_ERROR) {
            // The disk, not the network: another attempt would fail the same way.
            return streamError;
        }
        if (streamError == E_MISSING_CRYPTKEY)
            return streamError;
        if (streamError != E_SUCCESS) {
            remembered = streamError;
            haveResult = true;
            continue;
        }
        // A stated size is no proof: an object ended short of it is taken
        // when its key is checked, and the key decides.
        const bool checked = !request.contentKey.empty() || (request.decode && eKey.size() == 16);
        if (got != E_SUCCESS || !(sink->IsWhole() || (checked && sink->EndedShort()))) {
            if (!haveResult) {
                remembered = E_NOT_AVAILABLE;
                haveResult = true;
            }
            continue;
        }
        Error e;
        if (stream) {
            uint64_t produced = 0;
            e = stream->Finish(sink->Written(), &produced);
            // The file stays open for its placement, which sets its mode.
            if (e == E_SUCCESS)
                request.expectedSize = produced;
            if (e == E_DISK_FULL || e == E_IO_ERROR)
                return e;
        } else {
            e = ProcessDownloaded(sink->Data(), request, eKey, &m_keyRing, &m_cancelled, memory);
            if (e == E_SUCCESS && !request.decode)
                memory->swap(sink->Data());
        }
        if (e == E_SUCCESS || e == E_MISSING_CRYPTKEY || e == E_CANCEL)
            return e;
        remembered = e;
        haveResult = true;
    }
    if (stopped())
        return E_CANCEL;
    return haveResult ? remembered : E_FAILURE;
}

void ContainerLessClientUpdateImpl::FetchRanges(const std::vector<FetchRequest*>& parts, std::vector<Error>* results)
{
    results->assign(parts.size(), E_SUCCESS);
    const FetchRequest& first = *parts.front();
    std::vector<std::unique_ptr<ObjectStream>> streams;
    std::vector<RangeSplitter::Part> split;
    FetchRange whole{first.range->offset, 0};
    for (FetchRequest* part : parts) {
        FileBufferHandler& handler = *part->handler;
        if (const Error opened = OpenEmpty(handler); opened != E_SUCCESS) {
            results->assign(parts.size(), opened);
            return;
        }
        streams.push_back(std::make_unique<ObjectStream>(handler, &m_keyRing, m_kestrel.get(), first.objectKey,
                                                         part->eKey, part->contentKey, true, part->writeBehind));
        split.push_back({part->range->offset, part->range->size, streams.back().get()});
        whole.size += part->range->size;
    }
    RangeSplitter splitter(std::move(split));
    FetchRequest request = first;
    request.range = &whole;
    const std::string url = MakeObjectURL(m_cdnPath, request.folder, request.objectKey, request.suffix);
    crv::intrusive_ptr<DownloadDataSink> sink(new DownloadDataSink(
        request.objectKey, m_kestrel.get(), m_reporter, request.progressCode, url, whole.size, &splitter));
    const Error got = DownloadOne(*m_downloader, sink.get(), false, request, &m_cancelled);
    const Error streamError = sink->StreamError();
    if (got == E_CANCEL || streamError == E_DISK_FULL || streamError == E_IO_ERROR) {
        results->assign(parts.size(), got == E_CANCEL ? E_CANCEL : streamError);
        return;
    }
    const bool arrived = got == E_SUCCESS && sink->IsWhole() && streamError == E_SUCCESS;
    for (size_t i = 0; i < parts.size(); ++i) {
        const RangeSplitter::Part& part = splitter.Parts()[i];
        Error e = arrived ? part.error : E_NOT_AVAILABLE;
        if (e == E_SUCCESS) {
            uint64_t produced = 0;
            e = streams[i]->Finish(part.size, &produced);
            if (e == E_SUCCESS)
                parts[i]->expectedSize = produced;
        }
        if (e == E_SUCCESS || e == E_MISSING_CRYPTKEY || e == E_DISK_FULL || e == E_IO_ERROR) {
            (*results)[i] = e;
            continue;
        }
        // The shared request was this file's first attempt; the rest are its own.
        (*results)[i] = FetchObjectFrom(*parts[i], nullptr, 1, e);
    }
}

Error ContainerLessClientUpdateImpl::FetchConfigText(const Key& key, int32_t progressCode,
                                                     std::vector<uint8_t>* text)
{
    // A configuration's key is the MD5 of its text.
    FetchRequest request;
    request.objectKey = key;
    request.contentKey = key;
    request.folder = "config";
    request.progressCode = progressCode;
    return FetchObject(request, text);
}

Error ContainerLessClientUpdateImpl::FetchBuildConfig(BuildConfig* config, const Key& key)
{
    std::vector<uint8_t> text;
    const Error e = FetchConfigText(key, clupdater::CLU_PROGRESS_BUILD_CONFIG, &text);
    if (e != E_SUCCESS)
        return e;
    return config->Parse(reinterpret_cast<const char*>(text.data()), text.size(), key) ? E_SUCCESS : E_FAILURE;
}

Error ContainerLessClientUpdateImpl::FetchCdnConfig(CdnConfig* config, const Key& key)
{
    std::vector<uint8_t> text;
    const Error e = FetchConfigText(key, clupdater::CLU_PROGRESS_CDN_CONFIG, &text);
    if (e != E_SUCCESS)
        return e;
    config->key = key;
    return config->Parse(reinterpret_cast<const char*>(text.data()), text.size(), key) ? E_SUCCESS : E_FAILURE;
}

}  // namespace vaxo
