#pragma once
// Whether the bytes a read will need are on disk: the stored bytes of a file
// range, the chunk digests that guard them and, for a patch, every level of
// its chain. The answers come from the streaming storage that holds the
// archive (a range test set for a test takes its place); an archive in an
// ordinary file has every range present.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/file_api.h"

namespace Corvane::Rikkal {

// 1 when [position, position + length) of the file at path is present.
using RangeTest = std::function<int(const std::string& path, std::uint64_t position, std::uint64_t length)>;
void SetRangeTest(RangeTest test);

// Whether [position, position + length) of the archive (from its start) is present.
bool IsArchiveRangeLocal(const Archive* archive, std::uint64_t position, std::uint64_t length);

// Stored size plus its chunk digests.
std::uint64_t GetStoredExtent(const Archive* archive, std::uint64_t storedSize);
// Answers whether the bytes a read of [position, position + size) of one
// open file needs are local; the kinds of request get one check each.
class LocalityHelper {
public:
    // The file a helper asks about.
    struct FileRecord {
        std::uint64_t ownerHandle = 0;
        // What answers range tests: the archive's stream, else the file's own.
        File::StreamRecord* stream = nullptr;
        BlockEntry entry;
    };

    // Access to one open file.
    class Source {
    public:
        virtual ~Source() = default;
        // Maps a range of the file to its stored bytes.
        virtual bool GetPhysicalAddressSpan(std::uint64_t* position, std::uint64_t* size) = 0;
        virtual std::string GetName() = 0;
        virtual std::uint64_t GetArchiveHandle() = 0;
        virtual FileHandle* GetHandle() = 0;
        virtual const FileRecord& GetFileRecord() = 0;
        virtual File::StreamRecord* GetArchiveStreamObject() = 0;
        virtual File::StreamRecord* GetFileStreamObject() = 0;
    };

    // An open file of the library.
    class HRklFileSource final : public Source {
    public:
        explicit HRklFileSource(FileRef* file) : file_(file) {}
        bool GetPhysicalAddressSpan(std::uint64_t* position, std::uint64_t* size) override;
        std::string GetName() override;
        std::uint64_t GetArchiveHandle() override;
        FileHandle* GetHandle() override { return file_->get(); }
        const FileRecord& GetFileRecord() override;
        File::StreamRecord* GetArchiveStreamObject() override;
        File::StreamRecord* GetFileStreamObject() override;

    private:
        FileRef* file_;
        FileRecord record_;
        bool streaming_ = true;
    };

    LocalityHelper(std::unique_ptr<Source> source, std::uint64_t position, std::uint64_t size);
    virtual ~LocalityHelper() = default;
    virtual bool CheckDeltaFile() = 0;
    virtual bool CheckWholeFile() = 0;
    virtual bool CheckNothing() = 0;
    virtual bool CheckUnsupported() { return false; }
    virtual bool CheckRange() = 0;
    virtual bool IsLocal();

protected:
    std::unique_ptr<Source> source_;
    BlockEntry entry_;
    std::uint64_t position_;
    std::uint64_t size_;
};

// The checks of a logical range of a file.
class IsLogicalLocalHelper final : public LocalityHelper {
public:
    using LocalityHelper::LocalityHelper;
    bool CheckDeltaFile() override;
    bool CheckWholeFile() override;
    bool CheckNothing() override { return true; }
    bool CheckRange() override;
};

// A null file is local.
bool IsLogicalLocal(FileRef* file, std::uint64_t position, std::uint64_t size);
// 1 when the whole stored file (and its chain) is local.
std::uint32_t IsFileLocal(FileRef* file);
// 1 when every level is local, the range test's answer for the first that is
// not, -1 when a level cannot be found.
std::int32_t IsDeltaChainLocal(std::uint64_t archiveHandle, const char* name);

}  // namespace Corvane::Rikkal
