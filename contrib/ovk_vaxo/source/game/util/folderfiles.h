#pragma once
// File calls of the update on full paths: below its install folder they go
// through the folder's descriptor and never follow a link; elsewhere (the
// installed build read from another folder) by path.
#include <cstdint>
#include <string>

#include <platform/rooted_folder.h>

namespace vaxo {

// False when nothing is at path (or a link or file stands where a folder is needed on the way).
bool StatPath(const platform::rooted::Folder* folder, const std::string& path, platform::rooted::Status* out);
// A plain file at path (a link there is no file).
bool IsPlainFile(const platform::rooted::Folder* folder, const std::string& path, uint64_t* size = nullptr,
                 int64_t* modified = nullptr);
// An existing regular file opened for reading; -1 otherwise.
int OpenForReading(const platform::rooted::Folder* folder, const std::string& path);
bool RemoveFileAt(const platform::rooted::Folder* folder, const std::string& path);

}  // namespace vaxo
