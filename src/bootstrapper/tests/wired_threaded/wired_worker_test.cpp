// The real install worker with the real agent client against the stand-in
// agent over real sockets: the fresh-install road up to the start of the
// stand-in desktop application, whose recorded arguments are the launch
// arguments the flow rendered; quitting while the agent's transfers run.
// The two content updaters are stand-ins that answer "up to date": they
// belong to another library, and their transfers have tests of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <google/protobuf/message_lite.h>
#include <unistd.h>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/worker_agent.h"
#include "log_capture.h"
#include "ovk/base/log.h"
#include "scenario.h"
#include "standin.h"
#include "worker_stand_ins.h"

namespace Bootstrapper::testing {
namespace {

namespace fs = std::filesystem;

// Writes a record the way the network library's downloader does, on its
// "analytic" channel.
void WriteTransferRecord(const char* body)
{
    char buffer[512];
    ovk::LogMessage message(ovk::LOG_LEVEL_WARNING, "ovk_downloader", "%s", buffer, sizeof buffer);
    ovk::WriteLogKeyValueHeader(message, "ovk_downloader", "downloader.cpp", 77);
    message.AppendString(body);
    message.SendAnalytic();
}

// A content updater whose installed build is the remote one; its version
// check writes one transfer record, as a real check would.
class CurrentProduct final : public WorkerProduct {
public:
    explicit CurrentProduct(std::string host) : host_(std::move(host)) {}
    void FetchRemoteVersionInfo(const Progress& progress) override
    {
        WriteTransferRecord(("|pattern=transparentProxy|host_one=" + host_).c_str());
        fetched_ = true;
        progress(1.0f);
    }
    bool Download(const Progress&) override { return false; }
    void CancelAll() override { ++cancels; }
    int GetInstalledVersion() const override { return 3100; }
    int GetRemoteBuildNumber() const override { return fetched_ ? 3100 : 0; }
    std::atomic<int> cancels{0};

private:
    std::string host_;
    bool fetched_ = false;
};

class TelemetryAnalytics final : public WorkerAnalytics {
public:
    void SetClientId(const std::string&) override {}
    void ReportSessionStart(const std::string&, const std::string&, bool, bool, bool, const std::string&,
                            const std::string&) override
    {
    }
    void ReportSelfPatch(int) override {}
    void ReportError(int, const std::string&, const std::string&) override {}
    void SendTransferTelemetry(const google::protobuf::MessageLite& message) override
    {
        std::lock_guard<std::mutex> hold(lock);
        sent.push_back(message.GetTypeName() + " " + message.SerializeAsString());
    }
    std::mutex lock;
    Strings sent;
};


class WiredWorker : public ::testing::Test {
protected:
    // The setup program lies in a download folder; the platform's data
    // folder is where the stand-in agent is installed.
    void Prepare(const std::string& scenarioExtra, const Strings& options)
    {
        agent_ = std::make_unique<standin::Agent>(FreshInstallScenario(scenarioExtra));
        ASSERT_TRUE(agent_->ok);
        const fs::path root = agent_->Root();
        // The agent's versioned folder beside its own, as an installed agent has.
        fs::create_directories(root / "Apps/Ostrana/Agent/Agent.3000");
        fs::copy_file(root / "Apps/Ostrana/Agent/Agent.exe", root / "Apps/Ostrana/Agent/Agent.3000/Agent.exe");
        ::setenv("CORVANE_PROGRAMDATA", (root / "Apps").c_str(), 1);
        Settings::Instance();
        Strings arguments = {"--lang=enUS", "--region=us"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        ResetInstallerCommandLine(arguments);

        Locator::Sources sources = Locator::DefaultSources();
        sources.modulePath = [root] { return (root / "Downloads/Varkesh-Sundrel-Setup.exe").string(); };
        sources.registryLocale = [] { return std::string(); };
        auto locator = std::make_shared<Locator>(sources);
        auto host = std::make_shared<SetupAgentHost>(
            locator, [this] { return controller_.quit.load(); },
            // The look-up has its own test against a real server; here only where its answer goes.
            [] { return GeoIpLocation{"EU", "DE"}; });
        auto agentController = std::make_unique<standin::Controller>();
        agentController_ = agentController.get();
        WorkerParts parts;
        parts.locator = locator;
        parts.agent = MakeWorkerAgent(host, std::move(agentController));
        auto self = std::make_unique<CurrentProduct>("self");
        auto agentProduct = std::make_unique<CurrentProduct>("agent");
        selfProduct_ = self.get();
        agentProduct_ = agentProduct.get();
        parts.selfUpdateProduct = std::move(self);
        parts.agentProduct = std::move(agentProduct);
        parts.analytics = analytics_;
        // Elevation would go through pkexec, which cannot run here; the
        // machine's other facts are real.
        parts.system.isAdmin = [] { return true; };
        // Other tests run copies of the program meanwhile; the instance check
        // has its own test with a second copy of the program.
        parts.system.countProcesses = [](const std::string&, std::uint32_t* count) {
            *count = 0;
            return true;
        };
        parts.system.launch = [this](const std::string&, const Strings&, bool, Corvane::Process::SignatureResult*) {
            ++restarts_;
            return false;
        };
        worker_ = std::make_unique<Bootstrap>(&controller_, std::move(parts));
        agentController_->onForm = [this](const AgentController::InstallFormData&) {
            // The user unticks run-on-startup and presses Install.
            worker_->SetAgentRunOnStartup(false);
            if (worker_->HasInstallContext()) worker_->SetShortcuts(true);
            worker_->FinalizeForm();
        };
    }
    void TearDown() override
    {
        if (agentController_) agentController_->Stop();
        worker_.reset();
        agentController_ = nullptr;
        agent_.reset();
        ::unsetenv("CORVANE_PROGRAMDATA");
        ResetInstallerCommandLine({});
    }
    Strings States(const LogCapture& log) const
    {
        Strings states;
        for (const auto& text : log.Texts())
            if (text.rfind("Bootstrapper State: ", 0) == 0) states.push_back(text.substr(20));
        return states;
    }

    ScriptedController controller_;
    standin::Controller* agentController_ = nullptr;
    std::shared_ptr<TelemetryAnalytics> analytics_ = std::make_shared<TelemetryAnalytics>();
    CurrentProduct* selfProduct_ = nullptr;
    CurrentProduct* agentProduct_ = nullptr;
    std::atomic<int> restarts_{0};
    std::unique_ptr<standin::Agent> agent_;
    std::unique_ptr<Bootstrap> worker_;
};

TEST_F(WiredWorker, FreshInstallEndsInTheDesktopApplicationWithTheRenderedArguments)
{
    // The per-download data of the option, and two arguments the setup
    // program does not know: one overrides the flow's region, one passes on.
    Prepare("", {"--metadata=eyJhIjoxfQ==", "--setregion=KR", "--foo=1"});
    LogCapture log;
    worker_->ThreadMain();

    EXPECT_EQ(controller_.errorCode, "") << controller_.errorMessage;
    EXPECT_TRUE(controller_.done.load());
    EXPECT_EQ(restarts_.load(), 0);
    EXPECT_EQ(States(log), (Strings{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT",
                                    "STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                    "STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT", "STATE_CHECK_CLIENT",
                                    "STATE_INSTALL_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT",
                                    "STATE_EXITING"}));
    // Options in byte order of their names, the forwarded setregion in place
    // of the flow's, the unknown one behind them, the per-download data last.
    EXPECT_EQ(agent_->ReadArgs(),
              "--detected-country=DE\n--detected-region=EU\n--game=gvrx\n--install\n--installlocale=enUS\n"
              "--installregion=us\n--runonstartup=false\n--setlanguage=enUS\n--setregion=KR\n--torrentinstall\n"
              "--foo=1\nClient.ExternalMetadata=eyJhIjoxfQ==\n--end--\n");
    // The agent was asked to install where the form proposed, with the
    // instructions of the platform application.
    const auto requests = agent_->Requests();
    bool install = false;
    for (const auto& r : requests) {
        if (r.Key() != "POST /install") continue;
        install = true;
        EXPECT_NE(r.body.find("\"instructions_patch_url\":\"http://us.localhost:1119/patch\""), std::string::npos)
            << r.body;
        EXPECT_NE(r.body.find("\"instructions_product\":\"Osa\""), std::string::npos) << r.body;
    }
    EXPECT_TRUE(install);
    // Each check's transfer records went out through the converter of that
    // check, with its own product field.
    std::lock_guard<std::mutex> hold(analytics_->lock);
    ASSERT_EQ(analytics_->sent.size(), 2u);
    const std::string type = "Corvane.Telemetry.Distribution.Vaxo.TransparentProxy ";
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string& sent = analytics_->sent[i];
        EXPECT_EQ(sent.rfind(type, 0), 0u) << sent;
        EXPECT_NE(sent.find(i == 0 ? "bts" : "Agent"), std::string::npos) << sent;
        EXPECT_NE(sent.find(i == 0 ? "self" : "agent"), std::string::npos) << sent;
    }
}

// Quitting while the agent reports the progress of an install or of an
// update: the run ends soon after.
TEST_F(WiredWorker, QuitDuringTheAgentsTransfersEndsTheRunPromptly)
{
    struct Case {
        const char* scenario;
        const char* waitFor;
    };
    const Case cases[] = {
        // Installs and updates that take a thousand polls.
        {"\"progress_steps\":1000,", "STATE_INSTALL_CLIENT"},
        {"\"progress_steps\":1000,\"installed\":true,", "STATE_UPDATE_CLIENT"},
    };
    for (const Case& c : cases) {
        Prepare(c.scenario, {});
        LogCapture log;
        std::thread run([this] { worker_->ThreadMain(); });
        const auto start = std::chrono::steady_clock::now();
        bool reached = false;
        while (!reached && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const Strings states = States(log);
            reached = !states.empty() && states.back() == c.waitFor;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const auto quit = std::chrono::steady_clock::now();
        // The window's quit, as both the worker and the agent client see it.
        controller_.quit = true;
        agentController_->quit = true;
        worker_->CancelUpdates();
        run.join();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
        EXPECT_TRUE(reached) << c.waitFor;
        // A hang check, not a measurement (bench/ has that): well above the
        // 100 ms polls of the waits.
        EXPECT_LT(took.count(), 2000) << c.waitFor;
        EXPECT_EQ(agent_->ReadArgs(), "") << c.waitFor;
        TearDown();
        controller_.quit = false;
        controller_.done = false;
    }
}

// An agent that accepts every greeting and never answers, also when the
// worker starts it again: the worker reaches its error within the first
// greeting (10 s), the 30 s wait after the launch and the last greeting (10 s),
// and a quit while it waits ends the run at once.
TEST_F(WiredWorker, SilentGreetingEndsInTheErrorOrAtTheQuit)
{
    std::string hangs;
    for (int i = 0; i < 200; ++i) {
        hangs += std::string(i ? "," : "") + "{\"hang\":true}";
    }
    for (bool quit : {false, true}) {
        Prepare("\"routes\":{\"GET /agent\":[" + hangs + "]},", {});
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        std::thread run([this] { worker_->ThreadMain(); });
        if (quit) {
            while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
                const Strings states = States(log);
                if (!states.empty() && states.back() == "STATE_START_AGENT") break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            controller_.quit = true;
            agentController_->quit = true;
        }
        const auto quitAt = std::chrono::steady_clock::now();
        run.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double afterQuit = std::chrono::duration<double>(std::chrono::steady_clock::now() - quitAt).count();
        std::string code;
        {
            std::lock_guard<std::mutex> hold(controller_.lock);
            code = controller_.errorCode;
        }
        std::printf("silent greeting%s: worker ended after %.2f s (%.2f s after the quit), error %s\n",
                    quit ? ", quit" : "", seconds, afterQuit, code.c_str());
        if (quit) {
            EXPECT_LT(afterQuit, 2.0);
        } else {
            EXPECT_FALSE(code.empty());
            EXPECT_GT(seconds, 30.0);
            EXPECT_LT(seconds, 10.0 + 30.0 + 10.0 + 6.0);
        }
        TearDown();
        controller_.quit = false;
        controller_.done = false;
        {
            std::lock_guard<std::mutex> hold(controller_.lock);
            controller_.errorCode.clear();
        }
    }
}

}  // namespace
}  // namespace Bootstrapper::testing
