// Replays a fuzz target's seed corpus and a fixed set of pseudo-random inputs,
// for builds without libFuzzer. Every input must return without a fault. A
// missing or empty corpus fails: random bytes alone would pass while reaching
// none of the code behind the first format check.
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
    if (argc < 2) {
        std::fprintf(stderr, "no seed corpus given\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(argv[i], ec)) {
            seeds.push_back(ReadFile(argv[i]));
            continue;
        }
        if (!std::filesystem::is_directory(argv[i], ec)) {
            std::fprintf(stderr, "seed corpus %s does not exist\n", argv[i]);
            return 1;
        }
        const std::size_t before = seeds.size();
        for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i], ec)) {
            if (entry.is_regular_file())
                seeds.push_back(ReadFile(entry.path()));
        }
        if (ec || seeds.size() == before) {
            std::fprintf(stderr, "seed corpus %s is empty or unreadable\n", argv[i]);
            return 1;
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
