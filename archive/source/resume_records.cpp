// Resume records: a file closed half-verified leaves where it stopped, and
// the next open of the same block takes it back.

#include "archive/archive.h"

namespace Corvane::Rikkal {

void PushResumeRecord(std::uint64_t handle, const ResumeRecord& record)
{
    ArchiveLock lock(handle);
    if (Archive* a = lock.get()) a->resumeList.push_back(record);
}

bool TakeResumeRecord(Archive* a, std::uint32_t blockIndex, ResumeRecord* out)
{
    ArchiveLock lock(a->handle);
    if (!lock) return false;
    for (auto it = a->resumeList.rbegin(); it != a->resumeList.rend(); ++it) {
        if (it->blockIndex != blockIndex) continue;
        *out = *it;
        a->resumeList.erase(std::next(it).base());
        return true;
    }
    return false;
}

}  // namespace Corvane::Rikkal
