/*
 * Merges the answers of several concurrent fetches into one gap-free byte stream for a sink and
 * decides when and how the download ends. A fetch passes through Init, Issue, Begin, Content and
 * End, and stays in m_fetch until End even after it was cancelled. m_offset is the shared front,
 * the next byte wanted by the download; the buffer holds the bytes just before it and belongs to
 * one fetch at a time. EndFetch turns a fetch's error into a host penalty, a counted attempt or a
 * final result. Complete and Retire finish the download: the result is stored first, then the sink
 * is told, then the caller's action runs.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "async/log.h"
#include "ovk/base/util.h"
#include "standarddownloaderimpl.h"

namespace ovk {

namespace {
constexpr const char* kCategory = "Downloader";
// How far a piece may start behind the front before Content refuses it outright: 256 KiB.
constexpr uint64_t kLagLimit = 262144;
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
} // namespace

// The result pointer is kept and written later, so the caller's variable must live until done has
// run. m_namedSet remembers whether the caller named a set, because m_serverSetName reads
// "default" either way.
ActiveDownload::ActiveDownload(uint64_t id, const DownloadRequest& request, DownloadSink* sink, DownloadError* result,
                               Action&& done, std::weak_ptr<StandardDownloaderImpl> impl,
                               std::weak_ptr<StandardDownloadServerSet> set)
    : m_downloadId(id),
      m_request(request),
      m_serverSetName(request.serverSet ? request.serverSet : "default"),
      m_sink(sink),
      m_result(result),
      m_namedSet(request.serverSet != nullptr),
      m_done(std::move(done)),
      m_retry((request.flags & DOWNLOAD_FLAG_RETRY) != 0),
      m_offset(request.offset),
      m_buffer(new uint8_t[c_bufferSize]),
      m_impl(std::move(impl)),
      m_serverSet(std::move(set))
{
    // The caller's text need not outlive the call.
    m_request.serverSet = nullptr;
    Md5Init(&m_md5);
}

// Only logs. By now the fetches should have ended and the last reference should be dropped on the
// dispatcher thread; an entry still listed also means that its host's numFetch was not lowered
// here.
ActiveDownload::~ActiveDownload()
{
    if (auto impl = m_impl.lock(); impl && !impl->OnDispatcherThread())
        OVK_LOG(LOG_LEVEL_WARNING, kCategory, "unclean shutdown: ~ActiveDownload() not called from network thread");
    if (!m_fetch.empty()) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory,
                "unclean shutdown: incomplete fetch operations on destuction of download %llu", U(m_downloadId));
        for (const auto& fetch : m_fetch)
            OVK_LOG(LOG_LEVEL_INFO, kCategory, "- fetch ID %llu still listed for deleted download %llu",
                    U(fetch.fetchId), U(m_downloadId));
    }
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "download ID %llu deleted", U(m_downloadId));
}

void ActiveDownload::StoreResult(DownloadError result)
{
    // The download's own copy lets StatusText print the result without reading the caller's
    // variable.
    m_stored = result;
    *m_result = result;
}

// The pointer leads into m_fetch, so do not keep it across Init or EndFetch, which add and erase
// entries. Null means that the fetch is unknown or has already ended.
ActiveFetch* ActiveDownload::FindFetch(uint64_t fetchId)
{
    for (auto& f : m_fetch)
        if (f.fetchId == fetchId)
            return &f;
    return nullptr;
}

void ActiveDownload::Init(uint64_t fetchId, const FetchRequest& request)
{
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "Init() called for fetch ID %llu of download %llu", U(fetchId),
            U(m_downloadId));
    // The request's context must carry the host entry. The count raised here is lowered again when
    // EndFetch removes the fetch, so the two have to stay paired.
    auto* host = static_cast<detail::DlHostInfo*>(request.context);
    OVK_ASSERT(host != nullptr);
    ActiveFetch fetch;
    fetch.fetchId = fetchId;
    fetch.host = host;
    fetch.address = request.resource.address;
    fetch.start = fetch.position = request.resource.offset;
    fetch.dataTime = fetch.updateTime = NetworkNow();
    m_fetch.push_back(fetch);
    ++host->numFetch;
    if (auto impl = m_impl.lock())
        impl->CheckFetchCounts();
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "added fetch ID %llu to download %llu (%zu total fetch operations for request)",
            U(fetchId), U(m_downloadId), m_fetch.size());
}

void ActiveDownload::Issue(uint64_t fetchId, const FetchResource&)
{
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "Issue() called for fetch ID %llu of download %llu", U(fetchId),
            U(m_downloadId));
    if (ActiveFetch* f = FindFetch(fetchId)) {
        f->issueTime = NetworkNow();
        // Sampling starts afresh at the moment of sending, so time spent waiting in a queue does
        // not count as low speed.
        f->samples.assign(1, {f->issueTime, f->received});
        auto impl = m_impl.lock();
        auto set = m_serverSet.lock();
        // Queued behind the host's connections, it is sent only now that the
        // host has failed twice in a row: it stops at once, at no cost, and
        // the download ends as every other on that host does, instead of
        // spending a time-out window of its own.
        if (impl && !f->canceled && f->host->Failing(impl->m_penalty, f->issueTime)) {
            OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "fetch ID %llu of download %llu sent to a failing host, cancel operation",
                    U(fetchId), U(m_downloadId));
            // Neither timedOut nor lost is set, so EndFetch sees a plain cancellation: no penalty,
            // and the attempt is given back.
            FetchError err = CancelFetch(*f);
            if (err != FETCH_OK)
                OVK_LOG(LOG_LEVEL_ERROR, kCategory, "error in cancellation of fetch ID %llu: %s", U(fetchId),
                        GetFetchErrorName(err));
            f->canceled = true;
            return;
        }
        // The extra 1 puts the check just past the delay, so that by then strictly more than the
        // delay has gone by.
        if (impl && set)
            impl->ScheduleHedgeCheck(f->issueTime + impl->HedgeDelay(*set) + 1);
    }
}

void ActiveDownload::PastEnd(uint64_t fetchId)
{
    // Remembered for EndFetch, where FETCH_ERR_NOT_FOUND alone cannot tell a range past the end
    // from a missing object.
    if (ActiveFetch* f = FindFetch(fetchId))
        f->pastEnd = true;
}

// Checks a fetch's answer against the download; false refuses it. The start must lie between the
// requested offset and the front: with a request from 1000 and the front at 5000, 1000 to 5000 is
// accepted, 999 lies before the range and 5001 would leave a gap. The first accepted answer
// settles the sizes, and later ones are compared with it.
bool ActiveDownload::Begin(uint64_t fetchId, const FetchResource& resource)
{
    OVK_LOG(LOG_LEVEL_NOISE, kCategory,
            "Begin() called for fetch ID %llu of download %llu: resource.offset=%llu, resource.size=%llu, "
            "resource.totalSize=%llu",
            U(fetchId), U(m_downloadId), U(resource.offset), U(resource.size), U(resource.totalSize));
    ActiveFetch* fetch = FindFetch(fetchId);
    if (!fetch || m_complete || m_rejected)
        return false;
    auto from = [&resource]() {
        char address[64];
        NetworkAddressToText(resource.address, address, sizeof address);
        return std::string(address) + ", " + URLLogText(resource.url);
    };
    if (resource.offset < m_request.offset) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory,
                "data rejected for set '%s', path '%s', offset %llu: received resource offset %llu from %s",
                m_serverSetName.c_str(), URLLogText(m_request.resource).c_str(), U(m_request.offset),
                U(resource.offset), from().c_str());
        return false;
    }
    if (resource.offset > m_offset) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "data rejected for set '%s', path '%s': skipped content from %s",
                m_serverSetName.c_str(), URLLogText(m_request.resource).c_str(), from().c_str());
        return false;
    }
    const uint64_t unknown = ~uint64_t(0);
    // The download's bytes count from its own start, whichever answer tells the size.
    auto sizeFrom = [this](const FetchResource& r) {
        return r.totalSize == ~uint64_t(0) ? ~uint64_t(0) : std::min(r.totalSize - m_request.offset, m_request.size);
    };
    if (!m_started) {
        // A copy that ends before the requested range does cannot serve it;
        // another host may hold the whole resource.
        if (resource.totalSize != unknown &&
            (resource.totalSize < m_request.offset ||
             (m_request.size != unknown && !(m_request.flags & DOWNLOAD_FLAG_DYNAMIC) &&
              resource.totalSize - m_request.offset < m_request.size))) {
            OVK_LOG(LOG_LEVEL_WARNING, kCategory,
                    "resource of fetch ID %llu of download %llu ends at %llu, before the requested range (offset %llu, "
                    "size %llu) from %s",
                    U(fetchId), U(m_downloadId), U(resource.totalSize), U(m_request.offset), U(m_request.size),
                    from().c_str());
            return false;
        }
        // The subtraction cannot wrap, since a total below the requested offset was refused above.
        // With a total of 10000, an offset of 4000 and a requested size of 8000, this gives 6000.
        const uint64_t size =
            resource.totalSize == unknown ? unknown : std::min(resource.totalSize - m_request.offset, m_request.size);
        DownloadInfo info{m_downloadId, m_request.offset, size, resource.totalSize};
        if (!m_sink->Begin(m_downloadId, info)) {
            OVK_LOG(LOG_LEVEL_INFO, kCategory, "download rejected by target on Begin");
            // EndFetch reads this flag and ends the download with DOWNLOAD_ERR_REJECTED instead of
            // letting another host try.
            m_rejected = true;
            return false;
        }
        m_size = size;
        m_totalSize = resource.totalSize;
        m_sizeHost = fetch->host;
        m_started = true;
        // A retry stays with the host that answered first, because its digest is reported against
        // a single host. Fetches on other hosts are cancelled, and Content refuses what still
        // arrives from them.
        if (m_retry) {
            Md5Init(&m_md5);
            m_retryHost = fetch->host;
            for (auto& other : m_fetch) {
                if (other.canceled || other.host == m_retryHost)
                    continue;
                // Marked before the cancellation so that EndFetch penalises a fetch that had
                // fallen behind; the others are cancelled at no cost.
                if (other.hedged)
                    other.lost = true;
                FetchError err = CancelFetch(other);
                if (err != FETCH_OK)
                    OVK_LOG(LOG_LEVEL_ERROR, kCategory, "error in cancellation of fetch ID %llu: %s",
                            U(other.fetchId), GetFetchErrorName(err));
                other.canceled = true;
            }
        }
    } else {
        // Another copy of the resource with another size holds other bytes.
        if (resource.totalSize != unknown && m_totalSize != unknown && resource.totalSize != m_totalSize &&
            !(m_request.flags & DOWNLOAD_FLAG_DYNAMIC)) {
            OVK_LOG(LOG_LEVEL_WARNING, kCategory,
                    "inconsistent resource size reported for fetch ID %llu of download %llu (expected %llu, got %llu) "
                    "from %s",
                    U(fetchId), U(m_downloadId), U(m_totalSize), U(resource.totalSize), from().c_str());
            return false;
        }
        // An earlier answer may have left the total open. The host that finally states it is
        // noted, as EndAt holds that host to account if the size proves wrong.
        if (m_totalSize == unknown && resource.totalSize != unknown) {
            m_totalSize = resource.totalSize;
            m_sizeHost = fetch->host;
        }
        if (m_size == unknown && resource.totalSize != unknown)
            m_size = sizeFrom(resource);
        // Too large a size is only logged for fixed content, as Content cuts off bytes past the
        // end; for dynamic content the download grows to it.
        if (!(m_request.flags & DOWNLOAD_FLAG_DYNAMIC) && resource.size != unknown && resource.size > m_size) {
            OVK_LOG(LOG_LEVEL_WARNING, kCategory,
                    "inconsistent download size reported for fetch ID %llu of download %llu (expected %llu, got %llu) "
                    "from %s",
                    U(fetchId), U(m_downloadId), U(m_size), U(resource.size), from().c_str());
        } else if (resource.size != unknown && resource.size > m_size) {
            OVK_LOG(LOG_LEVEL_INFO, kCategory,
                    "adjusting download size for fetch ID %llu of download %llu to %llu (dynamic content)",
                    U(fetchId), U(m_downloadId), U(resource.size));
            m_size = resource.size;
        }
    }
    fetch->dataTime = fetch->updateTime = NetworkNow();
    if (fetch->issueTime != 0) {
        // At least 1, because an answerTime of 0 means that none was measured yet. Later answers
        // weigh a quarter: 80 followed by 120 gives (3 * 80 + 120) / 4 = 90.
        const int64_t answer = std::max<int64_t>(fetch->dataTime - fetch->issueTime, 1);
        int64_t& smoothed = fetch->host->answerTime;
        smoothed = smoothed == 0 ? answer : (3 * smoothed + answer) / 4;
    }
    fetch->position = resource.offset;
    fetch->begun = true;
    fetch->startTimeout = false;
    // What is left from this fetch's start fits within the lead: it delivers
    // all of it before another could lead, so the others stop now.
    if (auto impl = m_impl.lock(); impl && m_request.type == DOWNLOAD_REQ_GET && m_size != unknown &&
                                   m_request.offset + m_size - resource.offset <= impl->m_params.leadingFetchBytes)
        CancelOthers(*fetch, "fits within the lead of");
    // A size request needs no body, so the answer's header already completes it.
    if (m_request.type == DOWNLOAD_REQ_SIZE && !m_complete) {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "download ID %llu (size request) complete on Begin() call",
                U(m_downloadId));
        StoreResult(DOWNLOAD_OK);
        Complete(*fetch);
    }
    return true;
}

// Hands one piece to the sink and, for a retry, adds it to the digest once the sink has taken it,
// so the digest covers accepted bytes in delivery order. On false the callers set m_rejected.
bool ActiveDownload::WriteToSink(const void* data, uint32_t size, uint64_t offset, const ActiveFetch& fetch)
{
    if (m_complete)
        return false;
    DownloadContent content;
    content.data = data;
    content.size = size;
    content.fileOffset = offset;
    content.address = fetch.address;
    if (!m_sink->Content(m_downloadId, content))
        return false;
    if (m_retry)
        Md5Update(&m_md5, data, size);
    return true;
}

// Sends the held bytes, which end at m_offset: with the front at 5000 and 1200 bytes held, they go
// out at offset 3800. An empty buffer succeeds. The buffer is emptied even when the sink refuses,
// so the same bytes are not offered twice.
bool ActiveDownload::Flush(const ActiveFetch& fetch)
{
    if (m_bufferOffset == 0)
        return true;
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "flushing %u bytes of data at offset %llu for fetch ID %llu and download %llu",
            m_bufferOffset, U(m_offset - m_bufferOffset), U(fetch.fetchId), U(m_downloadId));
    const bool ok = WriteToSink(m_buffer.get(), m_bufferOffset, m_offset - m_bufferOffset, fetch);
    if (!ok) {
        m_rejected = true;
        OVK_LOG(LOG_LEVEL_INFO, kCategory, "download rejected by target on Flush");
    }
    m_bufferOffset = 0;
    m_bufferFetchId = ~uint64_t(0);
    return ok;
}

// Takes one piece from a fetch, drops what the download already has and passes the rest on through
// the buffer. Several fetches may cover the same range, so pieces may overlap the front but may
// not start beyond it. False refuses the piece.
bool ActiveDownload::Content(uint64_t fetchId, const void* bytes, uint64_t offset, uint32_t count)
{
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "Content() called for fetch ID %llu of download %llu with offset %llu and size %u",
            U(fetchId), U(m_downloadId), U(offset), count);
    auto impl = m_impl.lock();
    ActiveFetch* fetch = FindFetch(fetchId);
    if (fetch) {
        // Updated even for pieces refused below, so the fetch's own progress stays true to what
        // arrived.
        fetch->received += count;
        fetch->position = offset + count;
    }
    if (m_rejected || !impl || !fetch || m_complete)
        return false;
    if (offset > m_offset) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "data offset violation by fetcher: current offset=%llu, content offset=%llu",
                U(m_offset), U(offset));
        return false;
    }
    const int64_t now = NetworkNow();
    {
        // The counter belongs to the downloader, not to this download, hence its lock. Duplicate
        // bytes count too, since this measures traffic rather than progress.
        std::lock_guard<std::mutex> lock(impl->m_statsMutex);
        impl->m_bytesNotSampled += count;
    }
    if (auto set = m_serverSet.lock())
        set->AddBytes(count, now);
    fetch->host->byteCount += count;
    if (m_offset >= offset + kLagLimit) {
        OVK_LOG(LOG_LEVEL_WARNING, kCategory, "fetcher content lag, data rejected");
        return false;
    }
    // A piece handed to the sink names one sending host, so the buffer must not mix fetches. A
    // piece with nothing new leaves the other fetch's bytes where they are.
    if (m_bufferOffset && m_bufferFetchId != fetchId && offset + count > m_offset) {
        ActiveFetch* owner = FindFetch(m_bufferFetchId);
        if (!Flush(owner ? *owner : *fetch)) {
            OVK_LOG(LOG_LEVEL_INFO, kCategory, "download rejected by target on Content (1)");
            return false;
        }
    }
    if (m_retry && m_retryHost && fetch->host != m_retryHost) {
        char address[64];
        OVK_LOG(LOG_LEVEL_WARNING, kCategory, "rejecting retry data from host %s<%llu>",
                NetworkAddressToText(fetch->host->address, address, sizeof address), U(fetch->host->hostId));
        return false;
    }
    // Skipped when the clock has not moved since the last update, so the meter is not given an
    // interval of zero.
    if (now > fetch->updateTime)
        fetch->host->meter.Add(count, now - fetch->updateTime, now);
    fetch->dataTime = fetch->updateTime = now;
    fetch->dataTimeout = false;
    // Bytes of the piece that are already held. With the front at 5000, a 1500-byte piece at 4000
    // has skip 1000 and brings 500 new bytes. It cannot wrap, because pieces beyond the front were
    // refused above.
    const uint64_t skip = m_offset - offset;
    if (skip > impl->m_params.leadingFetchBytes)
        return false;
    // Nothing new, but accepted, so a fetch slightly behind may still catch up and take the lead.
    if (skip >= count)
        return true;
    const uint8_t* piece = static_cast<const uint8_t*>(bytes) + skip;
    uint64_t left = count - skip;
    if (m_size != ~uint64_t(0) && m_offset + left > m_request.offset + m_size) {
        OVK_LOG(LOG_LEVEL_WARNING, kCategory,
                "received bytes beyond expected span. Rec-Offset: '%llu' Rec-Size: '%u' Exp-Offset: '%llu' Exp-Size: "
                "'%llu'",
                U(offset), count, U(m_request.offset), U(m_size));
        // Cuts the piece at the download's end: with a request from 1000, a size of 4000 and the
        // front at 4800, 500 new bytes shrink to 200.
        left = m_request.offset + m_size - m_offset;
    }
    // The new bytes go out in up to three steps: top up the buffer, send a large rest straight to
    // the sink, keep a small rest in the buffer.
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(c_bufferSize - m_bufferOffset, left));
    memcpy(m_buffer.get() + m_bufferOffset, piece, take);
    m_bufferOffset += take;
    // Moves together with m_bufferOffset and before the flush, since Flush works out the buffer's
    // start from the difference of the two.
    m_offset += take;
    m_bufferFetchId = fetchId;
    piece += take;
    left -= take;
    if (m_bufferOffset == c_bufferSize && !Flush(*fetch)) {
        OVK_LOG(LOG_LEVEL_INFO, kCategory, "download rejected by target on Content (2)");
        return false;
    }
    // Any rest here means the buffer was filled and flushed just above. It is therefore empty, and
    // writing directly keeps the bytes in order without another copy.
    if (left >= c_bufferSize) {
        OVK_LOG(LOG_LEVEL_NOISE, kCategory,
                "flushing %llu bytes of data at offset %llu for fetch ID %llu and download %llu (large flush)", U(left),
                U(m_offset), U(fetchId), U(m_downloadId));
        if (!WriteToSink(piece, static_cast<uint32_t>(left), m_offset, *fetch)) {
            m_rejected = true;
            OVK_LOG(LOG_LEVEL_INFO, kCategory, "download rejected by target on Content (3)");
            return false;
        }
        m_offset += left;
    } else if (left > 0) {
        memcpy(m_buffer.get(), piece, left);
        m_bufferOffset = static_cast<uint32_t>(left);
        m_bufferFetchId = fetchId;
        m_offset += left;
    }
    CancelTrailing(*fetch, impl->m_params.leadingFetchBytes);
    if (m_size != ~uint64_t(0) && m_offset == m_request.offset + m_size && !m_complete) {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "download ID %llu completed on Content() call", U(m_downloadId));
        // The sink must have the last bytes before Complete tells it that the download is over.
        if (m_bufferFetchId == fetchId && !Flush(*fetch))
            return false;
        StoreResult(DOWNLOAD_OK);
        Complete(*fetch);
    }
    return true;
}

// Stops fetches whose next byte lies behind the front. With a lead of 16384 and the front at
// 50000, one at 30000 is too far back. One at 40000 is not, but it is beaten if it started no
// later in the resource than the leader and the leader has itself received 16384 bytes.
void ActiveDownload::CancelTrailing(const ActiveFetch& leader, uint32_t lead)
{
    for (auto& other : m_fetch) {
        if (&other == &leader || other.canceled || other.position >= m_offset)
            continue;
        const bool far = m_offset - other.position > lead;
        const bool beaten = other.start <= leader.start && leader.received >= lead;
        if (!far && !beaten)
            continue;
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory,
                "fetch ID %llu of download %llu trails fetch ID %llu by %llu bytes, cancel operation",
                U(other.fetchId), U(m_downloadId), U(leader.fetchId), U(m_offset - other.position));
        // Has to be set before the fetch ends, as EndFetch reads it to choose between a penalty
        // and a free cancellation.
        if (other.hedged)
            other.lost = true;
        FetchError err = CancelFetch(other);
        if (err != FETCH_OK)
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "error in cancellation of fetch ID %llu: %s", U(other.fetchId),
                    GetFetchErrorName(err));
        other.canceled = true;
    }
}

// Keeps the host out of selection for a while; the multiplier expresses how serious the kind of
// error is. Does nothing once the downloader is gone.
void ActiveDownload::Penalize(ActiveFetch& fetch, double multiplier)
{
    auto impl = m_impl.lock();
    if (!impl)
        return;
    char address[64];
    OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "applying error penalty to host %s (multiplier %f), fetch ID %llu, download %llu",
            NetworkAddressToText(fetch.host->address, address, sizeof address), multiplier, U(fetch.fetchId),
            U(m_downloadId));
    fetch.host->penalty.Apply(impl->m_penalty, NetworkNow(), multiplier);
}

void ActiveDownload::End(uint64_t fetchId, FetchError error)
{
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "End() called for fetch ID %llu of download %llu: %s", U(fetchId),
            U(m_downloadId), GetFetchErrorName(error));
    // EndFetch runs sink and caller code, which may drop other references; this one keeps the
    // object alive until the timer call returns.
    DownloadRef self(this);
    const bool removed = EndFetch(fetchId, error);
    // The host may take another fetch now, not a tick later.
    if (auto impl = m_impl.lock(); impl && removed) {
        impl->SchedulePending();
        impl->OnTimer();
    }
}

// Settles an ended fetch in a fixed order: judge the error, flush its bytes, count the attempt,
// finish the download if possible, then remove the entry. The reference to the fetch is valid only
// until remove runs. True means that the entry was removed while the downloader and the server set
// still exist; End then looks for new work.
bool ActiveDownload::EndFetch(uint64_t fetchId, FetchError error)
{
    auto impl = m_impl.lock();
    auto set = m_serverSet.lock();
    auto it = std::find_if(m_fetch.begin(), m_fetch.end(), [fetchId](const ActiveFetch& f) { return f.fetchId == fetchId; });
    if (it == m_fetch.end())
        return false;
    auto remove = [this, &it, &impl, fetchId] {
        // The host is reached through the entry, so its count is lowered before the erase.
        --it->host->numFetch;
        m_fetch.erase(it);
        if (impl)
            impl->CheckFetchCounts();
        OVK_LOG(LOG_LEVEL_NOISE, kCategory, "removed fetch ID %llu from download %llu (%zu fetch operations remaining)",
                U(fetchId), U(m_downloadId), m_fetch.size());
    };
    // Without the downloader or its set, penalties and further attempts have no place to go; just
    // the count and the entry are put right.
    if (!impl || !set) {
        remove();
        return false;
    }
    ActiveFetch& fetch = *it;
    const auto& params = impl->m_params;
    bool hasResult = false;
    // A tail not there: the download ends with the bytes held.
    bool endsHere = false;
    DownloadError result = DOWNLOAD_OK;
    switch (error) {
    case FETCH_OK:
        // A fetch that succeeded without an answer still owes the sink its Begin, which must come
        // before Complete; it is told of a size of 0.
        if (!m_started && !m_complete) {
            DownloadInfo info{m_downloadId, m_request.offset, 0, m_totalSize};
            if (!m_sink->Begin(m_downloadId, info)) {
                m_rejected = true;
                hasResult = true;
                result = DOWNLOAD_ERR_REJECTED;
            }
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "unexpected call to ActiveDownload::End(%llu, FETCH_OK) (download not started)",
                    U(fetchId));
            m_started = true;
        }
        break;
    case FETCH_CANCELED:
        // A fetch that timed out or stalled failed, and so did one that fell
        // below the floor and lost to another host asked beside it: its host
        // is penalised and the attempt counts. Cancelled for a lost race
        // alone, it would cost nothing, and servers that all stall after
        // their header would take each other's place for ever.
        if (fetch.timedOut || fetch.lost) {
            OVK_LOG(LOG_LEVEL_INFO, kCategory, "fetch ID %llu of download %llu %s (attempt %u)", U(fetchId),
                    U(m_downloadId), fetch.timedOut ? "timed out" : "fell behind", m_fetchAttempts);
            // Counts failures in a row, because a sound success further down sets it back to 0.
            ++fetch.host->timeouts;
            Penalize(fetch, params.networkErrorPenalty);
            // Timed out twice in a row: held out for the longest penalty, so
            // that no download spends another time-out on it meanwhile. One
            // that only fell behind is held out for its penalty alone.
            if (fetch.timedOut && fetch.host->timeouts >= 2) {
                const int64_t until = NetworkNow() + impl->m_penalty.penaltyMax;
                // The later time wins, so a longer penalty is not shortened. With the default
                // penaltyMax of 120 s, a shorter one is raised to 120 s from now.
                fetch.host->penalty.until = std::max(fetch.host->penalty.until, until);
            }
        }
        break;
    case FETCH_ERR_REJECTED:
        // Refused by this download for bytes it already has (a lost race) or
        // cannot use: no penalty, but unlike a cancellation the attempt counts,
        // so a host that keeps sending unusable bytes cannot loop for ever.
        break;
    case FETCH_ERR_UNKNOWN_ID:
    case FETCH_ERR_INVALID_ARGUMENT:
    case FETCH_ERR_FAILURE:
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "internal error: unexpected fetch error for download %llu: %s",
                U(m_downloadId), GetFetchErrorName(error));
        // Errors of this group end the download at once; most others leave it open for another
        // attempt.
        hasResult = true;
        result = DOWNLOAD_ERR_FAILURE;
        break;
    case FETCH_ERR_NOT_FOUND:
        // The rest of a whole object, asked past the bytes held, is not
        // there: this copy ends where they do (a range past the end has no
        // bytes), whatever size another answer stated. The object's key
        // decides; the host keeps the path. Only a 416 says so: a 404 is a
        // host without the object, whose answer says nothing of its size.
        if (fetch.pastEnd && fetch.start == m_offset && MayEndAt(m_offset)) {
            OVK_LOG(LOG_LEVEL_WARNING, kCategory,
                    "no bytes past offset %llu for fetch ID %llu of download %llu (stated size %llu): the object is "
                    "taken to end there",
                    U(m_offset), U(fetchId), U(m_downloadId), U(m_totalSize));
            // Shrinks the expected size to the bytes held, so the completion below sees a whole
            // download. The host that answered gets no penalty.
            EndAt(m_offset);
            endsHere = true;
            break;
        }
        [[fallthrough]];
    case FETCH_ERR_ACCESS_DENIED: {
        // Besides the penalty, the host gets a record against this path and query for
        // notFoundHoldTime, 10 s by default. A request without a path leaves no record.
        detail::DlRangeRecord record;
        record.url = URL(m_request.resource, URL::PATH | URL::QUERY);
        record.expires = NetworkNow() + static_cast<int64_t>(params.notFoundHoldTime);
        if (record.url.Path())
            fetch.host->rejectRanges.push_back(record);
        Penalize(fetch, params.notFoundPenalty);
        break;
    }
    case FETCH_ERR_SERVER:
        Penalize(fetch, params.serverErrorPenalty);
        break;
    case FETCH_ERR_PROTOCOL:
        Penalize(fetch, params.protocolErrorPenalty);
        break;
    case FETCH_ERR_NETWORK:
    case FETCH_ERR_NAME:
        Penalize(fetch, params.networkErrorPenalty);
        break;
    default:
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "internal error: fetcher failed for download %llu: %s", U(m_downloadId),
                GetFetchErrorName(error));
        break;
    }
    // Bytes received before the end are good whatever the error was. They are sent while the entry
    // still exists, since its address goes with them.
    if (m_bufferFetchId == fetchId)
        Flush(fetch);
    // The bytes held may come from another fetch than the one that found the end, so the check
    // above is not enough. If the sink refuses them, the rejection below takes over.
    if (endsHere && !FlushHeld(fetch))
        endsHere = false;
    // Catches a refusal by the sink in an earlier callback or in the flushes just above.
    if (!hasResult && m_rejected) {
        hasResult = true;
        result = DOWNLOAD_ERR_REJECTED;
    }
    if (hasResult) {
        // Removed before Retire and the cancellations, so that the ended fetch is not cancelled
        // once more.
        remove();
        Retire(result);
        CancelOpenFetches();
        impl->Track(this);
        return true;
    }
    // A small object dripped to its end below the low-speed floor is no
    // success that clears its host's time-outs: that would keep a host that
    // times out on everything else in play.
    if (error == FETCH_OK && !impl->BelowFloorThroughout(fetch, NetworkNow(), static_cast<int64_t>(params.fetchDataSoftTimeout)))
        fetch.host->timeouts = 0;
    // Attempts that succeeded, found the end or were stopped at no fault of the host are given
    // back. Other endings stay counted, and the host joins m_triedHosts once.
    if (error == FETCH_OK || endsHere || (error == FETCH_CANCELED && !fetch.timedOut && !fetch.lost)) {
        if (m_fetchAttempts > 0)
            --m_fetchAttempts;
    } else if (!Tried(fetch.host)) {
        m_triedHosts.push_back(fetch.host);
    }
    if (endsHere && !m_complete) {
        StoreResult(DOWNLOAD_OK);
        Complete(fetch);
    } else if (error == FETCH_OK && !m_complete) {
        // With an unknown size, the end of the fetch is the end of the resource. Otherwise the
        // bytes must add up: from 1000 with the front at 5000, a size of 4000 is complete, while
        // 6000 leaves the download open for another fetch.
        if (m_size == ~uint64_t(0) || m_offset - m_request.offset == m_size) {
            StoreResult(DOWNLOAD_OK);
            Complete(fetch);
        } else {
            OVK_LOG(LOG_LEVEL_NOISE, kCategory,
                    "download %llu incomplete as fetch ID %llu completes (request offset/size %llu/%llu, download "
                    "size %llu, complete %d)",
                    U(m_downloadId), U(fetchId), U(m_request.offset), U(m_request.size), U(m_size), int(m_complete));
        }
    }
    // Records the exact range the retry host has served, unlike the records above, which name only
    // the path. It expires after retryHoldTime.
    if (error == FETCH_OK && m_retry && m_retryHost) {
        detail::DlRangeRecord record;
        record.url = URL(m_request.resource, URL::PATH | URL::QUERY);
        record.offset = m_request.offset;
        record.size = m_request.size;
        record.expires = NetworkNow() + static_cast<int64_t>(params.retryHoldTime);
        if (record.url.Path())
            m_retryHost->brokenRanges.push_back(record);
    }
    // Must follow Complete, which still reads the fetch's address and compares the other entries
    // with it.
    remove();
    if (m_complete || m_retired) {
        impl->Track(this);
        return true;
    }
    // Cancelled fetches are still listed until they end, but they can bring no more data and do
    // not keep the download going.
    const bool open = std::any_of(m_fetch.begin(), m_fetch.end(), [](const ActiveFetch& f) { return !f.canceled; });
    if (m_attemptLimitReached && !open && error != FETCH_OK) {
        if (m_retry) {
            OVK_LOG(LOG_LEVEL_WARNING, kCategory, "dropping retry flag for download ID %llu (%s, offset %llu, size %llu)",
                    U(m_downloadId), URLLogText(m_request.resource).c_str(), U(m_request.offset), U(m_request.size));
            // A retry gets a second chance before it fails: without the flag any host may deliver
            // the rest, bytes are no longer hashed and no event is reported. When the limit is
            // reached again, the branch below ends the download.
            m_retryHost = nullptr;
            m_retry = false;
            m_attemptLimitReached = false;
        } else {
            Retire(DOWNLOAD_ERR_NOT_AVAILABLE);
            CancelOpenFetches();
            impl->Track(this);
            return true;
        }
    }
    return true;
}

// Flushes the fetch's buffered bytes first, while its entry can still name the sender. It does not
// set canceled; each caller does so, and this keeps a fetch from being cancelled twice. A server
// without a fetcher gives FETCH_ERR_FAILURE.
FetchError ActiveDownload::CancelFetch(ActiveFetch& fetch)
{
    if (m_bufferFetchId == fetch.fetchId)
        Flush(fetch);
    std::shared_ptr<Fetcher> fetcher = fetch.host->server->fetcher;
    return fetcher ? fetcher->Cancel(fetch.fetchId) : FETCH_ERR_FAILURE;
}

// Entries stay listed until their End arrives. The loop relies on End coming after Cancel has
// returned, because EndFetch erases from m_fetch.
void ActiveDownload::CancelOpenFetches()
{
    for (auto& fetch : m_fetch) {
        if (fetch.canceled)
            continue;
        FetchError err = CancelFetch(fetch);
        if (err != FETCH_OK)
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "error in cancellation of fetch ID %llu: %s", U(fetch.fetchId),
                    GetFetchErrorName(err));
        fetch.canceled = true;
    }
}

// Tells whether an object may turn out shorter than stated. This holds only for an open-ended GET
// of fixed content whose size is known. From offset 0 with a stated size of 10000 and the front at
// 6000, an end of 6000 is possible; 5999 would take back bytes already counted, and 10000 is no
// change.
bool ActiveDownload::MayEndAt(uint64_t end) const
{
    return m_started && !m_complete && m_request.type == DOWNLOAD_REQ_GET && m_request.size == ~uint64_t(0) &&
           !(m_request.flags & DOWNLOAD_FLAG_DYNAMIC) && m_size != ~uint64_t(0) && end >= m_offset &&
           end > m_request.offset && end < m_request.offset + m_size;
}

void ActiveDownload::EndAt(uint64_t end)
{
    // The host whose size was contradicted is not asked for the path again
    // for a while: the next attempt, should these bytes not be the object,
    // goes to another.
    if (m_sizeHost) {
        detail::DlRangeRecord record;
        record.url = URL(m_request.resource, URL::PATH | URL::QUERY);
        if (auto impl = m_impl.lock())
            record.expires = NetworkNow() + static_cast<int64_t>(impl->m_params.notFoundHoldTime);
        if (record.url.Path())
            m_sizeHost->rejectRanges.push_back(record);
    }
    // Both sizes change together: an end of 6000 for a request from 1000 gives a size of 5000.
    // MayEndAt must have agreed first, which also keeps the subtraction from wrapping.
    m_totalSize = end;
    m_size = end - m_request.offset;
}

// Names the fetch that brought the bytes as their sender if it is still listed, and the given one
// otherwise.
bool ActiveDownload::FlushHeld(const ActiveFetch& fetch)
{
    const ActiveFetch* owner = m_bufferOffset ? FindFetch(m_bufferFetchId) : nullptr;
    return Flush(owner ? *owner : fetch);
}

// Ends the download successfully. The result must be stored and the buffer flushed beforehand, as
// the sink and done are told here.
void ActiveDownload::Complete(const ActiveFetch& fetch)
{
    OVK_ASSERT(!m_complete);
    // Set before any outside code runs, so a callback that comes back into this object finds it
    // finished and delivers nothing more.
    m_complete = true;
    m_retired = true;
    m_sink->Complete(m_downloadId, DOWNLOAD_OK);
    ReportEvent(&fetch, DOWNLOAD_OK);
    // Moved out first, so the member no longer holds the action while it runs, and its captures go
    // when this function returns.
    Action done = std::move(m_done);
    if (done)
        done();
    // The losers stop now; the winner ends on its own.
    CancelOthers(fetch, nullptr);
}

// Cancels the open fetches except one. A null why leaves out the log line, as when the download is
// already complete.
void ActiveDownload::CancelOthers(const ActiveFetch& keep, const char* why)
{
    for (auto& other : m_fetch) {
        if (&other == &keep || other.canceled)
            continue;
        // One that had fallen behind lost to a host asked after it: its host
        // is penalised, so that the next objects go elsewhere first.
        if (other.hedged)
            other.lost = true;
        if (why)
            OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "fetch ID %llu of download %llu: the rest %s fetch ID %llu, cancel operation",
                    U(other.fetchId), U(m_downloadId), why, U(keep.fetchId));
        FetchError err = CancelFetch(other);
        if (err != FETCH_OK)
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "error in cancellation of fetch ID %llu: %s", U(other.fetchId),
                    GetFetchErrorName(err));
        other.canceled = true;
    }
}

// The failing counterpart of Complete: same order, but no fetch to name. Retire, its caller here,
// first stores the result and makes sure that the sink had its Begin.
void ActiveDownload::Fail(DownloadError result)
{
    OVK_ASSERT(!m_complete);
    m_complete = true;
    m_retired = true;
    m_sink->Complete(m_downloadId, result);
    ReportEvent(nullptr, result);
    Action done = std::move(m_done);
    if (done)
        done();
}

// Retry downloads only: a completed one names its host and the digest of
// what it delivered, a failed one only its result.
void ActiveDownload::ReportEvent(const ActiveFetch* fetch, DownloadError result)
{
    auto impl = m_impl.lock();
    // Also ends here for a download whose retry flag was dropped after too many attempts.
    if (!m_retry || !impl)
        return;
    DownloadEvent event;
    event.size = m_request.size;
    event.offset = m_request.offset;
    event.path = m_request.resource.Path() ? m_request.resource.Path() : "";
    event.fallback = m_fallback;
    if (fetch) {
        char address[64];
        event.fields[DownloadEvent::HOST] = NetworkAddressToText(fetch->address, address, sizeof address);
        uint8_t digest[16];
        // Finishes the digest, so nothing may be hashed after it; m_complete already keeps
        // WriteToSink from doing so.
        Md5Final(&m_md5, digest);
        char hex[33];
        // 16 bytes become 32 digits, and the returned count is the index of the terminator, the
        // last of the 33 characters.
        hex[BytesToHex(digest, sizeof digest, hex)] = '\0';
        event.fields[DownloadEvent::MD5] = hex;
    }
    event.fields[DownloadEvent::RESULT] = GetDownloadErrorName(result);
    impl->ReportEvent(std::move(event), m_serverSet.lock().get());
}

// Ends a download without success and may be called again: once it is complete, the result and the
// sink are left alone. A sink that has seen no Begin gets one with cleared sizes first, and its
// answer is ignored because the download fails anyway.
void ActiveDownload::Retire(DownloadError result)
{
    if (!m_started) {
        DownloadInfo info;
        info.Clear();
        info.downloadId = m_downloadId;
        m_started = true;
        m_sink->Begin(m_downloadId, info);
    }
    if (!m_complete) {
        StoreResult(result);
        Fail(result);
    }
    m_retired = true;
}

// Describes the download for a status report: a line for the request, one for the state once it
// has started or has fetches, and one per fetch. The caller passes the time, so ages within one
// report refer to the same moment.
std::string ActiveDownload::StatusText(int64_t now) const
{
    static const char* const types[] = {"DOWNLOAD_REQ_NONE", "DOWNLOAD_REQ_GET", "DOWNLOAD_REQ_SIZE"};
    // The type comes from the caller, so a value past the table gets a fixed text instead of an
    // index out of bounds.
    const char* type = m_request.type < sizeof types / sizeof types[0] ? types[m_request.type] : "DOWNLOAD_REQ_<unknown>";
    auto size = [](uint64_t v) { return v == ~uint64_t(0) ? std::string("ULONGLONG_MAX") : std::to_string(v); };
    char line[1024];
    snprintf(line, sizeof line, "  [%llu] %s %s, offset %llu, size %s, priority %d", U(m_downloadId), type,
             URLLogText(m_request.resource).c_str(), U(m_request.offset), size(m_request.size).c_str(),
             static_cast<int>(m_request.priority));
    std::string text = line;
    if (m_request.flags) {
        char flags[64];
        text += std::string(", flags ") + FormatDownloadFlags(m_request.flags, flags, sizeof flags);
    }
    if (m_namedSet)
        text += ", set " + m_serverSetName;
    text += "\n";
    if (m_started || !m_fetch.empty()) {
        text += std::string("    ") + GetDownloadErrorName(m_stored) + ", offset " + std::to_string(m_offset);
        if (m_started)
            text += ", started";
        if (m_complete)
            text += ", complete";
        if (m_rejected)
            text += ", rejected";
        if (m_retired)
            text += ", retired";
        if (m_retry) {
            text += ", retry";
            if (m_retryHost) {
                char address[64];
                snprintf(line, sizeof line, " (%s, id %llu)",
                         NetworkAddressToText(m_retryHost->address, address, sizeof address), U(m_retryHost->hostId));
                text += line;
            }
        }
        if (m_fetchAttempts)
            text += ", " + std::to_string(m_fetchAttempts) + " fetch attempts";
        if (m_attemptLimitReached)
            text += " (limit exceeded)";
        text += "\n";
    }
    for (const auto& f : m_fetch) {
        char address[64];
        snprintf(line, sizeof line, "    fetch ID %llu, host %s<%llu>", U(f.fetchId),
                 NetworkAddressToText(f.host->address, address, sizeof address), U(f.host->hostId));
        text += line;
        const std::pair<const char*, int64_t> times[] = {
            {", init ", f.issueTime}, {", data ", f.dataTime}, {", update ", f.updateTime}};
        for (const auto& [label, at] : times) {
            // A time of 0 was never set, as with a fetch that has not been issued yet.
            if (at == 0)
                continue;
            char duration[128];
            // A stamp later than now would give a negative age, which the unsigned cast would turn
            // into a huge one; it reads as 0 instead.
            text += std::string(label) + FormatDuration(static_cast<uint64_t>(std::max<int64_t>(now - at, 0)), duration);
        }
        if (f.startTimeout)
            text += ", start timeout";
        if (f.dataTimeout)
            text += ", data timeout";
        text += "\n";
    }
    return text;
}

} // namespace ovk
