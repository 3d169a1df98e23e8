// Installs producer builds from three loopback nginx servers into empty
// folders through the containerless update (the content-install program, so
// its peak resident set is its own), timed against aria2c -x8 -s8 -j16
// fetching the same raw objects plus md5sum of them, against curl of the same
// bytes and against cp -r of the files, in the same run, medians of three.
// Prints the ratios, CPU seconds per GiB, files per second of a 10,000-file
// build and the peak resident set at two build sizes.
//   content_install_bench [size in MiB, default 1024] [large|small: only that build]
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crv_testing/peers.h"
#include "producer/build.h"

namespace fs = std::filesystem;

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct ChildResult {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0;
};

// The child's own peak resident set: VmHWM of the program's address space,
// read while it runs (the rusage maximum would count this process's pages,
// which the child holds until it runs the program).
long PeakKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

ChildResult Spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ChildResult r;
    const double start = Now();
    // Spawned, not forked: this process waits until the child runs the
    // program, so no reading below sees a copy of this process's pages.
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return r;
    int status = 0;
    rusage usage{};
    for (;;) {
        const long peak = PeakKiB(pid);
        r.peakKiB = std::max(r.peakKiB, peak);
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (done < 0)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = Now() - start;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return r;
}

double Shell(const std::string& command)
{
    const double start = Now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return Now() - start;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Half compressible text, half random bytes, so both block modes work.
std::vector<uint8_t> Content(std::mt19937_64& rng, size_t size, bool text)
{
    std::vector<uint8_t> b(size);
    if (text) {
        static const char words[] = "content transfer archive index patch block frame ";
        for (size_t i = 0; i < size; ++i)
            b[i] = uint8_t(words[(i / 5 + (i >> 12)) % (sizeof(words) - 1)]);
        return b;
    }
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t v = rng();
        std::memcpy(b.data() + i, &v, 8);
    }
    return b;
}

struct Product {
    producer::BuildResult build;
    fs::path input, cdn;
    size_t files = 0;
    uint64_t bytes = 0;
};

// smallFiles small files, then large ones up to about total bytes in all.
Product Make(const fs::path& dir, uint64_t total, size_t smallFiles, size_t smallMax)
{
    Product p;
    p.input = dir / "in";
    p.cdn = dir / "cdn";
    std::mt19937_64 rng(7);
    uint64_t small = 0;
    for (size_t i = 0; i < smallFiles; ++i) {
        const size_t n = 100 + rng() % smallMax;
        WriteFile(p.input / ("small" + std::to_string(i % 100)) / ("f" + std::to_string(i)), Content(rng, n, i % 2));
        small += n;
        ++p.files;
    }
    p.bytes = small;
    for (int i = 0; p.bytes < total; ++i) {
        const uint64_t n = std::min<uint64_t>(total - p.bytes, 96ull << 20);
        WriteFile(p.input / "large" / ("part" + std::to_string(i) + ".bin"), Content(rng, size_t(n), i % 2));
        p.bytes += n;
        ++p.files;
    }
    producer::BuildOptions o;
    o.input = p.input.string();
    o.cdnRoot = p.cdn.string();
    o.patchRoot = (dir / "ps").string();
    o.modes = "Z4";
    o.looseEvery = 50;
    p.build = producer::ProduceBuild(o);
    return p;
}

bool SameTree(const fs::path& a, const fs::path& b)
{
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(a)) {
        if (!e.is_regular_file())
            continue;
        const fs::path other = b / fs::relative(e.path(), a);
        if (!fs::exists(other) || ReadFile(e.path()) != ReadFile(other))
            return false;
        ++n;
    }
    size_t m = 0;
    for (auto& e : fs::recursive_directory_iterator(b))
        m += e.is_regular_file();
    return n == m;
}

struct Figures {
    ChildResult install;
    // The same install leaving out the sync of the data before the commit.
    double noSync = 0;
    double aria = 0, md5 = 0, curl = 0, cp = 0;
    // The disk's own floor: the same files written and put on disk by one
    // sync of their file system, as the install does before its commit; and
    // the same number of bytes in one file written with fdatasync by dd.
    double durableCopy = 0, durableBytes = 0;
    bool correct = false;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each piece of work three times, interleaved, so load on the machine
// touches all alike; the medians are kept.
constexpr int RUNS = 3;

Figures Measure(const Product& p, const fs::path& dir)
{
    std::vector<std::unique_ptr<crv_testing::NginxServer>> servers;
    std::vector<std::string> bases;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<crv_testing::NginxServer>(
            crv_testing::NginxServer::Options{p.cdn.string(), "", "", "", "127.0.0.1", 0}));
        bases.push_back("http://127.0.0.1:" + std::to_string(servers.back()->Port()) + "/");
    }
    std::string serverList;
    for (const std::string& b : bases)
        serverList += (serverList.empty() ? "" : " ") + b;

    // The same objects fetched raw: every file the CDN folder holds.
    const fs::path fetched = dir / "fetched";
    std::ofstream ariaList(dir / "aria.txt"), curlList(dir / "curl.txt");
    for (auto& e : fs::recursive_directory_iterator(p.cdn)) {
        if (!e.is_regular_file())
            continue;
        const std::string rel = fs::relative(e.path(), p.cdn).generic_string();
        for (const std::string& b : bases)
            ariaList << b << rel << '\t';
        ariaList << "\n  out=" << rel << "\n";
        curlList << "url = \"" << bases[0] << rel << "\"\noutput = \"" << (fetched / rel).string() << "\"\n";
    }
    ariaList.close();
    curlList.close();

    Figures f;
    f.correct = true;
    std::vector<double> wall, cpu, noSync, aria, md5, curl, cp, durableCopy, durableBytes;
    const uint64_t mib = (p.bytes + (1u << 20) - 1) >> 20;
    const fs::path install = dir / "install";
    const fs::path copy = dir / "copy";
    for (int run = 0; run < RUNS; ++run) {
        fs::remove_all(install);
        fs::create_directories(install);
        const ChildResult r = Spawn({CRV_CONTENT_INSTALL, "--servers", serverList, "content/agent",
                                     p.build.buildConfig, p.build.cdnConfig, install.string()});
        f.correct = f.correct && r.ok && SameTree(p.input, install);
        wall.push_back(r.seconds);
        cpu.push_back(r.cpuSeconds);
        f.install.peakKiB = std::max(f.install.peakKiB, r.peakKiB);
        fs::remove_all(install);
        fs::create_directories(install);
        const ChildResult unsynced = Spawn({CRV_CONTENT_INSTALL, "--no-sync", "--servers", serverList, "content/agent",
                                            p.build.buildConfig, p.build.cdnConfig, install.string()});
        f.correct = f.correct && unsynced.ok && SameTree(p.input, install);
        noSync.push_back(unsynced.seconds);
        fs::remove_all(install);

        fs::remove_all(fetched);
        aria.push_back(Shell("aria2c -q -x8 -s8 -j16 --allow-overwrite=true --auto-file-renaming=false --dir=" +
                             fetched.string() + " -i " + (dir / "aria.txt").string()));
        md5.push_back(Shell("find " + fetched.string() + " -type f -exec md5sum {} + > /dev/null"));
        fs::remove_all(fetched);
        curl.push_back(Shell("curl -s --fail --create-dirs -K " + (dir / "curl.txt").string()));
        fs::remove_all(fetched);
        fs::remove_all(copy);
        cp.push_back(Shell("cp -r " + p.input.string() + " " + copy.string()));
        fs::remove_all(copy);
        durableCopy.push_back(Shell("cp -r " + p.input.string() + " " + copy.string() + " && sync -f " + copy.string()));
        fs::remove_all(copy);
        const fs::path bytes = dir / "bytes";
        durableBytes.push_back(Shell("dd if=/dev/zero of=" + bytes.string() + " bs=1M count=" + std::to_string(mib) +
                                     " conv=fdatasync status=none"));
        fs::remove(bytes);
    }
    f.install.seconds = Median(wall);
    f.install.cpuSeconds = Median(cpu);
    f.noSync = Median(noSync);
    f.aria = Median(aria);
    f.md5 = Median(md5);
    f.curl = Median(curl);
    f.cp = Median(cp);
    f.durableCopy = Median(durableCopy);
    f.durableBytes = Median(durableBytes);
    return f;
}

void PrintSyncCost(const Figures& f)
{
    std::printf("  data on disk before the commit (one file-system sync before and one after its renames): "
                "%.2f s with, %.2f s without, with / without = %.2f\n",
                f.install.seconds, f.noSync, f.install.seconds / f.noSync);
}

// How near the install comes to what this machine allows: the slower of the
// transfer alone (curl of the objects) and the durable write of the files.
void PrintFloor(const Figures& f, double goal)
{
    const double floor = std::max(f.curl, f.durableCopy);
    const double reference = f.aria + f.md5;
    std::printf("  durable copy: cp -r of the files then sync -f %.2f s (install / that = %.2f); dd of as many bytes "
                "with fdatasync %.2f s\n",
                f.durableCopy, f.install.seconds / f.durableCopy, f.durableBytes);
    // The copy writes, then syncs: an install that writes while it fetches
    // can come in under it, so this is the disk's share, not a bound.
    std::printf("  max(curl %.2f s, durable copy %.2f s) = %.2f s: install / that = %.2f; that / reference = %.2f "
                "against the goal of %.2f\n",
                f.curl, f.durableCopy, floor, f.install.seconds / floor, floor / reference, goal);
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::string only = argc > 2 ? argv[2] : "";
    crv_testing::TempDir dir("content-bench");
    const fs::path root = dir.Path();
    bool correct = true;
    if (only != "small") {

    std::printf("building %llu MiB product...\n", static_cast<unsigned long long>(mib));
    std::fflush(stdout);
    Product big = Make(root / "big", mib << 20, 3000, 64 * 1024);
    const Figures fb = Measure(big, root / "big");
    const double gib = double(big.bytes) / double(1ull << 30);
    std::printf("install of %zu files, %.0f MiB from 3 nginx (medians of %d): %.2f s (%.2f s CPU, %.2f CPU s per GiB), %s\n",
                big.files, double(big.bytes) / 1048576, RUNS, fb.install.seconds, fb.install.cpuSeconds,
                fb.install.cpuSeconds / gib, fb.correct ? "every file equal to its source" : "WRONG OR FAILED");
    std::printf("  aria2c -x8 -s8 -j16 of the same objects %.2f s + md5sum %.2f s = %.2f s: install / reference = %.2f "
                "(goal <= 0.50)\n",
                fb.aria, fb.md5, fb.aria + fb.md5, fb.install.seconds / (fb.aria + fb.md5));
    std::printf("  curl of the same bytes from one server %.2f s: install / curl = %.2f\n", fb.curl,
                fb.install.seconds / fb.curl);
    std::printf("  cp -r of the files %.2f s: install / cp = %.2f\n", fb.cp, fb.install.seconds / fb.cp);
    std::printf("  peak resident set %.1f MiB (goal <= 64 MiB)\n", double(fb.install.peakKiB) / 1024);
    PrintSyncCost(fb);
    PrintFloor(fb, 0.50);
    fs::remove_all(root / "big");

    Product quarter = Make(root / "quarter", (mib / 4) << 20, 3000, 64 * 1024);
    const Figures fq = Measure(quarter, root / "quarter");
    std::printf("  at a quarter of the size (%.0f MiB): peak resident set %.1f MiB, %s\n",
                double(quarter.bytes) / 1048576, double(fq.install.peakKiB) / 1024,
                fq.correct ? "correct" : "WRONG OR FAILED");
    fs::remove_all(root / "quarter");
    correct = fb.correct && fq.correct;
    }
    if (only == "large")
        return correct ? 0 : 1;

    Product many = Make(root / "many", 0, 10000, 8 * 1024);
    const Figures fm = Measure(many, root / "many");
    std::printf("install of %zu small files (%.1f MiB): %.2f s (%.2f s CPU), %.0f files/s, %s\n", many.files,
                double(many.bytes) / 1048576, fm.install.seconds, fm.install.cpuSeconds,
                double(many.files) / fm.install.seconds, fm.correct ? "correct" : "WRONG OR FAILED");
    std::printf("  aria2c -x8 -s8 -j16 + md5sum of the same objects %.2f s: install / reference = %.2f (goal <= 1.00)\n",
                fm.aria + fm.md5, fm.install.seconds / (fm.aria + fm.md5));
    std::printf("  cp -r of the files %.2f s: install / cp = %.2f (goal <= 1.50); peak %.1f MiB\n", fm.cp,
                fm.install.seconds / fm.cp, double(fm.install.peakKiB) / 1024);
    PrintSyncCost(fm);
    PrintFloor(fm, 1.00);
    return correct && fm.correct ? 0 : 1;
}
