#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "game/vaxo/key.h"
#include "game/vaxo/psvheader.h"

namespace vaxo {

enum PSVFieldFlags : uint32_t {
    PSV_FIELD_REQUIRED = 1,         // column in the header and a value in every row
    PSV_FIELD_ANY_ENCODING = 2,     // a text field reads a column of any type
    PSV_FIELD_ALWAYS_FORMAT = 4,    // format the value even when it is the default
    PSV_FIELD_REQUIRED_COLUMN = 8,  // column in the header; cells may be empty
    PSV_FIELD_NO_DEFAULT = 16,      // without a column, rows leave the member alone
};

namespace internal {

// Cell readers and writers, one per member type.
bool ParsePSVCell(std::string& out, std::string_view cell, const PSVHeader::Column& column);
bool ParsePSVCell(std::vector<std::string>& out, std::string_view cell, const PSVHeader::Column& column);
bool ParsePSVCell(bool& out, std::string_view cell, const PSVHeader::Column& column);
bool ParsePSVCell(Key& out, std::string_view cell, const PSVHeader::Column& column);
bool ParsePSVCell(uint32_t& out, std::string_view cell, const PSVHeader::Column& column);
bool ParsePSVCell(uint64_t& out, std::string_view cell, const PSVHeader::Column& column);
std::string FormatPSVCell(const std::string& v, const PSVHeader::Column& column);
std::string FormatPSVCell(const std::vector<std::string>& v, const PSVHeader::Column& column);
std::string FormatPSVCell(bool v, const PSVHeader::Column& column);
std::string FormatPSVCell(const Key& v, const PSVHeader::Column& column);
std::string FormatPSVCell(uint32_t v, const PSVHeader::Column& column);
std::string FormatPSVCell(uint64_t v, const PSVHeader::Column& column);

template <class T>
struct PSVTypeTraits;
template <>
struct PSVTypeTraits<std::string> {
    static constexpr uint32_t width = 0;
    static constexpr PSVColumnEncoding encoding = PSV_COLUMN_STRING;
};
template <>
struct PSVTypeTraits<std::vector<std::string>> {
    static constexpr uint32_t width = 0;
    static constexpr PSVColumnEncoding encoding = PSV_COLUMN_STRING;
};
template <>
struct PSVTypeTraits<bool> {
    static constexpr uint32_t width = 1;
    static constexpr PSVColumnEncoding encoding = PSV_COLUMN_DEC;
};
template <>
struct PSVTypeTraits<Key> {
    static constexpr uint32_t width = 16;
    static constexpr PSVColumnEncoding encoding = PSV_COLUMN_HEX;
};
template <>
struct PSVTypeTraits<uint32_t> {
    static constexpr uint32_t width = 4;
    static constexpr PSVColumnEncoding encoding = PSV_COLUMN_DEC;
};
template <>
struct PSVTypeTraits<uint64_t> {
    static constexpr uint32_t width = 8;
    static constexpr PSVColumnEncoding encoding = PSV_COLUMN_DEC;
};

bool IsPSVCompatible(const std::string*, const PSVHeader::Column& c, uint32_t flags);
bool IsPSVCompatible(const std::vector<std::string>*, const PSVHeader::Column& c, uint32_t flags);
bool IsPSVCompatible(const bool*, const PSVHeader::Column& c, uint32_t flags);
bool IsPSVCompatible(const Key*, const PSVHeader::Column& c, uint32_t flags);
bool IsPSVCompatible(const uint32_t*, const PSVHeader::Column& c, uint32_t flags);
bool IsPSVCompatible(const uint64_t*, const PSVHeader::Column& c, uint32_t flags);

// One column binder. The entry is passed untyped; the typed binders below
// know their member.
class PSVFieldBase {
public:
    PSVFieldBase(std::string fieldName, uint32_t fieldFlags) : name(std::move(fieldName)), flags(fieldFlags) {}
    virtual ~PSVFieldBase() = default;
    // An empty cell stores the default value.
    virtual bool Parse(std::string_view cell, const PSVHeader::Column& column, void* entry) = 0;
    virtual std::string Format(const PSVHeader::Column& column, const void* entry) const = 0;
    virtual bool IsCompatible(const PSVHeader::Column& column) const = 0;
    virtual uint32_t GetDefaultWidth() const = 0;
    virtual PSVColumnEncoding GetDefaultEncoding() const = 0;
    virtual bool IsDefault(const void* entry) const = 0;

    std::string name;
    uint32_t flags;
    int32_t column = -1;
    uint8_t seen = 0;
};

template <class Entry, class T>
class PSVField final : public PSVFieldBase {
public:
    PSVField(std::string fieldName, T Entry::*member, uint32_t fieldFlags, T def)
        : PSVFieldBase(std::move(fieldName), fieldFlags), m_member(member), m_default(std::move(def))
    {
    }
    bool Parse(std::string_view cell, const PSVHeader::Column& c, void* entry) override
    {
        T& m = static_cast<Entry*>(entry)->*m_member;
        if (cell.empty()) {
            m = m_default;
            return true;
        }
        if (!ParsePSVCell(m, cell, c))
            return false;
        seen = 1;
        return true;
    }
    std::string Format(const PSVHeader::Column& c, const void* entry) const override
    {
        if (IsDefault(entry) && !(flags & PSV_FIELD_ALWAYS_FORMAT))
            return std::string();
        return FormatPSVCell(static_cast<const Entry*>(entry)->*m_member, c);
    }
    bool IsCompatible(const PSVHeader::Column& c) const override
    {
        return IsPSVCompatible(static_cast<const T*>(nullptr), c, flags);
    }
    uint32_t GetDefaultWidth() const override { return PSVTypeTraits<T>::width; }
    PSVColumnEncoding GetDefaultEncoding() const override { return PSVTypeTraits<T>::encoding; }
    bool IsDefault(const void* entry) const override
    {
        return static_cast<const Entry*>(entry)->*m_member == m_default;
    }

private:
    T Entry::*m_member;
    T m_default;
};

// A text column handed to a setter instead of stored in a member.
template <class Entry>
class PSVFieldGetSet final : public PSVFieldBase {
public:
    using Getter = std::function<std::string(const Entry&)>;
    using Setter = std::function<bool(Entry&, const std::string&)>;
    PSVFieldGetSet(std::string fieldName, Getter getter, Setter setter, uint32_t fieldFlags)
        : PSVFieldBase(std::move(fieldName), fieldFlags), m_getter(std::move(getter)), m_setter(std::move(setter))
    {
    }
    bool Parse(std::string_view cell, const PSVHeader::Column&, void* entry) override
    {
        if (!cell.empty())
            seen = 1;
        return m_setter(*static_cast<Entry*>(entry), std::string(cell));
    }
    std::string Format(const PSVHeader::Column&, const void* entry) const override
    {
        return m_getter(*static_cast<const Entry*>(entry));
    }
    bool IsCompatible(const PSVHeader::Column& c) const override { return c.encoding == PSV_COLUMN_STRING; }
    uint32_t GetDefaultWidth() const override { return 0; }
    PSVColumnEncoding GetDefaultEncoding() const override { return PSV_COLUMN_STRING; }
    bool IsDefault(const void* entry) const override { return m_getter(*static_cast<const Entry*>(entry)).empty(); }

private:
    Getter m_getter;
    Setter m_setter;
};

// The shared part of every PSV reader: header, comments, directives, binding
// and the splitting of rows into cells.
class PSVReaderWriterBase {
public:
    PSVReaderWriterBase() = default;
    virtual ~PSVReaderWriterBase() = default;
    PSVReaderWriterBase(const PSVReaderWriterBase&) = delete;
    PSVReaderWriterBase& operator=(const PSVReaderWriterBase&) = delete;

    // 0: a data row split into cells; 1: consumed; 2: error (logged).
    int ParseLine(std::string_view line);
    const PSVHeader& GetHeader() const { return m_header; }
    uint32_t GetLineNumber() const { return m_lineNumber; }

    void AddPostHeaderHook(std::function<bool(const PSVHeader&)> hook) { m_hooks.push_back(std::move(hook)); }
    // At the end of input: runs the hooks if no data row has run them (a header without rows).
    bool RunHooksAtEnd();

protected:
    virtual bool BindColumns();
    // Fills the entry from the current row's cells.
    int ParseRow(std::string_view line, void* entry);
    void ResetHeader() { m_header.Reset(); }

    std::vector<std::unique_ptr<PSVFieldBase>> m_fields;

private:
    bool RunHooks();

    PSVHeader m_header;
    std::string m_fileName = "(unknown)";
    uint32_t m_lineNumber = 0;
    std::vector<std::string_view> m_cells;
    std::vector<std::function<bool(const PSVHeader&)>> m_hooks;
    bool m_hooksRun = false;
    uint32_t m_rows = 0;
};

bool ReadPSVLine(std::istream& in, std::string& line);

}  // namespace internal

// Reads PSV text into a list of entries.
template <class Entry>
class PSVReaderWriter : public internal::PSVReaderWriterBase {
public:
    template <class T>
    void AddField(const char* name, T Entry::*member, uint32_t flags, T def = T())
    {
        m_fields.push_back(std::make_unique<internal::PSVField<Entry, T>>(name, member, flags, std::move(def)));
    }
    void AddGetSetField(const char* name, typename internal::PSVFieldGetSet<Entry>::Getter getter,
                        typename internal::PSVFieldGetSet<Entry>::Setter setter, uint32_t flags)
    {
        m_fields.push_back(
            std::make_unique<internal::PSVFieldGetSet<Entry>>(name, std::move(getter), std::move(setter), flags));
    }

    // 0: the entry holds a data row; 1: consumed; 2: error.
    int ParseLine(std::string_view line, Entry& entry) { return ParseRow(line, &entry); }

    // Appends one entry per data row; false at the first error (earlier rows stay).
    template <class List>
    bool Load(std::istream& in, List& entries)
    {
        ResetHeader();
        std::string line;
        while (internal::ReadPSVLine(in, line)) {
            Entry entry{};
            const int r = ParseLine(line, entry);
            if (r == 0)
                entries.push_back(std::move(entry));
            else if (r == 2)
                return false;
        }
        return RunHooksAtEnd();
    }
};

}  // namespace vaxo
