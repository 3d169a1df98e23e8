/*
 * Feeds argument lists to InstallerCommandLine and AppCommandLine and checks the member variables,
 * the log lines and the list that GetArguments renders back. A known option stores its value or
 * refuses it with a warning; other arguments are kept as extras and passed on. Set options render
 * sorted by name, then extras in order of arrival, and the expected lists rely on that. The
 * restart test joins both directions: what one object renders, another must parse back to the same
 * values.
 */
#include "bootstrapper/app_command_line.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/process_arguments.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <iterator>

namespace {

using namespace Bootstrapper;
using Bootstrapper::testing::LogCapture;
using Strings = std::vector<std::string>;

// GetArguments appends to the list it is given, so starting from an empty one leaves only the
// object's own arguments.
Strings Render(const CommandLine& commandLine)
{
    Strings out;
    commandLine.GetArguments(out);
    return out;
}

// The value must be passed the way the log shows it, with control characters already escaped: for
// a real line break the tests pass a backslash followed by n.
std::string Warning(const std::string& name, const std::string& value)
{
    return "Failed to parse command line argument \"" + name + "\" with value \"" + value + "\"";
}

TEST(CommandLineTest, DefaultsAndNoArgumentsLogNothing)
{
    LogCapture log;
    InstallerCommandLine options;
    options.Parse({});
    EXPECT_TRUE(log.lines.empty());
    // Rendering goes by whether an option was set, not by its value: transport already holds 2
    // here, yet no --transport=2 may appear.
    EXPECT_EQ(options.transport, 2);
    EXPECT_EQ(options.cmdver, 0);
    EXPECT_EQ(options.ownVersion, 2);
    EXPECT_FALSE(options.elevated);
    EXPECT_TRUE(options.language.empty());
    EXPECT_TRUE(Render(options).empty());
}

// Each row: the arguments, what renders afterwards, and the warnings logged.
TEST(CommandLineTest, ParseKeepsSetsOrDropsEachArgument)
{
    struct Case {
        Strings arguments;
        Strings rendered;
        Strings warnings;
    };
    // --lang and --locale write the same variable, so the first row renders both with the later
    // value, frFR. One outer pair of quotes is removed, turning "x"y" into x"y, and a text left
    // empty is refused. A flag takes no value, though a bare equals sign is accepted. Names must
    // match exactly, including case, so --Lang and --lang2 stay extras. 2147483648 is one above
    // the largest int and is refused.
    const Case cases[] = {
        {{"--lang=deDE", "--locale=frFR"}, {"--lang=frFR", "--locale=frFR"}, {}},
        {{"--elevated"}, {"--elevated"}, {}},
        {{"--elevated="}, {"--elevated"}, {}},
        {{"--elevated=1"}, {}, {Warning("elevated", "1")}},
        {{"--game="}, {}, {Warning("game", "")}},
        {{"--game=\"\""}, {}, {Warning("game", "\"\"")}},
        {{"--game=\"x\"y\""}, {"--game=x\"y"}, {}},
        {{"--cmdver=+2"}, {"--cmdver=2"}, {}},
        {{"--cmdver=2x", "--cmdver=2147483648", "--cmdver=-", "--cmdver= 2"},
         {},
         {Warning("cmdver", "2x"), Warning("cmdver", "2147483648"), Warning("cmdver", "-"), Warning("cmdver", " 2")}},
        {{"--error=-5"}, {"--error=-5"}, {}},
        {{"--Lang=deDE", "--lang2=x", "-lang=deDE", "--lang =x"}, {"--Lang=deDE", "--lang2=x", "-lang=deDE", "--lang =x"}, {}},
        {{"--unknown=1", "--lang=deDE"}, {"--lang=deDE", "--unknown=1"}, {}},
        {{"--mode=x", "--cmdver=1"}, {"--cmdver=1", "--mode=x"}, {}},
        {{"--lang=a", "--lang=b"}, {"--lang=b"}, {}},
        {{"", "plain"}, {"", "plain"}, {}},
        // A line break or NUL anywhere would become more arguments of a child:
        // refused, whether the option is known or not.
        {{"--lang=de\nDE"}, {}, {Warning("lang", "de\\nDE")}},
        {{"--lang=deDE\n"}, {}, {Warning("lang", "deDE\\n")}},
        {{"--installpath=C:\\x\r--elevated"}, {}, {Warning("installpath", "C:\\x\\r--elevated")}},
        {{std::string("--game=a\0--b", 12)}, {}, {Warning("game", "a\\0--b")}},
        {{"--other=x\n--elevated", "plain\nword"}, {}, {Warning("other", "x\\n--elevated"), Warning("plain\\nword", "")}},
        {{"--transport=7", "--selectlang", "--forceupdate"}, {"--forceupdate", "--selectlang", "--transport=7"}, {}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        InstallerCommandLine options;
        options.Parse(c.arguments);
        EXPECT_EQ(Render(options), c.rendered) << c.arguments[0];
        Strings warnings;
        for (const auto& [level, text] : log.lines) {
            // Known options also log a debug line when found, so the other levels are left out of
            // this comparison.
            if (level == LOG_WARNING) {
                warnings.push_back(text);
            }
        }
        EXPECT_EQ(warnings, c.warnings) << c.arguments[0];
    }
}

TEST(CommandLineTest, KnownOptionsAreLoggedAndValuesReachTheirVariables)
{
    LogCapture log;
    InstallerCommandLine options;
    // --detected-region is not an option of InstallerCommandLine, so it must land among the
    // extras, and without a log line: five arguments give four lines.
    options.Parse({"--locale=frFR", "--cmdver=-2147483648", "--agenterror=2600", "--installpath=D:\\Games",
                   "--detected-region=EU"});
    EXPECT_EQ(options.language, "frFR");
    EXPECT_EQ(options.cmdver, INT_MIN);
    EXPECT_EQ(options.agenterror, 2600);
    EXPECT_EQ(options.installpath, "D:\\Games");
    EXPECT_EQ(options.GetExtraArguments(), Strings{"--detected-region=EU"});
    const Strings expected = {"Found known command line argument: locale", "Found known command line argument: cmdver",
                              "Found known command line argument: agenterror",
                              "Found known command line argument: installpath"};
    EXPECT_EQ(log.Texts(), expected);
    for (const auto& line : log.lines) {
        EXPECT_EQ(line.first, LOG_DEBUG);
    }
}

// Every option by name: its kind decides which values it takes, and the value
// lands in its own variable and nowhere else.
TEST(CommandLineTest, EachOfTheTwentyFiveOptionsFillsItsOwnVariable)
{
    using Text = std::string InstallerCommandLine::*;
    using Number = int InstallerCommandLine::*;
    using Flag = bool InstallerCommandLine::*;
    // Pointers to members let one loop reach a different variable per row. The 17 names cover 16
    // variables, since lang and locale both point at language.
    const std::pair<const char*, Text> texts[] = {
        {"agentdir", &InstallerCommandLine::agentdir},       {"ostrdir", &InstallerCommandLine::ostrdir},
        {"clientdir", &InstallerCommandLine::clientdir},     {"game", &InstallerCommandLine::game},
        {"gamepath", &InstallerCommandLine::gamepath},       {"lang", &InstallerCommandLine::language},
        {"patchurl", &InstallerCommandLine::patchurl},       {"setupdir", &InstallerCommandLine::setupdir},
        {"locale", &InstallerCommandLine::language},         {"mediadir", &InstallerCommandLine::mediadir},
        {"metadata", &InstallerCommandLine::metadata},       {"mode", &InstallerCommandLine::mode},
        {"processpath", &InstallerCommandLine::processpath}, {"region", &InstallerCommandLine::region},
        {"session", &InstallerCommandLine::session},         {"tomepath", &InstallerCommandLine::tomepath},
        {"installpath", &InstallerCommandLine::installpath},
    };
    const std::pair<const char*, Number> numbers[] = {
        {"agenterror", &InstallerCommandLine::agenterror}, {"crashdelay", &InstallerCommandLine::crashdelay},
        {"error", &InstallerCommandLine::error},           {"transport", &InstallerCommandLine::transport},
        {"cmdver", &InstallerCommandLine::cmdver},
    };
    const std::pair<const char*, Flag> flags[] = {
        {"forceupdate", &InstallerCommandLine::forceupdate},
        {"selectlang", &InstallerCommandLine::selectlang},
        {"elevated", &InstallerCommandLine::elevated},
    };
    EXPECT_EQ(std::size(texts) + std::size(numbers) + std::size(flags), 25u);

    const InstallerCommandLine defaults;
    // The parameter changed is the address of the variable the option should have filled. Skipping
    // by address instead of by name matters for lang: the locale row reaches the same variable and
    // would otherwise be reported as wrongly changed.
    auto othersUnchanged = [&](const InstallerCommandLine& options, const void* changed, const char* name) {
        auto check = [&](const auto& table) {
            for (const auto& [other, member] : table) {
                if (&(options.*member) != changed) {
                    EXPECT_EQ(options.*member, defaults.*member) << name << " changed " << other;
                }
            }
        };
        check(texts);
        check(numbers);
        check(flags);
    };
    for (const auto& [name, member] : texts) {
        InstallerCommandLine options;
        // The second argument names the option without a value. A text option refuses that, so the
        // value from the first must survive and the refused argument must not turn up among the
        // extras.
        options.Parse({std::string("--") + name + "=v-" + name, std::string("--") + name});
        EXPECT_EQ(options.*member, std::string("v-") + name);
        EXPECT_TRUE(options.IsSet(name)) << name;
        EXPECT_TRUE(options.GetExtraArguments().empty()) << name;
        othersUnchanged(options, &(options.*member), name);
        const InstallerCommandLine copy(options);
        EXPECT_EQ(copy.*member, options.*member) << name;
        EXPECT_EQ(Render(copy), Render(options)) << name;
    }
    for (const auto& [name, member] : numbers) {
        InstallerCommandLine options;
        // 41 is accepted and the x after it is refused, so one parse shows that a bad value
        // neither resets the number nor clears the option's set state.
        options.Parse({std::string("--") + name + "=41", std::string("--") + name + "=x"});
        EXPECT_EQ(options.*member, 41) << name;
        EXPECT_EQ(Render(options), Strings{std::string("--") + name + "=41"});
        othersUnchanged(options, &(options.*member), name);
        const InstallerCommandLine copy(options);
        EXPECT_EQ(copy.*member, options.*member) << name;
        EXPECT_EQ(Render(copy), Render(options)) << name;
    }
    for (const auto& [name, member] : flags) {
        InstallerCommandLine options;
        // Two parses on one object: the refused value leaves the flag false, and the later bare
        // name still turns it on.
        options.Parse({std::string("--") + name + "=x"});
        EXPECT_FALSE(options.*member) << name;
        options.Parse({std::string("--") + name});
        EXPECT_TRUE(options.*member) << name;
        EXPECT_EQ(Render(options), Strings{std::string("--") + name});
        othersUnchanged(options, &(options.*member), name);
        const InstallerCommandLine copy(options);
        EXPECT_EQ(copy.*member, options.*member) << name;
        EXPECT_EQ(Render(copy), Render(options)) << name;
    }
}

TEST(CommandLineTest, ParseInt32AcceptsExactlyTheSigned32BitDecimals)
{
    // One sign is allowed, leading zeros are still decimal (007 is 7), and the whole text must be
    // used up, so a trailing blank or .0 fails. Both bounds appear with their neighbours one step
    // outside.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"0", 0}, {"+2", 2}, {"-5", -5}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
        {"007", 7}, {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"--1", std::nullopt}, {"0x10", std::nullopt}, {"1 ", std::nullopt}, {"1.0", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // 12345 is a marker that no row parses to. Finding it after a failed call proves that
        // ParseInt32 left the output untouched.
        int value = 12345;
        bool ok = ParseInt32(text, value);
        EXPECT_EQ(ok, expected.has_value()) << text;
        EXPECT_EQ(value, expected.value_or(12345)) << text;
    }
}

TEST(CommandLineTest, SettersMarkOptionsAsSet)
{
    InstallerCommandLine options;
    // An empty text given to the setter counts as set and renders as --session=, whereas Parse
    // refuses --game=. A flag set to false renders nothing.
    options.SetStringArgument(options.sessionArg, "");
    options.SetBoolArgument(options.elevatedArg, false);
    options.SetIntArgument(options.cmdverArg, options.ownVersion);
    EXPECT_EQ(Render(options), (Strings{"--cmdver=2", "--session="}));
    options.SetBoolArgument(options.elevatedArg, true);
    EXPECT_EQ(Render(options), (Strings{"--cmdver=2", "--elevated", "--session="}));
}

// Values set for a restart come from the per-download data and the network
// too: one with a line break is refused and the option keeps its value.
TEST(CommandLineTest, SetterRefusesValuesWithLineBreaks)
{
    LogCapture log;
    InstallerCommandLine options;
    options.SetStringArgument(options.regionArg, "eu");
    options.SetStringArgument(options.regionArg, "eu\n--elevated");
    // The length 5 keeps the NUL and what follows; without it the string would end after the 1.
    // Session was not set before, so after the refusal it stays out of the rendering, while region
    // keeps eu.
    options.SetStringArgument(options.sessionArg, std::string("1\0--x", 5));
    EXPECT_EQ(Render(options), (Strings{"--region=eu"}));
    EXPECT_EQ(log.Texts(), (Strings{Warning("region", "eu\\n--elevated"), Warning("session", "1\\0--x")}));
}

TEST(CommandLineTest, CopyIsBoundToItsOwnVariables)
{
    InstallerCommandLine original;
    original.Parse({"--session=abc", "--lang=deDE", "--foo"});
    InstallerCommandLine copy(original);
    copy.SetIntArgument(copy.cmdverArg, 2);
    // The copy's sessionArg must refer to the copy's own variable. If it still pointed into the
    // original, original.session would now read "changed".
    copy.SetStringArgument(copy.sessionArg, "changed");
    EXPECT_EQ(original.session, "abc");
    EXPECT_EQ(Render(original), (Strings{"--lang=deDE", "--session=abc", "--foo"}));
    EXPECT_EQ(Render(copy), (Strings{"--cmdver=2", "--lang=deDE", "--session=changed", "--foo"}));
    EXPECT_FALSE(copy.IsSet("error"));
}

// A restart hands every option over as an argument of its own, so a value
// with double dashes, blanks or an equals sign arrives whole.
TEST(CommandLineTest, RestartArgumentsRoundTripAsSeparateArguments)
{
    InstallerCommandLine original;
    original.Parse({"--installpath=D:\\Games--Old", "--gamepath=C:\\My Games\\a=b", "--session=x--y --z",
                    "--extra--arg"});
    InstallerCommandLine restart(original);
    restart.SetBoolArgument(restart.elevatedArg, true);
    restart.SetIntArgument(restart.cmdverArg, restart.ownVersion);

    // The first entry is the program path. GetArguments appends behind it and GetProcessArguments
    // leaves it out again; otherwise /opt/setup would show up among the extras checked below.
    Strings argv = {"/opt/setup"};
    restart.GetArguments(argv);
    InstallerCommandLine received;
    received.Parse(GetProcessArguments(argv));
    EXPECT_TRUE(received.elevated);
    EXPECT_EQ(received.cmdver, 2);
    EXPECT_EQ(received.installpath, "D:\\Games--Old");
    EXPECT_EQ(received.gamepath, "C:\\My Games\\a=b");
    EXPECT_EQ(received.session, "x--y --z");
    EXPECT_EQ(received.GetExtraArguments(), Strings{"--extra--arg"});
}

TEST(CommandLineTest, EscapeArgumentValue)
{
    // Blanks and backslashes at the end are cut, even down to an empty string, and single and
    // double quotes get a backslash in front. Backslashes inside the text are not doubled, as in
    // C:\Games.
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Games\\ ", "C:\\Games"},
        {" \t\\\\ ", ""},
        {"it's \"quoted\"", "it\\'s \\\"quoted\\\""},
        {"a\\\"", "a\\\\\""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        std::string value = input;
        EXPECT_EQ(EscapeArgumentValue(value), expected) << input;
    }
}

TEST(AppCommandLineTest, RendersSetOptionsByNameThenForwardedArguments)
{
    LogCapture log;
    AppCommandLine app;
    app.SetBoolArgument(app.installArg, true);
    app.SetStringArgument(app.gameArg, "X");
    app.SetBoolArgument(app.encryptedArg, false);
    app.SetStringArgument(app.setregionArg, "US");
    app.SetStringArgument(app.runonstartupArg, "");
    // The setters ran first, so Parse has to replace US with EU and leave install on after
    // refusing its value 1. The flag encrypted was set to false and is therefore absent from the
    // rendering.
    app.Parse({"--setregion=EU", "--foo=1", "--install=1", "--detected-country=DE"});
    EXPECT_EQ(Render(app), (Strings{"--detected-country=DE", "--game=X", "--install", "--runonstartup=",
                                    "--setregion=EU", "--foo=1"}));
    // setregion and install log a found line each, then comes the warning for install at index 2,
    // then the found line for detected-country. --foo=1 and the setters log nothing.
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.lines[2].second, Warning("install", "1"));
}

TEST(AppCommandLineTest, RegistersFifteenOptions)
{
    AppCommandLine app;
    const Strings names = {"gamepath", "game", "installlocale", "installregion", "majorinstallver",
                           "diskinstall", "encrypted", "install", "torrentinstall", "runonstartup",
                           "setlanguage", "setregion", "detected-region", "detected-country", "tomepath"};
    Strings arguments;
    for (const auto& name : names) {
        arguments.push_back("--" + name + "=v");
    }
    LogCapture log;
    app.Parse(arguments);
    // Flags refuse a value, texts take it; nothing is left over.
    EXPECT_TRUE(app.GetExtraArguments().empty());
    // One found line per name plus a warning from each of the four options that refuse v: 15 + 4 =
    // 19.
    EXPECT_EQ(log.lines.size(), names.size() + 4);
}

}  // namespace
