#pragma once

#include <string>

#include "game/vaxo/freelist.h"
#include "game/vaxo/ifiletree.h"

namespace vaxo {

// A folder on disk. Read-only unless opened as a writable subtree.
class FileTree final : public IFileTree {
    VAXO_POOLED_CREATE_DECLARE(FileTree)

public:
    explicit FileTree(std::string root, bool readOnly = true) : m_root(std::move(root)), m_readOnly(readOnly) {}

    bool IsWritable() const override { return !m_readOnly; }
    Error OpenSubtree(FileTreePtr* out, const char* path, uint32_t mode) override;
    Error OpenFile(FilePtr* out, const char* path, uint32_t mode) override;
    Error OpenIterator(FileIteratorPtr* out, const char* folder) override;
    Error Stat(const char* path, FileInfo* info) override;
    Error Delete(const char* path) override;
    Error Rename(const char* from, const char* to) override;
    const std::string& Root() const { return m_root; }

    // root + "/" + path in buf (261 bytes); E_INVALID_ARGUMENT when it is too long.
    Error FullPath(char* buf, const char* path) const;

private:
    std::string m_root;
    bool m_readOnly;
};

// Fills info from a status of the runtime library.
void FillFileInfo(FileInfo* info, bool isDirectory, int64_t mtimeSeconds, int64_t size);

}  // namespace vaxo
