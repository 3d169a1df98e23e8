// The real program's window on a real (virtual) display, its install worker
// against the stand-in agent: xdotool clicks through the language screen,
// changes the folder of the agent's install form through the folder chooser
// (a stand-in for zenity on PATH), unticks run-on-startup and quits;
// xwininfo reads the window's place and size, and ImageMagick's import takes
// the screenshot that must equal the off-screen frame of the same state.
#include "gui_fixture.h"
#include "log_capture.h"

#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"
#include "standin.h"
#include "crv_testing/xvfb.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "ui/png.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <sys/mount.h>
#include <sys/statvfs.h>

extern char** environ;

namespace Bootstrapper::testing {
namespace {

struct Geometry {
    int x = -1, y = -1, w = -1, h = -1;
};

class RealWindow {
public:
    explicit RealWindow(const std::string& display) : display_(display) {}

    std::string Run(std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + display_});
        std::string out;
        crv_testing::RunProgram(argv, &out);
        return out;
    }
    // The first window with this title, waiting up to 10 s.
    std::string Find(const std::string& title) const
    {
        for (int i = 0; i < 200; ++i) {
            std::string out = Run({"xdotool", "search", "--onlyvisible", "--name", title});
            std::istringstream in(out);
            std::string id;
            if (in >> id) return id;
            platform::SleepMilliseconds(50);
        }
        return {};
    }
    Geometry Read(const std::string& id) const
    {
        Geometry g;
        std::istringstream in(Run({"xwininfo", "-id", id}));
        std::string line;
        while (std::getline(in, line)) {
            auto value = [&](const char* key, int& out) {
                const auto at = line.find(key);
                if (at != std::string::npos) out = std::atoi(line.c_str() + at + std::strlen(key));
            };
            value("Absolute upper-left X:", g.x);
            value("Absolute upper-left Y:", g.y);
            value("Width:", g.w);
            value("Height:", g.h);
        }
        return g;
    }
    // Waits until the window has this size; its geometry then.
    Geometry WaitForSize(const std::string& id, int w, int h) const
    {
        Geometry g;
        for (int i = 0; i < 200; ++i) {
            g = Read(id);
            if (g.w == w && g.h == h) return g;
            platform::SleepMilliseconds(50);
        }
        return g;
    }
    void Click(const std::string& id, int x, int y) const
    {
        Run({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y)});
        platform::SleepMilliseconds(60);
        Run({"xdotool", "click", "1"});
        platform::SleepMilliseconds(120);
    }

private:
    std::string display_;
};

// Kills and reaps the program when the test leaves early.
struct Reaper {
    pid_t& pid;
    ~Reaper()
    {
        if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    }
};

std::unique_ptr<platform::Surface> ReadPng(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return nullptr;
    ui::CReadFromBuffer reader(bytes.data(), bytes.size());
    return ui::LoadPngIntoDib(reader);
}

TEST(GuiRealWindow, LanguageFolderRunOnStartupAndQuitUnderXvfb)
{
    crv::testing::XvfbServer xvfb(1280, 1024, 24);
    ASSERT_TRUE(xvfb.Running()) << xvfb.Error();
    for (const char* tool : {"xdotool", "xwininfo", "import"})
        ASSERT_TRUE(crv_testing::HaveProgram(tool)) << tool;
    crv_testing::TempDir dir("crv-window");
    // The agent the launcher finds in the platform's data folder, with its
    // versioned folder beside it; its form proposes <root>/Games/Ostrana.
    standin::Agent agent("{\"port\":0,\"installed\":false,\"form_required\":true,\"default_dir\":\"@ROOT@/Games\","
                         "\"dirname\":\"Ostrana\",\"progress_steps\":2}");
    ASSERT_TRUE(agent.ok);
    std::filesystem::create_directories(agent.Root() + "/Apps/Ostrana/Agent/Agent.3000");
    std::filesystem::copy_file(agent.Root() + "/Apps/Ostrana/Agent/Agent.exe",
                               agent.Root() + "/Apps/Ostrana/Agent/Agent.3000/Agent.exe");
    const std::string games = agent.Root() + "/Games";
    // The form shows the free space of this folder's volume. Other jobs fill
    // and empty the disk while the test runs (a reading that rose and fell
    // again between the test's two readings was seen), so as root the
    // folder gets a volume of its own.
    std::filesystem::create_directories(games);
    struct OwnVolume {
        std::string path;
        bool mounted = ::geteuid() == 0 && ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64m") == 0;
        ~OwnVolume()
        {
            if (mounted) ::umount2(path.c_str(), MNT_DETACH);
        }
    } ownVolume{games};
    // The folder chooser: records how it was started and answers a folder.
    const std::string zenity = dir.Write("bin/zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.File("zenity.args") +
                                                          "'\necho '" + games + "'\n");
    std::filesystem::permissions(zenity, std::filesystem::perms::owner_all);

    std::vector<std::string> env = {"DISPLAY=" + xvfb.Display(), "PATH=" + dir.Path() + "/bin:" + std::getenv("PATH"),
                                    "CORVANE_PROGRAMDATA=" + agent.Root() + "/Apps",
                                    "CORVANE_CODESIGN_CA_FILE=" + standin::CaFile(),
                                    "CRV_PIPE_DIR=" + std::string(std::getenv("CRV_PIPE_DIR")),
                                    "CRV_HELP_HOST=127.0.0.1:9", "CRV_PATCH_DOMAIN=patch.invalid", "CRV_REGISTRY_ROOT=" + dir.Path() + "/registry",
                                    "LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8", "HOME=" + dir.Path()};
    // The launcher form of the program: a user's choice of language, no
    // instance check and no self-update.
    std::vector<std::string> args = {CRV_SETUP_EXE, "--setupdir=" + dir.Path() + "/setup", "--selectlang",
                                     "--mode=launcher"};
    // Only the standard descriptors reach the program and the agent it starts.
    pid_t pid = crv_testing::StartProgram(args, env);
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};

    RealWindow x(xvfb.Display());
    const std::string id = x.Find("Varkesh Sundrel Launcher");
    ASSERT_FALSE(id.empty());
    // Made at 496 x 176 in the screen's middle third, (1280 - 496) / 2 and
    // (1024 - 176) / 3; the narrower language screen keeps that corner.
    Geometry g = x.WaitForSize(id, 428, 343);
    EXPECT_EQ(g.x, 392);
    EXPECT_EQ(g.y, 282);

    // German: its button in the grid of 3 columns 124 px apart and rows 33 px
    // apart, from the panel's corner, in the string table's order.
    const auto& tags = StringTable::Instance().GetLocaleList();
    const int german = static_cast<int>(std::find(tags.begin(), tags.end(), "deDE") - tags.begin());
    x.Click(id, 25 + (german % 3) * 124 + 30, 88 + (german / 3) * 33 + 10);
    // The free space the form shows is the volume's, read by the program
    // when the form arrives; other jobs write to the same disk, so it is read
    // here before the form can arrive and again once it has been drawn.
    auto freeSpace = [&games]() -> std::uint64_t {
        struct statvfs volume {};
        if (statvfs(games.c_str(), &volume) != 0) return 0;
        return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    };
    const std::uint64_t freeBefore = freeSpace();
    x.Click(id, 124 + 90, 270 + 22);  // "selected_language"
    // Bootstrap (408 x 108, same corner), then the install form grows around
    // the bootstrap window's centre (596, 336).
    g = x.WaitForSize(id, 738, 468);
    EXPECT_EQ(g.x, 596 - 369);
    EXPECT_EQ(g.y, 336 - 234);

    x.Click(id, 274 + 20, 240 + 10);  // "change_ostr"
    x.Click(id, 274 + 10, 284 + 10);  // the run-on-startup box
    platform::SleepMilliseconds(300);
    // In the test's own folder: another test run on the machine takes its
    // screenshot at the same moment.
    const std::string shot = dir.File("window_shot.png");
    x.Run({"import", "-window", id, shot});

    const std::uint64_t freeAfter = freeSpace();
    ASSERT_NE(freeAfter, 0u);
    // An empty tmpfs has all of its size free.
    if (ownVolume.mounted) {
        EXPECT_EQ(freeAfter, std::uint64_t{64} << 20);
    }

    // What the window should show: the same state drawn off-screen.
    auto render = [&](std::uint64_t free) {
        GuiFixture f(false, "deDE");
        f.worker->SetInstallContext(true);
        f.worker->SetFreeSpace(free);
        f.Tick();
        // The stand-in agent's form: 1,048,576 bytes needed, the folder the chooser gave.
        InstallFormData form;
        form.requiredSpace = 1'048'576;
        form.spaceInfoComplete = true;
        form.location = form.spaceCheckPath = games + "/Ostrana";
        form.folderName = "Ostrana";
        f.app->OnInstallFormRequested(form);
        f.Tick(2);
        f.Click("ostr_runonstartup_checkbox");
        f.app->OnMouseMove(274 + 10, 284 + 10);
        f.Tick();
        return platform::Surface(f.app->BackBuffer());
    };
    auto actual = ReadPng(shot);
    ASSERT_TRUE(actual) << shot;
    // The display has no alpha: it shows the frame over black, which is the
    // premultiplied frame's colour bytes.
    auto countDiffering = [&](const platform::Surface& expected) {
        int n = 0;
        for (int yy = 0; yy < expected.Height(); ++yy)
            for (int xx = 0; xx < expected.Width(); ++xx)
                for (int c = 0; c < 3; ++c)
                    if (actual->Row(yy)[xx * 4 + c] != expected.Row(yy)[xx * 4 + c]) ++n;
        return n;
    };
    platform::Surface expected = render(freeAfter);
    ASSERT_EQ(actual->Width(), expected.Width());
    ASSERT_EQ(actual->Height(), expected.Height());
    int differ = countDiffering(expected);
    // The program's reading lies between the two: each other amount shown
    // for a free space in that span (in 1 MiB steps) is drawn too.
    StringTable::Instance().SetLocale("deDE");
    std::string shown = StringTable::Instance().FormatByteSize(freeAfter);
    const std::uint64_t low = std::min(freeBefore ? freeBefore : freeAfter, freeAfter);
    const std::uint64_t high = std::max(freeBefore, freeAfter);
    std::vector<std::uint64_t> others;
    for (std::uint64_t free = low; free <= high; free += 1u << 20) {
        if (StringTable::Instance().FormatByteSize(free) != shown) {
            shown = StringTable::Instance().FormatByteSize(free);
            others.push_back(free);
        }
    }
    StringTable::Instance().SetLocale("enUS");
    for (std::uint64_t free : others) {
        if (!differ) break;
        platform::Surface other = render(free);
        const int otherDiffer = countDiffering(other);
        if (otherDiffer < differ) differ = otherDiffer, expected = std::move(other);
    }
    if (differ) {
        // Kept after the test's folder goes, under names of this run.
        const std::string kept = ::testing::TempDir() + "window-" + std::to_string(::getpid());
        std::error_code error;
        std::filesystem::copy_file(shot, kept + "-shot.png", std::filesystem::copy_options::overwrite_existing, error);
        platform::WritePng(expected, kept + "-expected.png");
        ADD_FAILURE() << differ << " colour bytes differ, see " << kept << "-shot.png and " << kept << "-expected.png";
    }

    x.Run({"xdotool", "key", "--window", id, "Escape"});
    int status = -1;
    for (int i = 0; i < 100 && pid > 0; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) pid = -1;
        else platform::SleepMilliseconds(50);
    }
    ASSERT_EQ(pid, -1) << "still running 5 s after Escape";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream argsFile(dir.File("zenity.args"));
    std::vector<std::string> zenityArgs;
    for (std::string line; std::getline(argsFile, line);) zenityArgs.push_back(line);
    ASSERT_GE(zenityArgs.size(), 5u);
    EXPECT_EQ(zenityArgs[0], "--file-selection");
    EXPECT_EQ(zenityArgs[1], "--directory");
    StringTable::Instance().SetLocale("deDE");
    EXPECT_EQ(zenityArgs[2], "--title=" + StringTable::Instance().Lookup("WindowTitle_Choose_Folder"));
    EXPECT_EQ(zenityArgs[4], "--ok-label=" + StringTable::Instance().Lookup("Btn_SelectFolder"));
    StringTable::Instance().SetLocale("enUS");
    // The chooser opens at the folder the agent's form proposed.
    EXPECT_EQ(zenityArgs[3], "--filename=" + games + "/");

    platform::registry::SetStoreRoot(dir.Path() + "/registry");
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    EXPECT_EQ(platform::registry::QueryValue(platform::registry::Hive::CurrentUser,
                                             "Software\\Corvane Entertainment\\Launcher", "Locale", &type, &data),
              0u);
    // The text's bytes, without a terminating zero.
    EXPECT_EQ(std::string(data.begin(), data.end()), "deDE");
    platform::registry::SetStoreRoot("");
}

// A display number nothing serves now: no socket and no lock file of an X server.
int UnusedDisplayNumber()
{
    // From a random start: two test runs on one machine picked the same
    // number, and one's late server answered the other's "nothing there".
    std::random_device seed;
    const int start = 1000 + static_cast<int>(seed() % 50000);
    for (int n = start; n < start + 400; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        if (!std::filesystem::exists(socket) && !std::filesystem::exists(lock)) return n;
    }
    return -1;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The window on the display, its environment's PATH replaced while it lives.
struct WindowOnDisplay {
    WindowOnDisplay(const std::string& display, const std::string& path, bool setupMode = true)
        : oldPath(std::getenv("PATH")), oldDisplay(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")
    {
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("DISPLAY", display.c_str(), 1);
        if (auto host = platform::CreateX11WindowHost(display)) f = std::make_unique<GuiFixture>(setupMode, "enUS", std::move(host));
    }
    ~WindowOnDisplay()
    {
        f.reset();
        ::setenv("PATH", oldPath.c_str(), 1);
        if (oldDisplay.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", oldDisplay.c_str(), 1);
    }
    std::string oldPath, oldDisplay;
    std::unique_ptr<GuiFixture> f;
};

// An error that asks for a message box, on the real window: the window goes
// and the desktop's error dialog shows the message under the window's title,
// zenity's or, without zenity, xmessage's. The dialog programs are stand-ins
// on PATH that record how they were started and which windows of that title
// were on the screen meanwhile: the real ones would wait for a click.
TEST(GuiRealWindow, AMessageBoxErrorHidesTheWindowAndShowsTheDesktopsErrorDialog)
{
    crv::testing::XvfbServer xvfb(1280, 1024, 24);
    ASSERT_TRUE(xvfb.Running()) << xvfb.Error();
    std::string xdotool;
    ASSERT_TRUE(crv_testing::RunProgram({"sh", "-c", "command -v xdotool"}, &xdotool));
    xdotool.erase(xdotool.find_last_not_of("\n") + 1);
    const std::string title = "Varkesh Sundrel Setup";
    const std::string message = "<b>No room</b> & -v";
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"zenity", {"--error", "--no-markup", "--title=" + title, "--text=" + message}},
        {"xmessage", {"-center", "-title", title, "-file", "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        crv_testing::TempDir dir("crv-message-box");
        const std::string stand_in = dir.Write(std::string("bin/") + c.program,
                                               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.File("args") + "'\n" +
                                                   (std::string(c.program) == "xmessage" ? "/bin/cat > '" + dir.File("input") + "'\n" : "") +
                                                   "'" + xdotool + "' search --onlyvisible --name '" + title + "' > '" +
                                                   dir.File("visible") + "'\nexit 0\n");
        std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
        WindowOnDisplay window(xvfb.Display(), dir.Path() + "/bin");
        ASSERT_TRUE(window.f);
        GuiFixture& f = *window.f;
        f.Tick();
        // By the tool's own path: PATH holds only the stand-in now.
        std::string shown;
        for (int i = 0; i < 200 && shown.empty(); ++i) {
            crv_testing::RunProgram({xdotool, "search", "--onlyvisible", "--name", title}, &shown);
            if (shown.empty()) platform::SleepMilliseconds(50);
        }
        ASSERT_FALSE(shown.empty()) << "the window was never on the screen";
        f.app->SetError("CRVOSRBTS00000002", message, true);
        f.Tick();
        EXPECT_TRUE(f.app->IsQuitRequested());
        std::vector<std::string> arguments;
        std::ifstream in(dir.File("args"));
        for (std::string line; std::getline(in, line);) arguments.push_back(line);
        EXPECT_EQ(arguments, c.arguments);
        if (std::string(c.program) == "xmessage") {
            EXPECT_EQ(ReadText(dir.File("input")), message);
        }
        ASSERT_TRUE(std::filesystem::exists(dir.File("visible")));
        EXPECT_EQ(ReadText(dir.File("visible")), "") << "the window was still shown beside the message";
    }
}

// No chooser program on the desktop: "Change" on the install form leaves the
// folder as it was and says why, in the log and on standard error.
TEST(GuiRealWindow, WithoutAFolderChooserTheFormSaysSoAndKeepsItsFolder)
{
    crv::testing::XvfbServer xvfb(1280, 1024, 24);
    ASSERT_TRUE(xvfb.Running()) << xvfb.Error();
    crv_testing::TempDir dir("crv-no-chooser");
    std::filesystem::create_directories(dir.File("bin"));
    // The launcher's form, as the agent hands it.
    WindowOnDisplay window(xvfb.Display(), dir.File("bin"), false);
    ASSERT_TRUE(window.f);
    GuiFixture& f = *window.f;
    f.worker->SetInstallContext(true);
    f.Tick();
    InstallFormData form;
    form.location = form.spaceCheckPath = "/srv/Games/Ostrana";
    form.folderName = "Ostrana";
    form.requiredSpace = 1'048'576;
    form.spaceInfoComplete = true;
    f.app->OnInstallFormRequested(form);
    f.Tick(2);
    ASSERT_EQ(f.app->activeScreenName, "splash");
    LogCapture log;
    ::testing::internal::CaptureStderr();
    // The "Change" link, as the user clicks it.
    f.app->OnMouseMove(274 + 20, 240 + 10);
    f.app->OnMouseDown(274 + 20, 240 + 10);
    f.app->OnMouseUp(274 + 20, 240 + 10);
    f.Tick();
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "No folder chooser could be started (zenity or kdialog is needed): the folder stays /srv/Games/Ostrana";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    const auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << ::testing::PrintToString(texts);
    EXPECT_EQ(f.worker->InstallDir(), "");
}

// The newest log below a folder.
std::string NewestLogText(const std::string& folder)
{
    std::filesystem::path newest;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().extension() == ".log" &&
            (newest.empty() || it->last_write_time() > std::filesystem::last_write_time(newest)))
            newest = it->path();
    }
    return newest.empty() ? std::string() : ReadText(newest.string());
}

// The program's whole environment for a run on the display with its data in
// the folder and no network it could reach.
std::vector<std::string> ProgramEnvironment(const std::string& display, const std::string& folder)
{
    return {"DISPLAY=" + display, "PATH=" + std::string(std::getenv("PATH")), "CORVANE_PROGRAMDATA=" + folder + "/Apps",
            "CRV_REGISTRY_ROOT=" + folder + "/registry", "CRV_HELP_HOST=127.0.0.1:9", "CRV_PATCH_DOMAIN=patch.invalid",
            "HOME=" + folder, "LANG=en_US.UTF-8"};
}

// A virtual display that resets when its last client leaves is briefly not
// there: the program waits a moment for a named display to come up, and
// says on standard error when it runs without a window.
TEST(GuiRealWindow, ANamedDisplayIsWaitedForAMomentAndRunningWithoutOneIsSaid)
{
    ASSERT_TRUE(crv::testing::XvfbServer::Installed());
    const int number = UnusedDisplayNumber();
    ASSERT_GT(number, 0);
    const std::string display = ":" + std::to_string(number);
    crv_testing::TempDir dir("crv-late-display");
    const std::vector<std::string> environment = ProgramEnvironment(display, dir.Path());
    auto arguments = [&](const std::string& setup) {
        return std::vector<std::string>{CRV_SETUP_EXE, "--setupdir=" + dir.Path() + "/" + setup, "--selectlang",
                                        "--mode=launcher"};
    };

    // Nothing ever serves it: off-screen, which the log and standard error say
    // (the language screen then ends the run).
    std::vector<std::string> none = {"env", "-i"};
    none.insert(none.end(), environment.begin(), environment.end());
    for (const auto& a : arguments("none")) none.push_back(a);
    std::string output;
    EXPECT_TRUE(crv_testing::RunProgram(none, &output)) << output;
    EXPECT_NE(output.find("The display " + display + " could not be opened: the window is drawn off-screen"),
              std::string::npos)
        << output;
    EXPECT_NE(NewestLogText(dir.Path() + "/none").find("No display: the window is drawn off-screen"), std::string::npos);

    // The server comes up half a second after the program: the window is on it.
    pid_t pid = crv_testing::StartProgram(arguments("late"), environment);
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    platform::SleepMilliseconds(500);
    crv_testing::Process xvfb;
    ASSERT_TRUE(xvfb.Start({"Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                           dir.File("xvfb.log")));
    std::string log;
    for (int i = 0; i < 200; ++i) {
        log = NewestLogText(dir.Path() + "/late");
        if (log.find("Window shown on the display") != std::string::npos ||
            log.find("No display: the window is drawn off-screen") != std::string::npos)
            break;
        platform::SleepMilliseconds(50);
    }
    EXPECT_NE(log.find("Window shown on the display"), std::string::npos) << log;
}

// The display's server killed under the running program, gently and
// abruptly: Xlib's own end for a broken connection called exit() under the
// running install worker, whose static state was then destroyed beneath it
// (a use-after-free under ASan). The program must say the display was lost
// and end by itself with exit code 1, with no sanitizer report and no crash.
TEST(GuiRealWindow, LosingTheDisplayEndsTheRunInOrder)
{
    ASSERT_TRUE(crv::testing::XvfbServer::Installed());
    struct Case {
        const char* name;
        int signal;
    };
    for (const Case c : {Case{"term", SIGTERM}, Case{"kill", SIGKILL}}) {
        SCOPED_TRACE(c.name);
        const int number = UnusedDisplayNumber();
        ASSERT_GT(number, 0);
        const std::string display = ":" + std::to_string(number);
        crv_testing::TempDir dir("crv-lost-display");
        crv_testing::Process xvfb;
        ASSERT_TRUE(xvfb.Start({"Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                               dir.File("xvfb.log")));
        std::vector<std::string> environment = ProgramEnvironment(display, dir.Path());
        environment.push_back("ERRORS=" + dir.File("stderr.txt"));
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
        // The shell only sends standard error to a file before it becomes
        // the program.
        pid_t pid = crv_testing::StartProgram({"sh", "-c", "exec \"$0\" \"$@\" 2>\"$ERRORS\"", CRV_SETUP_EXE,
                                               "--setupdir=" + dir.Path() + "/setup", "--selectlang",
                                               "--mode=launcher"},
                                              environment);
        ASSERT_GT(pid, 0);
        std::string log;
        for (int i = 0; i < 400; ++i) {
            log = NewestLogText(dir.Path() + "/setup");
            if (log.find("Window shown on the display") != std::string::npos) break;
            platform::SleepMilliseconds(50);
        }
        ASSERT_NE(log.find("Window shown on the display"), std::string::npos) << log;
        platform::SleepMilliseconds(300);  // the worker is under way
        kill(xvfb.Pid(), c.signal);
        xvfb.Stop();
        // A killed server leaves its lock and socket behind for every later run.
        if (c.signal == SIGKILL) {
            std::error_code ignored;
            std::filesystem::remove("/tmp/.X" + std::to_string(number) + "-lock", ignored);
            std::filesystem::remove("/tmp/.X11-unix/X" + std::to_string(number), ignored);
        }

        int status = 0;
        bool ended = false;
        for (int i = 0; i < 600 && !ended; ++i) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) platform::SleepMilliseconds(50);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        const std::string errors = ReadText(dir.File("stderr.txt"));
        EXPECT_TRUE(ended) << "still running 30 s after the display was lost\n" << errors;
        EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status) << "\n" << errors;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << errors;
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer"})
            EXPECT_EQ(errors.find(report), std::string::npos) << errors;
        EXPECT_NE(errors.find("The display was lost"), std::string::npos) << errors;
        EXPECT_NE(NewestLogText(dir.Path() + "/setup").find("The display was lost"), std::string::npos);
    }
}

// A geo-IP host, or analytics services, that accept and never answer: the
// window opens all the same (the look-up's own time-out is 15 s), and the
// user's quit ends the process within 2 s (the drain at exit is 3 s).
TEST(GuiRealWindow, SilentServicesHoldNeitherTheWindowNorTheQuit)
{
    crv::testing::XvfbServer xvfb(1280, 1024, 24);
    ASSERT_TRUE(xvfb.Running()) << xvfb.Error();
    ASSERT_TRUE(crv_testing::HaveProgram("xdotool"));
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    const std::string peer = "127.0.0.1:" + std::to_string(silent.Port());
    for (const bool geoIp : {false, true}) {
        SCOPED_TRACE(geoIp ? "silent geo-IP host" : "silent analytics services");
        crv_testing::TempDir dir("crv-silent");
        std::vector<std::string> environment;
        for (const std::string& entry : ProgramEnvironment(xvfb.Display(), dir.Path())) {
            if (geoIp && entry.rfind("CRV_HELP_HOST=", 0) == 0) continue;
            environment.push_back(entry);
        }
        std::vector<std::string> args = {CRV_SETUP_EXE, "--setupdir=" + dir.Path() + "/setup", "--mode=launcher",
                                         "--lang=enUS"};
        if (geoIp) {
            // No region given: the program asks where the user is.
            environment.push_back("CRV_HELP_HOST=" + peer);
        } else {
            args.push_back("--region=us");
            environment.push_back("CORVANE_BI_HOST=127.0.0.1");
            environment.push_back("CORVANE_BI_PORT=" + std::to_string(silent.Port()));
            environment.push_back("CORVANE_WEB_ANALYTICS_URL=http://" + peer + "/collect");
            environment.push_back("CORVANE_TELEMETRY_URL=http://" + peer);
        }
        const int before = silent.Connections();
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = crv_testing::StartProgram(args, environment);
        ASSERT_GT(pid, 0);
        Reaper reaper{pid};
        RealWindow x(xvfb.Display());
        const std::string id = x.Find("Varkesh Sundrel Launcher");
        const double shown = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_FALSE(id.empty()) << "no window within 10 s";
        // Quit while the silent peer holds a request.
        for (int i = 0; i < 200 && silent.Connections() == before; ++i) platform::SleepMilliseconds(25);
        EXPECT_GT(silent.Connections(), before);
        const auto quit = std::chrono::steady_clock::now();
        x.Run({"xdotool", "key", "--window", id, "Escape"});
        int status = -1;
        for (int i = 0; i < 200 && pid > 0; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) pid = -1;
            else platform::SleepMilliseconds(10);
        }
        const double ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
        std::printf("%s: window after %.2f s, process gone %.2f s after the quit\n",
                    geoIp ? "silent geo-IP" : "silent analytics", shown, ended);
        ASSERT_EQ(pid, -1) << "still running 2 s after Escape";
        EXPECT_LT(ended, 2.0);
        // Launcher mode keeps the window hidden for 1.5 s; it opens right after.
        EXPECT_LT(shown, 1.5 + 3.0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace
}  // namespace Bootstrapper::testing
