// Replays a fuzz target's seed corpus and a fixed set of pseudo-random inputs,
// for builds without libFuzzer. Every input must return without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void RunOne(const std::vector<std::uint8_t>& input)
{
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t count = 0;
    std::vector<std::vector<std::uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(argv[i], ec)) {
            seeds.push_back(ReadFile(argv[i]));
            continue;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i], ec)) {
            if (entry.is_regular_file())
                seeds.push_back(ReadFile(entry.path()));
        }
    }
    for (const auto& seed : seeds) {
        RunOne(seed);
        ++count;
    }

    // Random bytes and single-byte mutations of each seed: cheap coverage of
    // the error paths when no fuzzer engine is linked.
    std::mt19937_64 rng(0x5eed);
    for (int i = 0; i < 2000; ++i) {
        std::vector<std::uint8_t> input(rng() % 512);
        for (auto& b : input)
            b = static_cast<std::uint8_t>(rng());
        RunOne(input);
        ++count;
    }
    for (const auto& seed : seeds) {
        for (int i = 0; i < 200 && !seed.empty(); ++i) {
            auto input = seed;
            input[rng() % input.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            if (rng() % 4 == 0)
                input.resize(rng() % (input.size() + 1));
            RunOne(input);
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
