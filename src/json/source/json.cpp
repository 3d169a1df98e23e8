#include "crv_json/json.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "crv/json_nesting.h"

namespace json {

namespace {

const rapidjson::Value& NullValue() {
    static const rapidjson::Value null;
    return null;
}

const rapidjson::Value& EmptyObjectValue() {
    static const rapidjson::Value object(rapidjson::kObjectType);
    return object;
}

const rapidjson::Value& EmptyArrayValue() {
    static const rapidjson::Value array(rapidjson::kArrayType);
    return array;
}

[[noreturn]] void BadCast() { throw Exception("Bad cast"); }

// The decimal exponent of the first significant digit of a number text that
// has one, saturated far beyond double's range. Only its sign is used: it
// tells an overflow from an underflow.
long long LeadingExponent(std::string_view t) {
    std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
    long long lead = 0;
    bool found = false;
    std::size_t intEnd = t.find_first_of(".eE", i);
    if (intEnd == std::string_view::npos) intEnd = t.size();
    long long place = static_cast<long long>(intEnd - i) - 1;  // exponent of the digit at i
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
        if (t[i] == '.') continue;
        if (t[i] != '0') {
            lead = place;
            found = true;
            break;
        }
        --place;
    }
    if (!found) return 0;
    std::size_t e = t.find_first_of("eE");
    if (e == std::string_view::npos) return lead;
    ++e;
    bool negative = false;
    if (e < t.size() && (t[e] == '+' || t[e] == '-')) negative = t[e++] == '-';
    long long exp = 0;
    for (; e < t.size(); ++e) {
        if (exp < 1000000000) exp = exp * 10 + (t[e] - '0');
    }
    return negative ? lead - exp : lead + exp;
}

// Builds the document from the reader's events, reading each number from its
// text: integers exactly as 64-bit values where they fit, the rest by
// std::from_chars (correctly rounded). The reader's own full-precision path
// is avoided on purpose: Debian's 1.1.0 reads out of bounds on long fractions.
// A number beyond double's range is refused, as the reader refuses 1e400
// itself; one too small for a double reads as zero of its sign.
class ExactNumbers {
public:
    explicit ExactNumbers(rapidjson::Document& doc) : doc_(doc) {}

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned i) { return doc_.Uint(i); }
    bool Int64(std::int64_t i) { return doc_.Int64(i); }
    bool Uint64(std::uint64_t i) { return doc_.Uint64(i); }
    bool Double(double d) { return doc_.Double(d); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
    bool StartObject() { return doc_.StartObject(); }
    bool EndObject(rapidjson::SizeType n) { return doc_.EndObject(n); }
    bool StartArray() { return doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { return doc_.EndArray(n); }

    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        std::string_view t(s, n);
        const char* end = s + n;
        bool negative = !t.empty() && t[0] == '-';
        if (t.find_first_of(".eE") == std::string_view::npos) {
            if (negative) {
                std::int64_t v = 0;
                auto r = std::from_chars(s, end, v);
                // "-0" keeps its sign, which only a double can carry.
                if (r.ec == std::errc() && r.ptr == end && v != 0) return doc_.Int64(v);
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(s, end, v);
                if (r.ec == std::errc() && r.ptr == end) return doc_.Uint64(v);
            }
        }
        double d = 0;
        auto r = std::from_chars(s, end, d);
        if (r.ptr != end) return false;
        if (r.ec == std::errc::result_out_of_range) {
            if (LeadingExponent(t) > 0) return false;
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return false;
        }
        return doc_.Double(d);
    }

private:
    rapidjson::Document& doc_;
};

}  // namespace

UnknownElement::UnknownElement() : value_(&NullValue()) {}

std::string UnknownElement::AsString() const {
    if (!value_->IsString()) BadCast();
    return std::string(value_->GetString(), value_->GetStringLength());
}

double UnknownElement::AsNumber() const {
    if (!value_->IsNumber()) BadCast();
    return value_->GetDouble();
}

bool UnknownElement::AsBool() const {
    if (!value_->IsBool()) BadCast();
    return value_->GetBool();
}

Object UnknownElement::AsObject() const {
    if (!value_->IsObject()) BadCast();
    return Object(doc_, value_);
}

Array UnknownElement::AsArray() const {
    if (!value_->IsArray()) BadCast();
    return Array(doc_, value_);
}

Object::Object() : value_(&EmptyObjectValue()) {}

std::size_t Object::Size() const { return value_->MemberCount(); }

std::optional<UnknownElement> Object::Find(std::string_view name) const {
    // Walk in document order rather than FindMember so the first of two
    // members with one name is the one found, whatever the library does.
    for (auto it = value_->MemberBegin(); it != value_->MemberEnd(); ++it) {
        if (std::string_view(it->name.GetString(), it->name.GetStringLength()) == name)
            return UnknownElement(doc_, &it->value);
    }
    return std::nullopt;
}

std::string_view Object::NameAt(std::size_t i) const {
    const auto& m = value_->MemberBegin()[static_cast<rapidjson::SizeType>(i)];
    return std::string_view(m.name.GetString(), m.name.GetStringLength());
}

UnknownElement Object::ValueAt(std::size_t i) const {
    return UnknownElement(doc_, &value_->MemberBegin()[static_cast<rapidjson::SizeType>(i)].value);
}

Array::Array() : value_(&EmptyArrayValue()) {}

std::size_t Array::Size() const { return value_->Size(); }

UnknownElement Array::operator[](std::size_t i) const {
    return UnknownElement(doc_, &(*value_)[static_cast<rapidjson::SizeType>(i)]);
}

bool Parse(std::string_view text, UnknownElement& out, std::string* error) {
    auto doc = std::make_shared<rapidjson::Document>();
    bool ok = false;
    auto generate = [&](rapidjson::Document& target) {
        ExactNumbers handler(target);
        ok = crv::ParseJsonNested<rapidjson::kParseNumbersAsStringsFlag>(text.data(), text.size(), handler, error);
        return ok;
    };
    doc->Populate(generate);
    if (!ok) return false;
    const rapidjson::Value* root = doc.get();
    out = UnknownElement(std::move(doc), root);
    return true;
}

bool ParseObject(std::string_view text, Object& out, std::string* error) {
    UnknownElement e;
    if (!Parse(text, e, error)) return false;
    if (!e.IsObject()) {
        if (error) *error = "not an object";
        return false;
    }
    out = e.AsObject();
    return true;
}

}  // namespace json
