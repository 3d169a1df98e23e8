#include "ui/accessibility.h"

namespace accessibility {

class ScreenProvider {};

ProviderRegistry& ProviderRegistry::Instance() {
    static ProviderRegistry registry;
    return registry;
}

std::shared_ptr<ScreenProvider> ProviderRegistry::GetScreenProvider() const { return screen_; }

void ProviderRegistry::SetScreenProvider(std::shared_ptr<ScreenProvider> provider) { screen_ = std::move(provider); }

void ProviderRegistry::ReleaseScreenProvider() { screen_.reset(); }

void CreateScreenProvider(ui::Screen*) {}

void RaiseRangeValueChanged(ui::Layer*) {}

void RaiseWindowClosed() {}

}  // namespace accessibility
