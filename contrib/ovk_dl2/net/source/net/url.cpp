/*
 * Holds a URL as up to six separate strings and a port, and converts between that form and text.
 * Parse checks the parts while they are still escaped and then stores them decoded, except for the
 * query, which keeps its escapes; Compose escapes them again. The parts are zero-terminated
 * strings in one buffer, inline or on the heap, where a null part is absent and an empty one is
 * present. Editing methods gather pointers to the parts they want and hand them to Pack, which
 * finishes a new buffer before the old one goes. A failed Parse or a conflicting Merge leaves the
 * URL empty.
 */
#include "net/url.h"

#include <cstring>
#include <string>

#include "async/log.h"
#include "ovk/base/util.h"

namespace ovk {

// PercentEncode writes these bytes as they are. Bytes from 0x80 up are in none of the classes
// here, so raw non-ASCII text is refused by Parse and has to arrive escaped.
bool IsUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The zero test is needed because strchr also finds the terminator of its string, which would make
// a zero byte count as a delimiter.
bool IsSubDelim(unsigned char c) { return c != 0 && strchr("!$&'()*+,;=", c) != nullptr; }

bool IsPChar(unsigned char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@'; }

namespace {

// The length test runs before the digits are read, so an escape cut off by the end is refused: for
// "%4" with n = 2, i + 2 is 2 and not below n. s[i] itself is read unconditionally, so i must be
// below n.
bool IsEscapeAt(const char* s, size_t i, size_t n)
{
    return s[i] == '%' && i + 2 < n && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0;
}

// Selects what CheckSpan accepts beyond the shared classes: "/" in a path or query, "?" in a query
// only, and neither in a fragment.
enum SpanKind { SPAN_USER_INFO, SPAN_PATH, SPAN_QUERY, SPAN_FRAGMENT };

// Every byte must belong to the part's class or be part of a valid escape.
bool CheckSpan(const char* s, size_t n, SpanKind kind)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (!IsEscapeAt(s, i, n))
                return false;
            i += 2;
            continue;
        }
        // A raw blank passes in every kind of span, although no class contains it. It leaves as
        // "%20": takeRaw writes that into a query, and PercentEncode does so for the decoded
        // parts.
        if (c == ' ')
            continue;
        if (kind == SPAN_USER_INFO) {
            if (!(IsUnreserved(c) || IsSubDelim(c) || c == ':'))
                return false;
        } else if (!(IsPChar(c) || (kind != SPAN_FRAGMENT && c == '/') || (kind == SPAN_QUERY && c == '?'))) {
            return false;
        }
    }
    return true;
}

// RFC 3986 IPv6address: up to eight groups of 1-4 hex digits, one "::" for a
// run of zero groups, the last 32 bits optionally as a dotted IPv4 address.
bool IsIPv6Literal(const char* s, size_t n)
{
    size_t i = 0;
    unsigned groups = 0;
    bool elided = false;
    if (n >= 2 && s[0] == ':' && s[1] == ':') {
        elided = true;
        i = 2;
    } else if (n == 0 || s[0] == ':') {
        return false;
    }
    while (i < n) {
        size_t start = i;
        // The run may reach five digits, one more than a group allows, so that the length test
        // below can tell "12345" from a valid four-digit group.
        while (i < n && HexDigitValue(s[i]) >= 0 && i - start < 5)
            ++i;
        if (i < n && s[i] == '.') {
            // Dotted IPv4 tail: four decimal parts of at most 255.
            i = start;
            for (int part = 0; part < 4; ++part) {
                size_t digits = 0;
                unsigned value = 0;
                while (i < n && s[i] >= '0' && s[i] <= '9' && digits < 4) {
                    value = value * 10 + static_cast<unsigned>(s[i] - '0');
                    ++i;
                    ++digits;
                }
                // Leading zeros are refused, so "0" passes and "01" does not. The scan stops after
                // four digits, which is enough to notice a part that is too long.
                if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[i - digits] == '0'))
                    return false;
                if (part < 3) {
                    if (i >= n || s[i] != '.')
                        return false;
                    ++i;
                }
            }
            groups += 2;
            return i == n && (elided ? groups <= 7 : groups == 8);
        }
        size_t length = i - start;
        if (length == 0 || length > 4)
            return false;
        ++groups;
        if (i == n)
            break;
        if (s[i] != ':')
            return false;
        ++i;
        if (i < n && s[i] == ':') {
            if (elided)
                return false;
            elided = true;
            ++i;
        } else if (i == n) {
            // A single trailing colon, as in "1:", is refused here, while "1::" took the branch
            // above and passes.
            return false;
        }
    }
    // Without "::" exactly eight groups are needed. With it at most seven may be written, so the
    // gap stands for at least one group; "::" alone has none and is valid.
    return elided ? groups <= 7 : groups == 8;
}

// Decimal value of a digit run, or 0 when it is empty or exceeds 65535.
unsigned ParsePort(const char* s, const char** end)
{
    uint64_t value = 0;
    const char* p = s;
    while (*p >= '0' && *p <= '9')
        ++p;
    *end = p;
    if (ParseDecimalN(&value, s, static_cast<size_t>(p - s)) == 0 || value > 65535)
        return 0;
    return static_cast<unsigned>(value);
}

// An empty part still costs one byte for its terminator, which is how Pack tells it from an absent
// one.
size_t PartSize(const char* s) { return s ? strlen(s) + 1 : 0; }

} // namespace

// Writes no terminator and returns the decoded length, which is never more than the input length.
// A "%" that starts no valid escape is copied as it is. Since the write position never passes the
// read position, output may be the same buffer as input.
size_t PercentDecode(char* output, const char* input, size_t length)
{
    size_t w = 0;
    for (size_t i = 0; i < length; ++i) {
        if (IsEscapeAt(input, i, length)) {
            output[w++] = static_cast<char>(HexDigitValue(input[i + 1]) * 16 +
                                            HexDigitValue(input[i + 2]));
            i += 2;
        } else {
            output[w++] = input[i];
        }
    }
    return w;
}

// Unlike CheckSpan this refuses blanks, as well as ":" and "@". An empty name passes, so Parse
// tests the length separately.
bool IsValidRegName(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (!IsEscapeAt(text, i, length))
                return false;
            i += 2;
        } else if (!IsUnreserved(c) && !IsSubDelim(c)) {
            return false;
        }
    }
    return true;
}

// Text must be zero-terminated; extra lists further bytes to leave unescaped and may be null. A
// "%" is always escaped unless extra holds it, so text that is already escaped would be escaped
// twice.
void PercentEncode(BoundedWriter& writer, const char* text, const char* extra)
{
    static const char hex[] = "0123456789abcdef";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (IsUnreserved(*p) || (extra && strchr(extra, *p))) {
            writer.Put(static_cast<char>(*p));
        } else {
            writer.Put('%');
            writer.Put(hex[*p >> 4]);
            writer.Put(hex[*p & 15]);
        }
    }
}

// Parse starts with Reset, which deletes m_heap, so the members need their null defaults before
// this body runs.
URL::URL(const char* text) { Parse(text); }
URL::URL(const std::string& text) { Parse(text.c_str()); }

// The parts are stored as given, with no checking or decoding. They should therefore be plain
// text, except for the query, whose escapes Compose passes through.
URL::URL(const char* scheme, const char* userInfo, const char* host, unsigned port, const char* path,
         const char* query, const char* fragment)
{
    const char* parts[6] = {scheme, userInfo, host, path, query, fragment};
    Pack(parts, port);
}

URL::URL(const URL& other, unsigned mask)
{
    const char* parts[6] = {
        (mask & SCHEME) ? other.m_scheme : nullptr, (mask & USER_INFO) ? other.m_userInfo : nullptr,
        (mask & HOST) ? other.m_host : nullptr,     (mask & PATH) ? other.m_path : nullptr,
        (mask & QUERY) ? other.m_query : nullptr,   (mask & FRAGMENT) ? other.m_fragment : nullptr,
    };
    Pack(parts, (mask & PORT) ? other.m_port : 0);
}

URL::URL(const URL& other) { CopyFrom(other); }

URL::URL(URL&& other) noexcept { *this = std::move(other); }

URL& URL::operator=(const URL& other)
{
    if (this != &other)
        CopyFrom(other);
    return *this;
}

URL& URL::operator=(URL&& other) noexcept
{
    if (this == &other)
        return *this;
    // Inline parts point into the other object itself, so they cannot be handed over; they are
    // copied and the source is emptied. This path needs no allocation, which suits noexcept.
    if (other.m_data == nullptr || other.m_data == other.m_inline) {
        CopyFrom(other);
        other.Reset();
        return *this;
    }
    Reset();
    OVK_ASSERT(other.m_data == other.m_heap);
    m_heap = other.m_heap;
    m_heapSize = other.m_heapSize;
    m_data = m_heap;
    m_scheme = other.m_scheme;
    m_userInfo = other.m_userInfo;
    m_host = other.m_host;
    m_port = other.m_port;
    m_path = other.m_path;
    m_query = other.m_query;
    m_fragment = other.m_fragment;
    // Ownership has passed to this object, so the source must forget the heap block before its
    // Reset, which would otherwise delete it.
    other.m_heap = nullptr;
    other.m_heapSize = 0;
    other.m_data = nullptr;
    other.Reset();
    return *this;
}

URL::~URL() { delete[] m_heap; }

void URL::Reset()
{
    delete[] m_heap;
    m_heap = nullptr;
    m_heapSize = 0;
    m_data = nullptr;
    m_scheme = m_userInfo = m_host = m_path = m_query = m_fragment = nullptr;
    m_port = 0;
}

// Drops the current parts first, so pointers into the old buffer are dead afterwards. If the
// allocation throws, the URL is left empty rather than half set. The caller fills the buffer and
// sets the part pointers.
char* URL::Reserve(size_t size)
{
    Reset();
    if (size <= INLINE_SIZE) {
        m_data = m_inline;
    } else {
        m_heap = new char[size];
        m_heapSize = size;
        m_data = m_heap;
    }
    return m_data;
}

// The source must be a different object, since Reserve would destroy its parts before the copy;
// the assignment operators check for this.
void URL::CopyFrom(const URL& other)
{
    if (other.m_data == nullptr) {
        Reset();
        return;
    }
    size_t size;
    if (other.m_data == other.m_inline) {
        size = INLINE_SIZE;
    } else if (other.m_data == other.m_heap) {
        size = other.m_heapSize;
    } else {
        OVK_ASSERT(other.m_data == nullptr && "url.m_buffer == nullptr");
        Reset();
        return;
    }
    char* data = Reserve(size);
    memcpy(data, other.m_data, size);
    // Each part keeps its offset in the new buffer: one that began 5 bytes into the source begins
    // 5 bytes into the copy. Null parts stay null.
    auto move = [&](const char* p) -> const char* { return p ? data + (p - other.m_data) : nullptr; };
    m_scheme = move(other.m_scheme);
    m_userInfo = move(other.m_userInfo);
    m_host = move(other.m_host);
    m_path = move(other.m_path);
    m_query = move(other.m_query);
    m_fragment = move(other.m_fragment);
    m_port = other.m_port;
}

// The order of parts is fixed as scheme, user information, host, path, query, fragment, and slots
// below must match it. For "http" and "h" the size is 5 + 2 = 7 bytes, including terminators.
void URL::Pack(const char* const parts[6], unsigned port)
{
    size_t size = 0;
    for (int i = 0; i < 6; ++i)
        size += PartSize(parts[i]);
    if (size == 0) {
        // A URL with only a port still needs a buffer to count as present.
        Reset();
        if (port) {
            m_data = m_inline;
            m_port = port;
        }
        return;
    }
    // The parts may live in this URL's own buffer: build aside, then take over.
    URL built;
    char* w = built.Reserve(size);
    const char** slots[6] = {&built.m_scheme, &built.m_userInfo, &built.m_host,
                             &built.m_path,   &built.m_query,    &built.m_fragment};
    for (int i = 0; i < 6; ++i) {
        if (!parts[i])
            continue;
        size_t n = strlen(parts[i]);
        memcpy(w, parts[i], n);
        w[n] = 0;
        *slots[i] = w;
        w += n + 1;
    }
    built.m_port = port;
    *this = std::move(built);
}

// Text must not point into this URL's own buffer, which is released and rewritten while the text
// is read. Leading white space is skipped. Null text gives an empty URL.
void URL::Parse(const char* text)
{
    Reset();
    if (!text)
        return;
    const char* p = text;
    while (IsSpace(*p))
        ++p;
    size_t length = strlen(p);
    size_t blanks = 0;
    for (size_t i = 0; i < length; ++i)
        blanks += p[i] == ' ';
    // Room for a query's blanks written as escapes.
    char* w = Reserve(length + 1 + 2 * blanks);
    auto take = [&w](const char* s, size_t n) -> const char* {
        char* start = w;
        size_t k = PercentDecode(w, s, n);
        w[k] = 0;
        w += k + 1;
        return start;
    };
    // A query keeps its escapes: "%26" and "&" mean different things to a server.
    auto takeRaw = [&w](const char* s, size_t n) -> const char* {
        char* start = w;
        for (size_t i = 0; i < n; ++i) {
            if (s[i] == ' ') {
                memcpy(w, "%20", 3);
                w += 3;
            } else {
                *w++ = s[i];
            }
        }
        *w++ = 0;
        return start;
    };
    auto fail = [this]() { Reset(); };

    // Scheme.
    const char* q = p;
    while ((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z') || (*q >= '0' && *q <= '9') || *q == '+' ||
           *q == '-' || *q == '.')
        ++q;
    bool hasScheme = false;
    const char* cur = p;
    if (*q == ':') {
        hasScheme = true;
        size_t n = static_cast<size_t>(q - p);
        memcpy(w, p, n);
        w[n] = 0;
        m_scheme = w;
        w += n + 1;
        cur = q + 1;
    }

    // Authority.
    bool slashSlash = false;
    bool authority;
    if (cur[0] == '/' && cur[1] == '/') {
        authority = true;
        slashSlash = true;
        cur += 2;
    } else {
        // Text without "//" may still begin with a host, as in "host/path", unless it is empty or
        // starts with a slash.
        authority = !(cur[0] == 0 || cur[0] == '/');
    }

    if (authority) {
        // The search covers all the remaining text, but CheckSpan refuses "/" and "?" in user
        // information. In "//h/a@b" the span "h/a" fails, so the "@" is left to the path.
        if (const char* at = strchr(cur, '@')) {
            if (CheckSpan(cur, static_cast<size_t>(at - cur), SPAN_USER_INFO)) {
                m_userInfo = take(cur, static_cast<size_t>(at - cur));
                cur = at + 1;
            }
        }
        bool hostTaken = false;
        size_t candidateLength = 0;
        if (*cur == '[') {
            if (const char* close = strchr(cur, ']')) {
                if (!IsIPv6Literal(cur + 1, static_cast<size_t>(close - cur - 1)))
                    return fail();
                m_host = take(cur + 1, static_cast<size_t>(close - cur - 1));
                hostTaken = true;
                cur = close + 1;
            }
            // Keeps an unclosed "[" from passing as an empty host below. It then falls through to
            // the path, where CheckSpan refuses the bracket.
            candidateLength = 1;
        } else {
            const char* e = cur;
            while (*e && *e != ':' && *e != '/' && *e != '?')
                ++e;
            candidateLength = static_cast<size_t>(e - cur);
            const char* digitsEnd;
            // digitsEnd stays unset when the candidate is empty, so the condition below has to
            // test port before it reads digitsEnd.
            unsigned port = candidateLength ? ParsePort(cur, &digitsEnd) : 0;
            if (hasScheme && *e != ':' && port != 0 && digitsEnd == e) {
                // "h:8080" and "127.0.0.1:1120/x": the scheme was a host.
                m_host = m_scheme;
                m_scheme = nullptr;
                m_port = port;
                hostTaken = true;
                cur = e;
            } else if (!hasScheme || slashSlash) {
                // A candidate that is no valid name is not an error here: cur stays put and the
                // same text is read as a path, so "a b" gives a path and no host.
                if (candidateLength > 0 && IsValidRegName(cur, candidateLength)) {
                    // An escaped control byte or blank would end up in request lines.
                    for (size_t i = 0; i + 2 < candidateLength; ++i)
                        if (cur[i] == '%' && (HexDigitValue(cur[i + 1]) * 16 + HexDigitValue(cur[i + 2]) <= 0x20 ||
                                              HexDigitValue(cur[i + 1]) * 16 + HexDigitValue(cur[i + 2]) == 0x7f))
                            return fail();
                    m_host = take(cur, candidateLength);
                    hostTaken = true;
                    cur = e;
                }
            }
        }
        if (!hostTaken && candidateLength == 0 && slashSlash)
            m_host = take(cur, 0);
        // User information needs a host after it, or the text does not read back.
        if (m_userInfo && !m_host)
            return fail();

        if (*cur == ':') {
            const char* end;
            unsigned port = ParsePort(cur + 1, &end);
            // A colon must be followed by a port from 1 to 65535; "//h:" and "//h:0" fail the
            // whole parse.
            if (port == 0)
                return fail();
            m_port = port;
            cur = end;
        }
        // A port needs a host before it (an empty one after "//" counts).
        if (m_port && !m_host)
            return fail();
    }

    // Path.
    const char* e = cur;
    while (*e && *e != '?' && *e != '#')
        ++e;
    if (e != cur) {
        // All leading slashes go, and Compose puts one back. "//h/" therefore has an empty path,
        // while "//h" has none.
        while (cur < e && *cur == '/')
            ++cur;
        // The check has to come before decoding, because an escaped byte such as "%3f" is allowed
        // in a path while the plain "?" is not.
        if (!CheckSpan(cur, static_cast<size_t>(e - cur), SPAN_PATH))
            return fail();
        m_path = take(cur, static_cast<size_t>(e - cur));
        cur = e;
    }
    if (*cur == '?') {
        ++cur;
        e = cur;
        while (*e && *e != '#')
            ++e;
        if (!CheckSpan(cur, static_cast<size_t>(e - cur), SPAN_QUERY))
            return fail();
        m_query = takeRaw(cur, static_cast<size_t>(e - cur));
        cur = e;
    }
    if (*cur == '#') {
        ++cur;
        size_t n = strlen(cur);
        if (!CheckSpan(cur, n, SPAN_FRAGMENT))
            return fail();
        m_fragment = take(cur, n);
        cur += n;
    }
    // Holds because the path stops at "?", "#" or the end, the query at "#" or the end, and the
    // fragment takes the rest.
    OVK_ASSERT(cur[0] == 0);
}

// Returns the length of the full text without its terminator. The terminator is written only if
// the result is below capacity, so a result of capacity or more means the buffer was too small.
size_t URL::Compose(char* buffer, size_t capacity, unsigned mask) const
{
    BoundedWriter w{buffer, capacity};
    if ((mask & SCHEME) && m_scheme) {
        // "+", "-" and "." belong to a scheme; escaped it would not parse back.
        PercentEncode(w, m_scheme, "+-.");
        w.Put(':');
    }
    if ((mask & (USER_INFO | HOST | PORT)) && (m_userInfo || m_host || m_port)) {
        // The slashes are left out only when HOST, PORT and HOST_HEADER are all set and SCHEME is
        // not, which gives the bare "h:8080" form.
        if ((mask & (SCHEME | HOST | PORT | HOST_HEADER)) != (HOST | PORT | HOST_HEADER))
            w.Put("//");
        if ((mask & USER_INFO) && m_userInfo) {
            PercentEncode(w, m_userInfo, ":");
            w.Put('@');
        }
        if ((mask & HOST) && m_host) {
            // Only an IPv6 literal goes in brackets; an escaped ":" of a name stays escaped.
            if (strchr(m_host, ':') && IsIPv6Literal(m_host, strlen(m_host))) {
                w.Put('[');
                PercentEncode(w, m_host, ":");
                w.Put(']');
            } else {
                // A name stored as "a:b" came from "a%3ab" and is written that way again; a plain
                // colon would read back as the start of a port.
                PercentEncode(w, m_host, nullptr);
            }
        }
        if ((mask & PORT) && m_port) {
            char digits[16];
            snprintf(digits, sizeof digits, ":%u", m_port);
            w.Put(digits);
        }
    }
    if ((mask & PATH) && m_path) {
        w.Put('/');
        // A leading slash of the path came from an escape; written plainly it
        // would turn the path into an authority when read back.
        if (m_path[0] == '/') {
            w.Put("%2f");
            PercentEncode(w, m_path + 1, "/");
        } else {
            PercentEncode(w, m_path, "/");
        }
    }
    if ((mask & QUERY) && m_query) {
        w.Put('?');
        // Escapes and sub-delimiters stay as they are: the query reaches the
        // server as written; anything else is escaped.
        static const char hex[] = "0123456789abcdef";
        const size_t n = strlen(m_query);
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(m_query[i]);
            // A "%" that starts no escape can come in through the constructor that takes separate
            // parts; it is written as "%25".
            if (IsEscapeAt(m_query, i, n)) {
                w.Put(m_query[i]);
                w.Put(m_query[i + 1]);
                w.Put(m_query[i + 2]);
                i += 2;
            } else if (IsPChar(c) || c == '/' || c == '?') {
                w.Put(static_cast<char>(c));
            } else {
                w.Put('%');
                w.Put(hex[c >> 4]);
                w.Put(hex[c & 15]);
            }
        }
    }
    if ((mask & FRAGMENT) && m_fragment) {
        w.Put('#');
        // "/" is escaped too, since CheckSpan refuses it in a fragment.
        PercentEncode(w, m_fragment, nullptr);
    }
    if (w.length < capacity)
        buffer[w.length] = 0;
    return w.length;
}

std::string URL::ToString(unsigned mask) const
{
    // The first pass only measures. The second passes n + 1 so that the terminator fits; it lands
    // on the string's own closing zero. Both passes need the same mask.
    size_t n = Compose(nullptr, 0, mask);
    std::string text(n, '\0');
    Compose(text.data(), n + 1, mask);
    return text;
}

// The text is taken as a plain path and not decoded: "a%20b" is later written as "/a%2520b", and a
// "?" stays part of the path. Null text gives an empty URL.
URL URL::FromPath(const char* text)
{
    while (text && *text == '/')
        ++text;
    const char* parts[6] = {nullptr, nullptr, nullptr, text, nullptr, nullptr};
    URL url;
    url.Pack(parts, 0);
    return url;
}

URL& URL::Merge(const URL& other)
{
    // Merging a URL with itself repeats the path and the query: "a" becomes "a/a".
    if (&other == this) {
        URL copy(other);
        return Merge(copy);
    }
    // Holds the joined path and query, and must live until Pack has copied them, as parts points
    // into it.
    std::string keep[6];
    const char* parts[6] = {m_scheme, m_userInfo, m_host, m_path, m_query, m_fragment};
    const char* theirs[6] = {other.m_scheme, other.m_userInfo, other.m_host,
                             other.m_path,   other.m_query,    other.m_fragment};
    // Scheme, user information, host and fragment cannot be joined. Each is taken from whichever
    // side has it, and two different values empty the whole URL; the port follows the same rule.
    for (int i : {0, 1, 2, 5}) {
        if (!parts[i])
            parts[i] = theirs[i];
        else if (theirs[i] && strcmp(parts[i], theirs[i]) != 0)
            return Reset(), *this;
    }
    unsigned port = m_port;
    if (!port)
        port = other.m_port;
    else if (other.m_port && other.m_port != port)
        return Reset(), *this;
    if (!parts[3]) {
        parts[3] = theirs[3];
    } else if (theirs[3]) {
        std::string path = parts[3];
        // Exactly one slash joins the two: "a//" and "b" give "a/b". An empty path gets no slash
        // in front of the other.
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        if (!path.empty())
            path += '/';
        path += theirs[3];
        keep[3] = std::move(path);
        parts[3] = keep[3].c_str();
    }
    if (!parts[4]) {
        parts[4] = theirs[4];
    } else if (theirs[4]) {
        // A leading "?" of the added query is dropped, so "a=1" and "?b=2" give "a=1&b=2".
        const char* add = theirs[4][0] == '?' ? theirs[4] + 1 : theirs[4];
        keep[4] = parts[4];
        if (*add) {
            keep[4] += '&';
            keep[4] += add;
        }
        parts[4] = keep[4].c_str();
    }
    Pack(parts, port);
    return *this;
}

// Null text, empty text or slashes alone change nothing. Slashes already at the end of the path
// are kept, unlike in Merge: "a//" and "b" give "a//b". The text is not decoded.
URL& URL::AppendComponent(const char* text)
{
    while (text && *text == '/')
        ++text;
    if (!text || !*text)
        return *this;
    std::string path;
    if (m_path) {
        path = m_path;
        if (!path.empty() && path.back() != '/')
            path += '/';
    }
    path += text;
    const char* parts[6] = {m_scheme, m_userInfo, m_host, path.c_str(), m_query, m_fragment};
    Pack(parts, m_port);
    return *this;
}

URL URL::Append(const char* text) const
{
    URL copy(*this);
    copy.AppendComponent(text);
    return copy;
}

// Names are compared byte for byte with the escapes left in, and the first match wins. The value
// points into m_query, is not terminated at its length and stays valid only until this URL
// changes. In "a=1&b=22", "b" yields "22" with length 2.
bool URL::FindQueryParameter(const char* name, const char** value, size_t* length) const
{
    if (!m_query || !name)
        return false;
    size_t nameLength = strlen(name);
    const char* field = m_query;
    for (;;) {
        const char* end = strchr(field, '&');
        if (!end)
            end = field + strlen(field);
        // The search ends with the field, so a name without a value does not pick up the "=" of
        // the next field.
        const char* eq = static_cast<const char*>(memchr(field, '=', static_cast<size_t>(end - field)));
        const char* keyEnd = eq ? eq : end;
        if (static_cast<size_t>(keyEnd - field) == nameLength && memcmp(field, name, nameLength) == 0) {
            // A name without "=" counts as found, with an empty value that points at the query's
            // terminator.
            if (eq) {
                *value = eq + 1;
                *length = static_cast<size_t>(end - eq - 1);
            } else {
                *value = m_query + strlen(m_query);
                *length = 0;
            }
            return true;
        }
        if (*end == 0)
            return false;
        field = end + 1;
    }
}

// Reads leading digits only: "12ab" gives 12, while "-5" and an empty value give 0 and still
// return true. The value is left untouched when the name is not found.
bool URL::GetQueryInt(const char* name, int* value) const
{
    const char* text;
    size_t length;
    if (!FindQueryParameter(name, &text, &length))
        return false;
    long long v = 0;
    for (size_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        // Clamping at every digit keeps v small enough that the next multiplication by ten cannot
        // overflow, however long the value is.
        if (v > 0x7fffffff)
            v = 0x7fffffff;
    }
    *value = static_cast<int>(v);
    return true;
}

bool URL::operator==(const URL& other) const
{
    auto same = [](const char* a, const char* b) { return (!a && !b) || (a && b && strcmp(a, b) == 0); };
    return same(m_scheme, other.m_scheme) && same(m_userInfo, other.m_userInfo) && same(m_host, other.m_host) &&
           m_port == other.m_port && same(m_path, other.m_path) && same(m_query, other.m_query) &&
           same(m_fragment, other.m_fragment);
}

} // namespace ovk
