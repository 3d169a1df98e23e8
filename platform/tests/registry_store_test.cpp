// The registry store's changes against hives it did not write: nodes of the
// wrong kind are never changed as if they were keys, and a hive it cannot
// read is kept, under a name that says so, before a new one is written.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class RegistryStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/crv-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        reg::SetStoreRoot(root_.string());
        fs::create_directories(reg::StoreFolder(reg::Hive::CurrentUser));
        hive_ = reg::StoreFolder(reg::Hive::CurrentUser) + "/user-registry.json";
        reg::SetNoticeSink([this](const std::string& line) { notices_.push_back(line); });
    }
    void TearDown() override
    {
        reg::SetNoticeSink({});
        reg::SetStoreRoot("");
        std::error_code error;
        fs::remove_all(root_, error);
    }
    std::uint32_t Set(const std::string& key, const std::string& name, const std::string& data)
    {
        return reg::SetValue(reg::Hive::CurrentUser, key, name, reg::kTypeSz, data.data(), data.size());
    }
    std::string Query(const std::string& key, const std::string& name)
    {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        if (reg::QueryValue(reg::Hive::CurrentUser, key, name, &type, &data) != reg::kStatusSuccess) return "<none>";
        return std::string(data.begin(), data.end());
    }

    fs::path root_;
    std::string hive_;
    std::vector<std::string> notices_;
};

// A key whose node is a number, a string, an array, null or a boolean: a
// change of one of its values is refused with the store's "bad key" status,
// the hive keeps every byte, and the other keys still change.
TEST_F(RegistryStore, KeysThatAreNotObjectsAreNeitherChangedNorDamaged)
{
    const char* nodes[] = {"5", "\"abcd\"", "[1,2,3]", "[]", "null", "true", "-2.5"};
    for (const char* node : nodes) {
        const std::string text = std::string("{\"K\":") + node + ",\"Other\":{\"v\":{\"type\":1,\"data\":\"6869\"}}}";
        WriteAll(hive_, text);
        notices_.clear();
        EXPECT_EQ(Set("K", "v", "x"), reg::kStatusBadKey) << node;
        EXPECT_EQ(reg::DeleteValue(reg::Hive::CurrentUser, "k", "v"), reg::kStatusBadKey) << node;
        EXPECT_EQ(ReadAll(hive_), text) << node;
        EXPECT_EQ(Query("K", "v"), "<none>") << node;
        EXPECT_EQ(notices_.size(), 2u) << node;
        // The rest of the hive stays usable.
        EXPECT_EQ(Query("Other", "v"), "hi") << node;
        EXPECT_EQ(Set("Other", "w", "ok"), reg::kStatusSuccess) << node;
        EXPECT_EQ(Query("Other", "w"), "ok") << node;
        EXPECT_NE(ReadAll(hive_).find(std::string("\"K\":") + node), std::string::npos) << node;
    }
}

// A value whose node is not a value entry reads as no value; setting it
// replaces it, deleting it removes it, and nothing else changes.
TEST_F(RegistryStore, MalformedValuesAreReplacedOrRemovedAlone)
{
    for (const char* node : {"5", "\"abcd\"", "[1]", "{\"type\":\"x\",\"data\":7}", "{\"type\":1,\"data\":\"zz\"}"}) {
        WriteAll(hive_, std::string("{\"K\":{\"v\":") + node + ",\"u\":{\"type\":1,\"data\":\"6869\"}}}");
        EXPECT_EQ(Query("K", "v"), "<none>") << node;
        EXPECT_EQ(Set("K", "v", "new"), reg::kStatusSuccess) << node;
        EXPECT_EQ(Query("K", "v"), "new") << node;
        EXPECT_EQ(Query("K", "u"), "hi") << node;
        WriteAll(hive_, std::string("{\"K\":{\"v\":") + node + ",\"u\":{\"type\":1,\"data\":\"6869\"}}}");
        EXPECT_EQ(reg::DeleteValue(reg::Hive::CurrentUser, "K", "v"), reg::kStatusSuccess) << node;
        EXPECT_EQ(Query("K", "u"), "hi") << node;
        EXPECT_EQ(ReadAll(hive_), "{\"K\":{\"u\":{\"type\":1,\"data\":\"6869\"}}}") << node;
    }
    EXPECT_TRUE(notices_.empty());
}

// A hand-written hive that holds a value twice, its names differing only in
// case: the first is the value, and a delete that succeeds leaves none of
// them to read.
TEST_F(RegistryStore, AValueHeldTwiceIsDeletedWhole)
{
    WriteAll(hive_, "{\"K\":{\"v\":{\"type\":1,\"data\":\"61\"},\"u\":{\"type\":1,\"data\":\"6869\"},"
                    "\"V\":{\"type\":1,\"data\":\"62\"}}}");
    EXPECT_EQ(Query("K", "V"), "a");
    EXPECT_EQ(reg::DeleteValue(reg::Hive::CurrentUser, "K", "v"), reg::kStatusSuccess);
    EXPECT_EQ(Query("K", "v"), "<none>");
    EXPECT_EQ(Query("K", "u"), "hi");
    EXPECT_EQ(reg::DeleteValue(reg::Hive::CurrentUser, "K", "v"), reg::kStatusNotFound);
}

// A hive cut short, nested too deep, not an object, or not JSON at all reads
// as empty; the first change keeps the file's bytes as
// "user-registry.json.unreadable" (then ".unreadable.1", ...), says so, and
// only then writes the new hive.
TEST_F(RegistryStore, UnreadableHiveIsKeptAsideBeforeANewOneIsWritten)
{
    const std::string good = "{\"Mine\":{\"v\":{\"type\":1,\"data\":\"6869\"}},\"Theirs\":{}}";
    const std::string texts[] = {
        good.substr(0, good.size() - 9),                                      // truncated
        "{\"Deep\":" + std::string(200, '[') + std::string(200, ']') + "}",  // too deep
        "[" + good + "]",                                                     // not an object
        std::string("\0\0\0\0", 4),                                           // zeros left by a crash
    };
    std::vector<std::string> kept;
    for (const std::string& text : texts) {
        WriteAll(hive_, text);
        EXPECT_EQ(Query("Mine", "v"), "<none>");
        EXPECT_EQ(ReadAll(hive_), text) << "a read leaves the file as it is";
        notices_.clear();
        const std::string aside = hive_ + ".unreadable" + (kept.empty() ? "" : "." + std::to_string(kept.size()));
        if (&text - texts < 2) {
            EXPECT_EQ(Set("New", "v", "x"), reg::kStatusSuccess);
        } else {
            // A deletion writes a new hive too.
            EXPECT_EQ(reg::DeleteValue(reg::Hive::CurrentUser, "Mine", "v"), reg::kStatusNotFound);
            EXPECT_EQ(Set("New", "v", "x"), reg::kStatusSuccess);
        }
        kept.push_back(aside);
        EXPECT_EQ(ReadAll(aside), text);
        ASSERT_EQ(notices_.size(), 1u);
        EXPECT_NE(notices_[0].find("kept as '" + aside + "'"), std::string::npos) << notices_[0];
        EXPECT_EQ(Query("New", "v"), "x");
    }
    // Every earlier copy is still there, each with its own bytes.
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(ReadAll(kept[i]), texts[i]) << kept[i];
    // A readable hive is changed in place, with no copy.
    Set("New", "w", "y");
    EXPECT_FALSE(fs::exists(hive_ + ".unreadable." + std::to_string(kept.size())));
}

}  // namespace
