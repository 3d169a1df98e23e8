/*
 * Steps through the entries of one folder over an open directory stream, keeping the current
 * entry's name and type. The counted reference keeps the FileTree alive as long as the iterator.
 */
#pragma once

#include <mutex>
#include <string>

#include "game/vaxo/freelist.h"
#include "game/vaxo/ifiletree.h"

struct ovk_DIR;

namespace vaxo {

class FileTree;

class FileIterator final : public IFileIterator {
    VAXO_POOLED_CREATE_DECLARE(FileIterator)

public:
    FileIterator(crv::intrusive_ptr<FileTree> tree, std::string folder, ovk_DIR* dir);
    ~FileIterator() override;

    // Also true after a failure, so ask GetError whether the listing was complete.
    bool IsDone() const override { return m_ended || m_error != E_SUCCESS; }
    Error GetName(std::string* name) override;
    bool IsDirectory() override;
    Error Stat(FileInfo* info) override;
    Error GetError() const override { return m_error; }
    Error Next() override;

private:
    // Expects m_lock to be held already; std::mutex is not recursive, so it must not lock again.
    Error NextLocked();

    std::mutex m_lock;
    crv::intrusive_ptr<FileTree> m_tree;
    std::string m_folder;
    ovk_DIR* m_dir;
    std::string m_name;
    uint8_t m_type = 0;
    bool m_ended = false;
    Error m_error = E_SUCCESS;
};

}  // namespace vaxo
