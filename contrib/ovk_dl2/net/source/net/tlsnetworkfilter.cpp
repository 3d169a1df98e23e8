/*
 * Encrypts and decrypts a client's TLS stream with OpenSSL without touching a socket. Received
 * bytes pass through m_recvBuffer into a memory BIO, and what OpenSSL writes to a second one is
 * drained into m_sendBuffer for the owner to send. GetState tells the owner which transfer is
 * needed next; the first failure is kept and ends the session. Filters draw on one shared context,
 * made on first use under a mutex and counted by reference. Error counters are process-wide and
 * start again from zero once a summary has been sent.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "async/log.h"
#include "net/tls.h"
#include "ovk/base/shutdown.h"

namespace ovk {

namespace {

constexpr const char* kCategory = "Network";
// With this many encrypted bytes waiting, Write accepts nothing, which holds a fast sender to the
// pace of the connection.
constexpr uint32_t kSendCeiling = 1048576;
constexpr uint32_t kRecvChunk = 18432;
constexpr int kWriteChunk = 16384;

std::atomic<uint32_t> g_negErrors{0}, g_recvErrors{0}, g_sendErrors{0};
std::atomic<int32_t> g_lastError{0};

std::mutex& TlsMutex()
{
    // A local static is built on first use, so it is ready even for a call made during static
    // initialisation elsewhere.
    static std::mutex m;
    return m;
}
SSL_CTX* g_context = nullptr;
std::string g_trustFile;

// Reads g_trustFile, so the caller has to hold TlsMutex.
SSL_CTX* MakeContext()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Makes a client handshake fail when the certificate chain, or the name set in Setup, does not
    // check out.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    // A file that cannot be loaded is only logged; the context goes on with the default trust
    // paths.
    if (!g_trustFile.empty() && SSL_CTX_load_verify_locations(ctx, g_trustFile.c_str(), nullptr) != 1)
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to load trusted certificates from '%s'", g_trustFile.c_str());
    // Lets a repeated write come from another address. OpenSSL otherwise rejects a retry whose
    // buffer has moved.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// A counted reference to the shared context, made on first use.
SSL_CTX* AcquireContext()
{
    std::lock_guard<std::mutex> lock(TlsMutex());
    if (!g_context)
        g_context = MakeContext();
    // Counted while the lock is held, so a new trust file cannot free the context between finding
    // and using it.
    if (g_context)
        SSL_CTX_up_ref(g_context);
    return g_context;
}

std::string LastErrorText()
{
    unsigned long code = ERR_peek_last_error();
    char text[256];
    if (code == 0)
        return "unknown error";
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool IsIpLiteral(const std::string& host)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Has no lock of its own, so the owner has to make its calls one at a time. A count of zero with
// NET_OK from Read or Write means "not now", and the owner asks again after the next transfer.
class TLSNetworkFilter : public NetworkFilter {
public:
    explicit TLSNetworkFilter(const TLSNetworkFilterParams& params) : m_params(params) {}
    ~TLSNetworkFilter() override
    {
        if (m_ssl)
            SSL_free(m_ssl);
    }

    NetError Setup();

    const uint8_t* GetSendData() override { return m_sendBuffer.Data(); }
    uint32_t GetSendSize() override { return m_sendBuffer.Size(); }
    void ConsumeSend(uint32_t n) override
    {
        OVK_ASSERT(n <= m_sendBuffer.Size());
        m_sendBuffer.Consume(std::min(n, m_sendBuffer.Size()));
        // With its output gone, the handshake is stepped again and can ask for input.
        if (m_negotiating)
            Negotiate();
    }
    uint8_t* GetRecvBuffer() override
    {
        m_recvBuffer.Reserve(kRecvChunk);
        return m_recvBuffer.AppendData();
    }
    uint32_t GetRecvSpace() override
    {
        m_recvBuffer.Reserve(kRecvChunk);
        return std::min(m_recvBuffer.AppendSize(), kRecvChunk);
    }
    NetError CommitRecv(uint32_t n) override
    {
        OVK_ASSERT(n <= m_recvBuffer.AppendSize());
        m_recvBuffer.Commit(std::min(n, m_recvBuffer.AppendSize()));
        if (m_error == NET_OK && m_recvBuffer.Size()) {
            // The library reads from its own memory input.
            int written = BIO_write(m_rbio, m_recvBuffer.Data(), static_cast<int>(m_recvBuffer.Size()));
            if (written > 0)
                m_recvBuffer.Consume(static_cast<uint32_t>(written));
            // The new input may be what the library was waiting for; if not, the next step sets
            // the flag again.
            m_wantRecv = false;
        }
        if (m_negotiating && m_error == NET_OK)
            Negotiate();
        return m_error;
    }
    uint32_t GetState() override
    {
        // The order counts: a failure hides the rest, and output goes before input because the
        // peer may need it before it can answer.
        if (m_error != NET_OK)
            return FAILED;
        if (m_sendBuffer.Size())
            return WANT_SEND;
        return m_wantRecv ? WANT_RECV : IDLE;
    }
    NetError GetError() override { return m_error; }
    NetError Read(void* buffer, uint32_t* count) override;
    NetError Write(const void* bytes, uint32_t* count) override;
    bool IsEndOfStream() override { return m_endOfStream; }

private:
    void DrainOutput();
    bool Negotiate();
    void Fail(std::atomic<uint32_t>& counter, const char* format, int reason);
    NetError Finish(int r, uint32_t* count, std::atomic<uint32_t>& counter, const char* format);

    TLSNetworkFilterParams m_params;
    SSL* m_ssl = nullptr;
    BIO* m_rbio = nullptr;
    BIO* m_wbio = nullptr;
    NetworkBuffer m_sendBuffer;
    NetworkBuffer m_recvBuffer;
    bool m_wantRecv = false;
    NetError m_error = NET_OK;
    bool m_negotiating = true;
    bool m_endOfStream = false;
};

NetError TLSNetworkFilter::Setup()
{
    OVK_ASSERT(m_params.mode == 0 && "invalid TLS filter mode");
    if (m_params.mode != 0)
        return NET_ERR_NOT_IMPLEMENTED;
    // Without a name there is nothing to check the certificate against.
    if (m_params.hostName.empty())
        return NET_ERR_INVALID_ARGUMENT;
    SSL_CTX* ctx = AcquireContext();
    if (!ctx)
        return NET_ERR_FAILURE;
    m_ssl = SSL_new(ctx);
    // SSL_new took a reference of its own, so the one from AcquireContext is given back here.
    SSL_CTX_free(ctx);
    if (!m_ssl)
        return NET_ERR_FAILURE;
    SSL_set_connect_state(m_ssl);
    m_rbio = BIO_new(BIO_s_mem());
    m_wbio = BIO_new(BIO_s_mem());
    if (!m_rbio || !m_wbio) {
        // Until SSL_set_bio both are owned here. BIO_free accepts null, so it does not matter
        // which one failed.
        BIO_free(m_rbio);
        BIO_free(m_wbio);
        return NET_ERR_FAILURE;
    }
    // Makes an empty input read as "try again later"; with 0 it would look like the end of the
    // stream.
    BIO_set_mem_eof_return(m_rbio, -1);
    // Hands both over to m_ssl, so the destructor frees only that, and the two members are
    // borrowed pointers.
    SSL_set_bio(m_ssl, m_rbio, m_wbio);
    const std::string& host = m_params.hostName;
    if (IsIpLiteral(host)) {
        // A literal is matched against the certificate's IP entries, and no server name is sent,
        // as that extension carries host names only.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(m_ssl, host.c_str());
        // Wildcards inside a label, such as "w*", do not match, and the subject's common name is
        // not used in place of the alternative names.
        SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        if (SSL_set1_host(m_ssl, host.c_str()) != 1)
            return NET_ERR_INVALID_ARGUMENT;
    }
    if (!m_params.protocols.empty()) {
        std::string wire;
        for (const auto& p : m_params.protocols) {
            // The wire form puts one length byte before each name, so empty names and those over
            // 255 bytes are left out. "h2" becomes the byte 2 followed by its two letters.
            if (p.empty() || p.size() > 255)
                continue;
            wire += static_cast<char>(p.size());
            wire += p;
        }
        SSL_set_alpn_protos(m_ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }
    // Produces the first handshake message, so a new filter normally starts in WANT_SEND. A
    // failure here shows through GetState, not through the result.
    Negotiate();
    return NET_OK;
}

void TLSNetworkFilter::DrainOutput()
{
    while (size_t pending = BIO_ctrl_pending(m_wbio)) {
        // Copied in pieces that fit an int: 100000 pending bytes go as 65536 and then 34464.
        uint32_t n = pending > 65536 ? 65536 : static_cast<uint32_t>(pending);
        m_sendBuffer.Reserve(n);
        int got = BIO_read(m_wbio, m_sendBuffer.AppendData(), static_cast<int>(n));
        if (got <= 0)
            break;
        m_sendBuffer.Commit(static_cast<uint32_t>(got));
    }
}

void TLSNetworkFilter::Fail(std::atomic<uint32_t>& counter, const char* format, int reason)
{
    std::string text = LastErrorText();
    // A failed certificate check has its own code, whose text says more than the general error.
    long verify = SSL_get_verify_result(m_ssl);
    if (verify != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(verify);
    }
    OVK_LOG(LOG_LEVEL_ERROR, kCategory, format, text.c_str());
    counter.fetch_add(1);
    g_lastError.store(reason);
    m_error = NET_ERR_PROTOCOL;
    ERR_clear_error();
}

// One handshake step; answers whether the handshake still goes on. After a
// failure the library is not called again: the error stays.
bool TLSNetworkFilter::Negotiate()
{
    OVK_ASSERT(m_negotiating);
    if (m_error != NET_OK)
        return false;
    // SSL_get_error also looks at the thread's error queue, so an old entry left there would be
    // taken for a failure of this step.
    ERR_clear_error();
    int r = SSL_do_handshake(m_ssl);
    // Comes before the result is judged, because a step that asks for input has often just written
    // the message the peer must answer.
    DrainOutput();
    if (r == 1) {
        m_negotiating = false;
        m_wantRecv = false;
        return false;
    }
    int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
        m_wantRecv = true;
        return true;
    }
    if (e == SSL_ERROR_WANT_WRITE)
        return true;
    unsigned long code = ERR_peek_last_error();
    Fail(g_negErrors, "TLS negotiation failed: %s", code ? ERR_GET_REASON(code) : e);
    return false;
}

NetError TLSNetworkFilter::Read(void* buffer, uint32_t* count)
{
    uint32_t capacity = *count;
    *count = 0;
    if (m_negotiating && Negotiate())
        return NET_OK;
    if (m_error != NET_OK)
        return m_error;
    // After the peer's closing message the count stays zero, and IsEndOfStream tells this from
    // "nothing yet".
    if (m_endOfStream || capacity == 0)
        return NET_OK;
    ERR_clear_error();
    int r = SSL_read(m_ssl, buffer, static_cast<int>(std::min<uint32_t>(capacity, 0x40000000)));
    return Finish(r, count, g_recvErrors, "TLS recv failure: %s");
}

NetError TLSNetworkFilter::Write(const void* bytes, uint32_t* count)
{
    uint32_t offered = *count;
    *count = 0;
    if (m_negotiating && Negotiate())
        return NET_OK;
    if (m_error != NET_OK)
        return m_error;
    if (m_sendBuffer.Size() >= kSendCeiling || offered == 0)
        return NET_OK;
    ERR_clear_error();
    // At most one record's worth is taken: of 20000 bytes offered, 16384 are accepted and
    // reported, and the caller offers the rest again.
    int n = offered > uint32_t(kWriteChunk) ? kWriteChunk : static_cast<int>(offered);
    int r = SSL_write(m_ssl, bytes, n);
    return Finish(r, count, g_sendErrors, "TLS send failure: %s");
}

// The outcome of one read or write of the library.
NetError TLSNetworkFilter::Finish(int r, uint32_t* count, std::atomic<uint32_t>& counter, const char* format)
{
    DrainOutput();
    if (r > 0) {
        *count = static_cast<uint32_t>(r);
        return NET_OK;
    }
    int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
        m_wantRecv = true;
        return NET_OK;
    }
    if (e == SSL_ERROR_WANT_WRITE)
        return NET_OK;
    // The peer closed its side in good order, which is not an error.
    if (e == SSL_ERROR_ZERO_RETURN) {
        m_endOfStream = true;
        return NET_OK;
    }
    unsigned long code = ERR_peek_last_error();
    Fail(counter, format, code ? ERR_GET_REASON(code) : e);
    return m_error;
}

const char* UIntText(uint32_t v, char* buffer, size_t size)
{
    // The extreme values are written by name. Other values need at most 10 digits, which fits the
    // 16 bytes the summary provides.
    if (v == UINT_MAX)
        snprintf(buffer, size, "UINT_MAX");
    else
        snprintf(buffer, size, "%u", v);
    return buffer;
}

const char* IntText(int32_t v, char* buffer, size_t size)
{
    if (v == INT_MIN)
        snprintf(buffer, size, "INT_MIN");
    else if (v == INT_MAX)
        snprintf(buffer, size, "INT_MAX");
    else
        snprintf(buffer, size, "%d", v);
    return buffer;
}

} // namespace

void NetworkBuffer::Reserve(uint32_t extra)
{
    // Summed in 64 bits, so a large size plus the extra cannot wrap round and look as if it
    // fitted.
    uint64_t need = uint64_t(m_size) + extra;
    if (need <= Capacity())
        return;
    uint64_t capacity;
    // The first heap block has at least 49152 bytes; later ones grow by half plus 1024, so 49152
    // becomes 74752 unless more is needed. Growing in proportion keeps repeated appends from
    // copying each time.
    if (!m_heap)
        capacity = std::max<uint64_t>(need, 49152);
    else
        capacity = std::max<uint64_t>(need, uint64_t(m_capacity) * 3 / 2 + 1024);
    std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
    memcpy(block.get(), Data(), m_size);
    // A send in flight may still be reading from the outgrown block, so it is kept and not freed.
    if (m_heap)
        m_retired.push_back(std::move(m_heap));
    m_heap = std::move(block);
    m_capacity = static_cast<uint32_t>(capacity);
}

void NetworkBuffer::Consume(uint32_t n)
{
    OVK_ASSERT(n <= m_size);
    if (n > m_size)
        n = m_size;
    // The remaining bytes move to the front, so Data() is again the first unread one. The ranges
    // can overlap, which memcpy does not allow.
    memmove(Data(), Data() + n, m_size - n);
    m_size -= n;
    // The owner consumes after its transfer has completed, so no pointer into an older block is in
    // use by then.
    m_retired.clear();
}

namespace {
bool g_initialized = false;

void ShutdownTls(void*)
{
    // Called before the lock is taken, since it locks the same non-recursive mutex itself.
    // Clearing the flag lets a later start register the callback again.
    CleanupTlsLibrary();
    std::lock_guard<std::mutex> lock(TlsMutex());
    g_initialized = false;
}
} // namespace

void EnsureTlsLibraryInitialized()
{
    bool registerCleanup = false;
    {
        std::lock_guard<std::mutex> lock(TlsMutex());
        if (!g_initialized) {
            OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
            g_initialized = registerCleanup = true;
        }
    }
    // The library itself stays initialised: only the shared context goes.
    if (registerCleanup)
        RegisterShutdownCallback(&ShutdownTls, nullptr);
}

void SetTlsTrustFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(TlsMutex());
    g_trustFile = path;
    // Dropping the context makes the next filter build one with the new file. Sessions already
    // running keep the old one through their own references.
    if (g_context) {
        SSL_CTX_free(g_context);
        g_context = nullptr;
    }
}

void CleanupTlsLibrary()
{
    std::lock_guard<std::mutex> lock(TlsMutex());
    if (g_context) {
        SSL_CTX_free(g_context);
        g_context = nullptr;
    }
}

NetError CreateTLSNetworkFilter(const TLSNetworkFilterParams& params, crv::intrusive_ptr<NetworkFilter>* out)
{
    EnsureTlsLibraryInitialized();
    crv::intrusive_ptr<TLSNetworkFilter> filter(new TLSNetworkFilter(params));
    // The output is written only if this succeeds; on failure the local reference destroys the
    // half-made filter.
    NetError err = filter->Setup();
    if (err != NET_OK)
        return err;
    *out = filter;
    return NET_OK;
}

void SendTlsErrorSummary()
{
    char neg[16], rcv[16], snd[16], last[16];
    char text[4096];
    // Each counter is read and set to zero in one atomic step, so an error counted meanwhile lands
    // in this summary or the next, not in both or neither.
    snprintf(text, sizeof text,
             "level=info|subsystem=ovk_downloader|summary=tls_errors|libtls=openssl|neg_err=%s|rcv_err=%s|snd_err=%s|"
             "last_s2nerr=%s",
             UIntText(g_negErrors.exchange(0), neg, sizeof neg), UIntText(g_recvErrors.exchange(0), rcv, sizeof rcv),
             UIntText(g_sendErrors.exchange(0), snd, sizeof snd), IntText(g_lastError.exchange(0), last, sizeof last));
    NetAnalytic(LOG_LEVEL_INFO, text);
}

} // namespace ovk
