// Updates from nginx beside an edge that states a longer Content-Length for
// each whole object than it sends: the stated size is contradicted by what
// the objects hold and by nginx's answers, so it never shuts nginx out, and
// every update completes with the new build exactly, the obsolete file gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "crv_testing/peers.h"
#include "install_fixture.h"

using namespace install_fixture;

namespace {

// In front of an origin on 127.0.0.1: each connection carries one request,
// sent on with "Connection: close". A whole answer (200) goes back with a
// Content-Length 1000 bytes longer than its body, which follows in full, and
// then the connection closes; other answers pass unchanged.
class LyingEdge {
public:
    explicit LyingEdge(uint16_t origin) : m_origin(origin)
    {
        m_listener = crv_testing::ListenOnLoopback(&m_port, 64);
        if (pipe(m_stop) != 0)
            m_stop[0] = m_stop[1] = -1;
        m_thread = std::thread([this] { Run(); });
    }
    ~LyingEdge()
    {
        (void)!write(m_stop[1], "x", 1);
        m_thread.join();
        close(m_listener);
        close(m_stop[0]);
        close(m_stop[1]);
    }
    uint16_t Port() const { return m_port; }
    int Lies() const { return m_lies.load(); }

private:
    void Run()
    {
        std::vector<std::thread> workers;
        for (int fd; (fd = crv_testing::AcceptUnlessStopped(m_listener, m_stop[0])) >= 0;)
            workers.emplace_back([this, fd] { Serve(fd); });
        for (auto& worker : workers)
            worker.join();
    }

    // Reads into text until it holds a blank line; false on the peer's close,
    // a stop or ten quiet seconds.
    bool ReadHeader(int fd, std::string& text) const
    {
        char buffer[16384];
        while (text.find("\r\n\r\n") == std::string::npos) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(fds, 2, 10000) <= 0 || fds[1].revents)
                return false;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            text.append(buffer, size_t(n));
        }
        return true;
    }

    static bool SendAll(int fd, const char* data, size_t size)
    {
        while (size > 0) {
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }

    void Serve(int client)
    {
        std::string request;
        const int origin = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_origin);
        if (ReadHeader(client, request) && connect(origin, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const size_t end = request.find("\r\n\r\n");
            std::string header = request.substr(0, end);
            for (size_t at; (at = header.find("\r\nConnection:")) != std::string::npos;)
                header.erase(at, header.find("\r\n", at + 2) - at);
            header += "\r\nConnection: close\r\n\r\n";
            std::string response;
            if (SendAll(origin, header.data(), header.size()) && ReadHeader(origin, response)) {
                const size_t headerEnd = response.find("\r\n\r\n") + 4;
                std::string head = response.substr(0, headerEnd);
                const size_t length = head.find("\r\nContent-Length: ");
                if (head.compare(0, 12, "HTTP/1.1 200") == 0 && length != std::string::npos) {
                    const size_t value = length + 18;
                    const size_t valueEnd = head.find("\r\n", value);
                    const unsigned long long stated = std::stoull(head.substr(value, valueEnd - value));
                    head.replace(value, valueEnd - value, std::to_string(stated + 1000));
                    ++m_lies;
                }
                bool sent = SendAll(client, head.data(), head.size()) &&
                            SendAll(client, response.data() + headerEnd, response.size() - headerEnd);
                char buffer[65536];
                for (ssize_t n; sent && (n = recv(origin, buffer, sizeof buffer, 0)) > 0;)
                    sent = SendAll(client, buffer, size_t(n));
            }
        }
        close(origin);
        close(client);
    }

    uint16_t m_origin;
    uint16_t m_port = 0;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    std::atomic<int> m_lies{0};
    std::thread m_thread;
};

std::string UrlOf(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

class LyingServerTest : public InstallTest {
protected:
    // Names not of the new build, and names whose content is not the new build's.
    std::pair<size_t, size_t> Compare(const std::map<std::string, Bytes>& files)
    {
        size_t extra = 0, wrong = 0, seen = 0;
        for (auto& entry : fs::recursive_directory_iterator(install_)) {
            if (!entry.is_regular_file())
                continue;
            const auto it = files.find(fs::relative(entry.path(), install_).generic_string());
            if (it == files.end()) {
                ++extra;
                continue;
            }
            ++seen;
            wrong += Read(entry.path()) != it->second;
        }
        return {extra, wrong + (files.size() - seen)};
    }
};

}  // namespace

TEST_F(LyingServerTest, ALyingSizeBesideNginxNeverSpoilsTheUpdate)
{
    const TwoBuilds t = InstallFirstPublishSecond();
    crv_testing::NginxServer::Options o;
    o.root = cdnRoot_.string();
    crv_testing::NginxServer nginx(o);
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    LyingEdge liar(nginx.Port());
    constexpr int kRuns = 20;
    for (const bool liarFirst : {true, false}) {
        SCOPED_TRACE(liarFirst ? "the liar listed first" : "nginx listed first");
        const std::vector<std::string> urls =
            liarFirst ? std::vector<std::string>{UrlOf(liar.Port()), UrlOf(nginx.Port())}
                      : std::vector<std::string>{UrlOf(nginx.Port()), UrlOf(liar.Port())};
        int completed = 0, right = 0;
        for (int run = 0; run < kRuns; ++run) {
            Restore(t);
            Reporter r;
            const bool ok = Update(t.b2, KeyOf(t.b2.result.oldBuildConfig), r, true, "", "", nullptr, urls);
            const auto [extra, wrong] = Compare(t.second);
            completed += ok;
            right += ok && extra == 0 && wrong == 0 && r.errors.empty();
            EXPECT_TRUE(ok) << run << ": " << (r.errors.empty() ? "" : r.errors[0].second);
            EXPECT_TRUE(r.errors.empty()) << run << ": " << r.errors[0].second;
            EXPECT_EQ(extra, 0u) << run << ": files left that the new build removes";
            EXPECT_EQ(wrong, 0u) << run << ": files missing or not the new build's";
        }
        std::printf("%s: %d of %d runs completed, %d right with no obsolete file left\n",
                    liarFirst ? "liar first" : "nginx first", completed, kRuns, right);
    }
    EXPECT_GT(liar.Lies(), 0);
    // nginx was asked for the rest past a whole object's real end, and said so.
    EXPECT_NE(nginx.AccessLog().find("\" 416 "), std::string::npos);
}
