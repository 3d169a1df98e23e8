// The real worker's state machine and exception policy against scripted
// stand-ins of the controller, agent, content updaters and machine facts (the
// real agent, updaters and window run in their own tests; here each step's
// outcome is chosen by the row).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/signature/certificate_table.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/product_config.h"
#include "bootstrapper/settings.h"
#include "log_capture.h"
#include "worker_stand_ins.h"

// Rows of the tables leave the members they do not need at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace Bootstrapper;
using namespace Bootstrapper::testing;

// Facts of the machine for one row.
struct Machine {
    // The defaults describe a machine on which a setup run goes through, so a row names only what
    // differs.
    bool admin = true;
    bool elevationAvailable = true;
    bool secondaryLogon = true;
    bool debuggerRemovable = true;
    // 2^40 bytes, far above the 100,000,000 at which the disk guard rows of the table begin to
    // differ.
    std::uint64_t freeBytes = 1ull << 40;
    bool freeReadable = true;
    // Three cases in one number: 0 is no other copy, above 0 is a running copy that also holds the
    // instance lock, and below 0 makes the count itself fail.
    int otherInstances = 0;
    bool signatureGood = true;
    bool launchWorks = true;
    // The restart target is changed between the two signature checks.
    bool changedBeforeStart = false;
    // Others may write to the platform folder.
    bool sharedDataFolder = false;
    // The per-download data in the program's own certificate table.
    std::string metadata;
    int setupBuild = 0;   // the setup program in the product setup folder
    bool agentPresent = true;
    // Access repair fails on paths that contain this text.
    std::string brokenPath;
};

// Rows are filled by position, so a member added in the middle shifts the values of the rows
// below; a new one belongs at the end or needs the rows changed with it.
struct Row {
    const char* name;
    Strings options;
    Machine machine;
    AgentFacts agent;
    ProductFacts self;
    ProductFacts agentProduct;
    std::vector<std::pair<std::string, Outcome>> failures;  // step, outcome (once each, in order)
    std::vector<std::pair<std::string, Outcome>> always;
    Strings states;        // entered, in order (after the first)
    std::string error;     // error code text posted, or empty
    Strings mustCall;      // steps that must appear among the calls, in order
};

// Each test gets a folder of its own, but the rows of one test share it, so files written by one
// row are still there for the next.
class WorkerTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time apart, and the counter does
        // so for the tests within one program.
        root_ = std::filesystem::temp_directory_path() /
                ("crv-worker-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(root_ / "Ostrana" / "Agent");
    }
    void TearDown() override
    {
        // With an error code argument the removal reports a failure instead of throwing out of the
        // teardown.
        std::error_code error;
        std::filesystem::remove_all(root_, error);
        // The options set by Execute stay in force after it returns; clearing them keeps them out
        // of the next test.
        ResetInstallerCommandLine({});
    }

    struct Run {
        Strings states;
        Strings calls;
        std::string error;
        std::vector<std::pair<int, float>> zones;
        Strings launches;
        Strings analytics;
        int exceptions = 0;
        bool stayHidden = false;
        Strings log;
    };

    // Builds the worker from a row's facts, runs ThreadMain on the calling thread and gathers the
    // results. The entered states are not asked of the worker but read back from its log lines.
    // Nothing here compares the run with the row, except that the worker must have reported itself
    // done.
    Run Execute(const Row& row)
    {
        // The platform folder is moved into the test's own folder. The row's options go behind
        // these two, which lets a row name --ostrdir a second time, as the test with the overlong
        // path does.
        Strings arguments = {"--ostrdir=" + (root_ / "Ostrana").string(), "--lang=enUS"};
        arguments.insert(arguments.end(), row.options.begin(), row.options.end());
        ResetInstallerCommandLine(arguments);
        Script script;
        for (const auto& [step, outcome] : row.failures) {
            script.Add(step, outcome);
        }
        for (const auto& [step, outcome] : row.always) {
            script.Always(step, outcome);
        }
        // The closures below each take a copy of the facts, so they do not depend on this variable
        // staying alive.
        const Machine m = row.machine;
        Locator::Sources sources = Locator::DefaultSources();
        sources.modulePath = [] { return std::string("/opt/downloads/Varkesh-Sundrel-Setup.exe"); };
        sources.commonAppData = [this] { return root_.string(); };
        // Any path that contains "gvrx_2" gets 1.18.4 and the row's build: 3200 gives 1.18.4.3200.
        // Other paths, and build 0, get a default FileVersion. The worker's system facts answer
        // the same way further down and must agree with this.
        sources.fileVersion = [m](const std::string& path) {
            FileVersion v;
            if (path.find("gvrx_2") != std::string::npos && m.setupBuild > 0) {
                v.parts[0] = 1, v.parts[1] = 18, v.parts[2] = 4, v.parts[3] = m.setupBuild;
            }
            return v;
        };
        sources.registryLocale = [] { return std::string(); };
        // No geo-IP service here: the region falls back.
        sources.geoIpRegion = [] { return std::string(); };
        auto locator = std::make_shared<Locator>(sources);
        // The rows share one folder.
        ::chmod((root_ / "Ostrana").c_str(), m.sharedDataFolder ? 0777 : 0755);
        if (m.agentPresent) {
            std::filesystem::create_directories(root_ / "Ostrana" / "Agent" / "Agent.3000");
            std::ofstream(root_ / "Ostrana" / "Agent" / "Agent.exe") << "x";
            std::ofstream(root_ / "Ostrana" / "Agent" / "Agent.3000" / "Agent.exe") << "x";
        }

        Strings launches;
        WorkerParts parts;
        parts.locator = locator;
        parts.agent = std::make_unique<ScriptedAgent>(script, row.agent);
        parts.selfUpdateProduct = std::make_unique<ScriptedProduct>(script, "bts", row.self);
        parts.agentProduct = std::make_unique<ScriptedProduct>(script, "agent", row.agentProduct);
        // Shared with the worker, so the events can still be read after the worker is gone.
        auto analytics = std::make_shared<ScriptedAnalytics>();
        parts.analytics = analytics;
        WorkerSystem& s = parts.system;
        s.isAdmin = [m] { return m.admin; };
        s.isElevationAvailable = [m] { return m.elevationAvailable; };
        s.isSecondaryLogonAvailable = [m] { return m.secondaryLogon; };
        s.removeAgentDebuggerOverride = [m] { return m.debuggerRemovable; };
        s.freeSpace = [m](const std::string&, std::uint64_t* bytes) {
            *bytes = m.freeBytes;
            return m.freeReadable;
        };
        // For -1 the count is a meaningless large number, and the false result is what tells the
        // worker that counting failed.
        s.countProcesses = [m](const std::string&, std::uint32_t* count) {
            *count = static_cast<std::uint32_t>(m.otherInstances);
            return m.otherInstances >= 0;
        };
        // A copy that runs holds the lock.
        s.takeInstanceLock = [m](const std::string&) {
            return m.otherInstances > 0 ? InstanceLock::Held : InstanceLock::Taken;
        };
        // Status 0 stands for a good signature. This is the first of the two checks of a restart
        // target; the second belongs to the launch below.
        s.verifySignature = [m](const std::string&) {
            Corvane::Process::SignatureResult r;
            r.status = m.signatureGood ? 0 : 1;
            return r;
        };
        // Failure comes in two kinds. A target changed since the first check fills refused and
        // leaves no entry in launches; a start that the system turns down is entered and then
        // answers false with refused untouched. The table expects 17 for the first and 91 for the
        // second.
        s.launch = [&launches, m](const std::string& path, const Strings& args, bool elevate,
                                  Corvane::Process::SignatureResult* refused) {
            std::ostringstream line;
            line << (elevate ? "elevate " : "run ") << path;
            for (const auto& a : args) {
                line << " " << a;
            }
            if (m.changedBeforeStart) {
                refused->status = Corvane::Process::SignatureResult::kTrustFailed;
                return false;
            }
            launches.push_back(line.str());
            return m.launchWorks;
        };
        s.fileVersion = [m](const std::string& path) {
            FileVersion v;
            // The text fits both the agent's own program and the copy in its versioned folder, so
            // both are given version 1.1.1.3000.
            if (path.find("Agent.exe") != std::string::npos && m.agentPresent) {
                v.parts[0] = v.parts[1] = v.parts[2] = 1, v.parts[3] = 3000;
            }
            if (path.find("gvrx_2") != std::string::npos && m.setupBuild > 0) {
                v.parts[0] = 1, v.parts[1] = 18, v.parts[2] = 4, v.parts[3] = m.setupBuild;
            }
            return v;
        };
        // The empty text is tested first because find("") matches at 0 in every path, which would
        // make each repair fail.
        s.repairPermissions = [m](const std::string& path, int, bool) {
            return m.brokenPath.empty() || path.find(m.brokenPath) == std::string::npos;
        };
        s.currentUserSid = [] { return std::string("S-1-5-21-1000"); };
        s.modulePath = [] { return std::string("/opt/downloads/Varkesh-Sundrel-Setup.exe"); };
        if (!m.metadata.empty()) {
            // A program file with its certificate table: one per-download entry.
            namespace sig = Corvane::Signature;
            // 64 filler bytes stand for the program. The footer is encoded while bytes still holds
            // only these, so it records 64 as the start of the table; appending the entry first
            // would make that offset wrong.
            std::vector<std::uint8_t> bytes(64, 'p');
            const std::vector<std::uint8_t> entry =
                sig::EncodeEntry(sig::kEntryDownloadData, {m.metadata.begin(), m.metadata.end()});
            const std::vector<std::uint8_t> footer = sig::EncodeFooter(bytes.size(), entry.size());
            bytes.insert(bytes.end(), entry.begin(), entry.end());
            bytes.insert(bytes.end(), footer.begin(), footer.end());
            const std::string image = (root_ / "image.exe").string();
            // The temporary stream closes at the end of the statement, so the file is complete
            // before the worker reads it.
            std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            s.imagePath = [image] { return image; };
        }

        ScriptedController controller;
        Bootstrapper::testing::LogCapture log;
        Run run;
        {
            // The inner scope destroys the worker before the recordings are copied. The exception
            // count lives in the worker and has to be taken inside.
            Bootstrap worker(&controller, std::move(parts));
            worker.ThreadMain();
            run.exceptions = worker.GetExceptionCount();
        }
        for (const auto& [level, text] : log.lines) {
            run.log.push_back(text);
            // What follows this prefix is the state's name, which is compared with StateNameText
            // through S. A change to the wording of that log line leaves the lists of states
            // empty.
            static const std::string kPrefix = "Bootstrapper State: ";
            if (text.rfind(kPrefix, 0) == 0) {
                run.states.push_back(text.substr(kPrefix.size()));
            }
        }
        EXPECT_TRUE(controller.done.load()) << row.name;
        run.calls = script.calls;
        run.error = controller.errorCode;
        run.zones = controller.zones;
        run.launches = launches;
        run.analytics = analytics->events;
        run.stayHidden = controller.stayHidden;
        return run;
    }

    // Looks for the needles as a subsequence: other entries may stand between them, and a needle
    // needs to match only the start of an entry. So "Failed to repair file/folder permissions:
    // path=" fits whatever path follows. An empty list is found in anything.
    static bool ContainsInOrder(const Strings& haystack, const Strings& needles)
    {
        std::size_t at = 0;
        for (const auto& n : needles) {
            while (at < haystack.size() && haystack[at].rfind(n, 0) != 0) {
                ++at;
            }
            if (at == haystack.size()) {
                return false;
            }
            // Steps past the match, so a needle given twice needs two entries.
            // {"LaunchClientForGame", "UpdateClient", "LaunchClientForGame"} fails on a run with a
            // single launch.
            ++at;
        }
        return true;
    }

    std::filesystem::path root_;
    static int counter_;
};

int WorkerTable::counter_ = 0;

std::string S(std::int32_t state)
{
    return StateNameText(state);
}

// The normal run of an administrator in setup mode, as the list of states.
Strings NormalSetup()
{
    // With the default facts WaitForClientReady answers true at once, so the states for an
    // unregistered client and for an install do not occur.
    return {S(STATE_CHECK_ENVIRONMENT), S(STATE_UPDATE_BOOTSTRAPPER), S(STATE_EXTRACT_AGENT),
            S(STATE_START_AGENT),       S(STATE_CHECK_AGENT),         S(STATE_UPDATE_AGENT),
            S(STATE_CHECK_CLIENT),      S(STATE_UPDATE_CLIENT),       S(STATE_LAUNCH_CLIENT),
            S(STATE_EXITING)};
}

// Takes its first list by value and returns the longer copy, so kToAgent can be extended in many
// rows without changing.
Strings Prefix(Strings states, Strings tail)
{
    states.insert(states.end(), tail.begin(), tail.end());
    return states;
}

// The seven states up to the first client check. Rows append what follows from there, or drop the
// last state when the run ends at the agent's update.
const Strings kToAgent = {S(STATE_CHECK_ENVIRONMENT), S(STATE_UPDATE_BOOTSTRAPPER), S(STATE_EXTRACT_AGENT),
                          S(STATE_START_AGENT),       S(STATE_CHECK_AGENT),         S(STATE_UPDATE_AGENT),
                          S(STATE_CHECK_CLIENT)};

// Runs each row and compares the states, the posted error and selected calls or log lines. The
// posted code is a prefix and eight hexadecimal digits: flow error 91 is CRVOSRBTS0000005B. An
// agent error that is shown as it is has the other prefix: 805 is CRVOSRAGT00000325. Agent codes
// that are converted appear as flow errors, so 2602 is posted as CRVOSRBTS0000000D, which is 13.
TEST_F(WorkerTable, EveryTransitionAndRecoveryStep)
{
    // In launcher mode an installed client goes straight from its check to the launch, through
    // LaunchClientForGame, whereas setup mode updates it first and uses LaunchClientToInstallGame.
    const Strings launcher = {"--mode=launcher"};
    // The installed answers steer the client checks. With {false, false} the first check leads to
    // the unregistered check, the second to the install. The row with four retries needs five
    // false answers, one for each of its five client checks; with four, the last check would fall
    // back to true and the run would go on to the update.
    const std::vector<Row> rows = {
        {"normal setup run", {}, {}, {}, {}, {}, {}, {}, NormalSetup(), "",
         {"bts.Fetch", "agent.Fetch", "StartAgent", "UpdateAgent", "WaitForClientReady", "UpdateClient",
          "LaunchClientToInstallGame"}},
        {"not installed: unregistered check, then install", {}, {}, {"", {false, false}}, {}, {}, {}, {},
         Prefix(kToAgent, {S(STATE_CHECK_UNREGISTERED_CLIENT), S(STATE_CHECK_CLIENT), S(STATE_INSTALL_CLIENT),
                           S(STATE_UPDATE_CLIENT), S(STATE_LAUNCH_CLIENT), S(STATE_EXITING)}),
         "",
         {"SendClientPatchInstructions(Osa)", "InstallClient(http://us.localhost:1119/patch)", "UpdateClient"}},
        {"update in progress goes to the update in launcher mode too", launcher, {}, {"", {}, true}, {}, {}, {}, {},
         Prefix(kToAgent, {S(STATE_UPDATE_CLIENT), S(STATE_LAUNCH_CLIENT), S(STATE_EXITING)}), "",
         {"LaunchClientForGame"}},
        {"game session active: launch without update", {}, {}, {"", {}, false, true}, {}, {}, {}, {},
         Prefix(kToAgent, {S(STATE_LAUNCH_CLIENT), S(STATE_EXITING)}), "", {}},
        {"launcher mode launches an installed client", launcher, {}, {}, {}, {}, {}, {},
         Prefix(kToAgent, {S(STATE_LAUNCH_CLIENT), S(STATE_EXITING)}), "", {"LaunchClientForGame"}},
        {"another instance, folder located", {}, {.otherInstances = 1}, {}, {}, {}, {}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_EXITING)}, "", {}},
        {"instances cannot be counted", {}, {.otherInstances = -1}, {}, {}, {}, {}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_EXITING)}, "", {}},
        {"another instance is not looked for when elevated", {"--elevated"}, {.otherInstances = 1}, {}, {}, {}, {}, {},
         NormalSetup(), "", {}},
        {"non-administrator restarts elevated", {}, {.admin = false}, {}, {}, {}, {}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_TRIGGER_RESTART), S(STATE_EXITING)}, "", {}},
        {"elevation refused by the system: 91", {}, {.admin = false, .launchWorks = false}, {}, {}, {}, {}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_TRIGGER_RESTART)}, "CRVOSRBTS0000005B", {}},
        {"already elevated and asked again: 35", {"--elevated"}, {.admin = false}, {}, {}, {}, {}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_TRIGGER_RESTART)}, "CRVOSRBTS00000023", {}},
        {"already elevated, tool build would be 36; without secondary logon 37", {"--elevated"},
         {.admin = false, .secondaryLogon = false}, {}, {}, {}, {}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_TRIGGER_RESTART)}, "CRVOSRBTS00000025", {}},
        {"restart target not signed: 17", {}, {.admin = false, .signatureGood = false}, {}, {}, {}, {}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_TRIGGER_RESTART)}, "CRVOSRBTS00000011", {}},
        {"restart target changed between its two checks: 17 and the signature line", {},
         {.admin = false, .changedBeforeStart = true}, {}, {}, {}, {}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_TRIGGER_RESTART)}, "CRVOSRBTS00000011",
         {"Respawning bootstrapper: ", "Corvane code signature check failed on '/opt/downloads/Varkesh-Sundrel-Setup.exe', "
                                       "not launching. Error=4"}},
        {"platform folder others can write: 15 before anything is made in it", {}, {.sharedDataFolder = true}, {}, {},
         {}, {}, {}, {}, "CRVOSRBTS0000000F", {"Refusing the folder '"}},
        {"permission problem in launcher mode asks for elevation", launcher, {.admin = false, .brokenPath = "Agent"},
         {}, {}, {}, {}, {}, {S(STATE_CHECK_ENVIRONMENT), S(STATE_TRIGGER_RESTART), S(STATE_EXITING)}, "", {}},
        {"log folder needing elevation restarts before the first state", launcher,
         {.admin = false, .brokenPath = "Logs"}, {}, {}, {}, {}, {}, {S(STATE_TRIGGER_RESTART), S(STATE_EXITING)}, "",
         {}},
        {"repair failure as administrator only logs", {}, {.brokenPath = "Agent"}, {}, {}, {}, {}, {}, NormalSetup(),
         "", {"Failed to repair file/folder permissions: path="}},
        {"newer setup build downloaded: hand over", {}, {.setupBuild = 3200}, {}, {3100, 3200}, {}, {}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_UPDATE_BOOTSTRAPPER), S(STATE_TRIGGER_RESTART), S(STATE_EXITING)}, "",
         {"bts.Fetch", "bts.Download"}},
        {"failed self-update never restarts into a missing program", {}, {}, {}, {3100, 3200, false}, {}, {}, {},
         NormalSetup(), "", {"bts.Download"}},
        {"agent missing: fetched once and downloaded", {}, {.agentPresent = false}, {}, {}, {0, 3000}, {}, {},
         NormalSetup(), "", {"agent.Fetch", "agent.Download"}},
        {"agent older than remote: downloaded", {}, {}, {}, {}, {2900, 3000}, {}, {}, NormalSetup(), "",
         {"agent.Fetch", "agent.Download"}},
        {"debugger override needs elevation", {}, {.admin = false, .debuggerRemovable = false}, {}, {}, {}, {}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_TRIGGER_RESTART), S(STATE_EXITING)}, "", {}},
        {"agent of another user, folder located: quiet end", {}, {}, {"S-1-5-21-0"}, {}, {}, {}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_UPDATE_BOOTSTRAPPER), S(STATE_EXTRACT_AGENT), S(STATE_START_AGENT),
          S(STATE_CHECK_AGENT), S(STATE_EXITING)},
         "", {}},
        // Policy rows.
        {"start agent failure ends the run", {}, {}, {}, {}, {}, {{"StartAgent", Flow(20)}}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_UPDATE_BOOTSTRAPPER), S(STATE_EXTRACT_AGENT), S(STATE_START_AGENT)},
         "CRVOSRBTS00000014", {}},
        {"first agent update failure goes on to the client", {}, {}, {}, {}, {}, {{"UpdateAgent", Flow(20)}}, {},
         NormalSetup(), "", {"UpdateAgent", "WaitForClientReady"}},
        {"first client update failure launches anyway", {}, {}, {}, {}, {}, {{"UpdateClient", Flow(20)}}, {},
         NormalSetup(), "", {"UpdateClient", "LaunchClientToInstallGame"}},
        {"client check failure with the agent extracted after the self-update check: the run ends", {}, {}, {}, {}, {},
         {}, {{"WaitForClientReady", Flow(20)}}, kToAgent, "CRVOSRBTS00000014", {}},
        {"client check failure in launcher mode without self-update yet: self-update fallback", launcher, {}, {}, {},
         {}, {{"WaitForClientReady", Flow(20)}}, {},
         Prefix(kToAgent, {S(STATE_UPDATE_BOOTSTRAPPER), S(STATE_EXTRACT_AGENT), S(STATE_START_AGENT),
                           S(STATE_CHECK_AGENT), S(STATE_UPDATE_AGENT), S(STATE_CHECK_CLIENT), S(STATE_LAUNCH_CLIENT),
                           S(STATE_EXITING)}),
         "", {"bts.Fetch"}},
        {"agent code 2 converts to 92: extract the agent again", {}, {.agentPresent = false}, {}, {}, {0, 3000, false},
         {{"WaitForClientReady", Agent(2)}}, {},
         Prefix(kToAgent, {S(STATE_EXTRACT_AGENT), S(STATE_START_AGENT), S(STATE_CHECK_AGENT),
                           S(STATE_UPDATE_AGENT), S(STATE_CHECK_CLIENT), S(STATE_UPDATE_CLIENT),
                           S(STATE_LAUNCH_CLIENT), S(STATE_EXITING)}),
         "", {}},
        {"agent code 805 ends the run at once", {}, {}, {}, {}, {}, {{"UpdateClient", Agent(805)}}, {},
         Prefix(kToAgent, {S(STATE_UPDATE_CLIENT)}), "CRVOSRAGT00000325", {}},
        {"agent code 2602 shows as 13", {}, {}, {}, {}, {}, {{"UpdateClient", Agent(2602)}}, {},
         Prefix(kToAgent, {S(STATE_UPDATE_CLIENT)}), "CRVOSRBTS0000000D", {}},
        {"agent code 3 converts to 17", {}, {}, {}, {}, {}, {{"StartAgent", Agent(3)}}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_UPDATE_BOOTSTRAPPER), S(STATE_EXTRACT_AGENT), S(STATE_START_AGENT)},
         "CRVOSRBTS00000011", {}},
        {"agent codes 2200-2299 convert to 74", {}, {}, {}, {}, {}, {{"StartAgent", Agent(2250)}}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_UPDATE_BOOTSTRAPPER), S(STATE_EXTRACT_AGENT), S(STATE_START_AGENT)},
         "CRVOSRBTS0000004A", {}},
        {"code 75 in launcher mode shows as 77", launcher, {}, {}, {}, {}, {{"StartAgent", Flow(75)}}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_UPDATE_BOOTSTRAPPER), S(STATE_EXTRACT_AGENT), S(STATE_START_AGENT)},
         "CRVOSRBTS0000004D", {}},
        {"code 75 in setup mode stays 75", {}, {}, {}, {}, {}, {{"StartAgent", Flow(75)}}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_UPDATE_BOOTSTRAPPER), S(STATE_EXTRACT_AGENT), S(STATE_START_AGENT)},
         "CRVOSRBTS0000004B", {}},
        {"launch failure without secondary logon: 37", {}, {.secondaryLogon = false}, {}, {}, {},
         {{"LaunchClientToInstallGame", Flow(20)}}, {}, Prefix(kToAgent, {S(STATE_UPDATE_CLIENT),
                                                                           S(STATE_LAUNCH_CLIENT)}),
         "CRVOSRBTS00000025", {}},
        {"launch failure before any update: update, then launch again", launcher, {}, {}, {}, {},
         {{"LaunchClientForGame", Flow(20)}}, {},
         Prefix(kToAgent, {S(STATE_LAUNCH_CLIENT), S(STATE_UPDATE_CLIENT), S(STATE_LAUNCH_CLIENT), S(STATE_EXITING)}),
         "", {"LaunchClientForGame", "UpdateClient", "LaunchClientForGame"}},
        {"launch failure after the update, launcher mode: the agent is updated", launcher, {}, {"", {}, true}, {}, {},
         {{"LaunchClientForGame", Flow(20)}}, {},
         Prefix(kToAgent, {S(STATE_UPDATE_CLIENT), S(STATE_LAUNCH_CLIENT), S(STATE_UPDATE_AGENT),
                           S(STATE_CHECK_CLIENT), S(STATE_UPDATE_CLIENT), S(STATE_LAUNCH_CLIENT), S(STATE_EXITING)}),
         "", {"ResetAgentError", "UpdateAgent", "Already updated client. Skipping update"}},
        {"unregistered check: four retries, the fifth failure ends the run", {}, {}, {"", {false, false, false,
                                                                                          false, false}},
         {}, {}, {}, {{"SendClientPatchInstructions(Osa)", Flow(20)}},
         Prefix(kToAgent, {S(STATE_CHECK_UNREGISTERED_CLIENT), S(STATE_CHECK_CLIENT),
                           S(STATE_CHECK_UNREGISTERED_CLIENT), S(STATE_CHECK_CLIENT),
                           S(STATE_CHECK_UNREGISTERED_CLIENT), S(STATE_CHECK_CLIENT),
                           S(STATE_CHECK_UNREGISTERED_CLIENT), S(STATE_CHECK_CLIENT),
                           S(STATE_CHECK_UNREGISTERED_CLIENT)}),
         "CRVOSRBTS00000014", {}},
        {"install failure ends the run", {}, {}, {"", {false, false}}, {}, {},
         {{"InstallClient(http://us.localhost:1119/patch)", Flow(20)}}, {},
         Prefix(kToAgent, {S(STATE_CHECK_UNREGISTERED_CLIENT), S(STATE_CHECK_CLIENT), S(STATE_INSTALL_CLIENT)}),
         "CRVOSRBTS00000014", {}},
        {"self-update failure falls back once, then ends", {}, {}, {}, {}, {}, {{"bts.Fetch", Flow(41)}}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_UPDATE_BOOTSTRAPPER)}, "CRVOSRBTS00000029", {}},
        {"agent download failure falls back to a self-update", {}, {.agentPresent = false}, {}, {}, {0, 3000},
         {{"agent.Download", Flow(52)}}, {},
         {S(STATE_CHECK_ENVIRONMENT), S(STATE_UPDATE_BOOTSTRAPPER), S(STATE_EXTRACT_AGENT)}, "CRVOSRBTS00000034",
         {}},
        {"disk guard: below 100,000,000 bytes any failure is 12", {}, {.freeBytes = 99999999}, {}, {}, {},
         {{"UpdateAgent", Flow(20)}}, {}, kToAgent.empty() ? Strings{} : Strings(kToAgent.begin(), kToAgent.end() - 1),
         "CRVOSRBTS0000000C", {}},
        {"disk guard: exactly 100,000,000 bytes goes on", {}, {.freeBytes = 100000000}, {}, {}, {},
         {{"UpdateAgent", Flow(20)}}, {}, NormalSetup(), "", {}},
        {"disk guard: free space that cannot be read counts as 0: 12", {}, {.freeReadable = false}, {}, {}, {},
         {{"UpdateAgent", Flow(20)}}, {}, Strings(kToAgent.begin(), kToAgent.end() - 1), "CRVOSRBTS0000000C", {}},
        {"embedded expiry that is not a number ends the run before the first state: 2000", {},
         {.metadata = R"({"expires_at":"soon","session":"s"})"}, {}, {}, {}, {}, {}, {}, "CRVOSRBTS000007D0", {}},
        {"embedded data in force: its session is the run's", {},
         {.metadata = R"({"expires_at":"99999999999999","session":"from-download"})"}, {}, {}, {}, {}, {},
         NormalSetup(), "", {"Session hash extracted from process. hash=from-download"}},
        {"forced error option", {"--error=12"}, {}, {}, {}, {}, {}, {}, {}, "CRVOSRBTS0000000C", {}},
        {"forced agent error option", {"--agenterror=2600"}, {}, {}, {}, {}, {}, {}, {}, "CRVOSRAGT00000A28", {}},
    };
    for (const Row& row : rows) {
        // All rows fail on the same source lines, so the trace is what names the row in a failure
        // message.
        SCOPED_TRACE(row.name);
        Run run = Execute(row);
        // Expectations rather than assertions, so one bad row does not hide the rows after it.
        EXPECT_EQ(run.states, row.states);
        EXPECT_EQ(run.error, row.error);
        // Calls first, log lines behind them. A row that mixes the two must list its calls before
        // its log texts, as in "ResetAgentError", "UpdateAgent", "Already updated client. Skipping
        // update"; the order between a call and a log line in time is not checked.
        Strings seen = run.calls;
        seen.insert(seen.end(), run.log.begin(), run.log.end());
        EXPECT_TRUE(ContainsInOrder(run.calls, row.mustCall) || ContainsInOrder(seen, row.mustCall))
            << ::testing::PrintToString(run.calls);
    }
}

// Ten exceptions in one run: the tenth is reported and shown with its own
// code.
TEST_F(WorkerTable, TenthExceptionEndsTheRun)
{
    // The agent cannot be fetched and every client check fails: the agent
    // recovery goes back to the extraction each time, until the cap.
    Row row{"ten", {}, {.agentPresent = false}, {}, {}, {0, 3000, false}, {},
            {{"WaitForClientReady", Flow(20)}}, {}, "", {}};
    // The standing failure raises code 20 at each client check, and the agent's download answers
    // false each time, so nothing but the cap can end this run.
    Run run = Execute(row);
    // 14 is hexadecimal for 20, the code of the failure itself; the cap shows up in the analytics
    // event instead.
    EXPECT_EQ(run.error, "CRVOSRBTS00000014");
    EXPECT_EQ(run.exceptions, 10);
    // The text is put together by ScriptedAnalytics from type, message and info. Exactly one such
    // event is wanted: nine exceptions must not send it, and the tenth must not send it twice.
    EXPECT_EQ(std::count(run.analytics.begin(), run.analytics.end(),
                         "Error(2,Exceeded maximum exception count,CRVOSRBTS00000014)"),
              1);
    // The first extraction and one more after each of the first nine exceptions. The tenth
    // exception ends the run before another.
    EXPECT_EQ(std::count(run.states.begin(), run.states.end(), S(STATE_EXTRACT_AGENT)), 10);
}

// A platform folder the run refuses, or cannot make, keeps nothing of it:
// no log or setup folder in a folder others can write, no half-made folders
// of a path longer than the system takes.
TEST_F(WorkerTable, RefusedOrTooLongPlatformFolderLeavesNothingBehind)
{
    // The states and the error inside this row are not compared here, since only Execute is
    // called; the checks are the ones below.
    Run shared = Execute({"shared", {}, {.sharedDataFolder = true}, {}, {}, {}, {}, {}, {}, "", {}});
    EXPECT_EQ(shared.error, "CRVOSRBTS0000000F");
    // SetUp and Execute make just the Agent folders below "Ostrana", so a "Setup" folder could
    // come only from the run.
    EXPECT_FALSE(std::filesystem::exists(root_ / "Ostrana" / "Setup"));

    // 43 levels of 101 characters: beyond the 4,096 bytes of a path here.
    std::string tooLong = (root_ / "long").string();
    // 42 rounds of a slash and 100 letters add 4,242 characters, past 4,096 however short the
    // temporary folder's name is. Each single name stays well under the usual limit of 255, so it
    // is the whole path that is too long.
    for (int i = 0; i < 42; ++i) {
        tooLong += "/" + std::string(100, 'd');
    }
    // Both kinds of user have to end with the same code, 15.
    for (const bool admin : {true, false}) {
        SCOPED_TRACE(admin ? "administrator" : "user");
        Run run = Execute({"too long", {"--ostrdir=" + tooLong, "--elevated"}, {.admin = admin}, {}, {}, {}, {}, {},
                           {}, "", {}});
        EXPECT_EQ(run.error, "CRVOSRBTS0000000F");
        // "long" is the first level missing on disk, so making the folders one by one would have
        // left it behind even though the deeper ones fail.
        EXPECT_FALSE(std::filesystem::exists(root_ / "long"));
    }
}

// The lines a support engineer looks for, in the log file the run wrote.
TEST_F(WorkerTable, TheRunsLogFileHasItsLinesInOrder)
{
    // Without administrator rights the run goes from the environment check to the restart and
    // ends, which keeps the log short. The given session number makes the session line
    // predictable.
    Row row{"log", {"--session=4242"}, {.admin = false}, {}, {}, {}, {}, {}, {}, "", {}};
    Execute(row);
    // Below the --ostrdir folder that Execute passes.
    const std::filesystem::path logs = root_ / "Ostrana" / "Setup" / "gvrx_2" / "Logs";
    std::string text;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        const std::string name = entry.path().filename().string();
        // ostrana-setup-YYYYMMDDTHHMMSS.log
        ASSERT_EQ(name.size(), std::string("ostrana-setup-20261219T043000.log").size()) << name;
        // The prefix has 14 characters and the date 8 digits, at 14 to 21, which puts the 'T' at
        // index 22.
        EXPECT_EQ(name.rfind("ostrana-setup-", 0), 0u) << name;
        EXPECT_EQ(name[22], 'T') << name;
        std::ifstream in(entry.path());
        text.assign(std::istreambuf_iterator<char>(in), {});
        ++files;
    }
    // The text read above is that of the last file visited, so the search below has a meaning only
    // when there is exactly one.
    ASSERT_EQ(files, 1);
    const std::string exe = "/opt/downloads/Varkesh-Sundrel-Setup.exe";
    // The respawn line shows what the restart adds to the options given here: --cmdver,
    // --elevated, --locale and --mode. The whole list is in the order of the names.
    const Strings expected = {
        "Ostrana Setup 1.18.4.3100 started. \r\n",
        "Running from: " + exe + "\r\n",
        "Configuration: locale=enUS uid=gvrx\r\n",
        "Session hash found: 4242\r\n",
        "Entering main loop.\r\n",
        "Bootstrapper State: STATE_CHECK_ENVIRONMENT\r\n",
        "Bootstrapper State: STATE_TRIGGER_RESTART\r\n",
        "Respawning bootstrapper: path=" + exe + " elevate=1 arguments={[0]=--cmdver=2, [1]=--elevated, [2]=--lang=enUS, "
        "[3]=--locale=enUS, [4]=--mode=setup, [5]=--ostrdir=" + (root_ / "Ostrana").string() + ", [6]=--session=4242}\r\n",
        "Bootstrapper State: STATE_EXITING\r\n",
    };
    std::size_t at = 0;
    for (const std::string& line : expected) {
        // The leading "} " ties the match to the start of a message, behind the line's own header.
        // Searching from the previous hit onward enforces the order, while other lines may stand
        // between.
        const std::size_t found = text.find("} " + line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found + line.size();
    }
}

TEST_F(WorkerTable, RestartCarriesEveryOptionAsItsOwnArgument)
{
    // The values hold what a careless split would break at: a double dash inside a folder name, a
    // space, and a second equals sign. The last argument is one the setup program does not know.
    Row row{"restart",
            {"--installpath=D:\\Games--Old", "--session=77", "--gamepath=C:\\My Games\\a=b", "--extra--arg"},
            {.admin = false},
            {}, {}, {}, {}, {}, {}, "", {}};
    Run run = Execute(row);
    // An assertion, because the next check reads the first element.
    ASSERT_EQ(run.launches.size(), 1u);
    EXPECT_EQ(run.launches[0],
              "elevate /opt/downloads/Varkesh-Sundrel-Setup.exe --cmdver=2 --elevated --gamepath=C:\\My Games\\a=b "
              "--installpath=D:\\Games--Old --lang=enUS --locale=enUS --mode=setup --ostrdir=" +
                  (root_ / "Ostrana").string() + " --session=77 --extra--arg");
    bool logged = false;
    // The line may stand anywhere in the log, so the flag gathers over all lines; rfind with
    // position 0 tests the start of a line.
    for (const auto& line : run.log) {
        logged = logged || line.rfind("Respawning bootstrapper: path=/opt/downloads/Varkesh-Sundrel-Setup.exe "
                                      "elevate=1 arguments={[0]=--cmdver=2, [1]=--elevated, ",
                                      0) == 0;
    }
    EXPECT_TRUE(logged);
}

// The child gets the per-download data; the log gets only its length.
TEST_F(WorkerTable, RestartLogsThePerDownloadDataByItsLengthOnly)
{
    const std::string data = "eyJzZXNzaW9uIjoicyJ9";  // 20 bytes of Base64
    Row row{"restart-metadata", {"--metadata=" + data}, {.admin = false}, {}, {}, {}, {}, {}, {}, "", {}};
    Run run = Execute(row);
    ASSERT_EQ(run.launches.size(), 1u);
    // The blanks on both sides show that the data is passed whole, with nothing added to it. The
    // one behind is there because --mode and --ostrdir sort after --metadata.
    EXPECT_NE(run.launches[0].find(" --metadata=" + data + " "), std::string::npos) << run.launches[0];
    bool logged = false;
    for (const auto& line : run.log) {
        // Checked on every captured line, not just the respawn line, so the data may not slip out
        // through some other message.
        EXPECT_EQ(line.find(data), std::string::npos) << line;
        // The equals sign in front belongs to the list's "[n]=", which leaves the position open.
        // The comma behind is there because further arguments follow.
        logged = logged || (line.rfind("Respawning bootstrapper: ", 0) == 0 &&
                            line.find("=--metadata=<20 bytes>, ") != std::string::npos);
    }
    EXPECT_TRUE(logged);
}

TEST(ProductConfig, EveryParseStartsAfreshAndPathsMustBeObjects)
{
    // One parser takes all four documents, which is what lets the test see anything left over from
    // an earlier one.
    auto parser = MakeJsonProductConfigParser();
    // The number 1 among the tags is skipped, and the texts around it are kept in order.
    parser->Parse(R"({"platform":{"win":{"config":{"tags":["a",1,"b"]}}},"all":{"config":{"update_method":"containerless_trux"}}})");
    EXPECT_EQ(parser->GetTags(), (Strings{"a", "b"}));
    EXPECT_EQ(parser->GetUpdateMethod(), "containerless_trux");
    // An empty or broken body leaves nothing of the earlier document.
    for (const char* text : {"", "not json", R"({"platform":"win","all":{"config":{"update_method":3}}})"}) {
        // The third text is valid JSON with wrong kinds: "platform" is a text where an object is
        // needed, and the method is a number. Both read as absent rather than as an error.
        parser->Parse(text);
        EXPECT_TRUE(parser->GetTags().empty()) << text;
        EXPECT_EQ(parser->GetUpdateMethod(), "") << text;
    }
}

TEST(WorkerHelpers, TextsOfTheWorker)
{
    std::ostringstream list;
    // The index in brackets shows where one argument ends and the next begins, which a list joined
    // with blanks would not. An empty list still prints its braces.
    FormatTextList(list, {"--a", "--b=1"});
    EXPECT_EQ(list.str(), "{[0]=--a, [1]=--b=1}");
    std::ostringstream empty;
    FormatTextList(empty, {});
    EXPECT_EQ(empty.str(), "{}");
    // The comparison ignores case: "SETUP" counts.
    EXPECT_TRUE(ContainsSetup("Varkesh-Sundrel-SETUP.exe"));
    EXPECT_FALSE(ContainsSetup("Launcher.exe"));
    // A slash is put in only where the folder does not end with one, so both spellings give the
    // same path.
    EXPECT_EQ(AppendOstranaFolder("/srv"), "/srv/Ostrana");
    EXPECT_EQ(AppendOstranaFolder("/srv/"), "/srv/Ostrana");
    // RFC 4648 section 10.
    const std::pair<const char*, const char*> base64[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                          {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                          {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : base64) {
        // The inputs run through the three lengths of a last group: one byte gives two padding
        // signs, two bytes give one, and three give none. Empty input gives empty text.
        EXPECT_EQ(EncodeBase64(in), out);
    }
    const std::string uuid = CreateUuidString();
    ASSERT_EQ(uuid.size(), 36u);
    // Groups of 8 and 4 digits with their dashes take indexes 0 to 13, so index 14 is the version
    // digit; 4 marks a random UUID.
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[14], '4');
    // Two calls in a row must differ, so the hash cannot rest on facts that stay the same during a
    // run.
    EXPECT_NE(GenerateSessionHash(), GenerateSessionHash());
    EXPECT_LE(GenerateSessionHash().size(), 20u);
}

TEST(WorkerHelpers, MetadataExpiryAndMalformedValues)
{
    // Milliseconds, handed to the parser, so the results do not depend on the day the test runs.
    // "1800000000000" lies after it and "0" and "-5" before.
    const std::int64_t now = 1700000000000;
    struct Case {
        std::string json;
        bool expired;
        std::string session;
    };
    // Only an expiry given as text counts: the bare number 1 would be long past, yet the data
    // stays in force. A plus sign is accepted. Text that is not JSON is not expired but simply
    // holds no session.
    const Case cases[] = {
        {R"({"expires_at":"0","session":"s"})", true, ""},
        {R"({"expires_at":"1800000000000","session":"s"})", false, "s"},
        {R"({"expires_at":1,"session":"s"})", false, "s"},
        {R"({"expires_at":"+1800000000000","session":"s"})", false, "s"},
        {R"({"expires_at":"-5","session":"s"})", true, ""},
        // The far future: no overflow where the time is scaled.
        {R"({"expires_at":"9223372036854775807","session":"s"})", false, "s"},
        {"not json", false, ""},
    };
    for (const Case& c : cases) {
        EmbeddedMetadata m = ParseEmbeddedMetadata(c.json, now);
        EXPECT_EQ(m.expired, c.expired) << c.json;
        EXPECT_EQ(m.GetString("session"), c.session) << c.json;
        // Expired or unreadable data must give no Base64 either, so it cannot be passed on by that
        // way.
        EXPECT_EQ(m.ToBase64().empty(), c.session.empty()) << c.json;
    }
    // Nesting: 127 arrays inside the object (128 levels) still read; one more,
    // or a million, is no data at all, never a crash.
    struct Deep {
        // Counts the arrays alone; the object around them is one level more, so 127 arrays make
        // 128 levels.
        std::size_t arrays;
        std::string session;
    };
    for (const Deep& d : {Deep{127, "s"}, Deep{128, ""}, Deep{1000000, ""}}) {
        // Every bracket is closed, so the text is well formed and depth is the one reason to
        // refuse it. The session stands before the nested part, which shows that a refused
        // document does not keep the values read so far.
        const std::string json =
            R"({"session":"s","x":)" + std::string(d.arrays, '[') + std::string(d.arrays, ']') + "}";
        EXPECT_EQ(ParseEmbeddedMetadata(json, now).GetString("session"), d.session) << d.arrays;
    }
    // No signed 64-bit decimal number: the conversion fails, and the run ends.
    for (const char* expiry : {"soon", "", "+", "+-5", "12a", "1 ", "99999999999999999999999"}) {
        // In turn: no digits, nothing, a sign alone, two signs, letters behind the number, a blank
        // behind it, and a number above 9223372036854775807.
        const std::string json = std::string(R"({"expires_at":")") + expiry + R"(","session":"s"})";
        // The number that is too large must throw the same type as the others. In a full run this
        // failure is the one that the table shows as code 2000.
        EXPECT_THROW(ParseEmbeddedMetadata(json, now), std::invalid_argument) << json;
    }
}

// The per-download data read from a program file: entries read before a bad
// one still count, and every failure names its detail.
TEST(WorkerHelpers, EmbeddedDataEntriesBeforeABadOneCountAndFailuresSayWhy)
{
    namespace sig = Corvane::Signature;
    // The process id keeps test programs that run at the same time out of each other's files.
    const std::string folder = std::filesystem::temp_directory_path() / ("crv-cert-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Returns the path, so a file can be written right where its case is listed; the temporary
    // stream has closed the file by then.
    auto write = [&](const std::string& name, const std::string& bytes) {
        const std::string path = folder + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    auto text = [](const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
    // 64 bytes of program; a signature entry of 8 data bytes (16 in all), a
    // per-download entry of 18 JSON bytes (26, padded to 32), then a header
    // whose length is 0: it stands at offset 16 + 32 = 48 of the table.
    const std::string json = R"({"session":"kept"})";
    // The last header is given with its length of 8, because it begins with zero bytes and a plain
    // literal would end at the first of them.
    const std::string table = text(sig::EncodeEntry(sig::kEntrySignature, std::vector<std::uint8_t>(8, 's'))) +
                              text(sig::EncodeEntry(sig::kEntryDownloadData, {json.begin(), json.end()})) +
                              std::string("\0\0\0\0\0\2\5\0", 8);
    // The footer tells where the table starts, behind the 64 program bytes, and how long it is,
    // bad header included.
    const std::string file = std::string(64, 'p') + table + text(sig::EncodeFooter(64, table.size()));

    // A PE file whose NT header says "PX\0\0".
    std::string pe(64 + 248, '\0');
    // Byte 60 holds the offset of the NT header, here 64. Read with the low byte first, 'P' 'X' is
    // 0x5850, where 'P' 'E' would be 0x4550; these are the two numbers in the expected message.
    pe[0] = 'M', pe[1] = 'Z', pe[60] = 64, pe[64] = 'P', pe[65] = 'X';
    // PE32 files whose security directory (NT header offset 152) names the
    // same table at 312, right behind the headers, with the given size.
    auto peWithTable = [&](std::uint32_t size, const std::string& behind) {
        std::string bytes(64 + 248, '\0');
        bytes[0] = 'M', bytes[1] = 'Z', bytes[60] = 64, bytes[64] = 'P', bytes[65] = 'E';
        // The optional header begins 24 bytes into the NT header, behind the 4-byte signature and
        // the 20-byte file header. Its first two bytes, low byte first, read 0x010b, the mark of
        // PE32.
        bytes[64 + 24] = 0x0b, bytes[64 + 25] = 0x01;
        // Writes the table's offset and size as 32-bit numbers, low byte first. 312 is 0x138, so
        // the bytes are 38 01 00 00. The position 152 is 24, then 96 to the data directories, then
        // four directories of 8 bytes.
        for (int i = 0; i < 4; ++i) {
            bytes[64 + 152 + i] = static_cast<char>((312u >> (8 * i)) & 0xff);
            bytes[64 + 156 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
        }
        // The first 48 bytes are the two good entries, 16 + 32; the header of length 0 is left
        // out, so these files fail only where a case cuts them.
        return bytes + table.substr(0, 48) + behind;
    };
    const std::string sigAndData = peWithTable(48, "");

    struct Case {
        std::string path;
        std::string session;
        std::string reason;
    };
    // The files are written while this table is being built, before the first load. A case with
    // both a session and a reason is possible: "bad-entry.exe" gives its data and then fails at
    // table offset 48. An empty reason means that no failure may be logged.
    const Case cases[] = {
        {write("bad-entry.exe", file), "kept",
         "Certificate data is present, but invalid. Executable contents may have been modified after certificates "
         "were embedded. offset=48, expected header size=8, parsed header size=0"},
        {write("pe.exe", pe), "", "Header signature doesn't match expected value (expected: 0x4550, got: 5850)"},
        {folder + "/missing.exe", "", "Failed to open file for read. file=" + folder + "/missing.exe, error=2"},
        {write("plain.exe", std::string(100, 'p')), "", "File does not contain any certificates"},
        // The table need not end the file.
        {write("pe-then-more.exe", peWithTable(48, std::string(100, 'z'))), "kept", ""},
        {write("pe-at-end.exe", sigAndData), "kept", ""},
        // A size that ends inside the second entry (16 + 4) or inside its
        // header (16 + 2): it is still read in full, as the file holds its
        // bytes.
        {write("pe-short-size.exe", peWithTable(20, "")), "kept", ""},
        {write("pe-size-in-header.exe", peWithTable(18, "")), "kept", ""},
        // The file ends inside that entry: its data at 312 + 16 + 8 = 0x150
        // is not all there.
        {write("pe-cut.exe", sigAndData.substr(0, sigAndData.size() - 1)), "",
         "Failed to read certificate data from file at offset 150"},
    };
    for (const Case& c : cases) {
        // A new capture for each file, so a reason logged for one cannot satisfy the check of
        // another.
        LogCapture log;
        const EmbeddedMetadata m = LoadEmbeddedMetadata(c.path);
        EXPECT_EQ(m.GetString("session"), c.session) << c.path;
        const Strings texts = log.Texts();
        if (c.reason.empty()) {
            // Looks for the message anywhere in a line and whatever its reason, so a new kind of
            // failure is caught as well.
            for (const std::string& logged : texts)
                EXPECT_EQ(logged.find("Failed to extract certificate information"), std::string::npos) << c.path << logged;
            continue;
        }
        const std::string line = "Failed to extract certificate information. reason=" + c.reason;
        // The whole line must be equal, so the wording, the numbers and their base all count: the
        // read failure prints its offset in hexadecimal without a prefix, 150 for 336.
        EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << ::testing::PrintToString(texts);
    }
    std::filesystem::remove_all(folder);
}

// Records of the network and content libraries reach the "Main" source as
// "channel - text"; the transfer-telemetry channel is not logged.
TEST(WorkerHelpers, LibraryRecordsAreLoggedByChannel)
{
    // level is what the library passes and loggedLevel what reaches the log. In these rows 2 and 3
    // stay the same and 0 becomes 1.
    struct Case {
        std::uint32_t level;
        const char* channel;
        const char* message;
        unsigned loggedLevel;
        std::string logged;
    };
    // What stands before the first closing bracket is dropped with it and the blank behind; a
    // later bracket stays, as in "retrying] really". Text without a bracket is kept whole. The
    // telemetry channel is recognised in both spellings, "Analytic" and "analytic".
    const Case cases[] = {
        {3, "Fetcher", "[20261219T04:00:00] {1} W: retrying] really", 3, "Fetcher - {1} W: retrying] really"},
        {2, "net", "no prefix here", 2, "net - no prefix here"},
        {0, "net", "] odd", 1, "net - odd"},
        {4, "Analytic", "|action=download", 0, ""},
        {2, "analytic", "|action=download", 0, ""},
    };
    for (const Case& c : cases) {
        Bootstrapper::testing::LogCapture log;
        LogAnalyticsMessage(nullptr, c.level, c.channel, c.message);
        // An empty expected text means that no line at all may be written, so the row's level is
        // not compared.
        if (c.logged.empty()) {
            EXPECT_TRUE(log.lines.empty()) << c.channel;
            continue;
        }
        // Exactly one line for each record; the assertion also protects the reads of the first
        // element below.
        ASSERT_EQ(log.lines.size(), 1u) << c.message;
        EXPECT_EQ(log.lines[0].first, c.loggedLevel) << c.message;
        EXPECT_EQ(log.lines[0].second, c.logged) << c.message;
    }
}

}  // namespace
