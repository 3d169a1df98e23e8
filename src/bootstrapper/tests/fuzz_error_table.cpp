// Any bytes given as an error-text table are either refused or read within
// bounds.
#include "bootstrapper/error_string_table.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Passes the bytes to Validate first and builds a table only from those it accepts. A tag without
// a block leaves the selection as it was, and the codes are looked up all the same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string reason;
    if (!Bootstrapper::ErrorStringTable::Validate({data, size}, reason)) {
        return 0;
    }
    Bootstrapper::ErrorStringTable table({data, size});
    for (const char* tag : {"enUS", "deDE", "ptPT", "zz"}) {
        if (auto block = table.FindLocaleBlock(tag)) {
            table.SetCurrentBlock(*block);
        }
        for (std::uint32_t code : {0u, 1u, 12u, 1001u, 2600u, 0xFFFFFFFFu}) {
            if (const char* message = table.GetMessage(code)) {
                // Reads the message up to its terminator; the volatile store keeps that read from
                // being dropped.
                volatile std::size_t length = std::strlen(message);
                (void)length;
            }
        }
    }
    return 0;
}
