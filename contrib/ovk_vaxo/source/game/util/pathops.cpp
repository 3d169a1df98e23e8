#include "game/vaxo/pathops.h"

#include <cstring>

#include "util/log.h"

namespace vaxo::PathOps {

namespace {

const char kCategory[] = "PathOps";

// Removes count bytes at pos of a terminated text of length len.
void Erase(char* text, size_t& len, size_t pos, size_t count)
{
    std::memmove(text + pos, text + pos + count, len - pos - count + 1);
    len -= count;
}

// Replaces every occurrence of what (of length n) by one "/"; true when one was found.
bool CollapseSlashes(char* text, size_t& len)
{
    bool changed = false;
    for (size_t i = 0; i + 1 < len;) {
        if (text[i] == '/' && text[i + 1] == '/') {
            Erase(text, len, i, 1);
            changed = true;
        } else {
            ++i;
        }
    }
    return changed;
}

bool CollapseDots(char* text, size_t& len)
{
    bool changed = false;
    for (size_t i = 0; i + 2 < len;) {
        if (text[i] == '/' && text[i + 1] == '.' && text[i + 2] == '/') {
            Erase(text, len, i, 2);
            changed = true;
        } else {
            ++i;
        }
    }
    return changed;
}

// -1: failure; 0: nothing to do; 1: changed.
int RemoveDotDot(char* text, size_t& len, bool allowLeading)
{
    size_t start = 0;
    size_t prevStart = 0;
    bool havePrev = false;
    if (len > 0 && text[0] == '/')
        start = 1;
    while (start <= len) {
        size_t end = start;
        while (end < len && text[end] != '/')
            ++end;
        if (end - start == 2 && text[start] == '.' && text[start + 1] == '.') {
            if (!havePrev) {
                if (allowLeading && start == 0)
                    return 0;
                VAXO_LOGA(LOG_ERROR, kCategory, ".. is the leading path component: %s", static_cast<const char*>(text));
                return -1;
            }
            // The component before, its "/", the ".." and the "/" after it.
            const size_t stop = end < len ? end + 1 : end;
            Erase(text, len, prevStart, stop - prevStart);
            return 1;
        }
        havePrev = true;
        prevStart = start;
        if (end >= len)
            break;
        start = end + 1;
    }
    return 0;
}

}  // namespace

char* Normalize(char* path, bool allowLeadingDotDot)
{
    if (!path || !*path)
        return path;
    size_t len = std::strlen(path);
    for (size_t i = 0; i < len; ++i)
        if (path[i] == '\\')
            path[i] = '/';
    for (bool changed = true; changed;) {
        changed = false;
        if (len > 1 && path[len - 1] == '/') {
            path[--len] = '\0';
            changed = true;
        }
        if (len > 2 && path[len - 2] == '/' && path[len - 1] == '.') {
            len -= 2;
            path[len] = '\0';
            changed = true;
        }
        changed = CollapseSlashes(path, len) || changed;
        changed = CollapseDots(path, len) || changed;
        const int r = RemoveDotDot(path, len, allowLeadingDotDot);
        if (r < 0)
            return nullptr;
        changed = changed || r > 0;
        if (len >= 2 && path[0] == '.' && path[1] == '/') {
            Erase(path, len, 0, 2);
            changed = true;
        }
        if (len == 1 && path[0] == '.') {
            path[0] = '\0';
            break;
        }
        if (len == 2 && path[0] == '/' && path[1] == '.') {
            path[1] = '\0';
            break;
        }
    }
    return path;
}

char* Combine(char* out, const char* base, const char* path)
{
    const size_t baseLen = std::strlen(base);
    const size_t pathLen = std::strlen(path);
    size_t needed = baseLen + pathLen + 1;
    if (baseLen > 0 && base[baseLen - 1] != '/')
        ++needed;
    if (needed > MAX_PATH_LENGTH) {
        VAXO_LOGA(LOG_ERROR, kCategory, "Maximum path length exceeded: %d > %d", static_cast<unsigned long>(needed),
                  static_cast<unsigned>(MAX_PATH_LENGTH));
        return nullptr;
    }
    if (path[0] == '/' || path[0] == '\\' ||
        (pathLen > 2 && path[1] == ':' && (path[2] == '/' || path[2] == '\\')))
        return nullptr;
    std::memcpy(out, base, baseLen + 1);
    if (!Normalize(out, true)) {
        VAXO_LOGA(LOG_ERROR, kCategory, "basepath normalization failed: %s", base);
        return nullptr;
    }
    if (pathLen == 0)
        return out;
    size_t len = std::strlen(out);
    const size_t baseEnd = len;
    if (len > 0 && !(len == 1 && out[0] == '/'))
        out[len++] = '/';
    std::memcpy(out + len, path, pathLen + 1);
    if (!Normalize(out + baseEnd, false)) {
        VAXO_LOGA(LOG_ERROR, kCategory, "path normalization failed: %s", static_cast<const char*>(out + baseEnd));
        return nullptr;
    }
    len = std::strlen(out);
    if (len > 0 && out[len - 1] == '/')
        out[len - 1] = '\0';
    return out;
}

bool IsSafeRelativeName(const char* name, size_t length)
{
    if (!name || length == 0 || length > MAX_PATH_LENGTH || name[0] == '/')
        return false;
    if (length > 1 && name[1] == ':')
        return false;  // a drive prefix
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            if (c < 0x20 || c == 0x7F || c == '\\')
                return false;
            if (c != '/')
                continue;
        }
        const size_t n = i - start;
        if (n == 0 || (n == 1 && name[start] == '.') || (n == 2 && name[start] == '.' && name[start + 1] == '.'))
            return false;
        start = i + 1;
    }
    return true;
}

}  // namespace vaxo::PathOps
