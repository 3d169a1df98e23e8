#pragma once
// JSON texts nested to a given depth, for the readers' nesting bound.

#include <cstddef>
#include <string>

namespace crv_testing {

// depth arrays ("[[1]]") or objects ({"a":{"a":1}}) around the number 1.
inline std::string NestedJson(std::size_t depth, bool objects) {
    std::string text;
    text.reserve(depth * (objects ? 6 : 2) + 1);
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
}

}  // namespace crv_testing
