/*
 * Turns the process command line into a list of cleaned option texts without the program name. The
 * overload without parameters reads the live command line and passes it to the one taking argv,
 * which sends each text through NormalizeArgument and, through that, TrimArgument. Nothing is
 * shared between calls.
 */
#include "bootstrapper/process_arguments.h"

#include "base/process/process.h"

namespace Bootstrapper {

std::string& TrimArgument(std::string& text)
{
    static constexpr char kTrimmed[] = " \f\n\r\t\v\"";
    auto last = text.find_last_not_of(kTrimmed);
    text.erase(last == std::string::npos ? 0 : last + 1);
    text.erase(0, text.find_first_not_of(kTrimmed));
    return text;
}

// Only the first '=' splits, so later ones stay in the value: "--a" = "b=c", quotes included,
// becomes --a=b=c.
std::string NormalizeArgument(const std::string& argument)
{
    auto equals = argument.find('=');
    if (equals == std::string::npos) {
        std::string text = argument;
        return TrimArgument(text);
    }
    std::string name = argument.substr(0, equals);
    std::string value = argument.substr(equals + 1);
    return TrimArgument(name) + "=" + TrimArgument(value);
}

std::vector<std::string> GetProcessArguments(const std::vector<std::string>& argv)
{
    std::vector<std::string> result;
    // Older elevated relaunches arrive as one text. This program never
    // packs its own restarts (each option travels as its own argument), so
    // the unpacking only serves copies started by earlier versions.
    if (argv.size() == 2 && argv[1].rfind("--elevated --", 0) == 0) {
        const std::string& packed = argv[1];
        std::size_t start = 0;
        while (start < packed.size()) {
            // Searching from start + 1 skips the marker that opens this piece, so end moves
            // forward each round. In --elevated --a=1 the pieces start at 0 and 11.
            std::size_t end = packed.find("--", start + 1);
            if (end == std::string::npos) {
                end = packed.size();
            }
            std::string piece = NormalizeArgument(packed.substr(start, end - start));
            // A piece of two characters or fewer, such as a bare --, carries no option and is
            // dropped.
            if (piece.size() > 2) {
                result.push_back(std::move(piece));
            }
            start = end;
        }
        return result;
    }
    for (std::size_t i = 1; i < argv.size(); ++i) {
        result.push_back(NormalizeArgument(argv[i]));
    }
    return result;
}

std::vector<std::string> GetProcessArguments()
{
    auto arguments = Corvane::Process::GetCommandLineArguments();
    return GetProcessArguments(std::vector<std::string>(arguments.arguments.begin(), arguments.arguments.end()));
}

}  // namespace Bootstrapper
