/*
 * Answers HTTP requests on a background thread from a script of prepared replies and records what
 * was asked. The constructor opens the listener and starts Run, which accepts connections and,
 * depending on the mode, closes them, holds them unanswered or passes them to Serve. Serve gathers
 * bytes until RequestLength finds a whole request, then sends what NextReply picks. m_mutex guards
 * the recorded requests, the connection count and the scripts, since test and server threads share
 * them. The destructor stops it all through a pipe that the waiting threads poll.
 */
#include "crv_testing/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "crv_testing/peers.h"

namespace crv_testing {

namespace {

// Length of a request (header plus Content-Length body), 0 while incomplete.
size_t RequestLength(const std::string& data)
{
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    end += 4;
    size_t body = 0;
    // Ends after the blank line: every header line closes with CRLF, so pos reaches end exactly.
    for (size_t pos = 0; pos < end;) {
        size_t next = data.find("\r\n", pos);
        std::string line = data.substr(pos, next - pos);
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
            body = strtoull(line.c_str() + 15, nullptr, 10);
        pos = next + 2;
    }
    // With a 60-byte header and Content-Length 10, 69 bytes give 0 and 70 or more give 70; the
    // surplus belongs to the next request.
    return data.size() >= end + body ? end + body : 0;
}

} // namespace

ScriptedServer::ScriptedServer(std::vector<Reply> replies, Mode mode) : m_replies(std::move(replies)), m_mode(mode)
{
    m_listener = ListenOnLoopback(&m_port, 16);
    if (pipe(m_stop) != 0)
        m_stop[0] = m_stop[1] = -1;
    // Started last, because Run uses the listener and the pipe at once.
    m_thread = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer()
{
    // Serve polls the read end without reading it, so this one byte stays there and wakes every
    // connection.
    if (m_stop[1] >= 0)
        (void)!write(m_stop[1], "x", 1);
    if (m_thread.joinable())
        m_thread.join();
    // Closed only after the join, when Run and its workers no longer use these descriptors.
    close(m_listener);
    close(m_stop[0]);
    close(m_stop[1]);
}

std::vector<std::string> ScriptedServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int ScriptedServer::Connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

void ScriptedServer::Run()
{
    std::vector<int> silent;
    for (int fd; (fd = AcceptUnlessStopped(m_listener, m_stop[0])) >= 0;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_connections;
        }
        if (m_mode == CLOSE_AT_ONCE) {
            close(fd);
        } else if (m_mode == SILENT) {
            // Kept open without a reply until the server stops, so the client sees a connection
            // that says nothing.
            silent.push_back(fd);
        } else if (m_mode == CONCURRENT) {
            m_workers.emplace_back([this, fd] { Serve(fd); });
        } else {
            Serve(fd);
        }
    }
    for (int fd : silent)
        close(fd);
    // Workers are added and joined on this thread alone, so m_workers needs no lock.
    for (auto& worker : m_workers)
        worker.join();
}

void ScriptedServer::AddReplies(const std::string& target, std::vector<Reply> replies)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_byTarget.emplace_back(target, std::move(replies));
}

bool ScriptedServer::NextReply(const std::string& request, Reply* reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
    const std::string line = request.substr(0, request.find("\r\n"));
    // Replies for a target go before the shared list; once they are used up, the request falls
    // through to that list.
    for (auto& [target, replies] : m_byTarget) {
        const size_t at = line.find(" " + target);
        if (at == std::string::npos || replies.empty())
            continue;
        const size_t end = at + 1 + target.size();
        // The target must end at a blank or '?', so "/a" matches "/a?x=1" but not "/ab".
        if (end < line.size() && (line[end] == ' ' || line[end] == '?')) {
            *reply = replies.front();
            replies.erase(replies.begin());
            return true;
        }
    }
    if (m_nextReply >= m_replies.size())
        return false;
    *reply = m_replies[m_nextReply++];
    return true;
}

// One connection: requests are answered in order until a reply
// closes it, the peer closes, or the script runs out.
void ScriptedServer::Serve(int fd)
{
    std::string pending;
    char buffer[65536];
    for (;;) {
        size_t length;
        while ((length = RequestLength(pending)) == 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            // Ten seconds without data, a poll error or the stop byte ends the connection.
            if (poll(fds, 2, 10000) <= 0 || fds[1].revents) {
                close(fd);
                return;
            }
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(fd);
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
        }
        Reply reply;
        if (!NextReply(pending.substr(0, length), &reply)) {
            close(fd);
            return;
        }
        // Bytes past this request stay for the next turn, which lets a client send several at
        // once.
        pending.erase(0, length);
        for (size_t i = 0; i < reply.segments.size(); ++i) {
            pollfd stop{m_stop[0], POLLIN, 0};
            // The pause comes between segments, not before the first, and polling the stop pipe
            // lets the destructor cut it short.
            if (i && reply.pauseMs && poll(&stop, 1, reply.pauseMs) > 0) {
                close(fd);
                return;
            }
            const std::string& s = reply.segments[i];
            if (send(fd, s.data(), s.size(), MSG_NOSIGNAL) < 0)
                break;
        }
        if (reply.closeAfter) {
            close(fd);
            return;
        }
    }
}

} // namespace crv_testing
