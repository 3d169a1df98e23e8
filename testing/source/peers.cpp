/*
 * Starts and stops the helper programs that tests talk to, and makes the certificates they use.
 * Each server follows the same path: take a free port, write any configuration and logs into its
 * own TempDir, launch through Process, then poll the port until a connection succeeds. All
 * launches pass through Spawn, which gives the child its own process group, and Process::Stop
 * relies on that group to end the child with its helpers. One-off tools such as openssl go through
 * RunProgram, which waits for them and judges them by exit status.
 */
#include "crv_testing/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace crv_testing {

namespace fs = std::filesystem;

TempDir::TempDir(const char* prefix) : TempDir(prefix, fs::temp_directory_path().string()) {}

TempDir::TempDir(const char* prefix, const std::string& parent)
{
    std::string pattern = (fs::path(parent) / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // copy. When it fails, m_path stays empty, which callers can test.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()))
        m_path = buffer.data();
}

TempDir::~TempDir()
{
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!m_path.empty())
        fs::remove_all(m_path, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const
{
    fs::path path = fs::path(m_path) / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

// A file that is missing or cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the number is not reserved for the caller.
uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    close(fd);
    return ntohs(addr.sin_port);
}

// Unlike FreePort, this keeps the socket open, so the port stays taken. The caller owns the
// returned descriptor and must close it.
int ListenOnLoopback(uint16_t* port, int backlog)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, backlog);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    *port = ntohs(addr.sin_port);
    return fd;
}

int AcceptUnlessStopped(int listener, int stop)
{
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
        // A signal can interrupt poll; the wait then simply starts again.
        if (poll(fds, 2, -1) < 0)
            continue;
        // Checked before the listener, so a stop wins over a waiting connection. The descriptor is
        // not read here, so it stays readable for other threads waiting on it.
        if (fds[1].revents)
            return -1;
        // The client may have gone between poll and accept; a failure goes back to waiting.
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
}

bool WaitForPort(uint16_t port, int timeoutMs) { return WaitForAddressPort("127.0.0.1", port, timeoutMs); }

bool WaitForAddressPort(const std::string& address, uint16_t port, int timeoutMs)
{
    // The limit is checked only between attempts, 20 ms apart. A timeout of 1 ms thus gives about
    // one attempt, enough to probe whether a port is already in use, while 5000 ms gives at most
    // about 250.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh socket for each attempt, since one whose connect failed cannot be relied on for
        // another.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        addr.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

// Shared launcher: returns the child's pid, or -1 when it cannot be started. A negative outFd
// leaves the child's output where this process's goes, and a null environment passes on this
// process's own. The pointer arrays borrow the callers' strings, which only need to last until
// posix_spawnp returns.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, const std::vector<std::string>* environment = nullptr)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (environment) {
        for (const auto& e : *environment)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) {
        // The actions run in the order they are added: outFd must be copied to 1 and 2 before the
        // closing step below removes it. The copies lose the close-on-exec flag, so they survive
        // into the program.
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    }
    // Only the standard descriptors: a lock or log the caller holds (or that
    // the test's own runner holds) must not live on in the program or what it
    // starts, as a server left running would keep it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a stop reaches whatever it starts.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    // Blocked and ignored signals would carry over into the program. Clearing both means that a
    // test blocking SIGTERM does not start a server deaf to Stop().
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environment ? env.data() : environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

} // namespace

bool RunProgram(const std::vector<std::string>& argv, std::string* output)
{
    // Output goes to a file instead of a pipe: nobody reads while waitpid blocks, and a full pipe
    // would hang both sides. The folder goes on return, so the text is copied out first.
    TempDir dir("crv-run");
    std::string log = dir.File("out");
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = Spawn(argv, fd);
    close(fd);
    if (pid < 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    if (output)
        *output = ReadFile(log);
    // Death by a signal counts as failure, as does any exit status but 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int outputFd)
{
    // Passing the address keeps an empty list distinct from none: the program then gets an empty
    // environment, not this process's.
    return Spawn(argv, outputFd, &environment);
}

// command is built into the shell, so this check has to go through sh.
bool HaveProgram(const std::string& name) { return RunProgram({"sh", "-c", "command -v " + name}); }

bool Process::Start(const std::vector<std::string>& argv, const std::string& logFile)
{
    // Ends an earlier child first, since overwriting m_pid would lose track of it. The log is
    // opened for appending, so a restart keeps the earlier output.
    Stop();
    int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    m_pid = Spawn(argv, fd);
    if (fd >= 0)
        close(fd);
    return m_pid > 0;
}

void Process::Stop()
{
    if (m_pid <= 0)
        return;
    // A negative pid addresses the whole process group, whose number equals the child's pid
    // because Spawn made it the leader.
    kill(-m_pid, SIGTERM);
    kill(m_pid, SIGTERM);
    // 200 tries of 10 ms give the child about two seconds to exit cleanly before it is killed.
    for (int i = 0; i < 200; ++i) {
        int status;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-m_pid, SIGKILL);
    kill(m_pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait may block. Reaping comes before m_pid is
    // cleared, as the number cannot be reused until then.
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

// ---------------------------------------------------------------------------

TestCa::TestCa(const std::string& folder) : m_folder(folder)
{
    m_cert = folder + "/ca.pem";
    m_key = folder + "/ca.key";
    // The -nodes option leaves the key unencrypted, so no later signing run asks for a passphrase;
    // with input from /dev/null none could be typed.
    m_ok = RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", m_key, "-out", m_cert,
                       "-days", "2", "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

namespace {
std::string SanList(const std::vector<std::string>& names)
{
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < names.size(); ++i) {
        unsigned char buffer[16];
        bool ip = inet_pton(AF_INET, names[i].c_str(), buffer) == 1 || inet_pton(AF_INET6, names[i].c_str(), buffer) == 1;
        san += (i ? "," : "") + std::string(ip ? "IP:" : "DNS:") + names[i];
    }
    return san;
}
} // namespace

TestCa::Leaf TestCa::Issue(const std::string& name, const std::vector<std::string>& altNames, bool expired)
{
    // One counter serves Issue and SelfSigned, so files of one TestCa do not collide: leaf1, then
    // self2, then leaf3.
    int serial = m_serial++;
    std::string base = m_folder + "/leaf" + std::to_string(serial);
    Leaf leaf{base + ".pem", base + ".key"};
    std::string csr = base + ".csr";
    RunProgram({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", leaf.key, "-out", csr, "-subj",
                "/CN=" + name});
    std::string ext = base + ".ext";
    {
        // The inner block closes the stream, so the text is on disk before openssl reads it.
        std::ofstream out(ext);
        // No names: a certificate with only its common name.
        if (!altNames.empty())
            out << SanList(altNames) << "\n";
        out << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    if (!expired) {
        RunProgram({"openssl", "x509", "-req", "-in", csr, "-CA", m_cert, "-CAkey", m_key, "-set_serial",
                    std::to_string(serial), "-days", "1", "-extfile", ext, "-out", leaf.cert});
        return leaf;
    }
    // Past validity dates need the ca command and its small database.
    std::string db = base + ".db";
    // The ca command expects its database file to exist, even with nothing in it.
    std::ofstream(db).close();
    std::string conf = base + ".cnf";
    {
        std::ofstream out(conf);
        // The policy asks only for a common name, and request extensions are not copied, so those
        // in the certificate come from the -extfile text.
        out << "[ca]\ndefault_ca=test\n[test]\ndatabase=" << db << "\nnew_certs_dir=" << m_folder
            << "\nserial=" << base << ".serial\ndefault_md=sha256\npolicy=any\nunique_subject=no\n"
            << "copy_extensions=none\n[any]\ncommonName=supplied\n";
    }
    {
        std::ofstream out(base + ".serial");
        out << "1" << serial << "\n";
    }
    // Both dates lie in the past, so the leaf is correctly signed but expired. The -batch option
    // suppresses the questions ca would otherwise ask.
    RunProgram({"openssl", "ca", "-batch", "-config", conf, "-cert", m_cert, "-keyfile", m_key, "-in", csr, "-out",
                leaf.cert, "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-extfile", ext,
                "-notext"});
    return leaf;
}

TestCa::Leaf TestCa::SelfSigned(const std::string& name, const std::vector<std::string>& altNames)
{
    std::string base = m_folder + "/self" + std::to_string(m_serial++);
    Leaf leaf{base + ".pem", base + ".key"};
    // The CA's key takes no part, so trusting CertFile() does not make this certificate verify.
    // The names are always added here, whereas Issue can leave them out.
    RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", leaf.key, "-out", leaf.cert,
                "-days", "1", "-subj", "/CN=" + name, "-addext", SanList(altNames)});
    return leaf;
}

// ---------------------------------------------------------------------------

NginxServer::NginxServer(const Options& options, const std::string& accessLogFormat)
{
    m_port = options.port ? options.port : FreePort();
    const std::string& d = m_dir.Path();
    std::ostringstream conf;
    // Without daemon mode or a master process, the spawned pid is the server itself, so signals
    // sent to Pid() reach it. Logs and temporary paths stay in this object's folder, keeping
    // servers apart.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log warn;\nevents { worker_connections 256; }\nhttp {\n"
         << (accessLogFormat.empty() ? "" : "  log_format test '" + accessLogFormat + "';\n")
         << "  access_log " << d << "/access.log" << (accessLogFormat.empty() ? "" : " test") << ";\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  types { text/html html shtml; application/octet-stream bin; }\n"
         << "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 10000;\n";
    auto server = [&](const std::string& listen, bool tls) {
        conf << "  server {\n    listen " << listen << ";\n    server_name localhost;\n    root " << options.root
             << ";\n";
        if (tls)
            conf << "    ssl_certificate " << options.certFile << ";\n    ssl_certificate_key " << options.keyFile
                 << ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n";
        // Server-side includes change the body while it is sent, so its length is not known
        // beforehand and nginx uses chunked framing.
        conf << "    location ~ \\.shtml$ { ssi on; }\n" << options.extraServerConfig << "\n  }\n";
    };
    server(options.address + ":" + std::to_string(m_port) + (options.reusePort ? " reuseport" : ""), false);
    if (!options.certFile.empty() && !options.keyFile.empty()) {
        m_tlsPort = FreePort();
        server("127.0.0.1:" + std::to_string(m_tlsPort) + " ssl", true);
    }
    conf << "}\n";
    std::string confFile = m_dir.Write("nginx.conf", conf.str());
    if (!m_process.Start({"nginx", "-e", d + "/error.log", "-p", d, "-c", confFile}, d + "/stdout.log")) {
        m_error = "nginx did not start";
        return;
    }
    // A started process may still reject its configuration, so only an accepted connection on each
    // listener counts as success.
    m_ok = WaitForAddressPort(options.address, m_port) && (!m_tlsPort || WaitForPort(m_tlsPort));
    if (!m_ok)
        m_error = "nginx did not listen: " + ReadFile(d + "/error.log") + ReadFile(d + "/stdout.log");
}

// The server must be gone before its folder is removed; m_process is declared after m_dir, so
// member destruction keeps that order too.
NginxServer::~NginxServer() { m_process.Stop(); }

// nginx writes a line when a request ends, so a reply may reach the client slightly before its
// entry shows up here.
std::string NginxServer::AccessLog() const { return ReadFile(m_dir.File("access.log")); }

OpenSslServer::OpenSslServer(const Options& options)
{
    m_port = FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port),
                                     "-cert",   options.certFile, "-key", options.keyFile, "-www", "-quiet"};
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    // The port check itself makes a connection without a TLS handshake, which counts if extraArgs
    // limits the number of accepted connections.
    m_ok = m_process.Start(argv, m_dir.File("log")) && WaitForPort(m_port);
}

TinyProxy::TinyProxy()
{
    m_port = FreePort();
    std::ostringstream conf;
    conf << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
         << "Allow 127.0.0.1\nLogFile \"" << m_dir.File("proxy.log") << "\"\n";
    // As root it drops to the folder's owner; make the log reachable for it.
    chmod(m_dir.Path().c_str(), 0777);
    if (getuid() == 0)
        conf << "User nobody\nGroup nogroup\n";
    std::string confFile = m_dir.Write("tinyproxy.conf", conf.str());
    // Makes the configuration readable for another user, whatever the umask was when it was
    // written.
    chmod(confFile.c_str(), 0644);
    // The -d option keeps tinyproxy in the foreground, so Process holds the pid of the proxy
    // itself and can stop it.
    m_ok = m_process.Start({"tinyproxy", "-d", "-c", confFile}, m_dir.File("stdout.log")) && WaitForPort(m_port);
}

std::string TinyProxy::Log() const { return ReadFile(m_dir.File("proxy.log")) + ReadFile(m_dir.File("stdout.log")); }

} // namespace crv_testing
