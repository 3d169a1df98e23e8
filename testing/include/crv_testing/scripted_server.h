#pragma once
// A scripted HTTP peer on 127.0.0.1: records each request it receives and
// answers with canned bytes, cut into the segments the test asks for, so
// framing, pipelining and malformed replies can be shown exactly.
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crv_testing {

class ScriptedServer {
public:
    struct Reply {
        std::vector<std::string> segments; // sent one after the other
        int pauseMs = 0;                   // between segments
        bool closeAfter = false;           // close the connection after this reply
    };
    enum Mode {
        ANSWER,         // one reply per request, in order
        CLOSE_AT_ONCE,  // accept, then close without reading
        SILENT,         // accept and never answer
        CONCURRENT,     // as ANSWER, each connection on a thread of its own at once
    };
    explicit ScriptedServer(std::vector<Reply> replies, Mode mode = ANSWER);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t Port() const { return m_port; }
    // Requests for this target (a path; a query may follow) take these
    // replies in order, ahead of the general ones.
    void AddReplies(const std::string& target, std::vector<Reply> replies);
    // The requests received so far, header and body, in arrival order.
    std::vector<std::string> Requests() const;
    int Connections() const;

private:
    void Run();
    void Serve(int fd);
    bool NextReply(const std::string& request, Reply* reply);

    std::vector<Reply> m_replies;
    Mode m_mode;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    size_t m_nextReply = 0;
    std::vector<std::pair<std::string, std::vector<Reply>>> m_byTarget;
    int m_connections = 0;
    std::thread m_thread;
    std::vector<std::thread> m_workers;
};

} // namespace crv_testing
