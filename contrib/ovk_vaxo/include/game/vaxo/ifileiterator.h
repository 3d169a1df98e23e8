#pragma once

#include <string>

#include "game/vaxo/ifile.h"

namespace vaxo {

// A folder listing; "." and ".." are skipped.
class IFileIterator : public crv::atomic_ref_count_base<IFileIterator> {
public:
    virtual bool IsDone() const = 0;
    virtual Error GetName(std::string* name) = 0;
    // Links are never folders here, so walks do not descend through them.
    virtual bool IsDirectory() = 0;
    virtual Error Stat(FileInfo* info) = 0;
    virtual Error GetError() const = 0;
    virtual Error Next() = 0;
};

using FileIteratorPtr = crv::intrusive_ptr<IFileIterator>;

}  // namespace vaxo
