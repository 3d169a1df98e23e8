// The code-signature check: a detached CMS SignedData over the file's signed
// range, chained to a trusted root, with the code-signing usage, from the
// maker's organisation. Every failure is a status; nothing passes by default.

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/process/process.h"
#include "base/signature/certificate_table.h"
#include "platform/file.h"

namespace Corvane::Process {

namespace pf = platform::file;

namespace {

// Settings shared by the whole process. The lock guards the three strings, and readers copy them
// out under it.
struct Settings {
    std::mutex lock;
    std::string organization = kDefaultSignerOrganization;
    std::string caFile;
    std::string caFolder;
};

Settings& GetSettings() {
    static Settings settings;
    return settings;
}

// Borrows the descriptor and doesn't close it. The size is taken once, so all offsets of a check
// are measured against one number.
class DescriptorReader : public Signature::FileReader {
public:
    explicit DescriptorReader(int fd) : fd_(fd) { pf::GetSize(fd, &size_); }
    std::uint64_t Size() const override { return size_; }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override {
        auto* out = static_cast<std::uint8_t*>(buffer);
        while (size > 0) {
            // The count is passed in 32 bits, so large reads go in pieces of 1 GiB: 2.5 GiB takes
            // three. A short read counts as failure, and a size of 0 succeeds without reading.
            std::uint32_t piece = size > (1u << 30) ? (1u << 30) : static_cast<std::uint32_t>(size);
            std::uint32_t done = 0;
            if (!pf::Read(fd_, out, piece, static_cast<std::int64_t>(offset), &done) || done != piece) return false;
            out += piece;
            offset += piece;
            size -= piece;
        }
        return true;
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// For CMS_get1_certs, whose caller owns the certificates as well as the stack.
void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
// For CMS_get0_signers: the certificates still belong to the CMS object, so just the stack is
// freed.
void FreeSignerStack(STACK_OF(X509) * s) { sk_X509_free(s); }

SignatureResult Failure(std::uint32_t status, std::uint32_t trustResult, std::uint32_t systemError) {
    SignatureResult r;
    r.status = status;
    r.trustResult = static_cast<std::int32_t>(trustResult);
    r.systemError = systemError;
    return r;
}

// Empties the thread's error queue as well; a caller that needs the full code has to peek before
// this.
std::uint32_t LastOpenSslError() {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    return static_cast<std::uint32_t>(e);
}

// Returns null when a store cannot be made or loaded. The paths are copied first so that the lock
// isn't held while files are read.
StorePtr MakeStore() {
    Settings& s = GetSettings();
    std::string file, folder;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        file = s.caFile;
        folder = s.caFolder;
    }
    StorePtr store(X509_STORE_new());
    if (!store) return store;
    bool ok = true;
    // The default paths count just when neither setting is given; one of them is enough to replace
    // the defaults.
    if (file.empty() && folder.empty()) {
        ok = X509_STORE_set_default_paths(store.get()) == 1;
    } else {
        if (!file.empty()) ok = X509_STORE_load_file(store.get(), file.c_str()) == 1;
        if (ok && !folder.empty()) ok = X509_STORE_load_path(store.get(), folder.c_str()) == 1;
    }
    if (!ok) store.reset();
    return store;
}

// A certificate that isn't valid yet is reported as expired too. Codes not listed fall to the
// general chaining error, so an unfamiliar one is still a failure.
std::uint32_t ChainErrorToTrust(int error) {
    switch (error) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return kTrustUntrustedRoot;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: return kTrustExpired;
        case X509_V_ERR_CERT_REJECTED: return kTrustExplicitDistrust;
        case X509_V_ERR_CERT_UNTRUSTED: return kTrustSubjectNotTrusted;
        default: return kTrustChaining;
    }
}

std::uint32_t StatusForTrust(std::uint32_t trust) {
    switch (trust) {
        case kTrustExplicitDistrust:
        case kTrustSubjectNotTrusted: return SignatureResult::kNotTrusted;
        default: return SignatureResult::kTrustFailed;
    }
}

// A list of what is accepted: SHA-1, MD5 and an unknown NID are all refused.
bool StrongDigest(int nid) { return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512; }

// Both steps on one descriptor. `organization` receives the signer's
// organisation when the trust step passed and it could be read.
SignatureResult CheckDescriptor(int fd, bool* organizationRead, std::string* organization) {
    *organizationRead = false;
    DescriptorReader reader(fd);
    Signature::TableLayout layout;
    std::string error;
    if (!Signature::LocateTable(reader, &layout, &error)) {
        return Failure(SignatureResult::kUnverifiable, kTrustBadFormat, 0);
    }
    std::vector<Signature::CertificateEntry> entries;
    if (layout.present && !Signature::ReadEntries(reader, layout, &entries, &error)) {
        return Failure(SignatureResult::kUnverifiable, kTrustBadFormat, 0);
    }
    // Points into entries, which must stay unchanged from here on. The first signature entry
    // decides; later ones are not looked at.
    const Signature::CertificateEntry* signature = nullptr;
    for (const auto& entry : entries) {
        if (entry.type == Signature::kEntrySignature) {
            signature = &entry;
            break;
        }
    }
    if (!signature) return Failure(SignatureResult::kNotSigned, kTrustNoSignature, kTrustNoSignature);

    // d2i_CMS_ContentInfo moves the pointer it is given, hence the separate der. It reads one
    // structure and leaves the bytes behind it alone, so the entry's padding is ignored.
    const unsigned char* der = signature->data.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(signature->data.size())));
    // Detached is required so that the bytes checked are the ones handed in from the file, not a
    // copy carried inside the signature.
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
        return Failure(SignatureResult::kUnverifiable, kTrustNoSignature, LastOpenSslError());
    }
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (!infos || sk_CMS_SignerInfo_num(infos) < 1) {
        return Failure(SignatureResult::kUnverifiable, kTrustNoSignature, LastOpenSslError());
    }
    // CMS_verify checks every signer, so each one's digest has to be on the list.
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        X509_ALGOR* digest = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, nullptr, &digest, nullptr);
        const ASN1_OBJECT* oid = nullptr;
        if (digest) X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
        if (!oid || !StrongDigest(OBJ_obj2nid(oid))) {
            return Failure(SignatureResult::kUnverifiable, kTrustNoSignature, 0);
        }
    }

    // The signed bytes, read through the descriptor that will be started.
    std::vector<std::uint8_t> content;
    std::uint64_t total = 0;
    // No difference wraps: LocateTable builds the ranges in file order with each end at or after
    // its begin.
    for (const auto& range : layout.signedRanges) total += range.end - range.begin;
    content.resize(total);
    std::uint64_t at = 0;
    for (const auto& range : layout.signedRanges) {
        if (!reader.ReadAt(range.begin, content.data() + at, range.end - range.begin)) {
            return Failure(SignatureResult::kTrustFailed, kTrustBadFormat, pf::GetLastError());
        }
        at += range.end - range.begin;
    }
    if (content.size() > 0x7FFFFFFF) return Failure(SignatureResult::kTrustFailed, kTrustBadFormat, 0);
    // Behind a buffer: CMS_verify copies a memory BIO into one of its own and
    // loses that copy when the signed data names a digest it cannot make.
    BioPtr data(BIO_new(BIO_f_buffer()));
    // Reads straight from content without copying, so content has to outlive the BIO chain.
    BioPtr memory(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!data || !memory) return Failure(SignatureResult::kTrustFailed, kTrustBadFormat, 0);
    // The chain takes over the memory BIO, and BIO_free_all on data then frees both; without
    // release it would be freed twice.
    BIO_push(data.get(), memory.release());

    // Signature and content digest first, so a changed byte is told apart from a chain problem.
    if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        // Peeked here because LastOpenSslError clears the queue, and the reason needs the full
        // code.
        unsigned long e = ERR_peek_last_error();
        std::uint32_t sys = LastOpenSslError();
        if (ERR_GET_REASON(e) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND) {
            return Failure(SignatureResult::kUnverifiable, kTrustNoSignature, sys);
        }
        return Failure(SignatureResult::kTrustFailed, kTrustBadDigest, sys);
    }
    // CMS_get0_signers is valid just after a successful CMS_verify, which ties each signer to its
    // certificate.
    std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeSignerStack>> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) < 1) {
        return Failure(SignatureResult::kUnverifiable, kTrustNoSignature, LastOpenSslError());
    }
    // Chain, usage and organisation are all judged on this one certificate; it belongs to cms and
    // lives as long as that.
    X509* leaf = sk_X509_value(signers.get(), 0);

    StorePtr store = MakeStore();
    if (!store) return Failure(SignatureResult::kTrustFailed, kTrustChaining, LastOpenSslError());
    // Certificates from the signature help to build the chain but are passed as untrusted, so they
    // can't act as its root. ctx borrows store and bundled; declared last, it is destroyed first.
    std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeX509Stack>> bundled(CMS_get1_certs(cms.get()));
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, bundled.get()) != 1) {
        return Failure(SignatureResult::kTrustFailed, kTrustChaining, LastOpenSslError());
    }
    if (X509_verify_cert(ctx.get()) != 1) {
        int chainError = X509_STORE_CTX_get_error(ctx.get());
        std::uint32_t trust = ChainErrorToTrust(chainError);
        ERR_clear_error();
        // systemError holds the X509 verification code here, not an entry of the error queue.
        return Failure(StatusForTrust(trust), trust, static_cast<std::uint32_t>(chainError));
    }
    // OpenSSL has no code-signing purpose, so the usage is checked here.
    const std::uint32_t extFlags = X509_get_extension_flags(leaf);
    // OpenSSL returns all bits set when a usage extension is absent. The EXFLAG_XKUSAGE test
    // therefore makes the extended usage mandatory, while a certificate without the key usage
    // extension passes that part.
    if (!(extFlags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) ||
        !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE)) {
        return Failure(SignatureResult::kTrustFailed, kTrustWrongUsage, 0);
    }

    X509_NAME* subject = X509_get_subject_name(leaf);
    // A certificate without an organisation is still trusted at this step; organizationRead stays
    // false and FullCheck turns that into kNoOrganization.
    int index = subject ? X509_NAME_get_index_by_NID(subject, NID_organizationName, -1) : -1;
    if (index >= 0) {
        ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        int length = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
        if (length >= 0 && utf8) {
            organization->assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
            if (organization->size() > 511) organization->resize(511);
            *organizationRead = true;
        }
        OPENSSL_free(utf8);
    }
    ERR_clear_error();
    SignatureResult ok;
    ok.status = SignatureResult::kTrusted;
    return ok;
}

int OpenExecutable(const char* path) {
    if (!path || !*path) return -1;
    pf::OpenMode mode;
    mode.read = true;
    mode.regularOnly = true;
    mode.disposition = pf::Disposition::OpenExisting;
    return pf::Open(path, mode);
}

// Adds the organisation to the trust check. A failed trust step is returned as it is, so the name
// of an untrusted signer is never compared.
SignatureResult FullCheck(int fd) {
    bool read = false;
    std::string organization;
    SignatureResult r = CheckDescriptor(fd, &read, &organization);
    if (r.status != SignatureResult::kTrusted) return r;
    if (!read) return Failure(SignatureResult::kNoOrganization, 0, 0);
    std::string expected = GetExpectedSignerOrganization();
    // CheckDescriptor keeps at most 511 bytes of a name, so an expected text of 512 bytes or more
    // never matches. Letter case makes no difference.
    if (expected.size() > 512) expected.resize(512);
    // Embedded zeros never pass for a shorter expected text.
    if (organization.size() != expected.size() || ::strncasecmp(organization.c_str(), expected.c_str(), 512) != 0) {
        return Failure(SignatureResult::kOtherOrganization, 0, 0);
    }
    return r;
}

}  // namespace

void SetExpectedSignerOrganization(const std::string& organization) {
    std::lock_guard<std::mutex> guard(GetSettings().lock);
    GetSettings().organization = organization;
}

std::string GetExpectedSignerOrganization() {
    std::lock_guard<std::mutex> guard(GetSettings().lock);
    return GetSettings().organization;
}

// Both paths change under one lock, so MakeStore never pairs an old one with a new one. Two empty
// strings bring back the default paths.
void SetTrustStore(const std::string& caFile, const std::string& caFolder) {
    std::lock_guard<std::mutex> guard(GetSettings().lock);
    GetSettings().caFile = caFile;
    GetSettings().caFolder = caFolder;
}

// Runs the trust step alone: a signer with another organisation, or none, still gives kTrusted.
SignatureResult VerifyTrust(const char* path) {
    int fd = OpenExecutable(path);
    if (fd < 0) return Failure(SignatureResult::kTrustFailed, 0, pf::GetLastError());
    bool read = false;
    std::string organization;
    SignatureResult r = CheckDescriptor(fd, &read, &organization);
    pf::Close(fd);
    return r;
}

// The status isn't needed, because read is set just after trust and usage have passed. A long name
// is cut and still returns true: with size 5, Example becomes Exam.
bool GetSignerOrganization(const char* path, char* buffer, std::size_t size) {
    int fd = OpenExecutable(path);
    if (fd < 0) return false;
    bool read = false;
    std::string organization;
    CheckDescriptor(fd, &read, &organization);
    pf::Close(fd);
    if (!read || !buffer || size == 0) return false;
    std::size_t n = organization.size() < size - 1 ? organization.size() : size - 1;
    std::memcpy(buffer, organization.data(), n);
    buffer[n] = '\0';
    return true;
}

SignatureResult VerifySignature(const char* path) {
    int fd = OpenExecutable(path);
    if (fd < 0) return Failure(SignatureResult::kTrustFailed, 0, pf::GetLastError());
    SignatureResult r = FullCheck(fd);
    pf::Close(fd);
    return r;
}

VerifiedExecutable::~VerifiedExecutable() {
    if (handle_ >= 0) pf::Close(handle_);
}

VerifiedExecutable::VerifiedExecutable(VerifiedExecutable&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)), result_(other.result_) {
    other.handle_ = -1;
}

VerifiedExecutable& VerifiedExecutable::operator=(VerifiedExecutable&& other) noexcept {
    // Without this test a self-assignment would close its own handle and then lose it.
    if (this != &other) {
        if (handle_ >= 0) pf::Close(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        result_ = other.result_;
        other.handle_ = -1;
    }
    return *this;
}

// Keeps the checked descriptor open in the object, so that later use reaches the file that was
// checked, even if the path has come to name another. It stays open after a failed check too, so
// callers have to look at the result.
VerifiedExecutable VerifiedExecutable::Open(const char* path) {
    VerifiedExecutable out;
    out.path_ = path ? path : "";
    out.handle_ = OpenExecutable(path);
    if (out.handle_ < 0) {
        out.result_ = Failure(SignatureResult::kTrustFailed, 0, pf::GetLastError());
        return out;
    }
    out.result_ = FullCheck(out.handle_);
    return out;
}

}  // namespace Corvane::Process
