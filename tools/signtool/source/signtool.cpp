/*
 * Rewrites an executable as its content, a table of typed entries and a footer. Signing and
 * setting data both load the whole file, split off the entries, change that list and store
 * everything again; reading data stops after the split. The content passes through unchanged and
 * the signature covers nothing else, so data entries can change without signing again.
 */
#include "signtool/signtool.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "base/signature/certificate_table.h"

namespace signtool {

namespace sig = Corvane::Signature;

namespace {

// Lets the table functions read the loaded bytes. It holds only a reference, so the vector must
// outlive the reader.
class MemoryReader : public sig::FileReader {
public:
    explicit MemoryReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override {
        // Comparing with the remainder avoids offset + size, which could wrap around; the first
        // test keeps the subtraction from going below zero. With 100 bytes, offset 90 and size 20,
        // 20 > 10 is refused.
        if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
        std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(offset + size), static_cast<std::uint8_t*>(buffer));
        return true;
    }

private:
    const std::vector<std::uint8_t>& bytes_;
};

// Returns false so that callers can report and leave in one statement. The oldest queued OpenSSL
// error, if any, is appended.
bool Fail(std::string* error, const std::string& text) {
    if (error) {
        *error = text;
        unsigned long e = ERR_get_error();
        if (e) {
            char buffer[256];
            ERR_error_string_n(e, buffer, sizeof buffer);
            *error += std::string(": ") + buffer;
        }
    }
    return false;
}

bool Load(const std::string& path, std::vector<std::uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// Splits a file into its signed content and its table entries.
bool Split(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>* content,
           std::vector<sig::CertificateEntry>* entries, std::string* error) {
    MemoryReader reader(file);
    sig::TableLayout layout;
    if (!sig::LocateTable(reader, &layout, error)) return false;
    // Store appends a table and footer without touching header fields, which is where a PE file
    // records its table.
    if (layout.isPe) return Fail(error, "PE files are not handled by this tool");
    if (!sig::ReadEntries(reader, layout, entries, error)) return false;
    // The content ends where an existing table starts, so the old table and footer are dropped
    // here and Store builds new ones.
    std::uint64_t end = layout.present ? layout.tableOffset : file.size();
    content->assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
}

bool Store(const std::string& path, const std::vector<std::uint8_t>& content,
           const std::vector<sig::CertificateEntry>& entries, std::string* error) {
    std::vector<std::uint8_t> out = content;
    std::vector<std::uint8_t> table;
    for (const auto& entry : entries) {
        std::vector<std::uint8_t> encoded = sig::EncodeEntry(entry.type, entry.data);
        table.insert(table.end(), encoded.begin(), encoded.end());
    }
    if (!table.empty()) {
        out.insert(out.end(), table.begin(), table.end());
        std::vector<std::uint8_t> footer = sig::EncodeFooter(content.size(), table.size());
        out.insert(out.end(), footer.begin(), footer.end());
    }
    struct stat st {};
    // The temporary file is created without execute bits, so it takes over the permissions of the
    // file it replaces.
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0755;
    // Placed beside the target so that the rename below stays within one filesystem and swaps the
    // file in one step.
    std::string temp = path + ".signing";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        if (!f) return Fail(error, "cannot write " + temp);
    }
    ::chmod(temp.c_str(), mode);
    if (std::rename(temp.c_str(), path.c_str()) != 0) return Fail(error, "cannot replace " + path);
    return true;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

// Frees the certificates along with the stack; SignFile hands over each one it pushes.
void FreeCerts(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

}  // namespace

bool SignFile(const std::string& path, const SignOptions& options, std::string* error) {
    std::vector<std::uint8_t> file, content;
    std::vector<sig::CertificateEntry> entries;
    if (!Load(path, &file)) return Fail(error, "cannot read " + path);
    if (!Split(file, &content, &entries, error)) return false;

    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> certBio(BIO_new_file(options.certificate.c_str(), "r"));
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> keyBio(BIO_new_file(options.key.c_str(), "r"));
    if (!certBio || !keyBio) return Fail(error, "cannot read the certificate or key");
    std::unique_ptr<X509, Deleter<X509, X509_free>> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) return Fail(error, "bad certificate or key");
    std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCerts>> chain(sk_X509_new_null());
    if (!options.chain.empty()) {
        std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> chainBio(BIO_new_file(options.chain.c_str(), "r"));
        if (!chainBio) return Fail(error, "cannot read " + options.chain);
        while (X509* c = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
        // The loop ends on a failed read, which queues an error even at the plain end of the file.
        // Left there, it would show up in a later, unrelated message from Fail.
        ERR_clear_error();
    }
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> data(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // Detached leaves the content out of the signature. Binary signs the bytes as they are,
    // without the line-ending conversion that would change a program's digest.
    std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>> cms(
        CMS_sign(cert.get(), key.get(), chain.get(), data.get(), CMS_DETACHED | CMS_BINARY));
    if (!cms) return Fail(error, "signing failed");
    unsigned char* der = nullptr;
    int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0) return Fail(error, "cannot encode the signature");
    sig::CertificateEntry signature;
    signature.type = sig::kEntrySignature;
    signature.data.assign(der, der + length);
    OPENSSL_free(der);

    // The new signature comes first, earlier ones are dropped and the rest keep their order: data,
    // old signature becomes new signature, data.
    std::vector<sig::CertificateEntry> table{signature};
    for (auto& e : entries) {
        if (e.type != sig::kEntrySignature) table.push_back(std::move(e));
    }
    return Store(path, content, table, error);
}

bool SetDownloadData(const std::string& path, const std::string& text, std::string* error) {
    std::vector<std::uint8_t> file, content;
    std::vector<sig::CertificateEntry> entries;
    if (!Load(path, &file)) return Fail(error, "cannot read " + path);
    if (!Split(file, &content, &entries, error)) return false;
    sig::CertificateEntry data;
    data.type = sig::kEntryDownloadData;
    data.data.assign(text.begin(), text.end());
    data.data.push_back(0);
    // An 18-byte text is 19 bytes with its zero and grows to 4096; a 5000-byte one stays at 5001.
    if (data.data.size() < 4096) data.data.resize(4096, 0);
    bool replaced = false;
    for (auto& e : entries) {
        if (e.type == sig::kEntryDownloadData) {
            // Changed in place to keep the entry order. Only the first match changes, the same one
            // ReadDownloadData returns.
            e.data = data.data;
            replaced = true;
            break;
        }
    }
    if (!replaced) entries.push_back(std::move(data));
    return Store(path, content, entries, error);
}

bool ReadDownloadData(const std::string& path, std::string* text, std::string* error) {
    std::vector<std::uint8_t> file, content;
    std::vector<sig::CertificateEntry> entries;
    text->clear();
    if (!Load(path, &file)) return Fail(error, "cannot read " + path);
    if (!Split(file, &content, &entries, error)) return false;
    for (const auto& e : entries) {
        if (e.type == sig::kEntryDownloadData) {
            // The count is bounded by the entry's size as well, so an entry without a zero byte is
            // returned whole.
            std::size_t n = 0;
            while (n < e.data.size() && e.data[n] != 0) ++n;
            text->assign(e.data.begin(), e.data.begin() + static_cast<std::ptrdiff_t>(n));
            return true;
        }
    }
    return true;
}

}  // namespace signtool
