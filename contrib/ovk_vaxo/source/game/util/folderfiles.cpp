#include "folderfiles.h"

#include <platform/file.h>
#include <platform/private_file.h>

namespace vaxo {

namespace {
bool Below(const platform::rooted::Folder* folder, const std::string& path)
{
    return folder && folder->Contains(path);
}
}  // namespace

bool StatPath(const platform::rooted::Folder* folder, const std::string& path, platform::rooted::Status* out)
{
    if (Below(folder, path))
        return folder->Stat(path, out);
    platform::file::Attributes a;
    if (!platform::file::GetAttributes(path.c_str(), &a))
        return false;
    out->kind = a.directory ? platform::rooted::Kind::Folder : platform::rooted::Kind::File;
    out->size = a.size;
    out->modified = a.lastWriteTime / 1000000000;
    return true;
}

bool IsPlainFile(const platform::rooted::Folder* folder, const std::string& path, uint64_t* size, int64_t* modified)
{
    platform::rooted::Status st;
    if (!StatPath(folder, path, &st) || st.kind != platform::rooted::Kind::File)
        return false;
    if (size)
        *size = st.size;
    if (modified)
        *modified = st.modified;
    return true;
}

int OpenForReading(const platform::rooted::Folder* folder, const std::string& path)
{
    if (Below(folder, path))
        return folder->OpenFile(path, false);
    return platform::private_file::OpenNoFollow(path.c_str(), false);
}

bool RemoveFileAt(const platform::rooted::Folder* folder, const std::string& path)
{
    if (Below(folder, path))
        return folder->RemoveFile(path);
    return platform::file::DeleteFile(path.c_str());
}

}  // namespace vaxo
