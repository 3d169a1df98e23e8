/*
 * Walks the resource folders on disk and compares each file in them with the copy built into the
 * program, which it looks up by folder name and file name.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Every file under resources/<TYPE>/ is built in, byte for byte, and found
// whatever the case of its type and name.
TEST(EmbeddedResources, EveryResourceFileIsBuiltInWhole)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::path(CRV_TEST_SOURCE_DIR);
    int checked = 0;
    for (const auto& type_dir : fs::directory_iterator(root)) {
        const std::string type = type_dir.path().filename().string();
        // Only folders whose name starts with a capital letter count as resource types; others and
        // plain files are passed over.
        if (!type_dir.is_directory() || !std::isupper(static_cast<unsigned char>(type[0])))
            continue;
        for (const auto& file : fs::directory_iterator(type_dir)) {
            std::ifstream in(file.path(), std::ios::binary);
            const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
            // The name is looked up in lower case, so a file with capitals in its name is found
            // only if case is ignored.
            std::string lower = file.path().filename().string();
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto found = platform::FindResource(type, lower);
            ASSERT_TRUE(found) << type << "/" << lower;
            // With both ends given, std::equal also fails when the lengths differ.
            EXPECT_TRUE(std::equal(found->begin(), found->end(), bytes.begin(), bytes.end())) << lower;
            ++checked;
        }
    }
    // Without this, a root with no type folders would pass with nothing compared.
    EXPECT_GT(checked, 0);
}

}  // namespace
