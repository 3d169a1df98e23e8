/*
 * Receives a download through Init, Begin, Content and Complete, called in that order.
 * DownloadSink checks the download ID and records the info, progress and result.
 * DownloadBufferSink builds on it to collect the bytes in memory, refusing a download that is too
 * large or arrives out of order. A false return from Begin or Content means that the call was
 * refused.
 */
#include "game/vaxo/downloadsinkutil.h"

#include <new>

#include "util/contract.h"
#include "util/log.h"

namespace vaxo {

namespace {
constexpr const char* CATEGORY = "DownloadSink";
// Past this the buffer cannot be held by this process's sizes; the download is refused.
constexpr uint64_t MAX_BUFFER = 0x7fffffffu;
}  // namespace

bool DownloadSink::CheckId(uint64_t downloadId) const
{
    if (downloadId == m_downloadId)
        return true;
    VAXO_LOGA(LOG_ERROR, CATEGORY, "download ID mismatch (expected %d, got %d)", (unsigned long long)m_downloadId,
              (unsigned long long)downloadId);
    return false;
}

void DownloadSink::Init(uint64_t downloadId, const ovk::DownloadRequest& request)
{
    m_downloadId = downloadId;
    m_request = request;
}

bool DownloadSink::Begin(uint64_t downloadId, const ovk::DownloadInfo& info)
{
    if (!CheckId(downloadId))
        return false;
    m_info = info;
    return true;
}

bool DownloadSink::Content(uint64_t downloadId, const ovk::DownloadContent& content)
{
    if (!CheckId(downloadId))
        return false;
    // This is the end of the piece relative to the download's start: with downloadOffset 100, a
    // piece of 50 bytes at fileOffset 150 gives 100.
    m_offset = uint32_t(content.fileOffset - m_info.downloadOffset + content.size);
    return true;
}

void DownloadSink::Complete(uint64_t downloadId, ovk::DownloadError result)
{
    if (!CheckId(downloadId))
        return;
    m_result = result;
    // A second completion is reported here, but its result has already replaced the first.
    VAXO_CHECK(!m_complete, "!m_complete");
    m_complete = true;
}

bool DownloadBufferSink::Begin(uint64_t downloadId, const ovk::DownloadInfo& info)
{
    if (!DownloadSink::Begin(downloadId, info))
        return false;
    const uint64_t size = info.downloadSize;
    // All bits set means there is no size to check or reserve for. The limits are then applied
    // piece by piece in Content.
    if (size == ~uint64_t(0))
        return true;
    // A limit of 0 means no limit here and in Content; MAX_BUFFER applies regardless.
    if (m_sizeLimit != 0 && size > m_sizeLimit) {
        VAXO_LOGA(LOG_WARNING, CATEGORY, "download size (%d bytes) exceeds size limit (%d bytes)",
                  (unsigned long long)size, (unsigned)m_sizeLimit);
        return false;
    }
    if (size > MAX_BUFFER)
        return false;
    if (size > m_buffer.capacity()) {
        // An announced size is outside data: a failed reservation refuses the download.
        std::vector<uint8_t> grown;
        try {
            grown.reserve(size_t(size));
        } catch (const std::bad_alloc&) {
            return false;
        }
        // Bytes already held are carried over. They fit in the reserved space, so this does not
        // allocate again.
        grown.assign(m_buffer.begin(), m_buffer.end());
        m_buffer.swap(grown);
    }
    return true;
}

bool DownloadBufferSink::Content(uint64_t downloadId, const ovk::DownloadContent& content)
{
    if (!DownloadSink::Content(downloadId, content))
        return false;
    if (m_sizeLimit != 0 && m_offset > m_sizeLimit) {
        VAXO_LOG(LOG_WARNING, CATEGORY, "download size limit exceeded");
        return false;
    }
    // Must precede the subtraction below, which would wrap to a huge offset for a piece that
    // starts before the download.
    if (!VAXO_CHECK(content.fileOffset >= m_info.downloadOffset, "fileOffset >= m_info.downloadOffset"))
        return false;
    const uint64_t bufferOffset = content.fileOffset - m_info.downloadOffset;
    VAXO_CHECK(m_buffer.size() + content.size == m_offset, "m_buffer.size() + content.size == m_offset");
    VAXO_CHECK(bufferOffset == m_buffer.size(), "bufferOffset == m_buffer.size()");
    // Pieces are only ever appended, so each has to start exactly where the buffer ends; a gap or
    // an overlap ends the download.
    if (bufferOffset != m_buffer.size()) {
        VAXO_LOG(LOG_ERROR, CATEGORY, "download content delivered out-of-order");
        return false;
    }
    if (m_buffer.size() + content.size > MAX_BUFFER)
        return false;
    const uint8_t* data = static_cast<const uint8_t*>(content.data);
    m_buffer.insert(m_buffer.end(), data, data + content.size);
    return true;
}

}  // namespace vaxo
