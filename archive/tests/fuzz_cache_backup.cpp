// The write-cache backup restore: an archive with its header wiped and a
// backup whose offsets and lengths come from the input (its digest made to
// match, so the fields are reached). The restore may only write inside the
// archive file; the archive then opens or is refused, and reads stay sound.

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/file_api.h"
#include "base/hash/md5.h"
#include "one_file_archive.h"

using namespace Corvane::Rikkal;

// Input: u32 archive length, the archive bytes, then the backup without its digest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8) return 0;
    const std::uint32_t archiveLength = Get32(data);
    if (archiveLength < 4 || archiveLength > size - 4) return 0;
    static const std::string path = archive_fuzz::ScratchPath("a.rkl");
    static const std::string backupPath = path + ".writeCacheBackup";
    std::vector<std::uint8_t> archive(data + 4, data + 4 + archiveLength);
    std::fill(archive.begin(), archive.begin() + 4, std::uint8_t{0});
    archive_fuzz::WriteFile(path, archive);
    std::vector<std::uint8_t> backup(data + 4 + archiveLength, data + size);
    backup.resize(backup.size() + 16);
    Corvane::MD5::Digest(backup.data() + backup.size() - 16, backup.data(), backup.size() - 16);
    archive_fuzz::WriteFile(backupPath, backup);
    GetGlobalConfig().repairOnDemandOff = true;
    GetGlobalConfig().skipAttributes = false;
    std::uint64_t handle = 0;
    const OpenResult opened = OpenArchive(path.c_str(), 0, &handle);
    // A restore writes only over what the archive already holds.
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        if (static_cast<std::uint64_t>(std::ftell(f)) != archiveLength) __builtin_trap();
        std::fclose(f);
    }
    if (opened != OpenResult::kOk) return 0;
    Archive* a = GetArchivePtr(false, handle);
    archive_fuzz::ReadEveryFile(a, handle, 4096, 16);
    ReleaseArchive(a);
    return 0;
}
