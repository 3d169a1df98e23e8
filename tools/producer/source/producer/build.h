#pragma once

#include <map>
#include <string>
#include <vector>

#include "producer/encoder.h"

namespace producer {

struct BuildOptions {
    std::string input;        // folder of the files of the build
    std::string oldInput;     // optional: an older build, published too, with patches to the new one
    std::string patchRoot;    // receives <product>/versions and <product>/cdns
    std::string cdnRoot;      // receives <cdnPath>/{config,data,patch}/.. and <configPath>/..
    std::string product = "agent";
    std::string cdnPath = "content/agent";
    std::string configPath = "content/cfg";
    std::vector<std::string> regions{"us"};
    std::string hosts = "127.0.0.1";
    std::string servers = "http://127.0.0.1:8080";
    uint32_t buildId = 1;
    std::string versionsName = "1.0.0.1";
    std::vector<std::string> tags{"Windows"};
    // Files whose names start with this also carry the tag "Volatile", in an exclusion group.
    std::string volatilePrefix;
    // New file name -> the old build's file to patch it from, for files the old build names otherwise.
    std::map<std::string, std::string> patchSources;
    // File name -> the name the install manifest gives it instead (tests publish
    // names no file could have, such as "../x").
    std::map<std::string, std::string> manifestNames;
    // Block modes cycled over the files: any of N, Z, 4, E (E: Salsa20 under the key below, Z inside).
    std::string modes = "Z";
    uint32_t blockSize = 256 * 1024;
    uint64_t archiveSize = 4 * 1024 * 1024;  // start a new archive beyond this many bytes
    uint32_t looseEvery = 0;                 // every n-th file is published loose, not archived (0: none)
    std::string keyNameHex;                  // for E blocks
    std::string keyHex;
    bool productConfig = true;
    // Kestrel: every stored object encrypted with this key (16 or 32 bytes, hex),
    // and the key file "<kestrelFolder>/<kestrelName>.kk" written.
    std::string kestrelName;
    std::string kestrelKeyHex;
    std::string kestrelFolder;
};

struct BuildResult {
    std::string buildConfig;
    std::string cdnConfig;
    std::string productConfig;
    std::string encodingCKey, encodingEKey;
    std::string installCKey, installEKey;
    std::string archiveGroup;
    std::vector<std::string> archives;
    std::string patchManifest;     // empty without an old build
    std::string oldBuildConfig;    // likewise
    size_t files = 0;
    size_t patches = 0;
};

// Writes everything; throws std::runtime_error with the reason on failure.
BuildResult ProduceBuild(const BuildOptions& options);

}  // namespace producer
