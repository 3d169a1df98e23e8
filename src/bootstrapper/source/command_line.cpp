/*
 * Parses command-line arguments into bound variables and turns them back into text for a child
 * process. A formatter ties an option name to a variable owned elsewhere; registering puts it
 * among the known options, and a successful parse or a setter also puts it among the set ones.
 * GetArguments writes out the set options, followed by the arguments that were not recognized. The
 * installer's own set of options lives in one process-wide object that can be replaced as a whole.
 */
#include "bootstrapper/command_line.h"

#include "base/text/printable.h"
#include "bootstrapper/log.h"

// Must be defined before the header is included: it makes the generic pcre2 names stand for the
// 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <limits>

namespace Bootstrapper {

// Trims only the two ends; strip characters inside the value stay. A value made of nothing else
// becomes empty.
std::string ArgumentFormatterBase::StripValue(const std::string& value) const
{
    auto last = value.find_last_not_of(stripChars_);
    if (last == std::string::npos) {
        return {};
    }
    auto first = value.find_first_not_of(stripChars_);
    return value.substr(first, last - first + 1);
}

// Accepts an optional sign and then decimal digits only, so empty text, a lone "-" and "12a" fail.
// The output is written only on success, so a failed parse keeps the variable's earlier value.
bool ParseInt32(std::string_view text, int& out)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return false;
    }
    // Accumulate as a negative number so that INT_MIN fits.
    long long value = 0;
    // The magnitude is collected as a positive number. Its limit is 2147483648 after a minus sign
    // and 2147483647 otherwise, so "-2147483648" passes and "2147483648" fails.
    const long long limit = negative ? -static_cast<long long>(std::numeric_limits<int>::min())
                                     : std::numeric_limits<int>::max();
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
        // Checked after every digit, so the 64-bit value cannot overflow however long the text is.
        if (value > limit) {
            return false;
        }
    }
    out = static_cast<int>(negative ? -value : value);
    return true;
}

// An empty value counts as a failure, so a string option given by its name alone leaves the
// variable as it was.
template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& value)
{
    std::string stripped = StripValue(value);
    if (stripped.empty()) {
        return false;
    }
    *variable_ = std::move(stripped);
    return true;
}

template <>
bool ArgumentFormatter<bool>::Parse(const std::string& value)
{
    // A flag is given by its name alone; no argument turns it off.
    if (!StripValue(value).empty()) {
        return false;
    }
    *variable_ = true;
    return true;
}

template <>
bool ArgumentFormatter<int>::Parse(const std::string& value)
{
    return ParseInt32(StripValue(value), *variable_);
}

template <>
void ArgumentFormatter<std::string>::Format(std::string& out) const
{
    out = "--" + GetName() + "=" + *variable_;
}

// For false, out is left untouched. GetArguments passes in an empty string and skips the option if
// it is still empty.
template <>
void ArgumentFormatter<bool>::Format(std::string& out) const
{
    if (*variable_) {
        out = "--" + GetName();
    }
}

template <>
void ArgumentFormatter<int>::Format(std::string& out) const
{
    out = "--" + GetName() + "=" + std::to_string(*variable_);
}

// The formatter keeps the bare pointer, so the variable must outlive every use of the formatter.
template <typename T>
static std::shared_ptr<ArgumentFormatter<T>> MakeFormatter(const char* name, T* variable)
{
    auto formatter = std::make_shared<ArgumentFormatter<T>>(name);
    formatter->Bind(variable);
    return formatter;
}

StringFormatterPtr MakeStringFormatter(const char* name, std::string* variable)
{
    return MakeFormatter(name, variable);
}

IntFormatterPtr MakeIntFormatter(const char* name, int* variable)
{
    return MakeFormatter(name, variable);
}

BoolFormatterPtr MakeBoolFormatter(const char* name, bool* variable)
{
    return MakeFormatter(name, variable);
}

void CommandLine::AddStringArgument(const char* name, std::string* variable)
{
    AddArgument(MakeStringFormatter(name, variable));
}

void CommandLine::AddIntArgument(const char* name, int* variable)
{
    AddArgument(MakeIntFormatter(name, variable));
}

void CommandLine::AddBoolArgument(const char* name, bool* variable)
{
    AddArgument(MakeBoolFormatter(name, variable));
}

// Options are keyed by name: registering a name again replaces the earlier formatter.
void CommandLine::AddArgument(const FormatterPtr& formatter)
{
    knownOptions_[formatter->GetName()] = formatter;
}

namespace {

bool HasLineBreak(const std::string& text)
{
    // The explicit length of 3 keeps the NUL in the search set; built from the plain literal, the
    // string would end before it.
    return text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos;
}

using Corvane::String::Printable;

// Frees both objects on every way out of Parse. The pcre2 free functions accept null, so a
// half-built pattern is fine too.
struct CompiledPattern {
    pcre2_code* code = nullptr;
    pcre2_match_data* match = nullptr;
    ~CompiledPattern()
    {
        pcre2_match_data_free(match);
        pcre2_code_free(code);
    }
};

}  // namespace

// Sorts each argument into one of three fates: a known option with a valid value is stored, an
// unknown one is kept for forwarding, and a refused one is logged and dropped. When an option is
// repeated, the last valid value wins.
void CommandLine::Parse(const std::vector<std::string>& arguments)
{
    // Group 1 is the name, in lower-case letters, "_" and "-"; group 2 is the optional value after
    // the first "=". "--Game=x" does not match and is kept as an extra argument.
    static constexpr char kPattern[] = "^--([a-z_-]+)(?:=(.*))?$";
    CompiledPattern pattern;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pattern.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0, &errorCode,
                                 &errorOffset, nullptr);
    if (pattern.code) {
        pattern.match = pcre2_match_data_create(3, nullptr);
    }
    if (!pattern.code || !pattern.match) {
        LogMain(LOG_ERROR, "Failed to compile command line argument regex!");
        return;
    }

    for (const auto& argument : arguments) {
        // A line break or NUL would turn one value into more arguments of a
        // child: such an argument is refused, known option or not.
        if (HasLineBreak(argument)) {
            const std::size_t equals = argument.find('=');
            // Without "=", the whole argument counts as the name; leading dashes are cut off for
            // the log only.
            std::string name = argument.substr(0, equals).substr(argument.rfind("--", 0) == 0 ? 2 : 0);
            std::string value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
            LogMain(LOG_WARNING, "Failed to parse command line argument \"" + Printable(name) + "\" with value \"" +
                                     Printable(value) + "\"");
            continue;
        }
        int groups = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(argument.data()), argument.size(), 0, 0,
                                 pattern.match, nullptr);
        // No match gives a negative result. A match gives at least 2, as the name group is always
        // present.
        if (groups < 2) {
            extraArguments_.push_back(argument);
            continue;
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(pattern.match);
        // The offsets come in start and end pairs: for "--game=chess" the name runs from 2 to 6
        // and the value from 7 to 12.
        std::string name = argument.substr(ovector[2], ovector[3] - ovector[2]);
        auto known = knownOptions_.find(name);
        if (known == knownOptions_.end()) {
            extraArguments_.push_back(argument);
            continue;
        }
        LogMain(LOG_DEBUG, "Found known command line argument: " + name);
        std::string value;
        // "--install" sets no second group, while "--install=" sets an empty one. Both hand an
        // empty value to the formatter.
        if (groups >= 3 && ovector[4] != PCRE2_UNSET) {
            value = argument.substr(ovector[4], ovector[5] - ovector[4]);
        }
        // Only a parsed option becomes a set one, so a bad value is neither used nor passed on to
        // a child.
        if (known->second->Parse(value)) {
            setOptions_[name] = known->second;
        } else {
            LogMain(LOG_WARNING,
                    "Failed to parse command line argument \"" + name + "\" with value \"" + Printable(value) + "\"");
        }
    }
}

// Appends to out without clearing it. The text comes from the variables as they are now, so a
// field changed after parsing is written with its new value.
void CommandLine::GetArguments(std::vector<std::string>& out) const
{
    for (const auto& [name, formatter] : setOptions_) {
        std::string text;
        formatter->Format(text);
        if (!text.empty()) {
            out.push_back(std::move(text));
        }
    }
    out.insert(out.end(), extraArguments_.begin(), extraArguments_.end());
}

void CommandLine::SetStringArgument(const StringFormatterPtr& formatter, std::string value)
{
    // The same rule as in Parse, since the value may go to a child. A refused value changes
    // neither the variable nor the set options.
    if (HasLineBreak(value)) {
        LogMain(LOG_WARNING, "Failed to parse command line argument \"" + formatter->GetName() + "\" with value \"" +
                                 Printable(value) + "\"");
        return;
    }
    *formatter->GetVariable() = std::move(value);
    setOptions_[formatter->GetName()] = formatter;
}

// Setting false still lists the option as set, but its formatter then writes nothing, so a flag
// given earlier disappears from the child's arguments.
void CommandLine::SetBoolArgument(const BoolFormatterPtr& formatter, bool value)
{
    *formatter->GetVariable() = value;
    setOptions_[formatter->GetName()] = formatter;
}

void CommandLine::SetIntArgument(const IntFormatterPtr& formatter, int value)
{
    *formatter->GetVariable() = value;
    setOptions_[formatter->GetName()] = formatter;
}

InstallerCommandLine::InstallerCommandLine()
{
    RegisterArguments();
}

// A member-wise copy would keep formatters that point into the other object. This one registers
// its own and then copies the values; a new option field has to be added to the list here as well.
InstallerCommandLine::InstallerCommandLine(const InstallerCommandLine& other) : CommandLine()
{
    RegisterArguments();
    cmdver = other.cmdver;
    language = other.language;
    region = other.region;
    agentdir = other.agentdir;
    ostrdir = other.ostrdir;
    clientdir = other.clientdir;
    setupdir = other.setupdir;
    tomepath = other.tomepath;
    mediadir = other.mediadir;
    processpath = other.processpath;
    patchurl = other.patchurl;
    elevated = other.elevated;
    error = other.error;
    agenterror = other.agenterror;
    forceupdate = other.forceupdate;
    transport = other.transport;
    crashdelay = other.crashdelay;
    session = other.session;
    metadata = other.metadata;
    mode = other.mode;
    gamepath = other.gamepath;
    game = other.game;
    selectlang = other.selectlang;
    installpath = other.installpath;
    for (const auto& entry : other.setOptions_) {
        // Looks up this object's own formatter by name, so that later formatting reads the copy
        // and not the source.
        setOptions_[entry.first] = knownOptions_.at(entry.first);
    }
    extraArguments_ = other.extraArguments_;
}

void InstallerCommandLine::RegisterArguments()
{
    AddStringArgument("agentdir", &agentdir);
    AddIntArgument("agenterror", &agenterror);
    AddStringArgument("ostrdir", &ostrdir);
    AddStringArgument("clientdir", &clientdir);
    AddIntArgument("crashdelay", &crashdelay);
    AddIntArgument("error", &error);
    AddBoolArgument("forceupdate", &forceupdate);
    AddStringArgument("game", &game);
    AddStringArgument("gamepath", &gamepath);
    // "lang" here and "locale" below write to the same field, so whichever is parsed last decides
    // the language.
    AddStringArgument("lang", &language);
    AddStringArgument("patchurl", &patchurl);
    AddStringArgument("setupdir", &setupdir);
    AddBoolArgument("selectlang", &selectlang);
    AddIntArgument("transport", &transport);

    // These formatters are also kept as members, so code can set the options through the setters;
    // those above are reachable by name only.
    AddArgument(cmdverArg = MakeIntFormatter("cmdver", &cmdver));
    AddArgument(elevatedArg = MakeBoolFormatter("elevated", &elevated));
    AddArgument(localeArg = MakeStringFormatter("locale", &language));
    AddArgument(mediadirArg = MakeStringFormatter("mediadir", &mediadir));
    AddArgument(metadataArg = MakeStringFormatter("metadata", &metadata));
    AddArgument(modeArg = MakeStringFormatter("mode", &mode));
    AddArgument(processpathArg = MakeStringFormatter("processpath", &processpath));
    AddArgument(regionArg = MakeStringFormatter("region", &region));
    AddArgument(sessionArg = MakeStringFormatter("session", &session));
    AddArgument(tomepathArg = MakeStringFormatter("tomepath", &tomepath));
    AddArgument(installpathArg = MakeStringFormatter("installpath", &installpath));
}

namespace {
std::unique_ptr<InstallerCommandLine>& ProcessCommandLine()
{
    // Created on first use, so GetInstallerCommandLine works with default values even before any
    // arguments have been parsed.
    static std::unique_ptr<InstallerCommandLine> commandLine = std::make_unique<InstallerCommandLine>();
    return commandLine;
}
}  // namespace

InstallerCommandLine& GetInstallerCommandLine()
{
    return *ProcessCommandLine();
}

// The new object is parsed completely before it takes over. The old one is destroyed then, so
// references from GetInstallerCommandLine must not be held across this call.
void ResetInstallerCommandLine(const std::vector<std::string>& arguments)
{
    auto fresh = std::make_unique<InstallerCommandLine>();
    fresh->Parse(arguments);
    ProcessCommandLine() = std::move(fresh);
}

// Changes the value in place and returns the same string. Trailing blanks and backslashes go
// first, because a backslash right before a closing quote would escape it: "C:\Games\" becomes
// "C:\Games".
std::string& EscapeArgumentValue(std::string& value)
{
    auto last = value.find_last_not_of(" \t\\");
    value.erase(last == std::string::npos ? 0 : last + 1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\'' || value[i] == '"') {
            value.insert(i, 1, '\\');
            // The insertion moved the quote one place on; this step passes it, or the loop would
            // find the same quote again and never end.
            ++i;
        }
    }
    return value;
}

}  // namespace Bootstrapper
