#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "crv_testing/peers.h"
#include "platform/pipe.h"

namespace {

// The name must lead to a socket of the folder's owner; a plain file planted
// in its place is refused before anything is written to it.
TEST(PipeSocketFile, OnlyASocketIsConnected) {
    crv_testing::TempDir dir("crv-pipes");
    ::chmod(dir.Path().c_str(), 0700);
    const char* saved = std::getenv("CRV_PIPE_DIR");
    ::setenv("CRV_PIPE_DIR", dir.Path().c_str(), 1);
    std::ofstream(dir.Path() + "/Agent.exe.pipe") << "not a socket";
    int fd = -1;
    std::uint32_t error = 0;
    EXPECT_FALSE(platform::pipe::Connect("\\\\.\\pipe/x/Agent.exe.pipe", &fd, &error));
    EXPECT_EQ(error, 5u);
    EXPECT_FALSE(platform::pipe::Connect("\\\\.\\pipe/x/Missing.pipe", &fd, &error));
    EXPECT_EQ(error, 2u);
    const int listener = platform::pipe::Listen("\\\\.\\pipe/x/Real.pipe", 4, &error);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(platform::pipe::Connect("\\\\.\\pipe/x/Real.pipe", &fd, &error));
    platform::pipe::Close(fd);
    platform::pipe::Close(listener);
    if (saved) ::setenv("CRV_PIPE_DIR", saved, 1); else ::unsetenv("CRV_PIPE_DIR");
}

}  // namespace
