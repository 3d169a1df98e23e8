// The accessibility providers as a screen reader meets them: a test client
// asks the real window's providers about the shipped screens and records the
// events the window raises (the automation core is a stand-in here; no
// desktop accessibility bus is involved).
#include "gui_fixture.h"

#include "platform/process.h"
#include "ui/accessibility.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Bootstrapper::testing {
namespace {

using namespace accessibility;

// Releases the reference it holds.
struct Ref {
    BaseProvider* p = nullptr;
    Ref() = default;
    // Takes over a reference the caller already owns and adds none, so pass only what was handed
    // out with one, such as the result of Navigate or GetScreenProvider. A null pointer is allowed
    // and releases nothing.
    explicit Ref(BaseProvider* provider) : p(provider) {}
    // A copy would release the same reference a second time.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref()
    {
        if (p) p->Release();
    }
    BaseProvider* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Stands in for a listening screen reader by filling the process-wide hooks and noting what they
// are given. The hooks capture this object, so it clears them on its way out; declared after the
// fixture, it is gone before the fixture closes its window. The noted providers carry no reference
// and serve for comparing addresses, unless the test holds one itself.
struct Client {
    Client()
    {
        Clients().listening = [] { return true; };
        Clients().automationEvent = [this](BaseProvider* p, int id) { events.emplace_back(id, p); };
        // Keeps the new value and drops the old one.
        Clients().propertyChanged = [this](BaseProvider* p, int id, const Variant&, const Variant& value) {
            properties.emplace_back(id, value);
            (void)p;
        };
    }
    ~Client() { Clients() = ClientHooks{}; }
    std::vector<std::pair<int, BaseProvider*>> events;
    std::vector<std::pair<int, Variant>> properties;
};

std::u16string Text(BaseProvider* p, int property)
{
    Variant v;
    EXPECT_EQ(p->GetPropertyValue(property, &v), S_OK);
    return std::holds_alternative<std::u16string>(v) ? std::get<std::u16string>(v) : u"<none>";
}

// Gives -1 when the property holds no 32-bit integer.
int Int(BaseProvider* p, int property)
{
    Variant v;
    EXPECT_EQ(p->GetPropertyValue(property, &v), S_OK);
    return std::holds_alternative<std::int32_t>(v) ? std::get<std::int32_t>(v) : -1;
}

// A property that is not a bool reads as false, so only a true result shows that it was there.
bool Bool(BaseProvider* p, int property)
{
    Variant v;
    EXPECT_EQ(p->GetPropertyValue(property, &v), S_OK);
    return std::holds_alternative<bool>(v) && std::get<bool>(v);
}

// The pointer is borrowed: callers do not release it, and it is null for a widget without a
// provider. A test that also queries an interface releases that one reference through it.
BaseProvider* Of(GuiFixture& f, const char* id) { return ProviderRegistry::Instance().Find(f.Widget(id)); }

// The screen provider comes with a reference, which the Ref gives back. The result is empty once
// the window has closed.
Ref Root() { return Ref(ProviderRegistry::Instance().GetScreenProvider()); }

TEST(GuiAccessibility, EachKindOfWidgetReportsItsTypeClassAndName)
{
    GuiFixture f;
    f.Tick();
    f.app->OnInstallFormRequested({});
    f.app->ShowScreen("splash");
    struct Case {
        const char* id;
        int controlType;
        const char16_t* className;
    };
    const Case cases[] = {
        {"install_button", control_type::kButton, u"Button"},
        {"ostr_runonstartup_checkbox", control_type::kCheckBox, u"Checkbox"},
        {"ostr_install_location", control_type::kText, u"Label"},
        {"install_header", control_type::kText, u"Label"},
    };
    for (const Case& c : cases) {
        BaseProvider* p = Of(f, c.id);
        ASSERT_NE(p, nullptr) << c.id;
        EXPECT_EQ(Int(p, property::kControlType), c.controlType) << c.id;
        EXPECT_EQ(Text(p, property::kClassName), c.className) << c.id;
        EXPECT_EQ(Text(p, property::kFrameworkId), u"Ostrana") << c.id;
        // Variant carries a signed 32-bit integer, so the process id is cast before the
        // comparison.
        EXPECT_EQ(Int(p, property::kProcessId), static_cast<int>(platform::process::CurrentProcessId())) << c.id;
        EXPECT_TRUE(Bool(p, property::kIsControlElement)) << c.id;
    }
    EXPECT_EQ(Text(Of(f, "install_button"), property::kName), u"Continue");
    EXPECT_EQ(Text(Of(f, "ostr_runonstartup_checkbox"), property::kName),
              u"Launch Ostrana when you start your computer");

    Ref root = Root();
    ASSERT_TRUE(root);
    EXPECT_EQ(Int(root.p, property::kControlType), control_type::kWindow);
    EXPECT_EQ(Text(root.p, property::kAutomationId), u"Ostrana Installer Window");
    EXPECT_EQ(Text(root.p, property::kClassName), u"Ostrana Installer Window");
    EXPECT_NE(Int(root.p, property::kNativeWindowHandle), 0);

    f.app->ShowScreen("bootstrap");
    BaseProvider* bar = Of(f, "bootstrap_progress");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(Text(bar, property::kAutomationId), u"Progress");
    EXPECT_EQ(Text(bar, property::kClassName), u"Progress");
    void* range = nullptr;
    // A successful query adds a reference to the provider itself, which the Release at the end of
    // the test balances. The void pointer must be cast to exactly the interface that was asked
    // for.
    ASSERT_EQ(bar->QueryInterface(Interface::RangeValue, &range), S_OK);
    auto* rv = static_cast<IRangeValueProvider*>(range);
    // Each start value differs from the expected one, so a getter that writes nothing fails its
    // check.
    double lo = -1, hi = -1, large = 0, small = 0, value = -1;
    rv->get_Minimum(&lo), rv->get_Maximum(&hi), rv->get_LargeChange(&large), rv->get_SmallChange(&small);
    // The value goes in through the app and is read back after a tick. As a float, 0.42 widens to
    // about 0.41999999, hence the tolerance of 1e-6 where the fixed limits are compared exactly.
    f.app->progress = 0.42f;
    f.Tick();
    rv->get_Value(&value);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 1.0);
    EXPECT_EQ(large, 0.1);
    EXPECT_EQ(small, 0.05);
    EXPECT_NEAR(value, 0.42, 1e-6);
    EXPECT_EQ(rv->SetValue(0.5), UIA_E_NOTSUPPORTED);
    bar->Release();
}

TEST(GuiAccessibility, LanguageButtonsHaveTheirPanelAsParentAndContainer)
{
    GuiFixture f;
    // Set before the first tick, so that this tick brings up the language screen.
    f.app->requestedState = UISTATE_RUNNING_LANGUAGE;
    f.Tick();
    BaseProvider* german = Of(f, "deDE");
    BaseProvider* panel = Of(f, "panel");
    ASSERT_NE(german, nullptr);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(Text(german, property::kName), u"German");
    EXPECT_EQ(Int(german, property::kControlType), control_type::kRadioButton);
    EXPECT_EQ(Text(german, property::kClassName), u"Radio Button");
    EXPECT_EQ(Int(panel, property::kControlType), control_type::kGroup);
    EXPECT_EQ(Text(panel, property::kClassName), u"Radio Button Panel");
    BaseProvider* parent = nullptr;
    ASSERT_EQ(german->Navigate(Parent, &parent), S_OK);
    EXPECT_EQ(parent, panel);
    // Navigate hands out a reference of its own, apart from the one the registry keeps, so each
    // result goes into a Ref.
    Ref parentRef(parent);
    void* item = nullptr;
    ASSERT_EQ(german->QueryInterface(Interface::SelectionItem, &item), S_OK);
    BaseProvider* container = nullptr;
    static_cast<ISelectionItemProvider*>(item)->get_SelectionContainer(&container);
    Ref containerRef(container);
    EXPECT_EQ(container, panel);
    // Selecting through the provider selects the language.
    EXPECT_EQ(static_cast<ISelectionItemProvider*>(item)->Select(), S_OK);
    // Gives back the reference from the SelectionItem query; the registry still keeps the
    // provider, which is compared again below.
    german->Release();
    EXPECT_EQ(StringTable::Instance().GetCurrentLocale(), "deDE");
    void* selection = nullptr;
    ASSERT_EQ(panel->QueryInterface(Interface::Selection, &selection), S_OK);
    std::vector<BaseProvider*> selected;
    static_cast<ISelectionProvider*>(selection)->GetSelection(&selected);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0], german);
    // GetSelection adds a reference for every provider it returns.
    for (auto* p : selected) p->Release();
    bool required = false;
    static_cast<ISelectionProvider*>(selection)->get_IsSelectionRequired(&required);
    EXPECT_TRUE(required);
    panel->Release();
    BaseProvider* first = nullptr;
    panel->Navigate(FirstChild, &first);
    Ref firstRef(first);
    // The first child follows the selector's focus order, so the expected widget is taken from
    // there. The check for an empty list must come first, as front() needs an entry.
    auto* panelWidget = f.As<ui::RadioButtonPanel>("panel");
    ASSERT_FALSE(panelWidget->selector.focus.Entries().empty());
    EXPECT_EQ(first, ProviderRegistry::Instance().Find(panelWidget->selector.focus.Entries().front().widget));
    EXPECT_EQ(Int(first, property::kControlType), control_type::kRadioButton);
}

TEST(GuiAccessibility, BootstrapChildrenAreReachedFromTheEndsWithoutATabOrder)
{
    GuiFixture f;
    f.Tick();
    Ref root = Root();
    BaseProvider* first = nullptr;
    BaseProvider* last = nullptr;
    ASSERT_EQ(root->Navigate(FirstChild, &first), S_OK);
    ASSERT_EQ(root->Navigate(LastChild, &last), S_OK);
    Ref firstRef(first), lastRef(last);
    // No widget is in the tab order: FirstChild is the last widget's
    // provider, LastChild the first widget's (the frame has none).
    EXPECT_EQ(first, Of(f, "bootstrap_text"));
    EXPECT_EQ(last, nullptr);
    int reached = 1;
    BaseProvider* at = first;
    // The loop releases every provider it leaves, and firstRef will release this one too, so the
    // walk needs a reference of its own.
    at->AddRef();
    for (;;) {
        BaseProvider* next = nullptr;
        ASSERT_EQ(at->Navigate(PreviousSibling, &next), S_OK);
        // Released only after the neighbour has been fetched, because the navigation starts from
        // this provider.
        at->Release();
        if (!next) break;
        ++reached;
        at = next;
    }
    // The count starts at 1 for the first provider; three more steps make it 4, and the next one
    // yields null and ends the walk.
    EXPECT_EQ(reached, 4);  // text, progress, minimize, close
    EXPECT_EQ(root->Navigate(Parent, nullptr), E_INVALIDARG);
}

TEST(GuiAccessibility, HitTestingFindsTheTopmostVisibleWidget)
{
    GuiFixture f;
    f.Tick();
    f.app->OnInstallFormRequested({});
    f.app->ShowScreen("splash");
    Ref root = Root();
    const platform::Point origin = f.hostPtr->Position();
    // Providers take screen coordinates while widgets are placed relative to the window, so the
    // window's position is added and the widget's centre is probed: a window at 100 and a widget
    // at 10 with width 20 give 120. The reference is given back at once, as the result is only
    // compared.
    auto at = [&](const ui::Layer* w) {
        BaseProvider* p = nullptr;
        EXPECT_EQ(static_cast<ScreenProvider*>(root.p)->ElementProviderFromPoint(origin.x + w->x + w->w / 2,
                                                                                 origin.y + w->y + w->h / 2, &p),
                  S_OK);
        if (p) p->Release();
        return p;
    };
    // The close button lies in the drag strip of the full-window frame.
    ui::Layer* close = f.app->activeScreen->widgets.at(1);
    EXPECT_EQ(at(close), ProviderRegistry::Instance().Find(close));
    EXPECT_EQ(at(f.Widget("install_button")), Of(f, "install_button"));
    // The hidden notice is not found; what lies under it is (the background art, which has no provider).
    ui::Layer* notice = f.Widget("install_form_error");
    // If the notice were visible, finding its provider would be right and the next check would
    // mean nothing.
    ASSERT_FALSE(notice->visible);
    EXPECT_NE(at(notice), Of(f, "install_form_error"));
    BaseProvider* none = nullptr;
    EXPECT_EQ(static_cast<ScreenProvider*>(root.p)->ElementProviderFromPoint(origin.x + 60, origin.y + 300, &none), S_OK);
    EXPECT_EQ(none, nullptr);  // the product art: an image without a provider
    EXPECT_EQ(static_cast<ScreenProvider*>(root.p)->ElementProviderFromPoint(0, 0, nullptr), E_INVALIDARG);
}

TEST(GuiAccessibility, ScreenChangesAndControlsRaiseTheirEventsInOrder)
{
    GuiFixture f;
    Client client;
    f.Tick();
    // The held reference keeps the old provider's memory valid after the screen change, both for
    // comparing its address and for the call that must report it as not available.
    Ref bootstrap = Root();
    // Drops what the first tick raised, so that index 0 is the first event of the screen change.
    client.events.clear();
    f.app->OnInstallFormRequested({});
    f.app->ShowScreen("splash");
    Ref splash = Root();
    // Guards the indexing below; further events may follow the four. The old window closes before
    // the new one opens, and focus goes to the window before it goes to the button.
    ASSERT_GE(client.events.size(), 4u);
    EXPECT_EQ(client.events[0], std::make_pair(event::kWindowClosed, bootstrap.p));
    EXPECT_EQ(client.events[1], std::make_pair(event::kWindowOpened, splash.p));
    EXPECT_EQ(client.events[2], std::make_pair(event::kFocusChanged, splash.p));
    EXPECT_EQ(client.events[3], std::make_pair(event::kFocusChanged, Of(f, "install_button")));
    // The old screen's provider is gone for clients.
    Variant v;
    EXPECT_EQ(bootstrap->GetPropertyValue(property::kControlType, &v), UIA_E_ELEMENTNOTAVAILABLE);

    client.properties.clear();
    f.Click("ostr_runonstartup_checkbox");
    ASSERT_EQ(client.properties.size(), 1u);
    EXPECT_EQ(client.properties[0].first, property::kToggleState);
    // The box was ticked, so one click gives 0. The explicit type matters because Variant compares
    // the held type as well as the value.
    EXPECT_EQ(client.properties[0].second, Variant(std::int32_t{0}));

    // A new folder: the next form update builds the screen provider anew.
    f.app->SetFolderPicker([](const std::string&, const std::string&, const std::string&, std::string& chosen) {
        chosen = "/tmp";
        return platform::FolderChoice::kChosen;
    });
    f.app->ChangeInstallFolder();
    // Cleared after the folder change, so what follows comes from the form update alone.
    client.events.clear();
    f.app->OnInstallFormRequested({});
    ASSERT_GE(client.events.size(), 2u);
    EXPECT_EQ(client.events[0].first, event::kWindowClosed);
    EXPECT_EQ(client.events[1].first, event::kWindowOpened);

    client.properties.clear();
    f.app->ShowScreen("bootstrap");
    f.app->progress = 0.5f;
    f.Tick();
    ASSERT_FALSE(client.properties.empty());
    // Showing the screen may report values too, so the last change is the one checked. 0.5 is
    // exact as a float and as a double, which allows an exact comparison.
    EXPECT_EQ(client.properties.back().first, property::kRangeValueValue);
    EXPECT_EQ(client.properties.back().second, Variant(0.5));

    client.events.clear();
    // Taken before the close, since afterwards there is no screen provider left to ask for.
    Ref last = Root();
    f.app->CloseWindow();
    ASSERT_EQ(client.events.size(), 1u);
    EXPECT_EQ(client.events[0], std::make_pair(event::kWindowClosed, last.p));
    EXPECT_FALSE(Root());
}

TEST(GuiAccessibility, PatternsActOnTheWidgetsAndTheWindow)
{
    GuiFixture f;
    f.Tick();
    f.app->OnInstallFormRequested({});
    InstallFormData bad;
    // A form that carries an error disables the button, and the next form without one enables it
    // again.
    bad.formError = 802;
    f.app->OnInstallFormRequested(bad);
    f.app->ShowScreen("splash");
    EXPECT_FALSE(Bool(Of(f, "install_button"), property::kIsEnabled));
    f.app->OnInstallFormRequested({});
    EXPECT_TRUE(Bool(Of(f, "install_button"), property::kIsEnabled));

    void* toggle = nullptr;
    ASSERT_EQ(Of(f, "ostr_runonstartup_checkbox")->QueryInterface(Interface::Toggle, &toggle), S_OK);
    int state = -1;
    // The window's loop sleeps between what is due: a pattern's change wakes it.
    const int wakes = f.hostPtr->Wakes();
    static_cast<IToggleProvider*>(toggle)->Toggle();
    EXPECT_GT(f.hostPtr->Wakes(), wakes);
    static_cast<IToggleProvider*>(toggle)->get_ToggleState(&state);
    Of(f, "ostr_runonstartup_checkbox")->Release();
    EXPECT_EQ(state, ToggleOff);

    void* invoke = nullptr;
    ASSERT_EQ(Of(f, "install_button")->QueryInterface(Interface::Invoke, &invoke), S_OK);
    static_cast<IInvokeProvider*>(invoke)->Invoke();
    Of(f, "install_button")->Release();
    // No tick lies between Invoke and this read, so the button's work must have reached the worker
    // by then. The 0 is the box toggled off above, passed on when the form is sent.
    const auto calls = f.worker->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetAgentRunOnStartup 0"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "FinalizeForm"), calls.end());

    Ref root = Root();
    void* window = nullptr;
    ASSERT_EQ(root->QueryInterface(Interface::Window, &window), S_OK);
    auto* w = static_cast<IWindowProvider*>(window);
    EXPECT_EQ(w->SetVisualState(VisualMinimized), S_OK);
    EXPECT_TRUE(f.hostPtr->IsIconic());
    int visual = -1;
    w->get_WindowVisualState(&visual);
    EXPECT_EQ(visual, VisualMinimized);
    EXPECT_EQ(w->SetVisualState(VisualNormal), S_OK);
    EXPECT_FALSE(f.hostPtr->IsIconic());
    EXPECT_EQ(w->SetVisualState(VisualMaximized), UIA_E_NOTSUPPORTED);
    EXPECT_EQ(w->Close(), S_OK);
    // Close returns first; the quit request is checked after the window's next tick.
    f.Tick();
    EXPECT_TRUE(f.app->IsQuitRequested());
    root->Release();  // the window pattern's reference
    // The transform pattern is never offered.
    void* transform = nullptr;
    EXPECT_EQ(root->QueryInterface(Interface::Transform, &transform), E_NOINTERFACE);
    EXPECT_EQ(transform, nullptr);
    BaseProvider* pattern = nullptr;
    // Asking for a pattern that is not offered succeeds with a null result, whereas QueryInterface
    // reports an error.
    EXPECT_EQ(root->GetPatternProvider(pattern::kTransform, &pattern), S_OK);
    EXPECT_EQ(pattern, nullptr);
    // The window's object request: the screen provider for the root id only.
    Ref answered(f.app->OnGetObject(kRootObjectId));
    EXPECT_EQ(answered.p, root.p);
    EXPECT_EQ(f.app->OnGetObject(-4), nullptr);
}

TEST(GuiAccessibility, AProviderWhoseWidgetIsGoneReportsItNotAvailable)
{
    auto* label = new ui::Label;
    CreateProvider(label, nullptr);
    // This pointer is released at the end, unlike one from Find, and that reference keeps the
    // provider alive after its label is deleted.
    ControlProvider* p = ProviderRegistry::Instance().Lookup(label);
    ASSERT_NE(p, nullptr);
    std::vector<std::int32_t> id;
    ASSERT_EQ(p->GetRuntimeId(&id), S_OK);
    // The id has two parts: a fixed marker and a number that tells providers apart.
    ASSERT_EQ(id.size(), 2u);
    EXPECT_EQ(id[0], kAppendRuntimeId);
    delete label;
    Variant v;
    EXPECT_EQ(p->GetPropertyValue(property::kName, &v), UIA_E_ELEMENTNOTAVAILABLE);
    BaseProvider* next = nullptr;
    EXPECT_EQ(p->Navigate(NextSibling, &next), UIA_E_ELEMENTNOTAVAILABLE);
    // Calls that need no widget still answer.
    int options = 0;
    EXPECT_EQ(p->get_ProviderOptions(&options), S_OK);
    EXPECT_EQ(options, kProviderOptionsServerSide);
    p->Release();
    // Runtime ids are never reused.
    auto* other = new ui::Label;
    CreateProvider(other, nullptr);
    std::vector<std::int32_t> otherId;
    ProviderRegistry::Instance().Find(other)->GetRuntimeId(&otherId);
    // The new label may be given the deleted one's address, so the number has to grow on its own
    // and cannot come from the pointer.
    EXPECT_GT(otherId[1], id[1]);
    delete other;
}

}  // namespace
}  // namespace Bootstrapper::testing
