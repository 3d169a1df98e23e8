/*
 * Turns one encoded object, fed in pieces of any size, into decoded bytes. Process collects a
 * header until InitImpl can build a mode object from it, then works off output skipped by a seek,
 * and hands the rest to DecodeImpl. That moves the offsets and runs an MD5 over the encoded bytes,
 * compared with the key once the last one is in. Seek changes the decoded position and tells the
 * caller which encoded offset to feed next. An error stored by Fail stays until Reset, and a key,
 * if used, must be set before input arrives.
 */
#include "game/vaxo/decoder.h"

#include <cstring>
#include <new>

#include "game/encoding/decodercrypt.h"
#include "game/encoding/decoderframe.h"
#include "game/encoding/decoderz.h"
#include "util/log.h"
#include "util/md5.h"

namespace vaxo {

VAXO_POOLED_DEFINE(Decoder, 16, true)

namespace {

// The shared object of plain mode, so that a mode object exists whenever a
// header has been accepted.
class PlainMode final : public DecoderMode {
public:
    // Plain data is copied by DecodeImpl itself, which tests for DEC_NONE before it calls a mode
    // object, so this body only satisfies the interface.
    Error Decode(const uint8_t*, size_t*, uint8_t*, size_t*, uint32_t) override { return E_FAILURE; }
};

DecoderMode* PlainPlaceholder()
{
    // Created once and shared by all decoders, which is why ModeDelete has to spare it.
    static PlainMode* plain = new PlainMode;
    return plain;
}

// Floor for the header buffer, so that a header arriving in tiny pieces does not force a
// reallocation for each of them.
constexpr size_t kMinHeaderBuffer = 1024;

}  // namespace

// The member is raw storage; both constructors build an Md5 in it with placement new before this
// cast is used.
static internal::Md5& HashOf(unsigned char* storage)
{
    static_assert(sizeof(internal::Md5) <= 128, "hash state fits");
    return *reinterpret_cast<internal::Md5*>(storage);
}

Decoder::Decoder(IKeyService* keyService, uint32_t keyContext)
    : m_type(DEC_FRAME), m_nested(false), m_keyService(keyService), m_keyContext(keyContext)
{
    new (m_hash) internal::Md5;
}

// A nested decoder starts as DEC_NONE because its first input byte selects the encoding, whereas
// the public constructor expects a frame with no such byte.
Decoder::Decoder(IKeyService* keyService, uint32_t keyContext, NestedTag)
    : m_type(DEC_NONE), m_nested(true), m_keyService(keyService), m_keyContext(keyContext)
{
    new (m_hash) internal::Md5;
}

// Uses the non-throwing new, so the caller must be ready for an empty pointer.
std::unique_ptr<Decoder> Decoder::CreateNested(IKeyService* keyService, uint32_t keyContext)
{
    return std::unique_ptr<Decoder>(new (std::nothrow) Decoder(keyService, keyContext, NestedTag{}));
}

// Lets m_impl hold either an owned mode object or the shared plain one: resetting the pointer
// deletes the first kind and leaves the second alone.
void Decoder::ModeDelete::operator()(DecoderMode* mode) const
{
    if (mode != PlainPlaceholder())
        delete mode;
}

Decoder::~Decoder()
{
    Reset();
}

void Decoder::FreeHeaderBuffer()
{
    delete[] m_headerBuffer;
    m_headerBuffer = nullptr;
    m_headerBufferSize = 0;
    m_headerBufferCapacity = 0;
}

void Decoder::ReleaseImpl()
{
    m_impl.reset();
}

// Returns to the state before any input and clears a stored error. The key, its sizes and the
// block index survive, so the same object can be decoded again, but SetEKey still refuses a
// different key.
void Decoder::Reset()
{
    m_inputOffset = 0;
    m_outputOffset = 0;
    m_outputSkip = 0;
    m_headerSize = 0;
    m_error = E_SUCCESS;
    FreeHeaderBuffer();
    ReleaseImpl();
    m_hashing = false;
    m_hashOffset = 0;
    m_type = m_nested ? DEC_NONE : DEC_FRAME;
    m_retained = false;
    m_cryptArc4 = false;
}

// Forgets header, mode and hash so that encoded byte 0 can be fed again. Unlike Reset it leaves
// the output offset, the pending skip, m_retained and the error alone; Seek sets the first two
// right after the call.
void Decoder::RestartFromStart()
{
    FreeHeaderBuffer();
    ReleaseImpl();
    m_inputOffset = 0;
    m_headerSize = 0;
    m_hashing = false;
    m_hashOffset = 0;
    m_type = m_nested ? DEC_NONE : DEC_FRAME;
    m_cryptArc4 = false;
}

// Makes the error permanent: Process and Seek return it at once until Reset. Soft results such as
// E_MISSING_CRYPTKEY must not come through here, since decoding may go on after them.
Error Decoder::Fail(Error error)
{
    m_error = error;
    m_hashing = false;
    return error;
}

Error Decoder::SetEKey(const Key& eKey, uint64_t eSize, uint64_t dSize)
{
    if (eKey.size() > 16) {
        VAXO_LOGA(LOG_ERROR, "Decoder", "SetEKey error - size = %d", static_cast<unsigned>(eKey.size()));
        return E_INVALID_ARGUMENT;
    }
    if (eKey.size() < 16) {
        VAXO_LOGA(LOG_ERROR, "Decoder", "SetEKey error - size: %d!=16", static_cast<unsigned>(eKey.size()));
        return E_INVALID_ARGUMENT;
    }
    // Once header bytes are buffered or a mode exists, parsing may have run without the key and
    // the hash would lack its start, so even the same key is refused here.
    if (m_headerBufferSize > 0 || m_impl) {
        VAXO_LOGA(LOG_ERROR, "Decoder", "SetEKey error - m_headerBufferSize: %d>0",
                  static_cast<unsigned>(m_impl ? m_headerSize : m_headerBufferSize));
        return E_INVALID_ARGUMENT;
    }
    if (eSize == 0) {
        VAXO_LOG(LOG_ERROR, "Decoder", "SetEKey error - eSize is zero");
        return E_INVALID_ARGUMENT;
    }
    // Repeating the same key and encoded size is harmless. A decoded size of all ones means
    // unknown and matches whatever was stored, though it does not replace it.
    if (m_haveKey) {
        const bool same = std::memcmp(m_eKey, eKey.data(), 16) == 0 && m_eSize == eSize &&
                          (dSize == ~uint64_t{0} || dSize == m_dSize);
        if (!same) {
            VAXO_LOG(LOG_ERROR, "Decoder", "SetEKey error - The decoder key has been assigned already");
            return E_INVALID_ARGUMENT;
        }
        return E_SUCCESS;
    }
    std::memcpy(m_eKey, eKey.data(), 16);
    m_eKeySize = 16;
    m_eSize = eSize;
    m_dSize = dSize;
    m_haveKey = true;
    return E_SUCCESS;
}

// May be called before or after the header is read: the stored value is handed over when InitImpl
// creates a crypt mode, and an existing one is updated here.
void Decoder::SetBlockIndex(uint32_t index)
{
    m_blockIndex = index;
    if (m_type == DEC_CRYPT && m_impl)
        static_cast<DecoderCrypt*>(m_impl.get())->SetBlockIndex(index);
}

Error Decoder::GetPosition(uint64_t* inputOffset, uint64_t* outputOffset) const
{
    if (inputOffset)
        *inputOffset = m_inputOffset;
    if (outputOffset)
        *outputOffset = m_outputOffset;
    return m_error;
}

// Tells whether payload bytes count towards the E-key. For a top-level frame with a block table
// the key covers the header alone, which InitImpl has already checked. A nested frame is still
// hashed as a whole, table or not.
bool Decoder::HashActive() const
{
    if (!m_haveKey)
        return false;
    if (m_type == DEC_FRAME && m_impl && !m_nested && static_cast<DecoderFrame*>(m_impl.get())->HasTable())
        return false;
    return true;
}

// Header bytes do not pass through DecodeImpl, so they are hashed here. m_hashOffset is then the
// encoded offset at which the next piece must begin for the hash to stay unbroken.
void Decoder::StartHash(const uint8_t* header, size_t size)
{
    HashOf(m_hash).Init();
    HashOf(m_hash).Update(header, size);
    m_hashOffset = size;
    m_hashing = true;
}

// Has three outcomes: m_impl is set and the header is complete; m_impl stays empty with E_SUCCESS
// and *needed tells how many bytes the header takes; or m_error is set. Callers therefore test
// m_error and m_impl, not just the return value. It can be run again on the same bytes with more
// appended.
Error Decoder::InitImpl(const uint8_t* data, size_t size, size_t* needed)
{
    *needed = 0;
    const Key eKey = m_haveKey ? Key(m_eKey, 16) : Key();
    if (!m_nested) {
        std::unique_ptr<DecoderFrame> frame;
        uint32_t headerSize = 0;
        const Error e = DecoderFrame::ParseHeader(&frame, data, size, &headerSize, needed, m_keyService,
                                                  m_keyContext, m_haveKey ? m_eSize : 0);
        if (e != E_SUCCESS) {
            if (e == E_DATA_ERROR)
                VAXO_LOGA(LOG_WARNING, "Decoder", "bad frame header for E-key %s", eKey);
            return Fail(e);
        }
        if (!frame)
            return E_SUCCESS;
        if (m_haveKey) {
            StartHash(data, headerSize);
            // The E-key of a framed object with a block table is the MD5 of its
            // header (header and table); each block is then checked by the MD5 the table gives it.
            if (frame->HasTable()) {
                uint8_t digest[16];
                HashOf(m_hash).Final(digest);
                m_hashing = false;
                if (std::memcmp(digest, m_eKey, 16) != 0) {
                    VAXO_LOGA(LOG_WARNING, "Decoder", "hash verification failed (expected %s, actual %s)", eKey,
                              Key(digest, 16));
                    return Fail(E_DATA_ERROR);
                }
                // The table's totals must agree with the sizes given along with the key. The
                // decoded size is compared only when it is known.
                if (m_eSize != frame->GetTotalRawSize()) {
                    VAXO_LOGA(LOG_WARNING, "Decoder", "encoded size mismatch for E-key %s", eKey);
                    return Fail(E_DATA_ERROR);
                }
                if (m_dSize != ~uint64_t{0} && m_dSize != frame->GetTotalLogicalSize())
                    return Fail(E_INTERNAL_DATA_ERROR);
            }
        }
        m_impl.reset(frame.release());
        m_type = DEC_FRAME;
        m_headerSize = headerSize;
        return E_SUCCESS;
    }

    if (size == 0) {
        *needed = 1;
        return E_SUCCESS;
    }
    Error result = E_SUCCESS;
    switch (data[0]) {
    case 'N':
        m_impl.reset(PlainPlaceholder());
        m_type = DEC_NONE;
        m_headerSize = 1;
        break;
    case 'Z':
    case '4': {
        m_impl.reset(new (std::nothrow) DecoderZ(data[0] == 'Z' ? DECOMPRESS_ZLIB : DECOMPRESS_LZ4));
        if (!m_impl)
            return Fail(E_INSUFFICIENT_CAPACITY);
        m_type = DEC_DECOMPRESS;
        m_headerSize = 1;
        break;
    }
    case 'E': {
        std::unique_ptr<DecoderCrypt> c;
        uint32_t headerSize = 0;
        const Error e = DecoderCrypt::ParseHeader(&c, data, size, &headerSize, needed, m_keyService, m_keyContext);
        // A missing crypt key is not fatal: the mode is still installed and the code is returned
        // at the end, so positions and hashing keep working.
        if (e != E_SUCCESS && e != E_MISSING_CRYPTKEY)
            return Fail(e);
        if (!c)
            return E_SUCCESS;
        c->SetBlockIndex(m_blockIndex);
        m_cryptArc4 = c->IsARC4();
        m_impl.reset(c.release());
        m_type = DEC_CRYPT;
        m_headerSize = headerSize;
        result = e;
        break;
    }
    case 'F': {
        std::unique_ptr<DecoderFrame> frame;
        uint32_t headerSize = 0;
        const Error e = DecoderFrame::ParseHeader(&frame, data + 1, size - 1, &headerSize, needed, m_keyService,
                                                  m_keyContext, m_haveKey ? m_eSize : 0);
        if (e != E_SUCCESS) {
            if (e == E_DATA_ERROR)
                VAXO_LOGA(LOG_WARNING, "Decoder", "bad frame header for E-key %s", eKey);
            return Fail(e);
        }
        // The frame parser was given the data after the mode byte, so its count is one short: if
        // it asks for 12 bytes, 13 are needed from the start of the input.
        if (!frame) {
            *needed += 1;
            return E_SUCCESS;
        }
        frame->SetNested(true);
        m_impl.reset(frame.release());
        m_type = DEC_FRAME;
        m_headerSize = headerSize + 1;
        break;
    }
    default:
        VAXO_LOGA(LOG_WARNING, "Decoder", "unrecognized encoding type for E-key %s", eKey);
        return Fail(E_DATA_ERROR);
    }
    // The hash starts at the mode byte, because a nested object's key covers that byte too.
    if (m_haveKey)
        StartHash(data, m_headerSize);
    return result;
}

// Runs one piece through the mode. On return the sizes hold what was consumed and produced. A null
// output means the decoded bytes are dropped but still counted.
Error Decoder::DecodeImpl(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                          uint32_t flags)
{
    // With a known size the end is found without the caller's help: at offset 900 of 1024, a piece
    // of 124 bytes is final. A later call with no input at offset 1024 is final as well, which
    // lets remaining output drain.
    if (m_haveKey && m_inputOffset + *inputSize == m_eSize)
        flags |= DECODE_FINAL;
    Error e;
    if (m_type == DEC_NONE) {
        const size_t n = *inputSize < *outputSize ? *inputSize : *outputSize;
        if (output && n)
            std::memcpy(output, input, n);
        *inputSize = n;
        *outputSize = n;
        e = E_SUCCESS;
    } else {
        e = m_impl->Decode(input, inputSize, output, outputSize, flags);
    }
    const size_t consumed = *inputSize;
    const size_t produced = *outputSize;
    // Kept from before the offset moves, to be compared with m_hashOffset below.
    const uint64_t pieceStart = m_inputOffset;
    m_inputOffset += consumed;
    // Output skipped for a pending seek was counted in the offset when the seek
    // was made; any other skipped output moves the offset as written output does.
    const uint64_t fromSkip = output ? 0 : (produced < m_outputSkip ? produced : m_outputSkip);
    // With 100 bytes to skip, a dropped run of 30 leaves 70 and keeps the offset; a dropped run of
    // 150 clears the skip and moves the offset by 50.
    m_outputSkip -= fromSkip;
    m_outputOffset += produced - fromSkip;

    // The four codes let through are soft: the piece still counts for the hash and the caller may
    // continue.
    if (e != E_SUCCESS && e != E_MISSING_CRYPTKEY && e != E_NOT_VERIFIED && e != E_NOT_ALIGNED)
        return Fail(e);
    if (HashActive() && consumed > 0) {
        // A piece is hashed only if it starts where the last one ended. The verdict comes with the
        // final encoded byte, when m_hashOffset reaches m_eSize.
        if (m_hashing && pieceStart == m_hashOffset) {
            HashOf(m_hash).Update(input, consumed);
            m_hashOffset += consumed;
            if (m_hashOffset == m_eSize) {
                uint8_t digest[16];
                HashOf(m_hash).Final(digest);
                m_hashing = false;
                if (std::memcmp(digest, m_eKey, 16) != 0) {
                    VAXO_LOGA(LOG_WARNING, "Decoder", "hash verification failed (expected %s, actual %s)",
                              Key(m_eKey, 16), Key(digest, 16));
                    return Fail(E_DATA_ERROR);
                }
            }
        } else {
            // A gap, usually from a seek, ends hashing for good until a restart. Callers who asked
            // for verification are told, unless a soft code is already being returned.
            m_hashing = false;
            if (flags & DECODE_VERIFY)
                e = e == E_SUCCESS ? E_NOT_VERIFIED : e;
        }
    }
    // The offset already includes a pending skip, so subtracting it gives the output really
    // produced. Plain mode is left out because its placeholder fails every Decode call, which the
    // probe would take for surplus output.
    if (e == E_SUCCESS && m_nested && m_haveKey && m_type != DEC_NONE && m_dSize != ~uint64_t{0} &&
        m_inputOffset == m_eSize && m_outputOffset - m_outputSkip == m_dSize && HasMoreOutput())
        return Fail(E_DATA_ERROR);
    // A fully decoded object resets the decoder by itself, ready to be read again from the start.
    // A seek to a nonzero offset sets m_retained and prevents this. Since m_impl is empty
    // afterwards, callers must test it again after this method.
    if (e == E_SUCCESS && !m_retained && m_haveKey && m_eSize != 0 && m_dSize != 0 && m_inputOffset == m_eSize &&
        m_outputOffset - m_outputSkip == m_dSize)
        Reset();
    return e;
}

bool Decoder::HasMoreOutput()
{
    // All input is in and the table's size is reached: a block that still
    // decodes (or cannot end) holds more than its table says.
    uint8_t probe[1];
    size_t in = 0;
    size_t out = sizeof(probe);
    const Error e = m_impl->Decode(nullptr, &in, probe, &out, DECODE_FINAL);
    if (e != E_SUCCESS || out != 0) {
        VAXO_LOGA(LOG_WARNING, "Decoder", "block longer than its table entry for E-key %s", Key(m_eKey, 16));
        return true;
    }
    return false;
}

// Tries to parse the header straight from the caller's input, and copies that input to a buffer
// only if the header is incomplete.
Error Decoder::StartHeader(const uint8_t* input, size_t inAvail, uint32_t flags, size_t* taken, bool* stop)
{
    size_t needed = 0;
    const Error e = InitImpl(input, inAvail, &needed);
    if (m_error != E_SUCCESS) {
        *stop = true;
        return m_error;
    }
    if (m_impl) {
        *taken = m_headerSize;
        return e;
    }
    *stop = true;
    if (flags & DECODE_FINAL) {
        VAXO_LOGA(LOG_WARNING, "Decoder", "truncated header for E-key %s", m_haveKey ? Key(m_eKey, 16) : Key());
        return Fail(E_DATA_ERROR);
    }
    // Grown with the bytes that arrive, never to a size read from the data.
    size_t capacity = needed < 2 * inAvail ? needed : 2 * inAvail;
    // With 300 bytes given and 5000 needed, the doubling limit gives 600, raised here to 1024;
    // with 2000 given and a million needed it is 4000.
    if (capacity < kMinHeaderBuffer)
        capacity = kMinHeaderBuffer;
    m_headerBuffer = new (std::nothrow) uint8_t[capacity];
    if (!m_headerBuffer)
        return Fail(E_INSUFFICIENT_CAPACITY);
    m_headerBufferCapacity = static_cast<uint32_t>(capacity);
    std::memcpy(m_headerBuffer, input, inAvail);
    m_headerBufferSize = static_cast<uint32_t>(inAvail);
    // Buffered header bytes count as consumed for now; ReadHeader sets the offset to the full
    // header size once parsing succeeds.
    m_inputOffset = inAvail;
    *taken = inAvail;
    return (flags & DECODE_ALIGNED) ? E_NOT_ALIGNED : E_SUCCESS;
}

// Appends input to the buffer and parses the whole of it again, until a mode exists, an error
// occurs or the input runs out.
Error Decoder::ContinueHeader(const uint8_t* input, size_t inAvail, uint32_t flags, size_t* taken, bool* stop)
{
    Error e = E_SUCCESS;
    size_t headerTaken = 0;
    for (;;) {
        const size_t room = m_headerBufferCapacity - m_headerBufferSize;
        const size_t take = inAvail - headerTaken < room ? inAvail - headerTaken : room;
        std::memcpy(m_headerBuffer + m_headerBufferSize, input + headerTaken, take);
        const size_t before = m_headerBufferSize;
        m_headerBufferSize += static_cast<uint32_t>(take);
        headerTaken += take;
        size_t needed = 0;
        e = InitImpl(m_headerBuffer, m_headerBufferSize, &needed);
        if (m_error != E_SUCCESS) {
            *stop = true;
            return m_error;
        }
        if (m_impl) {
            // Bytes beyond the header go back to the caller.
            *taken = m_headerSize - before;
            FreeHeaderBuffer();
            return e;
        }
        if (headerTaken == inAvail && (flags & DECODE_FINAL)) {
            VAXO_LOGA(LOG_WARNING, "Decoder", "truncated header for E-key %s", m_haveKey ? Key(m_eKey, 16) : Key());
            *stop = true;
            return Fail(E_DATA_ERROR);
        }
        // Grows only when the buffer is full and the parser wants more, at most doubling, so
        // memory stays in proportion to the data received.
        if (needed > m_headerBufferCapacity && m_headerBufferSize == m_headerBufferCapacity) {
            const size_t grown =
                needed < 2 * size_t{m_headerBufferCapacity} ? needed : 2 * size_t{m_headerBufferCapacity};
            uint8_t* bigger = new (std::nothrow) uint8_t[grown];
            if (!bigger) {
                *stop = true;
                return Fail(E_INSUFFICIENT_CAPACITY);
            }
            std::memcpy(bigger, m_headerBuffer, m_headerBufferSize);
            delete[] m_headerBuffer;
            m_headerBuffer = bigger;
            m_headerBufferCapacity = static_cast<uint32_t>(grown);
        }
        if (headerTaken == inAvail)
            break;
    }
    // Still incomplete: everything given went into the header buffer.
    m_inputOffset += headerTaken;
    *taken = headerTaken;
    *stop = true;
    return (flags & DECODE_ALIGNED) ? E_NOT_ALIGNED : E_SUCCESS;
}

Error Decoder::ReadHeader(const uint8_t* input, size_t inAvail, uint32_t flags, size_t* inUsed, bool* stop)
{
    size_t taken = 0;
    Error e = m_headerBufferSize == 0 ? StartHeader(input, inAvail, flags, &taken, stop)
                                      : ContinueHeader(input, inAvail, flags, &taken, stop);
    if (*stop) {
        *inUsed = taken;
        return e;
    }
    // Header complete: the input offset counts the whole header.
    m_inputOffset = m_headerSize;
    *inUsed = taken;
    // When the input ends right after the header, a frame with a table stands at a block boundary.
    // The other modes have no such stopping point, so an aligned read is reported as not aligned.
    if (taken == inAvail && (flags & DECODE_ALIGNED)) {
        const bool tabled = m_type == DEC_FRAME && static_cast<DecoderFrame*>(m_impl.get())->HasTable();
        if (!tabled && e == E_SUCCESS)
            e = E_NOT_ALIGNED;
    }
    *stop = e != E_SUCCESS;
    return e;
}

// Decodes into nothing until the skip left by a seek is used up. It sets *stop when more input is
// needed or the mode is gone, so no output is written at a wrong position.
Error Decoder::SkipPending(const uint8_t* input, size_t inAvail, uint32_t flags, size_t* inUsed, bool* stop)
{
    Error result = E_SUCCESS;
    while (m_outputSkip > 0) {
        size_t c = inAvail - *inUsed;
        // One pass is capped so the count fits a 32-bit size_t; a larger skip takes several
        // passes.
        size_t p = m_outputSkip < 0xFFFFFFFFull ? static_cast<size_t>(m_outputSkip) : 0xFFFFFFFFu;
        const Error e = DecodeImpl(input + *inUsed, &c, nullptr, &p, flags);
        *inUsed += c;
        if (m_error != E_SUCCESS) {
            *stop = true;
            return m_error;
        }
        if (e != E_SUCCESS)
            result = e;
        // No progress in either direction means the mode waits for input, and looping on would
        // never end.
        if ((c == 0 && p == 0) || e == E_MISSING_CRYPTKEY || !m_impl)
            break;
    }
    *stop = m_outputSkip > 0 || !m_impl;
    return result;
}

// A missing mode counts as aligned, as it does after DecodeImpl has reset itself at the end of the
// object.
bool Decoder::AtAlignedPosition() const
{
    if (m_impl && m_type == DEC_FRAME && static_cast<DecoderFrame*>(m_impl.get())->HasTable())
        return static_cast<DecoderFrame*>(m_impl.get())->IsAtBlockBoundary(m_inputOffset - m_headerSize, m_outputOffset);
    return !m_impl || (m_inputOffset == m_eSize && m_outputOffset == m_dSize);
}

Error Decoder::Process(const void* inputPtr, size_t* inputSize, void* outputPtr, size_t* outputSize, uint32_t flags)
{
    const uint8_t* input = static_cast<const uint8_t*>(inputPtr);
    uint8_t* output = static_cast<uint8_t*>(outputPtr);
    const size_t inAvail = *inputSize;
    const size_t outAvail = *outputSize;
    size_t inUsed = 0;
    size_t outUsed = 0;
    *inputSize = 0;
    *outputSize = 0;
    if (m_error != E_SUCCESS)
        return m_error;
    const bool aligned = (flags & DECODE_ALIGNED) != 0;
    // Alignment is judged here after the whole call, so the flag is kept from the modes.
    const uint32_t passFlags = flags & ~uint32_t{DECODE_ALIGNED};

    if (!m_impl && inAvail > 0) {
        bool stop = false;
        const Error e = ReadHeader(input, inAvail, flags, &inUsed, &stop);
        if (stop) {
            *inputSize = inUsed;
            return e;
        }
    }
    if (!m_impl) {
        *inputSize = inUsed;
        return E_SUCCESS;
    }

    Error result = E_SUCCESS;
    if (outAvail > 0 && m_outputSkip > 0) {
        bool stop = false;
        result = SkipPending(input, inAvail, passFlags, &inUsed, &stop);
        if (stop) {
            *inputSize = inUsed;
            return result;
        }
    }

    // Runs even without input when there is room for output, so that data held inside a mode can
    // drain.
    if (inUsed < inAvail || outAvail > 0) {
        size_t c = inAvail - inUsed;
        size_t p = outAvail;
        const Error e = DecodeImpl(input + inUsed, &c, output, &p, passFlags);
        inUsed += c;
        outUsed += p;
        if (m_error != E_SUCCESS) {
            *inputSize = inUsed;
            *outputSize = outUsed;
            return m_error;
        }
        if (e != E_SUCCESS)
            result = e;
    }
    *inputSize = inUsed;
    *outputSize = outUsed;
    if (result == E_SUCCESS && m_haveKey && aligned && !AtAlignedPosition())
        result = E_NOT_ALIGNED;
    return result;
}

// Returns an offset counted from the end of the header; Seek adds the header size. Hashing stops
// because the bytes that follow may no longer be contiguous.
Error Decoder::SeekImpl(uint64_t* encodedOffset, uint64_t decodedOffset, uint32_t flags)
{
    m_hashing = false;
    switch (m_type) {
    case DEC_NONE:
        *encodedOffset = decodedOffset;
        m_outputSkip = 0;
        return E_SUCCESS;
    case DEC_FRAME:
        m_outputSkip = 0;
        return static_cast<DecoderFrame*>(m_impl.get())->Seek(encodedOffset, decodedOffset, flags);
    case DEC_CRYPT:
        // An ARC4 stream cannot be entered in the middle, so it shares the path of compressed data
        // below.
        if (!m_cryptArc4) {
            m_outputSkip = 0;
            return static_cast<DecoderCrypt*>(m_impl.get())->Seek(encodedOffset, decodedOffset, flags);
        }
        [[fallthrough]];
    case DEC_DECOMPRESS:
        // Going forward continues from the current input and drops output: from 1000 to 1500 the
        // skip is 500. Going back to 200 restarts the mode at payload offset 0 with a skip of 200.
        if (decodedOffset >= m_outputOffset && m_inputOffset >= m_headerSize && !(flags & DECODE_RESET)) {
            *encodedOffset = m_inputOffset - m_headerSize;
            m_outputSkip = decodedOffset - m_outputOffset;
        } else {
            if (m_type == DEC_CRYPT)
                static_cast<DecoderCrypt*>(m_impl.get())->Restart();
            else
                static_cast<DecoderZ*>(m_impl.get())->Restart();
            *encodedOffset = 0;
            m_outputSkip = decodedOffset;
        }
        return E_SUCCESS;
    }
    return E_FAILURE;
}

// Moves the decoded position and sets *encodedOffset to the input byte that must be fed next.
// Without a key a verify request is dropped and reported as E_NOT_VERIFIED, while the seek itself
// still happens.
Error Decoder::Seek(uint64_t* encodedOffset, uint64_t decodedOffset, uint32_t flags)
{
    if (m_error != E_SUCCESS)
        return m_error;
    Error soft = E_SUCCESS;
    if ((flags & DECODE_VERIFY) && !m_haveKey) {
        flags &= ~uint32_t{DECODE_VERIFY};
        soft = E_NOT_VERIFIED;
    }
    // Already there, so nothing changes. With verification this holds only if the hash is
    // unbroken, not applicable, or yet to start with the header.
    if (decodedOffset == m_outputOffset && !(flags & (DECODE_RESET | DECODE_FORCE_SEEK)) &&
        (!(flags & DECODE_VERIFY) || m_hashing || !HashActive() || !m_impl)) {
        *encodedOffset = m_inputOffset;
        return soft;
    }
    m_retained = decodedOffset != 0;
    if ((flags & DECODE_RESET) && decodedOffset != 0) {
        VAXO_LOGA(LOG_ERROR, "Decoder", "Seek sanity check error - %x", flags);
        return E_INVALID_ARGUMENT;
    }
    const bool verify = (flags & DECODE_VERIFY) && HashActive();
    if (verify && m_impl) {
        // The hash stays intact by decoding forward over the gap. With offset 250 and 150 still to
        // skip, 100 bytes have been produced, so a seek to 180 leaves a skip of 80. The skip is
        // computed first because it needs the old offset.
        if (decodedOffset >= m_outputOffset - m_outputSkip && m_hashing) {
            m_outputSkip = decodedOffset - (m_outputOffset - m_outputSkip);
            m_outputOffset = decodedOffset;
            *encodedOffset = m_inputOffset;
            return soft;
        }
        // The hash must cover every byte again: start over from encoded byte 0.
        RestartFromStart();
        m_outputOffset = decodedOffset;
        m_outputSkip = decodedOffset;
        *encodedOffset = 0;
        return soft;
    }
    if ((flags & DECODE_RESET) && m_impl) {
        RestartFromStart();
        m_outputOffset = 0;
        m_outputSkip = 0;
        *encodedOffset = 0;
        return soft;
    }
    if (m_impl) {
        // Takes back an unfinished skip, so that SeekImpl compares the target with the position
        // the mode has really reached.
        m_outputOffset -= m_outputSkip;
        m_outputSkip = 0;
        uint64_t modeOffset = 0;
        const Error e = SeekImpl(&modeOffset, decodedOffset, flags);
        if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_MISSING_CRYPTKEY && e != E_NOT_ALIGNED)
            return Fail(e);
        // Mode offsets exclude the header: with a one-byte header, a plain seek to 500 asks for
        // encoded byte 501.
        m_inputOffset = m_headerSize + modeOffset;
        m_outputOffset = decodedOffset;
        *encodedOffset = m_inputOffset;
        return e != E_SUCCESS ? e : soft;
    }
    // Header not complete yet.
    if (flags & DECODE_RESET) {
        FreeHeaderBuffer();
        m_inputOffset = 0;
    }
    *encodedOffset = m_headerBufferSize;
    // The skip is remembered and worked off by Process once the header is complete. Buffered
    // header bytes are kept unless a reset was asked for, so feeding goes on right after them.
    m_outputSkip = decodedOffset;
    m_outputOffset = decodedOffset;
    return soft;
}

}  // namespace vaxo
