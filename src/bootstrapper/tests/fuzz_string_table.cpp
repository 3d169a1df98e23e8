// Any bytes given as STRINGS.BIN are either refused or read within bounds.
#include "bootstrapper/string_table.h"

#include <cstddef>
#include <cstdint>

// Stops at bytes that Load refuses; otherwise each locale the table lists is selected and used.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Bootstrapper::StringTable table;
    if (!table.Load({data, size})) {
        return 0;
    }
    for (const auto& tag : table.GetLocaleList()) {
        table.SetLocale(tag);
        table.Lookup("Btn_Cancel");
        table.FormatByteSize(1234567);
        table.GetLocaleFont(tag);
    }
    // These calls run whatever the table lists, so tags and keys it may lack are tried too.
    table.SetLocale("ptPT");
    table.SelectInitialLocale(0x0816);
    table.FindLocale("zzzz");
    table.Format("Installing_App", {42ll});
    return 0;
}
