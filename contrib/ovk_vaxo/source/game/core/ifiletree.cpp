/*
 * Reads from the start of a named file with one open, one read and one close.
 */
#include "game/vaxo/ifiletree.h"

#include "util/log.h"

namespace vaxo {

// count is the buffer size going in and the bytes read coming out; it is set to 0 when the open
// fails.
Error IFileTree::ReadFile(const char* path, void* buffer, uint64_t* count)
{
    FilePtr file;
    Error e = OpenFile(&file, path, OPEN_READ);
    if (e != E_SUCCESS) {
        VAXO_LOGA(LOG_ERROR, "IFileTree", "error opening file '%s' for reading: %s", path, e);
        *count = 0;
        return e;
    }
    e = file->Read(buffer, count);
    file->Close();
    if (e != E_SUCCESS)
        VAXO_LOGA(LOG_ERROR, "IFileTree", "error reading file '%s': %s", path, e);
    return e;
}

}  // namespace vaxo
