/*
 * Exposes one directory of another file tree as a tree of its own. Paths passed in are joined to
 * the stored subpath and forwarded to the target, and the mode given at creation limits what
 * callers may do through it. OpenProxySubtree is the way in: it checks that the path is an
 * existing directory before building the proxy.
 */
#include "game/vaxo/proxyfiletree.h"

namespace vaxo {

VAXO_POOLED_CREATE_DEFINE(ProxyFileTree, 4, true)

ProxyFileTree::ProxyFileTree(FileTreePtr target, const char* subpath, uint32_t mode)
    : m_target(std::move(target)), m_subpath(subpath), m_mode(mode)
{
}

// A null or empty path names the directory itself: with subpath "data" it gives "data/", and "a/b"
// gives "data/a/b". On failure out is left alone.
bool ProxyFileTree::Joined(const char* path, std::string* out) const
{
    const Path joined = m_subpath.Join(path);
    if (!joined.IsValid())
        return false;
    *out = joined.ToStdString();
    return true;
}

Error ProxyFileTree::OpenSubtree(FileTreePtr* out, const char* path, uint32_t mode)
{
    std::string full;
    if (!Joined(path, &full))
        return E_INVALID_ARGUMENT;
    // The mode is masked with the proxy's own, so a caller can ask for fewer rights than the proxy
    // has but cannot gain more.
    return m_target->OpenSubtree(out, full.c_str(), mode & m_mode);
}

Error ProxyFileTree::OpenFile(FilePtr* out, const char* path, uint32_t mode)
{
    std::string full;
    if (!Joined(path, &full))
        return E_INVALID_ARGUMENT;
    return m_target->OpenFile(out, full.c_str(), mode & m_mode);
}

Error ProxyFileTree::OpenIterator(FileIteratorPtr* out, const char* folder)
{
    std::string full;
    if (!Joined(folder, &full))
        return E_INVALID_ARGUMENT;
    return m_target->OpenIterator(out, full.c_str());
}

Error ProxyFileTree::Stat(const char* path, FileInfo* info)
{
    std::string full;
    if (!Joined(path, &full))
        return E_INVALID_ARGUMENT;
    return m_target->Stat(full.c_str(), info);
}

Error ProxyFileTree::Delete(const char* path)
{
    // These calls carry no mode to mask, so the write right is tested directly, before the path is
    // looked at.
    if (!(m_mode & OPEN_WRITE))
        return E_ACCESS_DENIED;
    std::string full;
    if (!Joined(path, &full))
        return E_INVALID_ARGUMENT;
    return m_target->Delete(full.c_str());
}

Error ProxyFileTree::Rename(const char* from, const char* to)
{
    if (!(m_mode & OPEN_WRITE))
        return E_ACCESS_DENIED;
    std::string fullFrom;
    std::string fullTo;
    if (!Joined(from, &fullFrom) || !Joined(to, &fullTo))
        return E_INVALID_ARGUMENT;
    return m_target->Rename(fullFrom.c_str(), fullTo.c_str());
}

Error OpenProxySubtree(IFileTree* tree, FileTreePtr* out, const char* path, uint32_t mode)
{
    // Stat comes first, so a missing path returns the target's own error. In every failing case
    // out is not written.
    FileInfo info;
    const Error e = tree->Stat(path, &info);
    if (e != E_SUCCESS)
        return e;
    if (!info.isDirectory)
        return E_NOT_DIRECTORY;
    ProxyFileTree* proxy = ProxyFileTree::Create(FileTreePtr(tree), path, mode);
    if (!proxy)
        return E_INSUFFICIENT_CAPACITY;
    *out = FileTreePtr(proxy);
    return E_SUCCESS;
}

}  // namespace vaxo
