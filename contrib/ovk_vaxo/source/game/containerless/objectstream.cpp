#include "objectstream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "contenthasher.h"
#include "placement.h"
#include "game/vaxo/filebufferhandler.h"
#include "game/vaxo/keyring.h"

namespace vaxo {

namespace {

// Decoded bytes are written in steps this large; a small object gets a
// buffer near its size.
constexpr size_t WRITE_STEP = 256 * 1024;
constexpr size_t WRITE_STEP_MIN = 16 * 1024;
// Objects from this size on are hashed on a thread of their own, through
// this many buffers.
constexpr uint64_t HASH_APART = 4ull << 20;
constexpr size_t HASH_BUFFERS = 4;
// Written bytes are handed to the write-behind in steps this large.
constexpr uint64_t WRITE_BACK_STEP = 4ull << 20;

}  // namespace

ObjectStream::ObjectStream(FileBufferHandler& out, IKeyService* keys, const KestrelCoder* kestrel,
                           const Key& objectKey, const Key& eKey, const Key& contentKey, bool decode,
                           const WriteBehind* writeBehind)
    : m_out(out), m_keys(keys), m_kestrel(kestrel), m_objectKey(objectKey), m_eKey(eKey), m_contentKey(contentKey),
      m_decode(decode), m_writeBehind(writeBehind)
{
}

void ObjectStream::HandOn(uint64_t step)
{
    if (!m_writeBehind || m_written - m_handedOn < step || m_written == m_handedOn)
        return;
    m_writeBehind->StartWriteBack(m_out.Descriptor(), m_handedOn, m_written - m_handedOn);
    m_handedOn = m_written;
}

ObjectStream::~ObjectStream() = default;

Error ObjectStream::Start(uint64_t total)
{
    m_started = true;
    m_outputSize = size_t(std::clamp<uint64_t>(total * 2, WRITE_STEP_MIN, WRITE_STEP));
    if (!m_contentKey.empty() && total >= HASH_APART)
        m_hasher = ContentHasher::Make(HASH_BUFFERS, m_outputSize);
    if (m_hasher) {
        m_buffer = m_hasher->Take();
    } else {
        m_output.reset(new (std::nothrow) uint8_t[m_outputSize]);
        if (!m_output)
            return E_INSUFFICIENT_CAPACITY;
        m_buffer = m_output.get();
    }
    if (!m_decode)
        return E_SUCCESS;
    m_decoder.reset(new (std::nothrow) Decoder(m_keys, 0));
    if (!m_decoder)
        return E_INSUFFICIENT_CAPACITY;
    // The object's own key is the MD5 of what was fetched (of the header for a tabled frame).
    if (m_eKey.size() == 16 && total != 0)
        return m_decoder->SetEKey(m_eKey, total);
    return E_SUCCESS;
}

Error ObjectStream::Flush()
{
    if (m_outputFill == 0)
        return E_SUCCESS;
    if (!m_contentKey.empty() && !m_hasher)
        m_md5.Update(m_buffer, m_outputFill);
    QueryParams write;
    write.kind = QUERY_WRITE;
    write.span = {m_written, m_outputFill};
    write.data = m_buffer;
    const QueryResult r = m_out.Execute(write);
    if (r.error != E_SUCCESS)
        return r.error;
    if (r.transferred != m_outputFill)
        return E_IO_ERROR;
    m_written += m_outputFill;
    HandOn(WRITE_BACK_STEP);
    if (m_hasher) {
        // Hashed meanwhile, while the next bytes are decoded into another buffer.
        m_hasher->Hash(m_buffer, m_outputFill);
        m_buffer = m_hasher->Take();
    }
    m_outputFill = 0;
    return E_SUCCESS;
}

Error ObjectStream::Decode(const uint8_t* data, size_t size, bool final)
{
    const uint8_t* in = data;
    size_t left = size;
    if (!m_carry.empty()) {
        m_carry.insert(m_carry.end(), data, data + size);
        in = m_carry.data();
        left = m_carry.size();
    }
    size_t pos = 0;
    for (;;) {
        size_t used = left - pos;
        size_t room = m_outputSize - m_outputFill;
        const Error e = m_decoder->Process(in + pos, &used, m_buffer + m_outputFill, &room,
                                           uint32_t{DECODE_VERIFY} | (final ? uint32_t{DECODE_FINAL} : 0u));
        if (e != E_SUCCESS)
            return e;
        pos += used;
        m_outputFill += room;
        if (m_outputFill == m_outputSize) {
            const Error w = Flush();
            if (w != E_SUCCESS)
                return w;
        }
        if (used == 0 && room == 0)
            break;
    }
    // Nothing moves any more: at the end every byte must have been taken.
    if (final && pos != left)
        return E_DATA_ERROR;
    if (m_carry.empty()) {
        m_carry.assign(in + pos, in + left);
    } else {
        m_carry.erase(m_carry.begin(), m_carry.begin() + ptrdiff_t(pos));
    }
    return E_SUCCESS;
}

Error ObjectStream::Feed(const uint8_t* data, size_t size, uint64_t resourceOffset, uint64_t total)
{
    if (!m_started) {
        const Error e = Start(total);
        if (e != E_SUCCESS)
            return e;
    }
    if (size == 0)
        return E_SUCCESS;
    if (m_fed + size > total)
        return E_DATA_ERROR;
    if (m_kestrel) {
        m_plain.assign(data, data + size);
        m_kestrel->Crypt(m_plain.data(), m_objectKey, resourceOffset, size);
        data = m_plain.data();
    }
    m_fed += size;
    const bool final = m_fed == total;
    if (!m_decode) {
        // Passed through: gathered into the same large writes.
        while (size) {
            const size_t n = std::min(size, m_outputSize - m_outputFill);
            std::memcpy(m_buffer + m_outputFill, data, n);
            m_outputFill += n;
            data += n;
            size -= n;
            if (m_outputFill == m_outputSize) {
                const Error e = Flush();
                if (e != E_SUCCESS)
                    return e;
            }
        }
        return E_SUCCESS;
    }
    m_sawFinal = final;
    return Decode(data, size, final);
}

Error ObjectStream::Finish(uint64_t total, uint64_t* produced)
{
    if (!m_started) {
        const Error e = Start(total);
        if (e != E_SUCCESS)
            return e;
    }
    if (m_fed != total)
        return E_DATA_ERROR;
    // An empty download still ends the decoder's frame.
    if (m_decode && !m_sawFinal) {
        const Error e = Decode(nullptr, 0, true);
        if (e != E_SUCCESS)
            return e;
    }
    const Error e = Flush();
    if (e != E_SUCCESS)
        return e;
    // A small file's bytes are left to the syncs, which write many at once.
    if (m_handedOn)
        HandOn(0);
    if (!m_contentKey.empty()) {
        uint8_t digest[16];
        if (m_hasher)
            m_hasher->Final(digest);
        else
            m_md5.Final(digest);
        if (m_contentKey.size() < 16 || std::memcmp(digest, m_contentKey.data(), 16) != 0)
            return E_DATA_ERROR;
    }
    *produced = m_written;
    return E_SUCCESS;
}

}  // namespace vaxo
