#pragma once
// The content library's download sinks: a base that checks the download ID
// and tracks the received data, and a sink that collects a whole download.
#include <cstdint>
#include <vector>

#include "downloader/downloader.h"

namespace vaxo {

class DownloadSink : public ovk::DownloadSink {
public:
    DownloadSink() { m_info.Clear(); }

    void Init(uint64_t downloadId, const ovk::DownloadRequest& request) override;
    bool Begin(uint64_t downloadId, const ovk::DownloadInfo& info) override;
    bool Content(uint64_t downloadId, const ovk::DownloadContent& content) override;
    void Complete(uint64_t downloadId, ovk::DownloadError result) override;

    uint64_t GetDownloadId() const { return m_downloadId; }
    const ovk::DownloadRequest& GetRequest() const { return m_request; }
    const ovk::DownloadInfo& GetInfo() const { return m_info; }
    ovk::DownloadError GetResult() const { return m_result; }
    // End of the received data, counted from the download's offset.
    uint32_t GetOffset() const { return m_offset; }
    bool IsComplete() const { return m_complete; }

protected:
    bool CheckId(uint64_t downloadId) const;

    uint64_t m_downloadId = 0;
    ovk::DownloadRequest m_request;
    ovk::DownloadInfo m_info;
    ovk::DownloadError m_result = ovk::DOWNLOAD_OK;
    uint32_t m_offset = 0;
    bool m_complete = false;
};

// Collects the whole download in one buffer, pieces strictly in order.
class DownloadBufferSink : public DownloadSink {
public:
    // 0: no limit. Set before the sink is handed to the downloader.
    void SetSizeLimit(uint32_t limit) { m_sizeLimit = limit; }

    bool Begin(uint64_t downloadId, const ovk::DownloadInfo& info) override;
    bool Content(uint64_t downloadId, const ovk::DownloadContent& content) override;

    std::vector<uint8_t>& Buffer() { return m_buffer; }

private:
    std::vector<uint8_t> m_buffer;
    uint32_t m_sizeLimit = 0;
};

}  // namespace vaxo
