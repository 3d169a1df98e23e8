#pragma once
// Real peers for tests: nginx, openssl s_server and tinyproxy started on
// 127.0.0.1 on free ports, each in its own temporary folder, stopped when the
// object goes. A peer that cannot start reports why in Error().
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace crv_testing {

// A folder removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const char* prefix = "crv-test");
    // Below the given folder, whatever TMPDIR says: a folder for a program
    // that runs as another user (such as nobody) goes below /tmp, which
    // every user can pass through, while TMPDIR may be private.
    TempDir(const char* prefix, const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    // Writes bytes to a file below the folder (parent folders made); returns its path.
    std::string Write(const std::string& name, const std::string& bytes) const;

private:
    std::string m_path;
};

// A port on 127.0.0.1 that nothing listens on right now.
uint16_t FreePort();
// A socket listening on 127.0.0.1 at a port the system picks, given in *port.
int ListenOnLoopback(uint16_t* port, int backlog);
// The next connection on listener, or -1 once stop (a descriptor) can be read.
int AcceptUnlessStopped(int listener, int stop);
// Waits until something accepts on 127.0.0.1:port.
bool WaitForPort(uint16_t port, int timeoutMs = 5000);
// The same on another loopback address, such as "127.0.0.3".
bool WaitForAddressPort(const std::string& address, uint16_t port, int timeoutMs = 5000);
// Runs a program with an argument vector (no shell); true when it exits 0.
bool RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);
bool HaveProgram(const std::string& name);
// Starts a program (no shell) with exactly the given environment, its input
// from /dev/null, its output where this process's goes (or to outputFd) and no
// descriptor but the standard ones; the pid, or -1 when it cannot start. The
// caller reaps it.
pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   int outputFd = -1);

// A child process with its output in a log file; stopped on destruction.
class Process {
public:
    Process() = default;
    ~Process() { Stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    bool Start(const std::vector<std::string>& argv, const std::string& logFile);
    void Stop();
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// A certificate authority made with openssl at test time, and leaf
// certificates it signs.
class TestCa {
public:
    explicit TestCa(const std::string& folder);
    bool Ok() const { return m_ok; }
    const std::string& CertFile() const { return m_cert; }
    struct Leaf {
        std::string cert, key;
    };
    // A leaf for the names (DNS names or IP addresses), valid now or expired.
    Leaf Issue(const std::string& name, const std::vector<std::string>& altNames, bool expired = false);
    // A self-signed certificate for the names, from no CA at all.
    Leaf SelfSigned(const std::string& name, const std::vector<std::string>& altNames);

private:
    std::string m_folder, m_cert, m_key;
    int m_serial = 1;
    bool m_ok = false;
};

// nginx serving a folder over plain HTTP and, with a certificate, over TLS.
// Files named *.shtml are sent with chunked framing.
class NginxServer {
public:
    struct Options {
        std::string root;
        std::string certFile, keyFile; // TLS listener when both are set
        std::string extraServerConfig; // placed inside each server block
        std::string address = "127.0.0.1"; // any of 127.0.0.0/8
        uint16_t port = 0;                 // 0: a free one
        bool reusePort = false;            // a second server may listen on the same port
    };
    explicit NginxServer(const Options& options) : NginxServer(options, "") {}
    // accessLogFormat: the nginx log_format text of the access log's lines; empty: the combined one.
    NginxServer(const Options& options, const std::string& accessLogFormat);
    ~NginxServer();
    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }
    uint16_t Port() const { return m_port; }
    uint16_t TlsPort() const { return m_tlsPort; }
    std::string AccessLog() const;
    // For stopping and resuming the server with signals.
    pid_t Pid() const { return m_process.Pid(); }

private:
    TempDir m_dir{"crv-nginx"};
    Process m_process;
    uint16_t m_port = 0, m_tlsPort = 0;
    bool m_ok = false;
    std::string m_error;
};

// openssl s_server with one certificate, for TLS faults; answers an HTTP GET
// with a status page.
class OpenSslServer {
public:
    struct Options {
        std::string certFile, keyFile;
        std::vector<std::string> extraArgs; // such as {"-tls1_1"}
    };
    explicit OpenSslServer(const Options& options);
    bool Ok() const { return m_ok; }
    uint16_t Port() const { return m_port; }

private:
    TempDir m_dir{"crv-sserver"};
    Process m_process;
    uint16_t m_port = 0;
    bool m_ok = false;
};

// tinyproxy on loopback; its log shows each request line.
class TinyProxy {
public:
    TinyProxy();
    bool Ok() const { return m_ok; }
    uint16_t Port() const { return m_port; }
    std::string Log() const;

private:
    // As root it runs as nobody, who must reach its log.
    TempDir m_dir{"crv-proxy", "/tmp"};
    Process m_process;
    uint16_t m_port = 0;
    bool m_ok = false;
};

std::string ReadFile(const std::string& path);

} // namespace crv_testing
