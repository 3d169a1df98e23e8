// The HTTP fetcher's receive side on arbitrary server bytes: status lines,
// headers, redirects, 200/206/416, plain and chunked bodies, pipelined
// responses and a connection that ends at any byte. The network is in
// memory: every connection reads on in one stream of the input, cut into
// reads of sizes the input chooses, and every name resolves at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "async/dispatcher.h"
#include "fetcher/fetcher.h"
#include "net/network.h"

using namespace ovk;

namespace {

// The server side of the whole run, shared by pointer between all connections: a new connection
// reads on where the last one stopped.
struct Stream {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    // The size of the next read. After each read it becomes step * 7 % 5003 + 1, so from 1 it goes
    // 8, 57, 400, 2801, 4599. It stays between 1 and 5003 and never gets to 0, which would look
    // like the end of the stream.
    uint32_t step = 1;
    bool closedOnce = false;
};

// Connect, Recv and Send set their result at once but post the action to the dispatcher. Callbacks
// therefore run from Poll and never inside the call that started them, and no operation is left
// pending when the connection closes.
class MemoryConnection : public NetworkConnection {
public:
    MemoryConnection(const NetworkAddress& remote, Stream* stream, Dispatcher* dispatcher)
        : NetworkConnection(remote, ""), m_stream(stream), m_dispatcher(dispatcher)
    {
    }
    void Connect(NetError* result, Action&& action) override
    {
        *result = NET_OK;
        m_dispatcher->Post(std::move(action));
    }
    void Recv(void* buffer, uint32_t* count, NetError* result, Action&& action) override
    {
        Stream& s = *m_stream;
        if (m_closed || s.at >= s.size) {
            // One orderly end of stream, then a connection that is gone.
            *result = s.closedOnce || m_closed ? NET_ERR_NOT_CONNECTED : NET_OK;
            // Kept on the stream and not on the connection: once the input is used up and this is
            // set, any further connection gets NET_ERR_NOT_CONNECTED on its first read, which
            // keeps retries from getting new orderly ends.
            s.closedOnce = true;
            *count = 0;
        } else {
            // The smallest of the caller's room, the bytes left and the chosen step. The last two
            // are at least 1 in this branch.
            const size_t n = std::min<size_t>({*count, s.size - s.at, s.step});
            memcpy(buffer, s.data + s.at, n);
            s.at += n;
            // Read sizes vary as the stream goes: 1 byte up to whole buffers.
            s.step = s.step * 7 % 5003 + 1;
            *count = static_cast<uint32_t>(n);
            *result = NET_OK;
        }
        m_dispatcher->Post(std::move(action));
    }
    // Drops the bytes and leaves the count as it was. What the fetcher asks for has no influence
    // on the answers, which come from the input alone.
    void Send(const void*, uint32_t*, NetError* result, Action&& action) override
    {
        *result = m_closed ? NET_ERR_NOT_CONNECTED : NET_OK;
        m_dispatcher->Post(std::move(action));
    }
    NetError ShutdownRead() override { return NET_OK; }
    NetError ShutdownWrite() override { return NET_OK; }
    NetError Shutdown() override { return Close(); }
    NetError Close() override
    {
        m_closed = true;
        return NET_OK;
    }

private:
    Stream* m_stream;
    Dispatcher* m_dispatcher;
    bool m_closed = false;
};

// Timers never come due within one input.
class IdleTimers : public TimerService {
public:
    void SetDispatcher(const std::shared_ptr<Dispatcher>&) override {}
    // Drops the action, so a timeout never ends a fetch here; one that stalls stays open until the
    // shutdown.
    void PostAt(int64_t, Action&&) override {}
    void Shutdown() override {}
    void ShutdownAndWait() override {}
};

class LoopbackResolver : public NetworkResolver {
public:
    explicit LoopbackResolver(Dispatcher* dispatcher) : m_dispatcher(dispatcher) {}
    void SetDispatcher(const std::shared_ptr<Dispatcher>&) override {}
    void Resolve(const NetworkResolveRequest&, std::vector<ResolvedNetworkAddress>* answer, NetError* result,
                 Action&& action) override
    {
        answer->push_back({NetworkAddress::IPv4(127, 0, 0, 1, 80), "localhost"});
        *result = NET_OK;
        m_dispatcher->Post(std::move(action));
    }
    void Shutdown() override {}
    void ShutdownAndWait() override {}

private:
    Dispatcher* m_dispatcher;
};

class MemoryNetwork : public Network {
public:
    explicit MemoryNetwork(Stream* stream)
        : m_stream(stream),
          m_dispatcher(std::make_shared<StandardDispatcher>()),
          m_timers(std::make_shared<IdleTimers>()),
          m_resolver(std::make_shared<LoopbackResolver>(m_dispatcher.get()))
    {
    }
    NetError NewConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& remote,
                           const char*) override
    {
        *out = std::make_shared<MemoryConnection>(remote, m_stream, m_dispatcher.get());
        return NET_OK;
    }
    NetError NewAcceptor(std::shared_ptr<NetworkAcceptor>*, const NetworkAddress&) override
    {
        return NET_ERR_NOT_IMPLEMENTED;
    }
    Dispatcher* GetDispatcher() override { return m_dispatcher.get(); }
    NetworkResolver* GetResolver() override { return m_resolver.get(); }
    TimerService* GetTimerService() override { return m_timers.get(); }
    void Shutdown() override {}
    void ShutdownAndWait() override {}

private:
    Stream* m_stream;
    // Declared before the resolver, whose initializer takes the raw pointer from it. Members are
    // built in this order and destroyed in reverse.
    std::shared_ptr<StandardDispatcher> m_dispatcher;
    std::shared_ptr<IdleTimers> m_timers;
    std::shared_ptr<LoopbackResolver> m_resolver;
};

// Checks what every fetch must see: at most one Begin, bytes in order from
// it, exactly one End, then the release.
struct CheckingSink : FetchSink {
    void Init(uint64_t, const FetchRequest&) override {}
    void Issue(uint64_t, const FetchResource&) override {}
    bool Begin(uint64_t, const FetchResource& resource) override
    {
        // A trap stops the process, which the fuzzer reports together with the input. A Begin
        // after End is caught here as well as a second one.
        if (++begins > 1 || ends)
            __builtin_trap();
        // Content has to start at the offset that Begin announced, which may differ from the
        // requested one.
        next = resource.offset;
        return refuseAt != 0;
    }
    bool Content(uint64_t, const void*, uint64_t offset, uint32_t count) override
    {
        // Content needs a Begin before it and no End yet, and has to follow on without gap or
        // overlap.
        if (begins != 1 || ends || offset != next)
            __builtin_trap();
        next += count;
        delivered += count;
        // With a limit of 10 the piece that reaches 10 bytes is still counted, then refused.
        return delivered < refuseAt;
    }
    void End(uint64_t, FetchError) override
    {
        if (++ends > 1)
            __builtin_trap();
    }
    void Release() override {}
    int begins = 0, ends = 0;
    uint64_t next = 0, delivered = 0, refuseAt = ~uint64_t(0);
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // Byte 0: how many fetches (1-4), which are size requests, ranges or
    // refusing sinks; byte 1: the first read size.
    const uint8_t shape = data[0];
    // The stream points into the input without a copy, and the network keeps a pointer to the
    // stream. The first read size is 1 to 256.
    Stream stream{data + 2, size - 2, 0, uint32_t(data[1]) + 1u};
    auto network = std::make_shared<MemoryNetwork>(&stream);
    HTTPFetcherParams params;
    params.network = network.get();
    params.statFile = nullptr;
    std::shared_ptr<Fetcher> fetcher;
    if (CreateHTTPFetcher(&fetcher, params) != 0)
        return 0;
    // The two low bits give the count, bits 2 to 5 make fetches 0 to 3 size requests, 0x40 asks
    // for ranges and 0x80 lets the first sink refuse. For 0xC5 that is two fetches: a size request
    // for bytes 0-99 whose sink stops at 10, and a GET for bytes 100-199.
    const int count = 1 + (shape & 3);
    // The fetcher holds pointers to sinks and results. Sinks are allocated singly so that growing
    // the vector does not move them, and results has its full size from the start.
    std::vector<std::unique_ptr<CheckingSink>> sinks;
    std::vector<FetchError> results(size_t(count), FETCH_OK);
    int done = 0;
    for (int i = 0; i < count; ++i) {
        sinks.emplace_back(new CheckingSink);
        FetchRequest request;
        request.type = (shape >> (2 + i)) & 1 ? FETCH_REQ_SIZE : FETCH_REQ_GET;
        request.resource.url = URL("http://cdn.localhost/data/object");
        request.resource.address = NetworkAddress::IPv4(127, 0, 0, 1, 80);
        if (shape & 0x40) {
            request.resource.offset = uint64_t(i) * 100;
            request.resource.size = 100;
        }
        if ((shape & 0x80) && i == 0)
            sinks.back()->refuseAt = 10;
        fetcher->Fetch(request, sinks.back().get(), &results[size_t(i)], Action([&done] { ++done; }));
    }
    Dispatcher* dispatcher = network->GetDispatcher();
    // Ends when all fetches are done, when nothing is left to run or at the step limit. Open
    // fetches are no error yet, because without timers an answer that stops short can leave them
    // waiting.
    for (int steps = 0; done < count && steps < 200000 && dispatcher->Poll(); ++steps) {
    }
    bool down = false;
    // Has to end the fetches that are still open: the check at the bottom expects one End from
    // those too.
    fetcher->Shutdown(Action([&down] { down = true; }));
    for (int steps = 0; !down && steps < 200000 && dispatcher->Poll(); ++steps) {
    }
    fetcher.reset();
    // Runs the actions still queued while the sinks, results and counters they refer to are alive.
    while (dispatcher->Poll()) {
    }
    // Every fetch ended exactly once.
    for (const auto& sink : sinks)
        if (sink->ends != 1)
            __builtin_trap();
    return 0;
}
