#pragma once

#include <cstdint>

#include "game/vaxo/ifile.h"
#include "game/vaxo/ifileiterator.h"

namespace vaxo {

class IFileTree;
using FileTreePtr = crv::intrusive_ptr<IFileTree>;

// A folder seen as a root, addressed by relative "/"-separated paths.
class IFileTree : public crv::atomic_ref_count_base<IFileTree> {
public:
    virtual bool IsWritable() const = 0;
    virtual Error OpenSubtree(FileTreePtr* out, const char* path, uint32_t mode) = 0;
    virtual Error OpenFile(FilePtr* out, const char* path, uint32_t mode) = 0;
    virtual Error OpenIterator(FileIteratorPtr* out, const char* folder) = 0;
    virtual Error Stat(const char* path, FileInfo* info) = 0;
    virtual Error Delete(const char* path) = 0;
    virtual Error Rename(const char* from, const char* to) = 0;
    // count: room on entry, bytes read on return; a shorter file is no failure.
    virtual Error ReadFile(const char* path, void* buffer, uint64_t* count);
    virtual const char* GetName() const { return ""; }
};

}  // namespace vaxo
