// The desktop application's launch arguments as the setup program renders
// them for the agent client, and the user ids the worker compares.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/registry/registry.h"

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/worker_agent.h"
#include "platform/registry.h"

namespace Bootstrapper {
namespace {

using Strings = std::vector<std::string>;

// One run of the setup program. The options are added to a fixed language, detected is what the
// host's location callback returns, and expected lists the arguments in their exact order.
struct Case {
    const char* name;
    Strings options;
    bool toInstallGame;
    bool installedThisRun;
    bool runOnStartup;
    GeoIpLocation detected;
    bool platformTool;
    Strings expected;
};

// Each case builds a host from its own command line and machine data, then compares the whole
// list, so a missing, extra or misplaced argument fails.
TEST(LaunchArguments, RenderedInNameOrderWithForwardedArgumentsAndTheDownloadData)
{
    // The shared settings are brought up before the loop switches a flag in them.
    Settings::Instance();
    // The program's own options come sorted by name, and unknown ones such as --foo and --bar
    // follow in the order given. A startup choice shows only after an install in this run: the
    // first case passes true and gets no --runonstartup. One --region=kr gives both
    // --installregion and --setregion, while a detected KR gives just --detected-country.
    const Case cases[] = {
        {"for the game, folder of the option escaped",
         {"--gamepath=C:\\Games\\ "}, false, false, true, {}, false, {"--game=gvrx", "--gamepath=C:\\Games"}},
        {"for the game, the launcher's folder",
         {"--processpath=/opt/Varkesh/Launcher.exe"}, false, false, true, {}, false,
         {"--game=gvrx", "--gamepath=/opt/Varkesh/"}},
        {"for the game after this run's install",
         {"--gamepath=/g", "--region=us"}, false, true, false, {}, false,
         {"--game=gvrx", "--gamepath=/g", "--runonstartup=false", "--setlanguage=enUS", "--setregion=us"}},
        {"to install, no region known, nothing detected",
         {}, true, false, true, {}, false, {"--game=gvrx", "--install", "--installlocale=enUS", "--torrentinstall"}},
        {"to install, detected country only; forwarded override and extra",
         {"--region=kr", "--installlocale=koKR", "--foo=1", "--bar"}, true, true, true, {"", "KR"}, false,
         {"--detected-country=KR", "--game=gvrx", "--install", "--installlocale=koKR", "--installregion=kr",
          "--runonstartup=true", "--setlanguage=enUS", "--setregion=kr", "--torrentinstall", "--foo=1", "--bar"}},
        {"to install, the data quoted and its trailing blanks cut",
         {"--metadata=a\"b'c\\ \t"}, true, false, true, {}, false,
         {"--game=gvrx", "--install", "--installlocale=enUS", "--torrentinstall",
          "Client.ExternalMetadata=a\\\"b\\'c"}},
        {"the platform tool names no game", {"--gamepath=/g"}, false, true, true, {}, true,
         {"--runonstartup=true", "--setlanguage=enUS"}},
        {"a forwarded option that does not parse is dropped", {"--install=1", "--game="}, true, false, true, {},
         false, {"--game=gvrx", "--install", "--installlocale=enUS", "--torrentinstall"}},
    };
    for (const Case& c : cases) {
        // The language is fixed first, so --setlanguage does not depend on the machine the test
        // runs on.
        Strings arguments = {"--lang=enUS"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ResetInstallerCommandLine(arguments);
        // The sources that would read the machine are replaced: module path, data folder, registry
        // locale and region. What remains to decide the result is the case's options and its
        // detected location.
        Locator::Sources sources = Locator::DefaultSources();
        sources.modulePath = [] { return std::string("/downloads/Varkesh-Sundrel-Setup.exe"); };
        sources.commonAppData = [] { return std::string("/nonexistent/data"); };
        sources.registryLocale = [] { return std::string(); };
        sources.geoIpRegion = [] { return std::string(); };
        auto locator = std::make_shared<Locator>(sources);
        locator->installLocale = "enUS";
        // Must follow ResetInstallerCommandLine, since the data is taken from the command line
        // just parsed.
        locator->perDownloadData = GetInstallerCommandLine().metadata;
        GetSettings().IsTarselTool = c.platformTool;
        SetupAgentHost host(locator, {}, [&c] { return c.detected; });
        // A mismatch does not leave the loop, so the shared flag is reset below even when a case
        // fails.
        EXPECT_EQ(host.BuildClientLaunchArguments(c.toInstallGame, c.installedThisRun, c.runOnStartup), c.expected)
            << c.name;
        GetSettings().IsTarselTool = false;
    }
    // Leaves an empty command line for the tests that follow in this process.
    ResetInstallerCommandLine({});
}

// An agent's number is kept apart from the flow's own code: 2410 is read with GetAgentCode, while
// GetCode gives the fixed kAgentErrorCode. FAIL is reached only when the call returns instead of
// throwing.
TEST(LaunchArguments, AgentErrorsBecomeTheFlowsExceptions)
{
    SetupAgentHost host(std::make_shared<Locator>(), {});
    try {
        host.ThrowAgentError(2410, {{"game", "x"}});
        FAIL();
    } catch (const AgentException& e) {
        EXPECT_EQ(e.GetCode(), kAgentErrorCode);
        EXPECT_EQ(e.GetAgentCode(), 2410);
        EXPECT_EQ(e.GetDetails().at("game"), "x");
    }
    try {
        // The agent handler stands first below, so an agent error cannot pass as a flow error in
        // the second handler.
        host.ThrowBootstrapperError(93);
        FAIL();
    } catch (const AgentException&) {
        FAIL() << "a flow error is not an agent error";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.GetCode(), 93);
    }
}

TEST(UserIds, ProcessUsersInTheAgentsFormAndThePersistentUuid)
{
    std::string sid = "untouched";
    EXPECT_TRUE(GetProcessUserSid(static_cast<std::uint32_t>(::getpid()), &sid));
    // The user number is the last part of the id: user 1000 has S-1-22-1-1000.
    EXPECT_EQ(sid, "S-1-22-1-" + std::to_string(::getuid()));
    EXPECT_EQ(GetCurrentUserSid(), sid);
    // No such process (above the kernel's pid limit of 2^22).
    std::string none = "untouched";
    // A failed lookup returns false and leaves the output as it was, so a caller must check the
    // result and not the string.
    EXPECT_FALSE(GetProcessUserSid(4194305u, &none));
    EXPECT_EQ(none, "untouched");

    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the X
    // characters. The registry store is then moved there, which keeps the test away from the
    // user's real id.
    char root[] = "/tmp/crv-uuid-XXXXXX";
    ASSERT_NE(::mkdtemp(root), nullptr);
    platform::registry::SetStoreRoot(root);
    // It has 36 characters and no dashes and must still be kept, so its length is enough here. The
    // same text cut to 35 is replaced.
    const std::string stored36 = "0123456789ABCDEF0123456789ABCDEF0123";
    struct Stored {
        std::string stored;
        bool kept;
    };
    // The rounds share one store and the empty case writes nothing to it, so it has to come first,
    // while no id is stored yet.
    for (const Stored& c : {Stored{"", false}, Stored{stored36.substr(0, 35), false}, Stored{stored36, true}}) {
        if (!c.stored.empty()) {
            ASSERT_TRUE(Corvane::Registry::SetUserUUID(c.stored.c_str()));
        }
        const std::string uuid = GetUserUuid();
        if (c.kept) {
            EXPECT_EQ(uuid, c.stored);
        } else {
            EXPECT_EQ(uuid.size(), 36u) << c.stored;
            EXPECT_NE(uuid, c.stored);
            // Stored for the next call.
            EXPECT_EQ(GetUserUuid(), uuid);
        }
    }
    // The store is pointed away from the folder before the folder is deleted.
    platform::registry::SetStoreRoot("");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace Bootstrapper
