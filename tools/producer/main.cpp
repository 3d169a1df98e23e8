// content-producer: writes a product build for a patch-service root and a CDN root.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "producer/build.h"
#include "producer/formats.h"

namespace {

// Parses the command line and hands the work to the producer library, in one of two modes: a first
// argument of "diff" makes a patch between two files, anything else is read as options for a whole
// build. The options gather in one BuildOptions object, which is checked only after the last
// argument is read and then passed to ProduceBuild. Bad values are thrown as exceptions and end in
// main's single handler. The exit code is 0 for success or requested help, 1 for a failure and 2
// for wrong usage.
const char kUsage[] =
    "usage: content-producer --input DIR --patch-root DIR --cdn-root DIR [options]\n"
    "       content-producer diff OLD NEW PATCH\n"
    "options:\n"
    "  --product NAME        folder of the tables under the patch-service root (agent)\n"
    "  --old-input DIR       publish an older build too, with patches to this one\n"
    "  --cdn-path P          CDN path of the objects (content/agent)\n"
    "  --config-path P       folder of the product configuration (content/cfg)\n"
    "  --regions a,b         rows of the tables (us)\n"
    "  --hosts H             --servers URLS   what the cdns table names\n"
    "  --build-id N          --versions-name V\n"
    "  --tags a,b            install tags, each on every file (Windows)\n"
    "  --modes NZ4E          block modes cycled over the files (Z)\n"
    "  --block-size N        decoded bytes per frame block (262144)\n"
    "  --archive-size N      bytes per archive before a new one starts (4194304)\n"
    "  --loose-every N       publish every n-th file loose\n"
    "  --key-name HEX --key HEX   key of E blocks\n"
    "  --no-product-config\n";

// Empty parts are dropped, so "a,,b," gives a and b, while "" or "," gives an empty list, which
// main refuses for tags and regions.
std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty())
            out.push_back(part);
    return out;
}

uint64_t Number(const char* text)
{
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // The whole text must be used up: "12x" stops at the x and is refused. An empty text leaves
    // end at its start, where *end is already 0, so only the last test catches it.
    if (!end || *end || end == text)
        throw std::runtime_error(std::string("not a number: ") + text);
    return v;
}

// The count of 5 takes in the program name and the word "diff" before the three paths. Exceptions
// are not caught here but reach main's handler, as the call is made inside its try block.
int Diff(int argc, char** argv)
{
    if (argc != 5) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    producer::Bytes oldData;
    producer::Bytes newData;
    if (!producer::ReadFile(argv[2], &oldData) || !producer::ReadFile(argv[3], &newData)) {
        std::fprintf(stderr, "content-producer: cannot read the inputs\n");
        return 1;
    }
    if (!producer::WriteFile(argv[4], producer::MakePatch(oldData, newData))) {
        std::fprintf(stderr, "content-producer: cannot write %s\n", argv[4]);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (argc > 1 && std::strcmp(argv[1], "diff") == 0)
            return Diff(argc, argv);
        producer::BuildOptions o;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // Must come before the test for a following value, since this switch takes none and
            // may stand last.
            if (a == "--no-product-config") {
                o.productConfig = false;
                continue;
            }
            // An option in last place has no value left to read, so it gets the usage text on
            // stderr and code 2; asked-for help goes to stdout with code 0.
            if (a == "--help" || i + 1 >= argc) {
                std::fputs(kUsage, a == "--help" ? stdout : stderr);
                return a == "--help" ? 0 : 2;
            }
            // Steps past the value so that the loop does not read it as an option. The value is
            // taken as it stands, even if it begins with "--", and a repeated option overwrites
            // the earlier one.
            const char* v = argv[++i];
            if (a == "--input") o.input = v;
            else if (a == "--old-input") o.oldInput = v;
            else if (a == "--patch-root") o.patchRoot = v;
            else if (a == "--cdn-root") o.cdnRoot = v;
            else if (a == "--product") o.product = v;
            else if (a == "--cdn-path") o.cdnPath = v;
            else if (a == "--config-path") o.configPath = v;
            else if (a == "--regions") o.regions = Split(v);
            else if (a == "--hosts") o.hosts = v;
            else if (a == "--servers") o.servers = v;
            else if (a == "--build-id") o.buildId = static_cast<uint32_t>(Number(v));
            else if (a == "--versions-name") o.versionsName = v;
            else if (a == "--tags") o.tags = Split(v);
            else if (a == "--modes") o.modes = v;
            else if (a == "--block-size") o.blockSize = static_cast<uint32_t>(Number(v));
            else if (a == "--archive-size") o.archiveSize = Number(v);
            else if (a == "--loose-every") o.looseEvery = static_cast<uint32_t>(Number(v));
            else if (a == "--key-name") o.keyNameHex = v;
            else if (a == "--key") o.keyHex = v;
            else {
                std::fprintf(stderr, "content-producer: unknown option %s\n%s", a.c_str(), kUsage);
                return 2;
            }
        }
        if (o.input.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        // Tested after parsing, so it covers defaults and given values alike; "--regions ," fails
        // here with code 1, not 2.
        if (o.buildId == 0 || o.blockSize == 0 || o.tags.empty() || o.regions.empty())
            throw std::runtime_error("build id, block size, tags and regions must not be empty or 0");
        const producer::BuildResult r = producer::ProduceBuild(o);
        // Results go to stdout and errors to stderr, so a caller can read the name=value lines
        // alone. The encoding and install lines carry two keys, content key first, parted by a
        // space.
        std::printf("build-config=%s\ncdn-config=%s\nproduct-config=%s\nencoding=%s %s\ninstall=%s %s\n"
                    "archive-group=%s\narchives=%zu\nfiles=%zu\npatches=%zu\npatch-manifest=%s\nold-build-config=%s\n",
                    r.buildConfig.c_str(), r.cdnConfig.c_str(), r.productConfig.c_str(), r.encodingCKey.c_str(),
                    r.encodingEKey.c_str(), r.installCKey.c_str(), r.installEKey.c_str(), r.archiveGroup.c_str(),
                    r.archives.size(), r.files, r.patches, r.patchManifest.c_str(), r.oldBuildConfig.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "content-producer: %s\n", e.what());
        return 1;
    }
}
