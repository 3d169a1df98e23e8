// Screen descriptions into the builder, then localized and painted: a broken
// description gives an empty or partial screen or json::Exception, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/screen_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = [] {
        ui::RegisterEmbeddedFonts();
        ui::TextResolver = [](const std::string& key) { return key; };
        ui::ImageNameResolver = ui::TextResolver;
        ui::LogLine = [](int, const std::string&) {};
        return true;
    }();
    (void)ready;
    ui::Screen screen("screen.fuzz");
    try {
        ui::BuildScreenWidgets(screen, std::string(reinterpret_cast<const char*>(data), size));
    } catch (const json::Exception&) {
        return 0;
    }
    screen.Localize();
    platform::Surface canvas(200, 120);
    screen.Paint(canvas);
    screen.MouseMove(10, 10);
    screen.MouseDown(10, 10);
    screen.MouseUp(12, 12);
    screen.KeyDown(ui::KEY_TAB, 0);
    screen.KeyDown(ui::KEY_DOWN, 0);
    screen.KeyUp(ui::KEY_SPACE, 0);
    screen.Paint(canvas);
    return 0;
}
