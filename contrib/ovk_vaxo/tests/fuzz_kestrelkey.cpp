// Kestrel key files of arbitrary content, and arbitrary key names (the text
// before the first line end): a name that is not a plain word never opens a
// file, and a key that loads has one of the sizes the scheme allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "game/vaxo/key.h"
#include "game/vaxo/keyring.h"

namespace {

const std::string& Folder()
{
    static const std::string folder = [] {
        static const auto path = std::filesystem::temp_directory_path() / ("crv-fuzz-kestrel-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
        return path.string();
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string name(newline == std::string_view::npos ? std::string_view() : input.substr(0, newline));
    const std::string_view content = newline == std::string_view::npos ? input : input.substr(newline + 1);
    std::ofstream(Folder() + "/user.kk", std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));

    vaxo::KestrelKey key;
    key.Load(name.c_str(), Folder().c_str());
    if (key.Load("user", Folder().c_str()) == vaxo::E_SUCCESS) {
        if (!vaxo::KestrelKey::IsValidSize(key.size))
            std::abort();
        vaxo::KestrelCoder coder(key);
        uint8_t block[200] = {};
        const uint8_t fileKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        coder.Crypt(block, vaxo::Key(fileKey, 16), content.size(), sizeof(block));
    }
    key.Wipe();
    return 0;
}
