// The setup program's entry: arguments into the process-wide option set,
// then the settings, texts and error tables, then the run.
#include "bootstrapper/command_line.h"
#include "bootstrapper/error_codes.h"
#include "bootstrapper/log.h"
#include "bootstrapper/process_arguments.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/string_table.h"
#include "ovk/base/shutdown.h"

int main()
{
    using namespace Bootstrapper;
    // The texts load before anything else, as static initialisation would.
    StringTable::Instance();
    {
        std::vector<std::string> arguments = GetProcessArguments();
        GetInstallerCommandLine().Parse(arguments);
    }
    int exitCode = 0;
    {
        // Everything that uses the network and content libraries lives in
        // this scope and is gone before their shut-down registry runs.
        Settings::Instance();
        GetSettings();
        ErrorCodes::Load();
        ErrorCodes::Clear();
    }
    ovk::RunShutdownCallbacks();
    return exitCode;
}
