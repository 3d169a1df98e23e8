#pragma once
// Serves objects from a table of path -> bytes, synchronously on the calling
// thread. Stands in for the network library's standard downloader, which is
// not built yet; tests against real servers replace it once it is.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "downloader/downloader.h"

class FolderDownloader : public ovk::Downloader {
public:
    std::map<std::string, std::string> objects;
    std::vector<std::string> requests;
    std::vector<uint32_t> requestFlags;
    bool shutDown = false;

    void SetFetcher(const char*, const std::shared_ptr<ovk::Fetcher>&) override {}
    void AddListener(const std::shared_ptr<ovk::DownloadListener>&) override {}
    std::shared_ptr<ovk::DownloadServerSet> GetServerSet(const char*) override { return nullptr; }
    uint64_t Download(const ovk::DownloadRequest& request, ovk::DownloadSink* sink, ovk::DownloadError* result,
                      ovk::Action&& done) override
    {
        crv::intrusive_ptr<ovk::DownloadSink> hold(sink);
        const uint64_t id = ++m_nextId;
        const std::string path = request.resource.Path() ? request.resource.Path() : "";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            requests.push_back(path);
            requestFlags.push_back(request.flags);
        }
        sink->Init(id, request);
        auto it = objects.find(path);
        ovk::DownloadInfo info;
        info.downloadId = id;
        if (shutDown || it == objects.end()) {
            info.Clear();
            sink->Begin(id, info);
            sink->Complete(id, shutDown ? ovk::DOWNLOAD_CANCELED : ovk::DOWNLOAD_ERR_NOT_AVAILABLE);
            return id;
        }
        const std::string& body = it->second;
        const uint64_t offset = request.offset < body.size() ? request.offset : body.size();
        uint64_t size = body.size() - offset;
        if (request.size != ~uint64_t(0) && request.size < size)
            size = request.size;
        info.downloadOffset = offset;
        info.downloadSize = size;
        info.totalSize = body.size();
        if (!sink->Begin(id, info)) {
            sink->Complete(id, ovk::DOWNLOAD_ERR_REJECTED);
            return id;
        }
        ovk::DownloadContent piece;
        piece.data = body.data() + offset;
        piece.size = uint32_t(size);
        piece.fileOffset = offset;
        sink->Complete(id, sink->Content(id, piece) ? ovk::DOWNLOAD_OK : ovk::DOWNLOAD_ERR_REJECTED);
        return id;
    }
    void Cancel(uint64_t) override {}
    void CancelServerSet(const char*) override {}
    void GetStatistics(ovk::DownloadStatistics*) override {}
    void ResetStatistics() override {}
    bool Shutdown(ovk::Action&& done) override
    {
        shutDown = true;
        done();
        return true;
    }
    void Shutdown() override { shutDown = true; }

    size_t RequestCount(const std::string& path) const
    {
        size_t n = 0;
        for (const auto& r : requests)
            n += r == path;
        return n;
    }

private:
    std::mutex m_mutex;
    uint64_t m_nextId = 0;
};
