// Host choice of a server set with measured hosts: a pass may re-measure a
// host that lost to the best one when its meter is older than the set's
// period, one pass in ten; a set made with noExplore never does.
#include <gtest/gtest.h>

#include <memory>

#include "downloader/downloader.h"
#include "net_test_support.h"
#include "standarddownloaderimpl.h"

using namespace ovk;

namespace {

// Passes, of 200, in which the slower host was given a fresh meter.
int Explorations(bool noExplore)
{
    auto network = MakeNetwork();
    std::shared_ptr<Downloader> downloader;
    StandardDownloaderParams p;
    p.network = network.get();
    p.protocols = 1;
    p.disableProxy = true;
    p.statFile = nullptr;
    p.fetcherParams.statFile = nullptr;
    EXPECT_EQ(CreateStandardDownloader(&downloader, p), DOWNLOAD_OK);
    auto impl = std::static_pointer_cast<StandardDownloader>(downloader)->m_impl;
    auto set = std::make_shared<StandardDownloadServerSet>("measured", impl, noExplore);
    int pending = 0;
    uint32_t hosts[2] = {};
    DownloadError results[2] = {};
    const char* prefixes[2] = {"http://127.0.0.2:1/", "http://127.0.0.3:1/"};
    for (int i = 0; i < 2; ++i) {
        ++pending;
        set->AddServer(DownloadServerInfo(URL(prefixes[i])), &hosts[i], &results[i], Action([&pending] { --pending; }));
    }
    EXPECT_TRUE(RunUntil(*network, [&] { return pending == 0; }));
    auto servers = set->Servers();
    EXPECT_EQ(servers.size(), 2u);
    detail::DlHostInfo& fast = servers[0]->hosts.front();
    detail::DlHostInfo& slow = servers[1]->hosts.front();
    const int64_t now = NetworkNow();
    auto measured = [&](detail::DlHostInfo& h, double rate) {
        h.meter = ThroughputMeter();
        h.meter.totalTime = 3 * ThroughputMeter::WARM_UP_TIME;
        h.meter.rate = rate;
        // Longer ago than the set's period (a day by default).
        h.meter.lastUpdate = now - 2 * static_cast<int64_t>(p.serverSetPeriod);
    };
    DownloadRequest request;
    request.resource = URL::FromPath("object");
    int explored = 0;
    for (int pass = 0; pass < 200; ++pass) {
        measured(fast, 2000000.0);
        measured(slow, 1000000.0);
        detail::DlHostInfo* chosen[4] = {};
        uint32_t numChosen = 0, available = 0;
        EXPECT_EQ(set->FindBestHosts(request, now, chosen, &numChosen, &available, 4, false, nullptr, 0), DOWNLOAD_OK);
        EXPECT_EQ(chosen[0], &fast);
        explored += slow.meter.totalTime == 0 ? 1 : 0;
    }
    bool down = false;
    downloader->Shutdown(Action([&down] { down = true; }));
    RunUntil(*network, [&] { return down; });
    set.reset();
    impl.reset();
    downloader.reset();
    network->ShutdownAndWait();
    return explored;
}

} // namespace

TEST(ServerSetExploration, OnePassInTenReMeasuresALoserUnlessNoExplore)
{
    // rand() % 10 == 0 in a tenth of the passes: 20 expected of 200; none in
    // 200 has a chance of 0.9^200.
    EXPECT_GT(Explorations(false), 0);
    EXPECT_EQ(Explorations(true), 0);
}

// A set made without a downloader resolves its servers through the
// dispatcher and resolver it was given: "localhost" names are the loopback
// host, and a missing port is 443 for https and 80 otherwise.
TEST(ServerSetOwnParameters, ResolvesAndChoosesHostsWithoutADownloader)
{
    auto network = MakeNetwork();
    PenaltyParams penalty;
    StandardDownloadServerSetParams params;
    params.name = "own";
    params.dispatcher = network->GetDispatcher()->shared_from_this();
    params.resolver = network->GetResolver()->shared_from_this();
    params.penaltyParams = &penalty;
    auto set = std::make_shared<StandardDownloadServerSet>(params);
    EXPECT_STREQ(set->GetName(), "own");
    const struct {
        const char* prefix;
        const char* address;
    } rows[] = {
        {"http://us.localhost:8080/", "127.0.0.1:8080"},
        {"https://127.0.0.3/", "127.0.0.3:443"},
        {"http://127.0.0.4/", "127.0.0.4:80"},
    };
    int pending = 0;
    uint32_t hosts[3] = {};
    DownloadError results[3] = {DOWNLOAD_ERR_FAILURE, DOWNLOAD_ERR_FAILURE, DOWNLOAD_ERR_FAILURE};
    for (int i = 0; i < 3; ++i) {
        ++pending;
        set->AddServer(DownloadServerInfo(URL(rows[i].prefix)), &hosts[i], &results[i],
                       Action([&pending] { --pending; }));
    }
    ASSERT_TRUE(RunUntil(*network, [&] { return pending == 0; }));
    auto servers = set->Servers();
    ASSERT_EQ(servers.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i], DOWNLOAD_OK) << rows[i].prefix;
        EXPECT_EQ(hosts[i], 1u) << rows[i].prefix;
        ASSERT_EQ(servers[i]->hosts.size(), 1u);
        char text[64];
        EXPECT_STREQ(NetworkAddressToText(servers[i]->hosts.front().address, text, sizeof text), rows[i].address);
        EXPECT_TRUE(servers[i]->complete);
    }
    EXPECT_TRUE(set->AreAllServersComplete());
    DownloadRequest request;
    request.resource = URL::FromPath("object");
    detail::DlHostInfo* chosen[4] = {};
    uint32_t numChosen = 0, available = 0;
    EXPECT_EQ(set->FindBestHosts(request, NetworkNow(), chosen, &numChosen, &available, 4, false, nullptr, 0),
              DOWNLOAD_OK);
    EXPECT_EQ(available, 3u);
    EXPECT_GE(numChosen, 1u);
    set.reset();
    network->ShutdownAndWait();
}
