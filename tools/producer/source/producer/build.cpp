/*
 * Publishes a folder tree as a downloadable build: data objects, archives with indexes, an install
 * manifest, an encoding table, optional patches, and the configurations and tables that point to
 * them. ProduceBuild checks the options, reads the input and runs PublishBuild, first on the older
 * tree if one is given, so that its result can serve as patch source for the new one. Objects are
 * named by hashes, so whatever refers to an object is built after its key is known. Data, patch
 * and configuration objects go through Writer, which places them by key and may encrypt them. A
 * failure throws and leaves files already written on disk.
 */
#include "producer/build.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "producer/formats.h"

namespace producer {

namespace fs = std::filesystem;

namespace {

// One file held whole in memory; ReadTree fills in the name only after SafeName has accepted it.
struct InputFile {
    std::string name;
    Bytes content;
};

// A name every client accepts: relative, "/"-separated, no empty, "." or ".."
// component, no backslash or control character.
bool SafeName(const std::string& name)
{
    if (name.empty() || name.size() > 200 || name[0] == '/')
        return false;
    size_t start = 0;
    // The index runs one past the end so that the last component is checked like the others. In
    // "a/../b" the slash at 4 closes ".." and the name is refused; "a/" fails on its empty last
    // component.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size()) {
            // Where char is signed, bytes from 0x80 up would be negative without this cast and be
            // refused as control characters.
            const unsigned char c = static_cast<unsigned char>(name[i]);
            if (c < 0x20 || c == 0x7F || c == '\\' || c == ':')
                return false;
            if (c != '/')
                continue;
        }
        const std::string part = name.substr(start, i - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = i + 1;
    }
    return true;
}

// Loads the regular files below root, sorted by name. The result is never empty, and an unusable
// name or unreadable file throws instead of being left out.
std::vector<InputFile> ReadTree(const std::string& root)
{
    std::vector<InputFile> files;
    if (!fs::is_directory(root))
        throw std::runtime_error("not a folder: " + root);
    // is_regular_file() looks through a link to its target, so links need a test of their own.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Links are neither followed nor published.
        if (it->is_symlink() || !it->is_regular_file())
            continue;
        const std::string name = fs::relative(it->path(), root).generic_string();
        if (!SafeName(name))
            throw std::runtime_error("unsafe file name in the build: " + name);
        InputFile f;
        f.name = name;
        if (!ReadFile(it->path().string(), &f.content))
            throw std::runtime_error("cannot read " + it->path().string());
        // PublishBuild casts the size to uint32_t for the manifest and relies on this limit.
        if (f.content.size() > 0xFFFFFFFFull)
            throw std::runtime_error("file too large for the install manifest: " + name);
        files.push_back(std::move(f));
    }
    // Directory order is unspecified. A file's index picks its block mode, its archive and whether
    // it is loose, so sorting keeps the output the same from run to run.
    std::sort(files.begin(), files.end(), [](const InputFile& a, const InputFile& b) { return a.name < b.name; });
    if (files.empty())
        throw std::runtime_error("no files in " + root);
    return files;
}

// Spreads objects over two folder levels by their first four hex digits: "abcdef.." becomes
// "ab/cd/abcdef..".
std::string CdnPath(const std::string& hex)
{
    return hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
}

// Stores objects below the CDN root under the key the caller supplies, encrypting them if a
// Kestrel key is set.
class Writer {
public:
    explicit Writer(const BuildOptions& o) : m_o(o)
    {
        // The length check rules out an empty key here, so Object can take an empty m_kestrelKey
        // to mean plain storage.
        if (!o.kestrelName.empty()) {
            if (!FromHex(o.kestrelKeyHex, &m_kestrelKey) || (m_kestrelKey.size() != 16 && m_kestrelKey.size() != 32))
                throw std::runtime_error("a Kestrel key needs 16 or 32 bytes");
        }
    }

    // Returns the key in hex, without the suffix, for use in configurations. The key is taken as
    // given, not computed from data, because several kinds of object are named by the hash of only
    // a part or of their index.
    std::string Object(const std::string& kind, const Md5Key& key, const Bytes& data, const char* suffix = "")
    {
        const std::string hex = Hex(key);
        const std::string path = m_o.cdnRoot + "/" + m_o.cdnPath + "/" + kind + "/" + CdnPath(hex) + suffix;
        bool ok;
        if (m_kestrelKey.empty()) {
            ok = WriteFile(path, data);
        } else {
            // Kestrel: the stored bytes under Salsa20 of the user key, the nonce
            // the last 8 bytes of the key in the object's URL, from byte 0.
            Bytes stored = data;
            // The whole object is one keystream, so a reader that fetches a range starting at byte
            // n has to decrypt it from position n. The copy keeps the caller's data unencrypted
            // for later use.
            Salsa20Xor(stored.data(), stored.size(), m_kestrelKey, key.data() + key.size() - 8, 0);
            ok = WriteFile(path, stored);
        }
        if (!ok)
            throw std::runtime_error("cannot write " + path);
        return hex;
    }
    // Configurations are stored as bare text, not framed by Encode, under the MD5 of that text;
    // changing even a space gives a new key.
    std::string Config(const std::string& text)
    {
        return Object("config", Md5(text.data(), text.size()), Bytes(text.begin(), text.end()));
    }

private:
    // Only a reference is kept, so the options must outlive the Writer.
    const BuildOptions& m_o;
    Bytes m_kestrelKey;
};

// Picks the encoding for the file at this index by cycling through the modes: with "NZE", index 4
// gives 4 % 3 = 1, so Z. An empty list means Z and also avoids a modulo by zero.
EncodeSpec SpecFor(const BuildOptions& o, size_t index)
{
    EncodeSpec spec;
    spec.blockSize = o.blockSize;
    const char mode = o.modes.empty() ? 'Z' : o.modes[index % o.modes.size()];
    if (mode == 'E') {
        spec.mode = 'Z';
        spec.encrypt = true;
        // EncodeBlock writes the key name's length as a single byte, hence the limit of 255.
        if (!FromHex(o.keyNameHex, &spec.keyName) || spec.keyName.empty() || spec.keyName.size() > 255
            || !FromHex(o.keyHex, &spec.key) || (spec.key.size() != 16 && spec.key.size() != 32))
            throw std::runtime_error("E blocks need --key-name and a 16- or 32-byte --key");
        spec.iv = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
    } else if (mode == 'N' || mode == 'Z' || mode == '4') {
        spec.mode = mode;
    } else {
        throw std::runtime_error(std::string("unknown block mode ") + mode);
    }
    return spec;
}

// What one PublishBuild run hands on. The contents stay in memory because a later run makes
// patches from them and needs the E-keys of their encoded forms.
struct Published {
    BuildResult result;
    std::map<std::string, std::pair<Bytes, Encoded>> byName;  // name -> content, encoded form
};

// Writes one complete build below the CDN root and returns its keys. Patches are made only if old
// is given; the versions and cdns tables are left to ProduceBuild.
Published PublishBuild(const BuildOptions& o, const std::vector<InputFile>& files, const Published* old)
{
    Writer w(o);
    Published pub;
    BuildResult& r = pub.result;
    std::vector<EncodingRecord> records;
    std::vector<ManifestFile> manifestFiles;
    std::vector<ArchiveContents> archives;
    std::vector<Bytes> archiveData;
    // E-keys already stored, so that files encoding to the same object share one copy.
    std::map<Md5Key, bool> published;
    for (size_t i = 0; i < files.size(); ++i) {
        const InputFile& f = files[i];
        Encoded enc = Encode(f.content, SpecFor(o, i));
        // The replacement name goes into the manifest only; byName keeps the real one, which patch
        // lookups use.
        const auto listed = o.manifestNames.find(f.name);
        manifestFiles.push_back({listed != o.manifestNames.end() ? listed->second : f.name, enc.cKey,
                                 static_cast<uint32_t>(f.content.size())});
        records.push_back({enc.cKey, f.content.size(), {enc.eKey}, {enc.data.size()}, {enc.eSpec}});
        // Manifest entry and encoding record were added above, so a duplicate file is still listed
        // although its data is not stored again.
        if (!published[enc.eKey]) {
            published[enc.eKey] = true;
            // With looseEvery = 3 the files at index 2, 5, 8 are loose. Zero stops the test before
            // the modulo.
            const bool loose = o.looseEvery && (i % o.looseEvery) == o.looseEvery - 1;
            if (loose) {
                w.Object("data", enc.eKey, enc.data);
            } else {
                // The size is tested before adding, so an archive may pass the limit by its last
                // object: at 3 MiB of 4 it still takes a 2 MiB object, and the next one opens a
                // new archive.
                if (archives.empty() || archiveData.back().size() >= o.archiveSize) {
                    archives.emplace_back();
                    archiveData.emplace_back();
                }
                // The entry must be added before the data, since the archive's current size is the
                // offset at which the object will start.
                archives.back().entries.push_back({enc.eKey, enc.data.size(), archiveData.back().size()});
                Append(archiveData.back(), enc.data);
            }
        }
        // This has to stay the last use of enc in the loop, as it is moved from here.
        pub.byName[f.name] = {f.content, std::move(enc)};
    }
    // The client needs at least one archive: a small one holds the manifest's frame if none exists.
    std::vector<ManifestTag> tags;
    // Each tag gets a type of its own, counted from 1, and covers all files.
    for (size_t t = 0; t < o.tags.size(); ++t)
        tags.push_back({o.tags[t], static_cast<uint16_t>(1 + t), std::vector<bool>(manifestFiles.size(), true)});
    if (!o.volatilePrefix.empty()) {
        // An exclusion group: these files are left out unless a query names the tag.
        std::vector<bool> isVolatile(manifestFiles.size());
        // Finds the prefix at position 0 only. The bits line up with manifestFiles because both
        // follow the order of files.
        for (size_t i = 0; i < files.size(); ++i)
            isVolatile[i] = files[i].name.rfind(o.volatilePrefix, 0) == 0;
        tags.push_back({"Volatile", 0x4000, isVolatile});
    }
    const Bytes manifest = WriteInstallManifest(manifestFiles, tags);
    EncodeSpec plain;
    plain.mode = 'N';
    plain.blockSize = 64 * 1024;
    const Encoded manifestEnc = Encode(manifest, plain);
    r.installCKey = Hex(manifestEnc.cKey);
    r.installEKey = w.Object("data", manifestEnc.eKey, manifestEnc.data);
    records.push_back({manifestEnc.cKey, manifest.size(), {manifestEnc.eKey}, {manifestEnc.data.size()}, {"n"}});
    // Happens when every file went out loose, for example with looseEvery = 1. The manifest is
    // then stored twice, loose and as this archive's only entry.
    if (archives.empty()) {
        archives.emplace_back();
        archiveData.emplace_back(manifestEnc.data);
        archives.back().entries.push_back({manifestEnc.eKey, manifestEnc.data.size(), 0});
    }

    std::string indexSizes;
    for (size_t a = 0; a < archives.size(); ++a) {
        // An archive is named by the key of its index, not of its data, so the index must be
        // complete before either is written. Both share the name, apart from the suffix.
        const Bytes index = WriteArchiveIndex(archives[a].entries, archives[a].widths);
        const Md5Key key = IndexKey(index, archives[a].widths.checksumBytes);
        w.Object("data", key, archiveData[a]);
        w.Object("data", key, index, ".index");
        r.archives.push_back(Hex(key));
        // Sizes follow the order of r.archives, since the CDN configuration matches the two lists
        // by position.
        indexSizes += (a ? " " : "") + std::to_string(index.size());
    }
    // The group index is built only to get its key for the CDN configuration.
    const Bytes group = WriteGroupIndex(archives);
    r.archiveGroup = Hex(IndexKey(group, 8));

    // The table lists itself only by its own keys, given to the client by the build configuration.
    const Bytes table = WriteEncodingTable(records, 4, 4, "z");
    EncodeSpec tableSpec;
    tableSpec.mode = 'Z';
    tableSpec.blockSize = 1 << 20;
    const Encoded tableEnc = Encode(table, tableSpec);
    r.encodingCKey = Hex(tableEnc.cKey);
    r.encodingEKey = w.Object("data", tableEnc.eKey, tableEnc.data);

    std::string patchLines;
    std::string patchArchiveLines;
    if (old) {
        std::vector<PatchRecord> patches;
        // Every other patch goes into the patch archive, the rest stay loose objects.
        ArchiveContents patchArchive;
        Bytes patchArchiveData;
        for (const InputFile& f : files) {
            // A file of the same name in the old build wins; patchSources is asked only if there
            // is none.
            auto it = old->byName.find(f.name);
            if (it == old->byName.end()) {
                auto source = o.patchSources.find(f.name);
                if (source != o.patchSources.end())
                    it = old->byName.find(source->second);
            }
            // Equal content keys mean unchanged content, which needs no patch, whatever block mode
            // either build used.
            if (it == old->byName.end() || it->second.second.cKey == pub.byName[f.name].second.cKey)
                continue;
            const Bytes patch = MakePatch(it->second.first, f.content);
            const Md5Key patchKey = Md5(patch);
            // patches grows at the end of each pass, so its size is this patch's index: 0, 2, 4
            // are archived, 1, 3 are loose.
            if (patches.size() % 2 == 0) {
                patchArchive.entries.push_back({patchKey, patch.size(), patchArchiveData.size()});
                Append(patchArchiveData, patch);
            } else {
                w.Object("patch", patchKey, patch);
            }
            PatchRecord rec;
            rec.targetCKey = pub.byName[f.name].second.cKey;
            rec.targetSize = f.content.size();
            // The source is named by its encoded key, yet patch and sizes refer to the decoded
            // contents.
            rec.sourceEKey = it->second.second.eKey;
            rec.sourceSize = it->second.first.size();
            rec.patchKey = patchKey;
            rec.patchSize = static_cast<uint32_t>(patch.size());
            patches.push_back(rec);
        }
        r.patches = patches.size();
        if (!patchArchive.entries.empty()) {
            const Bytes index = WriteArchiveIndex(patchArchive.entries, patchArchive.widths);
            const Md5Key key = IndexKey(index, patchArchive.widths.checksumBytes);
            w.Object("patch", key, patchArchiveData);
            w.Object("patch", key, index, ".index");
            const Bytes patchGroup = WriteGroupIndex({patchArchive});
            patchArchiveLines = "patch-archives = " + Hex(key) + "\npatch-archives-index-size = " +
                                std::to_string(index.size()) + "\npatch-archive-group = " + Hex(IndexKey(patchGroup, 8)) +
                                "\n";
        }
        if (!patches.empty()) {
            size_t headerSize = 0;
            // The manifest is named by the MD5 of its header alone, whose length the call reports
            // through headerSize.
            const Bytes pa = WritePatchManifest(patches, 16, &headerSize);
            const Md5Key paKey = Md5(pa.data(), headerSize);
            r.patchManifest = w.Object("patch", paKey, pa);
            patchLines = "patch = " + r.patchManifest + " " + r.patchManifest + "\npatch-size = "
                         + std::to_string(pa.size()) + " " + std::to_string(pa.size()) + "\n";
        }
    }

    const Md5Key root = Md5("root", 4);
    // The pairs give the content key before the E-key and the decoded size before the encoded one.
    const std::string buildConfig = "# Build Configuration\n\nroot = " + Hex(root) + "\ninstall = " + r.installCKey
                                    + " " + r.installEKey + "\ninstall-size = " + std::to_string(manifest.size()) + " "
                                    + std::to_string(manifestEnc.data.size()) + "\nencoding = " + r.encodingCKey + " "
                                    + r.encodingEKey + "\nencoding-size = " + std::to_string(table.size()) + " "
                                    + std::to_string(tableEnc.data.size()) + "\n" + patchLines
                                    + "build-name = " + o.versionsName + "\n";
    r.buildConfig = w.Config(buildConfig);
    std::string archiveList;
    for (size_t a = 0; a < r.archives.size(); ++a)
        archiveList += (a ? " " : "") + r.archives[a];
    const std::string cdnConfig = "# CDN Configuration\n\narchives = " + archiveList
                                  + "\narchives-index-size = " + indexSizes + "\narchive-group = " + r.archiveGroup
                                  + "\n" + patchArchiveLines;
    r.cdnConfig = w.Config(cdnConfig);
    r.files = files.size();
    return pub;
}

}  // namespace

// Validates the options, publishes one or two builds, and writes the product configuration and
// tables that lead a client to the new one.
BuildResult ProduceBuild(const BuildOptions& o)
{
    if (o.patchRoot.empty() || o.cdnRoot.empty())
        throw std::runtime_error("both --patch-root and --cdn-root are needed");
    if (!SafeName(o.product) || !SafeName(o.cdnPath) || !SafeName(o.configPath))
        throw std::runtime_error("product, CDN path and config path must be plain relative names");
    // Reading the new tree first means that bad input there fails before anything is written.
    const std::vector<InputFile> files = ReadTree(o.input);
    Published old;
    const bool hasOld = !o.oldInput.empty();
    if (hasOld) {
        // Only the build name differs; modes, archive limits and keys apply to both builds alike.
        BuildOptions oldOptions = o;
        oldOptions.versionsName += "-old";
        old = PublishBuild(oldOptions, ReadTree(o.oldInput), nullptr);
    }
    Published pub = PublishBuild(o, files, hasOld ? &old : nullptr);
    if (!o.kestrelName.empty()) {
        // "<name>.kk": the key, then the first 4 bytes of its MD5.
        Bytes keyFile;
        // The result needs no check, because Writer has already thrown on a malformed key. The
        // file is 20 or 36 bytes long.
        FromHex(o.kestrelKeyHex, &keyFile);
        const Md5Key sum = Md5(keyFile);
        Append(keyFile, sum.data(), 4);
        if (!SafeName(o.kestrelName) || !WriteFile(o.kestrelFolder + "/" + o.kestrelName + ".kk", keyFile))
            throw std::runtime_error("cannot write the Kestrel key file");
    }
    BuildResult& r = pub.result;
    if (hasOld)
        r.oldBuildConfig = old.result.buildConfig;

    if (o.productConfig) {
        std::string tagList;
        for (size_t t = 0; t < o.tags.size(); ++t)
            tagList += (t ? ",\"" : "\"") + o.tags[t] + "\"";
        const std::string json = "{\"all\":{\"config\":{\"update_method\":\"containerless_trux\"}},"
                                 "\"platform\":{\"win\":{\"config\":{\"tags\":["
                                 + tagList + "]}}}}";
        const Md5Key key = Md5(json.data(), json.size());
        r.productConfig = Hex(key);
        // Written directly, not through Writer: it lives under configPath and stays plain even
        // with a Kestrel key.
        if (!WriteFile(o.cdnRoot + "/" + o.configPath + "/" + CdnPath(r.productConfig), json))
            throw std::runtime_error("cannot write the product configuration");
    }

    // The build number doubles as the sequence number of both tables.
    std::string versions = "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|KeyRing!HEX:16|BuildId!DEC:4|"
                           "VersionsName!STRING:0|ProductConfig!HEX:16\n## seqn = "
                           + std::to_string(o.buildId) + "\n";
    std::string cdns = "Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n## seqn = "
                       + std::to_string(o.buildId) + "\n";
    for (const std::string& region : o.regions) {
        // The KeyRing column stays empty, and so does ProductConfig if none was requested.
        versions += region + "|" + r.buildConfig + "|" + r.cdnConfig + "||" + std::to_string(o.buildId) + "|"
                    + o.versionsName + "|" + r.productConfig + "\n";
        cdns += region + "|" + o.cdnPath + "|" + o.hosts + "|" + o.servers + "|" + o.configPath + "\n";
    }
    // The tables go last, so that a client reading them finds the objects they name already in
    // place.
    if (!WriteFile(o.patchRoot + "/" + o.product + "/versions", versions)
        || !WriteFile(o.patchRoot + "/" + o.product + "/cdns", cdns))
        throw std::runtime_error("cannot write the patch-service tables");
    return r;
}

}  // namespace producer
