#pragma once
// Accessibility providers of the screens and their widgets: the registry
// that maps widgets to providers and keeps the current screen's provider,
// and the events the widgets and the controller raise.

#include <memory>

namespace ui {
class Layer;
class Screen;
}  // namespace ui

namespace accessibility {

class ScreenProvider;

class ProviderRegistry {
public:
    static ProviderRegistry& Instance();

    // The current screen provider (a counted reference), or null.
    std::shared_ptr<ScreenProvider> GetScreenProvider() const;
    void SetScreenProvider(std::shared_ptr<ScreenProvider> provider);
    // Detaches the screen provider from the window and releases it.
    void ReleaseScreenProvider();

private:
    std::shared_ptr<ScreenProvider> screen_;
};

// Builds the screen's provider and makes it current.
void CreateScreenProvider(ui::Screen* screen);
// RangeValue.Value change of a progress widget, when clients listen.
void RaiseRangeValueChanged(ui::Layer* widget);
// The window-closed event on the screen provider, when clients listen.
void RaiseWindowClosed();

}  // namespace accessibility
