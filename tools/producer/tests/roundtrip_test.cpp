/*
 * Runs the producer on generated input folders and reads the result back with the vaxo library, so
 * that writer and readers must agree on the formats. The reading follows keys: tables or the build
 * result name the configurations, these name the indexes, tables and manifests, and those lead to
 * stored objects, whose decoded or patched bytes are compared with the source files held in
 * memory. ObjectPath turns a key into the place to read, and Md5Key gives the key that content
 * should have. Each test works in its own TempDir and shares only constants and helpers with the
 * others.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include <ovk/base/md5.h>

#include "fixture.h"
#include "producer/encoder.h"
#include "game/vaxo/bspatchfile.h"
#include "game/vaxo/clientpatchmanifest.h"
#include "game/vaxo/config.h"
#include "game/vaxo/encodingtable.h"
#include "game/vaxo/info.h"
#include "game/vaxo/keyring.h"
#include "game/vaxo/loosefilecheck.h"
#include "game/vaxo/memorybufferhandler.h"
#include "game/vaxo/staticarchiveindex.h"
#include "game/vaxo/staticarchiveindexgroup.h"
#include "util/vaxo/log.h"

using namespace fixture;
using namespace vaxo;

namespace {

// The producer gets this pair through BuildOptions and the reader through a KeyRing text line, so
// both sides work with the same key. If only one side changed, the objects that need it would no
// longer decode.
const char kKeyName[] = "0123456789abcdef";
const char kKeyValue[] = "00112233445566778899aabbccddeeff";

// Digests the whole buffer and wraps the 16 bytes as a Key. The tests use it both to look content
// up and to check that stored bytes match the key that names them.
Key Md5Key(const Bytes& data)
{
    uint8_t d[16];
    ovk::Md5Digest(d, data.data(), data.size());
    return Key(d, 16);
}

// The first two pairs of hex digits become folder levels and the full key is the file name. A key
// starting 0123ab with kind "data" and suffix ".index" gives
// content/agent/data/01/23/0123ab….index under the root.
std::string ObjectPath(const fs::path& cdn, const std::string& kind, const Key& key, const char* suffix = "")
{
    const std::string hex = key.ToString();
    return (cdn / "content/agent" / kind / hex.substr(0, 2) / hex.substr(2, 2) / (hex + suffix)).string();
}

// Every file of a build of a few hundred files in all block modes, read back
// through the library: tables, configurations, indexes, group, encoding table
// and each object from its archive range or loose.
TEST(ProducerRoundTrip, LibraryReadsBackEveryFileOfABuild)
{
    TempDir dir;
    const fs::path input = dir.path() / "in";
    // The fixed seed repeats the same sequence of numbers on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    std::map<std::string, Bytes> files;
    // Sizes on and beside boundaries. With the block size of 32768 set below, 65536 is exactly two
    // blocks and 70000 needs a third, while 300000 is larger than a whole archive is asked to be.
    // The first 40 files go through this list four times.
    const size_t sizes[] = {0, 1, 2, 100, 4095, 4096, 4097, 65536, 70000, 300000};
    for (int i = 0; i < 320; ++i) {
        const size_t size = i < 40 ? sizes[i % 10] : rng() % 9000;
        // The index is part of the name, which keeps names unique. For example, i = 10 gives
        // dir3/sub1/file10.txt, with size 0 from the list.
        const std::string name = "dir" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3) + "/file" +
                                 std::to_string(i) + (i % 5 ? ".bin" : ".txt");
        files[name] = MakeContent(rng, size, i % 2);
        Write(input / name, files[name]);
    }
    // The map is sorted by name, so begin() is dir0/sub0/file0.txt, which was made with size 0.
    // The second name therefore leads to the same content key.
    files["dup/same-as-file0"] = files.begin()->second;
    Write(input / "dup/same-as-file0", files["dup/same-as-file0"]);
    // Many files of equal content share one encoding record.
    for (int i = 0; i < 300; ++i) {
        files["empty/e" + std::to_string(i)] = Bytes();
        Write(input / ("empty/e" + std::to_string(i)), Bytes());
    }

    producer::BuildOptions o;
    o.input = input.string();
    o.patchRoot = (dir.path() / "ps").string();
    o.cdnRoot = (dir.path() / "cdn").string();
    o.modes = "NZ4E";
    o.blockSize = 32 * 1024;
    // The four files of 300000 bytes already exceed this more than four times before encoding. The
    // build has to spread over several archives, as the check after ProduceBuild demands, or the
    // group would have little to merge.
    o.archiveSize = 256 * 1024;
    o.looseEvery = 9;
    o.keyNameHex = kKeyName;
    o.keyHex = kKeyValue;
    o.regions = {"us", "eu"};
    o.buildId = 42;
    const producer::BuildResult r = producer::ProduceBuild(o);
    ASSERT_GT(r.archives.size(), 2u);

    // Patch-service tables.
    VersionInfo versions;
    std::ifstream vin(dir.path() / "ps/agent/versions");
    ASSERT_TRUE(versions.Load(vin));
    const VersionInfoEntry* us = versions.Find("us");
    ASSERT_NE(us, nullptr);
    EXPECT_EQ(us->buildId, 42u);
    EXPECT_EQ(us->buildConfig.ToString(), r.buildConfig);
    CDNInfo cdns;
    std::ifstream cin(dir.path() / "ps/agent/cdns");
    ASSERT_TRUE(cdns.Load(cin));
    ASSERT_NE(cdns.Find("eu"), nullptr);
    // ObjectPath has the same path built in, so the two must change together.
    EXPECT_EQ(cdns.Find("eu")->path, "content/agent");

    // Configurations are named by the MD5 of their text.
    const fs::path cdn = dir.path() / "cdn";
    const Bytes buildText = Read(ObjectPath(cdn, "config", us->buildConfig));
    ASSERT_EQ(Md5Key(buildText), us->buildConfig);
    BuildConfig build;
    ASSERT_TRUE(build.Parse(reinterpret_cast<const char*>(buildText.data()), buildText.size(), us->buildConfig));
    const Bytes cdnText = Read(ObjectPath(cdn, "config", us->cdnConfig));
    CdnConfig cdnConfig;
    ASSERT_TRUE(cdnConfig.Parse(reinterpret_cast<const char*>(cdnText.data()), cdnText.size(), us->cdnConfig));
    ASSERT_EQ(cdnConfig.archives.size(), r.archives.size());

    // Each index is checked against its archive key; the group merged in memory
    // must come out under exactly the published group key.
    std::vector<StaticArchiveIndexPtr> indexes;
    // Holds plain pointers to the objects that indexes owns, in the order of cdnConfig.archives,
    // as Create takes both arrays side by side. Since indexes is declared before group, it is also
    // destroyed after it.
    std::vector<StaticArchiveIndex*> raw;
    for (size_t a = 0; a < cdnConfig.archives.size(); ++a) {
        auto buffer = std::make_shared<std::vector<uint8_t>>(Read(ObjectPath(cdn, "data", cdnConfig.archives[a], ".index")));
        ASSERT_EQ(buffer->size(), cdnConfig.archiveIndexSizes[a]);
        indexes.emplace_back(new StaticArchiveIndex());
        ASSERT_EQ(indexes.back()->OpenFromMemory(buffer, cdnConfig.archives[a]), E_SUCCESS);
        raw.push_back(indexes.back().get());
    }
    StaticArchiveIndexGroupPtr group;
    ASSERT_EQ(StaticArchiveIndexGroup::Create(&group, cdnConfig.archiveGroup, cdnConfig.archives.data(),
                                              cdnConfig.archives.size(), raw.data()),
              E_SUCCESS);

    // The encoding table, decoded and checked against both of its keys.
    Bytes table;
    // Slot 1 is the key of the object as stored, and slot 0 is the MD5 of what it decodes to. The
    // install pair below is read the same way.
    ASSERT_EQ(DecodeObject(Read(ObjectPath(cdn, "data", build.encoding[1])), build.encoding[1], &table), E_SUCCESS);
    ASSERT_EQ(Md5Key(table), build.encoding[0]);
    // The heap copy is handed to the handler and not freed here. AddRef gives the test its own
    // reference, which it returns at the end.
    auto* tableCopy = new uint8_t[table.size()];
    std::memcpy(tableCopy, table.data(), table.size());
    IQueryHandler* handler = new MemoryBufferHandler(tableCopy, table.size());
    handler->AddRef();
    EncodingTable* encoding = nullptr;
    ASSERT_EQ(EncodingTable::Create(&encoding, handler, build.encoding[0], build.encoding[1]), E_SUCCESS);

    Bytes manifest;
    ASSERT_EQ(DecodeObject(Read(ObjectPath(cdn, "data", build.install[1])), build.install[1], &manifest), E_SUCCESS);
    EXPECT_EQ(Md5Key(manifest), build.install[0]);
    Key manifestEKey;
    // The build configuration and the encoding table both map the manifest's content key to its
    // encoded key, and the two answers have to agree.
    EXPECT_EQ(encoding->GetEKey(build.install[0], &manifestEKey), E_SUCCESS);
    EXPECT_EQ(manifestEKey, build.install[1]);
    InstallManifest install;
    // Parse returns how many bytes it used, so equality with the size shows that nothing is left
    // over after the last entry.
    ASSERT_EQ(install.Parse(manifest.data(), manifest.size()), manifest.size());
    ASSERT_EQ(install.Entries().size(), files.size());
    for (const InstallEntry& entry : install.Entries()) {
        ASSERT_TRUE(files.count(entry.name)) << entry.name;
        EXPECT_EQ(entry.CKey, Md5Key(files[entry.name]));
        EXPECT_EQ(entry.CSize, files[entry.name].size());
    }

    // The files installed as the manifest names them pass the loose-file check;
    // a changed one fails it and is deleted for a later repair.
    const fs::path installed = dir.path() / "installed";
    for (const auto& [name, content] : files)
        Write(installed / name, content);
    auto check = [](const char* path, const InstallEntry& e) { return CheckLooseFile(path, e); };
    size_t seen = 0;
    // The comparison adds 0 for a start report and 1 for other reports, so after the first pass
    // seen equals the number of files. HashCheckEntry still decides the result that is passed on.
    auto count = [&seen](const char* path, const InstallEntry& e, ReportStatus status) {
        seen += status != CHECK_STARTED;
        return HashCheckEntry(path, e, status);
    };
    EXPECT_TRUE(LooseFileCheck(install, "Windows", installed.c_str(), check, count));
    EXPECT_EQ(seen, files.size());
    // The last name in map order is empty/e99, so the altered file grows from no bytes to the
    // single byte '!'.
    const std::string changed = files.rbegin()->first;
    Bytes altered = files.rbegin()->second;
    altered.push_back('!');
    Write(installed / changed, altered);
    EXPECT_FALSE(LooseFileCheck(install, "Windows", installed.c_str(), check, count));
    EXPECT_FALSE(fs::exists(installed / changed));
    EXPECT_FALSE(LooseFileCheck(install, "NoSuchTag", installed.c_str(), check, count))
        << "a selection that cannot be made is no pass";

    KeyRing keys;
    const std::string ring = std::string("key-") + kKeyName + " = " + kKeyValue + "\n";
    ASSERT_EQ(keys.Load(ring.c_str(), ring.size()), E_SUCCESS);
    std::map<std::string, Bytes> archives;
    size_t loose = 0;
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        const Key cKey = Md5Key(content);
        Key eKey;
        uint64_t cSize = 0;
        uint32_t eKeys = 0;
        // Room is given for one key, yet the bounds below let eKeys reach four: it counts the keys
        // in the record. One of them is enough to fetch the content.
        ASSERT_EQ(encoding->GetEKeys(cKey, &cSize, &eKey, 1, &eKeys), E_SUCCESS);
        // Equal contents share one record, which lists each mode they were encoded in.
        EXPECT_GE(eKeys, 1u);
        // The upper bound is the number of letters in modes, "NZ4E".
        EXPECT_LE(eKeys, 4u);
        EXPECT_EQ(cSize, content.size());
        uint64_t eSize = 0;
        ASSERT_EQ(encoding->GetESize(eKey, &eSize), E_SUCCESS);
        Span span;
        Key archive;
        Bytes encoded;
        const Error found = group->Find(&span, &archive, eKey);
        if (found == E_SUCCESS) {
            // The lookup creates an empty entry, which marks an archive not read yet. Later files
            // in the same archive take their ranges from memory.
            Bytes& data = archives[archive.ToString()];
            if (data.empty())
                data = Read(ObjectPath(cdn, "data", archive));
            ASSERT_LE(span.offset + span.size, data.size());
            encoded.assign(data.begin() + static_cast<long>(span.offset),
                           data.begin() + static_cast<long>(span.offset + span.size));
        } else {
            // Only this code leads to the loose object. Another error from the index stops the
            // test, so that a broken index is not mistaken for a loose file.
            ASSERT_EQ(found, E_NOT_FOUND);
            encoded = Read(ObjectPath(cdn, "data", eKey));
            ++loose;
        }
        EXPECT_EQ(encoded.size(), eSize);
        Bytes decoded;
        // The key ring is passed for all files because the loop does not know which mode an object
        // was encoded in.
        ASSERT_EQ(DecodeObject(encoded, eKey, &decoded, &keys), E_SUCCESS);
        EXPECT_EQ(decoded, content);
    }
    // Counts names, not distinct objects, and shows that the loose path was really taken and not
    // just the archive ranges.
    EXPECT_GT(loose, 10u);
    // The table was created on this handler, so it goes before the test gives up its reference.
    delete encoding;
    handler->Release();
}

// Runs the producer binary through the shell, where status 0 is success and another value a
// refusal. The plain run comes first to show that the base command works, and the bad name is
// removed before the CDN path is tried, so that each refusal has one cause.
TEST(ProducerRoundTrip, CommandLineWritesBothRootsAndRefusesUnsafeInput)
{
    TempDir dir;
    Write(dir.path() / "in/a.txt", Bytes{'a'});
    const std::string base = std::string(CRV_CONTENT_PRODUCER) + " --input " + (dir.path() / "in").string() +
                             " --patch-root " + (dir.path() / "ps").string() + " --cdn-root " +
                             (dir.path() / "cdn").string();
    ASSERT_EQ(std::system((base + " >/dev/null").c_str()), 0);
    EXPECT_TRUE(fs::exists(dir.path() / "ps/agent/versions"));
    EXPECT_TRUE(fs::exists(dir.path() / "ps/agent/cdns"));

    // A name no client would accept is refused, and so is a CDN path that climbs.
    Write(dir.path() / "in/bad\\name", Bytes{'b'});
    // The escaped literal holds a single backslash, an ordinary character in a POSIX file name but
    // a separator on Windows.
    EXPECT_NE(std::system((base + " 2>/dev/null >/dev/null").c_str()), 0);
    fs::remove(dir.path() / "in/bad\\name");
    EXPECT_NE(std::system((base + " --cdn-path ../x 2>/dev/null >/dev/null").c_str()), 0);
    // Links in the input are not followed.
    fs::create_symlink("/etc/passwd", dir.path() / "in/link");
    // Unlike the bad name above, a link does not make the run fail.
    ASSERT_EQ(std::system((base + " >/dev/null").c_str()), 0);
}

}  // namespace

namespace {

// Puts a copy of data in a handler and returns it with one reference, which the caller must
// Release. A nonzero room sets the size instead and must be at least data.size(), as all of data
// is copied; the rest stays zero. Memory({}, 5) gives five zero bytes to write into, and empty
// data without room gives a handler of size 0 over a one-byte allocation.
IQueryHandler* Memory(const Bytes& data, size_t room = 0)
{
    const size_t size = room ? room : data.size();
    auto* copy = new uint8_t[size ? size : 1]();
    if (!data.empty())
        std::memcpy(copy, data.data(), data.size());
    IQueryHandler* h = new MemoryBufferHandler(copy, size);
    h->AddRef();
    return h;
}

// A second build published beside an older one: each changed file has a patch
// found through the patch manifest by (old encoding key, new content key), and
// applying it to the old file gives exactly the new file.
TEST(ProducerRoundTrip, PatchesOfASecondBuildTurnOldFilesIntoNewOnes)
{
    TempDir dir;
    std::mt19937 rng(21);
    std::map<std::string, Bytes> oldFiles;
    std::map<std::string, Bytes> newFiles;
    for (int i = 0; i < 60; ++i) {
        const std::string name = "bin/f" + std::to_string(i);
        Bytes content = MakeContent(rng, 2000 + rng() % 90000, i % 2);
        oldFiles[name] = content;
        // Indexes 0, 3, … 57 change, which makes 20 of the 60 files. The other 40 stay equal and
        // must not add to the patch count.
        if (i % 3 == 0) {
            for (int k = 0; k < 20; ++k)
                content[rng() % content.size()] ^= 0x40;
            // Moves the second half by 500 bytes, so a patch has to match old and new data at
            // different offsets. It also makes sure the file differs, even if flips above hit the
            // same byte twice and cancel out.
            content.insert(content.begin() + static_cast<long>(content.size() / 2), 500, 'n');
        }
        newFiles[name] = content;
        Write(dir.path() / "old" / name, oldFiles[name]);
        Write(dir.path() / "new" / name, newFiles[name]);
    }
    producer::BuildOptions o;
    o.input = (dir.path() / "new").string();
    o.oldInput = (dir.path() / "old").string();
    o.patchRoot = (dir.path() / "ps").string();
    o.cdnRoot = (dir.path() / "cdn").string();
    const producer::BuildResult r = producer::ProduceBuild(o);
    ASSERT_EQ(r.patches, 20u);

    const fs::path cdn = dir.path() / "cdn";
    const Key buildKey = KeyOf(r.buildConfig);
    const Bytes buildText = Read(ObjectPath(cdn, "config", buildKey));
    BuildConfig build;
    ASSERT_TRUE(build.Parse(reinterpret_cast<const char*>(buildText.data()), buildText.size(), buildKey));
    ASSERT_EQ(build.patch[0].ToString(), r.patchManifest);
    // The manifest is used as stored, without the DecodeObject step that the encoding table needs.
    IQueryHandler* manifestData = Memory(Read(ObjectPath(cdn, "patch", build.patch[0])));
    auto manifest = ClientPatchManifest::Load(manifestData, build.patch[0]);
    ASSERT_TRUE(manifest);

    // Patches are loose objects or, for every other one, in the patch archive.
    const Key cdnKey = KeyOf(r.cdnConfig);
    const Bytes cdnText = Read(ObjectPath(cdn, "config", cdnKey));
    CdnConfig cdnConfig;
    ASSERT_TRUE(cdnConfig.Parse(reinterpret_cast<const char*>(cdnText.data()), cdnText.size(), cdnKey));
    ASSERT_EQ(cdnConfig.patchArchives.size(), 1u);
    const Key patchArchive = cdnConfig.patchArchives[0];
    const Bytes patchArchiveData = Read(ObjectPath(cdn, "patch", patchArchive));
    StaticArchiveIndexPtr patchIndex(new StaticArchiveIndex());
    ASSERT_EQ(patchIndex->OpenFromMemory(std::make_shared<const std::vector<uint8_t>>(
                                             Read(ObjectPath(cdn, "patch", patchArchive, ".index"))),
                                         patchArchive),
              E_SUCCESS);
    size_t archived = 0;
    // Looks for a loose object first and then in the archive. A missing key or a range past the
    // end of the archive gives empty bytes, which the caller's MD5 check then rejects. Only reads
    // from the archive add to archived.
    auto readPatch = [&](const Key& key) {
        const fs::path loose = ObjectPath(cdn, "patch", key);
        if (fs::exists(loose))
            return Read(loose);
        Span span;
        if (patchIndex->Find(&span, key) != E_SUCCESS || span.offset + span.size > patchArchiveData.size())
            return Bytes();
        ++archived;
        return Bytes(patchArchiveData.begin() + long(span.offset), patchArchiveData.begin() + long(span.offset + span.size));
    };

    size_t patched = 0;
    for (const auto& [name, content] : newFiles) {
        const Bytes& old = oldFiles[name];
        if (old == content)
            continue;
        SCOPED_TRACE(name);
        // The old file's encoding key, as the old build's encoding table gives it.
        producer::EncodeSpec spec;
        // The key depends on how the old file is encoded, so this must match what ProduceBuild
        // uses when modes is left at its default. With another mode the key would differ and
        // FindPatch would find no entry.
        spec.mode = 'Z';
        const producer::Encoded oldEnc = producer::Encode(old, spec);
        ClientPatchManifest::PatchEntry entry;
        ASSERT_TRUE(manifest->FindPatch(Md5Key(content), Key(oldEnc.eKey.data(), 16), &entry));
        EXPECT_EQ(entry.sourceSize, old.size());
        const Bytes patch = readPatch(entry.patchKey);
        ASSERT_EQ(Md5Key(patch), entry.patchKey);
        ASSERT_EQ(patch.size(), entry.patchSize);
        IQueryHandler* base = Memory(old);
        IQueryHandler* patchData = Memory(patch);
        IQueryHandler* out = Memory({}, content.size());
        EXPECT_EQ(ApplyPatchChecked(base, patchData, out, Md5Key(content), content.size()), E_SUCCESS);
        // Memory creates a MemoryBufferHandler, which makes this downcast valid. The buffer is
        // read before out is released.
        const auto* mem = static_cast<MemoryBufferHandler*>(out);
        EXPECT_EQ(Bytes(mem->Buffer(), mem->Buffer() + mem->Size()), content);
        // The same patch against the wrong target key is refused, so the caller fetches the file whole.
        EXPECT_EQ(ApplyPatchChecked(base, patchData, out, Md5Key(old), content.size()), E_DATA_ERROR);
        base->Release();
        patchData->Release();
        out->Release();
        ++patched;
    }
    EXPECT_EQ(patched, 20u);
    EXPECT_EQ(archived, 10u);

    // A flipped byte in the manifest's header is a key mismatch; in a block it ends the walk.
    Bytes bad = Read(ObjectPath(cdn, "patch", build.patch[0]));
    // The block table starts at byte 10 with 36 bytes per block, so byte 12 lies in its first
    // entry. The manifest key is an MD5 over this leading part and not over the blocks.
    bad[12] ^= 1;
    IQueryHandler* badData = Memory(bad);
    EXPECT_FALSE(ClientPatchManifest::Load(badData, build.patch[0]));
    Bytes badBlock = Read(ObjectPath(cdn, "patch", build.patch[0]));
    // Skips the 10 leading bytes and the block table to reach the fourth byte of the first block.
    // With one block that is 10 + 36 + 3 = 49.
    badBlock[10 + 36 * manifest->BlockCount() + 3] ^= 1;
    IQueryHandler* badBlockData = Memory(badBlock);
    auto damaged = ClientPatchManifest::Load(badBlockData, build.patch[0]);
    // Loading still succeeds because the leading part is intact. The damage shows only when the
    // walk compares the block with the MD5 in its table entry.
    ASSERT_TRUE(damaged);
    EXPECT_TRUE(damaged->begin().AtEnd()) << "nothing of a bad block is handed out";
    // Both manifests are dropped before the handlers they were loaded from are released.
    damaged = nullptr;
    manifest = nullptr;
    badData->Release();
    badBlockData->Release();
    manifestData->Release();
}

}  // namespace
