// textbuild <source dir> <output dir> [--untranslated]
// Writes STRINGS.BIN and <category>.BIN for every error table into the
// output folder; with --untranslated it prints the entries that fall back to
// the source locale instead.
#include "textbuild.h"

#include <cstdio>
#include <fstream>
#include <string_view>

namespace {

bool WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    // Replace atomically so a failed run never leaves half a table behind.
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <source dir> <output dir> [--untranslated]\n", argv[0]);
        return 2;
    }
    textbuild::Output output;
    std::string error;
    if (!textbuild::Build(textbuild::SourcesIn(argv[1]), output, error)) {
        std::fprintf(stderr, "textbuild: %s\n", error.c_str());
        return 1;
    }
    if (argc > 3 && std::string_view(argv[3]) == "--untranslated") {
        for (const auto& entry : output.untranslated) {
            std::printf("%s\n", entry.c_str());
        }
        return 0;
    }
    std::filesystem::path outDir = argv[2];
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    bool ok = WriteFile(outDir / "STRINGS.BIN", output.strings);
    for (const auto& [category, bytes] : output.errorTables) {
        ok = WriteFile(outDir / (category + ".BIN"), bytes) && ok;
    }
    if (!ok) {
        std::fprintf(stderr, "textbuild: cannot write into %s\n", outDir.c_str());
        return 1;
    }
    return 0;
}
