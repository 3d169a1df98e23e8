#pragma once
// The network: connections, acceptors, timers and name resolution whose
// completions all run as actions on the network's dispatcher.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/action.h"
#include "async/dispatcher.h"
#include "net/netaddress.h"

namespace ovk {

class NetworkConnection : public std::enable_shared_from_this<NetworkConnection> {
public:
    NetworkConnection(const NetworkAddress& remote, const char* hostName)
        : m_remoteAddress(remote), m_hostName(hostName ? hostName : "")
    {
    }
    virtual ~NetworkConnection() = default;
    // Buffers, counts and result variables must stay valid until the action ran.
    virtual void Connect(NetError* result, Action&& action) = 0;
    virtual void Recv(void* buffer, uint32_t* count, NetError* result, Action&& action) = 0;
    virtual void Send(const void* bytes, uint32_t* count, NetError* result, Action&& action) = 0;
    virtual NetError ShutdownRead() = 0;
    virtual NetError ShutdownWrite() = 0;
    virtual NetError Shutdown() = 0;
    virtual NetError Close() = 0;

    const NetworkAddress& RemoteAddress() const { return m_remoteAddress; }
    const std::string& HostName() const { return m_hostName; }

protected:
    NetworkAddress m_remoteAddress;
    std::string m_hostName;
};

class NetworkAcceptor : public std::enable_shared_from_this<NetworkAcceptor> {
public:
    explicit NetworkAcceptor(const NetworkAddress& local) : m_localAddress(local) {}
    virtual ~NetworkAcceptor() = default;
    virtual void Accept(std::shared_ptr<NetworkConnection>* out, NetError* result, Action&& action) = 0;
    const NetworkAddress& LocalAddress() const { return m_localAddress; }

protected:
    NetworkAddress m_localAddress;
};

class TimerService : public std::enable_shared_from_this<TimerService> {
public:
    virtual ~TimerService() = default;
    virtual void SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) = 0;
    // Time points are nanoseconds of the monotonic clock.
    virtual void PostAt(int64_t when, Action&& action) = 0;
    virtual void Shutdown() = 0;
    virtual void ShutdownAndWait() = 0;
};

struct NetworkResolveRequest {
    uint32_t family = NET_ADDR_NONE;
    std::string host;
    std::string service;
};

struct ResolvedNetworkAddress {
    NetworkAddress address;
    std::string name;
};

class NetworkResolver : public std::enable_shared_from_this<NetworkResolver> {
public:
    virtual ~NetworkResolver() = default;
    virtual void SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) = 0;
    virtual void Resolve(const NetworkResolveRequest& request, std::vector<ResolvedNetworkAddress>* answer,
                         NetError* result, Action&& action) = 0;
    virtual void Shutdown() = 0;
    virtual void ShutdownAndWait() = 0;
};

// One look-up, run on the resolver's own thread.
using NameLookUp = std::function<NetError(const NetworkResolveRequest&, std::vector<ResolvedNetworkAddress>*)>;

NetError CreateSimpleNetworkResolver(std::shared_ptr<NetworkResolver>* out);
// The same over another look-up than the system's.
NetError CreateSimpleNetworkResolver(std::shared_ptr<NetworkResolver>* out, NameLookUp lookUp);

// "localhost" and names below it: the loopback host.
bool IsLocalhostName(const std::string& host);

class Network : public std::enable_shared_from_this<Network> {
public:
    virtual ~Network() = default;
    virtual NetError NewConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& remote,
                                   const char* hostName) = 0;
    virtual NetError NewAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetworkAddress& local) = 0;
    virtual Dispatcher* GetDispatcher() = 0;
    virtual NetworkResolver* GetResolver() = 0;
    virtual TimerService* GetTimerService() = 0;
    virtual void Shutdown() = 0;
    virtual void ShutdownAndWait() = 0;
};

class SocketNetwork;

struct StandardNetworkParams {
    void* reserved = nullptr;
    // A socket layer to use in place of the standard one; must be shared-owned.
    SocketNetwork* socketNetwork = nullptr;
};

NetError CreateStandardNetwork(std::shared_ptr<Network>* out, const StandardNetworkParams& params = {});

// Monotonic clock in nanoseconds, the time base of timers.
int64_t NetworkNow();

} // namespace ovk
