/*
 * Reads a binary table of localised texts and answers lookups by key in the current locale. Load
 * clears the table, lets Index check and index the bytes, then picks a default locale from the
 * user's language and makes it current. Lookup, Format and FormatByteSize read through current_,
 * which points either into locales_ or to the built-in fallback record. The texts are views into
 * the loaded bytes, so those bytes must outlive the table's use of them. The font check is kept
 * apart and shared by all tables.
 */
#include "bootstrapper/string_table.h"

#include "bootstrapper/log.h"
#include "platform/locale.h"
#include "platform/resources.h"

#include <cstdio>
#include <mutex>

namespace Bootstrapper {
namespace {

// Index reads the header fields at offsets 8 to 31. The locale records follow directly, then the
// aliases, then one 16-bit name offset per key.
constexpr std::uint64_t kHeaderSize = 32;
constexpr std::uint64_t kLocaleRecordSize = 16;
constexpr std::uint64_t kAliasRecordSize = 8;

struct FontCheckSlot {
    std::mutex mutex;
    StringTable::FontCheck check;
};

FontCheckSlot& GetFontCheckSlot()
{
    static FontCheckSlot slot;
    return slot;
}

// "0x" and one to four hexadecimal digits.
bool ParseLanguageId(std::string_view text, std::uint16_t& out)
{
    // At most four digits get past this, so value stays within 0xFFFF and the cast below loses
    // nothing.
    if (text.size() < 3 || text.size() > 6 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return false;
    }
    unsigned value = 0;
    for (char c : text.substr(2)) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * 16 + digit;
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

// Has no texts, so every Lookup through it gives the key in braces.
const LocaleRecord& FallbackRecord()
{
    static const LocaleRecord record{"enUS", "", false, 0, 0, 0, {}};
    return record;
}

// A run of zero-terminated texts read one after the other.
class TextRun {
public:
    TextRun(const ByteReader& reader, std::uint64_t offset) : reader_(reader), offset_(offset) {}

    std::optional<std::string_view> Next()
    {
        auto text = reader_.Text(offset_);
        if (text) {
            // The extra one steps over the ending zero. After a failure the offset stays put, so
            // the next call fails as well.
            offset_ += text->size() + 1;
        }
        return text;
    }

private:
    const ByteReader& reader_;
    std::uint64_t offset_;
};

}  // namespace

StringTable& StringTable::Instance()
{
    // Never destroyed: texts may be asked for during exit.
    static StringTable* table = [] {
        auto* loaded = new StringTable;
        // The result is not needed: a refused table is left reset, with the fallback record
        // current.
        loaded->Load();
        return loaded;
    }();
    return *table;
}

StringTable::StringTable()
{
    Reset();
}

void StringTable::Reset()
{
    keys_.clear();
    aliases_.clear();
    fonts_.clear();
    locales_.clear();
    localeList_.clear();
    names_.clear();
    languageIds_.clear();
    defaultTag_.clear();
    current_ = &FallbackRecord();
    loaded_ = false;
}

bool StringTable::Load()
{
    auto bytes = platform::FindResource("STRINGS", "STRINGS.BIN");
    if (!bytes) {
        Reset();
        LogMain(LOG_ERROR, "Refused string table: resource missing");
        return false;
    }
    return Load(*bytes);
}

bool StringTable::Load(std::span<const std::uint8_t> bytes)
{
    Reset();
    ByteReader reader(bytes);
    std::string reason;
    // Index fills the members as it goes, so a refusal halfway needs the second Reset.
    if (!Index(reader, reason)) {
        Reset();
        LogMain(LOG_ERROR, "Refused string table: " + reason);
        return false;
    }
    loaded_ = true;
    // Must come before SetLocale, because it fills defaultTag_.
    SelectInitialLocale();
    SetLocale(defaultTag_);
    return true;
}

bool StringTable::Index(const ByteReader& reader, std::string& reason)
{
    auto idList = reader.U32(8);
    auto nativeList = reader.U32(12);
    auto englishList = reader.U32(16);
    auto fontList = reader.U32(20);
    auto keyCount = reader.U32(24);
    auto localeCount = reader.U16(28);
    auto aliasCount = reader.U16(30);
    if (!idList || !nativeList || !englishList || !fontList || !keyCount || !localeCount || !aliasCount) {
        reason = "truncated header";
        return false;
    }
    // With 3 locales, 2 aliases and 10 keys, aliases is 80, keyOffsets is 96 and the check needs
    // 116 bytes. That check is what allows the unchecked reads of locale, alias and key entries
    // below. The sums are 64-bit, so large counts cannot wrap.
    const std::uint64_t aliases = kHeaderSize + kLocaleRecordSize * *localeCount;
    const std::uint64_t keyOffsets = aliases + kAliasRecordSize * *aliasCount;
    if (!reader.Has(kHeaderSize, keyOffsets - kHeaderSize + 2ull * *keyCount)) {
        reason = "locale, alias or key count does not fit the table";
        return false;
    }

    std::vector<std::string_view> keyNames;
    for (std::uint32_t i = 0; i < *keyCount; ++i) {
        auto name = reader.Text(*reader.U16(keyOffsets + 2ull * i));
        if (!name) {
            reason = "key name out of range";
            return false;
        }
        keyNames.push_back(*name);
    }

    // Both lists run in step with the locale records, so each must give one name per locale, in
    // the same order.
    TextRun natives(reader, *nativeList);
    TextRun englishes(reader, *englishList);
    std::uint32_t idCount = 0;
    std::vector<LocaleRecord> records;
    for (std::uint16_t i = 0; i < *localeCount; ++i) {
        const std::uint64_t at = kHeaderSize + kLocaleRecordSize * i;
        LocaleRecord record;
        record.blockOffset = *reader.U32(at);
        record.tag = std::string(*reader.Field(at + 4, 5));
        record.region = std::string(*reader.Field(at + 9, 3));
        record.decimalComma = reader.data()[at + 12] != 0;
        record.firstLanguageId = reader.data()[at + 13];
        record.languageIdCount = reader.data()[at + 14];
        if (!reader.Has(record.blockOffset, 2ull * *keyCount)) {
            reason = "text block of " + record.tag + " out of range";
            return false;
        }
        std::vector<std::string_view> texts;
        texts.reserve(*keyCount);
        for (std::uint32_t k = 0; k < *keyCount; ++k) {
            // Offsets count from the start of the locale's block: with the block at 1000, key 3
            // has its offset at 1006, and a stored 40 means the text at 1040. Key order is the
            // same in each block, which lets one index serve all locales.
            auto text = reader.Text(static_cast<std::uint64_t>(record.blockOffset) +
                                    *reader.U16(record.blockOffset + 2ull * k));
            if (!text) {
                reason = "text of " + record.tag + " out of range";
                return false;
            }
            texts.push_back(*text);
        }
        auto native = natives.Next();
        auto english = englishes.Next();
        if (!native || !english) {
            reason = "locale name list out of range";
            return false;
        }
        idCount += record.languageIdCount;
        names_[record.tag] = LocaleNames{std::string(*native), std::string(*english)};
        record.texts = std::move(texts);
        localeList_.push_back(record.tag);
        records.push_back(std::move(record));
    }

    // One flat list serves all locales, and its length is the sum of their counts. The slices can
    // be checked only once that sum is known, hence the separate loop over records.
    TextRun ids(reader, *idList);
    for (std::uint32_t i = 0; i < idCount; ++i) {
        auto text = ids.Next();
        std::uint16_t id = 0;
        if (!text || !ParseLanguageId(*text, id)) {
            reason = "language identifier list damaged";
            return false;
        }
        languageIds_.push_back(id);
    }
    for (auto& record : records) {
        // SelectInitialLocale indexes languageIds_ without a check and relies on this. With 5
        // identifiers, first 2 and count 3 pass, first 3 and count 3 do not.
        if (record.firstLanguageId + record.languageIdCount > idCount) {
            reason = "language identifiers of " + record.tag + " out of range";
            return false;
        }
        std::string tag = record.tag;
        locales_[tag] = std::move(record);
    }

    for (std::uint16_t i = 0; i < *aliasCount; ++i) {
        const std::uint64_t at = aliases + kAliasRecordSize * i;
        const char* alias = reinterpret_cast<const char*>(reader.data() + at);
        // Both tags are four bytes with no ending zero: enGBenUS maps enGB to enUS.
        aliases_[std::string(alias, 4)] = std::string(alias + 4, 4);
    }

    for (std::uint32_t i = 0; i < *keyCount; ++i) {
        keys_[std::string(keyNames[i])] = i;
    }

    // Each entry is a tag, its font families and an empty text; an empty tag ends the list. Every
    // read moves on by at least one byte or fails, so the loops end on damaged data too.
    TextRun fonts(reader, *fontList);
    for (;;) {
        auto tag = fonts.Next();
        if (!tag) {
            reason = "font list damaged";
            return false;
        }
        if (tag->empty()) {
            break;
        }
        std::vector<std::string> families;
        for (;;) {
            auto family = fonts.Next();
            if (!family) {
                reason = "font list damaged";
                return false;
            }
            if (family->empty()) {
                break;
            }
            families.emplace_back(*family);
        }
        fonts_[std::string(*tag)] = std::move(families);
    }
    return true;
}

std::string StringTable::Lookup(std::string_view key) const
{
    auto found = keys_.find(key);
    // Loaded once, so the size check and the read use the same record even if SetLocale switches
    // meanwhile. The size check matters when the table has keys but no locales and the fallback
    // record is current.
    const LocaleRecord* current = current_.load();
    if (found == keys_.end() || found->second >= current->texts.size()) {
        return "{" + std::string(key) + "}";
    }
    return std::string(current->texts[found->second]);
}

// Understands %s, %d and %% only; other conversions are copied as they stand. Arguments are used
// in order, and their text is not scanned again for conversions.
std::string StringTable::Format(std::string_view key, std::initializer_list<FormatArg> args) const
{
    static constexpr std::size_t kLimit = 1023;
    const std::string format = Lookup(key);
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        char conversion = format[++i];
        if (conversion == '%') {
            out += '%';
        } else if (conversion == 's' || conversion == 'd') {
            // A conversion without an argument of its kind writes nothing.
            if (next != args.end()) {
                if (conversion == 's' && std::holds_alternative<std::string_view>(*next)) {
                    out += std::get<std::string_view>(*next);
                } else if (conversion == 'd' && std::holds_alternative<long long>(*next)) {
                    out += std::to_string(std::get<long long>(*next));
                }
                // Used up even when its kind did not match, so later arguments keep their places:
                // "%d of %s" with the texts a and b writes nothing for %d and b for %s.
                ++next;
            }
        } else {
            out += '%';
            out += conversion;
        }
    }
    if (out.size() > kLimit) {
        // out[cut] is the first byte dropped. If a three-byte character fills 1022 to 1024, byte
        // 1023 is a continuation, so cut moves to 1022 and the whole character goes.
        std::size_t cut = kLimit;
        // Never end inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        out.resize(cut);
    }
    return out;
}

// Never fails: it tries the tag, its alias (one step only), the default locale, enUS and then the
// fallback record. An alias whose target is not in the table falls through to the default.
const LocaleRecord& StringTable::FindLocale(std::string_view tag) const
{
    std::string key(tag);
    if (auto found = locales_.find(key); found != locales_.end()) {
        return found->second;
    }
    if (auto alias = aliases_.find(key); alias != aliases_.end()) {
        if (auto target = locales_.find(alias->second); target != locales_.end()) {
            return target->second;
        }
    }
    if (!defaultTag_.empty()) {
        if (auto found = locales_.find(defaultTag_); found != locales_.end()) {
            return found->second;
        }
    }
    if (auto found = locales_.find("enUS"); found != locales_.end()) {
        return found->second;
    }
    return FallbackRecord();
}

void StringTable::SetLocale(std::string_view tag)
{
    // The pointer stays good until the next Reset clears locales_.
    current_ = &FindLocale(tag);
}

void StringTable::SelectInitialLocale()
{
    SelectInitialLocale(platform::GetUserDefaultLangID());
}

void StringTable::SelectInitialLocale(std::uint16_t userLanguageId)
{
    // The low ten bits of a Windows language identifier are the primary language: 0x0C0A gives
    // 0x0A. Listed identifiers below 0x400 name a language without a region and match on that
    // alone.
    const std::uint16_t primary = userLanguageId & 0x3FF;
    std::string exact;
    std::string candidate;
    for (const auto& tag : localeList_) {
        const LocaleRecord& record = locales_.at(tag);
        for (unsigned i = 0; i < record.languageIdCount; ++i) {
            std::uint16_t id = languageIds_[record.firstLanguageId + i];
            if (id == userLanguageId) {
                exact = tag;
                break;
            }
            if (id < 0x400 && id == primary) {
                // The search goes on, since an exact match further down still wins; among several
                // of these the last one counts.
                candidate = tag;
            }
        }
        if (!exact.empty()) {
            break;
        }
    }
    // The default is found before it is set, so an empty result gives enUS.
    defaultTag_.clear();
    defaultTag_ = FindLocale(!exact.empty() ? exact : candidate).tag;
}

// Families are tried in stored order and the first one accepted is returned; the result is empty
// when the tag has no entry, no check is set or nothing is accepted. The lock is held during the
// check, so the check must not call this or SetFontCheck.
std::string StringTable::GetLocaleFont(std::string_view tag) const
{
    auto found = fonts_.find(std::string(tag));
    if (found == fonts_.end()) {
        return {};
    }
    auto& slot = GetFontCheckSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.check) {
        return {};
    }
    for (const auto& family : found->second) {
        if (slot.check(family)) {
            return family;
        }
    }
    return {};
}

void StringTable::SetFontCheck(FontCheck check)
{
    auto& slot = GetFontCheckSlot();
    std::lock_guard lock(slot.mutex);
    slot.check = std::move(check);
}

std::string StringTable::FormatByteSize(std::uint64_t bytes) const
{
    static constexpr const char* kUnitKeys[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Steps of 1000, not 1024, and the last unit takes whatever remains.
    while (value >= 1000.0 && unit < 4) {
        ++unit;
        value /= 1000.0;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    std::string number = buffer;
    const std::size_t point = number.find('.');
    if (point != std::string::npos) {
        // Cutting shortens the number as it grows: 1234567 gives 1.23, 12345678 is printed as
        // 12.35 and cut to 12.3, and 123456789 gives 123.
        if (point == 1) {
            number.resize(point + 3);
        } else if (point == 2) {
            number.resize(point + 2);
        } else {
            number.resize(point);
        }
    }
    std::string text = Format(kUnitKeys[unit], {std::string_view(number)});
    // Comes last because the cutting above looks for '.'.
    if (current_.load()->decimalComma) {
        ReplaceDecimalPoint(text);
    }
    return text;
}

void StringTable::ReplaceDecimalPoint(std::string& text)
{
    for (char& c : text) {
        if (c == '.') {
            c = ',';
        }
    }
}

}  // namespace Bootstrapper
