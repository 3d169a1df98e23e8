/*
 * Checks how a URL is taken apart, put together again, copied, merged and searched for query
 * parameters. Parsing is tested through one line of text that shows all seven parts, so a row also
 * proves which parts are absent. Composing is tested against exact text and by reading the result
 * back as an equal URL. The remaining tests cover equality, buffer ownership, and log text that
 * hides user information.
 */
#include <gtest/gtest.h>

#include "net/netaddress.h"
#include "net/url.h"

using ovk::URL;

namespace {

// Quotes mark a part that is present, so an empty part ("") and an absent one (null) look
// different.
std::string Part(const char* p) { return p ? std::string("\"") + p + "\"" : "null"; }

std::string Describe(const URL& u)
{
    return Part(u.Scheme()) + " " + Part(u.UserInfo()) + " " + Part(u.Host()) + " " + std::to_string(u.Port()) + " " +
           Part(u.Path()) + " " + Part(u.Query()) + " " + Part(u.Fragment());
}

TEST(Url, ParsesTheSevenParts)
{
    struct Case {
        const char* text;
        const char* parts;
    } cases[] = {
        {"http://u@h:8080/a/b?x=1#t", "\"http\" \"u\" \"h\" 8080 \"a/b\" \"x=1\" \"t\""},
        {"http://[::1]:1120/agent", "\"http\" null \"::1\" 1120 \"agent\" null null"},
        {"h:8080/x", "null null \"h\" 8080 \"x\" null null"},
        {"127.0.0.1:1120/x", "null null \"127.0.0.1\" 1120 \"x\" null null"},
        {"h.local/x", "null null \"h.local\" 0 \"x\" null null"},
        {"/x/y", "null null null 0 \"x/y\" null null"},
        {"http://1234/x", "null null \"http\" 1234 \"x\" null null"},
        {"http://h:65535/", "\"http\" null \"h\" 65535 \"\" null null"},
        {"http://h", "\"http\" null \"h\" 0 null null null"},
        {"http://h/", "\"http\" null \"h\" 0 \"\" null null"},
        {"file:///x", "\"file\" null \"\" 0 \"x\" null null"},
        {"///x", "null null \"\" 0 \"x\" null null"},
        {"mailto:name", "\"mailto\" null null 0 \"name\" null null"},
        {"http://h/a b", "\"http\" null \"h\" 0 \"a b\" null null"},
        {"http://h/%41", "\"http\" null \"h\" 0 \"A\" null null"},
        {"http://h:80abc", "\"http\" null \"h\" 80 \"abc\" null null"},
        {"  \thttp://h/p?", "\"http\" null \"h\" 0 \"p\" \"\" null"},
        {"http://h/a%00b", "\"http\" null \"h\" 0 \"a\" null null"},
        // "/" and "?" stand in a query; its escapes stay as written.
        {"http://h/a?b/c", "\"http\" null \"h\" 0 \"a\" \"b/c\" null"},
        {"http://h/s?sig=a/b?c&exp=1", "\"http\" null \"h\" 0 \"s\" \"sig=a/b?c&exp=1\" null"},
        {"http://h/p?k=a%26b%3dc", "\"http\" null \"h\" 0 \"p\" \"k=a%26b%3dc\" null"},
        {"http://[::ffff:1.2.3.4]/", "\"http\" null \"::ffff:1.2.3.4\" 0 \"\" null null"},
        {"http://[1:2:3:4:5:6:7:8]/", "\"http\" null \"1:2:3:4:5:6:7:8\" 0 \"\" null null"},
        {"http://[fe80::]/", "\"http\" null \"fe80::\" 0 \"\" null null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Describe(URL(c.text)), c.parts) << c.text;
}

TEST(Url, InvalidTextsGiveTheEmptyUrl)
{
    // The ports are zero, missing, or too large: 65536 is one above the range, and the long one
    // would overflow an integer. "%4" is a cut escape. Among the IPv6 texts are a second "::",
    // nine groups, seven groups without "::", a group of five digits and an IPv4 tail with 256.
    for (const char* text :
         {"http://h:0/", "http://h:65536/", "http://h:/", "http://h/%4", "http://h/a#b?c",
          "http://h:99999999999999999999999/", "http://[::1/x",
          // Hosts that would carry control bytes or blanks into request lines.
          "http://h%00x/", "http://h%0d%0aX-Injected:1/", "http://a%20b/", "http://h%7f/",
          // A bracketed host is an IPv6 literal or nothing.
          "http://[evil.example]/", "http://[::1::2]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[12345::]/",
          "http://[::1.2.3.256]/", "http://[1:2:3:4:5:6:7]/", "http://[:1]/", "http://[1:]/", "http://[]/"}) {
        URL u(text);
        EXPECT_TRUE(u.IsEmpty()) << text;
        // A parse that fails late must not leave the parts it had already read.
        EXPECT_EQ(Describe(u), "null null null 0 null null null") << text;
    }
}

TEST(Url, ComposesWithPercentEncoding)
{
    // The mask chooses which parts are written. A path is decoded when read and encoded again when
    // composed, so a blank becomes %20, while an escaped slash stays apart from a real one:
    // "%2Fx/y" comes back as "%2fx/y", with the hex digits in lower case.
    struct Case {
        const char* text;
        unsigned mask;
        const char* composed;
    } cases[] = {
        {"http://u@h:8080/a/b?x=1#t", URL::ALL, "http://u@h:8080/a/b?x=1#t"},
        {"http://h/p?a=1&b=2", URL::PATH | URL::QUERY, "/p?a=1&b=2"},
        {"http://[::1]:1120/agent", URL::ALL, "http://[::1]:1120/agent"},
        {"http://h:8080/x", URL::HOST | URL::PORT | URL::HOST_HEADER, "h:8080"},
        {"http://h/a b", URL::ALL, "http://h/a%20b"},
        {"http://h", URL::ALL, "http://h"},
        {"http://h/", URL::ALL, "http://h/"},
        {"http://h/%c3%a9", URL::PATH, "/%c3%a9"},
        {"http://h/%2Fx/y", URL::ALL, "http://h/%2fx/y"},
        // What the text escaped stays escaped; the rest of a query is kept.
        {"http://h/p?a%3fb", URL::PATH | URL::QUERY, "/p?a%3fb"},
        {"http://h/p?k=a%26b%3dc", URL::PATH | URL::QUERY, "/p?k=a%26b%3dc"},
        {"http://h/p?a/b?c", URL::PATH | URL::QUERY, "/p?a/b?c"},
        {"http://h/p?a b", URL::PATH | URL::QUERY, "/p?a%20b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(URL(c.text).ToString(c.mask), c.composed) << c.text;

    // Composed text reads back as the same URL.
    for (const char* text : {"http://u@h:8080/a/b?x=1#t", "http://h/%2Fx", "http://[::1]:1/", "h:8080/x", "/x/y",
                             "file:///x", "http://h/a%3Fb?c%23d#e%20f", "http://h/?a%3fb", "http://h/?k=a%26b%3dc",
                             "http://h/?x=/y?z"}) {
        URL u(text);
        // The URLs are compared and not the texts, since composing may change the spelling, as
        // with %2F and %2f.
        EXPECT_EQ(URL(u.ToString()), u) << text << " -> " << u.ToString();
    }

    // Measuring needs no buffer; a short buffer is cut but counts the whole.
    URL u("http://h/abc");
    EXPECT_EQ(u.Compose(nullptr, 0, URL::ALL), 12u);
    char small[5];
    EXPECT_EQ(u.Compose(small, sizeof small, URL::ALL), 12u);
    // All five bytes hold text and there is no terminating zero, so the length must be given here.
    EXPECT_EQ(std::string(small, 5), "http:");
}

TEST(Url, EqualityIsBytewiseAndKeepsAbsentApartFromEmpty)
{
    EXPECT_EQ(URL("http://h/p"), URL("http://h/p"));
    EXPECT_NE(URL("HTTP://h/p"), URL("http://h/p"));
    // A bare "?" gives an empty query, which is not the same as none. The scheme's case counts as
    // well.
    EXPECT_NE(URL("http://h/p"), URL("http://h/p?"));
    EXPECT_NE(URL("http://h:1/p"), URL("http://h:2/p"));
}

TEST(Url, CopiesOwnTheirBuffersInlineAndOnTheHeap)
{
    std::string longPath(200, 'a');
    URL big(("http://h/" + longPath).c_str());
    ASSERT_EQ(big.Path(), longPath);
    URL copy(big);
    // Clearing the source shows that the copy has its own block; 200 characters are too many for
    // the inline buffer.
    big.Reset();
    EXPECT_EQ(copy.Path(), longPath);
    URL moved(std::move(copy));
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(moved.Path(), longPath);

    URL small("http://h/p");
    URL other;
    other = small;
    small = URL();
    EXPECT_STREQ(other.Host(), "h");
    EXPECT_TRUE(small.IsEmpty());

    // Packed size 128 stays inline; 129 takes one block of exactly 129 bytes.
    std::string p126(126, 'p'), p127(127, 'p');
    // Each part present takes its length plus a terminating zero, and absent parts take nothing:
    // 127 + 1 = 128 here. Below, "h" takes 2 and the path 126 + 1 = 127, together 129.
    URL fits(nullptr, nullptr, nullptr, 0, p127.c_str(), nullptr, nullptr);
    EXPECT_EQ(fits.HeapSize(), 0u);
    URL spills(nullptr, nullptr, "h", 0, p126.c_str(), nullptr, nullptr);
    EXPECT_EQ(spills.HeapSize(), 129u);
}

TEST(Url, MergeAppendAndQueryParameters)
{
    // Two URLs that both name a host cannot be merged, and the result is the empty URL.
    EXPECT_TRUE(URL("http://a/x").Merge(URL("http://b/y")).IsEmpty());
    EXPECT_EQ(URL("http://c/base/").Merge(URL::FromPath("data/f")).ToString(), "http://c/base/data/f");
    // Paths are joined with a single slash and queries with "&".
    EXPECT_EQ(URL("http://c/p?a=1").Merge(URL("/q?b=2")).ToString(), "http://c/p/q?a=1&b=2");
    URL self("http://c/p");
    // The argument may be the object itself.
    EXPECT_EQ(self.Merge(self).ToString(), "http://c/p/p");

    // A slash on both sides of the joint becomes one, and an empty path gets none in front.
    EXPECT_STREQ(URL::FromPath("a/b/").AppendComponent("/c").Path(), "a/b/c");
    EXPECT_STREQ(URL("http://h/").AppendComponent("c").Path(), "c");
    URL base("http://h/a");
    EXPECT_STREQ(base.Append("b").Path(), "a/b");
    // Append returns a new URL and leaves the one it is called on as it was.
    EXPECT_STREQ(base.Path(), "a");

    URL q("http://h/?maxhosts=3&fallback&x=12ab");
    int v = -1;
    EXPECT_TRUE(q.GetQueryInt("maxhosts", &v));
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(q.GetQueryInt("fallback", &v));
    // A parameter without a value is found and reads as 0. The variable held 3 before, so the 0
    // must have been written.
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(q.GetQueryInt("x", &v));
    // Reading stops at the first character that is not a digit: "12ab" gives 12.
    EXPECT_EQ(v, 12);
    // Names must match in full; "max" is only the start of "maxhosts".
    EXPECT_FALSE(q.GetQueryInt("max", &v));
    const char* value;
    size_t length;
    ASSERT_TRUE(q.FindQueryParameter("x", &value, &length));
    EXPECT_EQ(std::string(value, length), "12ab");
}

} // namespace

TEST(UrlLogText, HidesUserInformation)
{
    // The user name and the password are replaced together by one mark; a URL without them gets no
    // mark.
    EXPECT_EQ(ovk::URLLogText(URL("http://user:pw@h:8080/p?q#f")), "http://***@h:8080/p?q#f");
    EXPECT_EQ(ovk::URLLogText(URL("http://h/p")), "http://h/p");
}
