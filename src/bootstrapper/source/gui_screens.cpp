// The controller's half of every screen: loading and caching, showing,
// binding the screens' action names to handlers, text resolution, and what
// the user can do on the language, install-form and error screens.
#include "base/hash/hash.h"
#include "bootstrapper/gui_controller.h"
#include "bootstrapper/log.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/string_table.h"
#include "ui/accessibility.h"
#include "ui/screen_builder.h"
#include "ui/selection.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace Bootstrapper {

namespace {

// A mapped value may name another key; a cycle in the map ends here.
constexpr int kMaxResolveDepth = 8;

std::uint32_t Fnv(const char* text) { return Corvane::Hash::FNV1a32(text); }

// A recursive mutex lets a thread that already holds the cache lock enter GetScreen() again
// without deadlocking.
std::recursive_mutex& ScreenCacheLock()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Text in braces is a key; anything else, including "{}", is returned as it stands. The resource
// map is tried before the string table, and a mapped value is resolved again: if A maps to "{B}"
// and B is not in the map, "{A}" ends as the string table's text for B.
std::string ResolveText(const std::string& text, int depth)
{
    if (text.size() <= 2 || text.front() != '{' || text.back() != '}') return text;
    const std::string key = text.substr(1, text.size() - 2);
    const auto& map = GetSettings().resource_map;
    if (auto it = map.find(key); it != map.end()) {
        // Depths 0 to 7 each follow one map entry, so eight hops are allowed. A ninth gives back
        // the braced text itself, which is what a key mapped to itself ends up showing.
        if (depth >= kMaxResolveDepth) return text;
        return ResolveText(it->second, depth + 1);
    }
    return StringTable::Instance().Lookup(key);
}

// Null means either that the screen has no widget with this id or that the widget is of another
// type, so callers test the result and carry on without it.
template <typename T>
T* Find(ui::Screen& screen, const char* id)
{
    return dynamic_cast<T*>(screen.FindWidget(id));
}

}  // namespace

std::string GuiController::HelpHost()
{
    const char* host = std::getenv("CRV_HELP_HOST");
    return host && *host ? host : "help.corvane.example";
}

std::string GuiController::ResolveResourceText(const std::string& text) { return ResolveText(text, 0); }

// Compares the four characters one by one, ignoring case: "koKR" and "KOkr" match, while "ko-KR"
// has five characters and does not. The casts to unsigned char are needed because the cctype
// functions are undefined for negative char values.
bool GuiController::IsKoreanLocale() const
{
    const std::string& tag = StringTable::Instance().GetCurrentLocale();
    return tag.size() == 4 && std::tolower(static_cast<unsigned char>(tag[0])) == 'k' &&
           std::tolower(static_cast<unsigned char>(tag[1])) == 'o' &&
           std::toupper(static_cast<unsigned char>(tag[2])) == 'K' &&
           std::toupper(static_cast<unsigned char>(tag[3])) == 'R';
}

// Loads a screen on first request and returns the cached one afterwards, so handlers are bound
// once per screen and widget changes persist between showings. The cache owns the screen; callers
// get a plain pointer they must not delete.
ui::Screen* GuiController::GetScreen(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> guard(ScreenCacheLock());
    if (auto it = screens.find(name); it != screens.end()) return it->second.get();
    std::unique_ptr<ui::Screen> loaded = ui::LoadScreen(name);
    // Taken before the move below, which leaves the unique_ptr empty.
    ui::Screen* screen = loaded.get();
    screens.emplace(name, std::move(loaded));
    if (name == "language") {
        if (auto* panel = Find<ui::RadioButtonPanel>(*screen, "panel"))
            panel->selector.on_selection = [this](ui::Selectable* item) { OnLanguageSelected(item); };
    }
    BindScreenActions(*screen);
    return screen;
}

// Matches each widget's action name by hash and attaches the handler only if the widget also has
// the type that action needs. Other widgets are left without a handler. The lambdas capture this,
// so they must not run after the controller is gone.
void GuiController::BindScreenActions(ui::Screen& screen)
{
    static const std::uint32_t kExit = Fnv("exit"), kMinimize = Fnv("minimize"), kDrag = Fnv("drag"),
                               kSelectedLanguage = Fnv("selected_language"), kInstall = Fnv("install"),
                               kChangeOstr = Fnv("change_ostr"), kErrorLink = Fnv("click_error_link");
    // These three are stored as finished hash values, while the ones above are computed from their
    // names. A change of hash function would carry the computed ones along but leave these
    // matching nothing.
    constexpr std::uint32_t kChangeLanguage = 0x20b405a4, kContinueInstall = 0x33a0a8f4, kLearnMore = 0x2d62f444;
    for (ui::Layer* widget : screen.widgets) {
        if (widget->action.empty()) continue;
        const std::uint32_t hash = Fnv(widget->action.c_str());
        // Both casts give null for a widget of another type, which is what makes the type tests in
        // the branches below fail.
        auto* button = dynamic_cast<ui::Button*>(widget);
        auto* link = dynamic_cast<ui::Link*>(widget);
        if (hash == kExit && button) {
            button->on_click = [this](ui::Button*) { Quit(); };
        } else if (hash == kMinimize && button) {
            button->on_click = [this](ui::Button*) { Minimize(); };
        } else if (hash == kDrag) {
            if (auto* frame = dynamic_cast<ui::Frame*>(widget))
                frame->on_drag = [this](float x, float y) { DragWindow(x, y); };
        } else if (hash == kSelectedLanguage && button) {
            button->on_click = [this](ui::Button*) { ConfirmLanguage(); };
        } else if (hash == kChangeLanguage) {
            if (auto* selector = dynamic_cast<ui::Selector*>(widget))
                selector->on_selection = [this](ui::Selectable* item) { OnLanguageSelected(item); };
        } else if (hash == kInstall && button) {
            button->on_click = [this](ui::Button*) { OnInstallClicked(); };
        } else if (hash == kContinueInstall && button) {
            button->on_click = [this](ui::Button*) { ContinueInstall(); };
        } else if (hash == kChangeOstr && link) {
            link->on_click = [this](ui::Link*) { ChangeInstallFolder(); };
        } else if (hash == kErrorLink && link) {
            link->on_click = [this](ui::Link*) { OpenErrorLink(); };
        } else if (hash == kLearnMore && link) {
            link->on_click = [this](ui::Link*) { OpenLearnMoreLink(); };
        }
    }
}

// Adjusts the widgets first, then localizes, and only then publishes the screen as active and
// builds its accessibility provider, so that both steps work on the finished state.
void GuiController::ShowScreen(const std::string& name)
{
    ui::Screen* screen = GetScreen(name);
    if (name == "language") {
        // Widgets for the languages carry the locale tag as their id, so the current locale finds
        // its own entry and is preselected.
        if (auto* current = Find<ui::Selectable>(*screen, StringTable::Instance().GetCurrentLocale().c_str()))
            current->SetSelected(true);
    }
    if (name == "splash") {
        const bool show = !GetSettings().IsTarselTool && worker && worker->IsSetupMode();
        // Combined with the present value, so showing the screen can hide the description but
        // never reveal it. If ApplyInstallFormStatus() hid it because of a form error, it stays
        // hidden when the splash screen is shown again.
        if (auto* description = screen->FindWidget("game_required_space_description"))
            description->visible = description->visible && show;
        const bool korean = IsKoreanLocale();
        auto* header = screen->FindWidget("uninstall_instructions_header");
        auto* text = Find<ui::Label>(*screen, "uninstall_instructions_description");
        if (header) header->visible = korean;
        if (text) {
            text->visible = korean;
            if (korean) text->text_key = "{Uninstall_Description_Win}";
        }
    }
    for (const char* id : {"mac_close_button", "mac_minimize_button"})
        if (auto* button = screen->FindWidget(id)) button->visible = false;
    screen->Localize();
    // OnLanguageSelected() relocalizes whatever activeScreen points to, so name and pointer have
    // to change together.
    activeScreenName = name;
    activeScreen = screen;
    accessibility::CreateScreenProvider(screen);
    LogMain(LOG_INFO, "Active screen changed: " + name);
    if (name == "language") Analytics().SendPageView("/install/language-selection/");
    FitWindowToScreen();
}

void GuiController::ShowErrorScreen()
{
    ShowScreen("error");
    bool messageBox;
    {
        // The flag is copied under the lock and tested after release, so the lock is not held by
        // this function while the message box is up.
        std::lock_guard<std::recursive_mutex> guard(lock);
        messageBox = errorShowsMessageBox;
    }
    if (messageBox) {
        ShowErrorMessageBox();
        Quit();
    }
}

// Applies the choice at once, before it is confirmed. The locale is set first because the font
// face, window title and screen text that follow are refreshed for it. A null or deselected item
// is ignored, so only the newly chosen entry counts.
void GuiController::OnLanguageSelected(ui::Selectable* item)
{
    if (!item || !item->selected) return;
    LogMain(LOG_DEBUG, "Selected language: " + item->value);
    StringTable::Instance().SetLocale(item->value);
    ui::UpdateDefaultFace();
    UpdateWindowTitle();
    if (activeScreen) activeScreen->Localize();
}

// The string table already holds the chosen tag, put there by OnLanguageSelected(). The tag is
// stored and handed to the worker before the restart, so the repeated environment check starts
// with the new locale. Without a worker only the UI state changes.
void GuiController::ConfirmLanguage()
{
    ChangeUiState(UISTATE_RUNNING_BOOTSTRAP);
    const std::string tag = StringTable::Instance().GetCurrentLocale();
    if (!worker) return;
    worker->WriteRegistryString("Launcher", "Locale", tag);
    worker->SetLocale(tag);
    worker->RestartFromEnvironmentCheck();
}

// While an interstitial screen is configured and not yet finished, the form is parked instead of
// shown. It is captured by value because it runs after this call has returned, and a newer request
// replaces the parked one.
void GuiController::OnInstallFormRequested(const InstallFormData& form)
{
    if (GetSettings().hasInterstitialScreen && !interstitialDone) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        pendingInstallForm = [this, form] { ShowInstallForm(form); };
        // The state is only ever moved forward here: a controller already at or past the
        // interstitial is left where it is.
        if (currentState < UISTATE_RUNNING_INTERSTITIAL) requestedState.store(UISTATE_RUNNING_INTERSTITIAL);
        return;
    }
    ShowInstallForm(form);
}

// The flag is set first so that later requests go straight to ShowInstallForm(). If no form has
// been parked yet, nothing is shown now and the next request displays it directly.
void GuiController::ContinueInstall()
{
    interstitialDone = true;
    if (pendingInstallForm) pendingInstallForm();
}

void GuiController::ShowInstallForm(const InstallFormData& form)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    installFolderLeaf = form.folderName;
    UpdateInstallStatus(form);
    // The labels are refreshed for every form, but the install screen is requested only once the
    // folder name is known and the space figures are complete. An incomplete form waits for a
    // later one.
    if (!installFolderLeaf.empty() && form.spaceInfoComplete && currentState < UISTATE_RUNNING_INSTALL_INIT)
        requestedState.store(UISTATE_RUNNING_INSTALL_INIT);
}

void GuiController::UpdateInstallStatus(const InstallFormData& form)
{
    // Goes through the cache, so the splash widgets are filled in even while another screen is
    // active.
    ui::Screen* screen = GetScreen("splash");
    const StringTable& table = StringTable::Instance();
    if (auto* location = Find<ui::Label>(*screen, "ostr_install_location")) location->text = form.location;
    const std::string required = table.FormatByteSize(form.requiredSpace);
    const std::string available = table.FormatByteSize(worker ? worker->GetAvailableDiskSpace(form) : 0);
    // The views point into the two local strings above, which therefore have to live until
    // Format() returns. With no worker the available space is formatted from zero.
    if (auto* space = Find<ui::Label>(*screen, "ostr_install_space"))
        space->text = table.Format("Install_Space_Requirements", {std::string_view(required), std::string_view(available)});
    ApplyInstallFormStatus(*screen, form.formError, worker && worker->IsSetupMode());
    // The provider is rebuilt only after the flag was cleared, as ChangeInstallFolder() does once
    // a folder is picked, and not on every form update.
    if (!accessibilityCurrent) {
        accessibility::CreateScreenProvider(screen);
        accessibilityCurrent = true;
    }
    LogMain(LOG_DEBUG, "UpdateInstallStatus");
}

// Turns a form error code into alerts, a notice and the button state. Code 801, for example,
// raises the space alert, shows the insufficient space notice and disables the install button;
// code 0 clears all of that.
void GuiController::ApplyInstallFormStatus(ui::Screen& screen, int code, bool setupMode)
{
    enum Problem { kNone, kLocation, kSpace, kOther };
    // A code not listed below stays kOther: the button is disabled, but no alert is raised and the
    // error label is hidden, since there is no notice to show.
    Problem problem = kOther;
    const char* notice = nullptr;
    switch (code) {
        case 0: problem = kNone; break;
        case 800:
        case 804:
        case 805:
        case 806: problem = kLocation; notice = "Notice_InvalidInstallFolder"; break;
        case 801: problem = kSpace; notice = "Notice_InsufficientSpace"; break;
        case 808: problem = kLocation; notice = "Notice_InvalidFolderName"; break;
        default: break;
    }
    if (auto* space = Find<ui::Status>(screen, "ostr_install_space")) space->alert = problem == kSpace;
    if (auto* location = Find<ui::Status>(screen, "ostr_install_location")) location->alert = problem == kLocation;
    if (auto* error = Find<ui::Label>(screen, "install_form_error")) {
        error->visible = problem == kSpace || problem == kLocation;
        if (notice) error->text = StringTable::Instance().Lookup(notice);
    }
    if (auto* description = screen.FindWidget("game_required_space_description"))
        description->visible = !GetSettings().IsTarselTool && problem == kNone && setupMode;
    if (auto* button = Find<ui::Button>(screen, "install_button")) {
        // Only a disabled button is set back to STATE_UP. Any other state is kept, so a form
        // update does not disturb a button that is already enabled.
        if (problem != kNone)
            button->state = ui::Button::STATE_DISABLED;
        else if (button->state == ui::Button::STATE_DISABLED)
            button->state = ui::Button::STATE_UP;
    }
}

void GuiController::ChangeInstallFolder()
{
    std::string folder;
    std::string leaf;
    {
        // Both values are copied under the lock that ShowInstallForm() holds while writing them,
        // and the lock is released before the folder dialog opens.
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (auto* location = Find<ui::Label>(*GetScreen("splash"), "ostr_install_location")) folder = location->text;
        leaf = installFolderLeaf;
    }
    if (!BrowseForFolder(folder, leaf)) return;
    accessibilityCurrent = false;
    if (worker && worker->HasInstallContext()) worker->SetInstallDir(folder);
}

void GuiController::OnInstallClicked()
{
    // Run on startup counts as chosen when the screen has no such checkbox.
    bool checked = true;
    if (auto* box = Find<ui::Checkbox>(*GetScreen("splash"), "ostr_runonstartup_checkbox")) checked = box->selected;
    runOnStartup.store(checked);
    if (!worker) return;
    worker->SetAgentRunOnStartup(checked);
    if (worker->HasInstallContext()) worker->SetShortcuts(true);
    // Comes last, after the startup and shortcut choices have been passed to the worker.
    worker->FinalizeForm();
}

void GuiController::OpenErrorLink()
{
    auto* link = Find<ui::Link>(*GetScreen("error"), "error_link");
    if (!link) return;
    const std::string code = GetErrorCode();
    // The report is sent even with an empty code or address; the link itself opens only when both
    // are present.
    Analytics().ReportError(1, code, "");
    if (!code.empty() && !link->url.empty()) ui::OpenLink(link->url);
}

void GuiController::OpenLearnMoreLink()
{
    const std::string locale = worker ? worker->GetCurrentLocale() : StringTable::Instance().GetCurrentLocale();
    ui::OpenLink("https://" + HelpHost() + "/App/" + locale + "/setup/app");
}

}  // namespace Bootstrapper
