// Serialises every operation on one handle except span queries.

#include "file_layers.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;

namespace {

// The lock is made only after the layers below have opened, so a failed open leaves none behind.
bool LockOpen(StackNode* node, IORequest& r)
{
    if (!PassOn(node, r)) return false;
    r.file->lock = std::make_unique<FileHandle::LockState>();
    return true;
}

bool LockClose(StackNode* node, IORequest& r)
{
    // The lock must outlive the close below it, and it is not held here, since a held mutex must
    // not be destroyed.
    const bool ok = PassOn(node, r);
    r.file->lock.reset();
    return ok;
}

bool Locked(StackNode* node, IORequest& r)
{
    // Before the open has finished there is no lock yet, and a request goes straight down.
    if (!r.file->lock) return PassOn(node, r);
    std::lock_guard guard(r.file->lock->mutex);
    return PassOn(node, r);
}

}  // namespace

const LayerTable kLockLayer = {
    kStackLock,
    nullptr,
    {&LockOpen, &LockClose, &Locked, &Locked, &Locked, &Locked, &Locked, &Locked, &Locked, &Locked, nullptr},
};

}  // namespace System_Rikkal
