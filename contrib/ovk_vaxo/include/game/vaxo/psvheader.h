#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo {

enum PSVColumnEncoding : uint32_t { PSV_COLUMN_STRING = 1, PSV_COLUMN_DEC = 2, PSV_COLUMN_HEX = 3 };

// The parsed header of a PSV table: typed columns and "##" directives.
class PSVHeader {
public:
    struct Column {
        std::string name;
        PSVColumnEncoding encoding = PSV_COLUMN_STRING;
        uint32_t index = 0;
        uint32_t width = 0;
    };
    struct Directive {
        std::string name;
        std::vector<std::string> values;
        uint32_t GetNumValues() const { return static_cast<uint32_t>(values.size()); }
    };

    // Header, comment or directive line; false refuses the line.
    bool ParseLine(std::string_view line);
    // Forgets the columns; directives stay.
    void Reset();
    bool Exists() const { return m_exists; }
    // Marks the header as present with no columns (a comment before the header line).
    void SetEmpty();

    uint32_t GetColumnCount() const { return static_cast<uint32_t>(m_columns.size()); }
    const Column& GetColumn(uint32_t index) const { return m_columns[index]; }
    size_t GetDirectiveCount() const { return m_directives.size(); }
    const Directive& GetDirective(size_t index) const { return m_directives[index]; }
    const Directive* FindDirective(const char* name) const;
    // Directives whose name begins with "tag-"; stores at most capacity names.
    size_t GetTagDirectiveNames(const char** names, size_t capacity) const;

private:
    bool ParseColumns(std::string_view line);
    bool ParseDirective(std::string_view line);

    std::vector<Directive> m_directives;
    std::vector<Column> m_columns;
    bool m_exists = false;
};

}  // namespace vaxo
