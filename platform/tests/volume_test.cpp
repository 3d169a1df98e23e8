/*
 * Asks for the kind of file system behind existing, missing, empty and null paths.
 */
#include <platform/volume.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace platform::volume;

TEST(Volume, ClassifiesTheFileSystemOfThePathOrItsNearestAncestor) {
    EXPECT_EQ(GetKind("/dev/shm"), kRamDisk);
    EXPECT_EQ(GetKind("/dev/shm/not/made/yet/file.bin"), kRamDisk) << "a path that does not exist yet";
    EXPECT_EQ(GetKind("\\dev\\shm\\x"), kRamDisk);
    const Kind here = GetKind(CRV_TEST_SOURCE_DIR);
    // The source folder's file system depends on the machine, so the test accepts three kinds and
    // rules out kUnknown.
    EXPECT_TRUE(here == kFixed || here == kRemote || here == kRamDisk) << here;
    EXPECT_EQ(GetKind(""), kUnknown);
    EXPECT_EQ(GetKind(nullptr), kUnknown);
}

}  // namespace
