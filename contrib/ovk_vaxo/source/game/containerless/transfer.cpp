// Fetching one content object: URL, download attempts, decryption on
// arrival, decoding and verification.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "containerlessupdateimpl.h"
#include "crv/atomic_ref_count.h"
#include "downloader/downloader.h"
#include "game/vaxo/decoder.h"
#include "game/vaxo/downloadsinkutil.h"
#include "game/vaxo/filebufferhandler.h"
#include "tempname.h"
#include "util/log.h"
#include "util/md5.h"

namespace vaxo {

namespace {

constexpr const char* CATEGORY = "ContainerlessUpdate";
constexpr int MAX_ATTEMPTS = 6;
constexpr size_t STEP = 4096;
// Memory results never grow past this: a size announced or implied by outside
// data must not exhaust the process.
constexpr uint64_t MAX_MEMORY_OBJECT = 256ull << 20;
// A decoded memory object may exceed its expected size by this factor only.
constexpr uint64_t EXPECTED_SLACK = 4;

class DownloadDataSink final : public DownloadSink {
public:
    DownloadDataSink(const Key& objectKey, const KestrelCoder* kestrel, ContainerlessReporter* reporter,
                     int32_t progressCode, std::string url, uint64_t memoryCap, FileBufferHandler* handler)
        : m_objectKey(objectKey),
          m_kestrel(kestrel),
          m_reporter(reporter),
          m_progressCode(progressCode),
          m_url(std::move(url)),
          m_memoryCap(memoryCap),
          m_handler(handler)
    {
    }

    bool Begin(uint64_t downloadId, const ovk::DownloadInfo& info) override
    {
        if (!DownloadSink::Begin(downloadId, info))
            return false;
        if (info.downloadSize == ~uint64_t(0))
            return false;
        m_total = m_request.size != ~uint64_t(0) ? m_request.size : info.downloadSize;
        // A body that disagrees with the requested range, or is larger than the
        // object can be, is refused before anything is held for it.
        if (m_total != info.downloadSize || m_total > m_memoryCap)
            return false;
        m_written = 0;
        if (m_handler) {
            // What an earlier attempt wrote is dropped.
            m_handler->Close(true);
            if (!m_handler->Open())
                return false;
        } else {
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
        if (m_handler) {
            const uint8_t* piece = data;
            if (m_kestrel) {
                m_scratch.assign(data, data + content.size);
                m_kestrel->Crypt(m_scratch.data(), m_objectKey, content.fileOffset, content.size);
                piece = m_scratch.data();
            }
            QueryParams write;
            write.kind = QUERY_WRITE;
            write.span = {m_written, content.size};
            write.data = const_cast<uint8_t*>(piece);
            const QueryResult r = m_handler->Execute(write);
            if (r.error != E_SUCCESS || r.transferred != content.size) {
                m_writeError = r.error != E_SUCCESS ? r.error : E_IO_ERROR;
                return false;
            }
        } else {
            m_buffer.insert(m_buffer.end(), data, data + content.size);
            if (m_kestrel)
                m_kestrel->Crypt(m_buffer.data() + m_written, m_objectKey, content.fileOffset, content.size);
        }
        m_written += content.size;
        return !m_reporter || m_reporter->ReportProgress(m_progressCode, m_url.c_str(), m_written, m_total, 0, 0, 1);
    }

    void Complete(uint64_t downloadId, ovk::DownloadError result) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DownloadSink::Complete(downloadId, result);
        if (m_handler)
            m_handler->Close(false);
        m_done = true;
        m_cv.notify_all();
    }

    // True when the download ended with DOWNLOAD_OK or DOWNLOAD_CANCELED.
    bool WaitForCompletion(bool* cancelled)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_done; });
        *cancelled = m_result == ovk::DOWNLOAD_CANCELED;
        return m_result == ovk::DOWNLOAD_OK || m_result == ovk::DOWNLOAD_CANCELED;
    }

    // Only a download that delivered every announced byte counts.
    bool IsWhole() const { return m_result == ovk::DOWNLOAD_OK && m_written == m_total; }
    std::vector<uint8_t>& Data() { return m_buffer; }
    uint64_t Written() const { return m_written; }
    const std::string& Url() const { return m_url; }
    // E_DISK_FULL or E_IO_ERROR when writing a piece to disk failed.
    Error WriteError() const { return m_writeError; }

private:
    Key m_objectKey;
    const KestrelCoder* m_kestrel;
    ContainerlessReporter* m_reporter;
    int32_t m_progressCode;
    std::string m_url;
    uint64_t m_memoryCap;
    FileBufferHandler* m_handler;
    std::vector<uint8_t> m_scratch;
    Error m_writeError = E_SUCCESS;
    uint64_t m_total = 0;
    uint64_t m_written = 0;
    std::vector<uint8_t> m_buffer;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

Error DownloadOne(ovk::Downloader& downloader, DownloadDataSink* sink, bool isRetry, const FetchRange* range)
{
    ovk::DownloadRequest request;
    request.type = ovk::DOWNLOAD_REQ_GET;
    request.resource = ovk::URL::FromPath(sink->Url().c_str());
    if (range) {
        request.offset = range->offset;
        request.size = range->size;
    }
    if (isRetry) {
        request.flags |= ovk::DOWNLOAD_FLAG_RETRY;
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Retry request: '%s' (%d, %d)", sink->Url(),
                  (unsigned long long)request.offset, (unsigned long long)request.size);
    }
    const uint64_t id = downloader.Download(request, sink);
    bool cancelled = false;
    if (id == 0 || !sink->WaitForCompletion(&cancelled)) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "failed to download data for '%s'", sink->Url());
        return E_FAILURE;
    }
    return cancelled ? E_CANCEL : E_SUCCESS;
}

// Where the downloaded bytes are read from and the result goes: memory, or a
// file through a handler (the decoded form in a temporary beside it).
class Io {
public:
    Io(std::vector<uint8_t>& memory, FileBufferHandler* handler, uint64_t size)
        : m_memory(memory), m_handler(handler), m_size(size)
    {
    }
    uint64_t Size() const { return m_size; }
    Error Read(uint64_t offset, uint8_t* out, size_t n)
    {
        if (!m_handler) {
            std::memcpy(out, m_memory.data() + offset, n);
            return E_SUCCESS;
        }
        QueryParams read;
        read.kind = QUERY_READ;
        read.span = {offset, n};
        read.data = out;
        const QueryResult r = m_handler->Execute(read);
        return r.error != E_SUCCESS ? r.error : r.transferred == n ? E_SUCCESS : E_IO_ERROR;
    }

private:
    std::vector<uint8_t>& m_memory;
    FileBufferHandler* m_handler;
    uint64_t m_size;
};

// Decodes (or passes) the downloaded bytes and hashes the result against the
// content key. Memory results land in *out; with a handler the decoded file
// takes the handler's name.
Error ProcessDownloaded(Io& in, FileBufferHandler* handler, FetchRequest& request, const Key& eKey,
                        IKeyService* keys, const std::atomic<bool>* cancel, std::vector<uint8_t>* out)
{
    const bool verify = !request.contentKey.empty();
    internal::Md5 md5;
    uint8_t input[STEP];
    uint8_t step[STEP];
    uint64_t produced = 0;
    std::vector<uint8_t> decoded;
    std::unique_ptr<FileBufferHandler> temp;
    if (!request.decode) {
        for (uint64_t pos = 0; pos < in.Size();) {
            const size_t n = size_t(std::min<uint64_t>(STEP, in.Size() - pos));
            const Error e = in.Read(pos, input, n);
            if (e != E_SUCCESS)
                return e;
            md5.Update(input, n);
            pos += n;
        }
        produced = in.Size();
    } else {
        if (handler) {
            temp = std::make_unique<FileBufferHandler>(handler->Folder(), MakeTempName(handler->Path()), false, true);
            if (!temp->Open())
                return E_IO_ERROR;
        }
        Decoder decoder(keys, 0);
        // The object's own key is the MD5 of what was fetched (of the header for a tabled frame).
        if (eKey.size() == 16 && in.Size() != 0) {
            const Error e = decoder.SetEKey(eKey, in.Size());
            if (e != E_SUCCESS)
                return e;
        }
        uint64_t cap = request.expectedSize ? request.expectedSize * EXPECTED_SLACK : MAX_MEMORY_OBJECT;
        if (handler)
            cap = ~uint64_t(0);
        else if (cap > MAX_MEMORY_OBJECT)
            cap = MAX_MEMORY_OBJECT;
        uint64_t pos = 0;
        size_t have = 0;
        for (;;) {
            if (cancel && cancel->load())
                return E_CANCEL;
            const size_t fill = size_t(std::min<uint64_t>(STEP - have, in.Size() - pos));
            if (fill) {
                const Error e = in.Read(pos, input + have, fill);
                if (e != E_SUCCESS)
                    return e;
                pos += fill;
                have += fill;
            }
            const bool final = pos == in.Size();
            size_t used = have;
            size_t outSize = sizeof(step);
            const Error e = decoder.Process(input, &used, step, &outSize,
                                            uint32_t{DECODE_VERIFY} | (final ? uint32_t{DECODE_FINAL} : 0u));
            if (e != E_SUCCESS)
                return e;
            std::memmove(input, input + used, have - used);
            have -= used;
            if (produced + outSize > cap)
                return E_DATA_ERROR;
            if (outSize) {
                if (verify)
                    md5.Update(step, outSize);
                if (temp) {
                    QueryParams write;
                    write.kind = QUERY_WRITE;
                    write.span = {produced, outSize};
                    write.data = step;
                    const QueryResult r = temp->Execute(write);
                    if (r.error != E_SUCCESS)
                        return r.error;
                    if (r.transferred != outSize)
                        return E_IO_ERROR;
                } else {
                    decoded.insert(decoded.end(), step, step + outSize);
                }
            }
            produced += outSize;
            if (used == 0 && outSize == 0) {
                // Nothing moved: done at the end of the input, stuck before it.
                if (!final || have != 0)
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
    if (request.decode) {
        if (temp) {
            temp->Close(false);
            if (!handler->SwapName(*temp))
                return E_IO_ERROR;
        } else {
            out->swap(decoded);
        }
    }
    request.expectedSize = produced;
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
    const std::string url = MakeObjectURL(m_cdnPath, request.folder, request.objectKey, request.suffix);
    // Objects are checked against their encoded key: the key they were fetched
    // by, or for a range of an archive the key of the object it holds.
    const Key eKey = !request.eKey.empty() ? request.eKey : request.range ? Key() : request.objectKey;
    uint64_t cap = request.handler ? ~uint64_t(0) - 1 : MAX_MEMORY_OBJECT;
    if (request.range)
        cap = request.range->size;
    Error remembered = E_SUCCESS;
    bool haveResult = false;
    for (int attempt = 0; attempt < MAX_ATTEMPTS && !IsCancelled(); ++attempt) {
        crv::intrusive_ptr<DownloadDataSink> sink(new DownloadDataSink(
            request.objectKey, m_kestrel.get(), m_reporter, request.progressCode, url, cap, request.handler));
        const Error got = DownloadOne(*m_downloader, sink.get(), attempt > 0, request.range);
        if (got == E_CANCEL)
            break;
        if (sink->WriteError() != E_SUCCESS) {
            // The disk, not the network: another attempt would fail the same way.
            return sink->WriteError();
        }
        if (got != E_SUCCESS || !sink->IsWhole()) {
            if (!haveResult) {
                remembered = E_NOT_AVAILABLE;
                haveResult = true;
            }
            continue;
        }
        Io io(sink->Data(), request.handler, sink->Written());
        const Error e = ProcessDownloaded(io, request.handler, request, eKey, &m_keyRing, &m_cancelled, memory);
        if (e == E_SUCCESS && !request.decode && !request.handler)
            memory->swap(sink->Data());
        if (e == E_SUCCESS || e == E_MISSING_CRYPTKEY || e == E_CANCEL)
            return e;
        remembered = e;
        haveResult = true;
    }
    if (IsCancelled())
        return E_CANCEL;
    return haveResult ? remembered : E_FAILURE;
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
