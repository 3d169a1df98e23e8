// Every screen of every locale in the states a user sees, drawn by the real
// window code from the shipped screens, images, fonts and string tables, must
// be exactly the committed frame (its MD5 in golden/frames.txt). The fonts
// and the shaping and rasterising libraries are the system's pinned
// packages, so the frames are exact. CRV_UPDATE_GOLDEN=1 rewrites the list;
// CRV_GOLDEN_PNG=<folder> also writes every frame as PNG for a look.
#include "gui_fixture.h"

#include "base/hash/md5.h"
#include "bootstrapper/error_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace Bootstrapper::testing {
namespace {

std::string Md5(const platform::Surface& frame)
{
    Corvane::MD5 context;
    Corvane::MD5::Init(context);
    // The size is hashed before the pixels, because the bytes alone do not tell a 2x8 frame from a
    // 4x4 one with the same content.
    const std::string size = std::to_string(frame.Width()) + "x" + std::to_string(frame.Height());
    Corvane::MD5::Update(context, size.data(), size.size());
    Corvane::MD5::Update(context, frame.Pixels(), frame.Bytes().size());
    std::uint8_t digest[16];
    Corvane::MD5::Final(context, digest);
    char text[33];
    // Each call writes two hex digits and a terminator that the next call overwrites; the last
    // terminator fills the 33rd character.
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// The path lies in the source tree, so an update rewrites the committed list itself and not a copy
// in the build folder.
const char* GoldenList() { return CRV_TEST_SOURCE_DIR "/tests/golden/frames.txt"; }

std::map<std::string, std::string> ReadGolden()
{
    std::map<std::string, std::string> out;
    // A list that cannot be opened gives an empty map, and every frame then fails as having no
    // committed frame. Names and hashes are split at white space, so a frame name must not contain
    // any.
    std::ifstream in(GoldenList());
    std::string name, hash;
    while (in >> name >> hash) out[name] = hash;
    return out;
}

// The form is the same for each code, so the splash frames differ only by what the error changes.
// It asks for 1.25 GB while the tour reports 48.5 GB free, so the space error comes from the code
// and not from the numbers.
InstallFormData Form(int code)
{
    InstallFormData form;
    form.requiredSpace = 1'250'000'000;
    form.spaceInfoComplete = true;
    form.location = "/home/player/Games/Ostrana";
    form.spaceCheckPath = form.location;
    form.folderName = "Ostrana";
    form.formError = code;
    return form;
}

// Drives one locale through its screens and states and hands each frame on.
class FrameTour {
public:
    FrameTour(const std::string& locale, std::function<void(const std::string&, const platform::Surface&)> sink)
        : f_(true, locale), locale_(locale), sink_(std::move(sink))
    {
        // The clock stays here for the whole tour, so the dots are the same however long the
        // drawing takes.
        f_.now = 1000 * 10000LL;  // 1000 ms: two animated dots
        f_.app->startTime = 0;
        // A fixed figure keeps the free space of the machine's own disk out of the frames.
        f_.worker->SetFreeSpace(48'500'000'000);
    }

    // Each step starts from the state the one before it left, so the order is part of the result.
    // It takes 21 shots, 4 of bootstrap, 3 of language, 8 of splash, 4 of install and 2 of errors,
    // and the golden test checks that number.
    void Run()
    {
        f_.Tick();
        for (float p : {0.0f, 0.5f, 1.0f}) {
            // Written directly and not through a zone, since a zone would squeeze the value into
            // its own part of the bar.
            f_.app->progress = p;
            Shot("bootstrap_" + std::to_string(static_cast<int>(p * 100)));
        }
        Hover(1);  // the close button
        Shot("bootstrap_hover_close");
        // Takes the hover off again, or it would show up in the frames that follow.
        f_.app->OnMouseLeave();

        f_.app->requestedState = UISTATE_RUNNING_LANGUAGE;
        f_.Tick();
        Shot("language");
        // Hovers a language other than the tour's own, which for the German tour has to be a
        // different button.
        HoverWidget(locale_ == "deDE" ? "frFR" : "deDE");
        Shot("language_hover");
        f_.app->OnMouseLeave();
        f_.app->OnKeyDown(platform::vk::kTab);
        Shot("language_focus");
        f_.app->ChangeUiState(UISTATE_RUNNING_BOOTSTRAP);

        // The code goes into the form as its error and the name into the frame's name; code 0 is
        // the form without an error.
        for (auto [code, name] : {std::pair{0, "splash"}, {801, "splash_space"}, {800, "splash_location"},
                                  {808, "splash_folder_name"}, {802, "splash_other"}}) {
            f_.app->OnInstallFormRequested(Form(code));
            f_.Tick();
            Shot(name);
        }
        // A fresh form without an error clears away the last code, so the next frames show only
        // hover, focus and the checkbox.
        f_.app->OnInstallFormRequested(Form(0));
        f_.Tick();
        HoverWidget("install_button");
        Shot("splash_hover_install");
        f_.app->OnMouseLeave();
        f_.app->OnKeyDown(platform::vk::kTab);
        Shot("splash_focus");
        f_.Click("ostr_runonstartup_checkbox");
        // The click left the pointer on the checkbox. Without this the frame would mix the hover
        // with the missing tick.
        f_.app->OnMouseLeave();
        Shot("splash_unticked");

        f_.app->requestedState = UISTATE_RUNNING_INSTALL_PROGRESS;
        f_.Tick();
        for (float fraction : {0.0f, 0.5f, 1.0f}) {
            // This call sets the zone, and with it the texts, but also moves the bar to 0.9, 0.95
            // or 1.0. The next line then puts the plain fraction in its place so the frames show
            // 0, 50 and 100 percent; in the other order the zone's value would win.
            f_.app->SetZoneProgress(ZONE_UPDATECLIENT_WEB, fraction);  // the bar from 0.9 to 1.0
            f_.app->progress = fraction;
            f_.Tick();
            Shot("install_" + std::to_string(static_cast<int>(fraction * 100)));
        }
        f_.app->SetZoneProgress(ZONE_DONE, 1.0f);
        f_.Tick();
        Shot("install_done");

        // One error of each category: the setup program's own and the agent's.
        f_.app->SetError(MakeBootstrapperErrorCode(93), DescribeBootstrapperError(93, {}), false);
        f_.Tick();
        Shot("error_bts");
        f_.app->SetError(MakeAgentErrorCode(2600), DescribeAgentError(2600, {}), false);
        f_.Tick();
        Shot("error_agt");
    }

private:
    void Shot(const std::string& state)
    {
        // The extra tick draws whatever changed since the last one, such as a hover, the focus or
        // a progress value, before the back buffer is read.
        f_.Tick();
        sink_(state + "_" + locale_, f_.app->BackBuffer());
    }
    void Hover(std::size_t index)
    {
        const ui::Layer* w = f_.app->activeScreen->widgets.at(index);
        f_.app->OnMouseMove(static_cast<int>(w->x + w->w / 2), static_cast<int>(w->y + w->h / 2));
    }
    void HoverWidget(const char* id)
    {
        const ui::Layer* w = f_.Widget(id);
        // A failed ASSERT only leaves this helper. The tour goes on, and its next frame is taken
        // without the hover.
        ASSERT_NE(w, nullptr) << id;
        f_.app->OnMouseMove(static_cast<int>(w->x + w->w / 2), static_cast<int>(w->y + w->h / 2));
    }
    void HoverWidget(const std::string& id) { HoverWidget(id.c_str()); }

    GuiFixture f_;
    std::string locale_;
    std::function<void(const std::string&, const platform::Surface&)> sink_;
};

const char* const kLocales[] = {"enUS", "enGB", "deDE", "esES", "esMX", "frFR", "itIT", "plPL",
                                "ptBR", "ruRU", "koKR", "zhTW", "zhCN", "jaJP", "thTH"};

TEST(GuiGolden, ToursCoverEveryShippedLocale)
{
    std::vector<std::string> tours(std::begin(kLocales), std::end(kLocales)), shipped = StringTable::Instance().GetLocaleList();
    // Both lists are sorted because only their content counts. A shipped locale without a tour
    // fails here, and so does a tour for a locale that is no longer shipped.
    std::sort(tours.begin(), tours.end());
    std::sort(shipped.begin(), shipped.end());
    EXPECT_EQ(tours, shipped);
}

class GuiGoldenLocale : public ::testing::TestWithParam<const char*> {};

// One locale per test, so the tours run side by side.
TEST_P(GuiGoldenLocale, EveryScreenInEveryStateIsTheCommittedFrame)
{
    const std::string tag = GetParam();
    const std::string suffix = "_" + tag;
    ErrorCodes::Load();
    const bool update = std::getenv("CRV_UPDATE_GOLDEN") != nullptr;
    const char* pngFolder = std::getenv("CRV_GOLDEN_PNG");
    std::map<std::string, std::string> golden;
    // Keeps this locale's entries only, such as splash_space_deDE for the suffix _deDE. The length
    // is checked first because the subtraction is unsigned and would wrap for a shorter name.
    for (const auto& [name, hash] : ReadGolden())
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            golden[name] = hash;
    std::map<std::string, std::string> seen;
    int mismatches = 0;
    StringTable::Instance().SetLocale(tag);
    // The fixture sets the locale of the string table only, so the error texts have to be switched
    // here before the tour asks for them, and switched back after it.
    ErrorCodes::Relocalize(tag);
    FrameTour tour(tag, [&](const std::string& name, const platform::Surface& frame) {
        const std::string hash = Md5(frame);
        // Two shots with one name would overwrite each other in the map, and one of the states
        // would go unchecked.
        EXPECT_EQ(seen.count(name), 0u) << name;
        seen[name] = hash;
        if (pngFolder) platform::WritePng(frame, std::string(pngFolder) + "/" + name + ".png");
        if (update) return;
        auto it = golden.find(name);
        if (it == golden.end() || it->second != hash) {
            // The frame as drawn goes to the temporary folder, so a failure can be looked at
            // without running the tour again.
            const std::string path = ::testing::TempDir() + "golden_actual_" + name + ".png";
            platform::WritePng(frame, path);
            ADD_FAILURE() << name << (it == golden.end() ? " has no committed frame" : " differs") << ", see " << path;
            ++mismatches;
        }
    });
    tour.Run();
    ErrorCodes::Relocalize("enUS");
    // Guards the tour itself: a shot dropped from it would otherwise vanish from the list
    // unnoticed at the next update.
    EXPECT_EQ(seen.size(), 21u);
    if (update) {
        // The other locales' lines stay; this locale's are replaced.
        std::map<std::string, std::string> all = ReadGolden();
        // The old lines have to be erased first because insert keeps the value of a key that
        // already exists. It also drops frames the tour no longer takes.
        for (auto it = all.begin(); it != all.end();)
            it = golden.count(it->first) ? all.erase(it) : std::next(it);
        all.insert(seen.begin(), seen.end());
        std::ofstream out(GoldenList());
        for (const auto& [name, hash] : all) out << name << " " << hash << "\n";
        // Leaves the test here, so an update run is reported as skipped and not as a passed
        // comparison.
        GTEST_SKIP() << "rewrote the " << tag << " lines of " << GoldenList();
    }
    // The callback sees only frames that were drawn; a committed line without a frame shows up
    // only in this count.
    EXPECT_EQ(golden.size(), seen.size()) << "frames in the list that no longer exist";
    EXPECT_EQ(mismatches, 0);
}

// Uses the locale as the test's name, so a single one can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Shipped, GuiGoldenLocale, ::testing::ValuesIn(kLocales),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

// Frames that must differ from each other: a state that looks like another
// would make the list above blind to it.
TEST(GuiGolden, UserVisibleStatesLookDifferent)
{
    ErrorCodes::Load();
    std::map<std::string, std::string> hashes;
    FrameTour tour("enUS", [&](const std::string& name, const platform::Surface& frame) { hashes[name] = Md5(frame); });
    tour.Run();
    // Mostly neighbours in the tour, where a hover, focus or error that is not drawn would leave
    // two equal frames.
    const std::pair<const char*, const char*> pairs[] = {
        {"bootstrap_0_enUS", "bootstrap_50_enUS"},    {"bootstrap_50_enUS", "bootstrap_100_enUS"},
        {"bootstrap_0_enUS", "bootstrap_hover_close_enUS"},
        {"language_enUS", "language_hover_enUS"},     {"language_enUS", "language_focus_enUS"},
        {"splash_enUS", "splash_space_enUS"},         {"splash_space_enUS", "splash_location_enUS"},
        {"splash_location_enUS", "splash_folder_name_enUS"}, {"splash_enUS", "splash_other_enUS"},
        {"splash_enUS", "splash_hover_install_enUS"}, {"splash_enUS", "splash_focus_enUS"},
        {"splash_hover_install_enUS", "splash_focus_enUS"},  // a focus ring is not a hover
        {"splash_focus_enUS", "splash_unticked_enUS"},
        {"install_0_enUS", "install_50_enUS"},        {"install_50_enUS", "install_100_enUS"},
        {"install_100_enUS", "install_done_enUS"},    {"error_bts_enUS", "error_agt_enUS"},
    };
    for (auto [a, b] : pairs) {
        // Checked before the lookup because operator[] adds an empty hash for an unknown name, and
        // that would count as different from any real frame.
        ASSERT_TRUE(hashes.count(a) && hashes.count(b)) << a << " " << b;
        EXPECT_NE(hashes[a], hashes[b]) << a << " looks like " << b;
    }
}

}  // namespace
}  // namespace Bootstrapper::testing
