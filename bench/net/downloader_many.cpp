// Many objects through the downloader, measured side by side in one run:
//  1. 2000 objects of 64 KiB and 200 of 4 MiB from three loopback nginx
//     servers at 8, 16 and 32 concurrent downloads, against aria2c -j N -x4
//     with an input file that names the three mirrors of each object;
//  2. peak RSS at 32 concurrent downloads of the 4 MiB objects, against
//     aria2c's own peak for the same list;
//  3. the timer's work per tick with K downloads held open, as a ratio
//     against an empty loop of the same ticks, for growing K.
//   net_downloader_many [small objects, default 2000] [large objects, default 200]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fetcher/fetcher.h"
#include "loopback_mirrors.h"

using namespace ovk;
using bench_net::CountingSink;
using bench_net::Now;

namespace {

// Counts only the time this thread runs. Waiting for the next timer costs nothing here, which lets
// a few microseconds of work per tick show up in a loop that mostly sleeps.
double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Kilobytes from /proc/self/status ("VmHWM", "VmRSS").
long StatusKb(const char* key)
{
    // The key must begin the line. The number is read one character past it, strtol skips the
    // padding and stops at the unit: "VmRSS:", a tab and "5120 kB" give 5120. Without a matching
    // line the result is -1.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + strlen(key) + 1, nullptr, 10);
    return -1;
}

// On Linux, writing 5 to clear_refs lowers VmHWM to the present resident size, so a later reading
// covers only what came after. The write reaches the kernel when the stream closes on return.
void ResetPeakRss()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// A name relative to a server prefix, and the byte count a finished download is checked against.
struct Object {
    std::string name;
    uint64_t size;
};

std::shared_ptr<Downloader> MakeDownloader(const std::shared_ptr<Network>& network, const StandardDownloaderParams& base,
                                           const std::vector<std::string>& prefixes,
                                           const std::shared_ptr<Fetcher>& fetcher = nullptr)
{
    // Works on a copy, so the caller's parameters stay as they were. The network goes in as a raw
    // pointer: the caller has to keep it alive until the downloader has been dropped.
    StandardDownloaderParams params = base;
    params.network = network.get();
    params.protocols = 1;
    params.disableProxy = true;
    params.statFile = nullptr;
    std::shared_ptr<Downloader> downloader;
    if (CreateStandardDownloader(&downloader, params) != DOWNLOAD_OK)
        return nullptr;
    // Installed before the downloader is handed out, so every http fetch of the caller's downloads
    // goes to the replacement.
    if (fetcher)
        downloader->SetFetcher("http", fetcher);
    auto set = downloader->GetServerSet(nullptr);
    for (const auto& prefix : prefixes)
        set->AddServer(DownloadServerInfo(URL(prefix)));
    return downloader;
}

// Shuts the downloader down and runs the loop until its completion has fired, then clears the
// caller's pointer. When Shutdown returns false there is no completion to wait for, and the loop
// is not run.
void Drop(std::shared_ptr<Downloader>& downloader, const std::shared_ptr<Network>& network)
{
    bool down = false;
    if (downloader->Shutdown(Action([&down] { down = true; })))
        while (!down && network->GetDispatcher()->RunOne()) {
        }
    downloader.reset();
}

// All objects with at most `parallel` downloads in flight; seconds, or -1
// when any object failed or came short.
double RunDownloads(const std::shared_ptr<Network>& network, const std::vector<std::string>& prefixes,
                    const std::vector<Object>& objects, uint32_t parallel)
{
    auto downloader = MakeDownloader(network, StandardDownloaderParams(), prefixes);
    if (!downloader)
        return -1;
    size_t next = 0, finished = 0;
    bool failed = false;
    std::vector<crv::intrusive_ptr<CountingSink>> sinks(objects.size());
    // Sized once and never grown, because downloads in flight hold pointers into it. An entry
    // stays a failure until its download writes it.
    std::vector<DownloadError> results(objects.size(), DOWNLOAD_ERR_FAILURE);
    // A std::function, since the completion inside has to call it again. It holds the locals by
    // reference, so it must not run after this method returns.
    std::function<void()> startNext = [&] {
        if (next == objects.size())
            return;
        const size_t i = next++;
        sinks[i] = new CountingSink;
        DownloadRequest request;
        request.resource = URL::FromPath(objects[i].name.c_str());
        // Each completion starts the next object, which keeps the number in flight constant: with
        // 8 at once the loop below starts objects 0 to 7, and the first to end starts object 8.
        // The index is captured by value because next has moved on by then.
        downloader->Download(request, sinks[i].get(), &results[i], Action([&, i] {
                                 ++finished;
                                 if (results[i] != DOWNLOAD_OK || sinks[i]->bytes != objects[i].size)
                                     failed = true;
                                 // Lets go of the sink as soon as its object is checked, so
                                 // finished sinks do not pile up in the peak memory measurement.
                                 sinks[i].reset();
                                 startNext();
                             }));
    };
    const double start = Now();
    // With fewer objects than slots, the surplus calls find next at the end and return.
    for (uint32_t i = 0; i < parallel; ++i)
        startNext();
    // One failure ends the run early, as the timing is worthless by then.
    while (finished < objects.size() && !failed)
        if (!network->GetDispatcher()->RunOne())
            break;
    const double elapsed = Now() - start;
    // After the time is taken, so shutdown is not measured. It must come before the return: after
    // a failure other downloads may still be open, and their completions use this method's locals.
    Drop(downloader, network);
    return failed || finished < objects.size() ? -1 : elapsed;
}

// aria2c over an input file; seconds (or -1) and its peak RSS in KiB.
double RunAria(const std::string& list, uint32_t parallel, long* peakKb)
{
    const std::string out = "/dev/shm/crv-aria-many";
    // Cleared before and after the run, so aria2c finds no earlier files to reuse and the memory
    // behind /dev/shm is released.
    std::filesystem::remove_all(out);
    std::vector<std::string> args = {"aria2c",
                                     "-q",
                                     "-j",
                                     std::to_string(parallel),
                                     "-x4",
                                     "-i",
                                     list,
                                     "-d",
                                     out,
                                     "--allow-overwrite=true",
                                     "--auto-file-renaming=false",
                                     "--file-allocation=none"};
    // Points into the strings of args, which must stay unchanged until the exec. The closing null
    // pointer marks the end of the list for execvp.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const double start = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // Reached only when the exec fails. _exit, unlike exit, does not flush the stdio buffers
        // copied from the parent, which would print pending output twice; status 127 makes the
        // parent return -1.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, where getrusage for children would give the
    // largest of all those waited for so far. On Linux ru_maxrss is in KiB.
    wait4(pid, &status, 0, &usage);
    const double elapsed = Now() - start;
    std::filesystem::remove_all(out);
    *peakKb = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// Takes fetches and holds them without a byte, so that a tick's work is the
// downloader's alone: idle sockets would add the poll set's scan to every
// wake-up, which is the loop's cost, not the timer's.
class HeldFetcher : public Fetcher {
public:
    explicit HeldFetcher(const std::shared_ptr<Network>& network) : m_network(network) {}
    // Tells the sink that the fetch has begun and then goes quiet: no data and no End follow until
    // Cancel or Shutdown. The sink is held by reference count, while result stays the caller's
    // memory and must remain valid until then.
    uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError* result, Action&& done) override
    {
        const uint64_t id = m_next++;
        sink->Init(id, request);
        sink->Issue(id, request.resource);
        m_held.push_back({id, crv::intrusive_ptr<FetchSink>(sink), result, std::move(done)});
        return id;
    }
    // The end is posted, so the caller is not called back from inside Cancel. The weak pointer
    // makes the action do nothing if the fetcher is gone by then, and requires that the object be
    // owned by a shared_ptr. An unknown id matches nothing and still returns FETCH_OK.
    FetchError Cancel(uint64_t fetchId) override
    {
        std::weak_ptr<Fetcher> weak = weak_from_this();
        m_network->GetDispatcher()->Post(Action([weak, fetchId] {
            if (auto self = std::static_pointer_cast<HeldFetcher>(weak.lock()))
                self->EndWhere([fetchId](uint64_t id) { return id == fetchId; });
        }));
        return FETCH_OK;
    }
    // Held fetches end within the call, and done is posted after that, so their callbacks have run
    // before it does.
    bool Shutdown(Action&& done) override
    {
        EndWhere([](uint64_t) { return true; });
        return m_network->GetDispatcher()->Post(std::move(done));
    }
    void Shutdown() override { EndWhere([](uint64_t) { return true; }); }
    const HTTPFetcherParams& GetParams() const override { return m_params; }

private:
    struct Held {
        uint64_t id;
        crv::intrusive_ptr<FetchSink> sink;
        FetchError* result;
        Action done;
    };
    template <typename Match>
    void EndWhere(Match match)
    {
        // Matches are moved out before any callback runs, since a callback may start or end a
        // fetch here and so change m_held during the walk. With 1, 2 and 3 held, canceling 2
        // leaves 1 and 3 in place and ends 2 from the separate list. A fetch begun by a callback
        // is not ended by this pass.
        std::vector<Held> ending;
        for (auto it = m_held.begin(); it != m_held.end();) {
            if (match(it->id)) {
                ending.push_back(std::move(*it));
                it = m_held.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& h : ending) {
            *h.result = FETCH_CANCELED;
            // The result is already written, so both the sink and the completion see it.
            h.sink->End(h.id, FETCH_CANCELED);
            if (h.done)
                h.done();
        }
    }
    std::shared_ptr<Network> m_network;
    HTTPFetcherParams m_params;
    std::vector<Held> m_held;
    uint64_t m_next = 1;
};

// CPU seconds of this thread per timer tick over `seconds` of the loop.
double LoopCpuPerTick(const std::shared_ptr<Network>& network, double seconds, double interval)
{
    // Ticks are worked out from time, not counted: one second at an interval of 0.01 is 100 ticks,
    // so 500 us of CPU time gives 5 us per tick. The interval passed must therefore match the
    // timer that is really running.
    const double cpuStart = ThreadCpuSeconds();
    const double start = Now();
    bool stop = false;
    network->GetTimerService()->PostAt(NetworkNow() + static_cast<int64_t>(seconds * 1e9), Action([&stop] {
                                           stop = true;
                                       }));
    while (!stop && network->GetDispatcher()->RunOne()) {
    }
    // The measured time is used, not the requested one, because the stop action can fire late.
    const double elapsed = Now() - start;
    return (ThreadCpuSeconds() - cpuStart) / (elapsed / interval);
}

// An empty action on the same timer every interval, rearmed as the
// downloader's tick is.
struct EmptyTicker {
    std::shared_ptr<Network> network;
    int64_t interval;
    // The pending action holds a bare this, so the ticker has to outlive it. Setting this flag
    // does not cancel that action; it only keeps it from arming another.
    bool stopped = false;
    void Arm()
    {
        // Counted from now, not from the last due time, so a late tick moves those after it
        // instead of causing a burst.
        network->GetTimerService()->PostAt(NetworkNow() + interval, Action([this] {
                                               if (!stopped)
                                                   Arm();
                                           }));
    }
};

} // namespace

int main(int argc, char** argv)
{
    const size_t smallCount = argc > 1 ? strtoull(argv[1], nullptr, 10) : 2000;
    const size_t largeCount = argc > 2 ? strtoull(argv[2], nullptr, 10) : 200;
    // A process may raise its soft limit up to the hard one without privilege, and the aria2c
    // children inherit it. Many parallel downloads need many sockets.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    crv_testing::TempDir dir("crv-dlmany");
    const std::string www = dir.Path() + "/www";
    mkdir(www.c_str(), 0755);
    // One file per size; every object name is a hard link to it.
    auto makeFile = [&](const std::string& path, uint64_t size) {
        std::ofstream out(path, std::ios::binary);
        const std::string block = bench_net::PatternBlock(size);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    };
    // These sizes must agree with those in the object lists below, or every download would count
    // as short.
    makeFile(dir.Path() + "/small", 64 << 10);
    makeFile(dir.Path() + "/large", 4 << 20);
    std::vector<Object> small, large;
    for (size_t i = 0; i < smallCount; ++i) {
        small.push_back({"s" + std::to_string(i) + ".bin", 64 << 10});
        // With hard links, 200 objects of 4 MiB take the disk space and page cache of one. Both
        // names lie under the same temporary directory, as links cannot cross file systems.
        link((dir.Path() + "/small").c_str(), (www + "/" + small.back().name).c_str());
    }
    for (size_t i = 0; i < largeCount; ++i) {
        large.push_back({"l" + std::to_string(i) + ".bin", 4 << 20});
        link((dir.Path() + "/large").c_str(), (www + "/" + large.back().name).c_str());
    }

    bench_net::LoopbackMirrors mirrors;
    if (!mirrors.Start(www))
        return 1;
    const std::vector<std::string>& prefixes = mirrors.prefixes;
    // aria2c takes addresses separated by tabs on one line as sources of the same file, so each
    // object gets one line naming its three mirrors.
    auto writeList = [&](const std::vector<Object>& objects, const std::string& path) {
        std::ofstream out(path);
        for (const auto& o : objects)
            out << prefixes[0] << o.name << '\t' << prefixes[1] << o.name << '\t' << prefixes[2] << o.name << '\n';
    };
    const std::string smallList = dir.Path() + "/small.list", largeList = dir.Path() + "/large.list";
    writeList(small, smallList);
    writeList(large, largeList);
    const bool aria = crv_testing::HaveProgram("aria2c");

    std::shared_ptr<Network> network;
    CreateStandardNetwork(&network);

    // Peak RSS over one run of the large objects at 32 at once, first, so
    // that no earlier run's freed memory hides it.
    const long baseline = StatusKb("VmRSS:");
    // Comes after the baseline is read and before the downloads, so the peak belongs to this run
    // and not to the building of the files.
    ResetPeakRss();
    if (RunDownloads(network, prefixes, large, 32) < 0)
        return 1;
    const long peak = StatusKb("VmHWM:");
    long ariaPeak32 = -1;
    // Only the peak is wanted here, so the returned time is ignored.
    if (aria)
        RunAria(largeList, 32, &ariaPeak32);
    printf("peak RSS at 32 concurrent 4 MiB downloads: %ld KiB, %ld KiB above the %ld KiB before the run", peak,
           peak - baseline, baseline);
    if (ariaPeak32 > 0)
        printf("; aria2c -j32 -x4 peak %ld KiB, ratio %.2f\n", ariaPeak32,
               static_cast<double>(peak - baseline) / static_cast<double>(ariaPeak32));
    else
        printf("\n");

    printf("many objects from 3 loopback nginx servers (best of 2; aria2c writes to /dev/shm, the downloader "
           "counts and drops)\n");
    // Refers to the lists above without copying them.
    struct Batch {
        const char* label;
        const std::vector<Object>* objects;
        const std::string* list;
    };
    for (const Batch& batch : {Batch{"64 KiB", &small, &smallList}, Batch{"4 MiB", &large, &largeList}}) {
        const char* label = batch.label;
        const std::vector<Object>& objects = *batch.objects;
        const std::string& list = *batch.list;
        for (uint32_t parallel : {8u, 16u, 32u}) {
            double ours = 1e9, theirs = 1e9;
            long ariaPeak = -1;
            for (int round = 0; round < 2; ++round) {
                // Each run builds and drops its own downloader, so nothing a downloader keeps
                // passes from one round to the next; only the network is shared. A failure here
                // ends the program, while a failed aria2c run merely gives no reference time.
                const double t = RunDownloads(network, prefixes, objects, parallel);
                if (t < 0) {
                    fprintf(stderr, "downloads of the %s objects failed\n", label);
                    return 1;
                }
                ours = std::min(ours, t);
                if (aria) {
                    const double a = RunAria(list, parallel, &ariaPeak);
                    if (a > 0)
                        theirs = std::min(theirs, a);
                }
            }
            printf("  %zu x %s, %2u at once: downloader %.3f s (%.0f objects/s)", objects.size(), label, parallel,
                   ours, static_cast<double>(objects.size()) / ours);
            // Still 1e9 when no aria2c run succeeded, and then no ratio is printed.
            if (aria && theirs < 1e9)
                printf(", aria2c -j%u -x4 %.3f s, throughput ratio %.2f\n", parallel, theirs, theirs / ours);
            else
                printf(", no aria2c reference\n");
        }
    }

    // Timer work per tick: K downloads, each with one fetch held open, on
    // K / 4 hosts; nothing else runs in the loop.
    const double interval = 0.01;
    const double seconds = 1.0;
    EmptyTicker ticker{network, static_cast<int64_t>(interval * 1e9)};
    // The ticker keeps the timer firing at the same rate the downloader will use, so the cost of
    // waking up is in both sides of the ratio.
    ticker.Arm();
    double empty = 1e9;
    for (int round = 0; round < 3; ++round)
        empty = std::min(empty, LoopCpuPerTick(network, seconds, interval));
    ticker.stopped = true;
    // Runs the loop for 20 ms, twice the interval, so the last pending action fires and arms
    // nothing; otherwise it would add to the measurements below.
    LoopCpuPerTick(network, 2 * interval, interval);
    printf("timer tick, 10 ms interval: empty loop %.2f us per tick\n", empty * 1e6);
    for (uint32_t k : {16u, 64u, 256u, 1024u}) {
        std::vector<std::string> hosts;
        // Gives every host an address of its own: the third number is 16 for the first 200 hosts
        // and 17 after that, the last runs from 1 to 200. At 1024 downloads there are 256 hosts,
        // and the final one ends in 17 and 56. HeldFetcher opens no connection to them.
        for (uint32_t i = 0; i < k / 4; ++i)
            hosts.push_back("http://127.0." + std::to_string(16 + i / 200) + "." + std::to_string(1 + i % 200) + ":80/");
        StandardDownloaderParams params;
        params.timerInterval = static_cast<uint64_t>(interval * 1e9);
        params.serverSetLimit = 4;
        // One hour in nanoseconds, far beyond the measurement, so that no held fetch times out and
        // is replaced while ticks are counted.
        params.fetchStartSoftTimeout = params.fetchStartHardTimeout = 3600000000000ull;
        params.hostUpdateInterval = 0;
        // make_shared matters: HeldFetcher's Cancel relies on weak_from_this.
        auto downloader = MakeDownloader(network, params, hosts, std::make_shared<HeldFetcher>(network));
        std::vector<crv::intrusive_ptr<CountingSink>> sinks;
        for (uint32_t i = 0; i < k; ++i) {
            sinks.emplace_back(new CountingSink);
            DownloadRequest request;
            request.resource = URL::FromPath(("k" + std::to_string(i) + ".bin").c_str());
            request.flags = DOWNLOAD_FLAG_DISABLE_HOST_RACING;
            // Neither a result nor a completion is passed, as these downloads stay open until
            // Drop.
            downloader->Download(request, sinks.back().get());
        }
        // An unmeasured 0.3 s, about 30 ticks, in which the work of starting the downloads is
        // done, leaving the steady cost for the rounds below.
        LoopCpuPerTick(network, 0.3, interval);
        double busy = 1e9;
        for (int round = 0; round < 3; ++round)
            busy = std::min(busy, LoopCpuPerTick(network, seconds, interval));
        // The empty loop's cost is taken off before dividing: 12 us against 2 us with 64 downloads
        // leaves 10 us, or about 156 ns each.
        printf("  %4u downloads open: %.2f us per tick, ratio to the empty loop %.2f, %.0f ns per download\n", k,
               busy * 1e6, busy / empty, (busy - empty) / k * 1e9);
        // Dropped before the next count is set up, or this downloader's timer would go on running
        // in its measurement.
        Drop(downloader, network);
    }
    // Last, once no downloader uses the network any more.
    network->ShutdownAndWait();
    return 0;
}
