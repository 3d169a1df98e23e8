/*
 * Walks one directory, holding a current entry that the getters read and Next replaces. Next has
 * to run once before the first entry is available, which FileTree::OpenIterator does. The end is
 * not an error for Next; it shows as E_END from GetName and Stat. An error from reading the
 * directory or from Stat is kept in m_error and returned by later calls. The mutex guards each
 * public call, not a sequence of them.
 */
#include "game/vaxo/fileiterator.h"

#include <cerrno>
#include <cstring>

#include <ovk/base/file.h>

#include "game/vaxo/filetree.h"
#include "game/vaxo/path.h"
#include "util/log.h"

namespace vaxo {

VAXO_POOLED_CREATE_DEFINE(FileIterator, 4, false)

FileIterator::FileIterator(crv::intrusive_ptr<FileTree> tree, std::string folder, ovk_DIR* dir)
    : m_tree(std::move(tree)), m_folder(std::move(folder)), m_dir(dir)
{
}

// The iterator owns the directory handle it was constructed with.
FileIterator::~FileIterator()
{
    if (m_dir)
        ovk_closedir(m_dir);
}

// The caller must hold m_lock. Once ended or failed, it no longer touches the directory.
Error FileIterator::NextLocked()
{
    if (m_error != E_SUCCESS)
        return m_error;
    if (m_ended)
        return E_SUCCESS;
    for (;;) {
        // A null entry means either the end or a failure, and only errno tells them apart, so a
        // stale value must be cleared first.
        errno = 0;
        ovk_dirent* entry = ovk_readdir(m_dir);
        if (!entry) {
            if (errno != 0) {
                VAXO_LOGA(LOG_ERROR, "File", "error iterating directory: %s [errno %d]", std::strerror(errno), errno);
                m_error = E_IO_ERROR;
                return m_error;
            }
            m_ended = true;
            m_name.clear();
            return E_SUCCESS;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        m_name = entry->d_name;
        m_type = entry->d_type;
        return E_SUCCESS;
    }
}

Error FileIterator::Next()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return NextLocked();
}

Error FileIterator::GetName(std::string* name)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_error != E_SUCCESS)
        return m_error;
    if (m_ended)
        return E_END;
    // A name is one path component, which holds fewer than 64 bytes.
    if (m_name.size() > Path::MAX_LENGTH)
        return E_INSUFFICIENT_CAPACITY;
    *name = m_name;
    return E_SUCCESS;
}

bool FileIterator::IsDirectory()
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_ended || m_error != E_SUCCESS)
        return false;
    // The listing reports links as non-folders, so nothing descends through one.
    return m_type == 4;
}

Error FileIterator::Stat(FileInfo* info)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_error != E_SUCCESS)
        return m_error;
    if (m_ended)
        return E_END;
    // m_folder is relative to the tree, whose Stat adds the root. Folder "a" and entry "b" give
    // "a/b"; an empty folder gives just "b", without a leading slash.
    const std::string path = m_folder.empty() ? m_name : m_folder + "/" + m_name;
    const Error e = m_tree->Stat(path.c_str(), info);
    // This also stops the iteration: if the entry was deleted after being listed, E_NOT_FOUND is
    // what Next returns from then on.
    if (e != E_SUCCESS)
        m_error = e;
    return e;
}

}  // namespace vaxo
