/*
 * Checks how key rings are read from text and how Kestrel key files are loaded and then used to
 * encrypt. Ring text goes in through Load and comes out through GetKey, while bad input is matched
 * by its error code and by exact log lines from a LogCapture. The key-file test writes its own
 * files first, then shares one KestrelKey between its steps, so their order matters: the refused
 * names come before the reload that the coder depends on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "encode_helpers.h"
#include "game/vaxo/keyring.h"
#include "log_capture.h"

using namespace vaxo;

TEST(KeyRing, LoadsKeyLines)
{
    KeyRing ring;
    // Two of these lines hold keys: a leading "##" is allowed, the equals sign may be left out,
    // and a word after the value does no harm. Blank lines and the other "#" lines are skipped.
    const std::string text = "# comment\n\n##key-00112233 = aabb\n### also a comment\nkey-0011223344 aabbcc trailing\n";
    ASSERT_EQ(ring.Load(text.data(), text.size()), E_SUCCESS);
    EXPECT_EQ(ring.Size(), 2u);
    const uint8_t id[] = {0x00, 0x11, 0x22, 0x33};
    uint8_t value[16] = {};
    EXPECT_EQ(ring.GetKey(id, 4, value, sizeof(value), 0), 2u);
    EXPECT_EQ(value[0], 0xaa);
    // A null buffer still gives the length of the value, here 2 bytes for aabb.
    EXPECT_EQ(ring.GetKey(id, 4, nullptr, 0, 0), 2u);
    const uint8_t unknown[] = {9, 9, 9, 9};
    EXPECT_EQ(ring.GetKey(unknown, 4, value, sizeof(value), 0), 0u);
    LogCapture log;
    // Lengths 3 and 17 are refused. Both return 0, just as an unknown id does, but each also logs
    // a line, which makes the count 2.
    EXPECT_EQ(ring.GetKey(id, 3, value, sizeof(value), 0), 0u);
    uint8_t longId[17] = {};
    EXPECT_EQ(ring.GetKey(longId, 17, value, sizeof(value), 0), 0u);
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_TRUE(log.Has("KeyRing: invalid key-id requested"));
}

TEST(KeyRing, LineFailures)
{
    const struct {
        std::string text;
        std::vector<std::string> lines;
    } rows[] = {
        {"key-001122 = aa\n",
         {"KeyRing: failed to load key-id, length = 3", "KeyRing: failed to add key to keyring"}},
        {"kex-00112233 = aa\n",
         {"KeyRing: failed to parse key-id field", "KeyRing: failed to parse keyring at line '1'"}},
        {"\nkey-\n",
         {"KeyRing: failed to locate key-value before finding EOL", "KeyRing: failed to parse keyring at line '2'"}},
        {"key-00112233\n", {"KeyRing: failed to locate key-value before finding EOL"}},
        {"key- = aabb\n", {"KeyRing: failed to parse keyring at line '1'"}},
        {"key-00112233 = aabbc\n", {"KeyRing: failed to parse keyring at line '1'"}},
        {"key-00112233 = " + std::string(34, 'a') + "\n",
         {"KeyRing: failed to load key-value, length = 17", "KeyRing: failed to add key to keyring"}},
        {"key-00112233 = aa\nkey-00112233 = bb\n",
         {"KeyRing: duplicate key-id detected with diffent key-values", "KeyRing: failed to add key to keyring"}},
    };
    for (const auto& r : rows) {
        LogCapture log;
        KeyRing ring;
        EXPECT_EQ(ring.Load(r.text.data(), r.text.size()), E_DATA_ERROR) << r.text;
        // The listed lines must appear exactly as written; other lines may appear as well.
        for (const auto& line : r.lines)
            EXPECT_TRUE(log.Has(line)) << r.text << "\n" << log.All();
    }
    LogCapture log;
    KeyRing ring;
    // Repeating an id is an error only when the values differ. The same pair twice is ignored with
    // a log line and counted once.
    const std::string twice = "key-00112233 = aa\nkey-00112233 = aa\n";
    EXPECT_EQ(ring.Load(twice.data(), twice.size()), E_SUCCESS);
    EXPECT_EQ(ring.Size(), 1u);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"KeyRing: duplicate key entry ignored for keyring"}));
}

TEST(KestrelKey, KeyFiles)
{
    namespace fs = std::filesystem;
    // The process id keeps test processes that run side by side out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("vaxo_kk_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const testenc::Bytes key = testenc::Text("0123456789abcdef");
    testenc::Bytes file = key;
    const testenc::Bytes md5 = testenc::Md5(key);
    // A key file is the 16 key bytes followed by the first 4 bytes of their MD5, 20 bytes in all.
    file.insert(file.end(), md5.begin(), md5.begin() + 4);
    auto write = [&](const std::string& name, const testenc::Bytes& bytes) {
        std::ofstream(dir / (name + ".kk"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                    static_cast<std::streamsize>(bytes.size()));
    };
    write("good", file);
    testenc::Bytes broken = file;
    // One flipped bit in the key part leaves the length right and the checksum wrong, so this file
    // fails differently from the 21-byte one.
    broken[3] ^= 1;
    write("broken", broken);
    testenc::Bytes odd = file;
    odd.push_back(0);
    write("odd", odd);

    KestrelKey k;
    EXPECT_EQ(k.Load("good", dir.c_str()), E_SUCCESS);
    EXPECT_EQ(k.size, 16u);
    EXPECT_EQ(k.Load("good", (dir.string() + "/").c_str()), E_SUCCESS);
    // An empty name is no error: it drops the key loaded before, and the size goes from 16 to 0.
    EXPECT_EQ(k.Load("", dir.c_str()), E_SUCCESS);
    EXPECT_EQ(k.size, 0u);
    const struct {
        const char* name;
        std::string line;
    } rows[] = {
        {"broken", "KestrelKey: Broken Kestrel Key - " + (dir / "broken.kk").string()},
        {"odd", "KestrelKey: Unsupported Kestrel Key - " + (dir / "odd.kk").string() + ": length 21"},
        {"missing", "KestrelKey: Failed to open Kestrel Key - " + (dir / "missing.kk").string()},
        {"../good", ""},
    };
    for (const auto& r : rows) {
        LogCapture log;
        EXPECT_EQ(k.Load(r.name, dir.c_str()), E_INVALID_KESTRELKEY) << r.name;
        // A row with an empty line checks the error code alone.
        if (!r.line.empty()) {
            EXPECT_TRUE(log.Has(r.line)) << log.All();
        }
    }

    // Decrypting in pieces at their positions gives the one-call result.
    ASSERT_EQ(k.Load("good", dir.c_str()), E_SUCCESS);
    // The coder needs the reload just above, because the calls in the loop before it all failed.
    KestrelCoder coder(k);
    Key fileKey;
    fileKey.ParseHex("00112233445566778899aabbccddeeff", 32);
    const testenc::Bytes plain = testenc::Sample(1000, 3);
    // Crypt works in place, so each run starts from a fresh copy of the plain bytes.
    testenc::Bytes whole = plain;
    coder.Crypt(whole.data(), fileKey, 0, whole.size());
    EXPECT_NE(whole, plain);
    // The position passed must be the piece's offset in the whole data, or every piece would be
    // treated as the start. With 63 the pieces begin at 0, 63, 126 and so on, and the last one is
    // cut to 55 bytes, since 1000 = 15 x 63 + 55.
    for (size_t piece : {size_t{1}, size_t{63}, size_t{65}}) {
        testenc::Bytes parts = plain;
        for (size_t pos = 0; pos < parts.size(); pos += piece)
            coder.Crypt(parts.data() + pos, fileKey, pos, std::min(piece, parts.size() - pos));
        EXPECT_EQ(parts, whole) << piece;
    }
    Key md5Key;
    // Returns 0 on success and 1 when the file is missing. The digest covers the whole file, the 4
    // checksum bytes included.
    EXPECT_EQ(MD5Util::GetFileKey(&md5Key, (dir / "good.kk").c_str()), 0);
    EXPECT_EQ(md5Key, Key(testenc::Md5(file).data(), 16));
    EXPECT_EQ(MD5Util::GetFileKey(&md5Key, (dir / "none.kk").c_str()), 1);
    fs::remove_all(dir);
}
