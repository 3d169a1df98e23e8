/*
 * Runs the pipe client against real servers, which live in a thread or, where another user is
 * needed, in a forked child. Recorder supplies the requests and keeps the reply pieces and log
 * lines that SendRequest hands back, and Serve answers with predictable text. Each test listens
 * before its client connects, and joins the server thread before closing the listener. The pipe
 * folder, the expected server user and the busy wait are settings of the whole process, so the
 * fixture resets them around each test.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/pipe/named_pipe.h"
#include "file_test_support.h"
#include "platform/pipe.h"

namespace NamedPipe = Corvane::NamedPipe;
namespace pp = platform::pipe;
using crv_test::TempDir;

namespace {

// A dispatcher that plays back a fixed list of requests and records everything it is told.
class Recorder : public NamedPipe::Dispatcher {
public:
    Recorder(std::string name, std::vector<std::string> requests) : name_(std::move(name)), requests_(std::move(requests)) {}
    void OnReceive(const std::uint8_t* data, std::uint32_t count, bool complete) override {
        pieces.push_back({count, complete});
        reply.append(reinterpret_cast<const char*>(data), count);
    }
    // There is no range check; the index is valid only while IsActive returns true, so the client
    // has to ask that first.
    void GetRequest(std::string& request) override { request = requests_[sent++]; }
    // False once all requests are sent, and also when the first one brought no reply piece. With
    // an empty list it is false from the start.
    bool IsActive() override { return sent < requests_.size() && !(sent > 0 && pieces.empty()); }
    const char* GetPipeName() override { return name_.c_str(); }
    void Log(const char* format, ...) override {
        // Longer log lines are cut to 511 characters.
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        logs.push_back(text);
    }

    std::vector<std::pair<std::uint32_t, bool>> pieces;
    std::string reply;
    std::vector<std::string> logs;
    std::size_t sent = 0;

private:
    std::string name_;
    std::vector<std::string> requests_;
};

// Answers each request "N" with N bytes.
void Serve(int listener, int connections) {
    for (int c = 0; c < connections; ++c) {
        // Blocks until a client connects, so the count passed in must not exceed the clients that
        // will come, or joining the thread hangs.
        int fd = pp::Accept(listener);
        if (fd < 0) return;
        std::vector<std::uint8_t> message;
        std::uint32_t error = 0;
        // One connection may carry several requests; the loop ends when the client closes its
        // side.
        while (pp::ReceiveMessage(fd, &message, &error)) {
            // The message has no terminator, so it is copied into a string before it is parsed.
            std::size_t n = std::strtoul(std::string(message.begin(), message.end()).c_str(), nullptr, 10);
            std::string out(n, '\0');
            // Each reply starts again at 'a', so "3" gives "abc" and a test can see where a new
            // reply begins.
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
            if (!pp::SendMessage(fd, out.data(), out.size(), &error)) break;
        }
        pp::Close(fd);
    }
}

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("CRV_PIPE_DIR", dir_.path().c_str(), 1);
        pp::SetExpectedServerUid(-1);
        pp::SetBusyWaitMs(20000);
    }
    void TearDown() override {
        ::unsetenv("CRV_PIPE_DIR");
        pp::SetExpectedServerUid(-1);
        pp::SetBusyWaitMs(20000);
    }
    TempDir dir_;
};

}  // namespace

// A server that takes the request and never answers: the client waits in
// short steps and ends the exchange once its dispatcher stops wanting it.
TEST_F(PipeTest, AWaitNoLongerWantedEnds) {
    std::uint32_t error = 0;
    int listener = pp::Listen("\\\\.\\pipe\\Silent", 4, &error);
    ASSERT_GE(listener, 0);
    int kept = -1;
    // Accepts and then holds the connection open, so the client sees neither an answer nor a
    // hang-up.
    std::thread server([&] { kept = pp::Accept(listener); });
    class Impatient : public Recorder {
    public:
        using Recorder::Recorder;
        // The deadline is set when the object is built, slightly before the clock below is read;
        // the lower bound is therefore 290 and not 300 ms.
        bool KeepWaiting() override { return std::chrono::steady_clock::now() < until; }
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    } d("\\\\.\\pipe\\Silent", {"5"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NamedPipe::SendRequest(d), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(d.pieces.empty());
    // The thread writes the descriptor, so it may be read only after the join.
    server.join();
    pp::Close(kept);
    pp::Close(listener);
}

TEST_F(PipeTest, LongRepliesArriveInPieces) {
    std::uint32_t error = 0;
    int listener = pp::Listen("\\\\.\\pipe\\Agent", 4, &error);
    ASSERT_GE(listener, 0);
    // One connection is served, so both requests have to travel over the same one.
    std::thread server(Serve, listener, 1);
    Recorder d("\\\\.\\pipe\\Agent", {"40000", "5"});
    EXPECT_EQ(NamedPipe::SendRequest(d), 0);
    server.join();
    pp::Close(listener);
    // 40000 bytes arrive as 16384 + 16384 + 7232, and only the last piece of a reply is marked
    // complete. The short second reply is complete at once.
    const std::vector<std::pair<std::uint32_t, bool>> expected{{16384, false}, {16384, false}, {7232, true}, {5, true}};
    EXPECT_EQ(d.pieces, expected);
    EXPECT_EQ(d.reply.size(), 40005u);
    EXPECT_EQ(d.reply.substr(40000), "abcde");
    EXPECT_TRUE(d.logs.empty());
}

TEST_F(PipeTest, FailuresAreLoggedAndGiveMinusOne) {
    Recorder none("\\\\.\\pipe\\Missing", {"1"});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(NamedPipe::SendRequest(none), -1);
    // A missing pipe has to fail at once; the 20000 ms wait is meant for a busy one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_EQ(none.logs.size(), 1u);
    EXPECT_EQ(none.logs[0], "Could not open pipe (\\\\.\\pipe\\Missing). Last error: 2\n");

    // With no requests the dispatcher is inactive from the start, yet the call still gives -1 and
    // logs one line.
    Recorder idle("\\\\.\\pipe\\Missing", {});
    EXPECT_EQ(NamedPipe::SendRequest(idle), -1);
    ASSERT_EQ(idle.logs.size(), 1u);
    EXPECT_EQ(idle.logs[0].rfind("SetNamedPipeHandleState failed (\\\\.\\pipe\\Missing). Last error: ", 0), 0u);

    // These two bytes are not valid UTF-8, so the name cannot be used.
    Recorder bad("\xC0\xAFname", {"1"});
    EXPECT_EQ(NamedPipe::SendRequest(bad), -1);
    ASSERT_EQ(bad.logs.size(), 1u);

    // A server that hangs up instead of answering.
    std::uint32_t error = 0;
    int listener = pp::Listen("Rude", 1, &error);
    ASSERT_GE(listener, 0);
    std::thread rude([&] { pp::Close(pp::Accept(listener)); });
    Recorder hungUp("Rude", {"10"});
    EXPECT_EQ(NamedPipe::SendRequest(hungUp), -1);
    rude.join();
    pp::Close(listener);
    ASSERT_FALSE(hungUp.logs.empty());
    // Depending on timing, the client notices the closed connection while writing or only while
    // reading, so both messages are accepted.
    EXPECT_TRUE(hungUp.logs.back().rfind("Write to pipe (Rude) failed", 0) == 0 ||
                hungUp.logs.back().rfind("Read from pipe (Rude) failed", 0) == 0)
        << hungUp.logs.back();
    EXPECT_TRUE(hungUp.pieces.empty());
}

TEST_F(PipeTest, BusyPipeIsWaitedFor) {
    std::uint32_t error = 0;
    int listener = pp::Listen("Busy", 0, &error);
    ASSERT_GE(listener, 0);
    int queued = -1;
    ASSERT_TRUE(pp::Connect("Busy", &queued, &error));  // takes the only waiting slot
    pp::SetBusyWaitMs(300);
    Recorder stays("Busy", {"1"});
    EXPECT_EQ(NamedPipe::SendRequest(stays), -1);
    ASSERT_EQ(stays.logs.size(), 1u);
    // The wording is fixed and does not follow the 300 ms set above.
    EXPECT_EQ(stays.logs[0], "Could not open pipe (Busy): 20 second wait timed out.\n");

    // Freed within the wait: the next try gets through.
    pp::SetBusyWaitMs(5000);
    // Accepting the queued connection after 150 ms empties the waiting slot, well within the 5000
    // ms, and Serve then takes the new client.
    std::thread server([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pp::Close(pp::Accept(listener));  // the queued one
        Serve(listener, 1);
    });
    Recorder frees("Busy", {"3"});
    EXPECT_EQ(NamedPipe::SendRequest(frees), 0);
    EXPECT_EQ(frees.reply, "abc");
    server.join();
    pp::Close(queued);
    pp::Close(listener);
}

TEST_F(PipeTest, ServerOfAnotherUserOrUnsafeFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    // The folder goes to the user who will run the server, because the first case needs the owner
    // and the server to match.
    ASSERT_EQ(::chown(dir_.path().c_str(), crv_test::kNobody, crv_test::kNobody), 0);
    // The child reports through this pipe once it is listening, so the parent does not connect too
    // early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first: after setuid the process no longer has the right to do
        // it.
        if (::setgid(crv_test::kNobody) != 0 || ::setuid(crv_test::kNobody) != 0) ::_exit(1);
        std::uint32_t e = 0;
        int l = pp::Listen("Agent", 4, &e);
        char c = l >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        // The child leaves by _exit or by the parent's SIGTERM, so it never runs on as a second
        // copy of the test program.
        Serve(l, 2);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // The folder's owner runs the server: accepted.
    Recorder owner("Agent", {"2"});
    EXPECT_EQ(NamedPipe::SendRequest(owner), 0);
    EXPECT_EQ(owner.reply, "ab");
    // Expecting someone else: the squatter gets no request.
    pp::SetExpectedServerUid(12345);
    Recorder squatted("Agent", {"2"});
    EXPECT_EQ(NamedPipe::SendRequest(squatted), -1);
    // Uses at(), which throws if nothing was logged, where [] would read past the end.
    EXPECT_EQ(squatted.logs.at(0), "Could not open pipe (Agent). Last error: 5\n");
    pp::SetExpectedServerUid(-1);
    // A folder others can write is never trusted.
    ::chmod(dir_.path().c_str(), 0777);
    Recorder open("Agent", {"2"});
    EXPECT_EQ(NamedPipe::SendRequest(open), -1);
    ::chmod(dir_.path().c_str(), 0755);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    ::chown(dir_.path().c_str(), 0, 0);
}
