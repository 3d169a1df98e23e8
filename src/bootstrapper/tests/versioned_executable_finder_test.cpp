// The versioned copies of the agent beside its executable, as the locator
// finds them: a tree per case, the highest version and its path by hand.
#include "bootstrapper/versioned_executable_finder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bootstrapper::VersionedExecutableFinder;

// A throwaway folder tree on the real disk, holding Agent/Agent.exe from the start. It belongs to
// one object and goes with it, so a scan meets only the folders its own case made.
class Tree {
public:
    Tree()
    {
        // mkdtemp writes the final name over the six X in place, so this has to be a writable
        // array and not a pointer to the literal.
        char pattern[] = "/tmp/crv-versions-XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directories(root_ + "/Agent");
        File("Agent/Agent.exe");
    }
    ~Tree()
    {
        // With an error_code, remove_all reports a file-system error here instead of throwing it
        // out of the destructor, which would end the whole test program.
        std::error_code error;
        fs::remove_all(root_, error);
    }
    // A versioned folder of the agent folder, with its own Agent.exe or not.
    void Folder(const std::string& name, bool withExe = true)
    {
        fs::create_directories(root_ + "/Agent/" + name);
        if (withExe) File("Agent/" + name + "/Agent.exe");
    }
    // The name is relative to the root, not to the agent folder. The temporary stream closes at
    // the end of the statement, so the file is on disk before a scan; it makes no parent folder,
    // which is why Folder creates that first.
    void File(const std::string& name) { std::ofstream(root_ + "/" + name) << "x"; }
    std::string Exe() const { return root_ + "/Agent/Agent.exe"; }
    std::string In(const std::string& name) const { return root_ + "/Agent/" + name + "/Agent.exe"; }
    const std::string& Root() const { return root_; }

private:
    std::string root_;
};

TEST(VersionedExecutableFinder, HighestOfTheChannelsAskedFor)
{
    struct Case {
        const char* name;
        std::vector<std::string> folders;         // with Agent.exe inside
        std::vector<std::string> emptyFolders;    // without it
        std::vector<std::string> files;           // plain files of the agent folder
        std::uint32_t mask;
        // -1 means that nothing qualified; 0 is a real result, as for "Agent.beta.".
        std::int32_t version;
        std::string winner;  // folder of the best path, empty for none
    };
    // The mask picks the channel before numbers are compared: with mask 4, Agent.ptr.5 wins over
    // Agent.beta.20 although 20 is higher. Other channels count only when the first walk found
    // nothing.
    const Case cases[] = {
        {"two releases", {"Agent.10", "Agent.12"}, {}, {}, 1, 12, "Agent.12"},
        {"a folder without the executable is ignored", {"Agent.10"}, {"Agent.12"}, {}, 1, 10, "Agent.10"},
        {"only beta with the release mask: the second walk takes every channel", {"Agent.beta.20"}, {}, {}, 1, 20,
         "Agent.beta.20"},
        {"beta asked for among releases", {"Agent.12", "Agent.beta.20"}, {}, {}, 2, 20, "Agent.beta.20"},
        {"ptr asked for", {"Agent.ptr.5", "Agent.beta.20"}, {}, {}, 4, 5, "Agent.ptr.5"},
        {"a word between is a release with its number", {"Agent.foo.7"}, {}, {}, 1, 7, "Agent.foo.7"},
        {"beta without digits is version 0", {"Agent.beta."}, {}, {}, 2, 0, "Agent.beta."},
        {"the pattern's case counts: agent.12 is ignored", {"agent.12", "Agent.3"}, {}, {}, 1, 3, "Agent.3"},
        {"a file named like a version is ignored", {"Agent.2"}, {}, {"Agent/Agent.99"}, 1, 2, "Agent.2"},
        {"a number beyond 32 bits is ignored", {"Agent.99999999999", "Agent.4"}, {}, {}, 1, 4, "Agent.4"},
        {"other names are ignored", {"Other.50", "Agent", "Agentx.9", "Agent.1.2.3"}, {}, {}, 0xFFFFFFFFu, -1, ""},
        {"mask 0 counts as release", {"Agent.beta.30", "Agent.8"}, {}, {}, 0, 8, "Agent.8"},
        {"nothing there", {}, {}, {}, 1, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so no folder of an earlier row can win.
        Tree tree;
        for (const auto& f : c.folders) tree.Folder(f);
        for (const auto& f : c.emptyFolders) tree.Folder(f, false);
        for (const auto& f : c.files) tree.File(f);
        VersionedExecutableFinder finder(c.mask);
        finder.ScanVersionedExecutables(tree.Exe().c_str());
        EXPECT_EQ(finder.BaseName(), "Agent");
        EXPECT_EQ(finder.BestVersion(), c.version);
        // An empty winner is compared as an empty path, since In("") would still give a path
        // ending in /Agent.exe.
        EXPECT_EQ(finder.BestPath(), c.winner.empty() ? std::string() : tree.In(c.winner));
    }
}

// The folder of the executable is walked, not the one above it.
TEST(VersionedExecutableFinder, WalksTheExecutablesOwnFolder)
{
    Tree tree;
    // Complete with its executable, this would win with 40 against 7 if the parent folder were
    // walked.
    fs::create_directories(tree.Root() + "/Agent.40");
    tree.File("Agent.40/Agent.exe");
    tree.Folder("Agent.7");
    VersionedExecutableFinder finder(1);
    finder.ScanVersionedExecutables(tree.Exe().c_str());
    EXPECT_EQ(finder.BestVersion(), 7);

    // A null path leaves the finder at its "none found" result.
    VersionedExecutableFinder none(1);
    none.ScanVersionedExecutables(nullptr);
    EXPECT_EQ(none.BestVersion(), -1);
}

TEST(VersionedExecutableFinder, PartsOfTheScan)
{
    Tree tree;
    VersionedExecutableFinder finder(Bootstrapper::kChannelRelease);
    // The scan comes first because the checks below depend on what it leaves: the base name
    // "Agent" and, as no versioned folder exists, a widened channel mask.
    finder.ScanVersionedExecutables(tree.Exe().c_str());
    // 99 is no channel, so the checks show that the call writes the value, 0 on a mismatch
    // included.
    std::uint32_t channel = 99;
    EXPECT_TRUE(finder.MatchChannelPrefix("AGENT.BETA.3", &channel));  // every channel after an empty walk
    EXPECT_EQ(channel, 2u);
    EXPECT_TRUE(finder.MatchChannelPrefix("agent.ptr.3", &channel));
    EXPECT_EQ(channel, 4u);
    EXPECT_FALSE(finder.MatchChannelPrefix("Agen.3", &channel));
    EXPECT_EQ(channel, 0u);
    EXPECT_EQ(finder.ParseVersionedExecutableName("Agent.12"), 12);
    // Leading zeros are read as decimal: 012 is 12, not octal 10.
    EXPECT_EQ(finder.ParseVersionedExecutableName("Agent.beta.012"), 12);
    // The whole name must match, so even a trailing newline rejects it.
    EXPECT_EQ(finder.ParseVersionedExecutableName("Agent.12\n"), -1);
    EXPECT_EQ(finder.ParseVersionedExecutableName("Agent.12a"), -1);
    EXPECT_EQ(finder.ParseVersionedExecutableName("Agent.2147483647"), 2147483647);
    // One above the largest 32-bit signed value gives -1 rather than wrapping round.
    EXPECT_EQ(finder.ParseVersionedExecutableName("Agent.2147483648"), -1);
    std::string path;
    EXPECT_FALSE(finder.VersionedExecutableExists("Agent.5", &path));
    // The path is filled in even when the answer is false.
    EXPECT_EQ(path, tree.In("Agent.5"));
    // The same call now succeeds without a new scan, so the check looks at the disk each time.
    tree.Folder("Agent.5");
    EXPECT_TRUE(finder.VersionedExecutableExists("Agent.5", &path));
}

}  // namespace
