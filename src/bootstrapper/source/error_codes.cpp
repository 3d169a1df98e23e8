#include "bootstrapper/error_codes.h"

#include "bootstrapper/log.h"
#include "bootstrapper/string_table.h"
#include "platform/resources.h"

#include <cstdio>

namespace Bootstrapper {
namespace {

struct Registry {
    std::map<std::string, std::unique_ptr<ErrorStringTable>> tables;
    std::string locale;
};

Registry& GetRegistry()
{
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

bool ShowsAsAgentError(const BootstrapperException& e)
{
    return e.GetCode() == kAgentErrorCode && e.GetAgentCode() != 0;
}

std::string FormatErrorCode(const char* category, int code)
{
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
                    position += value.size();
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                ++position;
            }
        }
    }
    return text;
}

static std::string Describe(const char* category, int code, const ErrorDetails& details, bool fallback)
{
    const ErrorStringTable* table = ErrorCodes::Find(category);
    if (!table) {
        return {};
    }
    if (const char* message = table->GetMessage(static_cast<std::uint32_t>(code))) {
        return FillPlaceholders(message, details);
    }
    if (!fallback) {
        return {};
    }
    return Describe("BTS", 1001, ErrorDetails{{"error_code", std::to_string(code)}}, false);
}

std::string DescribeBootstrapperError(int code, const ErrorDetails& details)
{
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

std::ostream& DescribeException(std::ostream& stream, const BootstrapperException& e)
{
    stream << (ShowsAsAgentError(e) ? "AgentException(code=" : "BootstrapperException(code=") << MakeErrorCode(e)
           << ", details={";
    bool first = true;
    for (const auto& [name, value] : e.GetDetails()) {
        stream << (first ? "" : ",") << name << "=" << value;
        first = false;
    }
    return stream << "}";
}

void ErrorCodes::Load()
{
    auto& registry = GetRegistry();
    registry.locale = StringTable::Instance().GetCurrentLocale();
    for (const EmbeddedTable* entry = kEmbeddedTables; entry->category; ++entry) {
        auto bytes = platform::FindResource("ERRORS", entry->resource);
        std::string reason = "resource missing";
        if (!bytes || !ErrorStringTable::Validate(*bytes, reason)) {
            LogMain(LOG_ERROR, std::string("Refused error-text table ") + entry->category + ": " + reason);
            continue;
        }
        auto table = std::make_unique<ErrorStringTable>(*bytes);
        if (auto block = table->FindLocaleBlock(registry.locale)) {
            table->SetCurrentBlock(*block);
        }
        registry.tables[entry->category] = std::move(table);
    }
}

void ErrorCodes::Relocalize(const std::string& locale)
{
    for (auto& [category, table] : GetRegistry().tables) {
        if (auto block = table->FindLocaleBlock(locale)) {
            table->SetCurrentBlock(*block);
        }
    }
}

void ErrorCodes::Clear()
{
    GetRegistry().tables.clear();
}

const ErrorStringTable* ErrorCodes::Find(const std::string& category)
{
    auto& tables = GetRegistry().tables;
    auto found = tables.find(category);
    return found == tables.end() ? nullptr : found->second.get();
}

const std::string& ErrorCodes::GetLoadedLocale()
{
    return GetRegistry().locale;
}

}  // namespace Bootstrapper
