// The error handlers of archive files: the plain one refuses every repair,
// the standalone one notes the sectors that do not decode and reads on.

#include "archive/file_api.h"

namespace Corvane::Rikkal {

// Builds the refusal message the handlers below share and returns false, so they can return its
// result directly. A file in an archive is described as "archive # file", where a nonzero
// ownerHandle goes before the archive's own handle; a file without an archive is described by its
// name alone.
bool RklErrorHandler::Disabled(const char* slot, FileHandle* file)
{
    std::string description = "<invalid handle>";
    if (file && file->archive) {
        const std::uint64_t owner = file->ownerHandle ? file->ownerHandle : file->archive->handle;
        description = ArchiveDisplayName(owner) + " # " + file->name;
    } else if (file) {
        description = file->name;
    }
    SetArchiveError(104, "'Corvane::Rikkal::RklErrorHandler::%s' error handler disabled for '%s'.", slot,
                    description.c_str());
    return false;
}

bool RklErrorHandler::HandleInitSectorTableError(FileHandle* f, std::uint8_t*, std::uint64_t, std::uint32_t)
{
    return Disabled("HandleInitSectorTableError", f);
}
bool RklErrorHandler::HandleReadChecksumError(FileHandle* f) { return Disabled("HandleReadChecksumError", f); }
// Refuses like its neighbours but sets no archive error.
bool RklErrorHandler::HandleSectorTransformError(FileHandle*, std::uint32_t) { return false; }
bool RklErrorHandler::HandleReadRKLFileError(FileHandle* f) { return Disabled("HandleReadRKLFileError", f); }
bool RklErrorHandler::HandleWriteFileError(FileHandle* f) { return Disabled("HandleWriteFileError", f); }
bool RklErrorHandler::HandleMD5BlockError(FileHandle* f, std::uint8_t*, std::uint64_t, std::uint32_t, std::uint32_t,
                                          std::uint32_t, std::uint8_t*)
{
    return Disabled("HandleMD5BlockError", f);
}
bool RklErrorHandler::HandleNonStreamableFileError(FileHandle* f, std::uint8_t*, std::int64_t, std::uint32_t)
{
    return Disabled("HandleNonStreamableFileError", f);
}
bool RklErrorHandler::GetCorruptSectors(std::vector<std::uint32_t>*) { return false; }

// The list is not checked for duplicates: a sector that fails in two reads is noted twice.
bool RklStandaloneRepairErrorHandler::HandleSectorTransformError(FileHandle*, std::uint32_t sector)
{
    sectors_.push_back(sector);
    return true;
}

bool RklStandaloneRepairErrorHandler::GetCorruptSectors(std::vector<std::uint32_t>* out)
{
    // Hands out a copy and keeps the list, so it can be asked for again. The address test skips
    // copying the list onto itself. A null out still gives true, where the plain handler gives
    // false.
    if (out && out != &sectors_) *out = sectors_;
    return true;
}

}  // namespace Corvane::Rikkal
