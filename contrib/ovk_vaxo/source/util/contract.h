#pragma once

// Contract checks: a caller breaking a documented promise goes to the
// process-wide assertion hook; when the hook returns, the code carries on
// with the safe fallback the call site chooses.
namespace vaxo::internal {

void ContractFailed(const char* expression, const char* file, int line);

inline bool Check(bool ok, const char* expression, const char* file, int line)
{
    if (!ok)
        ContractFailed(expression, file, line);
    return ok;
}

}  // namespace vaxo::internal

#define VAXO_CHECK(cond, text) ::vaxo::internal::Check(static_cast<bool>(cond), text, __FILE__, __LINE__)
