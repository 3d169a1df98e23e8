#pragma once
// Reader of one embedded error-text table ("AGT" or "BTS"): the message of
// each code in each locale, read in place.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bootstrapper/byte_reader.h"

namespace Bootstrapper {

class ErrorStringTable {
public:
    // Checks the whole layout: the counts fit, every offset lies inside the
    // bytes and every message is terminated. False gives the reason.
    static bool Validate(std::span<const std::uint8_t> table, std::string& reason);

    // Starts in "enUS" when the table has it. Use only a validated table.
    explicit ErrorStringTable(std::span<const std::uint8_t> table);

    // The start of a locale's block (exact, case-sensitive tag), or none.
    std::optional<std::uint32_t> FindLocaleBlock(std::string_view tag) const;
    // Relocalizing swaps only this, so readers on other threads see one locale.
    void SetCurrentBlock(std::uint32_t blockOffset) { currentBlock_ = blockOffset; }

    // The message of a code in the current locale, or none.
    const char* GetMessage(std::uint32_t code) const;

private:
    std::map<std::uint32_t, std::uint32_t> codes_;
    ByteReader reader_;
    static constexpr std::int64_t kNoBlock = -1;
    std::atomic<std::int64_t> currentBlock_{kNoBlock};
    std::uint32_t localeEntries_ = 0;
};

}  // namespace Bootstrapper
