// Set and delete on any bytes as a hive file, whatever kind of node the key
// and the value are there (object, array, text, number, literal, duplicate,
// missing, or a hive that does not parse). A change that succeeds is what a
// query then reads; one that is refused changes nothing; and no other value
// of the hive is touched either way.
//
// Input: four lines (the key, the value name, another key and another value
// name; names hold no zero byte, as the system's API takes them), one byte
// choosing the changes (bit 0 set, bit 1 delete afterwards), the value's
// type byte and its data up to the next line end, then the hive's text.
#include "platform/registry.h"
#include "fuzz_hive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>


namespace {

namespace reg = platform::registry;

const std::string& HiveFile() { return FuzzHiveFile("crv-fuzz-registry-writes-"); }

bool NextLine(std::string_view& input, std::string* line)
{
    const auto end = input.find('\n');
    if (end == std::string_view::npos) return false;
    *line = std::string(input.substr(0, end));
    input.remove_prefix(end + 1);
    return true;
}

bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

struct Read {
    std::uint32_t status = 0, type = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const Read& other) const
    {
        return status == other.status && type == other.type && data == other.data;
    }
};

Read Query(const std::string& key, const std::string& name)
{
    Read r;
    r.status = reg::QueryValue(reg::Hive::CurrentUser, key, name, &r.type, &r.data);
    if (r.status != reg::kStatusSuccess && r.status != reg::kStatusNotFound) std::abort();
    if (r.status != reg::kStatusSuccess) r.type = 0, r.data.clear();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(bytes), size);
    std::string key, name, otherKey, otherName, value;
    if (!NextLine(input, &key) || !NextLine(input, &name) || !NextLine(input, &otherKey) ||
        !NextLine(input, &otherName) || input.size() < 2)
        return 0;
    for (const std::string* text : {&key, &name, &otherKey, &otherName})
        if (text->find('\0') != std::string::npos) return 0;
    const unsigned changes = static_cast<unsigned char>(input[0]);
    const std::uint32_t type = static_cast<unsigned char>(input[1]);
    input.remove_prefix(2);
    if (!NextLine(input, &value)) return 0;
    {
        std::ofstream out(HiveFile(), std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    const bool sameValue = SameName(key, otherKey) && SameName(name, otherName);
    const Read other = Query(otherKey, otherName);

    if (changes & 1) {
        const Read before = Query(key, name);
        const std::uint32_t status = reg::SetValue(reg::Hive::CurrentUser, key, name, type, value.data(), value.size());
        const Read after = Query(key, name);
        if (status == reg::kStatusSuccess) {
            if (after.status != reg::kStatusSuccess || after.type != type ||
                after.data != std::vector<std::uint8_t>(value.begin(), value.end()))
                std::abort();
        } else if (status == reg::kStatusBadKey || status == reg::kStatusBadDatabase) {
            if (!(after == before)) std::abort();
        } else {
            std::abort();
        }
        if (!sameValue && !(Query(otherKey, otherName) == other)) std::abort();
    }
    if (changes & 2) {
        const Read before = Query(key, name);
        const std::uint32_t status = reg::DeleteValue(reg::Hive::CurrentUser, key, name);
        const Read after = Query(key, name);
        if (status == reg::kStatusSuccess) {
            if (after.status != reg::kStatusNotFound) std::abort();
        } else if (status == reg::kStatusNotFound || status == reg::kStatusBadKey || status == reg::kStatusBadDatabase) {
            if (!(after == before)) std::abort();
        } else {
            std::abort();
        }
        if (!sameValue && (changes & 1) == 0 && !(Query(otherKey, otherName) == other)) std::abort();
    }
    return 0;
}
