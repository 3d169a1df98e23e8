#pragma once
// How the worker raises its own errors and writes one into its log.

#include <sstream>
#include <string>
#include <utility>

#include "bootstrapper/error_codes.h"

namespace Bootstrapper {

[[noreturn]] inline void Raise(int code, ErrorDetails details = {})
{
    throw BootstrapperException(code, std::move(details));
}

inline std::string Describe(const BootstrapperException& e)
{
    std::ostringstream out;
    DescribeException(out, e);
    return out.str();
}

}  // namespace Bootstrapper
