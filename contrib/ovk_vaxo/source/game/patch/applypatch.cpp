/*
 * Applies a binary patch to a base and checks the result against the expected MD5 content key and
 * size. The output is wrapped in a handler that hashes writes as they pass, so the result need not
 * be read back.
 */
#include <ovk/base/md5.h>

#include "game/vaxo/bspatchfile.h"
#include "util/log.h"

namespace vaxo {

namespace {

// Forwards to the real output and hashes what reaches it, in order.
class HashingOutput final : public IQueryHandler {
public:
    explicit HashingOutput(IQueryHandler* target) : m_target(target) { ovk::Md5Init(&m_md5); }

    QueryResult Execute(const QueryParams& params) override
    {
        const QueryResult r = m_target->Execute(params);
        if ((params.kind & QUERY_WRITE) && params.data) {
            // The hash is valid only for gapless writes: after 100 bytes at 0 the next must start
            // at 100. One failed, short or misplaced write spoils the result for good.
            if (r.error != E_SUCCESS || params.span.offset != m_written || r.transferred != params.span.size)
                m_inOrder = false;
            else
                ovk::Md5Update(&m_md5, params.data, params.span.size);
            m_written += r.transferred;
        }
        return r;
    }

    // Finalizes the MD5 state, so it can be called only once, after the last write.
    bool Matches(const Key& key, uint64_t size)
    {
        uint8_t digest[16];
        ovk::Md5Final(&m_md5, digest);
        return m_inOrder && m_written == size && Key(digest, 16) == key;
    }
    uint64_t Written() const { return m_written; }

private:
    IQueryHandler* m_target;
    ovk::Md5Context m_md5;
    uint64_t m_written = 0;
    bool m_inOrder = true;
};

}  // namespace

Error ApplyPatchChecked(IQueryHandler* base, IQueryHandler* patch, IQueryHandler* output, const Key& targetCKey,
                        uint64_t targetSize)
{
    if (!base || !patch || !output || targetCKey.size() != 16)
        return E_INVALID_ARGUMENT;
    constexpr uint64_t kChunk = 16384;
    auto* hashing = new HashingOutput(output);
    // This reference keeps the wrapper alive for the check after outFile is destroyed.
    hashing->AddRef();
    Error e;
    {
        BsPatchInputFile baseFile(base, Key(), 0);
        BsPatchInputFile patchFile(patch, Key(), 0);
        BsPatchOutputFile outFile(hashing, targetCKey);
        e = BsPatch(baseFile, patchFile, outFile, kChunk, kChunk).error;
    }
    // On a mismatch the output has already been written, so the caller must discard it.
    if (e == E_SUCCESS && !hashing->Matches(targetCKey, targetSize)) {
        VAXO_LOGA(LOG_ERROR, "ClientUpdate", "patched file does not match its content key %s (size %d, expected %d)",
                  targetCKey, static_cast<unsigned long long>(hashing->Written()),
                  static_cast<unsigned long long>(targetSize));
        e = E_DATA_ERROR;
    }
    hashing->Release();
    return e;
}

}  // namespace vaxo
