/*
 * Makes the user interface readable and operable by UI Automation clients such as screen readers.
 * CreateProvider and CreateScreenProvider wrap a widget or a screen in a reference-counted
 * provider and hand it to ProviderRegistry, which owns one reference and serves as the lookup that
 * navigation, hit testing, focus queries and events go through. Client requests arrive at the
 * provider methods, which read or change the live widget and notify the window; changes in the
 * interface travel the other way through the Raise functions to the hooks in Clients(). The window
 * pointer, the client hooks and the registry are process-wide state. A provider can outlive its
 * widget or screen, so methods check for a missing one and answer with an error code instead.
 */
#include "ui/accessibility.h"

#include "platform/process.h"
#include "ui/drawing.h"
#include "ui/selection.h"
#include "ui/widgets.h"

namespace accessibility {

namespace {

// Source of runtime ids. The post-increment in the BaseProvider constructor gives the first
// provider 1, the next 2, and so on; being atomic, it never gives two threads the same number.
std::atomic<int>& RuntimeIds() {
    static std::atomic<int> next{1};
    return next;
}

// Null until SetWindow is called. Each method loads the pointer once into a local and tests that
// copy, so the test and the use see the same value.
std::atomic<WindowAccess*>& Window() {
    static std::atomic<WindowAccess*> window{nullptr};
    return window;
}

// Writes a plain value through an out pointer, turning a null pointer into E_INVALIDARG so that
// one-line getters need no check of their own.
template <typename T>
HRESULT Put(T* out, T value) {
    if (!out) return E_INVALIDARG;
    *out = value;
    return S_OK;
}

// An element out pointer with an added reference (null stays null).
HRESULT Hand(BaseProvider* provider, BaseProvider** out) {
    if (!out) return E_INVALIDARG;
    // The reference is added only after the out pointer has passed its check, so a failed call
    // leaves no reference behind that nobody would release.
    if (provider) provider->AddRef();
    *out = provider;
    return S_OK;
}

// Returns a borrowed pointer: no reference is added. Pass it through Hand before giving it to a
// client. Null means no widget or a widget without a provider.
BaseProvider* ProviderOf(ui::Layer* widget) {
    return widget ? ProviderRegistry::Instance().Find(widget) : nullptr;
}

// For a radio-button panel, the radio button that has its focus.
ui::Layer* FocusTarget(ui::Layer* widget) {
    // A null widget fails the cast and is returned as null. A panel with nothing focused may also
    // yield null, which ProviderOf accepts.
    if (auto* panel = dynamic_cast<ui::RadioButtonPanel*>(widget)) return panel->selector.focus.GetFocused();
    return widget;
}

}  // namespace

// Decodes UTF-8 by hand and never fails: a malformed sequence becomes U+FFFD and decoding goes on
// after it. Empty input gives an empty string.
std::u16string ToUtf16(const std::string& utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char b = static_cast<unsigned char>(utf8[i]);
        char32_t c = 0xFFFD;
        // The lead byte's high bits give the sequence length. Zero marks a byte that can't start a
        // sequence, such as a stray continuation byte 0x80 to 0xBF.
        std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        // Also catches a sequence cut off by the end of the string, so the loop below can't read
        // past it. One byte is consumed and c keeps its preset U+FFFD.
        if (n == 0 || i + n > utf8.size()) {
            ++i;
        } else {
            // Keeps only the payload bits of the lead byte. Each continuation byte then adds six
            // more: F0 9F 98 80 goes 0, 0x1F, 0x7D8, 0x1F600.
            c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
            bool ok = true;
            for (std::size_t k = 1; k < n; ++k) {
                const unsigned char t = static_cast<unsigned char>(utf8[i + k]);
                if ((t & 0xC0) != 0x80) ok = false;
                c = (c << 6) | (t & 0x3F);
            }
            if (!ok || c > 0x10FFFF) c = 0xFFFD;
            // After a bad continuation byte only the lead byte is skipped, so the bytes behind it
            // are read afresh: E2 41 42 gives U+FFFD, 'A', 'B'. A well-formed sequence above
            // 0x10FFFF is skipped whole and gives a single U+FFFD.
            i += ok ? n : 1;
        }
        // Code points beyond 16 bits need a surrogate pair. For U+1F600 the offset is 0xF600; its
        // upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// Stores the pointer without taking ownership. Null is a valid value and makes the screen
// provider's window operations answer E_APPLICATION_EXITING.
void SetWindow(WindowAccess* window) { Window().store(window); }
WindowAccess* GetWindow() { return Window().load(); }

namespace {

// Called after a client has changed a widget through a pattern method, since such a change does
// not come from the window's own input. Does nothing without a window.
void TellWindowWidgetChanged() {
    if (WindowAccess* window = GetWindow()) window->WidgetChanged();
}

}  // namespace

// One shared, modifiable set of hooks. Each hook is tested before it is called, so any of them may
// be left unset.
ClientHooks& Clients() {
    static ClientHooks hooks;
    return hooks;
}

// An unset hook counts as nobody listening. The Raise functions ask this first and so skip the
// provider lookup when no one would receive the event.
bool ClientsAreListening() { return Clients().listening && Clients().listening(); }

namespace {

// The provider is passed on as it is, null included and with no reference added for the hook, so a
// hook must cope with null.
void RaiseEvent(BaseProvider* provider, int eventId) {
    if (Clients().automationEvent) Clients().automationEvent(provider, eventId);
}

// The old value is always sent as an empty Variant, because the callers know only the new state.
void RaiseProperty(BaseProvider* provider, int propertyId, const Variant& value) {
    if (Clients().propertyChanged) Clients().propertyChanged(provider, propertyId, Variant{}, value);
}

}  // namespace

// ComRefCounted

unsigned long ComRefCounted::Release() {
    // The count is kept in a local because no member may be read once the object has deleted
    // itself.
    const long left = --references_;
    if (left == 0) delete this;
    return static_cast<unsigned long>(left);
}

// Last stop of the QueryInterface chain: each class answers for its own interfaces and passes the
// rest to its base. The out pointer is cleared first, so an unsupported interface leaves null
// behind, and a successful query adds a reference that the caller must release.
HRESULT ComRefCounted::QueryInterface(Interface id, void** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (id != Interface::Unknown) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
}

// BaseProvider

BaseProvider::BaseProvider(ui::Screen* screen) : screen_(screen), runtimeId_(RuntimeIds()++) {}

HRESULT BaseProvider::QueryInterface(Interface id, void** out) {
    if (!out) return E_INVALIDARG;
    if (id == Interface::RawElementProviderSimple || id == Interface::RawElementProviderFragment) {
        *out = this;
        AddRef();
        return S_OK;
    }
    return ComRefCounted::QueryInterface(id, out);
}

HRESULT BaseProvider::get_ProviderOptions(int* out) { return Put(out, kProviderOptionsServerSide); }

// A pattern that isn't offered is no error: the result is S_OK with null. An offered one returns
// this same object, since the providers implement their patterns themselves.
HRESULT BaseProvider::GetPatternProvider(int patternId, BaseProvider** out) {
    return Hand(OffersPattern(patternId) ? this : nullptr, out);
}

// Defaults shared by controls and screens; derived classes answer their own properties first and
// come here for the rest.
HRESULT BaseProvider::GetPropertyValue(int propertyId, Variant* out) {
    if (!out) return E_INVALIDARG;
    switch (propertyId) {
        case property::kProcessId: *out = static_cast<std::int32_t>(platform::process::CurrentProcessId()); break;
        case property::kFrameworkId: *out = ToUtf16("Ostrana"); break;
        case property::kIsKeyboardFocusable:
        case property::kIsControlElement:
        case property::kIsContentElement: *out = true; break;
        // An unknown property succeeds with an empty value, which tells the client that the
        // provider has nothing to say about it.
        default: *out = std::monostate{}; break;
    }
    return S_OK;
}

HRESULT BaseProvider::get_HostRawElementProvider(BaseProvider** out) { return Hand(nullptr, out); }

// kAppendRuntimeId tells UI Automation to combine the number with the id of the host window, so
// the number only has to be unique within this process.
HRESULT BaseProvider::GetRuntimeId(std::vector<std::int32_t>* out) {
    if (!out) return E_INVALIDARG;
    *out = {kAppendRuntimeId, runtimeId_};
    return S_OK;
}

HRESULT BaseProvider::GetEmbeddedFragmentRoots(std::vector<BaseProvider*>* out) {
    if (!out) return E_INVALIDARG;
    out->clear();
    return S_OK;
}

// The root is whichever screen is registered now, not necessarily the one this provider was
// created for. Null if there is none.
HRESULT BaseProvider::get_FragmentRoot(BaseProvider** out) {
    return Hand(ProviderRegistry::Instance().CurrentScreenProvider(), out);
}

// ControlProvider

ControlProvider::ControlProvider(ui::Screen* screen, ui::Layer* widget, int controlType, const char* className)
    : BaseProvider(screen), widget_(widget), controlType_(controlType), className_(className) {}

// Name and automation id share the accessible name, so changing that text also changes the id that
// automation scripts look for. ProgressProvider and ButtonProvider replace single answers and
// leave the others to this method.
HRESULT ControlProvider::GetPropertyValue(int propertyId, Variant* out) {
    if (!out) return E_INVALIDARG;
    if (!widget_) return UIA_E_ELEMENTNOTAVAILABLE;
    switch (propertyId) {
        case property::kControlType: *out = static_cast<std::int32_t>(controlType_); return S_OK;
        case property::kName:
        case property::kAutomationId: *out = ToUtf16(widget_->GetAccessibleName()); return S_OK;
        case property::kClassName: *out = ToUtf16(className_); return S_OK;
        case property::kHasKeyboardFocus: *out = widget_->focused; return S_OK;
        case property::kIsEnabled: *out = true; return S_OK;
        default: return BaseProvider::GetPropertyValue(propertyId, out);
    }
}

// Controls sit directly under the screen by default. RadioButtonProvider overrides this to put its
// panel in between.
HRESULT ControlProvider::ParentOf(BaseProvider** out) {
    return Hand(ProviderRegistry::Instance().CurrentScreenProvider(), out);
}

// Controls are leaves by default, so there is neither a first nor a last child.
// RadioButtonPanelProvider overrides this.
HRESULT ControlProvider::ChildOf(bool, BaseProvider** out) { return Hand(nullptr, out); }

// Parent and child steps go to the overridable ParentOf and ChildOf, while siblings come from the
// order of the screen's widget list. Running off either end yields S_OK with null.
HRESULT ControlProvider::Navigate(NavigateDirection direction, BaseProvider** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!widget_) return UIA_E_ELEMENTNOTAVAILABLE;
    switch (direction) {
        case Parent: return ParentOf(out);
        case FirstChild: return ChildOf(true, out);
        case LastChild: return ChildOf(false, out);
        case NextSibling:
        case PreviousSibling: {
            ui::Screen* screen = OwnerScreen();
            if (!screen) return S_OK;
            const auto& widgets = screen->widgets;
            auto it = std::find(widgets.begin(), widgets.end(), widget_);
            // A widget that isn't directly in the screen's list has no siblings to offer.
            if (it == widgets.end()) return S_OK;
            if (direction == NextSibling) {
                // Widgets without a provider are stepped over. With a label, a plain layer and a
                // button in the list, the label's next sibling is the button.
                for (++it; it != widgets.end(); ++it)
                    if (BaseProvider* p = ProviderOf(*it)) return Hand(p, out);
            } else {
                // The iterator moves back before it is read, so the first element is still visited
                // and nothing before it is touched.
                while (it != widgets.begin())
                    if (BaseProvider* p = ProviderOf(*--it)) return Hand(p, out);
            }
            return S_OK;
        }
    }
    return S_OK;
}

// Override point for controls whose visible size differs from their box. get_BoundingRectangle
// checks widget_ before calling it, so it is used here without a test.
void ControlProvider::Extent(float& width, float& height) {
    width = widget_->w;
    height = widget_->h;
}

HRESULT ControlProvider::get_BoundingRectangle(UiaRect* out) {
    if (!out) return E_INVALIDARG;
    if (!widget_) return UIA_E_ELEMENTNOTAVAILABLE;
    int x = ui::ToInt(widget_->x), y = ui::ToInt(widget_->y);
    // Widget positions are relative to the window, while clients expect screen coordinates. The
    // conversion changes x and y in place; without a window they stay as they are.
    if (WindowAccess* window = GetWindow()) window->ClientToScreen(x, y);
    float width = 0, height = 0;
    Extent(width, height);
    *out = {static_cast<double>(x), static_cast<double>(y), width, height};
    return S_OK;
}

HRESULT ControlProvider::SetFocus() {
    if (!widget_) return UIA_E_ELEMENTNOTAVAILABLE;
    // Goes through the screen's focus list so that the screen's own record of the focus stays
    // right. Without a screen nothing happens and the call still succeeds.
    if (ui::Screen* screen = OwnerScreen()) screen->focus.SetFocus(widget_);
    return S_OK;
}

// The kinds of control

LabelProvider::LabelProvider(ui::Screen* screen, ui::Layer* widget)
    : ControlProvider(screen, widget, control_type::kText, "Label") {}

ButtonProvider::ButtonProvider(ui::Screen* screen, ui::Layer* widget)
    : ControlProvider(screen, widget, control_type::kButton, "Button") {}

// The cast matters: out is a void pointer, so it must hold the address of the IInvokeProvider
// part, which can differ from this. A null out falls through to the base, which rejects it. The
// other controls follow the same pattern.
HRESULT ButtonProvider::QueryInterface(Interface id, void** out) {
    if (out && id == Interface::Invoke) {
        *out = static_cast<IInvokeProvider*>(this);
        AddRef();
        return S_OK;
    }
    return ControlProvider::QueryInterface(id, out);
}

HRESULT ButtonProvider::GetPropertyValue(int propertyId, Variant* out) {
    // Only the enabled state is special for buttons. A null out or a missing widget falls through
    // to the base class, which returns the matching error.
    if (propertyId == property::kIsEnabled && out && Widget()) {
        auto* button = dynamic_cast<ui::Button*>(Widget());
        *out = !button || button->state != ui::Button::STATE_DISABLED;
        return S_OK;
    }
    return ControlProvider::GetPropertyValue(propertyId, out);
}

HRESULT ButtonProvider::Invoke() {
    if (!Widget()) return UIA_E_ELEMENTNOTAVAILABLE;
    Widget()->Activate();
    TellWindowWidgetChanged();
    return S_OK;
}

LinkProvider::LinkProvider(ui::Screen* screen, ui::Layer* widget)
    : ControlProvider(screen, widget, control_type::kHyperlink, "Hyperlink") {}

// The link has two pattern interfaces, each with its own address inside the object. Both branches
// are cast on to void* because the conditional needs one common type.
HRESULT LinkProvider::QueryInterface(Interface id, void** out) {
    if (out && (id == Interface::Invoke || id == Interface::Value)) {
        *out = id == Interface::Invoke ? static_cast<void*>(static_cast<IInvokeProvider*>(this))
                                       : static_cast<void*>(static_cast<IValueProvider*>(this));
        AddRef();
        return S_OK;
    }
    return ControlProvider::QueryInterface(id, out);
}

HRESULT LinkProvider::Invoke() {
    if (!Widget()) return UIA_E_ELEMENTNOTAVAILABLE;
    Widget()->Activate();
    TellWindowWidgetChanged();
    return S_OK;
}

HRESULT LinkProvider::get_Value(std::u16string* out) {
    if (!out) return E_INVALIDARG;
    // The cast yields null both for a missing widget and for one of another type, so the single
    // test below covers both cases.
    auto* link = dynamic_cast<ui::Link*>(Widget());
    if (!link) return UIA_E_ELEMENTNOTAVAILABLE;
    *out = ToUtf16(link->url);
    return S_OK;
}

HRESULT LinkProvider::get_IsReadOnly(bool* out) { return Put(out, true); }

// Starts from the widget's box and then lets MeasureText work out the size from the text and its
// font, so the rectangle fits the words shown.
void LinkProvider::Extent(float& width, float& height) {
    auto* link = dynamic_cast<ui::Link*>(Widget());
    width = Widget()->w;
    height = Widget()->h;
    if (link) ui::MeasureText(link->text, link->drawing_face, link->weight, link->size, link->layout, width, height);
}

CheckboxProvider::CheckboxProvider(ui::Screen* screen, ui::Layer* widget)
    : ControlProvider(screen, widget, control_type::kCheckBox, "Checkbox") {}

HRESULT CheckboxProvider::QueryInterface(Interface id, void** out) {
    if (out && id == Interface::Toggle) {
        *out = static_cast<IToggleProvider*>(this);
        AddRef();
        return S_OK;
    }
    return ControlProvider::QueryInterface(id, out);
}

// Uses the widget's own activation instead of setting the flag, so any effects tied to activation
// happen for clients too.
HRESULT CheckboxProvider::Toggle() {
    if (!Widget()) return UIA_E_ELEMENTNOTAVAILABLE;
    Widget()->Activate();
    TellWindowWidgetChanged();
    return S_OK;
}

HRESULT CheckboxProvider::get_ToggleState(int* out) {
    if (!out) return E_INVALIDARG;
    auto* box = dynamic_cast<ui::Selectable*>(Widget());
    if (!box) return UIA_E_ELEMENTNOTAVAILABLE;
    *out = box->selected ? ToggleOn : ToggleOff;
    return S_OK;
}

void CheckboxProvider::Extent(float& width, float& height) {
    auto* box = dynamic_cast<ui::Selectable*>(Widget());
    width = Widget()->w;
    height = Widget()->h;
    // Without a label there is nothing to measure, and the widget's own box stands.
    if (!box || !box->label) return;
    const ui::Label& label = *box->label;
    float w = label.w, h = label.h;
    ui::MeasureText(label.text, label.drawing_face, label.weight, label.size, label.layout, w, h);
    // Spans from the left edge of the box image to the right end of the measured text: with the
    // image at 100, the label at 130 and 80 of text, the width is 110. The height is that of the
    // taller part.
    width = label.x + w - box->image_box.x;
    height = std::max(h, box->image_box.h);
}

RadioButtonProvider::RadioButtonProvider(ui::Screen* screen, ui::Layer* widget)
    : ControlProvider(screen, widget, control_type::kRadioButton, "Radio Button") {}

HRESULT RadioButtonProvider::QueryInterface(Interface id, void** out) {
    if (out && id == Interface::SelectionItem) {
        *out = static_cast<ISelectionItemProvider*>(this);
        AddRef();
        return S_OK;
    }
    return ControlProvider::QueryInterface(id, out);
}

// Sets the selected state directly, unlike the checkbox, which is activated. AddToSelection is the
// same operation, whether or not the panel allows several selections.
HRESULT RadioButtonProvider::Select() {
    auto* button = dynamic_cast<ui::Selectable*>(Widget());
    if (!button) return UIA_E_ELEMENTNOTAVAILABLE;
    button->SetSelected(true);
    TellWindowWidgetChanged();
    return S_OK;
}

HRESULT RadioButtonProvider::AddToSelection() { return Select(); }

HRESULT RadioButtonProvider::RemoveFromSelection() {
    auto* button = dynamic_cast<ui::Selectable*>(Widget());
    if (!button) return UIA_E_ELEMENTNOTAVAILABLE;
    button->SetSelected(false);
    TellWindowWidgetChanged();
    return S_OK;
}

HRESULT RadioButtonProvider::get_IsSelected(bool* out) {
    if (!out) return E_INVALIDARG;
    auto* button = dynamic_cast<ui::Selectable*>(Widget());
    if (!button) return UIA_E_ELEMENTNOTAVAILABLE;
    *out = button->selected;
    return S_OK;
}

// The parent is the panel that owns the button, not the screen. A button without an owner, or
// whose owner has no provider, reports null.
HRESULT RadioButtonProvider::ParentOf(BaseProvider** out) {
    auto* button = dynamic_cast<ui::RadioButton*>(Widget());
    return Hand(button && button->owner ? ProviderOf(button->owner) : nullptr, out);
}

// The container is the navigation parent. Unlike ParentOf, this reports a missing widget as an
// error instead of a null result.
HRESULT RadioButtonProvider::get_SelectionContainer(BaseProvider** out) {
    if (!out) return E_INVALIDARG;
    if (!Widget()) return UIA_E_ELEMENTNOTAVAILABLE;
    return ParentOf(out);
}

ProgressProvider::ProgressProvider(ui::Screen* screen, ui::Layer* widget)
    : ControlProvider(screen, widget, control_type::kProgressBar, "Progress") {}

HRESULT ProgressProvider::QueryInterface(Interface id, void** out) {
    if (out && id == Interface::RangeValue) {
        *out = static_cast<IRangeValueProvider*>(this);
        AddRef();
        return S_OK;
    }
    return ControlProvider::QueryInterface(id, out);
}

// Gives the bar a fixed automation id, so that scripts can find it even when its accessible name
// changes. The name itself still comes from the base class.
HRESULT ProgressProvider::GetPropertyValue(int propertyId, Variant* out) {
    if (propertyId == property::kAutomationId && out && Widget()) {
        *out = ToUtf16("Progress");
        return S_OK;
    }
    return ControlProvider::GetPropertyValue(propertyId, out);
}

HRESULT ProgressProvider::get_Value(double* out) {
    if (!out) return E_INVALIDARG;
    auto* bar = dynamic_cast<ui::Progress*>(Widget());
    if (!bar) return UIA_E_ELEMENTNOTAVAILABLE;
    *out = bar->percent;
    return S_OK;
}

HRESULT ProgressProvider::get_IsReadOnly(bool* out) { return Put(out, true); }
HRESULT ProgressProvider::get_Maximum(double* out) { return Put(out, 1.0); }
HRESULT ProgressProvider::get_Minimum(double* out) { return Put(out, 0.0); }
HRESULT ProgressProvider::get_LargeChange(double* out) { return Put(out, 0.1); }
HRESULT ProgressProvider::get_SmallChange(double* out) { return Put(out, 0.05); }

RadioButtonPanelProvider::RadioButtonPanelProvider(ui::Screen* screen, ui::Layer* widget)
    : ControlProvider(screen, widget, control_type::kGroup, "Radio Button Panel") {}

HRESULT RadioButtonPanelProvider::QueryInterface(Interface id, void** out) {
    if (out && id == Interface::Selection) {
        *out = static_cast<ISelectionProvider*>(this);
        AddRef();
        return S_OK;
    }
    return ControlProvider::QueryInterface(id, out);
}

// Each provider in the list carries its own reference, which the caller must release. A selected
// item without a provider leaves a null entry, so the list is as long as the selection.
HRESULT RadioButtonPanelProvider::GetSelection(std::vector<BaseProvider*>* out) {
    if (!out) return E_INVALIDARG;
    auto* panel = dynamic_cast<ui::RadioButtonPanel*>(Widget());
    if (!panel) return UIA_E_ELEMENTNOTAVAILABLE;
    out->clear();
    for (ui::Selectable* item : panel->selector.selected) {
        BaseProvider* p = ProviderOf(item);
        if (p) p->AddRef();
        out->push_back(p);
    }
    return S_OK;
}

HRESULT RadioButtonPanelProvider::get_CanSelectMultiple(bool* out) {
    auto* panel = dynamic_cast<ui::RadioButtonPanel*>(Widget());
    // Put is never reached without a panel, so the null out pointer has to be told apart from the
    // missing widget here.
    if (!panel) return out ? UIA_E_ELEMENTNOTAVAILABLE : E_INVALIDARG;
    return Put(out, panel->selector.multiselect);
}

HRESULT RadioButtonPanelProvider::get_IsSelectionRequired(bool* out) { return Put(out, true); }

// Children come from the panel's focus list, not from the screen's widgets. No panel is treated
// like an empty one, and the const reference keeps the list alive until the method returns.
HRESULT RadioButtonPanelProvider::ChildOf(bool first, BaseProvider** out) {
    auto* panel = dynamic_cast<ui::RadioButtonPanel*>(Widget());
    const auto& entries = panel ? panel->selector.focus.Entries() : std::list<ui::FocusList::Entry>{};
    if (entries.empty()) return Hand(nullptr, out);
    return Hand(ProviderOf(first ? entries.front().widget : entries.back().widget), out);
}

// ScreenProvider

ScreenProvider::ScreenProvider(ui::Screen* screen) : BaseProvider(screen) {}

HRESULT ScreenProvider::QueryInterface(Interface id, void** out) {
    if (out && (id == Interface::RawElementProviderFragmentRoot || id == Interface::Window)) {
        *out = id == Interface::Window ? static_cast<void*>(static_cast<IWindowProvider*>(this)) : this;
        AddRef();
        return S_OK;
    }
    return BaseProvider::QueryInterface(id, out);
}

HRESULT ScreenProvider::GetPropertyValue(int propertyId, Variant* out) {
    if (!out) return E_INVALIDARG;
    WindowAccess* window = GetWindow();
    // The window is checked before the screen, so during shutdown clients hear that the
    // application is exiting and not merely that one element is gone.
    if (!window) return E_APPLICATION_EXITING;
    if (!OwnerScreen()) return UIA_E_ELEMENTNOTAVAILABLE;
    switch (propertyId) {
        case property::kControlType: *out = static_cast<std::int32_t>(control_type::kWindow); return S_OK;
        case property::kAutomationId:
        case property::kClassName: *out = ToUtf16("Ostrana Installer Window"); return S_OK;
        case property::kHelpText: *out = ToUtf16(OwnerScreen()->GetAccessibleText()); return S_OK;
        // The property is a 32-bit integer. Win32 window handles have no more than 32 significant
        // bits, so narrowing keeps them usable.
        case property::kNativeWindowHandle: *out = static_cast<std::int32_t>(window->Handle()); return S_OK;
        case property::kName:
        case property::kHasKeyboardFocus:
        case property::kIsEnabled: *out = std::monostate{}; return S_OK;
        default: return BaseProvider::GetPropertyValue(propertyId, out);
    }
}

HRESULT ScreenProvider::get_HostRawElementProvider(BaseProvider** out) {
    // The system's provider of the window itself has no stand-in here.
    return Hand(nullptr, out);
}

// As the root of the tree the screen has no parent or siblings here, so only the two child
// directions give an element.
HRESULT ScreenProvider::Navigate(NavigateDirection direction, BaseProvider** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    ui::Screen* screen = OwnerScreen();
    if (!screen) return UIA_E_ELEMENTNOTAVAILABLE;
    if (direction != FirstChild && direction != LastChild) return S_OK;
    const auto& widgets = screen->widgets;
    if (widgets.empty()) return S_OK;
    BaseProvider* last = nullptr;
    // Looks from the chosen end for the first widget that is visible, has a provider and has a tab
    // order of zero or more. If none qualifies, the result is the provider of the last widget
    // looked at, or null if that one has none.
    for (std::size_t k = 0; k < widgets.size(); ++k) {
        ui::Layer* w = direction == FirstChild ? widgets[k] : widgets[widgets.size() - 1 - k];
        last = ProviderOf(w);
        if (last && w->visible && w->tab_order >= 0) return Hand(last, out);
    }
    return Hand(last, out);
}

HRESULT ScreenProvider::get_BoundingRectangle(UiaRect* out) {
    if (!out) return E_INVALIDARG;
    WindowAccess* window = GetWindow();
    if (!window) return E_APPLICATION_EXITING;
    *out = window->WindowRect();
    return S_OK;
}

HRESULT ScreenProvider::SetFocus() {
    WindowAccess* window = GetWindow();
    if (!window) return E_APPLICATION_EXITING;
    window->Focus();
    return S_OK;
}

HRESULT ScreenProvider::ElementProviderFromPoint(double x, double y, BaseProvider** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    ui::Screen* screen = OwnerScreen();
    if (!screen) return UIA_E_ELEMENTNOTAVAILABLE;
    // Converting a double that doesn't fit an int is undefined, so each coordinate is checked
    // first. NaN fails both comparisons and becomes 0 like any value out of range.
    int cx = x > -1e9 && x < 1e9 ? static_cast<int>(x) : 0, cy = y > -1e9 && y < 1e9 ? static_cast<int>(y) : 0;
    if (WindowAccess* window = GetWindow()) window->ScreenToClient(cx, cy);
    // The topmost visible widget under the point, as the mouse finds it.
    const auto& widgets = screen->widgets;
    // Goes backwards because later widgets lie on top. The first hit decides, even if that widget
    // has no provider and the result is null; a point that hits no widget gives the screen itself.
    for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) {
        ui::Layer* w = *it;
        if (w->visible && w->HitTest(static_cast<float>(cx), static_cast<float>(cy))) return Hand(ProviderOf(w), out);
    }
    return Hand(this, out);
}

HRESULT ScreenProvider::GetFocus(BaseProvider** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    ui::Screen* screen = OwnerScreen();
    if (!screen) return UIA_E_ELEMENTNOTAVAILABLE;
    // A focused radio-button panel answers with the button focused inside it. With nothing focused
    // the result is S_OK and null.
    return Hand(ProviderOf(FocusTarget(screen->focus.GetFocused())), out);
}

// Restores or minimizes only when the window isn't in that state already. Any other state, such as
// maximized, is refused, in line with get_CanMaximize.
HRESULT ScreenProvider::SetVisualState(int state) {
    WindowAccess* window = GetWindow();
    if (!window) return E_APPLICATION_EXITING;
    if (state == VisualNormal) {
        if (window->IsIconic()) window->Restore();
        return S_OK;
    }
    if (state == VisualMinimized) {
        if (!window->IsIconic()) window->Minimize();
        return S_OK;
    }
    return UIA_E_NOTSUPPORTED;
}

HRESULT ScreenProvider::Close() {
    WindowAccess* window = GetWindow();
    if (!window) return E_APPLICATION_EXITING;
    window->PostClose();
    return S_OK;
}

HRESULT ScreenProvider::get_CanMaximize(bool* out) { return Put(out, false); }
HRESULT ScreenProvider::get_CanMinimize(bool* out) { return Put(out, true); }
HRESULT ScreenProvider::get_IsModal(bool* out) { return Put(out, false); }
HRESULT ScreenProvider::get_IsTopmost(bool* out) { return Put(out, true); }

HRESULT ScreenProvider::get_WindowVisualState(int* out) {
    WindowAccess* window = GetWindow();
    // Without a window the state reads as normal; that the window is gone shows in
    // get_WindowInteractionState instead.
    return Put(out, window && window->IsIconic() ? static_cast<int>(VisualMinimized) : static_cast<int>(VisualNormal));
}

HRESULT ScreenProvider::get_WindowInteractionState(int* out) {
    return Put(out, GetWindow() ? static_cast<int>(InteractionReadyForUserInteraction)
                                : static_cast<int>(InteractionClosing));
}

HRESULT ScreenProvider::Move(double x, double y) {
    WindowAccess* window = GetWindow();
    if (!window) return E_APPLICATION_EXITING;
    // Same range check as in ElementProviderFromPoint, for each coordinate alone: a NaN x moves
    // the window to 0 horizontally and leaves y as requested.
    window->MoveTo(x > -1e9 && x < 1e9 ? static_cast<int>(x) : 0, y > -1e9 && y < 1e9 ? static_cast<int>(y) : 0);
    return S_OK;
}

HRESULT ScreenProvider::get_CanMove(bool* out) { return Put(out, true); }
HRESULT ScreenProvider::get_CanResize(bool* out) { return Put(out, false); }
HRESULT ScreenProvider::get_CanRotate(bool* out) { return Put(out, false); }

// Registry

ProviderRegistry& ProviderRegistry::Instance() {
    static auto* registry = new ProviderRegistry;  // never destroyed: widgets may outlive statics
    return *registry;
}

// Takes over the caller's reference without adding one, so the caller must not release it. An
// earlier provider for the same widget loses the registry's reference, and a null provider just
// removes the entry.
void ProviderRegistry::Register(ui::Layer* widget, ControlProvider* provider) {
    if (auto it = providers_.find(widget); it != providers_.end()) {
        it->second->Release();
        providers_.erase(it);
    }
    if (provider) providers_[widget] = provider;
}

// Borrowed result, valid only while the entry stays registered. Use Lookup to keep the provider
// longer.
ControlProvider* ProviderRegistry::Find(ui::Layer* widget) const {
    auto it = providers_.find(widget);
    return it == providers_.end() ? nullptr : it->second;
}

// The added reference belongs to the caller, who must release it.
ControlProvider* ProviderRegistry::Lookup(ui::Layer* widget) const {
    ControlProvider* p = Find(widget);
    if (p) p->AddRef();
    return p;
}

// Unknown widgets are ignored, so this can be called for widgets that never got a provider, and
// more than once.
void ProviderRegistry::Unregister(ui::Layer* widget) {
    auto it = providers_.find(widget);
    if (it == providers_.end()) return;
    // Detached before the reference is dropped: a client may still hold the provider, and it must
    // not reach a widget that is going away.
    it->second->DetachWidget();
    it->second->Release();
    providers_.erase(it);
}

// Adds a reference for the caller to release; null if no screen is registered.
ScreenProvider* ProviderRegistry::GetScreenProvider() const {
    if (screen_) screen_->AddRef();
    return screen_;
}

// Takes over the caller's reference, as Register does, and lets go of the previous provider first.
void ProviderRegistry::SetScreenProvider(ScreenProvider* provider) {
    if (provider == screen_) {
        if (provider) provider->Release();  // the caller's reference: one is kept already
        return;
    }
    ReleaseScreenProvider();
    screen_ = provider;
}

void ProviderRegistry::ReleaseScreenProvider() {
    if (!screen_) return;
    // Clients may keep the old provider alive, so it is cut off from its screen first. The member
    // is reset before Release, so the registry never points to a provider that may just have been
    // deleted.
    screen_->ClearScreen();
    ScreenProvider* old = screen_;
    screen_ = nullptr;
    old->Release();
}

// Functions

void CreateProvider(ui::Layer* widget, ui::Screen* screen) {
    if (!widget) return;
    ControlProvider* provider = nullptr;
    // The widget's type decides which patterns clients will see. Status texts are presented as
    // plain labels.
    switch (widget->GetType()) {
        case ui::TYPE_LABEL:
        case ui::TYPE_STATUS: provider = new LabelProvider(screen, widget); break;
        case ui::TYPE_BUTTON: provider = new ButtonProvider(screen, widget); break;
        case ui::TYPE_CHECKBOX: provider = new CheckboxProvider(screen, widget); break;
        case ui::TYPE_PROGRESS: provider = new ProgressProvider(screen, widget); break;
        case ui::TYPE_LINK: provider = new LinkProvider(screen, widget); break;
        case ui::TYPE_RADIOBUTTON: provider = new RadioButtonProvider(screen, widget); break;
        case ui::TYPE_RADIOBUTTONPANEL: provider = new RadioButtonPanelProvider(screen, widget); break;
        // Other types get no provider; lookups for them return null and sibling navigation steps
        // over them.
        default: return;
    }
    // The reference that comes with new passes to the registry here, so there is no Release in
    // this function.
    ProviderRegistry::Instance().Register(widget, provider);
}

void UnregisterProvider(ui::Layer* widget) { ProviderRegistry::Instance().Unregister(widget); }

void CreateScreenProvider(ui::Screen* screen) {
    ProviderRegistry& registry = ProviderRegistry::Instance();
    // Must come before the release below, while the old provider is still registered and can be
    // named as the source. For the very first screen the source is null.
    if (ClientsAreListening()) RaiseEvent(registry.CurrentScreenProvider(), event::kWindowClosed);
    registry.ReleaseScreenProvider();
    auto* provider = new ScreenProvider(screen);
    registry.SetScreenProvider(provider);
    if (ClientsAreListening()) {
        // Clients first learn of the new window, then that it has the focus, and last which
        // control inside it is focused.
        RaiseEvent(provider, event::kWindowOpened);
        RaiseEvent(provider, event::kFocusChanged);
        RaiseEvent(screen ? ProviderOf(FocusTarget(screen->focus.GetFocused())) : nullptr, event::kFocusChanged);
    }
}

// For a radio-button panel the event names the focused button inside, matching what
// ScreenProvider::GetFocus would answer.
void RaiseFocusChanged(ui::Layer* widget) {
    if (!ClientsAreListening()) return;
    RaiseEvent(ProviderOf(FocusTarget(widget)), event::kFocusChanged);
}

void RaiseRangeValueChanged(ui::Layer* widget) {
    if (!ClientsAreListening()) return;
    auto* bar = dynamic_cast<ui::Progress*>(widget);
    // Sends the same number that ProgressProvider::get_Value returns. A widget that isn't a
    // progress bar is reported as 0.0.
    RaiseProperty(ProviderOf(widget), property::kRangeValueValue, bar ? bar->percent : 0.0);
}

void RaiseToggleStateChanged(ui::Layer* widget) {
    if (!ClientsAreListening()) return;
    auto* box = dynamic_cast<ui::Selectable*>(widget);
    // 1 and 0 are UI Automation's values for on and off. A widget that can't be selected counts as
    // off.
    RaiseProperty(ProviderOf(widget), property::kToggleState, static_cast<std::int32_t>(box && box->selected ? 1 : 0));
}

// Reads the registered provider but leaves it in place, so call this before the screen provider is
// released, or the event has no source.
void RaiseWindowClosed() {
    if (ClientsAreListening()) RaiseEvent(ProviderRegistry::Instance().CurrentScreenProvider(), event::kWindowClosed);
}

}  // namespace accessibility
