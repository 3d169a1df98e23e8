#pragma once
// The regional patch service of the tests: nginx on 127.0.0.1 at the
// service's fixed port 1119, which "<region>.localhost" reaches. Only one
// process on the machine can hold that port, so every holder first takes a
// machine-wide lock file and keeps it while its server runs.
#include <cstdint>
#include <memory>
#include <string>

#include "crv_testing/peers.h"

namespace crv_testing {

inline constexpr std::uint16_t kPatchServicePort = 1119;

class PatchServicePortLock {
public:
    // Waits at most timeoutMs for the lock.
    explicit PatchServicePortLock(int timeoutMs = 120000);
    ~PatchServicePortLock();
    PatchServicePortLock(const PatchServicePortLock&) = delete;
    PatchServicePortLock& operator=(const PatchServicePortLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// nginx serving root on the patch-service port, under the lock.
class PatchService {
public:
    explicit PatchService(const std::string& root, const std::string& extraServerConfig = "");
    bool Ok() const { return m_server && m_server->Ok(); }
    std::string Error() const;
    std::string AccessLog() const { return m_server ? m_server->AccessLog() : std::string(); }
    pid_t Pid() const { return m_server ? m_server->Pid() : -1; }

private:
    PatchServicePortLock m_lock;
    std::string m_error;
    std::unique_ptr<NginxServer> m_server;
};

} // namespace crv_testing
