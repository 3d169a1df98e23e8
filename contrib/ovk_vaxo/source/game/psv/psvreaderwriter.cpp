/*
 * Turns lines of a pipe-separated table into entries, one typed field at a time. The ParsePSVCell,
 * FormatPSVCell and IsPSVCompatible overloads define how each value type is read, written and
 * matched to a column encoding. PSVReaderWriterBase takes the first lines as header, binds
 * registered fields to columns by name, runs the header hooks once and then hands cells to the
 * fields row by row. ParseLine and ParseRow share one result code: 0 for a row, 1 for a line
 * consumed without a row, 2 for an error.
 */
#include "game/vaxo/psvreaderwriter.h"

#include <algorithm>
#include <cstring>

#include "ovk/base/util.h"
#include "util/contract.h"
#include "util/log.h"

namespace vaxo::internal {

namespace {

const char kCategory[] = "PSVReaderWriter";

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\r' || c == '\f' || c == '\n';
}

// Shared by the 32-bit and 64-bit overloads. An empty cell gives 0, and out is not changed on
// failure. With wrap set, a decimal too large for 64 bits is reduced modulo 2^64 instead of being
// refused.
bool ParseNumber(uint64_t& out, std::string_view cell, const PSVHeader::Column& column, uint32_t maxBytes, bool wrap)
{
    uint64_t v = 0;
    if (column.encoding == PSV_COLUMN_HEX) {
        // Hex is written in whole bytes, so the digit count must be even and may not exceed twice
        // the smaller of column width and type size. For width 4 and maxBytes 4 that is 8 digits;
        // "00ff" gives 255 and "fff" is refused.
        if ((cell.size() & 1) != 0 || cell.size() > 2 * static_cast<size_t>(std::min(column.width, maxBytes)))
            return false;
        for (char c : cell) {
            const int h = ovk::HexDigitValue(c);
            if (h < 0)
                return false;
            v = v << 4 | static_cast<uint64_t>(h);
        }
    } else {
        for (char c : cell) {
            if (c < '0' || c > '9')
                return false;
            const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
            // Since v stays below 2^32 when wrap is off, v * 10 + 9 cannot overflow 64 bits before
            // this test.
            if (!wrap && next >= (uint64_t{1} << 32))
                return false;
            v = next;
        }
    }
    out = v;
    return true;
}

std::string LowerHex(uint64_t v)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    // Testing at the end of the loop makes zero come out as "0" rather than as an empty string.
    do {
        s.insert(s.begin(), d[v & 15]);
        v >>= 4;
    } while (v);
    return s;
}

}  // namespace

bool ParsePSVCell(std::string& out, std::string_view cell, const PSVHeader::Column&)
{
    out.assign(cell);
    return true;
}

// Splits on runs of whitespace, so an empty or blank cell gives an empty list and no empty words
// are produced.
bool ParsePSVCell(std::vector<std::string>& out, std::string_view cell, const PSVHeader::Column&)
{
    out.clear();
    size_t p = 0;
    while (p < cell.size()) {
        while (p < cell.size() && IsSpace(cell[p]))
            ++p;
        const size_t start = p;
        while (p < cell.size() && !IsSpace(cell[p]))
            ++p;
        if (p > start)
            out.emplace_back(cell.substr(start, p - start));
    }
    return true;
}

// Decimal columns take exactly "0" or "1"; other encodings take the word lists below in upper or
// lower case. An empty cell is refused either way.
bool ParsePSVCell(bool& out, std::string_view cell, const PSVHeader::Column& column)
{
    if (column.encoding == PSV_COLUMN_DEC) {
        if (cell == "0" || cell == "1") {
            out = cell == "1";
            return true;
        }
        return false;
    }
    std::string lower(cell);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    static const char* const yes[] = {"true", "t", "1", "yes", "y", "enable", "enabled", "on"};
    static const char* const no[] = {"false", "f", "0", "no", "n", "disable", "disabled", "off"};
    for (const char* w : yes)
        if (lower == w) {
            out = true;
            return true;
        }
    for (const char* w : no)
        if (lower == w) {
            out = false;
            return true;
        }
    return false;
}

bool ParsePSVCell(Key& out, std::string_view cell, const PSVHeader::Column& column)
{
    if (cell.size() / 2 > column.width)
        return false;
    Key k;
    // The whole cell has to be consumed as hex. Parsing into a local key leaves out untouched when
    // it is not.
    if (k.ParseHex(cell.data(), cell.size()) != cell.size())
        return false;
    out = k;
    return true;
}

bool ParsePSVCell(uint32_t& out, std::string_view cell, const PSVHeader::Column& column)
{
    uint64_t v = 0;
    if (!ParseNumber(v, cell, column, 4, false))
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool ParsePSVCell(uint64_t& out, std::string_view cell, const PSVHeader::Column& column)
{
    return ParseNumber(out, cell, column, 8, true);
}

std::string FormatPSVCell(const std::string& v, const PSVHeader::Column&) { return v; }

// Joins with single spaces; the list overload of ParsePSVCell gets the same words back as long as
// none is empty or contains whitespace.
std::string FormatPSVCell(const std::vector<std::string>& v, const PSVHeader::Column&)
{
    std::string s;
    for (const std::string& w : v) {
        if (!s.empty())
            s += ' ';
        s += w;
    }
    return s;
}

std::string FormatPSVCell(bool v, const PSVHeader::Column& column)
{
    if (column.encoding == PSV_COLUMN_DEC)
        return v ? "1" : "0";
    return v ? "true" : "false";
}

std::string FormatPSVCell(const Key& v, const PSVHeader::Column&) { return v.ToString(); }

std::string FormatPSVCell(uint32_t v, const PSVHeader::Column& column)
{
    return column.encoding == PSV_COLUMN_HEX ? LowerHex(v) : std::to_string(v);
}

std::string FormatPSVCell(uint64_t v, const PSVHeader::Column& column)
{
    return column.encoding == PSV_COLUMN_HEX ? LowerHex(v) : std::to_string(v);
}

// The pointer argument is unused and serves only to select the overload by value type.
// PSV_FIELD_ANY_ENCODING lets a text field bind to a numeric column as well.
bool IsPSVCompatible(const std::string*, const PSVHeader::Column& c, uint32_t flags)
{
    return c.encoding == PSV_COLUMN_STRING || (flags & PSV_FIELD_ANY_ENCODING);
}

bool IsPSVCompatible(const std::vector<std::string>*, const PSVHeader::Column& c, uint32_t flags)
{
    return c.encoding == PSV_COLUMN_STRING || (flags & PSV_FIELD_ANY_ENCODING);
}

bool IsPSVCompatible(const bool*, const PSVHeader::Column& c, uint32_t)
{
    return c.encoding == PSV_COLUMN_STRING || c.encoding == PSV_COLUMN_DEC;
}

bool IsPSVCompatible(const Key*, const PSVHeader::Column& c, uint32_t)
{
    // A hex width counts bytes, so it must lie between one byte and the largest key.
    return c.encoding == PSV_COLUMN_HEX && c.width >= 1 && c.width <= Key::MAX_SIZE;
}

bool IsPSVCompatible(const uint32_t*, const PSVHeader::Column& c, uint32_t)
{
    // Only hex widths are limited to the size of the type; a decimal column of any width binds,
    // and its values are range-checked when they are parsed.
    return c.encoding == PSV_COLUMN_DEC || (c.encoding == PSV_COLUMN_HEX && c.width <= 4);
}

bool IsPSVCompatible(const uint64_t*, const PSVHeader::Column& c, uint32_t)
{
    return c.encoding == PSV_COLUMN_DEC || (c.encoding == PSV_COLUMN_HEX && c.width <= 8);
}

// Skips lines made only of whitespace and returns false once the input has no more. A line holding
// just a carriage return, as left by CRLF files, counts as blank.
bool ReadPSVLine(std::istream& in, std::string& line)
{
    for (;;) {
        if (!std::getline(in, line))
            return false;
        bool blank = true;
        for (char c : line)
            if (!IsSpace(c)) {
                blank = false;
                break;
            }
        if (!blank)
            return true;
    }
}

// Handles header, comment and directive lines itself and splits a data line into m_cells. The
// cells are views into line, so its storage must outlive their use.
int PSVReaderWriterBase::ParseLine(std::string_view line)
{
    ++m_lineNumber;
    if (!m_header.Exists()) {
        if (!m_header.ParseLine(line))
            return 2;
        // A comment or directive before the header binds with no columns.
        if (!m_header.Exists())
            m_header.SetEmpty();
        return BindColumns() ? 1 : 2;
    }
    if (!line.empty() && line[0] == '#')
        return m_header.ParseLine(line) ? 1 : 2;

    // A header line after a comment replaces the empty column table once.
    const uint32_t columns = m_header.GetColumnCount();
    m_cells.assign(columns, std::string_view());
    size_t p = 0;
    const size_t n = line.size();
    while (p < n && IsSpace(line[p]))
        ++p;
    // Success is possible only at the last column with no '|' after it. For three columns, "a| b
    // |c" gives a, b and c; "a|b" stops early as missing columns, and "a|b|c|" falls out of the
    // loop as too many.
    for (uint32_t c = 0; c < columns; ++c) {
        const size_t bar = line.find('|', p);
        const size_t end = bar == std::string_view::npos ? n : bar;
        size_t cellEnd = end;
        while (cellEnd > p && IsSpace(line[cellEnd - 1]))
            --cellEnd;
        m_cells[c] = line.substr(p, cellEnd - p);
        if (bar == std::string_view::npos) {
            if (c + 1 == columns)
                return 0;
            VAXO_LOGA(LOG_ERROR, kCategory, "missing columns in PSV file '%s', line %d", m_fileName, m_lineNumber);
            return 2;
        }
        p = bar + 1;
        while (p < n && IsSpace(line[p]))
            ++p;
    }
    VAXO_LOGA(LOG_ERROR, kCategory, "too many columns in PSV file '%s', line %d", m_fileName, m_lineNumber);
    return 2;
}

// Matches columns to fields afresh and can run again after a new header. Columns that no field
// asks for are ignored; a type mismatch or a missing required column fails the whole bind.
bool PSVReaderWriterBase::BindColumns()
{
    for (auto& f : m_fields)
        f->column = -1;
    for (uint32_t c = 0; c < m_header.GetColumnCount(); ++c) {
        const PSVHeader::Column& column = m_header.GetColumn(c);
        for (auto& f : m_fields) {
            // A field takes one column only, so two fields of the same name bind to two columns of
            // that name in order.
            if (f->column != -1 || f->name != column.name)
                continue;
            if (!f->IsCompatible(column)) {
                VAXO_LOGA(LOG_ERROR, kCategory, "in PSV file '%s': incorrect type for column '%s'", m_fileName,
                          column.name);
                return false;
            }
            f->column = static_cast<int32_t>(c);
            break;
        }
    }
    for (auto& f : m_fields) {
        if (f->column == -1 && (f->flags & (PSV_FIELD_REQUIRED | PSV_FIELD_REQUIRED_COLUMN))) {
            VAXO_LOGA(LOG_ERROR, kCategory, "in PSV file '%s': missing required column '%s'", m_fileName, f->name);
            return false;
        }
    }
    // The cast turns -1 into the largest value, so columns 2, -1, 0 sort to 0, 2, -1. Bound fields
    // are thus parsed in column order with unbound ones last, and the stable sort keeps the
    // existing order among those.
    std::stable_sort(m_fields.begin(), m_fields.end(), [](const auto& a, const auto& b) {
        return static_cast<uint32_t>(a->column) < static_cast<uint32_t>(b->column);
    });
    m_cells.assign(m_header.GetColumnCount(), std::string_view());
    return true;
}

bool PSVReaderWriterBase::RunHooks()
{
    // Set before the hooks run, so they are not started a second time even if one of them fails.
    m_hooksRun = true;
    for (auto& hook : m_hooks) {
        if (!hook(m_header)) {
            VAXO_LOG(LOG_ERROR, kCategory, "post header hook failed");
            return false;
        }
    }
    return true;
}

// Covers a table without data rows, where ParseRow had no occasion to run the hooks.
bool PSVReaderWriterBase::RunHooksAtEnd()
{
    return m_hooksRun || RunHooks();
}

// Parses one line into entry. After a result of 2 the entry may be partly filled, because the
// fields before the failing one have already been parsed.
int PSVReaderWriterBase::ParseRow(std::string_view line, void* entry)
{
    // A table whose header came after a leading comment binds again.
    if (m_header.Exists() && m_header.GetColumnCount() == 0 && !line.empty() && line[0] != '#') {
        // Counted here because this path does not go through the ParseLine that normally counts
        // lines.
        ++m_lineNumber;
        m_header.Reset();
        if (!m_header.ParseLine(line))
            return 2;
        return BindColumns() ? 1 : 2;
    }
    const int r = ParseLine(line);
    if (r != 0)
        return r;
    // Hooks wait for the first data row, so they see the directives that came before it, and they
    // run before a field is parsed.
    if (!m_hooksRun && !RunHooks())
        return 2;
    // Counted before the fields are parsed, so a row that then fails is included.
    ++m_rows;
    const uint32_t columns = m_header.GetColumnCount();
    for (auto& f : m_fields) {
        if (f->column >= 0) {
            const std::string_view cell = m_cells[static_cast<size_t>(f->column)];
            const PSVHeader::Column& column = m_header.GetColumn(static_cast<uint32_t>(f->column));
            // Only PSV_FIELD_REQUIRED demands content; PSV_FIELD_REQUIRED_COLUMN is satisfied by
            // the column's presence, and an empty cell then goes on to Parse.
            if (cell.empty() && (f->flags & PSV_FIELD_REQUIRED)) {
                VAXO_LOGA(LOG_ERROR, kCategory, "in PSV file '%s', line %d: missing data for column '%s' (index %d)",
                          m_fileName, m_lineNumber, f->name, static_cast<unsigned>(f->column));
                return 2;
            }
            if (!f->Parse(cell, column, entry)) {
                VAXO_LOGA(LOG_ERROR, kCategory, "in PSV file '%s', line %d: bad data for column '%s' (index %d)",
                          m_fileName, m_lineNumber, f->name, static_cast<unsigned>(f->column));
                return 2;
            }
        } else if (!(f->flags & PSV_FIELD_NO_DEFAULT)) {
            // An unbound field gets its default by parsing an empty cell against a made-up column,
            // whose index is one past the last real one.
            const PSVHeader::Column synthetic{f->name, f->GetDefaultEncoding(), columns, f->GetDefaultWidth()};
            // A setter may refuse its default on grounds of the data (the tag
            // column of a row beyond the declared entry count): that ends the
            // read like any bad row rather than stopping the process.
            if (!f->Parse(std::string_view(), synthetic, entry)) {
                VAXO_LOGA(LOG_FATAL, kCategory, "default initialization failed for field '%s'", f->name);
                return 2;
            }
        }
    }
    return 0;
}

}  // namespace vaxo::internal
