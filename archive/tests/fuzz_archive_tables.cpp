// Header, tables, attributes and listfile readers over an archive file whose
// bytes come from the input; every listed file is read to its end.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/file_api.h"
#include "one_file_archive.h"

using namespace Corvane::Rikkal;

namespace {

void ReadEverything(const std::string& path, std::uint32_t flags)
{
    std::uint64_t handle = 0;
    if (OpenArchive(path.c_str(), flags, &handle) != OpenResult::kOk) return;
    Archive* a = GetArchivePtr(false, handle);
    archive_fuzz::ReadEveryFile(a, handle, 3000, 64);
    ReleaseArchive(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = archive_fuzz::ScratchPath("a.rkl");
    archive_fuzz::WriteFile(path, std::vector<std::uint8_t>(data, data + size));
    GetGlobalConfig().repairOnDemandOff = true;
    // Classic tables, and the compact ones (loaded or converted).
    for (std::uint32_t flags : {0u, std::uint32_t{RKLFILE_OPEN_COMPACT_TABLES}}) ReadEverything(path, flags);
    return 0;
}
