// Fetching one content object: URL, download attempts, decryption on
// arrival, decoding and verification.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "containerlessupdateimpl.h"
#include "crv/atomic_ref_count.h"
#include "downloader/downloader.h"
#include "game/vaxo/decoder.h"
#include "game/vaxo/downloadsinkutil.h"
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
                     int32_t progressCode, std::string url, uint64_t memoryCap)
        : m_objectKey(objectKey),
          m_kestrel(kestrel),
          m_reporter(reporter),
          m_progressCode(progressCode),
          m_url(std::move(url)),
          m_memoryCap(memoryCap)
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
        m_buffer.clear();
        try {
            m_buffer.reserve(size_t(m_total));
        } catch (const std::bad_alloc&) {
            return false;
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
        m_buffer.insert(m_buffer.end(), data, data + content.size);
        if (m_kestrel)
            m_kestrel->Crypt(m_buffer.data() + m_written, m_objectKey, content.fileOffset, content.size);
        m_written += content.size;
        return !m_reporter || m_reporter->ReportProgress(m_progressCode, m_url.c_str(), m_written, m_total, 0, 0, 1);
    }

    void Complete(uint64_t downloadId, ovk::DownloadError result) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DownloadSink::Complete(downloadId, result);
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
    const std::string& Url() const { return m_url; }

private:
    Key m_objectKey;
    const KestrelCoder* m_kestrel;
    ContainerlessReporter* m_reporter;
    int32_t m_progressCode;
    std::string m_url;
    uint64_t m_memoryCap;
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

// Decodes (or passes) the downloaded bytes, hashes the result against the
// content key, and leaves the result in *out.
Error ProcessDownloaded(std::vector<uint8_t>& downloaded, FetchRequest& request, const Key& eKey,
                        IKeyService* keys, const std::atomic<bool>* cancel, std::vector<uint8_t>* out)
{
    const bool verify = !request.contentKey.empty();
    internal::Md5 md5;
    if (!request.decode) {
        if (verify)
            md5.Update(downloaded.data(), downloaded.size());
    } else {
        Decoder decoder(keys, 0);
        // The object's own key is the MD5 of what was fetched (of the header for a tabled frame).
        if (eKey.size() == 16 && !downloaded.empty()) {
            const Error e = decoder.SetEKey(eKey, downloaded.size());
            if (e != E_SUCCESS)
                return e;
        }
        uint64_t cap = request.expectedSize ? request.expectedSize * EXPECTED_SLACK : MAX_MEMORY_OBJECT;
        if (cap > MAX_MEMORY_OBJECT)
            cap = MAX_MEMORY_OBJECT;
        std::vector<uint8_t> decoded;
        uint8_t step[STEP];
        size_t pos = 0;
        for (;;) {
            if (cancel && cancel->load())
                return E_CANCEL;
            size_t inSize = downloaded.size() - pos;
            if (inSize > STEP)
                inSize = STEP;
            const bool final = pos + inSize == downloaded.size();
            size_t outSize = sizeof(step);
            const Error e = decoder.Process(downloaded.data() + pos, &inSize, step, &outSize,
                                            uint32_t{DECODE_VERIFY} | (final ? uint32_t{DECODE_FINAL} : 0u));
            if (e != E_SUCCESS)
                return e;
            pos += inSize;
            if (decoded.size() + outSize > cap)
                return E_DATA_ERROR;
            decoded.insert(decoded.end(), step, step + outSize);
            if (inSize == 0 && outSize == 0) {
                // Nothing moved: done at the end of the input, stuck before it.
                if (pos != downloaded.size())
                    return E_DATA_ERROR;
                break;
            }
        }
        downloaded.swap(decoded);
        if (verify)
            md5.Update(downloaded.data(), downloaded.size());
    }
    if (verify) {
        uint8_t digest[16];
        md5.Final(digest);
        if (request.contentKey.size() < 16 || std::memcmp(digest, request.contentKey.data(), 16) != 0)
            return E_DATA_ERROR;
    }
    request.expectedSize = downloaded.size();
    out->swap(downloaded);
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
    // Whole objects are checked against the key they were fetched by.
    const Key eKey = request.range ? Key() : request.objectKey;
    uint64_t cap = MAX_MEMORY_OBJECT;
    if (request.range)
        cap = request.range->size;
    Error remembered = E_SUCCESS;
    bool haveResult = false;
    for (int attempt = 0; attempt < MAX_ATTEMPTS && !IsCancelled(); ++attempt) {
        crv::intrusive_ptr<DownloadDataSink> sink(new DownloadDataSink(
            request.objectKey, m_kestrel.get(), m_reporter, request.progressCode, url, cap));
        const Error got = DownloadOne(*m_downloader, sink.get(), attempt > 0, request.range);
        if (got == E_CANCEL)
            break;
        if (got != E_SUCCESS || !sink->IsWhole()) {
            if (!haveResult) {
                remembered = E_NOT_AVAILABLE;
                haveResult = true;
            }
            continue;
        }
        const Error e = ProcessDownloaded(sink->Data(), request, eKey, &m_keyRing, &m_cancelled, memory);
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
