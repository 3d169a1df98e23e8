// An executable's file version read from any file bytes (a downloaded setup
// program or agent): the four numbers of the first version note that the
// file holds whole in its first MiB, or none at all.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootstrapper/locator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int fd = ::memfd_create("version", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    const Bootstrapper::FileVersion version = Bootstrapper::GetFileVersion(path);

    // The note: namesz 8, descsz 16, type 1, "Corvane\0", then the numbers.
    static const unsigned char kNote[20] = {8, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 'C', 'o', 'r', 'v', 'a', 'n', 'e', 0};
    const std::size_t window = size < (1u << 20) ? size : (1u << 20);
    std::size_t at = 0;
    while (at + sizeof kNote <= window && std::memcmp(data + at, kNote, sizeof kNote) != 0) ++at;
    std::int32_t expected[4] = {-1, -1, -1, -1};
    if (at + sizeof kNote + 16 <= window) std::memcpy(expected, data + at + sizeof kNote, 16);
    if (std::memcmp(expected, version.parts, sizeof expected) != 0) std::abort();
    return 0;
}
