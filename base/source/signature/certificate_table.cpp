/*
 * Finds the certificate table of an executable, reads its entries and encodes new ones.
 * LocateTable fills a TableLayout, from the security directory of a PE file or else from a footer
 * at the file's end, and ReadEntries then walks the table this layout describes, so it has to run
 * second. The layout also carries the byte ranges a signature covers, which leave out the table
 * itself. EncodeEntry and EncodeFooter write the same little-endian fields that the readers take
 * apart.
 */
#include "base/signature/certificate_table.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace Corvane::Signature {

namespace {

// Reads a little-endian number of up to 8 bytes, starting from the highest byte: 50 45 00 00 gives
// 0x4550.
std::uint64_t Le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void PutLe(std::vector<std::uint8_t>* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Copies the text before returning, so callers may pass a local buffer, and a null error is
// allowed.
bool Fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

// The PE route: the security directory names the table; the checksum and
// the directory entry itself are outside the signed range, as is the table.
bool LocatePe(const FileReader& file, TableLayout* layout, std::string* error) {
    const std::uint64_t size = file.Size();
    std::uint8_t dos[64];
    if (!file.ReadAt(0, dos, sizeof dos)) return Fail(error, "Failed to read DOS header in file");
    const std::uint64_t ntOffset = Le(dos + 60, 4);
    std::uint8_t nt[248];
    // ntOffset comes from the file: comparing it with size first keeps the subtraction from
    // wrapping below zero.
    if (ntOffset > size || size - ntOffset < sizeof nt || !file.ReadAt(ntOffset, nt, sizeof nt)) {
        return Fail(error, "Failed to read NT header from file");
    }
    if (Le(nt, 4) != 0x4550) {
        char text[96];
        std::snprintf(text, sizeof text, "Header signature doesn't match expected value (expected: 0x4550, got: %llx)",
                      static_cast<unsigned long long>(Le(nt, 4)));
        return Fail(error, text);
    }
    const std::uint64_t magic = Le(nt + 24, 2);
    // PE32+ moves the data directories 16 bytes further.
    const std::uint64_t dirOffset = magic == 0x20b ? 168 : 152;
    std::uint8_t dirBytes[8];
    if (ntOffset + dirOffset + 8 > size || !file.ReadAt(ntOffset + dirOffset, dirBytes, 8)) {
        return Fail(error, "Failed to read NT header from file");
    }
    const std::uint64_t tableOffset = Le(dirBytes, 4);
    const std::uint64_t tableSize = Le(dirBytes + 4, 4);
    layout->isPe = true;
    // No table is a success here, with isPe set, so that LocateTable can go on to look for a
    // footer.
    if (tableOffset == 0 || tableSize == 0) {
        layout->present = false;
        return true;
    }
    const std::uint64_t checksum = ntOffset + 88;
    const std::uint64_t directory = ntOffset + dirOffset;
    // The signed ranges run in file order around the table: one that starts
    // among the headers would overlap them.
    if (tableOffset < directory + 8) return Fail(error, "Certificate table overlaps the file headers");
    if (tableOffset > size) return Fail(error, "Failed to seek to certificate data directory in file");
    layout->present = true;
    layout->tableOffset = tableOffset;
    layout->tableSize = tableSize;
    // With ntOffset 128 in a PE32+ file the checksum is at 216 and the directory entry at 296, so
    // the ranges are 0 to 216, 220 to 296 and 304 to the table.
    layout->signedRanges = {{0, checksum}, {checksum + 4, directory}, {directory + 8, tableOffset}};
    // Whatever follows the table is signed too, so nothing can be added
    // behind it unnoticed.
    const std::uint64_t tableEnd = tableSize < size - tableOffset ? tableOffset + tableSize : size;
    // A table size reaching past the file is clamped to its end and adds no range. With size 1000,
    // offset 900 and table size 60, bytes 960 to 1000 are added.
    if (tableEnd < size) layout->signedRanges.push_back({tableEnd, size});
    return true;
}

}  // namespace

bool LocateTable(const FileReader& file, TableLayout* layout, std::string* error) {
    *layout = TableLayout{};
    const std::uint64_t size = file.Size();
    std::uint8_t head[2] = {};
    // A short file or a failed read just means the PE route is not taken.
    if (size >= 64 && file.ReadAt(0, head, 2) && head[0] == 'M' && head[1] == 'Z') {
        // A PE file may still carry a footer table; the security directory wins.
        if (!LocatePe(file, layout, error)) return false;
        if (layout->present) return true;
    }
    if (size < kFooterSize) {
        layout->present = false;
        return true;
    }
    std::uint8_t footer[kFooterSize];
    if (!file.ReadAt(size - kFooterSize, footer, sizeof footer)) return Fail(error, "Failed to read file");
    if (std::memcmp(footer, kFooterMagic, sizeof kFooterMagic) != 0) {
        layout->present = false;
        return true;
    }
    const std::uint64_t tableOffset = Le(footer + 8, 8);
    const std::uint64_t tableSize = Le(footer + 16, 8);
    const std::uint64_t room = size - kFooterSize;
    // The table must fill the space up to the footer exactly: with room 1000 and offset 900 the
    // size has to be 100. Subtracting after the first comparison avoids a sum of two file values
    // that could overflow.
    if (tableOffset > room || tableSize != room - tableOffset || tableSize < kEntryHeaderSize) {
        return Fail(error, "Certificate table footer does not match the file");
    }
    layout->isPe = false;
    layout->present = true;
    layout->tableOffset = tableOffset;
    layout->tableSize = tableSize;
    layout->signedRanges = {{0, tableOffset}};
    return true;
}

// On failure the entries read before the bad one stay in the list.
bool ReadEntries(const FileReader& file, const TableLayout& layout, std::vector<CertificateEntry>* entries,
                 std::string* error) {
    entries->clear();
    if (!layout.present) return true;
    std::uint64_t position = 0;
    const std::uint64_t size = file.Size();
    // An entry is read in full wherever the file holds its bytes, also when
    // the table's size ends inside it.
    while (position < layout.tableSize) {
        std::uint8_t header[kEntryHeaderSize];
        if (layout.tableOffset + position > size || size - layout.tableOffset - position < kEntryHeaderSize ||
            !file.ReadAt(layout.tableOffset + position, header, sizeof header)) {
            return Fail(error, "Failed to read certificate header from file");
        }
        const std::uint64_t length = Le(header, 4);
        // A length of 0 would also keep position from moving, and the loop would never end.
        if (length < kEntryHeaderSize) {
            const std::string text =
                "Certificate data is present, but invalid. Executable contents may have been modified after "
                "certificates were embedded. offset=" + std::to_string(position) + ", expected header size=" +
                std::to_string(kEntryHeaderSize) + ", parsed header size=" + std::to_string(length);
            return Fail(error, text.c_str());
        }
        const std::uint64_t dataOffset = layout.tableOffset + position + kEntryHeaderSize;
        // Data beyond the file: nothing is allocated for it.
        if (length > size - layout.tableOffset - position) {
            char text[80];
            std::snprintf(text, sizeof text, "Failed to read certificate data from file at offset %llx",
                          static_cast<unsigned long long>(dataOffset));
            return Fail(error, text);
        }
        CertificateEntry entry;
        entry.type = static_cast<std::uint16_t>(Le(header + 6, 2));
        entry.dataOffset = dataOffset;
        // The data still includes the zero padding that EncodeEntry counts into the length.
        entry.data.resize(length - kEntryHeaderSize);
        if (!entry.data.empty() && !file.ReadAt(entry.dataOffset, entry.data.data(), entry.data.size())) {
            char text[80];
            std::snprintf(text, sizeof text, "Failed to read certificate data from file at offset %llx",
                          static_cast<unsigned long long>(dataOffset));
            return Fail(error, text);
        }
        entries->push_back(std::move(entry));
        position += length;
    }
    return true;
}

// The stored length is the padded one, so ReadEntries lands on the next entry by adding it. With
// an 8-byte header, 13 bytes of data make 21, rounded up to 24, and 3 zeros follow the data.
std::vector<std::uint8_t> EncodeEntry(std::uint16_t type, const std::vector<std::uint8_t>& data) {
    std::size_t length = kEntryHeaderSize + data.size();
    std::size_t padded = (length + 7) & ~static_cast<std::size_t>(7);
    std::vector<std::uint8_t> out;
    out.reserve(padded);
    PutLe(&out, padded, 4);
    PutLe(&out, kEntryRevision, 2);
    PutLe(&out, type, 2);
    out.insert(out.end(), data.begin(), data.end());
    out.resize(padded, 0);
    return out;
}

// LocateTable reads the offset at byte 8 and the size at byte 16, and accepts the footer just when
// it directly follows the table.
std::vector<std::uint8_t> EncodeFooter(std::uint64_t tableOffset, std::uint64_t tableSize) {
    std::vector<std::uint8_t> out(kFooterMagic, kFooterMagic + sizeof kFooterMagic);
    PutLe(&out, tableOffset, 8);
    PutLe(&out, tableSize, 8);
    return out;
}

}  // namespace Corvane::Signature
