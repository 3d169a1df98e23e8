/*
 * Reads a binary table of error messages in several locales. The header is followed by the list of
 * codes, then by locale entries of a four-byte tag and a block offset; a block holds one text
 * offset per code, counted from the block's own start. Validate checks a whole table before it is
 * used, the constructor indexes the codes, and GetMessage combines the code's index with the
 * selected block.
 */
#include "bootstrapper/error_string_table.h"

#include <set>

namespace Bootstrapper {
namespace {

constexpr std::uint64_t kHeaderSize = 12;
constexpr std::uint64_t kLocaleEntrySize = 8;

}  // namespace

bool ErrorStringTable::Validate(std::span<const std::uint8_t> table, std::string& reason)
{
    ByteReader reader(table);
    auto localeCount = reader.U32(4);
    auto codeCount = reader.U32(8);
    if (!localeCount || !codeCount) {
        reason = "truncated header";
        return false;
    }
    // With 2 codes the locale entries start at 12 + 8 = 20, and 3 locales need the 24 bytes from
    // there. The 64-bit arithmetic keeps huge counts from wrapping to a small size that would fit.
    const std::uint64_t entries = kHeaderSize + 4ull * *codeCount;
    if (!reader.Has(entries, kLocaleEntrySize * *localeCount)) {
        reason = "code or locale count does not fit the table";
        return false;
    }
    // Locales may share a block; the set has each distinct one checked once.
    std::set<std::uint32_t> blocks;
    for (std::uint32_t i = 0; i < *localeCount; ++i) {
        blocks.insert(*reader.U32(entries + i * kLocaleEntrySize + 4));
    }
    for (std::uint32_t block : blocks) {
        if (!reader.Has(block, 4ull * *codeCount)) {
            reason = "locale block out of range";
            return false;
        }
        for (std::uint32_t i = 0; i < *codeCount; ++i) {
            std::uint64_t text = static_cast<std::uint64_t>(block) + *reader.U32(block + 4ull * i);
            if (!reader.IsTerminatedText(text)) {
                reason = "message offset out of range";
                return false;
            }
        }
    }
    return true;
}

ErrorStringTable::ErrorStringTable(std::span<const std::uint8_t> table) : reader_(table)
{
    const ByteReader& reader = reader_;
    std::uint32_t codeCount = reader.U32(8).value_or(0);
    if (!reader.Has(kHeaderSize, 4ull * codeCount)) {
        codeCount = 0;
    }
    // The value stored is the code's position in the list, which is also its slot in each locale
    // block. A code listed twice keeps its last position.
    for (std::uint32_t i = 0; i < codeCount; ++i) {
        codes_[*reader.U32(kHeaderSize + 4ull * i)] = i;
    }
    localeEntries_ = static_cast<std::uint32_t>(kHeaderSize + 4ull * codeCount);
    // Must follow the assignment of localeEntries_, from which FindLocaleBlock reads.
    if (auto block = FindLocaleBlock("enUS")) {
        currentBlock_ = *block;
    }
}

// Compares the first four characters only, and the first matching entry wins; a shorter tag is
// refused because memcmp would read past its end.
std::optional<std::uint32_t> ErrorStringTable::FindLocaleBlock(std::string_view tag) const
{
    const ByteReader& reader = reader_;
    std::uint32_t localeCount = reader.U32(4).value_or(0);
    if (tag.size() < 4) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < localeCount; ++i) {
        std::uint64_t entry = localeEntries_ + static_cast<std::uint64_t>(i) * kLocaleEntrySize;
        if (!reader.Has(entry, kLocaleEntrySize)) {
            break;
        }
        if (std::memcmp(reader.data() + entry, tag.data(), 4) == 0) {
            return reader.U32(entry + 4);
        }
    }
    return std::nullopt;
}

const char* ErrorStringTable::GetMessage(std::uint32_t code) const
{
    // Loaded once, so the offset and the text come from the same block even if the locale changes
    // meanwhile.
    const std::int64_t block = currentBlock_.load();
    if (block == kNoBlock) {
        return nullptr;
    }
    auto found = codes_.find(code);
    if (found == codes_.end()) {
        return nullptr;
    }
    const ByteReader& reader = reader_;
    auto offset = reader.U32(static_cast<std::uint64_t>(block) + 4ull * found->second);
    if (!offset) {
        return nullptr;
    }
    std::uint64_t text = static_cast<std::uint64_t>(block) + *offset;
    if (!reader.IsTerminatedText(text)) {
        return nullptr;
    }
    return reinterpret_cast<const char*>(reader.data() + text);
}

}  // namespace Bootstrapper
