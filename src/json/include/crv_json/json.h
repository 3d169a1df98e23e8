#pragma once
// A read-only JSON document model over RapidJSON: objects keep their members
// in document order (duplicates included), numbers are read exactly from their
// text (integers as 64-bit values where they fit, the rest correctly rounded to
// double; one beyond double's range fails the parse), and a cast to
// the wrong kind raises json::Exception("Bad cast").

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace json {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& what) : std::runtime_error(what) {}
};

class Object;
class Array;

// One element of a parsed document. It shares ownership of the document, so
// copies stay valid after the original text and the parsed root are gone.
class UnknownElement {
public:
    UnknownElement();  // null

    bool IsNull() const { return value_->IsNull(); }
    bool IsString() const { return value_->IsString(); }
    bool IsNumber() const { return value_->IsNumber(); }
    bool IsBool() const { return value_->IsBool(); }
    bool IsObject() const { return value_->IsObject(); }
    bool IsArray() const { return value_->IsArray(); }

    // Each throws Exception("Bad cast") when the element is of another kind.
    std::string AsString() const;
    double AsNumber() const;
    bool AsBool() const;
    Object AsObject() const;
    Array AsArray() const;

    const rapidjson::Value& Raw() const { return *value_; }

private:
    friend class Object;
    friend class Array;
    friend bool Parse(std::string_view, UnknownElement&, std::string*);
    UnknownElement(std::shared_ptr<const rapidjson::Document> doc, const rapidjson::Value* value)
        : doc_(std::move(doc)), value_(value) {}

    std::shared_ptr<const rapidjson::Document> doc_;
    const rapidjson::Value* value_;
};

// An ordered list of named members.
class Object {
public:
    Object();  // empty

    std::size_t Size() const;
    bool Empty() const { return Size() == 0; }
    // The first member with exactly this name, if any.
    std::optional<UnknownElement> Find(std::string_view name) const;
    // Member i in document order (name and value).
    std::string_view NameAt(std::size_t i) const;
    UnknownElement ValueAt(std::size_t i) const;

private:
    friend class UnknownElement;
    Object(std::shared_ptr<const rapidjson::Document> doc, const rapidjson::Value* value)
        : doc_(std::move(doc)), value_(value) {}

    std::shared_ptr<const rapidjson::Document> doc_;
    const rapidjson::Value* value_;
};

class Array {
public:
    Array();  // empty

    std::size_t Size() const;
    bool Empty() const { return Size() == 0; }
    UnknownElement operator[](std::size_t i) const;

private:
    friend class UnknownElement;
    Array(std::shared_ptr<const rapidjson::Document> doc, const rapidjson::Value* value)
        : doc_(std::move(doc)), value_(value) {}

    std::shared_ptr<const rapidjson::Document> doc_;
    const rapidjson::Value* value_;
};

// Parses a whole text; false (and out untouched) when it is not valid JSON
// or nests arrays and objects deeper than crv::kMaxJsonDepth. error, when
// given, then says why.
bool Parse(std::string_view text, UnknownElement& out, std::string* error = nullptr);
// Parses a text whose root must be an object.
bool ParseObject(std::string_view text, Object& out, std::string* error = nullptr);

}  // namespace json
