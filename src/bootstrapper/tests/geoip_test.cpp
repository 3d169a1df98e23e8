// The geo-IP look-up against a real HTTP server (nginx) answering with the
// two headers, and the header rules on their own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/geoip.h"
#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"

namespace {

using namespace Bootstrapper;

TEST(GeoIpHeader, RulesOfTheTwoHeaders)
{
    struct Case {
        std::string headers;
        std::string region;
        std::string country;
    };
    const Case cases[] = {
        {"HTTP/1.1 204 No Content\r\nX-Geoip-Region:  eu \r\nX-Geoip-Country: de\r\n\r\n", "EU", "DE"},
        {"X-Geoip-Region: sea\r\n", "SG", ""},
        {"X-Geoip-Region: eu\r\nX-Geoip-Country: cn\r\n", "CN", "CN"},
        {"X-Geoip-Country: cn\r\nX-Geoip-Region: eu\r\n", "CN", "CN"},
        {"X-Geoip-Region: eu\r\nX-Geoip-Region: us\r\n", "EU", ""},
        // Names are compared exactly.
        {"x-geoip-region: eu\r\nX-GEOIP-COUNTRY: de\r\n", "", ""},
        {"no colon here\r\n\r\n", "", ""},
    };
    for (const Case& c : cases) {
        GeoIpCache cache;
        EXPECT_EQ(OnGeoIpHeader(c.headers.data(), 1, c.headers.size(), &cache), c.headers.size()) << c.headers;
        EXPECT_EQ(cache.region, c.region) << c.headers;
        EXPECT_EQ(cache.country, c.country) << c.headers;
    }
    const std::string withNul("X-Geoip-Region: eu\0\r\n", 21);
    GeoIpCache cache;
    EXPECT_EQ(OnGeoIpHeader(withNul.data(), 1, withNul.size(), &cache), 0u);
    std::string text = " \t\v\f\r\nA b\n ";
    TrimWhitespace(text);
    EXPECT_EQ(text, "A b");
}

class GeoIpServer : public ::testing::Test {
protected:
    void Serve(const std::string& config)
    {
        crv_testing::NginxServer::Options options;
        options.root = root_.Path();
        options.extraServerConfig = config;
        server_ = std::make_unique<crv_testing::NginxServer>(options);
        ASSERT_TRUE(server_->Ok()) << server_->Error();
        ::setenv("CRV_HELP_HOST", ("127.0.0.1:" + std::to_string(server_->Port())).c_str(), 1);
        ResetGeoIpCache();
    }
    void TearDown() override
    {
        ::unsetenv("CRV_HELP_HOST");
        ResetGeoIpCache();
    }
    // nginx logs a request after its reply is sent, so the count is read
    // once it has reached what the test expects, or after two seconds.
    int Requests(int expected) const
    {
        int n = 0;
        for (int waited = 0; waited <= 2000; waited += 10) {
            const std::string log = server_->AccessLog();
            n = 0;
            for (std::size_t at = log.find("/geoip"); at != std::string::npos; at = log.find("/geoip", at + 1)) {
                ++n;
            }
            if (n >= expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return n;
    }
    crv_testing::TempDir root_{"crv-geoip"};
    std::unique_ptr<crv_testing::NginxServer> server_;
};

TEST_F(GeoIpServer, A204ReplyIsKeptAndAskedForOnce)
{
    Serve("location = /geoip { add_header X-Geoip-Region sea always; add_header X-Geoip-Country sg always; "
          "return 204; }");
    std::vector<std::thread> threads;
    std::vector<GeoIpLocation> seen(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] { seen[i] = GetGeoIpLocation(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& location : seen) {
        EXPECT_EQ(location.region, "SG");
        EXPECT_EQ(location.country, "SG");
    }
    EXPECT_EQ(GetGeoIpLocation().region, "SG");
    EXPECT_EQ(Requests(1), 1);
}

// A failed look-up is not asked again in the same run: a silent host would
// cost its whole time-out at every call.
TEST_F(GeoIpServer, AnyOtherReplyGivesTheFallbackAndIsNotAskedAgain)
{
    Serve("location = /geoip { add_header X-Geoip-Region eu always; return 200 ''; }");
    for (int i = 0; i < 2; ++i) {
        const GeoIpLocation location = GetGeoIpLocation();
        EXPECT_EQ(location.region, "US");
        EXPECT_EQ(location.country, "");
    }
    // Waits two seconds for a second request that must not come.
    EXPECT_EQ(Requests(2), 1);
}

// A host that accepts and never answers: the user's quit ends the look-up at
// once (its own time-out is 15 s), and no later call asks again.
TEST(GeoIpQuit, QuitEndsALookUpInProgress)
{
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    ::setenv("CRV_HELP_HOST", ("127.0.0.1:" + std::to_string(silent.Port())).c_str(), 1);
    ResetGeoIpCache();
    GeoIpLocation location;
    const auto start = std::chrono::steady_clock::now();
    std::thread lookUp([&] { location = GetGeoIpLocation(); });
    while (silent.Connections() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto quit = std::chrono::steady_clock::now();
    CancelGeoIpLookup();
    lookUp.join();
    const double afterQuit = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
    std::printf("geo-IP look-up ended %.3f s after the quit\n", afterQuit);
    EXPECT_EQ(silent.Connections(), 1);
    EXPECT_LT(afterQuit, 1.0);
    EXPECT_EQ(location.region, "US");
    EXPECT_EQ(GetGeoIpLocation().region, "US");
    EXPECT_EQ(silent.Connections(), 1);
    ::unsetenv("CRV_HELP_HOST");
    ResetGeoIpCache();
}

TEST_F(GeoIpServer, NoServerGivesTheFallback)
{
    Serve("");
    // A port nothing listens on.
    ::setenv("CRV_HELP_HOST", "127.0.0.1:9", 1);
    EXPECT_EQ(GetGeoIpLocation().region, "US");
}

}  // namespace
