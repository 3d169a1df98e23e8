#pragma once
// The install flow's exceptions, the error-code texts users quote to support
// and the registry of localized error messages.

#include "bootstrapper/error_string_table.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace Bootstrapper {

using ErrorDetails = std::map<std::string, std::string>;

// Setup-program code that marks an agent error; the agent code decides.
constexpr int kAgentErrorCode = 1000;

class BootstrapperException : public std::exception {
public:
    BootstrapperException(int code, ErrorDetails details) : code_(code), details_(std::move(details)) {}

    int GetCode() const { return code_; }
    int GetAgentCode() const { return agentCode_; }
    const ErrorDetails& GetDetails() const { return details_; }
    ErrorDetails& GetDetails() { return details_; }
    bool GetShowMessageBox() const { return showMessageBox_; }
    void SetShowMessageBox(bool show) { showMessageBox_ = show; }

    const char* what() const noexcept override { return "BootstrapperException"; }

protected:
    BootstrapperException(int code, int agentCode, ErrorDetails details)
        : code_(code), agentCode_(agentCode), details_(std::move(details))
    {
    }

private:
    int code_ = 0;
    int agentCode_ = 0;
    ErrorDetails details_;
    bool showMessageBox_ = false;
};

class AgentException : public BootstrapperException {
public:
    AgentException(int agentCode, ErrorDetails details)
        : BootstrapperException(kAgentErrorCode, agentCode, std::move(details))
    {
    }

    const char* what() const noexcept override { return "AgentException"; }
};

// True when the exception shows as an agent error (category "AGT").
bool ShowsAsAgentError(const BootstrapperException& e);

// "CRV" "OSR" category and the code in eight upper-case hexadecimal digits.
std::string FormatErrorCode(const char* category, int code);
std::string MakeBootstrapperErrorCode(int code);
std::string MakeAgentErrorCode(int agentCode);
// The code text an exception shows.
std::string MakeErrorCode(const BootstrapperException& e);

std::string DescribeBootstrapperError(int code, const ErrorDetails& details);
std::string DescribeAgentError(int agentCode, const ErrorDetails& details);
// The localized message an exception shows.
std::string DescribeError(const BootstrapperException& e);
// The same message as the error screen shows it: a detail longer than the
// screen's text box can hold (a path, say) keeps its start and its end
// around "...". The log keeps the whole detail.
std::string DescribeErrorForScreen(const BootstrapperException& e);
// The longest detail the error screen shows whole, in characters.
inline constexpr std::size_t kLongestScreenDetail = 48;

// Fills "{name}", "{name:bytes}" and "{name:bps}" from the details; a value
// is never searched again, unknown placeholders stay.
std::string FillPlaceholders(std::string text, const ErrorDetails& details);

// The log form: "BootstrapperException(code=..., details={a=1,b=2}".
std::ostream& DescribeException(std::ostream& stream, const BootstrapperException& e);

// Process-wide registry of the message tables per category.
class ErrorCodes {
public:
    // Builds the registry from the embedded tables in the string table's
    // current locale. A damaged table is refused with a log line and its
    // category stays empty.
    static void Load();
    static void Relocalize(const std::string& locale);
    static void Clear();
    // The table stays valid until the next Load or Clear; threads that may
    // run beside those use the Describe functions, which hold the registry's
    // lock while they read.
    static const ErrorStringTable* Find(const std::string& category);
    static std::string GetLoadedLocale();
};

}  // namespace Bootstrapper
