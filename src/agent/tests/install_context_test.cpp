/*
 * Checks how SimpleInstallContext turns the agent's install form into answers and into work for
 * the user interface. Form builds the agent's side of the exchange, and QueueController stands on
 * the other side and records what it is asked. The tests hand a form to the context, then either
 * read GetAnswers or run the kept tasks by hand, which plays the part of the UI thread. The last
 * test needs no context: it asks for the free space of a path that may not exist yet.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "agent/simple_install_context.h"
#include "crv_testing/peers.h"

namespace {

// Tasks are kept, not run, so the test sees what the context asked of the user interface.
class QueueController : public Bootstrapper::AgentController {
public:
    bool QuitRequested() override { return false; }
    void SetAgentBusy(bool) override {}
    void SetZoneProgress(int, float) override {}
    // Running a task is left to the test, so the state before and after it can be told apart.
    // Tasks are not removed when run: the newest one is at the back.
    void PushUiTask(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    void SetRequestedState(int state) override { requested = state; }
    void OnInstallFormRequested(const InstallFormData& form) override { shown.push_back(form); }
    std::deque<std::function<void()>> tasks;
    std::vector<InstallFormData> shown;
    int requested = -1;
};

// Builds a form as the agent would send it back: gameDir, chosen and eula are the values it holds
// so far, while the default folder, folder name and default language stay fixed. A nonzero error
// marks the folder as refused. The form is owned by the returned pointer, and f is just a shorter
// way to reach it.
Corvane::Lock::RefPtr<Agent::InstallForm> Form(const std::string& gameDir, bool eula, std::vector<std::string> chosen,
                                               int error = 0) {
    Corvane::Lock::RefPtr<Agent::InstallForm> form(new Agent::InstallForm);
    Agent::InstallForm& f = *form.Get();
    f.game_dir.default_ = "/games";
    f.game_dir.dirname = "Ostrana";
    f.game_dir.game_dir = gameDir;
    f.game_dir.error = error;
    f.language.default_ = {"enUS"};
    f.language.language = std::move(chosen);
    f.eula.eula = eula;
    return form;
}

TEST(InstallContext, FormDefaultsTable) {
    struct Case {
        Corvane::Lock::RefPtr<Agent::InstallForm> form;
        bool preAnswered;
        bool changed;
        std::string gameDir;
        bool finalized;
    };
    // The columns after the form are: whether the caller answered beforehand, the expected result
    // of ApplyFormDefaults, and the folder and confirmation expected in the answers. In the first
    // row the default "/games" and the name "Ostrana" are joined to "/games/Ostrana". An empty
    // folder in the answers means that the context added none of its own.
    const Case cases[] = {
        // Open folder: filled as a path inside the default, even without a trailing separator.
        {Form("", true, {"enUS"}), false, true, "/games/Ostrana", false},
        // Everything answered by the agent's own echo: the user decides.
        {Form("/games/Ostrana", true, {"enUS"}), false, false, "", false},
        // The eula is accepted for the user.
        {Form("/games/Ostrana", false, {"enUS"}), false, true, "", false},
        // A given folder the agent refuses: the confirmation is withdrawn.
        {Form("/given", true, {"enUS"}, 2311), true, false, "/given", false},
        // A given folder accepted: the confirmation is sent.
        {Form("/given", true, {"enUS"}), true, true, "/given", true},
    };
    for (const Case& c : cases) {
        QueueController controller;
        Bootstrapper::SimpleInstallContext context(nullptr, &controller, "ostrana", "u", "p", "enUS", "");
        // These calls come before the form is applied, so the last two rows start from a confirmed
        // answer. Error 2311 then takes finalized back to false but leaves "/given" in place,
        // while error 0 lets both stand.
        if (c.preAnswered) {
            context.SetInstallDir("/given");
            context.SetPreAnswered();
            context.Finalize();
        }
        EXPECT_EQ(context.ApplyFormDefaults(*c.form.Get()), c.changed) << c.form->game_dir.game_dir;
        const auto answers = context.GetAnswers();
        EXPECT_EQ(answers.game_dir, c.gameDir);
        EXPECT_EQ(answers.finalized, c.finalized);
        // The eula is answered just when the form still lacks it: the third row has false in the
        // form and expects true here, and the other rows expect false.
        EXPECT_EQ(answers.eula, !c.form->eula.eula);
    }
}

TEST(InstallContext, FormGoesToTheUserThroughTheQueue) {
    QueueController controller;
    Bootstrapper::SimpleInstallContext context(nullptr, &controller, "ostrana", "u", "p", "enUS", "");
    Corvane::Lock::RefPtr<Agent::InstallForm> form = Form("/games/Ostrana", true, {"enUS"});
    // The first value, 123, is the one that must reach the user as requiredSpace.
    form->game_dir.required_space_info = {123, 1009};
    context.OnInstallForm(form);
    // An ASSERT is used because front() on an empty deque is undefined, so the test must stop here
    // if nothing was queued.
    ASSERT_EQ(controller.tasks.size(), 1u);
    EXPECT_TRUE(controller.shown.empty());  // only on the UI thread
    controller.tasks.front()();
    ASSERT_EQ(controller.shown.size(), 1u);
    EXPECT_EQ(controller.shown[0].location, "/games/Ostrana");
    EXPECT_EQ(controller.shown[0].requiredSpace, 123u);
    EXPECT_TRUE(controller.shown[0].spaceInfoComplete);
    context.OnInstallStarted();
    ASSERT_EQ(controller.tasks.size(), 2u);
    // The form's task is still at the front, so the state change is the second one. The requested
    // state stays -1 until this task runs.
    controller.tasks.back()();
    EXPECT_EQ(controller.requested, Bootstrapper::kUiStateRunningInstallProgress);
}

TEST(InstallContext, SettersIgnoreCaseAndShortcutsDefaultToAll) {
    QueueController controller;
    Bootstrapper::SimpleInstallContext context(nullptr, &controller, "ostrana", "u", "p", "enUS", "");
    context.SetShortcuts(true);
    EXPECT_EQ(context.GetAnswers().shortcut, "all");
    context.SetShortcuts(false);
    EXPECT_EQ(context.GetAnswers().shortcut, "none");
    context.AddLanguage("enUS");
    // This differs from the language before it only in case, so it adds no entry and the first
    // spelling is kept.
    context.AddLanguage("ENUS");
    context.AddLanguage("deDE");
    EXPECT_EQ(context.GetAnswers().languages, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_EQ(context.GetAnswers().language, "enUS");
}

// None of the three lower folders exists, so the answer has to come from the temporary folder
// above them. A relative path with no existing folder and an empty path both give 0 rather than an
// error. The relative case relies on the working directory having no folder of that name.
TEST(InstallContext, DiskSpaceOfTheNearestExistingFolder) {
    crv_testing::TempDir dir("crv-space");
    Bootstrapper::AgentController::InstallFormData record;
    record.spaceCheckPath = dir.Path() + "/not/yet/there";
    EXPECT_GT(Bootstrapper::GetAvailableDiskSpace(record), 0u);
    record.spaceCheckPath = "relative/missing";
    EXPECT_EQ(Bootstrapper::GetAvailableDiskSpace(record), 0u);
    record.spaceCheckPath = "";
    EXPECT_EQ(Bootstrapper::GetAvailableDiskSpace(record), 0u);
}

}  // namespace
