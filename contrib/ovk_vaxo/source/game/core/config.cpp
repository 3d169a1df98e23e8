/*
 * Reads the text of build and CDN configurations, made of lines "name = words", into BuildConfig
 * and CdnConfig. FindValue finds the line of a name, the other helpers in Config split its value
 * into keys, numbers or strings, and the two Parse methods apply the rules on what must be there
 * and what must match. A missing name is kept apart from a bad value down to the list readers,
 * which return an empty list for the first and false for the second. Parse stores the
 * configuration's own key as its last step, so that key marks a complete read.
 */
#include "game/vaxo/config.h"

#include <cstring>
#include <string>

#include "util/log.h"

namespace vaxo {

namespace {

bool IsBlank(char c)
{
    // The newline is left out because it ends a line in FindValue. The carriage return is in, so
    // text with CRLF line ends loses it when the line is trimmed.
    return c == ' ' || c == '\t' || c == '\v' || c == '\r' || c == '\f';
}

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Splits a value into words; calls f(word, length) for each, stops when f returns false.
template <class F>
void ForEachWord(const char* value, size_t length, F f)
{
    size_t p = 0;
    while (p < length) {
        while (p < length && IsBlank(value[p]))
            ++p;
        const size_t start = p;
        while (p < length && !IsBlank(value[p]))
            ++p;
        if (p > start && !f(value + start, p - start))
            return;
    }
}

}  // namespace

namespace Config {

// Returns 1 when the name is found, 0 when it isn't and -1 at a line that is not a comment, blank
// or "name = value". The first line with the name wins, and lines after it are not looked at. A
// null name matches nothing, so the call walks through the whole text and serves as a check of its
// form. The value points into text and has no terminator: use it with its length.
int FindValue(const char* text, size_t length, const char* name, const char** value, size_t* valueLength)
{
    const size_t nameLength = name ? std::strlen(name) : 0;
    const char* p = text;
    const char* const end = text + length;
    while (p < end) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = eol ? eol : end;
        const char* s = p;
        const char* e = lineEnd;
        // Moved on before the line is looked at, so that the continue for blank lines and comments
        // can't stay on the same line.
        p = eol ? eol + 1 : end;
        while (s < e && IsBlank(*s))
            ++s;
        while (e > s && IsBlank(e[-1]))
            --e;
        if (s == e || *s == '#')
            continue;
        const char* n = s;
        while (s < e && IsNameChar(*s))
            ++s;
        if (s == n)
            return -1;
        const size_t len = static_cast<size_t>(s - n);
        while (s < e && IsBlank(*s))
            ++s;
        if (s == e || *s != '=')
            return -1;
        ++s;
        while (s < e && IsBlank(*s))
            ++s;
        // The lengths are compared first, so "patch" doesn't match the line of "patch-size".
        if (name && len == nameLength && std::memcmp(n, name, len) == 0) {
            if (value)
                *value = s;
            if (valueLength)
                *valueLength = static_cast<size_t>(e - s);
            return 1;
        }
    }
    return 0;
}

// Counts the words of a value. A missing name, an empty value and a malformed line before the name
// all give 0, so callers that must tell these apart have to ask FindValue.
size_t CountValues(const char* text, size_t length, const char* name)
{
    const char* value = nullptr;
    size_t valueLength = 0;
    if (FindValue(text, length, name, &value, &valueLength) != 1)
        return 0;
    size_t count = 0;
    ForEachWord(value, valueLength, [&](const char*, size_t) {
        ++count;
        return true;
    });
    return count;
}

// Reads the first count words as keys, with the return values of FindValue. Further words are
// ignored, but fewer than count or a word that isn't hex gives -1. Keys read before the bad word
// are already written to the array then, so its contents count just when the result is 1.
int GetKeys(const char* text, size_t length, const char* name, Key* keys, size_t count)
{
    const char* value = nullptr;
    size_t valueLength = 0;
    const int r = FindValue(text, length, name, &value, &valueLength);
    if (r != 1)
        return r;
    size_t read = 0;
    bool bad = false;
    ForEachWord(value, valueLength, [&](const char* w, size_t n) {
        if (read == count)
            return false;
        Key k;
        if (k.ParseHex(w, n) == 0) {
            bad = true;
            return false;
        }
        keys[read++] = k;
        return true;
    });
    return bad || read < count ? -1 : 1;
}

int GetKey(const char* text, size_t length, const char* name, Key* key)
{
    return GetKeys(text, length, name, key, 1);
}

// Copies the words one after another into buffer, each with its terminator, and points strings at
// them. For "10 200" the first word takes bytes 0 to 2 and the second bytes 3 to 6, so 7 bytes are
// needed. The pointers are good as long as the buffer is.
int GetStrings(const char* text, size_t length, const char* name, const char** strings, size_t count, char* buffer,
               size_t bufferSize)
{
    const char* value = nullptr;
    size_t valueLength = 0;
    const int r = FindValue(text, length, name, &value, &valueLength);
    if (r != 1)
        return r;
    size_t read = 0;
    size_t used = 0;
    bool bad = false;
    ForEachWord(value, valueLength, [&](const char* w, size_t n) {
        if (read == count)
            return false;
        // The terminator is counted too. A word that doesn't fit fails the whole call instead of
        // being cut short.
        if (used + n + 1 > bufferSize) {
            bad = true;
            return false;
        }
        std::memcpy(buffer + used, w, n);
        buffer[used + n] = '\0';
        strings[read++] = buffer + used;
        used += n + 1;
        return true;
    });
    return bad || read < count ? -1 : 1;
}

// Reads the whole list of keys. A missing name gives true with an empty list, so whether the name
// is required is left to the caller; one bad key empties the list and gives false.
bool GetKeyList(const char* text, size_t length, const char* name, std::vector<Key>& keys)
{
    keys.clear();
    const size_t count = CountValues(text, length, name);
    if (count == 0)
        return true;
    keys.resize(count);
    if (GetKeys(text, length, name, keys.data(), count) != 1) {
        keys.clear();
        VAXO_LOGA(LOG_ERROR, "Config", "bad '%s' keys in build configuration", name);
        return false;
    }
    return true;
}

// Reads the whole list of decimal numbers, with a missing name again giving true and an empty
// list.
bool GetUInt64List(const char* text, size_t length, const char* name, std::vector<uint64_t>& values)
{
    values.clear();
    const size_t count = CountValues(text, length, name);
    if (count == 0)
        return true;
    // The words and their terminators share 20 bytes per word.
    std::string buffer(20 * count, '\0');
    // The room is shared, not fixed per word: two words have 40 bytes, so one of 25 digits still
    // fits beside one of up to 13. The pointers lead into buffer, which must live until the loop
    // below is done.
    std::vector<const char*> words(count);
    if (GetStrings(text, length, name, words.data(), count, buffer.data(), buffer.size()) != 1) {
        VAXO_LOGA(LOG_ERROR, "Config", "bad '%s' in build configuration", name);
        return false;
    }
    values.reserve(count);
    for (const char* w : words) {
        // A word must start with a digit, so a sign such as in "-5" is refused and not read as 0.
        if (*w < '0' || *w > '9') {
            values.clear();
            VAXO_LOGA(LOG_ERROR, "Config", "invalid field '%s' in build configuration", name);
            return false;
        }
        uint64_t v = 0;
        for (const char* p = w; *p >= '0' && *p <= '9'; ++p)
            v = v * 10 + static_cast<uint64_t>(*p - '0');
        values.push_back(v);
    }
    return true;
}

}  // namespace Config

// Starts from an empty configuration, so nothing of an earlier Parse is left. The key "root" is
// required; "patch" needs its sizes once it is there, while "download" and "install" may come
// without them.
bool BuildConfig::Parse(const char* text, size_t length, const Key& configKey)
{
    *this = BuildConfig();
    const char* cat = "BuildConfig";
    // Checks the form of the whole text up front. Without it a malformed line would show up later
    // as a name that is missing, because CountValues gives 0 for both.
    if (Config::FindValue(text, length, nullptr, nullptr, nullptr) != 0) {
        VAXO_LOGA(LOG_ERROR, cat, "invalid build configuration '%s'", configKey);
        return false;
    }
    std::vector<Key> keys;
    std::vector<uint64_t> numbers;
    if (!Config::GetKeyList(text, length, "root", keys))
        return false;
    if (keys.empty()) {
        VAXO_LOGA(LOG_ERROR, cat, "missing 'root' key in build configuration '%s'", configKey);
        return false;
    }
    root = keys[0];

    // The fields hold two values, so further ones are dropped here. The checks on counts therefore
    // compare the lists and not the fields.
    auto keepPair = [](Key* out, const std::vector<Key>& k) {
        for (size_t i = 0; i < 2 && i < k.size(); ++i)
            out[i] = k[i];
    };
    auto keepSizes = [](uint32_t* out, const std::vector<uint64_t>& n) {
        for (size_t i = 0; i < 2 && i < n.size(); ++i)
            out[i] = static_cast<uint32_t>(n[i]);
    };

    if (!Config::GetKeyList(text, length, "patch", keys))
        return false;
    if (!keys.empty()) {
        keepPair(patch, keys);
        if (!Config::GetUInt64List(text, length, "patch-size", numbers))
            return false;
        if (numbers.empty()) {
            VAXO_LOGA(LOG_ERROR, cat, "missing 'patch-size' in build configuration '%s'", configKey);
            return false;
        }
        keepSizes(patchSize, numbers);
        if (numbers.size() != keys.size()) {
            VAXO_LOGA(LOG_ERROR, cat, "invalid combination with 'patch' and 'patch-size' in build configuration '%s'",
                      configKey);
            return false;
        }
        std::vector<Key> pc;
        if (!Config::GetKeyList(text, length, "patch-config", pc))
            return false;
        if (!pc.empty())
            patchConfig = pc[0];
    }

    // Optional pairs with optional sizes.
    auto pair = [&](const char* name, const char* sizeName, Key* out, uint32_t* sizes, const char* message) {
        if (!Config::GetKeyList(text, length, name, keys))
            return false;
        keepPair(out, keys);
        if (!Config::GetUInt64List(text, length, sizeName, numbers))
            return false;
        // Without a size line the sizes stay 0. With one, there must be as many sizes as keys: two
        // keys and one size are refused.
        if (!numbers.empty()) {
            keepSizes(sizes, numbers);
            if (numbers.size() != keys.size()) {
                VAXO_LOGA(LOG_ERROR, cat, message, configKey);
                return false;
            }
        }
        return true;
    };
    if (!pair("download", "download-size", download, downloadSize,
              "invalid combination with 'download' and 'download-size' in build configuration '%s'"))
        return false;

    if (!Config::GetKeyList(text, length, "partial-priority", keys))
        return false;
    if (keys.empty())
        VAXO_LOG(LOG_NOISE, cat, "No partial-priority manifest key found in build config.");
    else
        partialPriority = keys[0];

    if (!pair("install", "install-size", install, installSize,
              "invalid combination with 'install' and 'install-size' in build configuration '%s'"))
        return false;

    if (!Config::GetKeyList(text, length, "encoding", keys))
        return false;
    // A build without an encoding table is valid and ends here with plainData set. The checks on
    // encoding sizes and "vfs-root" below are not reached for it.
    if (keys.empty()) {
        VAXO_LOGA(LOG_INFO, cat, "no 'encoding' key in build configuration '%s', selecting plain-data mode", configKey);
        plainData = true;
        key = configKey;
        return true;
    }
    if (keys.size() == 1) {
        VAXO_LOGA(LOG_ERROR, cat,
                  "unexpected number of 'encoding' keys in build configuration '%s' (should be exactly 2)", configKey);
        return false;
    }
    keepPair(encoding, keys);
    const size_t encodingKeys = keys.size();
    if (!Config::GetUInt64List(text, length, "encoding-size", numbers))
        return false;
    if (numbers.empty()) {
        // Just a warning: the sizes stay 0, and FetchEncodingTable takes 0 as unknown and skips
        // its check of the decoded size.
        VAXO_LOGA(LOG_WARNING, cat, "missing encoding table sizes in build configuration '%s'", configKey);
    } else {
        if (numbers.size() != encodingKeys) {
            VAXO_LOGA(LOG_ERROR, cat, "'encoding' and 'encoding-size' are mismatched in build configuration '%s'",
                      configKey);
            return false;
        }
        keepSizes(encodingSize, numbers);
        if (encodingSize[1] == 0) {
            VAXO_LOGA(LOG_ERROR, cat,
                      "unexpected number of fields in 'encoding-size' in build configuration '%s' (should be exactly 2)",
                      configKey);
            return false;
        }
    }

    std::vector<Key> vfs;
    if (Config::GetKeyList(text, length, "vfs-root", vfs) && !vfs.empty()) {
        // When "vfs-root" is given, two keys and two sizes are the least that is accepted, as both
        // places of each pair are to be filled.
        if (vfs.size() < 2) {
            VAXO_LOG(LOG_ERROR, cat, "invalid 'vfs-root'");
            return false;
        }
        if (!Config::GetUInt64List(text, length, "vfs-root-size", numbers) || numbers.size() < 2) {
            VAXO_LOG(LOG_ERROR, cat, "invalid 'vfs-root-size");
            return false;
        }
        keepPair(vfsRoot, vfs);
        keepSizes(vfsRootSize, numbers);
    }
    key = configKey;
    return true;
}

// Sets the keys and index sizes of the data or the patch archives together, so the two lists can't
// come from different calls. Null sizes clear the list: it is either empty or as long as the keys.
void CdnConfig::SetArchives(const Key* keys, const uint64_t* sizes, size_t count, bool patch)
{
    std::vector<Key>& k = patch ? patchArchives : archives;
    std::vector<uint64_t>& s = patch ? patchArchiveIndexSizes : archiveIndexSizes;
    k.assign(keys, keys + count);
    if (sizes && count)
        s.assign(sizes, sizes + count);
    else
        s.clear();
}

// Reads the archives, which are required, and then the groups, patch archives and file indexes,
// which are not. An archive's size is found by its position, so a size list of another length is
// refused.
bool CdnConfig::Parse(const char* text, size_t length, const Key& configKey)
{
    const char* cat = "CdnConfig";
    std::vector<Key> keys;
    std::vector<uint64_t> sizes;
    if (!Config::GetKeyList(text, length, "archives", keys))
        return false;
    if (keys.empty()) {
        VAXO_LOGA(LOG_ERROR, cat, "no archives in CDN configuration '%s'", configKey);
        return false;
    }
    if (!Config::GetUInt64List(text, length, "archives-index-size", sizes))
        return false;
    if (!sizes.empty() && sizes.size() != keys.size()) {
        VAXO_LOGA(LOG_ERROR, cat, "archive keys and sizes are mismatched in CDN configuration '%s'", configKey);
        return false;
    }
    SetArchives(keys.data(), sizes.empty() ? nullptr : sizes.data(), keys.size(), false);

    auto groupKey = [&](const char* name, Key* out, const char* message) {
        const int r = Config::GetKey(text, length, name, out);
        if (r < 0) {
            VAXO_LOGA(LOG_ERROR, cat, message, configKey);
            return false;
        }
        // A missing group key is no error: the field is emptied, so a key from before can't stay
        // in it.
        if (r == 0)
            *out = Key();
        return true;
    };
    auto firstNumber = [&](const char* name, uint64_t* out) {
        std::vector<uint64_t> n;
        if (Config::GetUInt64List(text, length, name, n) && !n.empty()) {
            *out = n[0];
            return true;
        }
        return false;
    };
    if (!groupKey("archive-group", &archiveGroup, "'archive-group' key too long in CDN configuration '%s'"))
        return false;
    // The result is not looked at because this size is optional; when the line is missing the
    // field keeps its value. The file indexes below use the same helper but insist on a number.
    firstNumber("archive-group-index-size", &archiveGroupIndexSize);

    if (!Config::GetKeyList(text, length, "patch-archives", keys))
        return false;
    // The lists keys and sizes are used again here, which is fine because SetArchives has copied
    // the data archives out of them.
    if (!keys.empty()) {
        if (!Config::GetUInt64List(text, length, "patch-archives-index-size", sizes))
            return false;
        if (!sizes.empty() && sizes.size() != keys.size()) {
            VAXO_LOGA(LOG_ERROR, cat, "patch archive keys and sizes are mismatched in CDN configuration '%s'",
                      configKey);
            return false;
        }
        SetArchives(keys.data(), sizes.empty() ? nullptr : sizes.data(), keys.size(), true);
        if (!groupKey("patch-archive-group", &patchArchiveGroup,
                      "'patch-archive-group' key too long in CDN configuration '%s'"))
            return false;
        firstNumber("patch-archive-group-index-size", &patchArchiveGroupIndexSize);
    }

    auto index = [&](const char* name, const char* sizeName, Key* out, uint64_t* size, const char* badKey,
                     const char* badSize) {
        // Read into a local first, so that a key whose size is missing or bad doesn't reach the
        // field. Once an index key is given its size is required, while a missing key empties the
        // field and passes.
        Key k;
        const int r = Config::GetKey(text, length, name, &k);
        if (r < 0) {
            VAXO_LOGA(LOG_ERROR, cat, badKey, configKey);
            return false;
        }
        if (r == 0) {
            *out = Key();
            return true;
        }
        uint64_t s = 0;
        if (!firstNumber(sizeName, &s)) {
            VAXO_LOGA(LOG_ERROR, cat, badSize, configKey);
            return false;
        }
        *out = k;
        *size = s;
        return true;
    };
    if (!index("file-index", "file-index-size", &fileIndex, &fileIndexSize,
               "'file-index' invalid in CDN configuration '%s'", "'file-index-size' invalid in CDN configuration '%s'"))
        return false;
    if (!index("patch-file-index", "patch-file-index-size", &patchFileIndex, &patchFileIndexSize,
               "'patch-file-index' invalid in CDN configuration '%s'",
               "'patch-file-index-size' invalid in CDN configuration '%s'"))
        return false;
    key = configKey;
    return true;
}

}  // namespace vaxo
