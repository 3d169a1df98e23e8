// The folder chooser and the message box start the desktop's dialog programs
// by name from PATH. The programs here are stand-ins on PATH that write the
// argument vector they got (one argument a line) and what came on standard
// input, and answer as the real ones do: a real zenity would wait for a
// person to click it.
#include "platform/folder_dialog.h"
#include "platform/message_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder that is the whole PATH while it lives.
class DialogPrograms {
public:
    DialogPrograms() {
        char pattern[] = "/tmp/crv-dialogs.XXXXXX";
        dir_ = ::mkdtemp(pattern);
        const char* path = std::getenv("PATH");
        oldPath_ = path ? path : "";
        ::setenv("PATH", dir_.c_str(), 1);
    }
    ~DialogPrograms() {
        ::setenv("PATH", oldPath_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    // A program that records each run in <name>.<n> (and, when it reads its
    // input, that in <name>.<n>.in) and then runs `answer`.
    void Add(const std::string& name, const std::string& answer, bool readsInput = false) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n"
                               "n=1; while [ -e '" + dir_ + "/" + name + ".'$n ]; do n=$((n+1)); done\n"
                               "out='" + dir_ + "/" + name + ".'$n\n"
                               "printf '%s\\n' \"$@\" > \"$out\"\n" +
                                   (readsInput ? "/bin/cat > \"$out.in\"\n" : "") + answer + "\n";
        ::chmod(path.c_str(), 0755);
    }
    // The arguments of run n of the program, and its standard input.
    std::vector<std::string> Arguments(const std::string& name, int n) const {
        const std::string file = dir_ + "/" + name + "." + std::to_string(n);
        if (!std::filesystem::exists(file)) return {};
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string Input(const std::string& name, int n) const {
        return ReadText(dir_ + "/" + name + "." + std::to_string(n) + ".in");
    }

private:
    std::string dir_;
    std::string oldPath_;
};

using Lines = std::vector<std::string>;

// Each way a chooser can be found or not: which programs ran with what, and
// what the choice came to.
TEST(Dialogs, FolderChooserIsZenityWithItsLabelElseKdialog) {
    const std::string chosen = "/home/user/My Games";
    const std::string answer = "echo '" + chosen + "'";
    const Lines zenity = {"--file-selection", "--directory", "--title=Choose", "--filename=/srv/games/",
                          "--ok-label=Select Folder"};
    const Lines zenityWithoutLabel = {"--file-selection", "--directory", "--title=Choose", "--filename=/srv/games/"};
    const Lines kdialog = {"--title", "Choose", "--getexistingdirectory", "/srv/games/"};
    struct Case {
        const char* name;
        std::string zenityAnswer;  // empty: no zenity
        std::string kdialogAnswer;  // empty: no kdialog
        platform::FolderChoice choice;
        std::vector<Lines> zenityRuns;
        std::vector<Lines> kdialogRuns;
    };
    const Case cases[] = {
        {"zenity", answer, answer, platform::FolderChoice::kChosen, {zenity}, {}},
        // As zenity 3.44 does: "--ok-label is not supported for this dialog".
        {"zenity without labels", "case \"$*\" in *--ok-label*) exit 255;; esac; " + answer, answer,
         platform::FolderChoice::kChosen, {zenity, zenityWithoutLabel}, {}},
        {"zenity cancelled", "exit 1", answer, platform::FolderChoice::kCancelled, {zenity}, {}},
        {"zenity answers nothing", "exit 0", answer, platform::FolderChoice::kCancelled, {zenity}, {}},
        {"zenity answers two lines", "printf 'a\\nb\\n'", answer, platform::FolderChoice::kCancelled, {zenity}, {}},
        {"zenity cannot show it", "exit 255", answer, platform::FolderChoice::kChosen,
         {zenity, zenityWithoutLabel}, {kdialog}},
        {"kdialog", "", answer, platform::FolderChoice::kChosen, {}, {kdialog}},
        {"kdialog cancelled", "", "exit 1", platform::FolderChoice::kCancelled, {}, {kdialog}},
        {"none", "", "", platform::FolderChoice::kNoChooser, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogPrograms programs;
        if (!c.zenityAnswer.empty()) programs.Add("zenity", c.zenityAnswer);
        if (!c.kdialogAnswer.empty()) programs.Add("kdialog", c.kdialogAnswer);
        std::string folder = "unchanged";
        EXPECT_EQ(platform::ChooseFolder("Choose", "Select Folder", "/srv/games/", folder), c.choice);
        EXPECT_EQ(folder, c.choice == platform::FolderChoice::kChosen ? chosen : "unchanged");
        for (std::size_t i = 0; i <= c.zenityRuns.size(); ++i)
            EXPECT_EQ(programs.Arguments("zenity", static_cast<int>(i) + 1), i < c.zenityRuns.size() ? c.zenityRuns[i] : Lines{});
        for (std::size_t i = 0; i <= c.kdialogRuns.size(); ++i)
            EXPECT_EQ(programs.Arguments("kdialog", static_cast<int>(i) + 1), i < c.kdialogRuns.size() ? c.kdialogRuns[i] : Lines{});
    }
    // Empty texts and a start that is no absolute path are left out.
    DialogPrograms programs;
    programs.Add("kdialog", answer);
    std::string folder;
    EXPECT_EQ(platform::ChooseFolder("", "", "-rf", folder), platform::FolderChoice::kChosen);
    EXPECT_EQ(programs.Arguments("kdialog", 1), Lines{"--getexistingdirectory"});
}

// The text reaches the box as it is: markup and a leading dash are no markup
// and no option to either program.
TEST(Dialogs, MessageBoxIsZenitysErrorDialogElseXmessage) {
    const std::string text = "-v <b>Disk</b> & \\n full\nsecond line";
    struct Case {
        const char* name;
        std::string zenityAnswer;  // empty: no zenity
        std::string xmessageAnswer;  // empty: no xmessage
        bool shown;
        Lines zenityRun;
        Lines xmessageRun;
    };
    const Lines zenity = {"--error", "--no-markup", "--title=Setup", "--text=-v <b>Disk</b> & \\n full", "second line"};
    const Lines xmessage = {"-center", "-title", "Setup", "-file", "-"};
    const Case cases[] = {
        {"zenity", "exit 0", "exit 0", true, zenity, {}},
        {"zenity closed by its window", "exit 1", "exit 0", true, zenity, {}},
        {"zenity cannot show it", "exit 255", "exit 0", true, zenity, xmessage},
        {"xmessage", "", "exit 0", true, {}, xmessage},
        {"xmessage cannot open the display", "", "exit 1", false, {}, xmessage},
        {"none", "", "", false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogPrograms programs;
        if (!c.zenityAnswer.empty()) programs.Add("zenity", c.zenityAnswer);
        if (!c.xmessageAnswer.empty()) programs.Add("xmessage", c.xmessageAnswer, true);
        EXPECT_EQ(platform::ShowMessageBox("Setup", text), c.shown);
        EXPECT_EQ(programs.Arguments("zenity", 1), c.zenityRun);
        EXPECT_EQ(programs.Arguments("xmessage", 1), c.xmessageRun);
        if (!c.xmessageRun.empty()) {
            EXPECT_EQ(programs.Input("xmessage", 1), text);
        }
    }
    // Without a caption there is no title; a text larger than a pipe holds
    // reaches xmessage whole, and one that stops reading does not stop us.
    const std::string large(1 << 20, 'x');
    {
        DialogPrograms programs;
        programs.Add("xmessage", "exit 0", true);
        EXPECT_TRUE(platform::ShowMessageBox("", large));
        EXPECT_EQ(programs.Arguments("xmessage", 1), (Lines{"-center", "-file", "-"}));
        EXPECT_EQ(programs.Input("xmessage", 1).size(), large.size());
    }
    DialogPrograms programs;
    programs.Add("xmessage", "exit 0", false);
    EXPECT_TRUE(platform::ShowMessageBox("Setup", large));
}

}  // namespace
