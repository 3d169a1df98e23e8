#pragma once
// Serves objects from a table of path -> bytes, synchronously on the calling
// thread. Stands in for the network library's standard downloader, which is
// not built yet; tests against real servers replace it once it is.
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "downloader/downloader.h"

class FolderDownloader : public ovk::Downloader {
public:
    std::map<std::string, std::string> objects;
    // Paths not in objects are read from below this folder when it is set.
    std::string root;
    // Changes a body before it is served (to corrupt or cut it); may be empty.
    std::function<void(const std::string& path, std::string& body)> fault;
    // Called on the downloading thread before each request is answered (a test
    // holds a run there); may be empty.
    std::function<void(const std::string& path)> beforeAnswer;
    std::vector<std::string> requests;
    std::vector<uint32_t> requestFlags;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::atomic<bool> shutDown{false};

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
            ranges.emplace_back(request.offset, request.size);
        }
        if (beforeAnswer)
            beforeAnswer(path);
        sink->Init(id, request);
        std::string body;
        bool found = false;
        auto it = objects.find(path);
        if (it != objects.end()) {
            body = it->second;
            found = true;
        } else if (!root.empty()) {
            std::ifstream in(root + "/" + path, std::ios::binary);
            if (in) {
                body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                found = true;
            }
        }
        ovk::DownloadInfo info;
        info.downloadId = id;
        if (shutDown || !found) {
            info.Clear();
            sink->Begin(id, info);
            sink->Complete(id, shutDown ? ovk::DOWNLOAD_CANCELED : ovk::DOWNLOAD_ERR_NOT_AVAILABLE);
            return id;
        }
        const uint64_t offset = request.offset < body.size() ? request.offset : body.size();
        uint64_t size = body.size() - offset;
        if (request.size != ~uint64_t(0) && request.size < size)
            size = request.size;
        info.downloadOffset = offset;
        info.downloadSize = size;
        info.totalSize = body.size();
        std::string piece = body.substr(size_t(offset), size_t(size));
        if (fault)
            fault(path, piece);
        if (!sink->Begin(id, info)) {
            sink->Complete(id, ovk::DOWNLOAD_ERR_REJECTED);
            return id;
        }
        ovk::DownloadContent content;
        content.data = piece.data();
        content.size = uint32_t(piece.size());
        content.fileOffset = offset;
        // A body cut short ends as the network reports a dropped connection.
        const bool ok = sink->Content(id, content);
        sink->Complete(id, !ok ? ovk::DOWNLOAD_ERR_REJECTED
                               : piece.size() < size ? ovk::DOWNLOAD_ERR_FAILURE : ovk::DOWNLOAD_OK);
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
    std::atomic<uint64_t> m_nextId{0};
};
