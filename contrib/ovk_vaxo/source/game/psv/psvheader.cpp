/*
 * Parses the header side of a pipe-separated text table: the column line and the '##' directives.
 * ParseLine sorts a line into comment, directive or column line, and only a column line sets the
 * column table and the exists flag. Directives build up in a separate list that FindDirective and
 * GetTagDirectiveNames search.
 */
#include "game/vaxo/psvheader.h"

#include <cstring>

namespace vaxo {

namespace {

// A fixed set of characters, so the result does not depend on the locale as std::isspace does.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\r' || c == '\f' || c == '\n';
}

// Only a is folded to upper case, so b must already be written in capitals.
bool EqualNoCase(std::string_view a, const char* b)
{
    if (a.size() != std::strlen(b))
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i])
            return false;
    }
    return true;
}

}  // namespace

// Directives are kept, so those read before the column line survive a reset.
void PSVHeader::Reset()
{
    m_columns.clear();
    m_exists = false;
}

// Marks a header as present with zero columns, a state different from having none.
void PSVHeader::SetEmpty()
{
    m_columns.clear();
    m_exists = true;
}

// True means the line was acceptable, not that a header now exists: a comment also returns true
// and leaves m_exists as it was. A bad column line drops the earlier columns too.
bool PSVHeader::ParseLine(std::string_view line)
{
    if (!line.empty() && line[0] == '#') {
        if (line.size() >= 2 && line[1] == '#')
            return ParseDirective(line);
        return true;
    }
    if (!ParseColumns(line)) {
        m_columns.clear();
        m_exists = false;
        return false;
    }
    m_exists = true;
    return true;
}

// Expects cells of the form name!TYPE:width joined by '|', such as "Id!DEC:4|Hash!HEX:16".
// m_columns is replaced only once the whole line has parsed.
bool PSVHeader::ParseColumns(std::string_view line)
{
    size_t count = 1;
    for (char c : line)
        count += c == '|' ? 1 : 0;
    std::vector<Column> columns;
    columns.reserve(count);
    size_t p = 0;
    const size_t n = line.size();
    for (size_t index = 0; index < count; ++index) {
        while (p < n && IsSpace(line[p]))
            ++p;
        const size_t bang = line.find('!', p);
        if (bang == std::string_view::npos)
            return false;
        size_t nameEnd = bang;
        while (nameEnd > p && IsSpace(line[nameEnd - 1]))
            --nameEnd;
        const std::string_view name = line.substr(p, nameEnd - p);
        // A cell without its own '!' picks up the next one: in "A|B!DEC:4" the name comes out as
        // "A|B", and the '|' in it gives the mistake away.
        if (name.empty() || name.find_first_of("|!:") != std::string_view::npos)
            return false;
        const size_t colon = line.find(':', bang + 1);
        if (colon == std::string_view::npos)
            return false;
        const std::string_view type = line.substr(bang + 1, colon - bang - 1);
        PSVColumnEncoding encoding;
        if (EqualNoCase(type, "DEC"))
            encoding = PSV_COLUMN_DEC;
        else if (EqualNoCase(type, "HEX"))
            encoding = PSV_COLUMN_HEX;
        else if (EqualNoCase(type, "STRING"))
            encoding = PSV_COLUMN_STRING;
        else
            return false;
        p = colon + 1;
        uint64_t width = 0;
        const size_t digits = p;
        while (p < n && line[p] >= '0' && line[p] <= '9') {
            width = width * 10 + static_cast<uint64_t>(line[p] - '0');
            // Tested after each digit, so width cannot overflow and the later cast to 32 bits is
            // exact.
            if (width >= (uint64_t{1} << 32))
                return false;
            ++p;
        }
        if (p == digits)
            return false;
        columns.push_back(Column{std::string(name), encoding, static_cast<uint32_t>(index), static_cast<uint32_t>(width)});
        while (p < n && IsSpace(line[p]))
            ++p;
        if (p == n)
            break;
        if (line[p] != '|')
            return false;
        ++p;
    }
    if (columns.size() != count)
        return false;
    m_columns = std::move(columns);
    return true;
}

// Splits "## name = a b" into the name and the values a and b. Nothing after "##" is accepted and
// stores nothing, while text without '=' is an error.
bool PSVHeader::ParseDirective(std::string_view line)
{
    size_t p = 2;
    const size_t n = line.size();
    while (p < n && IsSpace(line[p]))
        ++p;
    if (p == n)
        return true;
    const size_t eq = line.find('=', p);
    if (eq == std::string_view::npos)
        return false;
    size_t nameEnd = eq;
    while (nameEnd > p && IsSpace(line[nameEnd - 1]))
        --nameEnd;
    Directive d;
    d.name = std::string(line.substr(p, nameEnd - p));
    p = eq + 1;
    for (;;) {
        while (p < n && IsSpace(line[p]))
            ++p;
        if (p == n)
            break;
        const size_t start = p;
        while (p < n && !IsSpace(line[p]))
            ++p;
        d.values.emplace_back(line.substr(start, p - start));
    }
    m_directives.push_back(std::move(d));
    return true;
}

const PSVHeader::Directive* PSVHeader::FindDirective(const char* name) const
{
    // When a name occurs more than once, the earliest directive is returned.
    for (const Directive& d : m_directives) {
        if (d.name == name)
            return &d;
    }
    return nullptr;
}

// Returns the number of matches even beyond capacity, so a caller can detect a short array or pass
// 0 to learn the size. The pointers refer to strings owned by the stored directives.
size_t PSVHeader::GetTagDirectiveNames(const char** names, size_t capacity) const
{
    size_t count = 0;
    for (const Directive& d : m_directives) {
        if (d.name.compare(0, 4, "tag-") == 0) {
            if (count < capacity)
                names[count] = d.name.c_str();
            ++count;
        }
    }
    return count;
}

}  // namespace vaxo
