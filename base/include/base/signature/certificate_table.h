#pragma once
// The certificate table of an executable: entries of type 2 (the code
// signature, a DER CMS SignedData) and type 5 (per-download data), each
//   u32 length (of the whole entry, header included), u16 revision, u16 type, data
// one directly after the other. The table never lies in the signed range.
//
// A PE file names its table in its security directory; its signed ranges are
// every byte but the checksum, the directory entry and the table. Any other
// file ends in a footer, right behind the table:
//   8 bytes "CRVCTBL1", u64 table offset, u64 table size (little-endian)
// and its signed range is every byte before the table.

#include <cstdint>
#include <string>
#include <vector>

namespace Corvane::Signature {

enum : std::uint16_t { kEntrySignature = 2, kEntryDownloadData = 5 };
enum : std::uint16_t { kEntryRevision = 0x0200 };

inline constexpr char kFooterMagic[8] = {'C', 'R', 'V', 'C', 'T', 'B', 'L', '1'};
inline constexpr std::size_t kFooterSize = 24;
inline constexpr std::size_t kEntryHeaderSize = 8;

struct CertificateEntry {
    std::uint64_t dataOffset = 0;  // file offset of the entry's data
    std::uint16_t type = 0;
    std::vector<std::uint8_t> data;
};

// A byte range [begin, end) of the file.
struct Range {
    std::uint64_t begin;
    std::uint64_t end;
};

struct TableLayout {
    bool present = false;
    bool isPe = false;
    std::uint64_t tableOffset = 0;
    std::uint64_t tableSize = 0;
    // What the signature covers, in file order.
    std::vector<Range> signedRanges;
};

// Reads a file through an open descriptor.
class FileReader {
public:
    virtual ~FileReader() = default;
    virtual std::uint64_t Size() const = 0;
    virtual bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const = 0;
};

// Finds the table. False with `error` set when the file cannot be read or its
// table is malformed (a footer's table that does not fill its room exactly, a
// PE table that starts among the headers or beyond the file); true with
// present = false when the file has no table.
bool LocateTable(const FileReader& file, TableLayout* layout, std::string* error);
// Reads the entries of a located table until their lengths reach its size
// (the last one in full, also when the size ends inside it); false on an
// entry that cannot be read, with the entries read before it kept.
bool ReadEntries(const FileReader& file, const TableLayout& layout, std::vector<CertificateEntry>* entries,
                 std::string* error);

// Builds an entry's bytes: header, data, and zeros up to a multiple of 8.
std::vector<std::uint8_t> EncodeEntry(std::uint16_t type, const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> EncodeFooter(std::uint64_t tableOffset, std::uint64_t tableSize);

}  // namespace Corvane::Signature
