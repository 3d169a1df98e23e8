// Outside bytes as the product configuration from the patch service or a
// content server: parsed or refused with a reason, never read down the stack.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bootstrapper/product_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parser = Bootstrapper::MakeJsonProductConfigParser();
    const std::string why = parser->Parse(text);
    const auto tags = parser->GetTags();
    const std::string method = parser->GetUpdateMethod();
    // A refused text leaves nothing behind.
    if (!why.empty() && (!tags.empty() || !method.empty())) __builtin_trap();
    return 0;
}
