/*
 * Pairs a formatter for each launch argument with a plain member of the same name, such as
 * gamepathArg with gamepath, on top of what CommandLine offers; a new argument needs both members
 * and its place in RegisterArguments.
 */
#pragma once
// The desktop application's launch arguments.

#include "bootstrapper/command_line.h"

namespace Bootstrapper {

class AppCommandLine final : public CommandLine {
public:
    AppCommandLine();
    ~AppCommandLine() override = default;

    StringFormatterPtr gamepathArg;
    StringFormatterPtr gameArg;
    StringFormatterPtr installlocaleArg;
    StringFormatterPtr installregionArg;
    StringFormatterPtr majorinstallverArg;
    BoolFormatterPtr diskinstallArg;
    BoolFormatterPtr encryptedArg;
    BoolFormatterPtr installArg;
    BoolFormatterPtr torrentinstallArg;
    StringFormatterPtr runonstartupArg;
    StringFormatterPtr setlanguageArg;
    StringFormatterPtr setregionArg;
    StringFormatterPtr detectedRegionArg;
    StringFormatterPtr detectedCountryArg;
    StringFormatterPtr tomepathArg;

    std::string gamepath;
    std::string game;
    std::string installlocale;
    std::string installregion;
    std::string majorinstallver;
    bool diskinstall = false;
    bool encrypted = false;
    bool install = false;
    bool torrentinstall = false;
    // Text, unlike the four switches above, so that an empty value can be told apart from any word
    // that was given.
    std::string runonstartup;
    std::string setlanguage;
    std::string setregion;
    std::string detectedRegion;
    std::string detectedCountry;
    std::string tomepath;

private:
    void RegisterArguments();
};

}  // namespace Bootstrapper
