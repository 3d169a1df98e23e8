// The signature check on arbitrary file bytes: the table, the signature entry
// and the signed ranges it leads to, through to the CMS check and the chain.
// The seeds are signed by a leaf of the root below, so the fuzzer starts from
// files that pass. Of a file that passes, every signed range must count (one
// changed byte in any of them fails it) and the per-download data must not.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/process/process.h"
#include "base/signature/certificate_table.h"

namespace {

namespace sig = Corvane::Signature;
namespace Process = Corvane::Process;

// The root the seeds were signed under (valid for a hundred years).
const char kRoot[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkDCCATWgAwIBAgIUJ2vF48ilcFbBS625aUBolf9z7DYwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJRnV6eiBSb290MCAXDTI2MTIyNzExMjQ1MloYDzIxMjYxMjAz\n"
    "MTEyNDUyWjAUMRIwEAYDVQQDDAlGdXp6IFJvb3QwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAARVGTb2g5J6V2qCkEbRqXVuUUXFoS20+M09mPl4A0lYRF9TDOIT8uaY\n"
    "CfOMYYukob6cVlQJYrfS/mMfQs32+s7+o2MwYTAdBgNVHQ4EFgQUW2ehuGA/R5NW\n"
    "8esdPcomai5sanYwHwYDVR0jBBgwFoAUW2ehuGA/R5NW8esdPcomai5sanYwDwYD\n"
    "VR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwCgYIKoZIzj0EAwIDSQAwRgIh\n"
    "AIkBvGgzN9UtNcqZNLP8OssUs7QzDjLGcn4+YvWIgqRXAiEAjnu7KK6vFc078qyT\n"
    "FFJ/57UXomb4PHWamMvuuGX+pdA=\n"
    "-----END CERTIFICATE-----\n";

// A file in memory, checked by its /proc path as the launcher checks a path.
class MemoryFile {
public:
    explicit MemoryFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    void Set(const std::uint8_t* data, std::size_t size) {
        if (::ftruncate(fd_, 0) != 0) std::abort();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    const std::string& Path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

class MemoryReader final : public sig::FileReader {
public:
    explicit MemoryReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override {
        if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
        if (size) std::memcpy(buffer, bytes_.data() + offset, size);
        return true;
    }

private:
    const std::vector<std::uint8_t>& bytes_;
};

std::uint32_t Check(MemoryFile& file, const std::vector<std::uint8_t>& bytes) {
    file.Set(bytes.data(), bytes.size());
    const std::uint32_t status = Process::VerifySignature(file.Path().c_str()).status;
    if (status > Process::SignatureResult::kOtherOrganization) std::abort();
    return status;
}

bool Signed(std::uint64_t at, const sig::TableLayout& layout) {
    for (const auto& range : layout.signedRanges)
        if (at >= range.begin && at < range.end) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static MemoryFile* file = [] {
        static MemoryFile root("root"), checked("checked");
        root.Set(reinterpret_cast<const std::uint8_t*>(kRoot), sizeof kRoot - 1);
        Process::SetTrustStore(root.Path(), "");
        return &checked;
    }();
    std::vector<std::uint8_t> bytes(data, data + size);
    if (Check(*file, bytes) != Process::SignatureResult::kTrusted) return 0;

    MemoryReader reader(bytes);
    sig::TableLayout layout;
    std::vector<sig::CertificateEntry> entries;
    std::string error;
    if (!sig::LocateTable(reader, &layout, &error) || !layout.present || !sig::ReadEntries(reader, layout, &entries, &error))
        std::abort();
    for (const auto& range : layout.signedRanges) {
        if (range.end <= range.begin) continue;
        const std::uint64_t at = range.begin + size % (range.end - range.begin);
        bytes[at] ^= 0x01;
        if (Check(*file, bytes) == Process::SignatureResult::kTrusted) std::abort();
        bytes[at] ^= 0x01;
    }
    for (const auto& entry : entries) {
        if (entry.type != sig::kEntryDownloadData || entry.data.empty() || Signed(entry.dataOffset, layout)) continue;
        bytes[entry.dataOffset] ^= 0x01;
        if (Check(*file, bytes) != Process::SignatureResult::kTrusted) std::abort();
        bytes[entry.dataOffset] ^= 0x01;
    }
    return 0;
}
