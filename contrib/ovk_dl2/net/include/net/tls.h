#pragma once
// TLS over any network: a filter that runs a TLS client over memory buffers,
// and a network whose connections run that filter over plain connections.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crv/atomic_ref_count_base.h"
#include "crv/intrusive_ptr.h"
#include "net/network.h"

namespace ovk {

// Bytes from the front; a large inline area before the heap is used.
class NetworkBuffer {
public:
    static constexpr uint32_t INLINE_SIZE = 24576;
    NetworkBuffer() = default;
    NetworkBuffer(const NetworkBuffer&) = delete;
    NetworkBuffer& operator=(const NetworkBuffer&) = delete;

    uint8_t* Data() { return m_heap ? m_heap.get() : m_inline; }
    uint32_t Size() const { return m_size; }
    uint8_t* AppendData() { return Data() + m_size; }
    uint32_t AppendSize() const { return Capacity() - m_size; }
    uint32_t Capacity() const { return m_heap ? m_capacity : INLINE_SIZE; }
    void Reserve(uint32_t extra);
    void Commit(uint32_t n) { m_size += n; }
    void Consume(uint32_t n);
    void Clear() { m_size = 0; }

private:
    uint8_t m_inline[INLINE_SIZE];
    std::unique_ptr<uint8_t[]> m_heap;
    uint32_t m_capacity = 0;
    // Blocks that growth replaced; a send in flight may still read them.
    std::vector<std::unique_ptr<uint8_t[]>> m_retired;
    uint32_t m_size = 0;
};

class NetworkFilter : public crv::atomic_ref_count_base<NetworkFilter> {
public:
    enum State : uint32_t { IDLE = 0, WANT_RECV = 1, WANT_SEND = 2, FAILED = 3 };
    virtual const uint8_t* GetSendData() = 0;
    virtual uint32_t GetSendSize() = 0;
    virtual void ConsumeSend(uint32_t n) = 0;
    virtual uint8_t* GetRecvBuffer() = 0;
    virtual uint32_t GetRecvSpace() = 0;
    virtual NetError CommitRecv(uint32_t n) = 0;
    virtual uint32_t GetState() = 0;
    virtual NetError GetError() = 0;
    virtual NetError Read(void* buffer, uint32_t* count) = 0;
    virtual NetError Write(const void* bytes, uint32_t* count) = 0;
    // The peer ended the stream properly; reads deliver nothing more.
    virtual bool IsEndOfStream() = 0;
};

struct TLSNetworkFilterParams {
    uint32_t mode = 0; // 0 client; no server mode is built
    std::vector<std::string> protocols;
    std::string hostName;
};

NetError CreateTLSNetworkFilter(const TLSNetworkFilterParams& params, crv::intrusive_ptr<NetworkFilter>* out);

void EnsureTlsLibraryInitialized();
// Trusted roots: the system store, plus the certificates of this file when set
// (empty text: none). Takes effect for filters made afterwards.
void SetTlsTrustFile(const std::string& path);
// Frees the shared TLS context; a later filter makes it again.
void CleanupTlsLibrary();
void SendTlsErrorSummary();

struct TLSNetworkParams {
    // A handshake that does not finish in this time fails the connect.
    int64_t handshakeTimeoutNs = 30000000000ll;
};

class TLSNetworkImpl;

class TLSNetwork : public Network {
public:
    explicit TLSNetwork(crv::intrusive_ptr<TLSNetworkImpl> impl);
    ~TLSNetwork() override;
    NetError NewConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& remote,
                           const char* hostName) override;
    NetError NewAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetworkAddress& local) override;
    Dispatcher* GetDispatcher() override { return m_dispatcher.get(); }
    NetworkResolver* GetResolver() override { return m_resolver.get(); }
    TimerService* GetTimerService() override { return m_timers.get(); }
    void Shutdown() override;
    void ShutdownAndWait() override;

    // A TLS connection to hostName:port through an HTTP proxy at proxyAddress,
    // opened with CONNECT; the certificate is checked against hostName.
    NetError NewProxiedConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& proxyAddress,
                                  const char* hostName, uint32_t port);

private:
    crv::intrusive_ptr<TLSNetworkImpl> m_impl;
    std::shared_ptr<Dispatcher> m_dispatcher;
    std::shared_ptr<NetworkResolver> m_resolver;
    std::shared_ptr<TimerService> m_timers;
};

NetError CreateTLSNetwork(std::shared_ptr<Network>* out, Network* underlying, const TLSNetworkParams& params = {});

} // namespace ovk
