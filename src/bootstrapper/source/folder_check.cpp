/*
 * Accepts a folder only if the platform's private-folder check passes; a refusal goes with its
 * reason to both the log and standard error.
 */
#include "bootstrapper/folder_check.h"

#include <cstdio>

#include "bootstrapper/log.h"
#include "platform/security.h"

namespace Bootstrapper {

bool CheckOwnFolder(const std::string& folder)
{
    std::string problem;
    if (platform::security::IsPrivateFolder(folder, &problem)) {
        return true;
    }
    const std::string line = "Refusing the folder '" + folder + "': " + problem;
    LogMain(LOG_ERROR, line);
    std::fprintf(stderr, "%s\n", line.c_str());
    return false;
}

}  // namespace Bootstrapper
