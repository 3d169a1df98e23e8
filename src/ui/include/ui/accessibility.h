/*
 * Lets an accessibility client read and operate the widgets through COM-style, reference-counted
 * providers. BaseProvider holds the owning screen and a fixed runtime id, ControlProvider adds the
 * widget, and the classes below it add pattern interfaces where the control offers them. A client
 * starts at the screen provider, reaches controls with Navigate or a screen point, asks
 * GetPatternProvider for a pattern and then QueryInterface for the interface to call. The registry
 * holds one reference of its own per provider, while clients may hold more, so a provider can
 * outlive its widget or screen. For that reason the widget and screen pointers can be cleared, and
 * code that follows them has to test for null first.
 */
#pragma once
// Accessibility providers: the screen provider (root of the fragment tree and
// the window's element) and one control provider per widget a user can read
// or use, with the properties, navigation and control patterns a screen
// reader asks for. A process-wide registry maps widgets to providers and
// holds the current screen provider. The automation core is a small stand-in:
// a client installs itself (ClientHooks) to listen for events, and calls the
// providers directly.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace ui {
class Layer;
class Screen;
}  // namespace ui

namespace accessibility {

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
// The cast is needed because the literal does not fit a signed 32-bit value: 0x80004002 becomes
// -2147467262. Failure codes are therefore negative, and a test for success is a test for zero or
// more.
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_APPLICATION_EXITING = static_cast<HRESULT>(0x8000001A);
inline constexpr HRESULT UIA_E_ELEMENTNOTAVAILABLE = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT UIA_E_NOTSUPPORTED = static_cast<HRESULT>(0x80040204);

namespace property {
// These ids are UI Automation's own numbers, which a client passes in from outside, so they cannot
// be renumbered. The same goes for the control type, pattern and event ids below.
inline constexpr int kProcessId = 30002, kControlType = 30003, kName = 30005, kHasKeyboardFocus = 30008,
                     kIsKeyboardFocusable = 30009, kIsEnabled = 30010, kAutomationId = 30011, kClassName = 30012,
                     kHelpText = 30013, kIsControlElement = 30016, kIsContentElement = 30017,
                     kNativeWindowHandle = 30020, kFrameworkId = 30024, kRangeValueValue = 30047,
                     kToggleState = 30086;
}
namespace control_type {
inline constexpr int kButton = 50000, kCheckBox = 50002, kHyperlink = 50005, kProgressBar = 50012,
                     kRadioButton = 50013, kText = 50020, kGroup = 50026, kWindow = 50032;
}
namespace pattern {
inline constexpr int kInvoke = 10000, kSelection = 10001, kValue = 10002, kRangeValue = 10003, kWindow = 10009,
                     kSelectionItem = 10010, kToggle = 10015, kTransform = 10016;
}
namespace event {
inline constexpr int kFocusChanged = 20005, kWindowOpened = 20016, kWindowClosed = 20017;
}
inline constexpr int kProviderOptionsServerSide = 2;
// In UI Automation, a runtime id that begins with this value is completed by the core with the
// part that identifies the host window. The provider's own number then only has to be unique
// within its window.
inline constexpr int kAppendRuntimeId = 3;
// The object id with which UI Automation asks a window for its root provider, in the parameter of
// the WM_GETOBJECT message.
inline constexpr long kRootObjectId = -25;

// VARIANT: empty, VT_I4, VT_R8, VT_BOOL, VT_BSTR (UTF-16).
using Variant = std::variant<std::monostate, std::int32_t, double, bool, std::u16string>;

// The order follows UI Automation's own enumeration, so the values must stay as they are. The
// enumerators are unscoped and land directly in this namespace, where a new name such as Parent
// would clash.
enum NavigateDirection { Parent = 0, NextSibling = 1, PreviousSibling = 2, FirstChild = 3, LastChild = 4 };
// Takes the place of COM interface ids in QueryInterface. It is scoped, so entries such as Window
// and Toggle do not collide with other names in the namespace.
enum class Interface {
    Unknown, RawElementProviderSimple, RawElementProviderFragment, RawElementProviderFragmentRoot,
    Invoke, Value, Toggle, SelectionItem, RangeValue, Selection, Window, Transform,
};
// Position and size, not two corners: an element that spans 100 to 180 across has left 100 and
// width 80.
struct UiaRect {
    double left = 0, top = 0, width = 0, height = 0;
};
enum WindowVisualState { VisualNormal = 0, VisualMaximized = 1, VisualMinimized = 2 };
// UI Automation's numbering has a running state at 0, so the values used here start at 1.
enum WindowInteractionState { InteractionClosing = 1, InteractionReadyForUserInteraction = 2 };
// UI Automation also knows an indeterminate state, 2. It has no counterpart here because a
// widget's selection is a plain bool.
enum ToggleState { ToggleOff = 0, ToggleOn = 1 };

// IUnknown: an atomic count from 1; the last Release frees the object.
class ComRefCounted {
public:
    ComRefCounted() = default;
    // A copy would be a second object with its own count, while the holders of references still
    // point at the first, so copying is ruled out.
    ComRefCounted(const ComRefCounted&) = delete;
    ComRefCounted& operator=(const ComRefCounted&) = delete;
    // The pre-increment of the atomic yields the new count in one step, so two threads that add
    // references at once get different results and neither is lost.
    unsigned long AddRef() { return static_cast<unsigned long>(++references_); }
    unsigned long Release();
    // The result is untyped, and a class with several bases has a different address for each of
    // them. An override must convert to the requested interface before storing the pointer, and
    // the caller must cast it back to exactly that type. By COM's rule a successful query also
    // adds a reference, which the caller releases.
    virtual HRESULT QueryInterface(Interface id, void** out);

protected:
    // Protected, so outside code can neither delete a provider nor put one on the stack; Release
    // is the way out. Virtual, so that deletion through this base also destroys the derived parts.
    virtual ~ComRefCounted() = default;

private:
    // Starts at 1 because the creator already owns a reference. For example: creation 1, Register
    // takes that one over, Lookup makes it 2, the caller's Release brings it back to 1, and
    // Unregister's release makes it 0 and frees the object.
    std::atomic<long> references_{1};
};

class BaseProvider;

// The pattern interfaces have no reference count and no virtual destructor of their own. The
// object behind one lives by the count in ComRefCounted, so it must not be deleted through such a
// pointer.
class IInvokeProvider {
public:
    virtual HRESULT Invoke() = 0;
};
class IValueProvider {
public:
    virtual HRESULT SetValue(const std::u16string& value) = 0;
    virtual HRESULT get_Value(std::u16string* out) = 0;
    virtual HRESULT get_IsReadOnly(bool* out) = 0;
};
class IToggleProvider {
public:
    virtual HRESULT Toggle() = 0;
    virtual HRESULT get_ToggleState(int* out) = 0;
};
class ISelectionItemProvider {
public:
    virtual HRESULT Select() = 0;
    virtual HRESULT AddToSelection() = 0;
    virtual HRESULT RemoveFromSelection() = 0;
    virtual HRESULT get_IsSelected(bool* out) = 0;
    virtual HRESULT get_SelectionContainer(BaseProvider** out) = 0;
};
// SetValue and get_IsReadOnly also occur in IValueProvider, with a different value type. A class
// that derived from both would implement the two get_IsReadOnly methods with a single override.
class IRangeValueProvider {
public:
    virtual HRESULT SetValue(double value) = 0;
    virtual HRESULT get_Value(double* out) = 0;
    virtual HRESULT get_IsReadOnly(bool* out) = 0;
    virtual HRESULT get_Maximum(double* out) = 0;
    virtual HRESULT get_Minimum(double* out) = 0;
    virtual HRESULT get_LargeChange(double* out) = 0;
    virtual HRESULT get_SmallChange(double* out) = 0;
};
class ISelectionProvider {
public:
    // One element per selected entry, each with an added reference (null
    // where the entry has no provider).
    virtual HRESULT GetSelection(std::vector<BaseProvider*>* out) = 0;
    virtual HRESULT get_CanSelectMultiple(bool* out) = 0;
    virtual HRESULT get_IsSelectionRequired(bool* out) = 0;
};
class IWindowProvider {
public:
    virtual HRESULT SetVisualState(int state) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT WaitForInputIdle(int milliseconds, bool* out) = 0;
    virtual HRESULT get_CanMaximize(bool* out) = 0;
    virtual HRESULT get_CanMinimize(bool* out) = 0;
    virtual HRESULT get_IsModal(bool* out) = 0;
    virtual HRESULT get_WindowVisualState(int* out) = 0;
    virtual HRESULT get_WindowInteractionState(int* out) = 0;
    virtual HRESULT get_IsTopmost(bool* out) = 0;
};
class ITransformProvider {
public:
    virtual HRESULT Move(double x, double y) = 0;
    virtual HRESULT Resize(double width, double height) = 0;
    virtual HRESULT Rotate(double degrees) = 0;
    virtual HRESULT get_CanMove(bool* out) = 0;
    virtual HRESULT get_CanResize(bool* out) = 0;
    virtual HRESULT get_CanRotate(bool* out) = 0;
};

// What the providers need of the window (the window installs it once made).
class WindowAccess {
public:
    virtual ~WindowAccess() = default;
    virtual std::intptr_t Handle() const = 0;
    // Converts in place: x and y hold client coordinates on entry and screen coordinates on
    // return, so a caller that still needs the old values copies them first.
    virtual void ClientToScreen(int& x, int& y) const = 0;
    virtual void ScreenToClient(int& x, int& y) const = 0;
    virtual UiaRect WindowRect() const = 0;
    virtual bool IsIconic() const = 0;
    virtual void Minimize() = 0;
    virtual void Restore() = 0;
    virtual void MoveTo(int x, int y) = 0;
    virtual void PostClose() = 0;
    virtual void Focus() = 0;
    // A pattern changed a widget: the window draws it, and runs what its
    // handler started, soon (any thread).
    virtual void WidgetChanged() {}
};
// The pointer is plain and carries no ownership, so the installed object has to stay alive as long
// as GetWindow can hand it out.
void SetWindow(WindowAccess* window);
WindowAccess* GetWindow();

// The automation core's side: whether clients listen, and where the raised
// events go. Empty hooks: nobody listens.
struct ClientHooks {
    // Calling an empty std::function throws std::bad_function_call, so each hook has to be tested
    // before it is called.
    std::function<bool()> listening;
    std::function<void(BaseProvider* provider, int eventId)> automationEvent;
    std::function<void(BaseProvider* provider, int propertyId, const Variant& oldValue, const Variant& newValue)>
        propertyChanged;
};
// Returns a modifiable reference: a client starts listening by assigning the fields and stops by
// emptying them.
ClientHooks& Clients();
bool ClientsAreListening();

// IRawElementProviderSimple and IRawElementProviderFragment.
class BaseProvider : public ComRefCounted {
public:
    explicit BaseProvider(ui::Screen* screen);
    HRESULT QueryInterface(Interface id, void** out) override;

    HRESULT get_ProviderOptions(int* out);
    // The result is typed as the base provider, not as the pattern interface. It is the same
    // object, so the caller still has to query it for the interface that belongs to patternId.
    virtual HRESULT GetPatternProvider(int patternId, BaseProvider** out);
    virtual HRESULT GetPropertyValue(int propertyId, Variant* out);
    // In UI Automation only an element that stands for a native window has a host provider, hence
    // the override in ScreenProvider.
    virtual HRESULT get_HostRawElementProvider(BaseProvider** out);
    HRESULT GetRuntimeId(std::vector<std::int32_t>* out);
    // By UI Automation's convention, the end of the tree in some direction is a success with a
    // null result, not an error.
    virtual HRESULT Navigate(NavigateDirection direction, BaseProvider** out) = 0;
    virtual HRESULT get_BoundingRectangle(UiaRect* out) = 0;
    HRESULT GetEmbeddedFragmentRoots(std::vector<BaseProvider*>* out);
    virtual HRESULT SetFocus() = 0;
    HRESULT get_FragmentRoot(BaseProvider** out);

    int RuntimeId() const { return runtimeId_; }
    ui::Screen* OwnerScreen() const { return screen_; }
    // Cuts the link when the screen goes away while clients still hold references. From then on
    // OwnerScreen gives null.
    void ClearScreen() { screen_ = nullptr; }

protected:
    // The pattern ids the class offers; GetPatternProvider hands out itself.
    virtual bool OffersPattern(int patternId) const { return false; }

private:
    ui::Screen* screen_;
    // Constant for the provider's whole life, even after its widget is detached, so a client can
    // tell whether two answers concern the same element.
    const int runtimeId_;
};

class ControlProvider : public BaseProvider {
public:
    ControlProvider(ui::Screen* screen, ui::Layer* widget, int controlType, const char* className);
    HRESULT GetPropertyValue(int propertyId, Variant* out) override;
    HRESULT Navigate(NavigateDirection direction, BaseProvider** out) override;
    HRESULT get_BoundingRectangle(UiaRect* out) override;
    HRESULT SetFocus() override;

    ui::Layer* Widget() const { return widget_; }
    // Leaves the provider alive but without a widget. Methods that read the widget must test
    // Widget() before they use it; UIA_E_ELEMENTNOTAVAILABLE is UI Automation's answer for an
    // element that is gone.
    void DetachWidget() { widget_ = nullptr; }

protected:
    // ParentOf and ChildOf are where the tree's shape varies while Navigate stays shared: radio
    // buttons override the first and their panel the second, which puts a panel level between
    // screen and buttons. The two have to agree, because a client that goes down to a child
    // expects Parent to lead back.
    virtual HRESULT ParentOf(BaseProvider** out);
    virtual HRESULT ChildOf(bool first, BaseProvider** out);
    // Width and height the element covers (the widget's by default).
    virtual void Extent(float& width, float& height);

private:
    ui::Layer* widget_;
    const int controlType_;
    // Only the pointer is kept, so the text must outlive the provider; a string literal does.
    const char* className_;
};

// Inherits OffersPattern's default of false, so a label can be read and navigated to but offers
// nothing to operate.
class LabelProvider : public ControlProvider {
public:
    LabelProvider(ui::Screen* screen, ui::Layer* widget);
};

class ButtonProvider : public ControlProvider, public IInvokeProvider {
public:
    ButtonProvider(ui::Screen* screen, ui::Layer* widget);
    HRESULT QueryInterface(Interface id, void** out) override;
    HRESULT GetPropertyValue(int propertyId, Variant* out) override;
    HRESULT Invoke() override;

protected:
    // Has to match QueryInterface: an id accepted here promises an interface that the same object
    // then hands out.
    bool OffersPattern(int patternId) const override { return patternId == pattern::kInvoke; }
};

class LinkProvider : public ControlProvider, public IInvokeProvider, public IValueProvider {
public:
    LinkProvider(ui::Screen* screen, ui::Layer* widget);
    HRESULT QueryInterface(Interface id, void** out) override;
    HRESULT Invoke() override;
    // Refuses without looking at the value, so a client can read a link's value but not change it.
    HRESULT SetValue(const std::u16string& value) override { return UIA_E_NOTSUPPORTED; }
    HRESULT get_Value(std::u16string* out) override;
    HRESULT get_IsReadOnly(bool* out) override;

protected:
    bool OffersPattern(int patternId) const override {
        return patternId == pattern::kInvoke || patternId == pattern::kValue;
    }
    // Replaces the default of the widget's own size; a Link also carries an image_box apart from
    // its w and h.
    void Extent(float& width, float& height) override;
};

class CheckboxProvider : public ControlProvider, public IToggleProvider {
public:
    CheckboxProvider(ui::Screen* screen, ui::Layer* widget);
    HRESULT QueryInterface(Interface id, void** out) override;
    HRESULT Toggle() override;
    HRESULT get_ToggleState(int* out) override;

protected:
    bool OffersPattern(int patternId) const override { return patternId == pattern::kToggle; }
    void Extent(float& width, float& height) override;
};

// Forms a pair with RadioButtonPanelProvider: the button answers for its own state and names its
// container, the panel answers for the selection as a whole.
class RadioButtonProvider : public ControlProvider, public ISelectionItemProvider {
public:
    RadioButtonProvider(ui::Screen* screen, ui::Layer* widget);
    HRESULT QueryInterface(Interface id, void** out) override;
    HRESULT Select() override;
    HRESULT AddToSelection() override;
    HRESULT RemoveFromSelection() override;
    HRESULT get_IsSelected(bool* out) override;
    HRESULT get_SelectionContainer(BaseProvider** out) override;

protected:
    bool OffersPattern(int patternId) const override { return patternId == pattern::kSelectionItem; }
    HRESULT ParentOf(BaseProvider** out) override;
};

class ProgressProvider : public ControlProvider, public IRangeValueProvider {
public:
    ProgressProvider(ui::Screen* screen, ui::Layer* widget);
    HRESULT QueryInterface(Interface id, void** out) override;
    HRESULT GetPropertyValue(int propertyId, Variant* out) override;
    // Progress is only reported to clients, so a value from outside is refused and the widget
    // stays as it is.
    HRESULT SetValue(double value) override { return UIA_E_NOTSUPPORTED; }
    HRESULT get_Value(double* out) override;
    HRESULT get_IsReadOnly(bool* out) override;
    HRESULT get_Maximum(double* out) override;
    HRESULT get_Minimum(double* out) override;
    HRESULT get_LargeChange(double* out) override;
    HRESULT get_SmallChange(double* out) override;

protected:
    bool OffersPattern(int patternId) const override { return patternId == pattern::kRangeValue; }
};

class RadioButtonPanelProvider : public ControlProvider, public ISelectionProvider {
public:
    RadioButtonPanelProvider(ui::Screen* screen, ui::Layer* widget);
    HRESULT QueryInterface(Interface id, void** out) override;
    // The caller must Release each non-null element, otherwise the count of those providers never
    // reaches zero.
    HRESULT GetSelection(std::vector<BaseProvider*>* out) override;
    HRESULT get_CanSelectMultiple(bool* out) override;
    HRESULT get_IsSelectionRequired(bool* out) override;

protected:
    bool OffersPattern(int patternId) const override { return patternId == pattern::kSelection; }
    HRESULT ChildOf(bool first, BaseProvider** out) override;
};

// Has no widget pointer and depends on OwnerScreen alone. After ClearScreen there is no widget
// list left to navigate or search.
class ScreenProvider : public BaseProvider, public IWindowProvider, public ITransformProvider {
public:
    explicit ScreenProvider(ui::Screen* screen);
    HRESULT QueryInterface(Interface id, void** out) override;
    HRESULT GetPropertyValue(int propertyId, Variant* out) override;
    HRESULT get_HostRawElementProvider(BaseProvider** out) override;
    HRESULT Navigate(NavigateDirection direction, BaseProvider** out) override;
    HRESULT get_BoundingRectangle(UiaRect* out) override;
    HRESULT SetFocus() override;

    // IRawElementProviderFragmentRoot
    HRESULT ElementProviderFromPoint(double x, double y, BaseProvider** out);
    HRESULT GetFocus(BaseProvider** out);

    HRESULT SetVisualState(int state) override;
    HRESULT Close() override;
    // Returns without writing to out, so a caller must check the result before it reads the bool.
    HRESULT WaitForInputIdle(int milliseconds, bool* out) override { return UIA_E_NOTSUPPORTED; }
    HRESULT get_CanMaximize(bool* out) override;
    HRESULT get_CanMinimize(bool* out) override;
    HRESULT get_IsModal(bool* out) override;
    HRESULT get_WindowVisualState(int* out) override;
    HRESULT get_WindowInteractionState(int* out) override;
    HRESULT get_IsTopmost(bool* out) override;

    // The position arrives as doubles while WindowAccess::MoveTo takes ints, so fractions cannot
    // be kept.
    HRESULT Move(double x, double y) override;
    // Resize and Rotate fail whatever the arguments; get_CanResize and get_CanRotate are how a
    // client finds out beforehand.
    HRESULT Resize(double width, double height) override { return UIA_E_NOTSUPPORTED; }
    HRESULT Rotate(double degrees) override { return UIA_E_NOTSUPPORTED; }
    HRESULT get_CanMove(bool* out) override;
    HRESULT get_CanResize(bool* out) override;
    HRESULT get_CanRotate(bool* out) override;

protected:
    bool OffersPattern(int patternId) const override { return patternId == pattern::kWindow; }
};

class ProviderRegistry {
public:
    static ProviderRegistry& Instance();

    // Releases and removes the widget's provider, then enters this one (the
    // registry keeps the caller's reference).
    void Register(ui::Layer* widget, ControlProvider* provider);
    // The widget's provider with an added reference, or null.
    ControlProvider* Lookup(ui::Layer* widget) const;
    // The widget's provider without a reference (for the registry's users).
    ControlProvider* Find(ui::Layer* widget) const;
    // The widget is being destroyed: its provider loses it and is released.
    void Unregister(ui::Layer* widget);
    // The current screen provider with an added reference, or null.
    ScreenProvider* GetScreenProvider() const;
    // Borrowed, so it is valid only until the screen provider is replaced or released. Code that
    // keeps the pointer longer uses GetScreenProvider and releases it afterwards.
    ScreenProvider* CurrentScreenProvider() const { return screen_; }
    void SetScreenProvider(ScreenProvider* provider);
    void ReleaseScreenProvider();

private:
    ProviderRegistry() = default;
    // Keyed by address, with one owned reference per entry. An entry must go when its widget is
    // destroyed, since a later widget could be allocated at the same address and would find the
    // old provider.
    std::map<ui::Layer*, ControlProvider*> providers_;
    ScreenProvider* screen_ = nullptr;
};

void CreateProvider(ui::Layer* widget, ui::Screen* screen);
void UnregisterProvider(ui::Layer* widget);
void CreateScreenProvider(ui::Screen* screen);
void RaiseFocusChanged(ui::Layer* widget);
void RaiseRangeValueChanged(ui::Layer* widget);
void RaiseToggleStateChanged(ui::Layer* widget);
// The window-closed event on the current screen provider.
void RaiseWindowClosed();

// Widget text is UTF-8 while providers hand out UTF-16, so lengths differ: a character of two
// bytes becomes one unit, and one of four bytes becomes a pair of two units.
std::u16string ToUtf16(const std::string& utf8);

}  // namespace accessibility
