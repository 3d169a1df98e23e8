// Reads the certificate table of arbitrary file bytes (footer or PE security
// directory) and the per-download data in it: every range found must lie in
// the file, and the data's text must parse or be refused without a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/signature/certificate_table.h"
#include "crv_json/json.h"

namespace {

namespace sig = Corvane::Signature;

class MemoryReader final : public sig::FileReader {
public:
    MemoryReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override {
        if (offset > size_ || size > size_ - offset) return false;
        if (size) std::memcpy(buffer, data_ + offset, size);
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MemoryReader file(data, size);
    sig::TableLayout layout;
    std::string error;
    if (!sig::LocateTable(file, &layout, &error)) return 0;
    if (!layout.present) return 0;
    // A PE table's size may reach past the file (its entries then stop
    // where the file does); its start may not.
    if (layout.tableOffset > size) std::abort();
    const std::uint64_t tableEnd = layout.tableOffset + layout.tableSize;
    std::uint64_t previous = 0;
    for (const auto& range : layout.signedRanges) {
        // In file order, inside the file, and never over the table.
        if (range.begin < previous || range.end < range.begin || range.end > size) std::abort();
        if (range.begin < tableEnd && range.end > layout.tableOffset) std::abort();
        previous = range.end;
    }
    std::vector<sig::CertificateEntry> entries;
    if (!sig::ReadEntries(file, layout, &entries, &error)) return 0;
    for (const auto& entry : entries) {
        if (entry.dataOffset < layout.tableOffset || entry.dataOffset + entry.data.size() > size) std::abort();
        if (entry.type != sig::kEntryDownloadData) continue;
        // The per-download text runs up to the first zero byte of the entry.
        const auto end = std::find(entry.data.begin(), entry.data.end(), 0);
        const std::string text(entry.data.begin(), end);
        json::Object object;
        json::ParseObject(text, object);
    }
    return 0;
}
