/*
 * Checks the rules that the agent's records keep: what a fresh GameStatus holds, which differences
 * count as a change, and how a policy key is hashed. GameData is read and updated through the
 * handle that Lock returns, and UpdateStatus reports whether the new status differs by the same
 * equality that the first test checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "agent/game_data.h"
#include "agent/host_agent_manager.h"
#include "agent/policy_key.h"
#include "agent/simple_install_context.h"

namespace {

TEST(GameStatus, DefaultsAndEqualityIgnoreContainerInfoAndValid) {
    Agent::GameStatus a;
    EXPECT_EQ(a.local_version, "0.0.0.0");
    EXPECT_EQ(a.current_version, "0.0.0.0");
    EXPECT_EQ(a.update_method, 2);
    EXPECT_FALSE(a.installed);
    EXPECT_FALSE(a.valid);
    Agent::GameStatus b = a;
    b.shared_container_info.subpath = "x";
    b.valid = true;
    EXPECT_TRUE(a == b);
    b.update_progress = std::nan("");
    a.update_progress = std::nan("");
    EXPECT_FALSE(a == b);  // NaN is unequal to itself
}

TEST(GameData, UpdateStatusMarksValidAndLaunchBinaryPrefersGame) {
    auto data = std::make_shared<Agent::GameData>("ostrana");
    auto handle = data->Lock();
    EXPECT_EQ(handle.GetStatus().GetLaunchBinary(), nullptr);
    Agent::GameStatus s;
    // The entry with the empty key is used when there is no "game" entry; with no entries at all
    // the result is null.
    s.binaries[""].relative_path = "App.exe";
    EXPECT_TRUE(handle.UpdateStatus(s));
    EXPECT_TRUE(handle.GetStatus().valid);
    ASSERT_NE(handle.GetStatus().GetLaunchBinary(), nullptr);
    EXPECT_EQ(handle.GetStatus().GetLaunchBinary()->relative_path, "App.exe");
    s.binaries["game"].relative_path = "Game.exe";
    EXPECT_TRUE(handle.UpdateStatus(s));
    EXPECT_EQ(handle.GetStatus().GetLaunchBinary()->relative_path, "Game.exe");
    Agent::GameStatus onlyContainer = handle.GetStatus();
    onlyContainer.shared_container_info.uids = {"a"};
    // Only the container info differs, and equality leaves it out, so this does not count as a
    // change.
    EXPECT_FALSE(handle.UpdateStatus(onlyContainer));
}

TEST(GameData, LockWithoutSharedOwnerThrows) {
    // This object lives on the stack with no shared_ptr owning it, so Lock has no owner to share
    // and throws.
    Agent::GameData data("ostrana");
    EXPECT_THROW(data.Lock(), std::bad_weak_ptr);
}

TEST(PolicyKey, HashIsCaseInsensitiveFnv1a) {
    // Expected values computed by hand from the FNV-1a definition over the upper-cased bytes.
    EXPECT_EQ(Agent::PolicyKey("a").hash, 0xaf63fc4c860222ecULL);
    // The digits belong to "FOOBAR": hashing the bytes as given would yield a different value.
    EXPECT_EQ(Agent::PolicyKey("foobar").hash, 0xed91fadfa4bbf528ULL);
    EXPECT_TRUE(Agent::PolicyKey("Ostrana") == Agent::PolicyKey("OSTRANA"));
}

}  // namespace
