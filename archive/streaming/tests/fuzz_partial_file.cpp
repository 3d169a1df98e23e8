// A partial cache file's trailer and bit set, and a split file's meta, come
// from disk: any bytes there must load or be refused, never read out of range.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file/file.h"
#include "streaming/partial_file.h"

namespace {

// On tmpfs where there is one: each input writes and syncs two files. The
// path lives in a plain array, so the exit-time clean-up never reads a
// string that is already destroyed.
char gFolder[64] = "/tmp";

std::string Folder() {
    static const bool made = [] {
        for (const char* base : {"/dev/shm", "/tmp"}) {
            char pattern[64];
            std::snprintf(pattern, sizeof pattern, "%s/crv-fuzz-partial.XXXXXX", base);
            if (::mkdtemp(pattern)) {
                std::snprintf(gFolder, sizeof gFolder, "%s", pattern);
                std::atexit([] { std::filesystem::remove_all(gFolder); });
                return true;
            }
        }
        return false;
    }();
    (void)made;
    return gFolder;
}

void Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

void Exercise(Corvane::Storage::PartialFileBase& file) {
    Corvane::Storage::StorageRange range{0, file.Size(), 0, 0};
    file.SkipPresent(range);
    file.MeasureMissingRun(range);
    file.AlignToBlocks(range);
    Corvane::Storage::StorageRange missing;
    file.FindMissingRange(0, file.Size(), &missing);
    file.CountPresentBytes(0, file.Size());
    file.GetPresentBytes();
    std::uint8_t buffer[64];
    if (file.Size() >= sizeof buffer) file.Read(buffer, file.Size() - sizeof buffer, sizeof buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        Corvane::Storage::SetCreateRetryBudgetMs(0);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    // The first byte picks the logical size the caller expects.
    const std::uint64_t logical = static_cast<std::uint64_t>(data[0]) * 700 + 1;
    const std::string path = Folder() + "/f.bin";
    Put(path, data + 1, size - 1);
    std::remove((path + ".meta").c_str());
    if (auto file = Corvane::Storage::PartialFile::Create(Corvane::File::GetProvidersBelowStreaming(), path, logical,
                                                          7, nullptr)) {
        Exercise(*file);
    }
    const std::string split = Folder() + "/s.bin";
    std::remove(split.c_str());
    Put(split + ".meta", data + 1, size - 1);
    if (auto file = Corvane::Storage::SplitPartialFile::Create(Corvane::File::GetProvidersBelowStreaming(), split,
                                                               logical, 7, nullptr)) {
        Exercise(*file);
    }
    return 0;
}
