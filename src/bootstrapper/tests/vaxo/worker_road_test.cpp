// The install worker's self-update and agent states with the real content
// updaters, against the patch service and content servers of the rig, the
// setup program's build signed by a test authority and checked for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>


#include "../log_capture.h"
#include "../worker_stand_ins.h"
#include "base/process/process.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/command_line.h"
#include "content_rig.h"
#include "crv_testing/code_signing.h"
#include "signtool/signtool.h"

namespace Bootstrapper::testing {
namespace {

// The test authority, trusted by this process only.
const crv_testing::CodeSigningCa& Signing()
{
    static const crv_testing::CodeSigningCa& ca = []() -> const crv_testing::CodeSigningCa& {
        const auto& made = crv_testing::ProcessCodeSigningCa();
        Corvane::Process::SetTrustStore(made.RootFile(), "");
        return made;
    }();
    return ca;
}

// An executable's bytes with the version note 1.18.4.<build>: namesz 8,
// descsz 16, type 1, "Corvane\0", four little-endian numbers.
std::string VersionedExecutable(std::uint32_t build, bool sign)
{
    std::string bytes = std::string("\x7f" "ELF", 4) + std::string(60, '\0');
    const unsigned char header[12] = {8, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0};
    bytes.append(reinterpret_cast<const char*>(header), 12);
    bytes.append("Corvane\0", 8);
    for (std::uint32_t part : {1u, 18u, 4u, build}) {
        for (int i = 0; i < 4; ++i) {
            bytes += static_cast<char>((part >> (8 * i)) & 0xff);
        }
    }
    bytes += std::string(5000, 'c');
    if (!sign) {
        return bytes;
    }
    crv_testing::TempDir dir("crv-vaxo-sign");
    const std::string path = dir.Write("setup.exe", bytes);
    std::string error;
    const signtool::SignOptions options{Signing().LeafCert(), Signing().LeafKey(), ""};
    EXPECT_TRUE(signtool::SignFile(path, options, &error)) << error;
    return ReadFile(path);
}

class WorkerRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Signing().Ok());
        ASSERT_TRUE(rig.CdnsOk());
        ResetInstallerCommandLine({"--ostrdir=" + (rig.Root() / "Ostrana").string(), "--lang=enUS", "--region=us"});
        Locator::Sources sources = Locator::DefaultSources();
        sources.modulePath = [this] { return (rig.Root() / "downloads/Varkesh-Sundrel-Setup.exe").string(); };
        sources.commonAppData = [this] { return rig.Root().string(); };
        sources.registryLocale = [] { return std::string(); };
        locator = std::make_shared<Locator>(sources);
    }
    void TearDown() override { ResetInstallerCommandLine({}); }

    // The worker with the real products; what cannot run here is scripted.
    std::unique_ptr<Bootstrap> MakeWorker()
    {
        WorkerParts parts;
        parts.locator = locator;
        parts.agent = std::make_unique<ScriptedAgent>(script, AgentFacts{});
        const auto raise = [](VaxoProduct::ErrorCode code, const std::string& text) {
            Bootstrap::ThrowUpdateError(code, text);
        };
        parts.selfUpdateProduct = MakeVaxoProduct(SelfUpdateProductParameters(*locator), raise, FastSettings());
        parts.agentProduct = MakeVaxoProduct(AgentProductParameters(*locator), raise, FastSettings());
        parts.analytics = analytics;
        parts.system.removeAgentDebuggerOverride = [] { return true; };
        // A started copy would begin a second install flow on this machine.
        parts.system.launch = [this](const std::string& path, const std::vector<std::string>& arguments, bool,
                                      Corvane::Process::SignatureResult*) {
            launches.push_back(path);
            launchArguments = arguments;
            return true;
        };
        if (swapAfterVersionRead) {
            // Another process puts a file of its own there right after the
            // self-patch report read the version.
            parts.system.fileVersion = [](const std::string& path) {
                const FileVersion version = GetFileVersion(path);
                std::ofstream(path, std::ios::binary | std::ios::trunc) << "no version here";
                return version;
            };
        }
        if (realStart) {
            // The real checks and the real start, with the file swapped for
            // an unsigned one right after the first check has passed.
            parts.system.verifySignature = [](const std::string& path) {
                const Corvane::Process::SignatureResult result = Corvane::Process::VerifySignature(path.c_str());
                std::ofstream(path, std::ios::binary | std::ios::trunc) << VersionedExecutable(3205, false);
                return result;
            };
            parts.system.launch = WorkerSystem::Real().launch;
        }
        return std::make_unique<Bootstrap>(&controller, std::move(parts));
    }

    ContentRig rig;
    std::shared_ptr<Locator> locator;
    Script script;
    ScriptedController controller;
    std::shared_ptr<ScriptedAnalytics> analytics = std::make_shared<ScriptedAnalytics>();
    Strings launches;
    Strings launchArguments;
    bool realStart = false;
    bool swapAfterVersionRead = false;
};

// A newer setup program comes from the content servers into the product
// setup folder; the worker reports it and hands over to it, after its
// signature checked out.
TEST_F(WorkerRoad, SelfUpdateHandsOverToTheNewSetupProgram)
{
    const std::map<std::string, std::string> files = {
        {"Varkesh-Sundrel-Setup.exe", VersionedExecutable(3205, true)}, {"Data/helper.txt", "helper"}};
    rig.Publish("bts", files, 3205, {"gvrx", "us"}, false);
    crv_testing::PatchService service(rig.PatchRoot().string());
    ASSERT_TRUE(service.Ok()) << service.Error();

    auto worker = MakeWorker();
    worker->UpdateBootstrapper();
    const std::string setupFolder = locator->GetProductSetupFolder();
    EXPECT_EQ(ReadFile(setupFolder + "/Data/helper.txt"), "helper");
    EXPECT_EQ(analytics->events, Strings{"SelfPatch(3205)"});
    ASSERT_EQ(worker->GetNextState(), STATE_TRIGGER_RESTART);
    worker->Restart();
    EXPECT_EQ(launches, Strings{locator->GetSetupExecutablePath()});
    EXPECT_NE(std::find(launchArguments.begin(), launchArguments.end(), "--cmdver=2"), launchArguments.end());
    EXPECT_EQ(controller.errorCode, "");
}

// A hostile "versions" row claims build 3205 and the content servers hand
// out a correctly signed older setup program (3050): it is not placed over
// the newer one there (3101), nor are the files that came with it, and the
// hand-over goes to the program that was there.
TEST_F(WorkerRoad, SelfUpdateNeverPlacesAnOlderSetupProgram)
{
    const std::string newer = VersionedExecutable(3101, true);
    {
        const std::string folder = SelfUpdateProductParameters(*locator).installLocation;
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/Varkesh-Sundrel-Setup.exe", std::ios::binary) << newer;
    }
    rig.Publish("bts", {{"Varkesh-Sundrel-Setup.exe", VersionedExecutable(3050, true)}, {"Data/helper.txt", "old"}},
                3205, {"gvrx", "us"}, false);
    crv_testing::PatchService service(rig.PatchRoot().string());
    ASSERT_TRUE(service.Ok()) << service.Error();

    auto worker = MakeWorker();
    worker->UpdateBootstrapper();
    const std::string setupFolder = locator->GetProductSetupFolder();
    EXPECT_EQ(ReadFile(locator->GetSetupExecutablePath()), newer);
    EXPECT_FALSE(std::filesystem::exists(setupFolder + "/Data/helper.txt"));
    EXPECT_FALSE(std::filesystem::exists(setupFolder + ".staged"));
    EXPECT_TRUE(analytics->events.empty()) << ::testing::PrintToString(analytics->events);
    ASSERT_EQ(worker->GetNextState(), STATE_TRIGGER_RESTART);
    worker->Restart();
    EXPECT_EQ(launches, Strings{locator->GetSetupExecutablePath()});
}

// A newer build whose setup program fails the signature check (unsigned, or
// changed after signing) is not placed: the build that was there stays and
// is started, or, with none there, this program carries on and says why;
// the next run fetches the build again.
TEST_F(WorkerRoad, RefusedSelfUpdateLeavesTheInstalledBuildAndIsFetchedAgain)
{
    std::string tampered = VersionedExecutable(3205, true);
    tampered[100] ^= 1;  // a byte of the signed range
    struct Case {
        const char* name;
        std::string download;
        bool installed;  // a signed 3101 in the product setup folder
    };
    const Case cases[] = {
        {"unsigned over 3101", VersionedExecutable(3205, false), true},
        {"changed after signing, none there", tampered, false},
    };
    const std::string installed = VersionedExecutable(3101, true);
    for (const Case& c : cases) {
        const std::string setupFolder = locator->GetProductSetupFolder();
        std::filesystem::remove_all(setupFolder);
        if (c.installed) {
            std::filesystem::create_directories(setupFolder);
            std::ofstream(setupFolder + "/Varkesh-Sundrel-Setup.exe", std::ios::binary) << installed;
        }
        locator->setupVersion = -1;
        rig.Publish("bts", {{"Varkesh-Sundrel-Setup.exe", c.download}, {"Data/helper.txt", "helper"}}, 3205,
                    {"gvrx", "us"}, false);
        crv_testing::PatchService service(rig.PatchRoot().string());
        ASSERT_TRUE(service.Ok()) << service.Error();
        for (int run = 0; run < 2; ++run) {
            const std::string before = rig.CdnLog();
            LogCapture log;
            launches.clear();
            auto worker = MakeWorker();
            worker->UpdateBootstrapper();
            EXPECT_NE(rig.CdnLog(), before) << c.name << ": fetched again in run " << run;
            const Strings texts = log.Texts();
            EXPECT_NE(std::find(texts.begin(), texts.end(),
                                "The downloaded setup program failed its code signature check (Error=" +
                                    std::string(c.installed ? "1" : "4") + "): it is not installed"),
                      texts.end())
                << c.name << ::testing::PrintToString(texts);
            EXPECT_FALSE(std::filesystem::exists(setupFolder + "/Data/helper.txt")) << c.name;
            EXPECT_FALSE(std::filesystem::exists(setupFolder + ".staged")) << c.name;
            EXPECT_TRUE(analytics->events.empty()) << c.name << ::testing::PrintToString(analytics->events);
            if (c.installed) {
                EXPECT_EQ(ReadFile(locator->GetSetupExecutablePath()), installed) << c.name;
                ASSERT_EQ(worker->GetNextState(), STATE_TRIGGER_RESTART) << c.name;
                worker->Restart();
                EXPECT_EQ(launches, Strings{locator->GetSetupExecutablePath()}) << c.name;
            } else {
                EXPECT_FALSE(std::filesystem::exists(locator->GetSetupExecutablePath())) << c.name;
                EXPECT_EQ(worker->GetNextState(), STATE_EXTRACT_AGENT) << c.name;
                EXPECT_NE(std::find(texts.begin(), texts.end(),
                                    "Not handing over to the setup program '" + locator->GetSetupExecutablePath() +
                                        "': it is not there"),
                          texts.end())
                    << c.name << ::testing::PrintToString(texts);
            }
        }
    }
}

// The placed setup program is swapped for a file without a version before
// the hand-over reads it: no hand-over, and the log says why.
TEST_F(WorkerRoad, SwapThatHidesTheNewVersionIsLoggedAndNotHandedOver)
{
    rig.Publish("bts", {{"Varkesh-Sundrel-Setup.exe", VersionedExecutable(3205, true)}}, 3205, {"gvrx", "us"},
                false);
    crv_testing::PatchService service(rig.PatchRoot().string());
    ASSERT_TRUE(service.Ok()) << service.Error();
    swapAfterVersionRead = true;
    LogCapture log;
    auto worker = MakeWorker();
    worker->UpdateBootstrapper();
    EXPECT_EQ(worker->GetNextState(), STATE_EXTRACT_AGENT);
    EXPECT_EQ(analytics->events, Strings{"SelfPatch(3205)"});
    const Strings texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Not handing over to the setup program '" + locator->GetSetupExecutablePath() +
                            "': its version cannot be read"),
              texts.end())
        << ::testing::PrintToString(texts);
}

// The new setup program is changed between the restart's check and its
// start: the start's own check refuses it, and the run ends on the signature
// error with the line that names the file, not on a failed restart.
TEST_F(WorkerRoad, SetupProgramChangedAfterItsCheckEndsOnTheSignatureError)
{
    rig.Publish("bts", {{"Varkesh-Sundrel-Setup.exe", VersionedExecutable(3205, true)}}, 3205, {"gvrx", "us"},
                false);
    crv_testing::PatchService service(rig.PatchRoot().string());
    ASSERT_TRUE(service.Ok()) << service.Error();
    realStart = true;
    auto worker = MakeWorker();
    worker->UpdateBootstrapper();
    ASSERT_EQ(worker->GetNextState(), STATE_TRIGGER_RESTART);
    LogCapture log;
    try {
        worker->Restart();
        ADD_FAILURE() << "restarted into a changed program";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.GetCode(), 17);
    }
    const std::string line = "Corvane code signature check failed on '" + locator->GetSetupExecutablePath() +
                             "', not launching. Error=";
    const Strings texts = log.Texts();
    EXPECT_NE(std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(line, 0) == 0; }),
              texts.end())
        << ::testing::PrintToString(texts);
}

// A missing agent is fetched and installed into the agent folder.
TEST_F(WorkerRoad, MissingAgentIsExtracted)
{
    const std::map<std::string, std::string> files = {{"Agent.exe", VersionedExecutable(5000, true)},
                                                      {"Agent.dat", std::string(20000, 'd')}};
    rig.Publish("agent", files, 5000, {"us"});
    crv_testing::PatchService service(rig.PatchRoot().string());
    ASSERT_TRUE(service.Ok()) << service.Error();
    auto worker = MakeWorker();
    worker->ExtractAgent();
    for (const auto& [name, content] : files) {
        EXPECT_EQ(ReadFile(locator->agentFolder + "/" + name), content) << name;
    }
    EXPECT_EQ(worker->GetNextState(), STATE_START_AGENT);
}

// A newer agent that fails the signature check is not placed over the
// installed one, and the next run fetches it again.
TEST_F(WorkerRoad, RefusedAgentDownloadLeavesTheInstalledAgentAndIsFetchedAgain)
{
    const std::string agentExe = VersionedExecutable(5000, true);
    rig.Publish("agent", {{"Agent.exe", VersionedExecutable(5100, false)}, {"Agent.dat", "new"}}, 5100, {"us"});
    crv_testing::PatchService service(rig.PatchRoot().string());
    ASSERT_TRUE(service.Ok()) << service.Error();
    std::filesystem::create_directories(locator->agentFolder + "/Agent.5000");
    std::ofstream(locator->agentFolder + "/Agent.exe", std::ios::binary) << agentExe;
    std::ofstream(locator->agentFolder + "/Agent.5000/Agent.exe", std::ios::binary) << agentExe;
    for (int run = 0; run < 2; ++run) {
        const std::string before = rig.CdnLog();
        LogCapture log;
        auto worker = MakeWorker();
        worker->ExtractAgent();
        EXPECT_NE(rig.CdnLog(), before) << "fetched again in run " << run;
        EXPECT_EQ(worker->GetNextState(), STATE_START_AGENT);
        EXPECT_EQ(ReadFile(locator->agentFolder + "/Agent.exe"), agentExe);
        EXPECT_FALSE(std::filesystem::exists(locator->agentFolder + "/Agent.dat"));
        EXPECT_FALSE(std::filesystem::exists(locator->agentFolder + ".staged"));
        const Strings texts = log.Texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(),
                            "The downloaded agent failed its code signature check (Error=1): it is not installed"),
                  texts.end())
            << ::testing::PrintToString(texts);
    }
}

// An agent installed with its versioned copy and as new as the patch service's
// build: found installed, nothing of it is fetched from the content servers.
TEST_F(WorkerRoad, InstalledCurrentAgentIsFoundAndNotFetched)
{
    const std::string agentExe = VersionedExecutable(5000, true);
    rig.Publish("agent", {{"Agent.exe", agentExe}}, 5000, {"us"});
    crv_testing::PatchService service(rig.PatchRoot().string());
    ASSERT_TRUE(service.Ok()) << service.Error();
    std::filesystem::create_directories(locator->agentFolder + "/Agent.5000");
    std::ofstream(locator->agentFolder + "/Agent.exe", std::ios::binary) << agentExe;
    std::ofstream(locator->agentFolder + "/Agent.5000/Agent.exe", std::ios::binary) << agentExe;
    const std::string before = rig.CdnLog();
    LogCapture log;
    auto worker = MakeWorker();
    worker->ExtractAgent();
    EXPECT_EQ(worker->GetNextState(), STATE_START_AGENT);
    const Strings texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Agent is currently up to date."), texts.end())
        << ::testing::PrintToString(texts);
    EXPECT_EQ(rig.CdnLog(), before);
}

// The agent's tables are not there: the product's code reaches the worker,
// which raises its own error for it.
TEST_F(WorkerRoad, FailedAgentSyncRaisesTheWorkersError)
{
    crv_testing::PatchService service(rig.PatchRoot().string());
    ASSERT_TRUE(service.Ok()) << service.Error();
    auto worker = MakeWorker();
    try {
        worker->ExtractAgent();
        ADD_FAILURE() << "no error";
    } catch (const BootstrapperException& e) {
        // Not available (code 4 of the product) shows as the worker's 40.
        EXPECT_EQ(e.GetCode(), 40);
    }
}

}  // namespace
}  // namespace Bootstrapper::testing
