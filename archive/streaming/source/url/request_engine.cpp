// Requests run on one client thread over a libcurl multi handle, which keeps
// connections alive between requests to the same server. The caller's thread
// only queues them.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>

#include "base/text/string.h"
#include "base/thread/thread.h"
#include "streaming/url_client.h"
#include "../storage/storage_io.h"
#include "response_header.h"

namespace Corvane::URL {

namespace {

constexpr const char* kUserAgent = "Corvane Web Client";
constexpr long kMaxRedirects = 5;

std::atomic<std::uint32_t> g_lowSpeedBytes{1024};
std::atomic<std::uint32_t> g_lowSpeedSeconds{20};

// One request from submission to completion. The curl handle stores this object's address as
// callback data, so it is passed on as a unique_ptr, which moves ownership but not the object. The
// handle must have left the multi handle before the destructor frees it; Finish sees to that.
struct Transfer {
    std::shared_ptr<IUrlCallback> callback;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // Curl does not copy body, so it has to live as long as the transfer runs.
    std::string url, range, body, cookie;
    bool wantsBody = true;
    bool rangeSet = false;
    std::int64_t first = -1, last = -1;
    bool responseStarted = false;
    std::int64_t contentLength = -1;
    std::uint64_t received = 0;
    std::int32_t result = -1;  // decided by a callback; -1 until then
    // Made once the range and wantsBody are known.
    std::unique_ptr<ResponseHeaderReader> headerReader;
    // The receive time-out: bytes seen so far and when they last grew.
    std::uint32_t idleLimitMs = 0;
    curl_off_t moved = 0;
    // Starts at construction, so time spent queued or connecting counts as idle too.
    std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();

    ~Transfer() {
        if (headers) curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
    }
};

// Header names are tokens; names and values never carry line breaks or NULs.
bool IsToken(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        // Control characters are ruled out first, so strchr never gets a NUL, which it would find
        // at the end of its list.
        if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
}

bool IsFieldValue(const std::string& text) {
    for (unsigned char c : text) {
        // A line break would end the header early and make the rest read as another one.
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

bool IsCookieText(const char* text) {
    for (const char* p = text; *p; ++p) {
        if (*p == ';' || *p == ',' || *p == '\r' || *p == '\n' || *p == ' ') return false;
    }
    return true;
}

// Owns the multi handle and the thread that drives it. Submit only queues under the mutex; Run
// takes the queue over, so transfers are run and completed on the client thread.
class Engine {
public:
    static Engine& Get() {
        static Engine* engine = new Engine;  // lives for the process; threads may still finish requests at exit
        return *engine;
    }

    bool Submit(std::unique_ptr<Transfer> transfer) {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The first request starts the thread, and so does the first one after Stop. If that
        // fails, the transfer is dropped without OnComplete.
        if (!m_thread && !Corvane::Thread::CreateThread(&Engine::ThreadMain, this, &m_thread, "Corvane URL Client", 0)) {
            return false;
        }
        m_pending.push_back(std::move(transfer));
        // Ends the current poll, so the request need not wait out the 100 ms slice.
        curl_multi_wakeup(m_multi);
        return true;
    }

    // Ends the client thread and waits for it outside the lock, because Run needs the mutex to see
    // m_stop. Called from a callback, it would make the client thread wait for itself.
    void Stop() {
        Corvane::Thread::ThreadRecord* thread;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            thread = m_thread;
            m_stop = true;
            curl_multi_wakeup(m_multi);
        }
        if (thread) {
            Corvane::Thread::WaitForThread(thread);
            Corvane::Thread::CloseThread(thread);
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        m_thread = nullptr;
        m_stop = false;
    }

    void SetCaFile(const std::string& path) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_caFile = path;
    }
    std::string CaFile() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_caFile;
    }

private:
    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        m_multi = curl_multi_init();
    }

    static std::uint32_t ThreadMain(void* self) {
        static_cast<Engine*>(self)->Run();
        return 0;
    }

    void Run() {
        std::list<std::unique_ptr<Transfer>> active;
        for (;;) {
            std::list<std::unique_ptr<Transfer>> fresh;
            bool stop;
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                // Queue and stop flag are read in one locked step. Callbacks then run unlocked, so
                // one of them may submit another request.
                fresh.swap(m_pending);
                stop = m_stop;
            }
            for (auto& t : fresh) {
                if (stop || curl_multi_add_handle(m_multi, t->easy) != CURLM_OK) {
                    t->result = kResultStopped;
                    // The handle is not in the multi handle here, so Finish is told not to remove
                    // it.
                    Finish(std::move(t), CURLE_OK, false);
                } else {
                    active.push_back(std::move(t));
                }
            }
            if (stop) {
                for (auto& t : active) {
                    t->result = kResultStopped;
                    Finish(std::move(t), CURLE_OK, true);
                }
                return;
            }
            int running = 0;
            curl_multi_perform(m_multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = std::find_if(active.begin(), active.end(),
                                       [&](const auto& t) { return t->easy == msg->easy_handle; });
                if (it == active.end()) continue;
                std::unique_ptr<Transfer> done = std::move(*it);
                active.erase(it);
                // The result is copied into the argument before Finish removes the handle, which
                // makes msg invalid.
                Finish(std::move(done), msg->data.result, true);
            }
            // A stop request is honoured within one poll slice even while nothing arrives.
            for (auto it = active.begin(); it != active.end();) {
                if ((*it)->callback->ShouldStop()) {
                    std::unique_ptr<Transfer> done = std::move(*it);
                    it = active.erase(it);
                    if (done->result < 0) done->result = kResultStopped;
                    Finish(std::move(done), CURLE_OK, true);
                } else {
                    ++it;
                }
            }
            curl_multi_poll(m_multi, nullptr, 0, 100, nullptr);
        }
    }

    // Reduces the outcome to one result code and reports it. A result set by a callback wins,
    // since the curl code would then only tell that a callback broke off the transfer.
    void Finish(std::unique_ptr<Transfer> t, CURLcode code, bool added) {
        if (added) curl_multi_remove_handle(m_multi, t->easy);
        std::int32_t result = t->result;
        if (result < 0) {
            switch (code) {
            case CURLE_OK:
                result = kResultSuccess;
                // An announced length must be met: 500 bytes announced and 480 received give
                // kResultIncomplete.
                if (t->wantsBody && t->contentLength >= 0 && t->received != static_cast<std::uint64_t>(t->contentLength)) {
                    result = kResultIncomplete;
                }
                break;
            case CURLE_OPERATION_TIMEDOUT: result = kResultTimeout; break;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY: result = kResultHostNotResolved; break;
            case CURLE_COULDNT_CONNECT: result = kResultCannotConnect; break;
            case CURLE_PARTIAL_FILE: result = kResultIncomplete; break;
            default: result = kResultFailure; break;
            }
        }
        std::shared_ptr<IUrlCallback> callback = std::move(t->callback);
        // Handle and strings are released before OnComplete, because a waiting caller may go on as
        // soon as it is signalled.
        t.reset();
        callback->OnComplete(result);
    }

    // Guards the members below except m_multi, which the client thread drives alone; other threads
    // only call curl_multi_wakeup on it, which curl permits.
    std::mutex m_mutex;
    std::list<std::unique_ptr<Transfer>> m_pending;
    Corvane::Thread::ThreadRecord* m_thread = nullptr;
    bool m_stop = false;
    CURLM* m_multi = nullptr;
    std::string m_caFile;
};

// Curl calls this for each header line. Lines go to the reader until the head is complete, then
// its verdict decides whether to go on. Returning length accepts the line; returning 0 aborts the
// transfer, with t->result telling why.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!t->responseStarted) {
        // Reported once per transfer, even if redirects bring several heads.
        t->responseStarted = true;
        t->callback->OnResponseStarted();
    }
    if (!t->headerReader->Line(std::string_view(data, length))) return length;

    ResponseFacts facts;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &facts.status);
    char* redirect = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &redirect);
    facts.redirected = redirect != nullptr;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK) {
        facts.contentLength = announced;
    }
    const HeaderVerdict verdict = t->headerReader->End(facts);
    if (verdict.reportStatus) t->callback->OnStatusCode(static_cast<std::uint32_t>(facts.status));
    if (verdict.announcedLength >= 0) {
        t->contentLength = verdict.announcedLength;
        t->callback->OnContentLength(static_cast<std::uint64_t>(verdict.announcedLength));
    }
    if (!verdict.stop) return length;
    // A head that sufficed has no body to count.
    if (verdict.result == kResultSuccess) t->contentLength = 0;
    t->result = verdict.result;
    return 0;
}

// Returning 0 for a non-empty chunk makes curl abort, so result is set first and Finish does not
// report a general failure. received counts what curl delivered, even if the callback keeps less
// of it.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (t->result >= 0) return 0;
    if (!t->callback->OnData(data, static_cast<std::uint32_t>(length))) {
        t->result = kResultDataRefused;
        return 0;
    }
    t->received += length;
    if (t->callback->ShouldStop()) {
        t->result = kResultStopped;
        return 0;
    }
    return length;
}

// A nonzero return aborts the transfer. Curl also calls this while nothing arrives, which is how
// an idle connection is noticed. With a limit of 10000 ms, byte counts that last changed 10001 ms
// ago end it as kResultTimeout.
int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(user);
    if (t->callback->ShouldStop()) {
        if (t->result < 0) t->result = kResultStopped;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (downloaded + uploaded != t->moved) {
        t->moved = downloaded + uploaded;
        t->lastMove = now;
    } else if (now - t->lastMove > std::chrono::milliseconds(t->idleLimitMs)) {
        if (t->result < 0) t->result = kResultTimeout;
        return 1;
    }
    return 0;
}

// Reads the callback's settings on the caller's thread and builds a transfer ready to queue.
// Returns null for a scheme other than http or https, a bad range, or header, cookie or method
// text that fails its check; whatever was built by then is freed with the transfer.
std::unique_ptr<Transfer> BuildTransfer(const std::string& url, std::shared_ptr<IUrlCallback> callback) {
    auto t = std::make_unique<Transfer>();
    t->callback = std::move(callback);
    t->url = url;
    IUrlCallback& cb = *t->callback;

    CURLU* parsed = curl_url();
    const bool urlOk = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    const bool schemeOk = urlOk && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                          (String::EqualsNoCase(scheme, "http") || String::EqualsNoCase(scheme, "https"));
    curl_free(scheme);
    curl_url_cleanup(parsed);
    if (!schemeOk) return nullptr;

    // A pair of -1 means no range. Both ends are inclusive, so 0 and 99 ask for 100 bytes.
    if (const Range* range = cb.GetRange(); range && !(range->first == -1 && range->last == -1)) {
        if (range->first < 0 || range->last < range->first) return nullptr;
        t->rangeSet = true;
        t->first = range->first;
        t->last = range->last;
        t->range = std::to_string(range->first) + "-" + std::to_string(range->last);
    }
    if (const char* body = cb.GetBody()) {
        t->body = body;
        const char* type = cb.GetContentType();
        std::string header = std::string("Content-Type: ") + (type ? type : "text/html");
        if (!IsFieldValue(header)) return nullptr;
        t->headers = curl_slist_append(t->headers, header.c_str());
    }
    if (const HeaderMap* extra = cb.GetHeaders()) {
        for (const auto& [name, value] : *extra) {
            if (!IsToken(name) || !IsFieldValue(value)) return nullptr;
            t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
        }
    }
    if (const Cookie* cookie = cb.GetCookie(); cookie && cookie->name && cookie->value && *cookie->name) {
        if (!IsCookieText(cookie->name) || !IsCookieText(cookie->value)) return nullptr;
        t->cookie = std::string(cookie->name) + "=" + cookie->value;
    }
    t->wantsBody = cb.WantsBody();
    t->headerReader = std::make_unique<ResponseHeaderReader>(t->rangeSet, t->first, t->last, t->wantsBody);

    t->easy = curl_easy_init();
    if (!t->easy) return nullptr;
    CURL* e = t->easy;
    const std::uint32_t timeoutMs = cb.GetTimeout();
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, so their targets need the same limit on protocols as the first URL.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    // Keeps curl from using signals for time-outs, which does not suit a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Zero would select curl's own default, so the shortest time-out is used instead.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs ? timeoutMs : 1));
    // A transfer that moves nothing for its time-out ends (see OnProgress);
    // one that only trickles ends by the low-speed rule.
    t->idleLimitMs = std::max<std::uint32_t>(1000, timeoutMs);
    // With the initial values, staying below 1024 bytes per second for 20 seconds ends the
    // transfer with CURLE_OPERATION_TIMEDOUT, reported as kResultTimeout. Zero seconds would
    // switch the rule off, hence the minimum of 1.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(g_lowSpeedBytes.load()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::uint32_t>(1, g_lowSpeedSeconds.load())));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Taken while the transfer is built, so a later SetCaFile does not affect it.
    const std::string ca = Engine::Get().CaFile();
    if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    // Curl calls the progress function only when NOPROGRESS is off, and both the idle limit and
    // stop requests during a silent transfer rely on it.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    if (!t->range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, t->range.c_str());
    if (t->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    if (!t->cookie.empty()) curl_easy_setopt(e, CURLOPT_COOKIE, t->cookie.c_str());
    const char* method = cb.GetMethod();
    if (cb.GetBody()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->body.size()));
    }
    // Curl sends GET without a body and POST with one. A method is set by name only if it is
    // neither GET nor a POST with a body.
    if (method && !String::EqualsNoCase(method, "GET") && !(cb.GetBody() && String::EqualsNoCase(method, "POST"))) {
        if (!IsToken(method)) return nullptr;
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
    }
    return t;
}

}  // namespace

// True means the request was queued, not that it succeeded; the outcome arrives through
// OnComplete, which is not called after false. A blocking request must not be issued from a
// callback on the client thread, because Wait would hold up the thread that has to finish it.
bool ExecuteRequest(const std::string& url, std::shared_ptr<IUrlCallback> callback) {
    if (url.empty() || !callback) return false;
    std::unique_ptr<Transfer> transfer = BuildTransfer(url, callback);
    if (!transfer) return false;
    if (!Engine::Get().Submit(std::move(transfer))) return false;
    if (callback->IsBlocking()) callback->Wait();
    return true;
}

void SetCaFile(const std::string& path) { Engine::Get().SetCaFile(path); }

void SetLowSpeedRule(std::uint32_t bytesPerSecond, std::uint32_t seconds) {
    g_lowSpeedBytes.store(bytesPerSecond);
    g_lowSpeedSeconds.store(seconds);
}

// Transfers under way end with kResultStopped, and a later request starts a new thread.
void ShutdownClient() { Engine::Get().Stop(); }

}  // namespace Corvane::URL
