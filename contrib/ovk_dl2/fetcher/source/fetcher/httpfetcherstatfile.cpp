// The fetcher's whole state as text, rewritten after every scheduler run and
// periodic update while DL2_HTTP_STAT_FILE names a file.
#include <atomic>
#include <cstdio>
#include <string>

#include "async/log.h"
#include "httpfetcherimpl.h"
#include "ovk/base/file.h"

namespace ovk {

namespace {

// Set at the first failed write and never cleared, so a bad path gives one warning per process and
// not one per update.
std::atomic<bool> g_statFileWarned{false};

// A negative span is shown as zero, since cast to unsigned it would read as an enormous time. The
// result is copied into a string before the local buffer goes away.
std::string Duration(int64_t ns)
{
    char text[kDurationTextSize];
    return FormatDuration(static_cast<uint64_t>(ns < 0 ? 0 : ns), text);
}

std::string Address(const NetworkAddress& address)
{
    char text[256];
    return NetworkAddressToText(address, text, sizeof text);
}

// Writes two lines for a request, the target and then the state, and a third once a response
// header has been accepted. The prefix sets the indentation, so the same block serves the host
// lists and the connection lists.
void RequestBlock(std::string& out, const char* prefix, const HTTPFetcherRequest& r)
{
    const FetchResource& res = r.m_request.resource;
    const char* type = FetchRequestTypeName(r.m_request.type);
    out += std::string(prefix) + "[" + std::to_string(r.m_id) + "] " + (type ? type : "?") + " " +
           Address(res.address) + " " + URLLogText(res.url) + ", offset " + std::to_string(res.offset) + ", size " +
           (res.size == ~uint64_t(0) ? std::string("ULONGLONG_MAX") : std::to_string(res.size));
    if (r.m_request.priority != 0)
        out += ", priority " + std::to_string(r.m_request.priority);
    // Printed only for nonzero flags, so "none" here means that some flag other than the proxy one
    // is set.
    if (r.m_request.flags != 0)
        out += std::string(", flags ") + ((r.m_request.flags & FETCH_FLAG_PROXY) ? "proxy" : "none");
    if (r.m_conn)
        out += ", conn ID " + std::to_string(r.m_conn->m_id);
    if (r.m_closeConnection)
        out += ", close connection";
    if (r.m_decoder)
        out += ", transfer encoding";
    out += "\n";
    out += std::string(prefix) + "  " + GetFetchErrorName(r.m_error);
    if (r.m_canceled)
        out += ", canceled";
    if (r.m_skipBody)
        out += ", skip body";
    if (r.m_hasRedirect)
        out += ", redirect " + URLLogText(r.m_redirectUrl);
    if (r.m_redirectCount)
        out += ", redirect #" + std::to_string(r.m_redirectCount);
    out += "\n";
    // Status 0 means no response has been accepted yet, or that a redirect has just reset it.
    if (r.m_response.StatusCode() != 0) {
        const char* name = HTTPStatusName(r.m_response.StatusCode());
        out += std::string(prefix) + "  " + (name ? name : "?");
        // Offset and end mean something only after StartBody has set them. An unknown end is
        // printed as the plain all-ones number.
        if (r.m_contentRangeKnown)
            out += ", content offset " + std::to_string(r.m_contentOffset) + ", content end " +
                   std::to_string(r.m_contentEnd);
        out += "\n";
    }
}

} // namespace

// Walks the lists of requests, hosts and connections without taking a lock, which is why the
// thread is checked first, even when no file is named.
void HTTPFetcherImpl::WriteStatFile()
{
    CheckThread();
    if (!m_params.statFile)
        return;
    // One reading of the clock serves all durations, so idle and connecting times in one file can
    // be compared.
    const int64_t now = NetworkNow();
    std::string out = "Iteration " + std::to_string(m_iterations) + "\n";
    if (!m_nameResolution.empty()) {
        out += "Requests pending name resolution:\n";
        for (const auto& r : m_nameResolution)
            RequestBlock(out, "  ", *r);
        out += "\n";
    }
    for (const auto& host : m_hosts) {
        if (!host->m_pending.empty()) {
            out += "Requests pending for host " + Address(host->m_address) + ":\n";
            for (const auto& r : host->m_pending)
                RequestBlock(out, "  ", *r);
            out += "\n";
        }
        // A host without connections shows its pending requests, if it has some, and no empty
        // connection heading.
        if (host->m_connections.empty())
            continue;
        out += "Connections for host " + Address(host->m_address) + ":\n";
        for (const auto& conn : host->m_connections) {
            out += "  [" + std::to_string(conn->m_id) + "] " + Address(conn->m_address) + ", use count " +
                   std::to_string(conn->m_sendList.size() + conn->m_recvList.size());
            // Zero stands for no activity yet; without the test the idle time would be counted
            // from the clock's origin.
            if (conn->m_lastActivity)
                out += ", idle " + Duration(now - conn->m_lastActivity);
            if (conn->m_connecting)
                out += ", connecting (" + Duration(now - conn->m_connectStart) + ")";
            if (conn->m_closing)
                out += ", closing";
            if (!conn->m_sendBuffer.empty())
                out += ", send " + std::to_string(conn->m_sendBuffer.size()) + " bytes";
            // The offset is printed, not the vector's size, because during a read the vector also
            // holds space not yet filled.
            if (conn->m_recvBufferOffset)
                out += ", recv " + std::to_string(conn->m_recvBufferOffset) + " bytes";
            out += "\n";
            if (!conn->m_sendList.empty()) {
                out += "    send list:\n";
                for (const auto& r : conn->m_sendList)
                    RequestBlock(out, "    ", *r);
            }
            if (!conn->m_recvList.empty()) {
                out += "    recv list:\n";
                for (const auto& r : conn->m_recvList)
                    RequestBlock(out, "    ", *r);
            }
        }
        out += "\n";
    }
    // The text is complete before the file is touched. The flag is exchanged only when the write
    // fails, since && skips it after a success.
    if (!ReplaceFileContents(m_params.statFile, out.data(), out.size()) && !g_statFileWarned.exchange(true))
        OVK_LOG(LOG_LEVEL_WARNING, "Downloader", "HTTP: error updating stat file '%s'", m_params.statFile);
}

} // namespace ovk
