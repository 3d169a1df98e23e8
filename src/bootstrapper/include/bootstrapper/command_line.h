#pragma once
// Options given as "--name" or "--name=value": a table of typed options bound
// to variables, parsed from argument texts and rendered back to them.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Bootstrapper {

class ArgumentFormatterBase {
public:
    explicit ArgumentFormatterBase(std::string name) : name_(std::move(name)) {}
    virtual ~ArgumentFormatterBase() = default;
    ArgumentFormatterBase(const ArgumentFormatterBase&) = delete;
    ArgumentFormatterBase& operator=(const ArgumentFormatterBase&) = delete;

    // True when the bound variable now holds the value.
    virtual bool Parse(const std::string& value) = 0;
    // Appends nothing when the option renders nothing (a false flag).
    virtual void Format(std::string& out) const = 0;

    const std::string& GetName() const { return name_; }

protected:
    // Double quotes go from both ends of a value; those inside stay.
    std::string StripValue(const std::string& value) const;

private:
    std::string name_;
    std::string stripChars_ = "\"";
};

// T is int (signed 32-bit), bool (a flag) or std::string.
template <typename T>
class ArgumentFormatter final : public ArgumentFormatterBase {
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, bool> || std::is_same_v<T, std::string>);

public:
    explicit ArgumentFormatter(std::string name) : ArgumentFormatterBase(std::move(name)) {}

    void Bind(T* variable) { variable_ = variable; }
    T* GetVariable() const { return variable_; }

    bool Parse(const std::string& value) override;
    void Format(std::string& out) const override;

private:
    T* variable_ = nullptr;
};

using FormatterPtr = std::shared_ptr<ArgumentFormatterBase>;
using StringFormatterPtr = std::shared_ptr<ArgumentFormatter<std::string>>;
using IntFormatterPtr = std::shared_ptr<ArgumentFormatter<int>>;
using BoolFormatterPtr = std::shared_ptr<ArgumentFormatter<bool>>;

StringFormatterPtr MakeStringFormatter(const char* name, std::string* variable);
IntFormatterPtr MakeIntFormatter(const char* name, int* variable);
BoolFormatterPtr MakeBoolFormatter(const char* name, bool* variable);

// Decimal signed 32-bit: one optional sign, then digits only.
bool ParseInt32(std::string_view text, int& out);

class CommandLine {
public:
    CommandLine() = default;
    virtual ~CommandLine() = default;
    // Formatters point into the object that registered them; derived
    // classes copy by registering afresh.
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    void AddStringArgument(const char* name, std::string* variable);
    void AddIntArgument(const char* name, int* variable);
    void AddBoolArgument(const char* name, bool* variable);
    void AddArgument(const FormatterPtr& formatter);

    // Logs one debug line per known option and a warning per refused value.
    void Parse(const std::vector<std::string>& arguments);
    // Appends the set options in byte order of their names, then the extra
    // arguments in order of arrival: one argument text each.
    void GetArguments(std::vector<std::string>& out) const;

    void SetStringArgument(const StringFormatterPtr& formatter, std::string value);
    void SetBoolArgument(const BoolFormatterPtr& formatter, bool value);
    void SetIntArgument(const IntFormatterPtr& formatter, int value);

    bool IsSet(std::string_view name) const { return setOptions_.find(name) != setOptions_.end(); }
    const std::vector<std::string>& GetExtraArguments() const { return extraArguments_; }

protected:
    std::map<std::string, FormatterPtr, std::less<>> knownOptions_;
    std::map<std::string, FormatterPtr, std::less<>> setOptions_;
    std::vector<std::string> extraArguments_;
};

// The setup program's own options. One object per process
// (GetInstallerCommandLine), filled once at start-up and read afterwards.
class InstallerCommandLine final : public CommandLine {
public:
    InstallerCommandLine();
    // A fresh set bound to its own variables, with the same values, the same
    // options marked as set and the same extra arguments (for restarts).
    InstallerCommandLine(const InstallerCommandLine& other);
    InstallerCommandLine& operator=(const InstallerCommandLine&) = delete;
    ~InstallerCommandLine() override = default;

    // The command-line conventions of this program, handed on as cmdver.
    const int ownVersion = 2;

    // The options a restart sets in a copy.
    IntFormatterPtr cmdverArg;
    BoolFormatterPtr elevatedArg;
    StringFormatterPtr localeArg;
    StringFormatterPtr regionArg;
    StringFormatterPtr mediadirArg;
    StringFormatterPtr metadataArg;
    StringFormatterPtr modeArg;
    StringFormatterPtr processpathArg;
    StringFormatterPtr sessionArg;
    StringFormatterPtr tomepathArg;
    StringFormatterPtr installpathArg;

    int cmdver = 0;
    std::string language;  // both lang and locale
    std::string region;
    std::string agentdir;
    std::string ostrdir;
    std::string clientdir;
    std::string setupdir;
    std::string tomepath;
    std::string mediadir;
    std::string processpath;
    std::string patchurl;
    bool elevated = false;
    int error = 0;
    int agenterror = 0;
    bool forceupdate = false;
    int transport = 2;
    int crashdelay = 0;
    std::string session;
    std::string metadata;
    std::string mode;
    std::string gamepath;
    std::string game;
    bool selectlang = false;
    std::string installpath;

private:
    void RegisterArguments();
};

InstallerCommandLine& GetInstallerCommandLine();
// Replaces the process-wide set with one parsed from the arguments; only
// while no other thread reads it (start-up, tests).
void ResetInstallerCommandLine(const std::vector<std::string>& arguments);

// Prepares a value for the desktop application's command line: trailing
// blanks, tabs and backslashes go, a backslash goes before every ' and ".
std::string& EscapeArgumentValue(std::string& value);

}  // namespace Bootstrapper
