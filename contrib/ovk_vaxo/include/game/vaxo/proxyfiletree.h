#pragma once

#include <string>

#include "game/vaxo/freelist.h"
#include "game/vaxo/ifiletree.h"
#include "game/vaxo/path.h"

namespace vaxo {

// A folder of another tree seen as a tree of its own, with an access mode that
// can only narrow what the target allows.
class ProxyFileTree final : public IFileTree {
    VAXO_POOLED_CREATE_DECLARE(ProxyFileTree)

public:
    ProxyFileTree(FileTreePtr target, const char* subpath, uint32_t mode);

    bool IsWritable() const override { return (m_mode & OPEN_WRITE) != 0; }
    Error OpenSubtree(FileTreePtr* out, const char* path, uint32_t mode) override;
    Error OpenFile(FilePtr* out, const char* path, uint32_t mode) override;
    Error OpenIterator(FileIteratorPtr* out, const char* folder) override;
    Error Stat(const char* path, FileInfo* info) override;
    Error Delete(const char* path) override;
    Error Rename(const char* from, const char* to) override;
    const char* GetName() const override { return m_target->GetName(); }

private:
    // The subpath joined with path; false for a path that does not parse.
    bool Joined(const char* path, std::string* out) const;

    FileTreePtr m_target;
    Path m_subpath;
    uint32_t m_mode;
};

// A view of folder path of tree as a tree (the default way to open a subtree).
Error OpenProxySubtree(IFileTree* tree, FileTreePtr* out, const char* path, uint32_t mode);

}  // namespace vaxo
