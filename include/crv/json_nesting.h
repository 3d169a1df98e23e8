#pragma once
// One bound on the nesting of every JSON document the program reads. The
// reader descends one stack frame per array or object, so a document of a
// few hundred kilobytes of "[" would overflow the stack; shipped files nest
// 4 levels deep.

#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace crv {

inline constexpr unsigned kMaxJsonDepth = 128;

// Passes a reader's events on to another handler and ends the parse at the
// first array or object deeper than kMaxJsonDepth.
template <typename Inner>
class JsonNestingLimit {
public:
    explicit JsonNestingLimit(Inner& inner) : inner_(inner) {}

    bool TooDeep() const { return tooDeep_; }

    bool Null() { return inner_.Null(); }
    bool Bool(bool b) { return inner_.Bool(b); }
    bool Int(int i) { return inner_.Int(i); }
    bool Uint(unsigned i) { return inner_.Uint(i); }
    bool Int64(std::int64_t i) { return inner_.Int64(i); }
    bool Uint64(std::uint64_t i) { return inner_.Uint64(i); }
    bool Double(double d) { return inner_.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return inner_.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return inner_.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return inner_.Key(s, n, copy); }
    bool StartObject() { return Enter() && inner_.StartObject(); }
    bool EndObject(rapidjson::SizeType n) {
        --depth_;
        return inner_.EndObject(n);
    }
    bool StartArray() { return Enter() && inner_.StartArray(); }
    bool EndArray(rapidjson::SizeType n) {
        --depth_;
        return inner_.EndArray(n);
    }

private:
    bool Enter() {
        if (++depth_ <= kMaxJsonDepth) return true;
        tooDeep_ = true;
        return false;
    }

    Inner& inner_;
    unsigned depth_ = 0;
    bool tooDeep_ = false;
};

// Parses a whole text into handler under the bound. On failure error, when
// given, says why and where.
template <unsigned Flags, typename Handler>
bool ParseJsonNested(const char* text, std::size_t size, Handler& handler, std::string* error) {
    rapidjson::MemoryStream stream(text, size);
    JsonNestingLimit<Handler> limit(handler);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<Flags>(stream, limit);
    if (!result.IsError()) return true;
    if (error) {
        const std::string at = " at offset " + std::to_string(result.Offset());
        if (limit.TooDeep())
            *error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels" + at;
        else
            *error = std::string(rapidjson::GetParseError_En(result.Code())) + at;
    }
    return false;
}

}  // namespace crv
