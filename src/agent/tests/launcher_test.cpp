/*
 * Checks how AgentLauncher finds the agent's executable, reads its port and builds its arguments;
 * no agent is started. The search and port tests lay small files out in a temporary Tree and give
 * the launcher a setup path inside it, from which it works out where to look. The argument test
 * needs no files, as its result depends only on the constructor's values. The search test changes
 * an environment variable of the whole process and puts it back at its end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "agent/agent_launcher.h"
#include "crv_testing/peers.h"

namespace {

struct Tree {
    crv_testing::TempDir dir{"crv-launcher"};
    // The result is used as the file's full path. One byte is enough by default, because the
    // search tests only look for the file and never run it.
    std::string Put(const std::string& name, const std::string& bytes = "x") { return dir.Write(name, bytes); }
};

TEST(AgentSearch, OverrideThenAppsFolderThenAppData) {
    Tree t;
    const std::string appsAgent = t.Put("Apps/Ostrana/Agent/Agent.exe");
    const std::string custom = t.Put("custom/Agent.exe");
    const std::string platformAgent = t.Put("platform/Agent/Agent.exe");
    const std::string setup = t.Put("Apps/Ostrana/Setup/Setup.exe");
    std::string found;

    // One launcher serves all the steps up to the application-data part. Each call searches
    // afresh, so it sees the override file appear, change its mode and change its content; the
    // steps therefore depend on their order.
    Agent::AgentLauncher plain(setup, "enUS", "", 1);
    EXPECT_TRUE(plain.FindAgentExecutable(found));
    EXPECT_EQ(found, appsAgent);

    // The override file sits beside the setup program. agentdir= names the folder that holds
    // Agent.exe itself, and it wins over ostrdir= here. The line ends in CR LF, and the CR must
    // not become part of the path.
    const std::string overridePath = t.Put("Apps/Ostrana/Setup/Setup.DEBUG", "agentdir=" + t.dir.Path() + "/custom\r\nostrdir=x\n");
    ::chmod(overridePath.c_str(), 0644);
    EXPECT_TRUE(plain.FindAgentExecutable(found));
    EXPECT_EQ(found, custom);

    // A file others could have written is not honoured.
    ::chmod(overridePath.c_str(), 0666);
    EXPECT_TRUE(plain.FindAgentExecutable(found));
    EXPECT_EQ(found, appsAgent);

    // ostrdir= names the folder above Agent, so "/platform" leads to platform/Agent/Agent.exe. The
    // line has no newline at its end and still counts. The mode is set again because the step
    // before left the file writable by others.
    t.Put("Apps/Ostrana/Setup/Setup.DEBUG", "ostrdir=" + t.dir.Path() + "/platform");
    ::chmod(overridePath.c_str(), 0600);
    EXPECT_TRUE(plain.FindAgentExecutable(found));
    EXPECT_EQ(found, platformAgent);

    // agentdir= naming a folder without the agent goes on with the default search, not ostrdir=.
    t.Put("Apps/Ostrana/Setup/Setup.DEBUG", "agentdir=/nowhere\nostrdir=" + t.dir.Path() + "/platform");
    EXPECT_TRUE(plain.FindAgentExecutable(found));
    EXPECT_EQ(found, appsAgent);

    // Without the apps folder: the common application-data folder.
    crv_testing::TempDir data("crv-appdata");
    const std::string dataAgent = data.Write("Ostrana/Agent/Agent.exe", "x");
    const char* saved = std::getenv("CORVANE_PROGRAMDATA");
    ::setenv("CORVANE_PROGRAMDATA", data.Path().c_str(), 1);
    // This setup path does not run through Apps/Ostrana, so the agent that still exists there in
    // the same tree must not be found.
    Agent::AgentLauncher elsewhere(t.dir.Path() + "/Downloads/Setup", "enUS", "", 1);
    EXPECT_TRUE(elsewhere.FindAgentExecutable(found));
    // Both sides are normalised, so a different but equal way of joining the path does not fail
    // the test.
    EXPECT_EQ(std::filesystem::path(found).lexically_normal(), std::filesystem::path(dataAgent).lexically_normal());
    std::filesystem::remove(dataAgent);
    EXPECT_FALSE(elsewhere.FindAgentExecutable(found));
    if (saved) ::setenv("CORVANE_PROGRAMDATA", saved, 1); else ::unsetenv("CORVANE_PROGRAMDATA");
}

TEST(AgentPort, OnlyARealPortCounts) {
    struct Case {
        const char* text;
        int port;
    };
    // Leading blanks are skipped and reading stops at the first character that is not a digit, so
    // "  4000 junk" gives 4000. The result must lie between 1 and 65535; 0, -5 and 70000 fall
    // outside and give the default of 1120, as does text without a number.
    const Case cases[] = {{"", 1120}, {"1121\n", 1121}, {"  4000 junk", 4000}, {" -5", 1120},
                          {"abc", 1120}, {"70000", 1120}, {"0", 1120}, {"65535", 65535}};
    for (const Case& c : cases) {
        Tree t;
        t.Put("Apps/Ostrana/Agent/Agent.exe");
        t.Put("Apps/Ostrana/Agent/Agent.dat", c.text);
        Agent::AgentLauncher launcher(t.dir.Path() + "/Apps/Ostrana/Setup.exe", "enUS", "", 1);
        EXPECT_EQ(launcher.GetAgentPort(), c.port) << "'" << c.text << "'";
    }
    // With neither an agent nor a port file in the tree, the default applies as well.
    Tree none;
    Agent::AgentLauncher missing(none.dir.Path() + "/Setup.exe", "enUS", "", 1);
    EXPECT_EQ(missing.GetAgentPort(), 1120);
}

TEST(AgentLaunch, ArgumentsAndChannels) {
    // Longer than the launcher passes on: of these 40 characters, 31 are expected in --session=.
    const std::string session(40, 's');
    struct Case {
        const char* channel;
        std::vector<std::string> tail;
    };
    // The default channel adds no switch, and a name that is not known is treated as retail.
    const Case cases[] = {{"default", {}},
                          {"Beta", {"--switcherbeta"}},
                          {"PTR", {"--switcherptr"}},
                          {"retail", {"--switcherretail"}},
                          {"other", {"--switcherretail"}}};
    for (const Case& c : cases) {
        Agent::AgentLauncher launcher("/x/Setup.exe", "deDE", session, Agent::AgentLauncher::ChannelFromName(c.channel));
        std::vector<std::string> expected{"--locale=deDE", "--session=" + std::string(31, 's')};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(launcher.BuildLaunchArguments(), expected) << c.channel;
    }
    // An empty session drops the whole argument instead of passing "--session=" with nothing after
    // it.
    Agent::AgentLauncher noSession("/x/Setup.exe", "enUS", "", 1);
    EXPECT_EQ(noSession.BuildLaunchArguments(), std::vector<std::string>{"--locale=enUS"});
}

}  // namespace
