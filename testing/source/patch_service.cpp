#include "crv_testing/patch_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace crv_testing {

namespace {
constexpr const char* kLockFile = "/tmp/crv-patch-service-1119.lock";
}

PatchServicePortLock::PatchServicePortLock(int timeoutMs)
{
    // Every user's tests and demos take this one lock: writable for all, and
    // a read-only open of another user's file locks as well.
    int fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0)
        fchmod(fd, 0666);
    else
        fd = open(kLockFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_fd = fd;
}

PatchServicePortLock::~PatchServicePortLock()
{
    if (m_fd >= 0)
        close(m_fd);
}

PatchService::PatchService(const std::string& root, const std::string& extraServerConfig)
{
    if (!m_lock.Held()) {
        m_error = std::string("the lock ") + kLockFile + " was not free in time";
        return;
    }
    // A server of someone who keeps no lock would answer in place of ours.
    if (WaitForPort(kPatchServicePort, 1)) {
        m_error = "something else listens on 127.0.0.1:1119";
        return;
    }
    NginxServer::Options o;
    o.root = root;
    o.port = kPatchServicePort;
    o.extraServerConfig = extraServerConfig;
    m_server = std::make_unique<NginxServer>(o);
}

std::string PatchService::Error() const
{
    if (!m_error.empty())
        return m_error;
    return m_server ? m_server->Error() : std::string("not started");
}

} // namespace crv_testing
