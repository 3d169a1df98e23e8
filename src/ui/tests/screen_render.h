/*
 * Produces the picture the golden tests compare. Render sets the locale, loads the screen,
 * localizes it, lets FillScreen write the run-time texts and values, and paints into a surface.
 * The order matters: the locale must be set before loading, and FillScreen works on a screen that
 * Localize has already been through.
 */
#pragma once
// Draws a shipped screen with fixture texts, as the controller shows it.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "screen_fixture.h"

namespace golden {

inline std::string Text(const std::string& locale, const std::string& key) {
    return fixture::Resolve(locale, "{" + key + "}");
}

// ASSERT_NE returns from this helper only, so a missing label fails the test but the caller
// carries on. The helper writes text rather than text_key, since localizing is over by then.
inline void SetLabel(ui::Screen& s, const std::string& id, const std::string& text) {
    auto* l = dynamic_cast<ui::Label*>(s.FindWidget(id));
    ASSERT_NE(l, nullptr) << id;
    l->text = text;
}

// percent is a fraction: 0.42 goes with the 42% in the install text.
inline void SetProgress(ui::Screen& s, const std::string& id, double percent) {
    auto* p = dynamic_cast<ui::Progress*>(s.FindWidget(id));
    ASSERT_NE(p, nullptr) << id;
    p->percent = percent;
}

// What the controller writes into each screen while it is shown.
inline void FillScreen(ui::Screen& s, const std::string& name, const std::string& locale) {
    bool ja = locale == "jaJP";
    if (name == "bootstrap") {
        SetLabel(s, "bootstrap_text", Text(locale, "Initializing") + "..");
        SetProgress(s, "bootstrap_progress", 0.35);
    } else if (name == "language") {
        // Language buttons have their locale tag as id.
        auto* b = dynamic_cast<ui::Selectable*>(s.FindWidget(locale));
        ASSERT_NE(b, nullptr);
        b->SetSelected(true);
    } else if (name == "splash") {
        SetLabel(s, "ostr_install_location", "/home/player/Games/Ostrana");
        SetLabel(s, "ostr_install_space",
                 ja ? "必要な容量: 1.2 GB、空き容量: 48.5 GB" : "1.2 GB Required, 48.5 GB Available");
    } else if (name == "install") {
        char buf[256];
        // The table text is the printf format: %d takes 42 and %% prints one percent sign. Longer
        // results are cut to 255 bytes.
        std::snprintf(buf, sizeof buf, Text(locale, "Installing_App").c_str(), 42);
        SetLabel(s, "install_progress_text", buf);
        SetLabel(s, "install_zone_text", Text(locale, "Downloading_Setup"));
        SetProgress(s, "install_progress", 0.42);
    } else if (name == "error") {
        SetLabel(s, "error_text",
                 ja ? "アップデートサービスに接続できませんでした。インターネット接続を確認して、もう一度お試しください。"
                    : "The setup program could not reach the update service. Check your internet connection and "
                      "try again.");
        SetLabel(s, "error_link", Text(locale, "Error_Link_Label") + ": CRVOSRBTS0000005D");
    }
}


// Builds and draws one screen into a frame of the window's size.
inline platform::Surface Render(const std::string& name, const std::string& locale) {
    fixture::UseLocale(locale);
    auto screen = ui::LoadScreen(name);
    // An empty surface tells the caller that nothing was built.
    if (screen->widgets.empty()) return {};
    screen->Localize();
    FillScreen(*screen, name, locale);
    const ui::Layer* first = screen->widgets.front();
    platform::Surface frame(static_cast<int>(first->w), static_cast<int>(first->h));
    screen->Paint(frame);
    return frame;
}

}  // namespace golden

