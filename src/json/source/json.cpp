#include "crv_json/json.h"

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

bool Parse(std::string_view text, UnknownElement& out) {
    auto doc = std::make_shared<rapidjson::Document>();
    // Full precision reads numbers exactly as strtod would.
    doc->Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (doc->HasParseError()) return false;
    const rapidjson::Value* root = doc.get();
    out = UnknownElement(std::move(doc), root);
    return true;
}

bool ParseObject(std::string_view text, Object& out) {
    UnknownElement e;
    if (!Parse(text, e) || !e.IsObject()) return false;
    out = e.AsObject();
    return true;
}

}  // namespace json
