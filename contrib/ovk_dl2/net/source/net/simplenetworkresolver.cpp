/*
 * Resolves host names on a worker thread, so a slow getaddrinfo does not block the caller. Resolve
 * packs a request into a ResolveJob and posts it to the resolver's own dispatcher; the worker
 * performs the look-up, writes through the caller's answer and result pointers, and posts the
 * action to the completion dispatcher. Those pointers must stay valid until the job completes.
 * SetDispatcher has to come before Resolve, because without a live completion dispatcher the
 * action is cleared instead of posted.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "async/log.h"
#include "net/network.h"

namespace ovk {

// Names under "localhost" are the loopback host and never leave the machine.
bool IsLocalhostName(const std::string& host)
{
    std::string name = host;
    // Drops one trailing dot, the mark of a fully qualified name, so "localhost." matches too.
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    static const std::string suffix = ".localhost";
    // The suffix includes its dot, so "a.localhost" matches but "notlocalhost" does not. The size
    // test rejects ".localhost" with nothing before it.
    return name == "localhost" ||
           (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

namespace {

constexpr const char* kCategory = "Resolver";

NetError LookUp(const NetworkResolveRequest& request, std::vector<ResolvedNetworkAddress>* answer)
{
    answer->clear();
    addrinfo hints{};
    hints.ai_flags = 0;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // A request with NET_ADDR_NONE is looked up as IPv4.
    hints.ai_family = request.family == NET_ADDR_INET6 ? AF_INET6 : AF_INET;
    std::string host = request.host;
    if (IsLocalhostName(host)) {
        host = request.family == NET_ADDR_INET6 ? "::1" : "127.0.0.1";
        // With a numeric host getaddrinfo parses the address and asks no name service.
        hints.ai_flags |= AI_NUMERICHOST;
    }
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), request.service.c_str(), &hints, &result);
    if (rc != 0) {
        if (result)
            freeaddrinfo(result);
        // EAI_SYSTEM only says that the cause is in errno, so its text comes from there.
        const char* text = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
        char code[16];
        snprintf(code, sizeof code, "%d", rc);
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "error resolving network address '%s': [%s] %s", request.host.c_str(), code,
                text);
        if (rc == EAI_MEMORY)
            return NET_ERR_INSUFFICIENT_CAPACITY;
        if (rc == EAI_BADFLAGS || rc == EAI_FAMILY || rc == EAI_SOCKTYPE)
            return NET_ERR_INVALID_ARGUMENT;
        return NET_ERR_FAILURE;
    }
    for (addrinfo* entry = result; entry; entry = entry->ai_next) {
        if (entry->ai_socktype != SOCK_STREAM)
            continue;
        ResolvedNetworkAddress element;
        // Entries that do not convert are skipped, so NET_OK can come with an empty answer.
        if (!FromSockAddrChecked(entry->ai_addr, entry->ai_addrlen, &element.address))
            continue;
        if (entry->ai_canonname)
            element.name = entry->ai_canonname;
        answer->push_back(std::move(element));
    }
    freeaddrinfo(result);
    return NET_OK;
}

class SimpleNetworkResolver;

// A resolve job completes exactly once: with its look-up, or cancelled when it
// is destroyed without running.
struct ResolveJob {
    NetError* result;
    std::vector<ResolvedNetworkAddress>* answer;
    // Weak, so a queued job does not keep its resolver alive; once the resolver is gone, Run
    // reports NET_CANCELED without a look-up.
    std::weak_ptr<NetworkResolver> resolver;
    NetworkResolveRequest request;
    NameLookUp lookUp;
    std::weak_ptr<Dispatcher> completion;
    Action done;
    bool ran = false;

    void Complete()
    {
        if (auto dispatcher = completion.lock())
            dispatcher->Post(std::move(done));
        done.Clear();
    }
    // The pointer from resolver.lock() lives until the end of the assignment, which keeps the
    // resolver alive during the look-up. If it is the last reference, the resolver's destructor
    // runs here on the worker thread.
    void Run()
    {
        *result = resolver.lock() ? lookUp(request, answer) : NET_CANCELED;
        Complete();
        ran = true;
    }
    ~ResolveJob()
    {
        if (!ran) {
            *result = NET_CANCELED;
            Complete();
        }
    }
};

class SimpleNetworkResolver : public NetworkResolver {
public:
    explicit SimpleNetworkResolver(NameLookUp lookUp)
        : m_lookUp(std::move(lookUp)), m_dispatcher(std::make_shared<StandardDispatcher>())
    {
        // The thread captures the dispatcher and not the resolver, so it can finish its loop after
        // a detach, when the resolver no longer exists.
        std::shared_ptr<StandardDispatcher> dispatcher = m_dispatcher;
        m_thread = std::thread([dispatcher] {
            while (dispatcher->RunOne()) {
            }
        });
    }
    ~SimpleNetworkResolver() override
    {
        // Must come before the join, which would otherwise wait for a loop that has not been told
        // to end.
        m_dispatcher->Shutdown();
        if (m_thread.joinable()) {
            // A thread cannot join itself, so when the worker released the last reference it is
            // detached.
            if (m_thread.get_id() == std::this_thread::get_id())
                m_thread.detach();
            else
                m_thread.join();
        }
    }
    void SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_completion = dispatcher;
    }
    void Resolve(const NetworkResolveRequest& request, std::vector<ResolvedNetworkAddress>* answer, NetError* result,
                 Action&& action) override
    {
        OVK_ASSERT(request.family == NET_ADDR_NONE || request.family == NET_ADDR_INET4 ||
                   request.family == NET_ADDR_INET6);
        auto job = std::make_unique<ResolveJob>();
        job->result = result;
        job->answer = answer;
        // Gives a usable pointer only when a shared_ptr owns the resolver, as the factory
        // functions arrange with make_shared.
        job->resolver = weak_from_this();
        job->request = request;
        job->lookUp = m_lookUp;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Each job keeps the dispatcher that was set when it was made; a later SetDispatcher
            // affects only later requests.
            job->completion = m_completion;
        }
        job->done = std::move(action);
        // The closure owns the job, so discarding the action in any state also destroys the job
        // and triggers its completion.
        Action run([job = std::move(job)]() { job->Run(); });
        // A refused job is destroyed here, which completes it as cancelled.
        m_dispatcher->Post(std::move(run));
    }
    void Shutdown() override { m_dispatcher->Shutdown(); }
    void ShutdownAndWait() override { m_dispatcher->ShutdownAndWait(); }

private:
    NameLookUp m_lookUp;
    std::shared_ptr<StandardDispatcher> m_dispatcher;
    std::mutex m_mutex;
    std::weak_ptr<Dispatcher> m_completion;
    std::thread m_thread;
};

} // namespace

NetError CreateSimpleNetworkResolver(std::shared_ptr<NetworkResolver>* out)
{
    return CreateSimpleNetworkResolver(out, LookUp);
}

// The supplied look-up is copied into each job and runs on the worker thread, so whatever it
// touches must allow use from there.
NetError CreateSimpleNetworkResolver(std::shared_ptr<NetworkResolver>* out, NameLookUp lookUp)
{
    *out = std::make_shared<SimpleNetworkResolver>(std::move(lookUp));
    return NET_OK;
}

} // namespace ovk
