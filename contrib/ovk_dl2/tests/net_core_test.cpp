/*
 * Checks the socket layer, the poll set and the network loop above them on local sockets, and the
 * name resolver with both its own look-up and a scripted one. An operation is given places for its
 * result and an action to run; the test then drives the loop, mostly through RunUntil, and reads
 * what was written. Buffers, counts and results named in a call therefore have to live until it
 * has completed or been cancelled. Some tests run the loop on a second thread, and others put
 * their own socket layer underneath to count sockets or make polling fail.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

#include "net/socketnetwork.h"
#include "net/standardnetwork.h"
#include "net_test_support.h"
#include "netlog_capture.h"

using namespace ovk;
using namespace std::chrono_literals;

namespace {

// Uses the steady clock, so a change of the system time cannot disturb it. The cast drops
// fractions: 29.9 ms reads as 29.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(SelectSocketPollSet, NotifyEndsOrPreventsAWait)
{
    crv::intrusive_ptr<SocketPollSet> set(new SelectSocketPollSet());
    const PollEvent* events;
    uint32_t count;
    // A negative time-out waits without limit, so only a notification can end these polls.
    int64_t forever = -1;
    // Sent while nobody is waiting. The set has to remember it, or the Poll below would never
    // return.
    set->Notify();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(set->Poll(&events, &count, &forever), NET_OK);
    EXPECT_EQ(count, 0u);

    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        set->Notify();
    });
    EXPECT_EQ(set->Poll(&events, &count, &forever), NET_OK);
    waker.join();
    EXPECT_EQ(count, 0u);
    EXPECT_LT(ElapsedMs(start), 2000);

    // The wake-up byte was consumed: a zero time-out returns at once, empty.
    int64_t zero = 0;
    EXPECT_EQ(set->Poll(&events, &count, &zero), NET_OK);
    EXPECT_EQ(count, 0u);
    // Time-outs are in nanoseconds, so this is 30 ms. The check below accepts 29 because ElapsedMs
    // rounds down.
    int64_t short_ = 30000000;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(set->Poll(&events, &count, &short_), NET_OK);
    EXPECT_GE(ElapsedMs(start), 29);
}

TEST(SelectSocketPollSet, FlagAlgebraAndReadiness)
{
    crv::intrusive_ptr<SocketPollSet> set(new SelectSocketPollSet());
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(set->Add(pair[0], POLL_READABLE), NET_OK);
    // The second Add joins its flag to the first instead of replacing it, so one descriptor yields
    // one event carrying whichever of its flags are ready.
    EXPECT_EQ(set->Add(pair[0], POLL_WRITABLE), NET_OK);
    const PollEvent* events;
    uint32_t count;
    int64_t zero = 0;
    ASSERT_EQ(set->Poll(&events, &count, &zero), NET_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(events[0].flags, uint32_t(POLL_WRITABLE)); // writable, nothing to read yet
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    ASSERT_EQ(set->Poll(&events, &count, &zero), NET_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(events[0].flags, uint32_t(POLL_READABLE | POLL_WRITABLE));
    EXPECT_EQ(set->Remove(pair[0], POLL_WRITABLE), NET_OK);
    ASSERT_EQ(set->Poll(&events, &count, &zero), NET_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(events[0].flags, uint32_t(POLL_READABLE));
    EXPECT_EQ(set->Remove(pair[0], POLL_READABLE), NET_OK);
    // Taking away the last flag dropped the socket from the set, so a repeated Remove has nothing
    // to find.
    EXPECT_EQ(set->Remove(pair[0], POLL_READABLE), NET_ERR_NOT_FOUND);
    close(pair[0]);
    close(pair[1]);
}

// A plain fd_set holds descriptors up to 1023. The ones watched here run from 1500 to 1500 + 2 *
// 69 = 1638, so a poll set limited to that size could not serve them.
TEST(SelectSocketPollSet, ServesDescriptorsAbove1024AndManySockets)
{
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2100) {
        // Only the soft limit is raised, and no further than the hard limit allows. Where that is
        // still too low the test is skipped instead of failing.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 2100)
        GTEST_SKIP() << "descriptor limit too low";
    crv::intrusive_ptr<SocketPollSet> set(new SelectSocketPollSet());
    std::vector<int> fds;
    for (int i = 0; i < 70; ++i) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        int high = 1500 + 2 * i;
        // dup2 places the socket on the chosen number. The original descriptor is closed
        // afterwards, and the copy keeps the connection open.
        ASSERT_EQ(dup2(pair[0], high), high);
        close(pair[0]);
        fds.push_back(high);
        fds.push_back(pair[1]);
        ASSERT_EQ(write(pair[1], "x", 1), 1);
        set->Add(high, POLL_READABLE);
    }
    const PollEvent* events;
    uint32_t count;
    int64_t zero = 0;
    ASSERT_EQ(set->Poll(&events, &count, &zero), NET_OK);
    // A single poll must report all 70 waiting sockets. The peers in fds were never added and so
    // do not count.
    EXPECT_EQ(count, 70u);
    for (int fd : fds)
        close(fd);
}

TEST(StandardSocketNetwork, TranslatesResultsWithoutLoggingWouldBlock)
{
    NetLogCapture log;
    StandardSocketNetwork net;
    Socket s;
    EXPECT_EQ(net.Socket(&s, NET_ADDR_NONE), NET_ERR_INVALID_ARGUMENT);
    // A failed call still writes the output, so the caller is left with the invalid value and not
    // an uninitialised one.
    EXPECT_EQ(s, NET_INVALID_SOCKET);

    // A refused connect shows in the pending socket error.
    ASSERT_EQ(net.Socket(&s, NET_ADDR_INET4), NET_OK);
    ASSERT_EQ(net.SetBlocking(s, false), NET_OK);
    Socket probe;
    ASSERT_EQ(net.Socket(&probe, NET_ADDR_INET4), NET_OK);
    // Binding without a port lets the system choose a free one, and GetLocalAddress then tells
    // which it was.
    ASSERT_EQ(net.Bind(probe, NetworkAddress::IPv4(127, 0, 0, 1)), NET_OK);
    NetworkAddress closedPort;
    ASSERT_EQ(net.GetLocalAddress(probe, &closedPort), NET_OK);
    net.Close(probe); // bound, never listened: the port is closed
    NetError err = net.Connect(s, closedPort, nullptr);
    // A non-blocking connect may report the refusal at once or only start. In the second case the
    // outcome is fetched from the socket a little later.
    if (err == NET_ERR_IN_PROGRESS) {
        std::this_thread::sleep_for(50ms);
        err = net.GetSocketError(s);
    }
    EXPECT_EQ(err, NET_ERR_CONNECTION_REFUSED);
    net.Close(s);
    EXPECT_EQ(net.Shutdown(s, 3), NET_ERR_INVALID_ARGUMENT);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    net.SetBlocking(pair[0], false);
    char buffer[16];
    uint32_t n = sizeof buffer;
    // Earlier steps may have logged errors of their own, so the check compares line counts instead
    // of expecting an empty log.
    size_t linesBefore = log.Get(LOG_LEVEL_ERROR).size();
    EXPECT_EQ(net.Recv(pair[0], buffer, &n), NET_ERR_WOULD_BLOCK);
    EXPECT_EQ(log.Get(LOG_LEVEL_ERROR).size(), linesBefore);
    close(pair[1]);
    n = sizeof buffer;
    // A closed peer reads as success with 0 bytes, which keeps the end of the stream apart from a
    // socket that merely has nothing to read yet.
    EXPECT_EQ(net.Recv(pair[0], buffer, &n), NET_OK);
    EXPECT_EQ(n, 0u);
    // A send to a peer that has gone is an error code, never a signal.
    n = 4;
    EXPECT_EQ(net.Send(pair[0], "abcd", &n), NET_ERR_CONNECTION_RESET);
    close(pair[0]);
}

// A client and the accepted end of its connection, both on one network. Members are destroyed in
// reverse order, so the client and the listener go before this object's hold on the network.
struct Pair {
    std::shared_ptr<Network> network = MakeNetwork();
    Listener listener;
    std::shared_ptr<NetworkConnection> client;
    NetError connectResult = NET_ERR_FAILURE;
    bool connected = false;

    // The ASSERT macros need a void function and return only from it, so a failure in here does
    // not by itself end the calling test.
    void Open()
    {
        listener.Start(*network);
        ASSERT_EQ(network->NewConnection(&client, listener.Address(), "localhost"), NET_OK);
        client->Connect(&connectResult, Action([this] { connected = true; }));
        // Waits for both ends, because the client can be connected before the listener has handled
        // the accept.
        ASSERT_TRUE(RunUntil(*network, [this] { return connected && listener.done; }));
        ASSERT_EQ(connectResult, NET_OK);
        ASSERT_EQ(listener.result, NET_OK);
    }
};

TEST(StandardNetwork, ConnectAcceptSendAndReceiveOverLoopback)
{
    Pair p;
    p.Open();
    std::string message = "hello over loopback";
    uint32_t sent = static_cast<uint32_t>(message.size());
    NetError sendResult = NET_ERR_FAILURE, recvResult = NET_ERR_FAILURE;
    bool sendDone = false, recvDone = false;
    char buffer[64];
    uint32_t received = sizeof buffer;
    // The receive is started before anything has been sent, so it has to wait in the network until
    // the message arrives.
    p.listener.accepted->Recv(buffer, &received, &recvResult, Action([&] { recvDone = true; }));
    EXPECT_FALSE(recvDone); // completions always run later, on the loop
    p.client->Send(message.data(), &sent, &sendResult, Action([&] { sendDone = true; }));
    ASSERT_TRUE(RunUntil(*p.network, [&] { return sendDone && recvDone; }));
    EXPECT_EQ(sendResult, NET_OK);
    EXPECT_EQ(recvResult, NET_OK);
    EXPECT_EQ(std::string(buffer, received), message);

    // After the peer closes: one receive of 0 bytes, then not connected.
    p.client->Close();
    for (NetError expected : {NET_OK, NET_ERR_NOT_CONNECTED}) {
        recvDone = false;
        // The count is both the room offered and the bytes received. After the round that returns
        // 0 it must be set again, or the next call would offer no room.
        received = sizeof buffer;
        p.listener.accepted->Recv(buffer, &received, &recvResult, Action([&] { recvDone = true; }));
        ASSERT_TRUE(RunUntil(*p.network, [&] { return recvDone; }));
        EXPECT_EQ(recvResult, expected);
        if (expected == NET_OK) {
            EXPECT_EQ(received, 0u);
        }
    }
    // The peer's close ends only the incoming direction here: the first shutdown of the write side
    // still succeeds, and the second finds it already done.
    EXPECT_EQ(p.listener.accepted->ShutdownWrite(), NET_OK);
    EXPECT_EQ(p.listener.accepted->ShutdownWrite(), NET_ERR_NOT_CONNECTED);
}

// Parks a receive (the peer is silent) and a send (the peer reads nothing, so
// the socket buffers fill); each completion appends its letter.
struct ParkedOps {
    struct Op {
        uint32_t count = 0;
        NetError result = NET_ERR_FAILURE;
        bool done = false;
    };
    // 8 << 20 is 8388608 bytes per send. The sends share this one text, so it must stay unchanged
    // while any of them is pending.
    std::string big = std::string(8 << 20, 'x');
    char buffer[16];
    // Each operation has its own heap object, because the network and the actions keep pointers to
    // it and the vector moves its elements when it grows.
    std::vector<std::unique_ptr<Op>> ops;
    std::string order;
    Op* recv = nullptr;
    Op* send = nullptr;

    // Leaves recv and send pointing at the parked operations. Both refer to this object's memory,
    // so they must have ended before it is destroyed.
    void Park(Pair& p)
    {
        ops.emplace_back(new Op);
        recv = ops.back().get();
        recv->count = sizeof buffer;
        p.client->Recv(buffer, &recv->count, &recv->result, Action([this, op = recv] {
            op->done = true;
            order += 'r';
        }));
        // Sends are added until one fails to finish in the time given to RunUntil. After 64
        // attempts send stays null, which callers check before using it.
        for (int i = 0; i < 64 && !send; ++i) {
            ops.emplace_back(new Op);
            Op* op = ops.back().get();
            op->count = static_cast<uint32_t>(big.size());
            p.client->Send(big.data(), &op->count, &op->result, Action([this, op] {
                op->done = true;
                // Sends that finish during the loop find send still null and add no letter. Only
                // the parked one, completing after send was set, is recorded.
                if (op == send)
                    order += 's';
            }));
            if (!RunUntil(*p.network, [op] { return op->done; }, 100))
                send = op;
        }
    }
};

TEST(StandardNetwork, CloseAndShutdownEndParkedReceivesAndSends)
{
    {
        Pair p;
        p.Open();
        ParkedOps parked;
        parked.Park(p);
        ASSERT_NE(parked.send, nullptr);
        EXPECT_FALSE(parked.recv->done);
        // Close cancels both operations, but their actions still go through the loop, so it is
        // driven before the results are read. The receive must end ahead of the send, hence "rs".
        EXPECT_EQ(p.client->Close(), NET_OK);
        ASSERT_TRUE(RunUntil(*p.network, [&] { return parked.recv->done && parked.send->done; }));
        EXPECT_EQ(parked.recv->result, NET_CANCELED);
        EXPECT_EQ(parked.send->result, NET_CANCELED);
        EXPECT_EQ(parked.order, "rs");
    }
    {
        // A shut-down network cancels what is parked and runs nothing more.
        Pair p;
        p.Open();
        ParkedOps parked;
        parked.Park(p);
        ASSERT_NE(parked.send, nullptr);
        // Shutdown, unlike Close, writes the results before it returns. The actions are never run,
        // so order stays empty and there is no further step for RunOne.
        p.network->Shutdown();
        EXPECT_EQ(parked.recv->result, NET_CANCELED);
        EXPECT_EQ(parked.send->result, NET_CANCELED);
        EXPECT_FALSE(p.network->GetDispatcher()->RunOne());
        EXPECT_EQ(parked.order, "");
    }
}

TEST(StandardNetwork, CloseCancelsAPendingReceiveAndAPeerThatNeverAnswersTimesOut)
{
    Pair p;
    p.Open();
    char buffer[16];
    uint32_t received = sizeof buffer;
    NetError result = NET_ERR_FAILURE;
    bool done = false;
    // The peer accepted and stays silent: a deadline closes the connection.
    p.client->Recv(buffer, &received, &result, Action([&] { done = true; }));
    auto client = p.client;
    auto start = std::chrono::steady_clock::now();
    // The deadline is 200000000 ns, or 200 ms, from now. The action holds its own shared pointer,
    // so the connection is still there when the timer fires.
    p.network->GetTimerService()->PostAt(NetworkNow() + 200000000, Action([client] { client->Close(); }));
    ASSERT_TRUE(RunUntil(*p.network, [&] { return done; }));
    EXPECT_EQ(result, NET_CANCELED);
    EXPECT_GE(ElapsedMs(start), 190);
    // The timer has already closed the connection. Closing it again is allowed and reports
    // success.
    EXPECT_EQ(p.client->Close(), NET_OK);
}

TEST(StandardNetwork, RefusedConnectLeavesTheConnectionReusable)
{
    auto network = MakeNetwork();
    Listener listener;
    listener.Start(*network);
    NetworkAddress address = listener.Address();
    // The address was read first, since it names a port that was really in use a moment ago and
    // now refuses connections.
    listener.acceptor.reset(); // closes the port
    std::shared_ptr<NetworkConnection> c;
    ASSERT_EQ(network->NewConnection(&c, address, ""), NET_OK);
    // Starts as success, so the refusal seen below must have been written by the connect.
    NetError result = NET_OK;
    bool done = false;
    c->Connect(&result, Action([&] { done = true; }));
    ASSERT_TRUE(RunUntil(*network, [&] { return done; }));
    EXPECT_EQ(result, NET_ERR_CONNECTION_REFUSED);
    uint32_t n = 1;
    done = false;
    // After the failed connect the object still accepts calls: the send completes through its
    // action with an error of its own.
    c->Send("x", &n, &result, Action([&] { done = true; }));
    ASSERT_TRUE(RunUntil(*network, [&] { return done; }));
    EXPECT_EQ(result, NET_ERR_NOT_CONNECTED);
}

// Counts the sockets made and leaves the work to the base class. The type is written ovk::Socket
// because the method of the same name hides it inside the class.
class CountingSocketNetwork : public StandardSocketNetwork {
public:
    NetError Socket(ovk::Socket* out, uint32_t family) override
    {
        ++made;
        return StandardSocketNetwork::Socket(out, family);
    }
    int made = 0;
};

// One socket per connect: the one made with the connection serves its first
// connect, and only a second connect makes another.
TEST(StandardNetwork, AConnectionMakesOneSocketPerConnect)
{
    auto sockets = std::make_shared<CountingSocketNetwork>();
    StandardNetworkParams params;
    // A raw pointer is handed over. sockets is declared before the network, so it is still there
    // when the network variable is destroyed.
    params.socketNetwork = sockets.get();
    std::shared_ptr<Network> network;
    ASSERT_EQ(CreateStandardNetwork(&network, params), NET_OK);
    Listener listener;
    listener.Start(*network);
    // Taken after the listener has started, so sockets made for listening are not counted against
    // the connection.
    const int before = sockets->made;
    std::shared_ptr<NetworkConnection> c;
    ASSERT_EQ(network->NewConnection(&c, listener.Address(), ""), NET_OK);
    for (int round = 1; round <= 2; ++round) {
        NetError result = NET_ERR_FAILURE;
        bool done = false;
        c->Connect(&result, Action([&] { done = true; }));
        ASSERT_TRUE(RunUntil(*network, [&] { return done; }));
        EXPECT_EQ(result, NET_OK);
        // The count is 1 after the first round and 2 after the second. A socket made in
        // NewConnection and then thrown away would show as 2 already in round one.
        EXPECT_EQ(sockets->made - before, round);
    }
    c->Close();
    c.reset();
    listener.acceptor.reset();
    listener.accepted.reset();
    network->ShutdownAndWait();
}

TEST(StandardNetwork, TimersRunInDueOrderAndPostingOrderForEqualTimes)
{
    auto network = MakeNetwork();
    std::vector<int> order;
    int64_t now = NetworkNow();
    TimerService* timers = network->GetTimerService();
    // Wide gaps: the other thread's timer must land first even on a loaded machine.
    timers->PostAt(now + 600000000, Action([&] { order.push_back(3); }));
    timers->PostAt(now + 300000000, Action([&] { order.push_back(1); }));
    timers->PostAt(now + 300000000, Action([&] { order.push_back(2); }));
    timers->PostAt(now - 1, Action([&] { order.push_back(0); }));
    // A timer posted from another thread wakes a poll that waits longer.
    std::thread other([&] {
        std::this_thread::sleep_for(5ms);
        timers->PostAt(NetworkNow() + 10000000, Action([&] { order.push_back(-1); }));
    });
    ASSERT_TRUE(RunUntil(*network, [&] { return order.size() == 5; }));
    other.join();
    EXPECT_EQ(order, (std::vector<int>{0, -1, 1, 2, 3}));
}

TEST(StandardNetwork, ShutdownRefusesWorkAndDetachEndsTheLoop)
{
    NetLogCapture log;
    auto network = MakeNetwork();
    Pair p;
    p.Open();
    network->Shutdown();
    // After shutdown a post is turned away with false and a log line, so a caller learns that its
    // action will not run.
    EXPECT_FALSE(network->GetDispatcher()->Post(Action([] {})));
    EXPECT_TRUE(log.Contains("network dispatcher: action posted after shutdown"));
    std::shared_ptr<NetworkConnection> c;
    EXPECT_EQ(network->NewConnection(&c, NetworkAddress::IPv4(127, 0, 0, 1, 1), ""), NET_CANCELED);
    EXPECT_FALSE(c);
    EXPECT_FALSE(network->GetDispatcher()->RunOne());

    // ShutdownAndWait from another thread returns once the loop saw it.
    std::thread driver([&p] {
        while (p.network->GetDispatcher()->RunOne()) {
        }
    });
    p.network->ShutdownAndWait();
    driver.join();
    char buffer[4];
    uint32_t n = sizeof buffer;
    NetError result = NET_OK;
    // The result is checked straight after the call, with no loop running: on a network that was
    // shut down, the cancellation is written before Recv returns.
    p.client->Recv(buffer, &n, &result, Action([] {}));
    EXPECT_EQ(result, NET_CANCELED);
    EXPECT_TRUE(log.Contains("Recv(1) called after shutdown"));

    auto fresh = MakeNetwork();
    // Keeps the dispatcher alive past its network, so the calls below reach a valid object that
    // has been detached.
    std::shared_ptr<Dispatcher> dispatcher = fresh->GetDispatcher()->shared_from_this();
    fresh.reset();
    EXPECT_FALSE(dispatcher->RunOne());
    EXPECT_FALSE(dispatcher->Post(Action([] {})));
}

TEST(StandardNetwork, DetachWakesAnIdleLoopAndShutdownAndWaitNeverHangs)
{
    // A loop asleep with nothing queued and no timer ends once the face goes.
    auto network = MakeNetwork();
    std::shared_ptr<Dispatcher> dispatcher = network->GetDispatcher()->shared_from_this();
    // A thread cannot be joined with a time limit. The promise lets the test wait at most 5
    // seconds for the loop to end, and join only after that.
    std::promise<void> ended;
    std::thread loop([dispatcher, &ended] {
        while (dispatcher->RunOne()) {
        }
        ended.set_value();
    });
    // Gives the loop time to fall asleep, so that reset has to wake it and not just be noticed on
    // the way in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    network.reset();
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    loop.join();

    // Nobody drives the loop: ShutdownAndWait returns at once.
    auto idle = MakeNetwork();
    // Run on its own thread so that the wait for it can be limited.
    auto done = std::async(std::launch::async, [&idle] { idle->ShutdownAndWait(); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);

    // From an action on the loop's own thread it does not wait for itself.
    auto self = MakeNetwork();
    Network* raw = self.get();
    std::thread driver([raw] {
        while (raw->GetDispatcher()->RunOne()) {
        }
    });
    bool ran = false;
    // The action runs on the driver's thread. If ShutdownAndWait waited there for the loop to end,
    // it would wait for its own caller and ran would never be set.
    raw->GetDispatcher()->Post(Action([raw, &ran] {
        raw->ShutdownAndWait();
        ran = true;
    }));
    auto joined = std::async(std::launch::async, [&driver] { driver.join(); });
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Read once the driver has been joined, so its write to ran is visible here without a lock.
    EXPECT_TRUE(ran);
}

TEST(NameResolver, LocalhostNamesResolveToLoopback)
{
    auto network = MakeNetwork();
    NetworkResolver* resolver = network->GetResolver();
    // Names below localhost count as localhost, in either case and with a final dot. With no
    // family asked for, each address returned must still be the IPv4 loopback, and the port comes
    // from the service text.
    struct Case {
        const char* host;
        uint32_t family;
        NetworkAddress expect;
    } cases[] = {
        {"localhost", NET_ADDR_NONE, NetworkAddress::IPv4(127, 0, 0, 1, 80)},
        {"us.localhost", NET_ADDR_INET4, NetworkAddress::IPv4(127, 0, 0, 1, 80)},
        {"A.B.LOCALHOST.", NET_ADDR_NONE, NetworkAddress::IPv4(127, 0, 0, 1, 80)},
    };
    for (const auto& c : cases) {
        std::vector<ResolvedNetworkAddress> answer;
        NetError result = NET_ERR_FAILURE;
        bool done = false;
        resolver->Resolve({c.family, c.host, "80"}, &answer, &result, Action([&] { done = true; }));
        ASSERT_TRUE(RunUntil(*network, [&] { return done; })) << c.host;
        EXPECT_EQ(result, NET_OK) << c.host;
        ASSERT_FALSE(answer.empty()) << c.host;
        for (const auto& a : answer)
            EXPECT_EQ(a.address, c.expect) << c.host;
    }
    std::vector<ResolvedNetworkAddress> answer;
    NetError result = NET_OK;
    bool done = false;
    // Asking for IPv6 switches the answer to ::1, as a single address.
    resolver->Resolve({NET_ADDR_INET6, "localhost", "443"}, &answer, &result, Action([&] { done = true; }));
    ASSERT_TRUE(RunUntil(*network, [&] { return done; }));
    ASSERT_EQ(result, NET_OK);
    ASSERT_EQ(answer.size(), 1u);
    char text[64];
    EXPECT_STREQ(NetworkAddressToText(answer[0].address, text, sizeof text), "[::1]:443");
}

TEST(NameResolver, FailuresAndShutdownCompleteExactlyOnce)
{
    NetLogCapture log;
    auto network = MakeNetwork();
    NetworkResolver* resolver = network->GetResolver();
    // Filled beforehand, so finding it empty proves that a failed look-up clears the caller's
    // answer.
    std::vector<ResolvedNetworkAddress> answer(3);
    NetError result = NET_OK;
    // A count and not a flag, so a repeated completion would be noticed.
    int completions = 0;
    // An empty name fails in the resolver library without any query leaving.
    resolver->Resolve({NET_ADDR_NONE, "", ""}, &answer, &result, Action([&] { ++completions; }));
    ASSERT_TRUE(RunUntil(*network, [&] { return completions == 1; }));
    EXPECT_EQ(result, NET_ERR_FAILURE);
    EXPECT_TRUE(answer.empty());
    auto lines = log.Get(LOG_LEVEL_ERROR);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(lines[0].rfind("Resolver: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("error resolving network address ''"), std::string::npos) << lines[0];

    resolver->Shutdown();
    // A request made after shutdown still gets its completion through the dispatcher, with the
    // result cancelled, so a caller waiting for its action is not left hanging.
    resolver->Resolve({NET_ADDR_NONE, "localhost", "80"}, &answer, &result, Action([&] { ++completions; }));
    ASSERT_TRUE(RunUntil(*network, [&] { return completions == 2; }));
    EXPECT_EQ(result, NET_CANCELED);
}

TEST(NameResolver, ShutdownBehindASlowLookUpCancelsTheQueuedOnes)
{
    // A slow look-up stands in for a name server that answers late: the
    // system resolver here reads its servers from /etc/resolv.conf only.
    std::mutex mutex;
    // Serves both directions: the look-up announces that it has started, and the test announces
    // that it may finish.
    std::condition_variable changed;
    bool started = false, release = false;
    std::shared_ptr<NetworkResolver> resolver;
    ASSERT_EQ(CreateSimpleNetworkResolver(&resolver,
                                          [&](const NetworkResolveRequest& request,
                                              std::vector<ResolvedNetworkAddress>* answer) {
                                              std::unique_lock<std::mutex> lock(mutex);
                                              started = true;
                                              changed.notify_all();
                                              // The wait gives up the mutex, so the test can set
                                              // release. The limit of 10 seconds keeps a failed
                                              // test from holding the look-up for good.
                                              changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
                                              answer->assign(1, ResolvedNetworkAddress{});
                                              answer->front().name = request.host;
                                              return NET_OK;
                                          }),
              NET_OK);
    auto network = MakeNetwork();
    // Completions are posted to this network's loop, so RunUntil below is what runs the actions.
    resolver->SetDispatcher(std::static_pointer_cast<Dispatcher>(network->GetDispatcher()->shared_from_this()));
    std::vector<ResolvedNetworkAddress> answers[4];
    NetError results[4] = {NET_ERR_FAILURE, NET_ERR_FAILURE, NET_ERR_FAILURE, NET_ERR_FAILURE};
    int completions[4] = {};
    auto resolve = [&](int i, const char* host) {
        resolver->Resolve({NET_ADDR_INET4, host, "80"}, &answers[i], &results[i], Action([&completions, i] {
                              ++completions[i];
                          }));
    };
    resolve(0, "slow.example");
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Once the first look-up is known to be running, the three requests that follow have to
        // queue behind it. Without this wait Shutdown might find the first one still queued and
        // cancel it as well.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
    }
    for (int i = 1; i < 4; ++i)
        resolve(i, "queued.example");
    // Called while the first look-up is still held, and release is set only afterwards by this
    // same thread.
    resolver->Shutdown();
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(RunUntil(*network, [&] { return completions[0] + completions[1] + completions[2] + completions[3] == 4; }));
    // The condition is never true, so the loop just runs on for a while and any second completion
    // gets its chance to show in the counts.
    RunUntil(*network, [] { return false; }, 50);
    // The look-up that was already running keeps its own result and answer. Shutdown cancels only
    // those that had not begun.
    EXPECT_EQ(results[0], NET_OK);
    ASSERT_EQ(answers[0].size(), 1u);
    EXPECT_EQ(answers[0][0].name, "slow.example");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(completions[i], 1) << i;
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(results[i], NET_CANCELED) << i;
        EXPECT_TRUE(answers[i].empty()) << i;
    }
    // Released before the mutex, the condition variable and the flags that its look-up refers to
    // go out of scope.
    resolver.reset();
    network->ShutdownAndWait();
}

} // namespace

namespace {

// A readiness wait that always fails: stands in for a broken poll set, which
// a real system does not produce on demand.
class FailingPollSet : public SocketPollSet {
public:
    NetError Add(Socket, uint32_t) override { return NET_OK; }
    NetError Remove(Socket, uint32_t) override { return NET_OK; }
    // Reports failure without waiting and hands out no events. The count lets the test see how
    // often the loop tried.
    NetError Poll(const PollEvent** events, uint32_t* count, const int64_t*) override
    {
        *events = nullptr;
        *count = 0;
        ++polls;
        return NET_ERR_FAILURE;
    }
    void Notify() override {}
    int polls = 0;
};

class BrokenPollSocketNetwork : public StandardSocketNetwork {
public:
    NetError CreatePollSet(crv::intrusive_ptr<SocketPollSet>* out) override
    {
        // The pointer given out owns the poll set. set only observes it and is valid as long as
        // the network holds on to it.
        set = new FailingPollSet();
        *out = crv::intrusive_ptr<SocketPollSet>(set);
        return NET_OK;
    }
    FailingPollSet* set = nullptr;
};

TEST(StandardNetwork, ALoopWhosePollsKeepFailingEnds)
{
    auto sockets = std::make_shared<BrokenPollSocketNetwork>();
    StandardNetworkParams params;
    params.socketNetwork = sockets.get();
    std::shared_ptr<Network> network;
    ASSERT_EQ(CreateStandardNetwork(&network, params), NET_OK);
    int steps = 0;
    // The bound of 5000 ends the test even if the loop never gives up. RunOne returns true for
    // 1000 failing polls and false on the next, so steps stops at 1000 while polls reaches 1001.
    while (network->GetDispatcher()->RunOne() && steps < 5000)
        ++steps;
    EXPECT_EQ(steps, 1000);
    EXPECT_EQ(sockets->set->polls, 1001);
}

} // namespace
