/*
 * Checks how raw process arguments become the list the program reads. TrimArgument strips the ends
 * of one string, NormalizeArgument cleans the name and the value around an equals sign, and
 * GetProcessArguments drops the program name and then either splits a single packed argument or
 * cleans the arguments one by one. Each function has a table of inputs and exact results, and the
 * tests share no state.
 */
#include "bootstrapper/process_arguments.h"

#include <gtest/gtest.h>

namespace {

using Bootstrapper::GetProcessArguments;
using Bootstrapper::NormalizeArgument;
using Bootstrapper::TrimArgument;
using Strings = std::vector<std::string>;

TEST(ProcessArgumentsTest, TrimRemovesTheSevenCharactersFromBothEndsOnly)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \f\n\r\t\v\"", ""},
        {"\" a \"b\" c \"", "a \"b\" c"},
        {"\tx\ny\r\n", "x\ny"},
        {"--lang", "--lang"},
    };
    for (const auto& [input, expected] : cases) {
        // The function changes the string it is given and also returns it, so the constant input
        // is copied and both results are compared.
        std::string text = input;
        EXPECT_EQ(TrimArgument(text), expected) << input;
        EXPECT_EQ(text, expected);
    }
}

// Only the first equals sign splits: "--a= b = c " has the name --a and the value "b = c", whose
// inner blanks stay. An empty value keeps its sign, so --lang= is not the same as --lang.
TEST(ProcessArgumentsTest, NormalizeTrimsNameAndValueAroundTheFirstEquals)
{
    const std::pair<std::string, std::string> cases[] = {
        {"--gamepath = \"C:\\My Games\" ", "--gamepath=C:\\My Games"},
        {"  --selectlang  ", "--selectlang"},
        {"--a= b = c ", "--a=b = c"},
        {"=", "="},
        {" \" ", ""},
        {"--lang=", "--lang="},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(NormalizeArgument(input), expected) << input;
    }
}

TEST(ProcessArgumentsTest, UnpacksOnlyTheSinglePackedElevatedArgument)
{
    const std::string program = "/opt/setup";
    struct Case {
        Strings argv;
        Strings expected;
    };
    // Unpacking needs exactly one argument after the program name, starting with --elevated. A
    // second argument or a leading blank turns it off, and the text stays whole apart from
    // trimming. An argument that trims to nothing is kept as an empty one, so later positions do
    // not shift.
    const Case cases[] = {
        {{program}, {}},
        {{program, "--elevated --lang=deDE --session=abc"}, {"--elevated", "--lang=deDE", "--session=abc"}},
        {{program, "--elevated --"}, {"--elevated"}},
        // The old packed form cuts a value at a double dash.
        {{program, "--elevated --gamepath=C:\\a--b"}, {"--elevated", "--gamepath=C:\\a", "--b"}},
        {{program, "--elevated --lang=deDE", "--x=1"}, {"--elevated --lang=deDE", "--x=1"}},
        {{program, " --elevated --x=1"}, {"--elevated --x=1"}},
        {{program, " \"\" ", "  --selectlang "}, {"", "--selectlang"}},
        {{program, "--gamepath = \"C:\\My Games\" "}, {"--gamepath=C:\\My Games"}},
    };
    for (const auto& c : cases) {
        // The first case has no argument after the program name, so the failure label must not
        // read argv[1] there.
        EXPECT_EQ(GetProcessArguments(c.argv), c.expected) << (c.argv.size() > 1 ? c.argv[1] : "");
    }
}

}  // namespace
