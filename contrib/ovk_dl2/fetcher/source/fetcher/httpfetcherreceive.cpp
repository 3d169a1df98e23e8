// The receiving half of a fetch: the response header, status codes,
// redirects, the body (plain or chunked) into the sink, and the end.
#include <algorithm>
#include <cstring>

#include "async/log.h"
#include "httpfetcherimpl.h"
#include "net/netaddress.h"
#include "ovk/base/util.h"

namespace ovk {

namespace {

constexpr const char* kCategory = "Downloader";
constexpr uint32_t kHeaderReadSize = 4096;
constexpr uint32_t kBodyReadSize = 65536;
// A header that has not ended by now is not one a content server sends.
constexpr size_t kMaxHeaderSize = 65536;

// Casts to the exact type %llu expects in the log calls, since uint64_t may be a different type of
// the same width on some platforms.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// Other 3xx codes, such as 304 or 308, are not followed: they reach the default case in
// HeaderReceived and end as FETCH_ERR_PROTOCOL.
bool Redirects(uint32_t status) { return status == 301 || status == 302 || status == 303 || status == 307; }

// Called for 404 and 416 alike. The host and path are replaced by "" when null, because a
// std::string must not be built from a null pointer.
void SendTruncationRecord(const HTTPFetcherRequest& r, uint32_t status)
{
    char address[64];
    NetworkAddressToText(r.m_request.resource.address, address, sizeof address);
    const URL& url = r.m_request.resource.url;
    OVK_LOG(LOG_LEVEL_ERROR, "HttpFetcherImpl", "HTTP: truncated in '%s' %s : %d", address,
            URLLogText(url).c_str(), int(status));
    SendKeyValueRecord(LOG_LEVEL_ERROR, "ovk_downloader", "|error=truncated%s%s%s%s", __FILE__, __LINE__,
                       {{"status", std::to_string(status)},
                        {"addr", address},
                        {"host", url.Host() ? url.Host() : ""},
                        {"path", url.Path() ? url.Path() : ""}});
}

} // namespace

// Looks for a whole header in the bytes already buffered, and otherwise starts one asynchronous
// read that continues in OnHeaderRead. The read flag is true when the caller has just scanned the
// buffer and found no end, which saves a second scan and goes straight to reading.
void HTTPFetcherImpl::ReceiveHeader(const RequestRef& request, bool read)
{
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: fetch ID %llu: receiving response header", U(request->m_id));
    crv::intrusive_ptr<HTTPFetcherConnection> conn = request->m_conn;
    if (request->m_canceled) {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: fetch ID %llu: canceled while receiving response header",
                U(request->m_id));
        return Finish(request, FETCH_CANCELED);
    }
    // The request may have left this connection since the call was set up. Its fate is then
    // decided elsewhere, so it is neither finished nor failed here.
    if (!conn || !conn->IsReceiving(request.get())) {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: fetch ID %llu: request moved while received response header",
                U(request->m_id));
        return;
    }
    // Bytes left over from the previous response on this connection can already hold the next
    // header, in part or whole, so they are tried before waiting on the network.
    if (!read && conn->m_recvBufferOffset > 0) {
        // The result is negative for malformed input, 0 when the header has not ended yet, and
        // otherwise the header's size in bytes.
        const int64_t end = FindHTTPHeaderEnd(conn->m_recvBuffer.data(), conn->m_recvBufferOffset);
        if (end < 0) {
            OVK_LOG(LOG_LEVEL_WARNING, kCategory, "HTTP: protocol error in response to fetch ID %llu",
                    U(request->m_id));
            return FailReceiving(request, FETCH_ERR_PROTOCOL);
        }
        if (end > 0)
            return HeaderReceived(request, static_cast<size_t>(end));
    }
    // Checked only before another read, so the buffer can pass the limit by less than one read: at
    // 65535 bytes another 4096 are still asked for, and a header that ends within them is
    // accepted.
    if (conn->m_recvBufferOffset >= kMaxHeaderSize) {
        OVK_LOG(LOG_LEVEL_WARNING, kCategory, "HTTP: protocol error in response to fetch ID %llu", U(request->m_id));
        return FailReceiving(request, FETCH_ERR_PROTOCOL);
    }
    // The resize may move the storage, so it has to come before data() is taken for the read, and
    // the buffer must not be resized again until that read completes. From here the vector is
    // larger than its valid content; m_recvBufferOffset counts the valid bytes.
    conn->m_recvBuffer.resize(conn->m_recvBufferOffset + kHeaderReadSize);
    conn->m_recvCount = kHeaderReadSize;
    // The pending read must not keep the fetcher alive, hence the weak pointer. Request and
    // connection are held strongly, because the read writes its bytes, count and result into the
    // connection.
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    conn->m_conn->Recv(conn->m_recvBuffer.data() + conn->m_recvBufferOffset, &conn->m_recvCount, &conn->m_recvResult,
                       Action([weak, request, conn] {
                           if (auto self = weak.lock())
                               self->OnHeaderRead(request, conn);
                       }, ActionFreeListAllocator<4>(m_recvActions.get())));
}

// The common start of both read completions: false when the read no longer
// concerns the request (cancelled, moved); else the final NET code and count.
bool HTTPFetcherImpl::ReadCompleted(const RequestRef& request, HTTPFetcherConnection* conn, const char* what,
                                    NetError* result, uint32_t* count)
{
    *result = conn->m_recvResult;
    *count = *result == NET_OK ? conn->m_recvCount : 0;
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: fetch ID %llu: received %u bytes (%s)", U(request->m_id), *count,
            GetNetErrorName(*result));
    // Tested before the connection check, so a cancelled request is finished here even if it has
    // also moved.
    if (request->m_canceled) {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: fetch ID %llu: canceled while %s", U(request->m_id),
                what[0] == 'r' ? "receiving response header" : "received data");
        Finish(request, FETCH_CANCELED);
        return false;
    }
    // Comparing the pointers catches a request that now has another connection: the bytes of this
    // read are not for it.
    if (request->m_conn.get() != conn || !conn->IsReceiving(request.get())) {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: fetch ID %llu: request moved while received %s", U(request->m_id),
                what);
        return false;
    }
    // Only a failed read is renamed to a timeout. Data that arrived in spite of the flag is still
    // used.
    if (conn->m_timedOut && *result != NET_OK)
        *result = NET_ERR_CONNECTION_TIMED_OUT;
    // A successful read of zero bytes means the peer closed its side. Turning it into an error
    // lets both callers test the result alone and never loop on empty reads.
    if (*result == NET_OK && *count == 0) {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: fetch ID %llu: connection closed by server", U(request->m_id));
        *result = NET_ERR_NOT_CONNECTED;
    }
    return true;
}

// Appends what was read and scans the whole buffer again from its start, so an end mark split
// across two reads is still found. A 5000-byte header, for instance, needs at least two passes of
// up to 4096 bytes.
void HTTPFetcherImpl::OnHeaderRead(const RequestRef& request, const crv::intrusive_ptr<HTTPFetcherConnection>& conn)
{
    NetError result;
    uint32_t count;
    if (!ReadCompleted(request, conn.get(), "response header", &result, &count))
        return;
    if (result != NET_OK)
        return FailReceiving(request, FetchErrorFromNet(result));
    OVK_ASSERT(count <= kHeaderReadSize && "count <= readSize");
    conn->m_recvBufferOffset += count;
    conn->m_lastActivity = NetworkNow();
    const int64_t end = FindHTTPHeaderEnd(conn->m_recvBuffer.data(), conn->m_recvBufferOffset);
    if (end < 0) {
        OVK_LOG(LOG_LEVEL_WARNING, kCategory, "HTTP: protocol error in response to fetch ID %llu", U(request->m_id));
        return FailReceiving(request, FETCH_ERR_PROTOCOL);
    }
    if (end == 0)
        return ReceiveHeader(request, true);
    HeaderReceived(request, static_cast<size_t>(end));
}

// Takes the header off the front of the buffer, decides from the status whether the body is
// wanted, followed elsewhere or only drained, and passes on to StartBody. Most error statuses are
// only noted in m_error here; DataComplete reports them once the body has been read.
void HTTPFetcherImpl::HeaderReceived(const RequestRef& request, size_t headerSize)
{
    HTTPFetcherConnection* conn = request->m_conn.get();
    OVK_ASSERT(headerSize > 0 && "headerSize > 0");
    // The response object copies the bytes, so they can be erased from the buffer next. What
    // remains is the start of the body, moved to the front where Deliver expects it.
    request->m_response = HTTPResponseHeader(conn->m_recvBuffer.data(), headerSize);
    conn->m_recvBuffer.erase(conn->m_recvBuffer.begin(), conn->m_recvBuffer.begin() + static_cast<long>(headerSize));
    conn->m_recvBufferOffset -= static_cast<uint32_t>(headerSize);
    const HTTPResponseHeader& response = request->m_response;
    const uint32_t status = response.StatusCode();
    // 404 is tested before the 4xx range, so it is counted in m_num404 and not in m_num4xx as
    // well.
    if (HTTPFetcherHost* host = conn->m_host) {
        if (status >= 300 && status < 400)
            ++host->m_num3xx;
        else if (status == 404)
            ++host->m_num404;
        else if (status >= 400 && status < 500)
            ++host->m_num4xx;
        else if (status >= 500)
            ++host->m_num5xx;
    }
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: fetch ID %llu: HTTP response header received with status code %s",
            U(request->m_id), HTTPStatusName(status) ? HTTPStatusName(status) : "?");

    request->m_hasRedirect = false;
    if (Redirects(status)) {
        if (const char* location = response.FindField("Location")) {
            request->m_redirectUrl.Parse(location);
            request->m_hasRedirect = true;
            OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: %s, location %s", HTTPStatusName(status),
                    URLLogText(request->m_redirectUrl).c_str());
        }
    } else if (status == 200) {
        if (const char* refresh = response.FindField("Refresh")) {
            for (const char* p = refresh; *p; ++p) {
                if (CompareNoCaseN(p, "url", 3) != 0)
                    continue;
                const char* q = p + 3;
                while (IsSpace(*q))
                    ++q;
                if (*q == '=') {
                    ++q;
                    while (IsSpace(*q))
                        ++q;
                    request->m_redirectUrl.Parse(q);
                    request->m_hasRedirect = true;
                }
                // Only the first "url" counts: if no "=" follows it, there is no redirect and the
                // 200 is handled as an ordinary body.
                break;
            }
        }
    }
    // A target without a host cannot be fetched, so the redirect is dropped and the status judged
    // by itself: a 302 then fails as a protocol error, while a 200 with such a Refresh delivers
    // its body.
    if (request->m_hasRedirect && (request->m_redirectUrl.IsEmpty() || !request->m_redirectUrl.Host() ||
                                   !*request->m_redirectUrl.Host()))
        request->m_hasRedirect = false;

    if (request->m_hasRedirect) {
        // The body of a redirect is still read, just not given to the sink, so that the next
        // response on the connection starts at the right byte.
        request->m_skipBody = true;
    } else {
        switch (status) {
        case 200:
        case 204:
        case 206:
            break;
        // HTTPResponseHeader keeps status 0 when it rejects the header. The length of the body is
        // then unknown, so the connection cannot be read further and the request fails at once.
        case 0:
            return FailReceiving(request, FETCH_ERR_PROTOCOL);
        case 401:
        case 403:
            request->m_skipBody = true;
            request->m_error = FETCH_ERR_ACCESS_DENIED;
            break;
        case 404:
        case 416:
            request->m_skipBody = true;
            SendTruncationRecord(*request, status);
            // Besides the error, the sink is told separately that the requested offset lies beyond
            // the content.
            if (status == 416)
                request->m_sink->PastEnd(request->m_id);
            request->m_error = FETCH_ERR_NOT_FOUND;
            break;
        case 500:
        case 502:
        case 503:
        case 504:
            request->m_skipBody = true;
            request->m_error = FETCH_ERR_SERVER;
            break;
        default:
            request->m_skipBody = true;
            request->m_error = FETCH_ERR_PROTOCOL;
            break;
        }
    }
    StartBody(request);
}

// Opens the sink, settles whether the connection survives this response, and works out where the
// body ends before ReceiveData starts on it. It needs the response and the m_skipBody and
// m_hasRedirect flags set by HeaderReceived.
void HTTPFetcherImpl::StartBody(const RequestRef& request)
{
    HTTPFetcherConnection* conn = request->m_conn.get();
    const HTTPResponseHeader& response = request->m_response;
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: fetch ID %llu: start receiving data", U(request->m_id));
    FetchResource& resource = request->m_request.resource;
    // A redirect's own length says nothing of the range asked for: the
    // request goes on to the new location with its own offset and size.
    if (!request->m_hasRedirect) {
        // The server's range replaces the one asked for, so the sink's Begin sees what will really
        // arrive.
        resource.offset = response.rangeOffset;
        resource.size = response.contentLength;
        resource.totalSize = response.totalSize;
    }
    if (!request->m_skipBody) {
        // Set before the call, so the flag is true even when Begin refuses. With m_skipBody the
        // sink gets no Begin, which DataComplete asserts for redirects.
        request->m_sinkBeginCalled = true;
        if (!request->m_sink->Begin(request->m_id, resource))
            return FailReceiving(request, FETCH_ERR_REJECTED);
    }
    // For a version above 1.0 only "close" ends the connection; for 1.0 anything but "keep-alive"
    // does. A response without the field changes nothing here.
    if (const char* connection = response.FindField("Connection")) {
        bool close;
        if (response.version[0] == 1 && response.version[1] > 0)
            close = CompareNoCase(connection, "close") == 0;
        else if (response.version[0] == 1)
            close = CompareNoCase(connection, "keep-alive") != 0;
        else
            close = true;
        // The current response is still read to its end, but no later one is expected on this
        // connection, so the requests queued behind are handed to MoveBehind now.
        if (close) {
            request->m_closeConnection = true;
            conn->m_closing = true;
            MoveBehind(conn, request.get(), false);
        }
    }
    if (request->m_request.type == FETCH_REQ_SIZE || response.StatusCode() == 204) {
        // A HEAD answer carries no body whatever its length says.
        request->m_contentOffset = request->m_contentEnd = response.rangeOffset;
        request->m_contentRangeKnown = true;
        return DataComplete(request, NET_OK);
    }
    // Chunked alone is the one coding that can be undone here. Any other coding, or a list of
    // several, fails the request, since its body could not be decoded or its end found.
    if (response.transferCodingCount == 1 && response.transferCodings[0] == HTTP_TRANSFER_CHUNKED) {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: fetch ID %llu: chunked transfer encoding", U(request->m_id));
        request->m_decoder = std::make_unique<HTTPChunkedDecoder>();
    } else if (response.transferCodingCount != 0) {
        return FailReceiving(request, FETCH_ERR_PROTOCOL);
    }
    // Both ends are positions in the whole resource, not in this body: a 206 starting at 100 with
    // length 50 gives offset 100 and end 150.
    request->m_contentOffset = response.rangeOffset;
    request->m_contentEnd = response.rangeOffset + response.contentLength;
    // Adding the all-ones "unknown" value to a nonzero offset would wrap round to a small end, so
    // the end is set to unknown directly.
    if (response.contentLength == HTTP_SIZE_UNKNOWN)
        request->m_contentEnd = HTTP_SIZE_UNKNOWN;
    request->m_contentRangeKnown = true;
    ReceiveData(request);
}

// Uses up buffered bytes first and reads from the network only if the body needs more. OnDataRead
// calls it again until the offset reaches the end.
void HTTPFetcherImpl::ReceiveData(const RequestRef& request)
{
    crv::intrusive_ptr<HTTPFetcherConnection> conn = request->m_conn;
    const uint64_t remaining = request->m_contentEnd - request->m_contentOffset;
    const uint32_t buffered = conn->m_recvBufferOffset;
    // The rest of the body is already here, which includes an empty body with nothing buffered.
    // Chunked bodies are excluded because the buffered bytes are encoded and cannot be compared
    // with the decoded length.
    if (remaining <= buffered && !request->m_decoder) {
        // With no request behind this one on a closing connection, extra bytes belong to no
        // response: with 10 remaining and 25 buffered, 15 are dropped. Otherwise they stay for the
        // next header.
        if (conn->m_closing && conn->m_recvList.back() == request && remaining < buffered) {
            OVK_LOG(LOG_LEVEL_DEBUG, kCategory,
                    "HTTP: fetch ID %llu: discarding %u bytes of trailing content on closing connection ID %llu",
                    U(request->m_id), unsigned(buffered - remaining), U(conn->m_id));
            conn->m_recvBufferOffset = static_cast<uint32_t>(remaining);
            conn->m_recvBuffer.resize(conn->m_recvBufferOffset);
        }
        if (Deliver(request))
            DataComplete(request, NET_OK);
        return;
    }
    if (buffered > 0) {
        if (!Deliver(request))
            return;
        // For a chunked body this holds once the decoder has finished, as Deliver then sets the
        // end to the current offset.
        if (request->m_contentOffset >= request->m_contentEnd)
            return DataComplete(request, NET_OK);
    }
    // Never past this body, so a read does not cross into the next response.
    const uint64_t left = request->m_contentEnd - request->m_contentOffset;
    // The encoded size of a chunked body is not known, so a full block is asked for. Bytes beyond
    // its last chunk stay in the buffer, where ReceiveNext has them scanned as the next header.
    const uint64_t want = request->m_decoder ? kBodyReadSize : left - conn->m_recvBufferOffset;
    // The minimum is taken in 64 bits before narrowing: 100000 bytes left are asked for as 65536
    // first, and never as a truncated count.
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(want, kBodyReadSize));
    conn->m_recvBuffer.resize(conn->m_recvBufferOffset + size);
    conn->m_recvCount = size;
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    conn->m_conn->Recv(conn->m_recvBuffer.data() + conn->m_recvBufferOffset, &conn->m_recvCount, &conn->m_recvResult,
                       Action([weak, request, conn] {
                           if (auto self = weak.lock())
                               self->OnDataRead(request, conn);
                       }, ActionFreeListAllocator<4>(m_recvActions.get())));
}

void HTTPFetcherImpl::OnDataRead(const RequestRef& request, const crv::intrusive_ptr<HTTPFetcherConnection>& conn)
{
    NetError result;
    uint32_t count;
    if (!ReadCompleted(request, conn.get(), "data", &result, &count))
        return;
    // The error goes through DataComplete, which maps it to a fetch error and closes the
    // connection.
    if (result != NET_OK)
        return DataComplete(request, result);
    conn->m_lastActivity = NetworkNow();
    conn->m_recvBufferOffset += count;
    // Cuts off the part of the buffer the read did not fill, so size and valid count agree again.
    conn->m_recvBuffer.resize(conn->m_recvBufferOffset);
    if (!Deliver(request))
        return;
    if (request->m_contentOffset < request->m_contentEnd)
        return ReceiveData(request);
    DataComplete(request, NET_OK);
}

// Hands buffered body bytes to the sink and removes them from the buffer. False means the request
// has already been failed and its connection given up, so a caller must return without touching
// either.
bool HTTPFetcherImpl::Deliver(const RequestRef& request)
{
    HTTPFetcherConnection* conn = request->m_conn.get();
    auto reject = [this, &request] {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: fetch ID %llu: data rejected by target", U(request->m_id));
        FailReceiving(request, FETCH_ERR_REJECTED);
        return false;
    };
    if (!request->m_decoder) {
        const uint64_t remaining = request->m_contentEnd - request->m_contentOffset;
        // Stops at the end of this body: at offset 900 of 1000 with 300 bytes buffered, 100 are
        // delivered and 200 stay for the next response.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(conn->m_recvBufferOffset, remaining));
        if (n == 0)
            return true;
        // A skipped body takes the same path without the sink, so offset and buffer still move on.
        if (!request->m_skipBody &&
            !request->m_sink->Content(request->m_id, conn->m_recvBuffer.data(), request->m_contentOffset, n))
            return reject();
        request->m_contentOffset += n;
        conn->m_recvBuffer.erase(conn->m_recvBuffer.begin(), conn->m_recvBuffer.begin() + n);
        conn->m_recvBufferOffset -= n;
        return true;
    }
    char output[1024];
    // Each pass decodes at most 1024 bytes of output, so one network read may take many passes.
    // The counts go in as the space available and come back as the bytes consumed and produced.
    while (!request->m_decoder->IsFinished() && conn->m_recvBufferOffset > 0) {
        size_t in = conn->m_recvBufferOffset;
        size_t out = sizeof output;
        if (!request->m_decoder->Decode(conn->m_recvBuffer.data(), &in, output, &out, false)) {
            OVK_LOG(LOG_LEVEL_ERROR, kCategory,
                    "HTTP: error processing transfer encoding for request '%s', offset %llu, size %llu: protocol error",
                    URLLogText(request->m_request.resource.url).c_str(), U(request->m_request.resource.offset),
                    U(request->m_request.resource.size));
            FailReceiving(request, FETCH_ERR_PROTOCOL);
            return false;
        }
        if (out > 0 && !request->m_skipBody &&
            !request->m_sink->Content(request->m_id, output, request->m_contentOffset, static_cast<uint32_t>(out)))
            return reject();
        request->m_contentOffset += out;
        conn->m_recvBuffer.erase(conn->m_recvBuffer.begin(), conn->m_recvBuffer.begin() + static_cast<long>(in));
        conn->m_recvBufferOffset -= static_cast<uint32_t>(in);
        // No progress means the decoder waits for more input, such as the rest of a chunk size
        // line. Without this exit the loop would spin on the same bytes.
        if (in == 0 && out == 0)
            break;
    }
    // The true end of a chunked body is known only now. Moving the end to the offset makes the
    // callers' comparison report completion.
    if (request->m_decoder->IsFinished())
        request->m_contentEnd = request->m_contentOffset;
    return true;
}

// Ends one response: on error it fails the request, on a redirect it issues the request again, and
// otherwise it finishes with the error noted in m_error, which is FETCH_OK on success.
void HTTPFetcherImpl::DataComplete(const RequestRef& request, NetError error)
{
    if (error != NET_OK)
        return FailReceiving(request, FetchErrorFromNet(error));
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: fetch ID %llu: data complete", U(request->m_id));
    // Held locally, since the connection is still needed for ReceiveNext after the request has
    // left it.
    crv::intrusive_ptr<HTTPFetcherConnection> conn = request->m_conn;
    if (request->m_hasRedirect) {
        OVK_ASSERT(!request->m_sinkBeginCalled);
        OVK_ASSERT(!request->m_sinkEndCalled);
        // The request must leave the list first: ReceiveNext serves the front entry, which would
        // otherwise be this request again.
        LeaveConnection(request, false);
        ReceiveNext(conn.get());
        // Every fetch ends: a chain of redirects stops at the bound.
        if (++request->m_redirectCount > m_params.maxRedirects)
            return Finish(request, FETCH_ERR_PROTOCOL);
        request->m_request.resource.url = request->m_redirectUrl;
        request->m_request.resource.address = NetworkAddress();
        request->m_request.flags &= ~uint32_t(FETCH_FLAG_PROXY);
        // Everything learned from the old response is cleared, or a leftover m_skipBody or decoder
        // would be applied to the next one. The offset, the size and m_redirectCount are kept on
        // purpose across the hop.
        request->m_hasRedirect = false;
        request->m_redirectUrl.Reset();
        request->m_skipBody = false;
        request->m_error = FETCH_OK;
        request->m_response = HTTPResponseHeader();
        request->m_decoder.reset();
        request->m_contentRangeKnown = false;
        Issue(request);
        Notify();
        return;
    }
    OVK_ASSERT((request->m_sinkBeginCalled || request->m_error != FETCH_OK) &&
               "m_sinkBeginCalled || m_redirect.url.IsValid() || m_error != FETCH_OK");
    LeaveConnection(request, false);
    const FetchError result = request->m_error;
    Finish(request, result);
    ReceiveNext(conn.get());
    Notify();
}

void HTTPFetcherImpl::ReceiveNext(HTTPFetcherConnection* conn)
{
    // A copy: the lists change under the reference while the request is served.
    if (conn && !conn->m_recvList.empty()) {
        RequestRef next = conn->m_recvList.front();
        // Passes false because the next response may already be in the buffer, read together with
        // the end of the last one.
        ReceiveHeader(next, false);
    }
}

// Finishes the request with an error and gives up its connection. It is used wherever the position
// in the stream can no longer be relied on, so no later response may be read from it.
void HTTPFetcherImpl::FailReceiving(const RequestRef& request, FetchError error)
{
    // Taken before Finish, so the connection stays alive and reachable for the cleanup below
    // whatever happens to the request's own reference.
    crv::intrusive_ptr<HTTPFetcherConnection> conn = request->m_conn;
    Finish(request, error);
    if (conn) {
        conn->m_closing = true;
        MoveBehind(conn.get(), request.get(), false);
        LeaveConnection(request, false);
        // What is left in the stream belongs to no request now.
        if (conn->m_conn)
            conn->m_conn->Close();
    }
    Notify();
}

} // namespace ovk
