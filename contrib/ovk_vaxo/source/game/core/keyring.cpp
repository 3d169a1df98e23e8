/*
 * Parses and holds cipher keys, and hashes files with MD5. KeyRing::Load splits text into lines,
 * ParseKeyLine turns a line into an id and a value, and AddKey checks and stores the pair for
 * GetKey to find by id. Separately, KestrelKey::Load reads a small checksummed key file, and
 * KestrelCoder copies that key and runs Salsa20 with it over data at a given byte position, taking
 * the nonce from a per-file key. The MD5 helpers report through integer codes: 0 for success, 1
 * for failure and 2 for a cancelled run.
 */
#include "game/vaxo/keyring.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <ovk/base/file.h>

#include "game/vaxo/ciphers.h"
#include "util/contract.h"
#include "util/log.h"
#include "util/md5.h"
#include "util/wipe.h"

namespace vaxo {

namespace {

using internal::SecureZero;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// bytes from 128 up.
bool IsNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// 0: no key on the line; 1: key read; -1: the line fails.
int ParseKeyLine(const char* p, const char* end, Key* id, Key* value)
{
    // A leading "##" is dropped and the rest is read as a key line, so "##key-01020304 ..." still
    // yields a key, while a single "#" makes the line a comment.
    if (end - p >= 2 && p[0] == '#' && p[1] == '#')
        p += 2;
    while (p < end && IsSpace(*p))
        ++p;
    // Trimming the end also drops the '\r' of a CRLF line, which Load leaves in place because it
    // splits on '\n' alone.
    while (end > p && IsSpace(end[-1]))
        --end;
    if (p == end || *p == '#')
        return 0;
    const char* name = p;
    while (p < end && IsNameChar(*p))
        ++p;
    if (p - name < 4 || std::memcmp(name, "key-", 4) != 0) {
        VAXO_LOG(LOG_ERROR, "KeyRing", "failed to parse key-id field");
        return -1;
    }
    const char* nameEnd = p;
    // Blanks and '=' may be mixed freely here, so "key-01020304 = v" and "key-01020304 v" split
    // the same way.
    while (p < end && (IsSpace(*p) || *p == '='))
        ++p;
    if (p == end) {
        VAXO_LOG(LOG_ERROR, "KeyRing", "failed to locate key-value before finding EOL");
        return -1;
    }
    // The id is what follows "key-"; a zero result from either ParseHex fails the line.
    if (id->ParseHex(name + 4, static_cast<size_t>(nameEnd - name - 4)) == 0)
        return -1;
    if (value->ParseHex(p, static_cast<size_t>(end - p)) == 0)
        return -1;
    return 1;
}

// Without dots or slashes, a name accepted here cannot lead out of the folder that
// KestrelKey::Load joins it to.
bool IsPlainName(const char* name)
{
    for (const char* p = name; *p; ++p) {
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-')
            return false;
    }
    return true;
}

}  // namespace

KeyRing::~KeyRing()
{
    for (Entry& e : m_entries)
        SecureZero(&e, sizeof(e));
}

// Stops at the first bad line, and keys from earlier lines stay in the ring. Text without any key
// lines succeeds.
Error KeyRing::Load(const char* text, size_t length)
{
    if (!VAXO_CHECK(text != nullptr, "buffer != nullptr"))
        return E_SUCCESS;
    const char* p = text;
    const char* const end = text + length;
    unsigned line = 0;
    while (p < end) {
        // The last line may lack its newline: memchr then returns null and the line runs to the
        // end of the text.
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = eol ? eol : end;
        ++line;
        Key id, value;
        const int r = ParseKeyLine(p, lineEnd, &id, &value);
        if (r < 0) {
            VAXO_LOGA(LOG_ERROR, "KeyRing", "failed to parse keyring at line '%d'", line);
            return E_DATA_ERROR;
        }
        if (r > 0) {
            const bool added = AddKey(id, value);
            // AddKey has stored its own copy by now, so the local value is wiped before either
            // outcome leaves this block.
            SecureZero(&value, sizeof(value));
            if (!added) {
                VAXO_LOG(LOG_ERROR, "KeyRing", "failed to add key to keyring");
                return E_DATA_ERROR;
            }
        }
        p = eol ? eol + 1 : end;
    }
    return E_SUCCESS;
}

// Repeating an id with the same value succeeds and adds nothing, while a different value is
// refused. An id therefore has at most one value in the ring, the first one added.
bool KeyRing::AddKey(const Key& id, const Key& value)
{
    if (id.size() < 4 || id.size() > 16) {
        VAXO_LOGA(LOG_ERROR, "KeyRing", "failed to load key-id, length = %d", static_cast<unsigned>(id.size()));
        return false;
    }
    if (value.size() > 16) {
        VAXO_LOGA(LOG_ERROR, "KeyRing", "failed to load key-value, length = %d", static_cast<unsigned>(value.size()));
        return false;
    }
    for (const Entry& e : m_entries) {
        if (e.id == id) {
            if (e.value == value) {
                VAXO_LOG(LOG_WARNING, "KeyRing", "duplicate key entry ignored for keyring");
                return true;
            }
            VAXO_LOG(LOG_WARNING, "KeyRing", "duplicate key-id detected with diffent key-values");
            return false;
        }
    }
    m_entries.push_back(Entry{id, value});
    return true;
}

// Returns the full size of the stored value even when less was copied: for a 16-byte value and a
// bufferSize of 8, 8 bytes are written and 16 is returned. A null buffer just asks for the size.
// Zero means a bad id length or an unknown id.
uint32_t KeyRing::GetKey(const uint8_t* name, uint32_t nameSize, uint8_t* buffer, uint32_t bufferSize, uint32_t)
{
    if (nameSize < 4 || nameSize > 16) {
        VAXO_LOG(LOG_ERROR, "KeyRing", "invalid key-id requested");
        return 0;
    }
    const Key id(name, nameSize);
    for (const Entry& e : m_entries) {
        if (e.id == id) {
            if (buffer) {
                const size_t n = bufferSize < e.value.size() ? bufferSize : e.value.size();
                std::memcpy(buffer, e.value.data(), n);
            }
            return static_cast<uint32_t>(e.value.size());
        }
    }
    return 0;
}

Error KestrelKey::Load(const char* name, const char* folder)
{
    // Wiping first means that each failure below leaves an empty key rather than the previous one.
    // A null or empty name is a success that also leaves it empty.
    Wipe();
    if (!name || !*name)
        return E_SUCCESS;
    std::string path = folder ? folder : "";
    if (!IsPlainName(name)) {
        VAXO_LOGA(LOG_ERROR, "KestrelKey", "Failed to open Kestrel Key - %s", path + "/" + name + ".kk");
        return E_INVALID_KESTRELKEY;
    }
    if (path.empty() || (path.back() != '/' && path.back() != '\\'))
        path += '/';
    path += name;
    path += ".kk";
    const int fd = ovk_open(path.c_str(), ovk::kOpenReadOnly | ovk::kOpenBinary, 0);
    if (fd < 0) {
        VAXO_LOGA(LOG_ERROR, "KestrelKey", "Failed to open Kestrel Key - %s", path);
        return E_INVALID_KESTRELKEY;
    }
    // Larger than the longest accepted file, so an overlong one is noticed: a 100-byte file fills
    // all 64 bytes and fails the length check, instead of passing as its first 36.
    uint8_t buf[64];
    size_t count = 0;
    while (count < sizeof(buf)) {
        // A read may return fewer bytes than asked for, hence the loop; an interrupted read is
        // retried.
        const long r = ovk_read(fd, buf + count, sizeof(buf) - count);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        count += static_cast<size_t>(r);
    }
    ovk_close(fd);
    // The file is a 16- or 32-byte key followed by 4 check bytes, which makes 20 or 36 in total.
    if (count != 20 && count != 36) {
        VAXO_LOGA(LOG_ERROR, "KestrelKey", "Unsupported Kestrel Key - %s: length %d", path,
                  static_cast<unsigned>(count));
        SecureZero(buf, sizeof(buf));
        return E_INVALID_KESTRELKEY;
    }
    uint8_t digest[16];
    internal::Md5::Digest(buf, count - 4, digest);
    // The check bytes are the first 4 of the key's MD5 digest.
    if (std::memcmp(digest, buf + count - 4, 4) != 0) {
        VAXO_LOGA(LOG_ERROR, "KestrelKey", "Broken Kestrel Key - %s", path);
        SecureZero(buf, sizeof(buf));
        return E_INVALID_KESTRELKEY;
    }
    std::memcpy(bytes, buf, count - 4);
    size = static_cast<uint32_t>(count - 4);
    SecureZero(buf, sizeof(buf));
    return E_SUCCESS;
}

void KestrelKey::Wipe()
{
    SecureZero(bytes, sizeof(bytes));
    size = 0;
}

KestrelCoder::KestrelCoder(const KestrelKey& key) : m_userKey(key)
{
    // A key of invalid size is reduced to size 0, which Crypt tests for before it touches data.
    if (!VAXO_CHECK(KestrelKey::IsValidSize(key.size), "KestrelKey::IsValidSize(keySize)"))
        m_userKey.Wipe();
}

KestrelCoder::~KestrelCoder()
{
    m_userKey.Wipe();
}

// Encrypts and decrypts alike, since Salsa20 XORs a keystream into data in place. As position
// selects the place in the keystream, pieces of a file can be processed separately and in any
// order. If a precondition fails, data is left as it was.
void KestrelCoder::Crypt(uint8_t* data, const Key& fileKey, uint64_t position, size_t size) const
{
    if (size == 0)
        return;
    if (!VAXO_CHECK(fileKey.size() >= 8, "fileKey.size >= 8") || !VAXO_CHECK(m_userKey.size != 0, "m_userKey"))
        return;
    // The nonce is the last 8 bytes of the file key, so bytes 8 to 15 of a 16-byte one.
    Salsa20Crypt(m_userKey.bytes, m_userKey.size, fileKey.data() + fileKey.size() - 8, position, data, size);
}

namespace MD5Util {

int GetFileMD5(uint8_t digest[16], const char* path, size_t chunkSize, const std::atomic<bool>* cancel)
{
    const int fd = ovk_open(path, ovk::kOpenReadOnly | ovk::kOpenBinary, 0);
    if (fd < 0)
        return 1;
    const int result = GetDescriptorMD5(digest, fd, path, chunkSize, cancel);
    ovk_close(fd);
    return result;
}

// Hashes from the descriptor's current position to its end and leaves the descriptor open for the
// caller to close. Use the digest only when the result is 0.
int GetDescriptorMD5(uint8_t digest[16], int fd, const char* path, size_t chunkSize, const std::atomic<bool>* cancel)
{
    if (chunkSize == 0)
        chunkSize = 65536;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[chunkSize]);
    if (!buf)
        return 1;
    internal::Md5 md5;
    int result = 0;
    for (;;) {
        const long r = ovk_read(fd, buf.get(), chunkSize);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            VAXO_LOGA(LOG_ERROR, "MD5Util", "Failed to get MD5 for %s : %s", path, std::strerror(errno));
            result = 1;
            break;
        }
        if (r == 0)
            break;
        md5.Update(buf.get(), static_cast<size_t>(r));
        // Cancellation is looked at once per chunk read, so a larger chunkSize makes it slower to
        // take effect. It also wins if set just after the last chunk.
        if (cancel && cancel->load()) {
            result = 2;
            break;
        }
    }
    md5.Final(digest);
    return result;
}

// The whole 16-byte digest becomes the key; on failure the caller's key is not touched.
int GetFileKey(Key* key, const char* path)
{
    uint8_t digest[16];
    if (GetFileMD5(digest, path, 65536, nullptr) != 0)
        return 1;
    *key = Key(digest, 16);
    return 0;
}

}  // namespace MD5Util

}  // namespace vaxo
