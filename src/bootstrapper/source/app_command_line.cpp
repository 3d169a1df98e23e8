/*
 * Declares the command-line options of one argument set and ties each name to a field.
 * Constructing the object registers them all, after which the shared parser writes accepted values
 * into the fields. Each formatter is also kept as a member, because the setters of the base class
 * take the formatter, not the name.
 */
#include "bootstrapper/app_command_line.h"

namespace Bootstrapper {

AppCommandLine::AppCommandLine()
{
    RegisterArguments();
}

void AppCommandLine::RegisterArguments()
{
    AddArgument(gamepathArg = MakeStringFormatter("gamepath", &gamepath));
    AddArgument(gameArg = MakeStringFormatter("game", &game));
    AddArgument(installlocaleArg = MakeStringFormatter("installlocale", &installlocale));
    AddArgument(installregionArg = MakeStringFormatter("installregion", &installregion));
    AddArgument(majorinstallverArg = MakeStringFormatter("majorinstallver", &majorinstallver));
    AddArgument(diskinstallArg = MakeBoolFormatter("diskinstall", &diskinstall));
    AddArgument(encryptedArg = MakeBoolFormatter("encrypted", &encrypted));
    AddArgument(installArg = MakeBoolFormatter("install", &install));
    AddArgument(torrentinstallArg = MakeBoolFormatter("torrentinstall", &torrentinstall));
    // Text rather than a flag: a bool option can only be switched on, while this one carries its
    // value.
    AddArgument(runonstartupArg = MakeStringFormatter("runonstartup", &runonstartup));
    AddArgument(setlanguageArg = MakeStringFormatter("setlanguage", &setlanguage));
    AddArgument(setregionArg = MakeStringFormatter("setregion", &setregion));
    AddArgument(detectedRegionArg = MakeStringFormatter("detected-region", &detectedRegion));
    AddArgument(detectedCountryArg = MakeStringFormatter("detected-country", &detectedCountry));
    AddArgument(tomepathArg = MakeStringFormatter("tomepath", &tomepath));
}

}  // namespace Bootstrapper
