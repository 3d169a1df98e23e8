/*
 * Turns error codes into the code string and the localized sentence shown or logged for them. Load
 * reads one embedded table per category into a shared registry; the Describe functions look a
 * message up there, copy it and fill its placeholders from the error's details. An exception that
 * carries an agent code is described from the agent's table, others from the bootstrapper's own.
 * Until Load has run, the descriptions come back empty, while the code strings work without
 * tables.
 */
#include "bootstrapper/error_codes.h"

#include "base/text/printable.h"
#include "bootstrapper/log.h"
#include "bootstrapper/string_table.h"
#include "platform/resources.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace Bootstrapper {
namespace {

// Load, Clear and Relocalize change the registry while other threads turn
// errors into messages: every reader holds the shared lock while it uses a
// table, every change holds it exclusively.
struct Registry {
    std::shared_mutex lock;
    std::map<std::string, std::unique_ptr<ErrorStringTable>> tables;
    // The locale the last Load asked for. Relocalize and Clear leave it as it is.
    std::string locale;
};

Registry& GetRegistry()
{
    // Built on first use; the language makes that first call safe for several threads at once.
    static Registry registry;
    return registry;
}

struct EmbeddedTable {
    const char* category;
    const char* resource;
};

// Resource type "ERRORS", one table per category.
constexpr EmbeddedTable kEmbeddedTables[] = {
    {"AGT", "AGT.BIN"},
    {"BTS", "BTS.BIN"},
    {nullptr, nullptr},
};

}  // namespace

// Both conditions count: the agent wrapper code with an agent code of 0 has nothing of the agent's
// to show and is treated as a bootstrapper error.
bool ShowsAsAgentError(const BootstrapperException& e)
{
    return e.GetCode() == kAgentErrorCode && e.GetAgentCode() != 0;
}

std::string FormatErrorCode(const char* category, int code)
{
    // Exactly 3 + 3 + 3 letters, 8 hex digits and the terminator. Category "BTS" with code 1001
    // gives CRVOSRBTS000003E9; a negative code prints as its unsigned bits, so -1 ends in
    // FFFFFFFF. %3s does not cut, so a category longer than three letters would push the last
    // digits out of the buffer.
    char buffer[18];
    std::snprintf(buffer, sizeof buffer, "CRV%3s%3s%08X", "OSR", category, static_cast<unsigned>(code));
    return buffer;
}

std::string MakeBootstrapperErrorCode(int code)
{
    return FormatErrorCode("BTS", code);
}

std::string MakeAgentErrorCode(int agentCode)
{
    return FormatErrorCode("AGT", agentCode);
}

std::string MakeErrorCode(const BootstrapperException& e)
{
    return ShowsAsAgentError(e) ? MakeAgentErrorCode(e.GetAgentCode()) : MakeBootstrapperErrorCode(e.GetCode());
}

// Makes one pass over the text for each detail. {size}, {size:bytes} and {size:bps} are all
// replaced by the same value as it stands; the suffix selects no formatting here.
std::string FillPlaceholders(std::string text, const ErrorDetails& details)
{
    for (const auto& [name, value] : details) {
        const std::string forms[] = {"{" + name + "}", "{" + name + ":bytes}", "{" + name + ":bps}"};
        std::size_t position = 0;
        while ((position = text.find('{', position)) != std::string::npos) {
            bool replaced = false;
            for (const auto& form : forms) {
                if (text.compare(position, form.size(), form) == 0) {
                    text.replace(position, form.size(), value);
                    // Steps over the inserted value: one that contained its own placeholder would
                    // otherwise be expanded again without end.
                    position += value.size();
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                // A brace that belongs to another detail, or to none, stays in the text and the
                // search goes on behind it.
                ++position;
            }
        }
    }
    return text;
}

namespace {

// Copies the message out so that it is still valid once the lock is gone.
std::optional<std::string> FindMessage(const Registry& registry, const std::string& category, int code)
{
    // Takes no lock itself: the caller must hold the registry's lock, which Describe does once for
    // both of its look-ups.
    auto found = registry.tables.find(category);
    if (found == registry.tables.end()) {
        return std::nullopt;
    }
    const char* message = found->second->GetMessage(static_cast<std::uint32_t>(code));
    return message ? std::optional<std::string>(message) : std::nullopt;
}

// Tries the category's own message first. If the table is loaded but lacks the code, and fallback
// is set, message 1001 of the "BTS" table is used with the decimal code as its only detail, so
// {error_code} becomes "77" for code 77. Without a table for the category the result is empty.
std::string Describe(const char* category, int code, const ErrorDetails& details, bool fallback)
{
    auto& registry = GetRegistry();
    std::optional<std::string> message;
    bool haveTable = false;
    std::optional<std::string> unknown;
    {
        std::shared_lock lock(registry.lock);
        haveTable = registry.tables.count(category) != 0;
        message = FindMessage(registry, category, code);
        if (haveTable && !message && fallback) {
            unknown = FindMessage(registry, "BTS", 1001);
        }
    }
    if (message) {
        return FillPlaceholders(std::move(*message), details);
    }
    if (unknown) {
        return FillPlaceholders(std::move(*unknown), ErrorDetails{{"error_code", std::to_string(code)}});
    }
    return {};
}

}  // namespace

std::string DescribeBootstrapperError(int code, const ErrorDetails& details)
{
    // Message 1001 is itself the fallback, so a failed look-up of it does not ask for it a second
    // time.
    return Describe("BTS", code, details, code != 1001);
}

std::string DescribeAgentError(int agentCode, const ErrorDetails& details)
{
    return Describe("AGT", agentCode, details, true);
}

std::string DescribeError(const BootstrapperException& e)
{
    return ShowsAsAgentError(e) ? DescribeAgentError(e.GetAgentCode(), e.GetDetails())
                                : DescribeBootstrapperError(e.GetCode(), e.GetDetails());
}


std::string DescribeErrorForScreen(const BootstrapperException& e)
{
    // Head and tail together are three less than the limit, split about one to two: a limit of 63
    // would give 20 and 40. Only the details are shortened, in a copy, so the exception keeps the
    // full values for the log.
    constexpr std::size_t kHead = (kLongestScreenDetail - 3) / 3;
    constexpr std::size_t kTail = kLongestScreenDetail - 3 - kHead;
    ErrorDetails shown = e.GetDetails();
    for (auto& [name, value] : shown) {
        value = Corvane::String::ShortenMiddle(value, kHead, kTail);
    }
    return ShowsAsAgentError(e) ? DescribeAgentError(e.GetAgentCode(), shown)
                                : DescribeBootstrapperError(e.GetCode(), shown);
}

std::ostream& DescribeException(std::ostream& stream, const BootstrapperException& e)
{
    stream << (ShowsAsAgentError(e) ? "AgentException(code=" : "BootstrapperException(code=") << MakeErrorCode(e)
           << ", details={";
    bool first = true;
    for (const auto& [name, value] : e.GetDetails()) {
        // Details come from the agent too: escaped and cut, as every outside value in the log.
        stream << (first ? "" : ",") << Corvane::String::Printable(name) << "=" << Corvane::String::Printable(value);
        first = false;
    }
    return stream << "}";
}

void ErrorCodes::Load()
{
    // The tables are read before the lock is taken: readers wait only for
    // the swap.
    const std::string locale = StringTable::Instance().GetCurrentLocale();
    std::map<std::string, std::unique_ptr<ErrorStringTable>> loaded;
    for (const EmbeddedTable* entry = kEmbeddedTables; entry->category; ++entry) {
        auto bytes = platform::FindResource("ERRORS", entry->resource);
        std::string reason = "resource missing";
        // The preset reason serves for a missing resource. A refused table is left out of the swap
        // below, so a table of that category from an earlier Load stays in use.
        if (!bytes || !ErrorStringTable::Validate(*bytes, reason)) {
            LogMain(LOG_ERROR, std::string("Refused error-text table ") + entry->category + ": " + reason);
            continue;
        }
        auto table = std::make_unique<ErrorStringTable>(*bytes);
        // When the table has no block for this locale it keeps the enUS block that its constructor
        // selected, if there was one.
        if (auto block = table->FindLocaleBlock(locale)) {
            table->SetCurrentBlock(*block);
        }
        loaded[entry->category] = std::move(table);
    }
    auto& registry = GetRegistry();
    std::unique_lock lock(registry.lock);
    registry.locale = locale;
    for (auto& [category, table] : loaded) {
        // Replacing an entry destroys the old table, which ends the life of pointers that Find
        // gave out for it.
        registry.tables[category] = std::move(table);
    }
}

void ErrorCodes::Relocalize(const std::string& locale)
{
    auto& registry = GetRegistry();
    std::unique_lock lock(registry.lock);
    for (auto& [category, table] : registry.tables) {
        // A table without the new locale keeps the block it has, so its messages stay in the
        // former language instead of vanishing.
        if (auto block = table->FindLocaleBlock(locale)) {
            table->SetCurrentBlock(*block);
        }
    }
}

void ErrorCodes::Clear()
{
    auto& registry = GetRegistry();
    std::unique_lock lock(registry.lock);
    registry.tables.clear();
}

// The registry keeps ownership. The lock ends with this call, so the pointer is good only until
// Load replaces that table or Clear drops it.
const ErrorStringTable* ErrorCodes::Find(const std::string& category)
{
    auto& registry = GetRegistry();
    std::shared_lock lock(registry.lock);
    auto found = registry.tables.find(category);
    return found == registry.tables.end() ? nullptr : found->second.get();
}

std::string ErrorCodes::GetLoadedLocale()
{
    auto& registry = GetRegistry();
    std::shared_lock lock(registry.lock);
    return registry.locale;
}

}  // namespace Bootstrapper
