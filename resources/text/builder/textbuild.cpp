/*
 * Turns readable JSON tables into binary text tables held in memory. Build runs the steps in
 * order: ReadMetadata fixes the locales, keys and codes, ReadStrings and ReadErrors check the
 * texts against them and fill gaps from the source locale, and WriteStrings and WriteErrorTable
 * lay the result out through a Writer. The writers lean on what the readers have ensured, such as
 * tag lengths and one text per key. A step that finds bad input throws a Failure, which Build
 * turns into a message while leaving the caller's output untouched.
 */
#include "textbuild.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

namespace textbuild {
namespace {

// Carries a finished message from any depth up to Build. It does not derive from std::exception,
// so Build needs a separate handler for it.
struct Failure {
    std::string message;
};

[[noreturn]] void Fail(std::string message)
{
    throw Failure{std::move(message)};
}

// A file that cannot be opened gives nullopt, so the caller decides: ReadMetadata refuses it,
// while ReadStrings and ReadErrors treat the locale as having no texts yet. A file that opens but
// does not parse, even an empty one, ends the build.
std::optional<rapidjson::Document> ReadJson(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) {
        Fail(path.string() + ": offset " + std::to_string(document.GetErrorOffset()) + ": " +
             rapidjson::GetParseError_En(document.GetParseError()));
    }
    if (!document.IsObject()) {
        Fail(path.string() + ": not a JSON object");
    }
    return document;
}

std::string Str(const rapidjson::Value& value, const std::string& where)
{
    if (!value.IsString()) {
        Fail(where + ": not a string");
    }
    // Copying by length keeps an escaped zero character in the text, so the check below can find
    // it. Strings are written with a closing zero byte, and one inside would end the text early.
    std::string text(value.GetString(), value.GetStringLength());
    if (text.find('\0') != std::string::npos) {
        Fail(where + ": holds a zero byte");
    }
    return text;
}

const rapidjson::Value& Member(const rapidjson::Value& object, const char* name, const std::string& where)
{
    auto found = object.FindMember(name);
    if (found == object.MemberEnd()) {
        Fail(where + ": missing \"" + name + "\"");
    }
    return found->value;
}

const rapidjson::Value& Array(const rapidjson::Value& object, const char* name, const std::string& where)
{
    const auto& value = Member(object, name, where);
    if (!value.IsArray()) {
        Fail(where + ": \"" + name + "\" is not an array");
    }
    return value;
}

// Member name -> text, refusing duplicates.
std::map<std::string, std::string> TextObject(const rapidjson::Value& object, const std::string& where)
{
    if (!object.IsObject()) {
        Fail(where + ": not an object");
    }
    std::map<std::string, std::string> texts;
    // Indexed: comparing member iterators is ambiguous under C++20 rules.
    const auto members = object.MemberBegin();
    for (rapidjson::SizeType i = 0; i < object.MemberCount(); ++i) {
        const auto& member = members[i];
        std::string name(member.name.GetString(), member.name.GetStringLength());
        // RapidJSON keeps both members when a name is repeated, so a repeat shows up here as an
        // emplace that inserts nothing.
        if (!texts.emplace(name, Str(member.value, where + ": " + name)).second) {
            Fail(where + ": \"" + name + "\" given twice");
        }
    }
    return texts;
}

// The printf conversions of a text in order ("%s", "%d", "%%").
std::vector<std::string> Conversions(const std::string& text, const std::string& where)
{
    std::vector<std::string> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        if (i + 1 == text.size()) {
            Fail(where + ": a lone % at the end");
        }
        // Stepping over this character keeps the second % of %% from starting a conversion of its
        // own: "(%d%%)" gives %d and %%. A width as in "%5d" is refused at the 5.
        char c = text[++i];
        if (c != 's' && c != 'd' && c != '%') {
            Fail(where + ": conversion %" + std::string(1, c) + " is not allowed (only %s, %d and %%)");
        }
        found.push_back(std::string("%") + c);
    }
    return found;
}

// Collects the {...} stretches with their braces. A multiset ignores order but counts repeats, so
// a translation may swap {a} and {b}, while losing one of two {a} still shows as a difference.
std::multiset<std::string> Placeholders(const std::string& text)
{
    std::multiset<std::string> found;
    // The search resumes one character after the opening brace, not after the closing one, so "{a
    // {b}" yields both "{a {b}" and "{b}".
    for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
        auto close = text.find('}', open);
        if (close == std::string::npos) {
            break;
        }
        found.insert(text.substr(open, close - open + 1));
    }
    return found;
}

// Grows a byte buffer, storing numbers low byte first whatever the machine's own order. An offset
// not yet known is written as zero, its position is kept from Size(), and a Patch call fills it in
// once the target is placed.
class Writer {
public:
    std::vector<std::uint8_t> bytes;

    std::size_t Size() const { return bytes.size(); }
    void U8(unsigned v) { bytes.push_back(static_cast<std::uint8_t>(v)); }
    void U16(unsigned v)
    {
        U8(v & 0xFF);
        U8((v >> 8) & 0xFF);
    }
    // Takes 64 bits so that a size_t count arrives whole and can be refused instead of cut.
    // 0x12345678 becomes the bytes 78 56 34 12.
    void U32(std::uint64_t v)
    {
        if (v > 0xFFFFFFFFull) {
            Fail("table larger than 4 GiB");
        }
        for (int i = 0; i < 4; ++i) {
            U8(static_cast<unsigned>((v >> (8 * i)) & 0xFF));
        }
    }
    void Text(const std::string& text)
    {
        bytes.insert(bytes.end(), text.begin(), text.end());
        U8(0);
    }
    // Pads with zeros up to width and cuts anything longer. A text that fills the width gets no
    // closing zero: "Str" in width 4 ends in one, a four-character tag in width 4 does not.
    void Fixed(const std::string& text, std::size_t width)
    {
        for (std::size_t i = 0; i < width; ++i) {
            U8(i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
        }
    }
    void Align4()
    {
        while (bytes.size() % 4) {
            U8(0);
        }
    }
    // Overwrites two bytes that must already exist at that position and does not grow the buffer.
    // 65535 still fits; 65536 ends the build, with the message naming the part that grew too
    // large.
    void PatchU16(std::size_t at, std::uint64_t v, const std::string& what)
    {
        if (v > 0xFFFF) {
            Fail(what + " does not fit a 16-bit offset");
        }
        bytes[at] = static_cast<std::uint8_t>(v & 0xFF);
        bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void PatchU32(std::size_t at, std::uint64_t v)
    {
        if (v > 0xFFFFFFFFull) {
            Fail("table larger than 4 GiB");
        }
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
        }
    }
};

// The length counts bytes. The four-byte tag fields depend on it, since Fixed would pad a shorter
// tag and cut a longer one.
std::string Tag(const rapidjson::Value& value, const std::string& where)
{
    std::string tag = Str(value, where);
    if (tag.size() != 4) {
        Fail(where + ": locale tag \"" + tag + "\" is not four characters");
    }
    return tag;
}

struct Locale {
    std::string tag, native, english, region;
    std::vector<std::string> ids;
    bool decimalComma = false;
};

// What ReadMetadata takes from the locale file, in file order. The writers follow these vectors,
// so reordering an entry there changes the layout of the tables.
struct Metadata {
    std::string source;
    std::vector<std::string> keys;
    std::vector<Locale> locales;
    std::vector<std::pair<std::string, std::string>> aliases;
    std::vector<std::pair<std::string, std::vector<std::string>>> fonts;
    std::vector<std::pair<std::string, std::string>> errorLocales;  // entry tag, block tag
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> errorTables;
};

Metadata ReadMetadata(const std::filesystem::path& path)
{
    const std::string where = path.string();
    auto document = ReadJson(path);
    if (!document) {
        Fail(where + ": cannot be read");
    }
    Metadata meta;
    meta.source = Tag(Member(*document, "source_locale", where), where);
    for (const auto& key : Array(*document, "keys", where).GetArray()) {
        meta.keys.push_back(Str(key, where + ": keys"));
    }
    for (const auto& entry : Array(*document, "locales", where).GetArray()) {
        Locale locale;
        locale.tag = Tag(Member(entry, "tag", where), where);
        const std::string at = where + ": " + locale.tag;
        locale.native = Str(Member(entry, "native", at), at);
        locale.english = Str(Member(entry, "english", at), at);
        locale.region = Str(Member(entry, "region", at), at);
        // WriteStrings gives the region three bytes, so two characters at most leave room for the
        // closing zero.
        if (locale.region.size() > 2) {
            Fail(at + ": region longer than two characters");
        }
        const auto& comma = Member(entry, "decimal_comma", at);
        if (!comma.IsBool()) {
            Fail(at + ": decimal_comma is not a boolean");
        }
        locale.decimalComma = comma.GetBool();
        for (const auto& id : Array(entry, "language_ids", at).GetArray()) {
            locale.ids.push_back(Str(id, at));
        }
        meta.locales.push_back(std::move(locale));
    }
    for (const auto& entry : Array(*document, "aliases", where).GetArray()) {
        meta.aliases.emplace_back(Tag(Member(entry, "alias", where), where), Tag(Member(entry, "target", where), where));
    }
    for (const auto& entry : Array(*document, "fonts", where).GetArray()) {
        std::string tag = Tag(Member(entry, "locale", where), where);
        std::vector<std::string> families;
        for (const auto& family : Array(entry, "families", where).GetArray()) {
            families.push_back(Str(family, where + ": fonts " + tag));
            // In the written font list an empty string ends a locale's families, so an empty name
            // would cut that list short.
            if (families.back().empty()) {
                Fail(where + ": fonts " + tag + ": empty family name");
            }
        }
        meta.fonts.emplace_back(tag, std::move(families));
    }
    for (const auto& entry : Array(*document, "error_locales", where).GetArray()) {
        std::string tag = Tag(Member(entry, "tag", where), where);
        // Without "shares" an entry uses the block under its own tag. With it, several entries can
        // use one block: enGB sharing enUS gives the pair (enGB, enUS).
        std::string block = tag;
        if (entry.HasMember("shares")) {
            block = Tag(entry["shares"], where);
        }
        meta.errorLocales.emplace_back(tag, block);
    }
    for (const auto& entry : Array(*document, "error_tables", where).GetArray()) {
        std::string category = Str(Member(entry, "category", where), where);
        if (category.size() != 3) {
            Fail(where + ": category \"" + category + "\" is not three letters");
        }
        std::vector<std::uint32_t> codes;
        for (const auto& code : Array(entry, "codes", where).GetArray()) {
            if (!code.IsUint()) {
                Fail(where + ": " + category + ": codes must be unsigned numbers");
            }
            // The order is strict, so repeats are refused too: 700, 701 passes and 700, 700 does
            // not. ReadErrors needs this order for its binary search.
            if (!codes.empty() && code.GetUint() <= codes.back()) {
                Fail(where + ": " + category + ": codes must ascend");
            }
            codes.push_back(code.GetUint());
        }
        meta.errorTables.emplace_back(category, std::move(codes));
    }
    // These cross-checks wait until the lists are read, because the source tag and the alias
    // targets may name a locale at any position.
    std::set<std::string> tags;
    for (const auto& locale : meta.locales) {
        if (!tags.insert(locale.tag).second) {
            Fail(where + ": locale " + locale.tag + " listed twice");
        }
    }
    if (!tags.count(meta.source)) {
        Fail(where + ": source locale " + meta.source + " is not a locale");
    }
    for (const auto& [alias, target] : meta.aliases) {
        if (!tags.count(target)) {
            Fail(where + ": alias " + alias + " names no locale");
        }
    }
    std::set<std::string> keys(meta.keys.begin(), meta.keys.end());
    if (keys.size() != meta.keys.size()) {
        Fail(where + ": a key is listed twice");
    }
    return meta;
}

// Per locale, the texts in key order; falls back to the source locale.
std::map<std::string, std::vector<std::string>> ReadStrings(const std::filesystem::path& dir, const Metadata& meta,
                                                            std::vector<std::string>& untranslated)
{
    // Every file is loaded before any gap is filled, since the source locale can stand anywhere in
    // the list.
    std::map<std::string, std::map<std::string, std::string>> given;
    std::set<std::string> known(meta.keys.begin(), meta.keys.end());
    for (const auto& locale : meta.locales) {
        const auto path = dir / (locale.tag + ".json");
        auto document = ReadJson(path);
        auto& texts = given[locale.tag];
        if (document) {
            texts = TextObject(*document, path.string());
        }
        for (const auto& [key, text] : texts) {
            if (!known.count(key)) {
                Fail(path.string() + ": unknown key \"" + key + "\"");
            }
        }
    }
    const auto& source = given[meta.source];
    std::map<std::string, std::vector<std::string>> result;
    for (const auto& locale : meta.locales) {
        const auto& texts = given[locale.tag];
        auto& out = result[locale.tag];
        // One text is pushed per key, in key order, so a key's index is also the index of its text
        // in every locale. WriteStrings depends on this.
        for (const auto& key : meta.keys) {
            const std::string where = "strings/" + locale.tag + ".json: " + key;
            auto found = texts.find(key);
            auto english = source.find(key);
            if (found == texts.end()) {
                untranslated.push_back(where);
                out.push_back(english == source.end() ? std::string() : english->second);
                continue;
            }
            // The lists are compared in order because printf takes its arguments by position: "%s
            // %d" against "%d %s" is refused.
            if (english != source.end() && Conversions(found->second, where) != Conversions(english->second, where)) {
                Fail(where + ": printf conversions differ from " + meta.source);
            }
            // When the source has no such key the comparison above is skipped; this call still
            // refuses a conversion that is not allowed.
            Conversions(found->second, where);
            out.push_back(found->second);
        }
    }
    return result;
}

std::vector<std::uint8_t> WriteStrings(const Metadata& meta, const std::map<std::string, std::vector<std::string>>& texts)
{
    // Layout: a 32-byte head, 16 bytes per locale, 8 per alias, the key offsets, the key names,
    // one aligned text block per locale, then four string lists. With two locales and one alias
    // the key offsets start at 32 + 32 + 8 = 72.
    Writer w;
    w.Fixed("Str", 4);
    w.U32(1);
    const std::size_t listOffsets = w.Size();
    for (int i = 0; i < 4; ++i) {
        w.U32(0);
    }
    w.U32(meta.keys.size());
    // U16 would store 65536 as 0, so the counts are checked before they are written.
    if (meta.locales.size() > 0xFFFF || meta.aliases.size() > 0xFFFF) {
        Fail("too many locales or aliases");
    }
    w.U16(static_cast<unsigned>(meta.locales.size()));
    w.U16(static_cast<unsigned>(meta.aliases.size()));

    std::vector<std::size_t> blockFields;
    unsigned firstId = 0;
    for (const auto& locale : meta.locales) {
        blockFields.push_back(w.Size());
        w.U32(0);
        w.Fixed(locale.tag, 5);
        w.Fixed(locale.region, 3);
        w.U8(locale.decimalComma ? 1 : 0);
        // Both values get one byte. firstId is the number of identifiers before this locale:
        // counts of 200, 60 and 1 give 0, 200 and 260, and the third is refused.
        if (firstId > 0xFF || locale.ids.size() > 0xFF) {
            Fail("too many language identifiers");
        }
        w.U8(firstId);
        w.U8(static_cast<unsigned>(locale.ids.size()));
        w.U8(0);
        firstId += static_cast<unsigned>(locale.ids.size());
    }
    for (const auto& [alias, target] : meta.aliases) {
        w.Fixed(alias, 4);
        w.Fixed(target, 4);
    }
    const std::size_t keyOffsets = w.Size();
    for (std::size_t i = 0; i < meta.keys.size(); ++i) {
        w.U16(0);
    }
    for (std::size_t i = 0; i < meta.keys.size(); ++i) {
        // Key offsets count from the start of the table, so the locale and alias entries ahead of
        // them use up part of the 16-bit range.
        w.PatchU16(keyOffsets + 2 * i, w.Size(), "key name " + meta.keys[i]);
        w.Text(meta.keys[i]);
    }
    for (std::size_t l = 0; l < meta.locales.size(); ++l) {
        w.Align4();
        // Text offsets count from here, so the 16-bit limit applies to each locale's block alone.
        // With three keys the offsets fill 6 bytes: the first text is at 6, and if it is "OK" with
        // its closing zero, the second is at 9.
        const std::size_t block = w.Size();
        w.PatchU32(blockFields[l], block);
        const auto& localeTexts = texts.at(meta.locales[l].tag);
        for (std::size_t i = 0; i < localeTexts.size(); ++i) {
            w.U16(0);
        }
        for (std::size_t i = 0; i < localeTexts.size(); ++i) {
            w.PatchU16(block + 2 * i, w.Size() - block, "text block of " + meta.locales[l].tag);
            w.Text(localeTexts[i]);
        }
    }
    w.Align4();
    w.PatchU32(listOffsets, w.Size());
    // The locales must come in the same order as in the loop that summed firstId, or a locale's
    // index and count would select another's identifiers.
    for (const auto& locale : meta.locales) {
        for (const auto& id : locale.ids) {
            w.Text(id);
        }
    }
    w.PatchU32(listOffsets + 4, w.Size());
    for (const auto& locale : meta.locales) {
        w.Text(locale.native);
    }
    w.PatchU32(listOffsets + 8, w.Size());
    for (const auto& locale : meta.locales) {
        w.Text(locale.english);
    }
    w.PatchU32(listOffsets + 12, w.Size());
    for (const auto& [tag, families] : meta.fonts) {
        w.Text(tag);
        for (const auto& family : families) {
            w.Text(family);
        }
        // This empty string closes one locale's families; the one after the loop closes the whole
        // font list.
        w.Text("");
    }
    w.Text("");
    // bytes is a member of a local object, which a plain return would copy.
    return std::move(w.bytes);
}

using ErrorTexts = std::map<std::string, std::map<std::uint32_t, std::string>>;  // category -> code -> text

std::map<std::string, ErrorTexts> ReadErrors(const std::filesystem::path& dir, const Metadata& meta,
                                             std::vector<std::string>& untranslated)
{
    std::vector<std::string> blockTags;
    for (const auto& [tag, block] : meta.errorLocales) {
        if (std::find(blockTags.begin(), blockTags.end(), block) == blockTags.end()) {
            blockTags.push_back(block);
        }
    }
    if (std::find(blockTags.begin(), blockTags.end(), meta.source) == blockTags.end()) {
        Fail("error_locales: the source locale has no block");
    }
    std::map<std::string, ErrorTexts> given;
    for (const auto& tag : blockTags) {
        const auto path = dir / (tag + ".json");
        auto document = ReadJson(path);
        auto& texts = given[tag];
        if (!document) {
            continue;
        }
        // Indexed: comparing member iterators is ambiguous under C++20 rules.
        const auto members = (*document).MemberBegin();
        for (rapidjson::SizeType i = 0; i < (*document).MemberCount(); ++i) {
            const auto& member = members[i];
            std::string category(member.name.GetString(), member.name.GetStringLength());
            auto table = std::find_if(meta.errorTables.begin(), meta.errorTables.end(),
                                      [&](const auto& t) { return t.first == category; });
            if (table == meta.errorTables.end()) {
                Fail(path.string() + ": unknown category \"" + category + "\"");
            }
            if (texts.count(category)) {
                Fail(path.string() + ": category \"" + category + "\" given twice");
            }
            auto& codes = texts[category];
            for (const auto& [name, text] : TextObject(member.value, path.string() + ": " + category)) {
                const std::string where = path.string() + ": " + category + " " + name;
                std::uint32_t code = 0;
                // Ten digits at most keep std::stoull in range. Printing the number again refuses
                // other spellings: "0700" reads as 700, which prints as "700" and differs.
                // "4294967296" has ten digits but is one too large for 32 bits.
                bool digits = !name.empty() && name.size() <= 10 &&
                              std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
                if (digits) {
                    std::uint64_t value = std::stoull(name);
                    digits = value <= 0xFFFFFFFFull && std::to_string(value) == name;
                    code = static_cast<std::uint32_t>(value);
                }
                if (!digits || !std::binary_search(table->second.begin(), table->second.end(), code)) {
                    Fail(where + ": not a code of the table");
                }
                if (text.find_first_of("\r\n") != std::string::npos) {
                    Fail(where + ": a message must not hold a line break");
                }
                if (!codes.emplace(code, text).second) {
                    Fail(where + ": code given twice");
                }
            }
        }
    }
    // Placeholders must survive translation: the registry fills them by name.
    const auto& source = given[meta.source];
    // This runs before the gaps are filled, because an empty text put in for a missing source
    // message would make every translation with a placeholder seem to differ.
    for (const auto& [tag, categories] : given) {
        for (const auto& [category, codes] : categories) {
            auto sourceCodes = source.find(category);
            for (const auto& [code, text] : codes) {
                if (sourceCodes == source.end()) {
                    continue;
                }
                auto english = sourceCodes->second.find(code);
                if (english != sourceCodes->second.end() && Placeholders(text) != Placeholders(english->second)) {
                    Fail("errors/" + tag + ".json: " + category + " " + std::to_string(code) +
                         ": placeholders differ from " + meta.source);
                }
            }
        }
    }
    for (const auto& tag : blockTags) {
        for (const auto& [category, codes] : meta.errorTables) {
            for (std::uint32_t code : codes) {
                // This may add a category to the source's own map. The source reference stays
                // valid, because std::map does not move its elements on insertion.
                auto& texts = given[tag][category];
                if (texts.count(code)) {
                    continue;
                }
                untranslated.push_back("errors/" + tag + ".json: " + category + " " + std::to_string(code));
                auto sourceCodes = source.find(category);
                std::string fallback;
                if (sourceCodes != source.end()) {
                    if (auto english = sourceCodes->second.find(code); english != sourceCodes->second.end()) {
                        fallback = english->second;
                    }
                }
                // A code the source lacks too gets an empty text. Other blocks get the same result
                // whether the source's gap is filled before or after theirs.
                texts[code] = fallback;
            }
        }
    }
    return given;
}

std::vector<std::uint8_t> WriteErrorTable(const Metadata& meta, const std::string& category,
                                          const std::vector<std::uint32_t>& codes,
                                          const std::map<std::string, ErrorTexts>& texts)
{
    // Layout: a 12-byte head, 4 bytes per code, 8 bytes per error locale, then the message blocks.
    // With three codes and two locales the first block starts at 12 + 12 + 16 = 40.
    Writer w;
    w.Fixed(category, 4);
    w.U32(meta.errorLocales.size());
    w.U32(codes.size());
    for (std::uint32_t code : codes) {
        w.U32(code);
    }
    // A shared block is written once, so the offset field of each entry that uses it is
    // remembered: enUS and enGB both naming enUS give two fields with one start.
    std::map<std::string, std::vector<std::size_t>> entryFields;
    std::vector<std::string> blockOrder;
    for (const auto& [tag, block] : meta.errorLocales) {
        w.Fixed(tag, 4);
        entryFields[block].push_back(w.Size());
        w.U32(0);
        if (std::find(blockOrder.begin(), blockOrder.end(), block) == blockOrder.end()) {
            blockOrder.push_back(block);
        }
    }
    for (const auto& block : blockOrder) {
        w.Align4();
        const std::size_t start = w.Size();
        for (std::size_t field : entryFields[block]) {
            w.PatchU32(field, start);
        }
        const auto& messages = texts.at(block).at(category);
        for (std::size_t i = 0; i < codes.size(); ++i) {
            w.U32(0);
        }
        for (std::size_t i = 0; i < codes.size(); ++i) {
            // Offsets count from the block's start and take 32 bits each, so with three codes the
            // first message is at 12.
            w.PatchU32(start + 4 * i, w.Size() - start);
            w.Text(messages.at(codes[i]));
        }
    }
    return std::move(w.bytes);
}

}  // namespace

Sources SourcesIn(const std::filesystem::path& dir)
{
    return {dir / "locales.json", dir / "strings", dir / "errors"};
}

bool Build(const Sources& sources, Output& out, std::string& error)
{
    try {
        // Filled apart from out, so a failure halfway leaves the caller's output as it was.
        Output result;
        const Metadata meta = ReadMetadata(sources.locales);
        auto strings = ReadStrings(sources.stringsDir, meta, result.untranslated);
        result.strings = WriteStrings(meta, strings);
        auto errors = ReadErrors(sources.errorsDir, meta, result.untranslated);
        for (const auto& [category, codes] : meta.errorTables) {
            result.errorTables.emplace_back(category, WriteErrorTable(meta, category, codes, errors));
        }
        out = std::move(result);
        return true;
    } catch (const Failure& failure) {
        error = failure.message;
    } catch (const std::exception& e) {
        // Covers errors thrown by the standard library, such as running out of memory, so they end
        // in a message too.
        error = e.what();
    }
    return false;
}

}  // namespace textbuild
