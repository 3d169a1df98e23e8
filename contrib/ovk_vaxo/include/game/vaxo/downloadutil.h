#pragma once
// Gives one content update its downloader: the caller's own, or a network and
// standard downloader made for the update, with the dispatcher on its own thread.
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ovk {
class Downloader;
class DownloadListener;
class Network;
}  // namespace ovk

namespace vaxo {

class DownloadUtil {
public:
    struct Params {
        // When set it is used as it is.
        std::shared_ptr<ovk::Downloader> downloader;
        // Added to a downloader this object makes.
        std::shared_ptr<ovk::DownloadListener> listener;
        // Registered in the server set "default", in order.
        std::vector<std::string> servers;
        bool analyzeEvents = false;
    };

    explicit DownloadUtil(const Params& params);
    ~DownloadUtil();
    DownloadUtil(const DownloadUtil&) = delete;
    DownloadUtil& operator=(const DownloadUtil&) = delete;

    // Empty when none could be made.
    std::shared_ptr<ovk::Downloader> GetDownloader() const { return m_downloader; }

    // Shuts the downloader down and waits, at most 30 s in 100 ms steps; true
    // when it reported completion in time.
    static bool ShutdownDownloader(const std::shared_ptr<ovk::Downloader>& downloader);

private:
    Params m_params;
    std::shared_ptr<ovk::Downloader> m_downloader;
    std::shared_ptr<ovk::Network> m_network;
    std::thread m_thread;
};

}  // namespace vaxo
