// TLS, HTTP framing and the proxy tunnel against real peers on loopback:
// nginx, openssl s_server and tinyproxy, with certificates made at test time.
#include <gtest/gtest.h>

#include <memory>

#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"
#include "net/tls.h"
#include "netlog_capture.h"
#include "peer_exchange.h"

using namespace ovk;
using crv_testing::NginxServer;
using crv_testing::OpenSslServer;
using crv_testing::TestCa;

namespace {

// The certificates, the served files and nginx are made once and shared through static members, so
// tests must leave them unchanged. The two networks are made anew for each test, so a connection
// or a pending operation never carries over to the next one.
class RealPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory comes first because the authority is created at its path and nginx takes
        // its document root from it.
        dir = new crv_testing::TempDir("crv-tls");
        ca = new TestCa(dir->Path());
        ASSERT_TRUE(ca->Ok());
        // The first argument is the subject's common name and the list holds the alternative
        // names. This leaf names the loopback address too, so a test may connect by name or by
        // address. The other four leaves each differ in a way that a client must refuse.
        good = ca->Issue("localhost", {"localhost", "127.0.0.1"});
        other = ca->Issue("other.example", {"other.example"});
        expired = ca->Issue("localhost", {"localhost"}, true);
        self = ca->SelfSigned("localhost", {"localhost"});
        commonNameOnly = ca->Issue("localhost", {});
        SetTlsTrustFile(ca->CertFile());
        std::string body;
        // The numbered lines make 48890 bytes (10 of 7, 90 of 8, 900 of 9 and 4000 of 10). That is
        // more than two full TLS records of 16384 bytes, so a reply over TLS spans several
        // records, and since no two lines are alike, a lost, repeated or swapped piece shows when
        // the bodies are compared.
        for (int i = 0; i < 5000; ++i)
            body += "line " + std::to_string(i) + "\n";
        content = body;
        dir->Write("www/hello.txt", "hello from nginx\n");
        dir->Write("www/big.txt", content);
        // The same bytes under a second name: the first test expects this one to arrive in chunks
        // and to decode to the same content.
        dir->Write("www/chunked.shtml", content);
        NginxServer::Options options;
        options.root = dir->Path() + "/www";
        options.certFile = good.cert;
        options.keyFile = good.key;
        // nginx refuses request bodies above 1 MiB by default, so the 6 MiB upload needs the
        // higher limit.
        options.extraServerConfig = "location = /upload { client_max_body_size 64m; return 200 \"stored\\n\"; }";
        nginx = new NginxServer(options);
        ASSERT_TRUE(nginx->Ok()) << nginx->Error();
    }
    static void TearDownTestSuite()
    {
        // Reverse order of creation: nginx serves files below the directory and uses a leaf of the
        // authority, so it stops first. The trust setting is not tied to any one network, so it
        // must be replaced here or it would go on naming this suite's file.
        delete nginx;
        delete ca;
        delete dir;
        SetTlsTrustFile("");
    }

    void SetUp() override
    {
        ASSERT_EQ(CreateStandardNetwork(&network), NET_OK);
        TLSNetworkParams params;
        // 10 seconds in nanoseconds, long enough that only a stuck handshake runs into it; the
        // time-out test makes its own network with a short limit.
        params.handshakeTimeoutNs = 10000000000ll;
        ASSERT_EQ(CreateTLSNetwork(&tls, network.get(), params), NET_OK);
    }

    // Sends one GET and returns the raw reply, over plain TCP or TLS depending on net. The host is
    // the name the connection is made for, while the Host field always comes from localhost. Each
    // line in extra must end with CRLF, because only the closing blank line is added after it. A
    // failed connect gives an empty string, and its cause is seen only through connectError.
    std::string Get(Network& net, uint16_t port, const char* host, const std::string& path,
                    const std::string& extra = "", NetError* connectError = nullptr)
    {
        std::shared_ptr<NetworkConnection> c;
        EXPECT_EQ(net.NewConnection(&c, NetworkAddress::IPv4(127, 0, 0, 1, port), host), NET_OK);
        // The loop that is run is the plain network's even when net is the TLS one, which was
        // created on top of it.
        NetError err = ConnectNow(*network, *c);
        if (connectError)
            *connectError = err;
        if (err != NET_OK)
            return "";
        HTTPRequestHeader request;
        request.Start("GET", URL(("http://localhost" + path).c_str()), false);
        // The server closes after its reply, so the end of the stream marks the end of the reply
        // and reading can finish.
        request.AddField("Connection", "close");
        std::string text(request.Data(), request.Size());
        text += extra + "\r\n";
        EXPECT_EQ(SendAll(*network, *c, text), NET_OK);
        return ReceiveAll(*network, *c);
    }

    static crv_testing::TempDir* dir;
    static TestCa* ca;
    static TestCa::Leaf good, other, expired, self, commonNameOnly;
    static NginxServer* nginx;
    static std::string content;
    // Members are destroyed in reverse order, so tls goes before the network it was given as a
    // plain pointer.
    std::shared_ptr<Network> network, tls;
};

crv_testing::TempDir* RealPeers::dir;
TestCa* RealPeers::ca;
TestCa::Leaf RealPeers::good, RealPeers::other, RealPeers::expired, RealPeers::self, RealPeers::commonNameOnly;
NginxServer* RealPeers::nginx;
std::string RealPeers::content;

TEST_F(RealPeers, PlainHttpRangesAndChunkedBodiesFromNginx)
{
    HttpReply whole = ParseReply(Get(*network, nginx->Port(), "localhost", "/big.txt"));
    ASSERT_TRUE(whole.ok);
    EXPECT_EQ(whole.header.StatusCode(), 200u);
    EXPECT_EQ(whole.body, content);

    // Both ends of an HTTP byte range are included, so 100-149 is 50 bytes. The total size must
    // still be that of the whole file.
    HttpReply range = ParseReply(Get(*network, nginx->Port(), "localhost", "/big.txt", "Range: bytes=100-149\r\n"));
    ASSERT_TRUE(range.ok);
    EXPECT_EQ(range.header.StatusCode(), 206u);
    EXPECT_EQ(range.header.rangeOffset, 100u);
    EXPECT_EQ(range.header.contentLength, 50u);
    EXPECT_EQ(range.header.totalSize, content.size());
    EXPECT_EQ(range.body, content.substr(100, 50));

    HttpReply chunked = ParseReply(Get(*network, nginx->Port(), "localhost", "/chunked.shtml"));
    ASSERT_TRUE(chunked.ok);
    ASSERT_EQ(chunked.header.transferCodingCount, 1u);
    EXPECT_EQ(chunked.header.transferCodings[0], HTTP_TRANSFER_CHUNKED);
    EXPECT_EQ(chunked.body, content);

    HttpReply missing = ParseReply(Get(*network, nginx->Port(), "localhost", "/none"));
    EXPECT_EQ(missing.header.StatusCode(), 404u);
    // hello.txt has 17 bytes, so a range from 900 starts past its end and cannot be satisfied.
    HttpReply beyond = ParseReply(Get(*network, nginx->Port(), "localhost", "/hello.txt", "Range: bytes=900-\r\n"));
    EXPECT_EQ(beyond.header.StatusCode(), 416u);
}

TEST_F(RealPeers, GoodCertificateByNameAndByAddress)
{
    // Both rounds reach the same port; only the name that the certificate is checked against
    // changes, and the good leaf lists both.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        HttpReply reply = ParseReply(Get(*tls, nginx->TlsPort(), host, "/big.txt"));
        ASSERT_TRUE(reply.ok) << host;
        EXPECT_EQ(reply.header.StatusCode(), 200u);
        EXPECT_EQ(reply.body, content);
    }
}

TEST_F(RealPeers, LargeUploadAndSmallReadsOverTls)
{
    std::shared_ptr<NetworkConnection> c;
    ASSERT_EQ(tls->NewConnection(&c, NetworkAddress::IPv4(127, 0, 0, 1, nginx->TlsPort()), "localhost"), NET_OK);
    ASSERT_EQ(ConnectNow(*network, *c), NET_OK);
    // Several MiB offered at once outgrow the send buffer while sends are in flight.
    std::string body(6 << 20, 'u');
    std::string request = "POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ASSERT_EQ(SendAll(*network, *c, request), NET_OK);
    // Two small reads in a row: each is filled from what one record decrypted.
    char first[10], second[10];
    uint32_t n1 = sizeof first, n2 = sizeof second;
    NetError r1 = NET_ERR_FAILURE, r2 = NET_ERR_FAILURE;
    int done = 0;
    // Both reads are posted before the loop runs, so the second waits behind the first. The
    // buffers, counts and results must stay alive until both actions have run.
    c->Recv(first, &n1, &r1, Action([&] { ++done; }));
    c->Recv(second, &n2, &r2, Action([&] { ++done; }));
    ASSERT_TRUE(RunUntil(*network, [&] { return done == 2; }));
    ASSERT_EQ(r1, NET_OK);
    ASSERT_EQ(r2, NET_OK);
    // A read may give fewer than 10 bytes, so the returned counts are used, and the pieces are
    // joined in the order the reads were posted.
    std::string reply = std::string(first, n1) + std::string(second, n2) + ReceiveAll(*network, *c);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("stored"), std::string::npos);
}

TEST_F(RealPeers, RefusesBadCertificatesAndOldProtocols)
{
    // Each row gives a server's leaf, its extra arguments and a piece of the expected error text.
    // The TLS 1.1 row keeps the good certificate, so only the protocol can be at fault; its
    // lowered security level lets OpenSSL offer that old version at all.
    struct Case {
        const char* what;
        TestCa::Leaf leaf;
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {"expired", expired, {}, "certificate has expired"},
        {"another name", other, {}, "hostname mismatch"},
        // The name is checked against the subject alternative names only.
        {"common name only", commonNameOnly, {}, "hostname mismatch"},
        {"self-signed", self, {}, "self-signed certificate"},
        {"TLS 1.1", good, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "protocol version"},
    };
    for (const auto& c : cases) {
        OpenSslServer server({c.leaf.cert, c.leaf.key, c.args});
        ASSERT_TRUE(server.Ok()) << c.what;
        // A new capture for each case, so a message from an earlier case cannot satisfy the checks
        // below.
        NetLogCapture log;
        NetError err = NET_OK;
        Get(*tls, server.Port(), "localhost", "/", "", &err);
        EXPECT_EQ(err, NET_ERR_PROTOCOL) << c.what;
        EXPECT_TRUE(log.Contains("TLS negotiation failed")) << c.what;
        EXPECT_TRUE(log.Contains(c.reason)) << c.what << ": " << ::testing::PrintToString(log.Get(LOG_LEVEL_ERROR));
    }
    // The same server with a good certificate works.
    OpenSslServer server({good.cert, good.key, {}});
    // This is the counter-check: with the same kind of server and the same trust file, the
    // refusals above must come from the leaf or the protocol.
    std::string reply = Get(*tls, server.Port(), "localhost", "/");
    EXPECT_NE(reply.find("HTTP/1.0 200 ok"), std::string::npos) << reply;
}

TEST_F(RealPeers, HandshakeCutOrNeverAnsweredEndsWithThePlainErrorOrATimeOut)
{
    Listener listener;
    listener.Start(*network);
    std::shared_ptr<NetworkConnection> c;
    ASSERT_EQ(tls->NewConnection(&c, listener.Address(), "localhost"), NET_OK);
    NetError result = NET_OK;
    bool done = false;
    c->Connect(&result, Action([&] { done = true; }));
    // The accepted connection exists only once the listener is done, so it cannot be closed
    // earlier.
    ASSERT_TRUE(RunUntil(*network, [&] { return listener.done; }));
    listener.accepted->Close(); // the peer goes away mid-handshake
    ASSERT_TRUE(RunUntil(*network, [&] { return done; }));
    // Either error is right: closing a socket that still holds the unread client hello may reset
    // the connection, while a close with nothing unread ends it in the ordinary way.
    EXPECT_TRUE(result == NET_ERR_NOT_CONNECTED || result == NET_ERR_CONNECTION_RESET) << GetNetErrorName(result);

    std::shared_ptr<Network> impatient;
    TLSNetworkParams params;
    // 300 ms, as the silent peer lets the whole limit run out.
    params.handshakeTimeoutNs = 300000000;
    ASSERT_EQ(CreateTLSNetwork(&impatient, network.get(), params), NET_OK);
    Listener silent;
    silent.Start(*network);
    ASSERT_EQ(impatient->NewConnection(&c, silent.Address(), "localhost"), NET_OK);
    EXPECT_EQ(ConnectNow(*network, *c), NET_ERR_CONNECTION_TIMED_OUT);
    // The TCP connection was accepted, so it was the handshake that timed out and not the connect
    // below it.
    EXPECT_TRUE(silent.done);
    EXPECT_EQ(c->Close(), NET_OK);
    EXPECT_EQ(c->Close(), NET_ERR_NOT_CONNECTED);
}

TEST_F(RealPeers, HttpsThroughAProxyTunnel)
{
    crv_testing::TinyProxy proxy;
    ASSERT_TRUE(proxy.Ok()) << proxy.Log();
    std::shared_ptr<NetworkConnection> c;
    // A host name with a port asks the network face for a tunnel through the proxy at the address.
    const std::string authority = "localhost:" + std::to_string(nginx->TlsPort());
    // The address is the proxy's and the port inside the name is nginx's. The certificate names
    // only localhost, without a port, so the port must not take part in the name check.
    ASSERT_EQ(tls->NewConnection(&c, NetworkAddress::IPv4(127, 0, 0, 1, proxy.Port()), authority.c_str()), NET_OK);
    ASSERT_EQ(ConnectNow(*network, *c), NET_OK);
    ASSERT_EQ(SendAll(*network, *c, "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"),
              NET_OK);
    HttpReply reply = ParseReply(ReceiveAll(*network, *c));
    EXPECT_EQ(reply.header.StatusCode(), 200u);
    EXPECT_EQ(reply.body, "hello from nginx\n");
    // A direct connection would give the same reply; only the proxy's log shows that the tunnel
    // was used.
    EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
}

TEST(TlsTunnel, ConnectLineBracketsIPv6AndRefusesControlBytes)
{
    // The proxy refuses the tunnel, so the connect fails, but by then the request line has been
    // recorded for the check below.
    crv_testing::ScriptedServer proxy({{{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, 0, true}});
    auto network = MakeNetwork();
    std::shared_ptr<Network> tls;
    ASSERT_EQ(CreateTLSNetwork(&tls, network.get()), NET_OK);
    const NetworkAddress proxyAddress = NetworkAddress::IPv4(127, 0, 0, 1, proxy.Port());
    std::shared_ptr<NetworkConnection> c;
    ASSERT_EQ(tls->NewConnection(&c, proxyAddress, "[::1]:8443"), NET_OK);
    EXPECT_NE(ConnectNow(*network, *c), NET_OK);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0], "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
    // The first text would add a header line of its own to the CONNECT request. The others hold a
    // blank or a tab, or a port that is 0, one above 65535 or not all digits.
    for (const char* bad : {"h\r\nX-Injected: 1:443", "h x:443", "h\t:443", "h:0", "h:65536", "h:44a"}) {
        std::shared_ptr<NetworkConnection> refused;
        EXPECT_EQ(tls->NewConnection(&refused, proxyAddress, bad), NET_ERR_INVALID_ARGUMENT) << bad;
        EXPECT_FALSE(refused);
    }
    // Still only the connection of the refused tunnel: the bad names were turned down before
    // anything was dialled.
    EXPECT_EQ(proxy.Connections(), 1);
}

TEST(TlsSummary, OneRecordWhenATlsNetworkGoes)
{
    NetLogCapture log;
    std::shared_ptr<Network> network, tls;
    ASSERT_EQ(CreateStandardNetwork(&network), NET_OK);
    ASSERT_EQ(CreateTLSNetwork(&tls, network.get()), NET_OK);
    std::shared_ptr<NetworkAcceptor> acceptor;
    EXPECT_EQ(tls->NewAcceptor(&acceptor, NetworkAddress::IPv4(127, 0, 0, 1)), NET_ERR_NOT_IMPLEMENTED);
    EXPECT_FALSE(acceptor);
    // After shut-down new connections are refused while the loop's objects stay reachable.
    tls->Shutdown();
    std::shared_ptr<NetworkConnection> c;
    EXPECT_EQ(tls->NewConnection(&c, NetworkAddress::IPv4(127, 0, 0, 1, 443), "localhost"), NET_CANCELED);
    EXPECT_EQ(tls->GetDispatcher(), network->GetDispatcher());
    EXPECT_TRUE(tls->GetDispatcher()->Post(Action([] {})));
    // Releasing the last reference writes the summary, so the log is read only after this.
    tls.reset();
    std::vector<std::string> records;
    // Other messages may share this level; the prefix picks out the summary, and its 10 characters
    // are cut off.
    for (const auto& line : log.Get(LOG_LEVEL_NOISE))
        if (line.rfind("analytic: ", 0) == 0)
            records.push_back(line.substr(10));
    ASSERT_EQ(records.size(), 1u);
    // The counters are all zero because the one connection asked for was refused before any
    // handshake.
    EXPECT_EQ(records[0], "level=info|subsystem=ovk_downloader|summary=tls_errors|libtls=openssl|neg_err=0|rcv_err=0|"
                          "snd_err=0|last_s2nerr=0");
}

} // namespace
