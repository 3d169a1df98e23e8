/*
 * Checks how HTTP messages are written and read, using fixed texts in memory. Requests are built
 * call by call and compared byte for byte, while response texts go through the header parser into
 * a flat record that table rows are matched against. Chunked bodies pass through a helper that
 * feeds the decoder piece by piece and collects its output, so one body can be tried with several
 * input and output sizes. The tests share no state, and a parsed status of 0 is the sign that a
 * header was refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fetcher/http.h"

using namespace ovk;

namespace {

TEST(HttpRequestHeader, RequestLineHostAndFields)
{
    HTTPRequestHeader h;
    h.Start("GET", URL("http://h:8080/p?q"), false);
    // The arguments are an offset and a length, but the field names the last byte inclusively: 100
    // + 50 - 1 = 149.
    h.AddRange(100, 50);
    h.AddField("Connection", "keep-alive");
    h.Close();
    EXPECT_EQ(std::string(h.Data(), h.Size()),
              "GET /p?q HTTP/1.1\r\nHost: h:8080\r\nRange: bytes=100-149\r\nConnection: keep-alive\r\n\r\n");

    // Start on a used object drops the earlier request. With true the request line carries the
    // absolute URL, and the user name and password must not appear in it. Without Close the
    // closing blank line is missing from the expected text.
    h.Start("GET", URL("http://user:secret@h/p"), true);
    EXPECT_EQ(std::string(h.Data(), h.Size()), "GET http://h/p HTTP/1.1\r\nHost: h\r\n");

    // A URL without a path is requested as "/", and the IPv6 brackets stay in Host. An unknown
    // length gives the open range "7-".
    h.Start("HEAD", URL("http://[::1]:1120"), false);
    h.AddRange(7, HTTP_SIZE_UNKNOWN);
    EXPECT_EQ(std::string(h.Data(), h.Size()), "HEAD / HTTP/1.1\r\nHost: [::1]:1120\r\nRange: bytes=7-\r\n");
}

TEST(HttpRequestHeader, GrowsToTheHeapKeepingItsBytes)
{
    HTTPRequestHeader h;
    h.Start("GET", URL("http://h/p"), false);
    EXPECT_TRUE(h.IsInline());
    // Copied before the fields are added, because growth moves the bytes and a pointer from Data()
    // could go stale. Each field adds 3 + 40 + 2 = 45 bytes, so twenty of them put 900 bytes
    // behind the first 26.
    std::string expected(h.Data(), h.Size());
    for (int i = 0; i < 20; ++i) {
        std::string value(40, static_cast<char>('a' + i));
        h.AddField("X", value.c_str());
        expected += "X: " + value + "\r\n";
    }
    EXPECT_FALSE(h.IsInline());
    EXPECT_EQ(std::string(h.Data(), h.Size()), expected);
}

struct Parsed {
    uint32_t status;
    uint64_t length, offset, total;
    std::vector<uint32_t> codings;
};

// Copies the parsed values out, so the result stays usable after the header object is gone. Only
// the first transferCodingCount entries of the coding array are taken.
Parsed ParseHeader(const std::string& text)
{
    HTTPResponseHeader h(text.data(), text.size());
    Parsed p{h.StatusCode(), h.contentLength, h.rangeOffset, h.totalSize, {}};
    for (uint32_t i = 0; i < h.transferCodingCount; ++i)
        p.codings.push_back(h.transferCodings[i]);
    return p;
}

TEST(HttpResponseHeader, FramingRules)
{
    const uint64_t U = HTTP_SIZE_UNKNOWN;
    struct Case {
        const char* fields;
        const char* status;
        uint32_t expectStatus;
        uint64_t length, offset, total;
        // Codings are listed in field order: "gzip, chunked" gives {3, 1}. A list that does not
        // end in chunked, such as a lone gzip, is reported as the single entry 0, the same as an
        // unknown name.
        std::vector<uint32_t> codings;
    } cases[] = {
        {"Content-Length: 10\r\n", "200 OK", 200, 10, 0, 10, {}},
        {"", "200 OK", 0, U, 0, U, {}},
        {"content-length: 10\r\n", "200 OK", 200, 10, 0, 10, {}},
        {"Content-Length: 18446744073709551616\r\n", "200 OK", 0, U, 0, U, {}},
        {"Content-Length: 10x\r\n", "200 OK", 0, U, 0, U, {}},
        {"Content-Length: 10\r\nContent-Length: 12\r\n", "200 OK", 0, U, 0, U, {}},
        {"Content-Length: 10\r\ncontent-length: 10\r\n", "200 OK", 200, 10, 0, 10, {}},
        {"Content-Length: 5\r\n", "204 No Content", 0, U, 0, U, {}},
        {"", "204 No Content", 204, 0, 0, 0, {}},
        {"Content-Range: bytes 0-99/1000\r\n", "206 Partial", 206, 100, 0, 1000, {}},
        {"CONTENT-RANGE: bytes 100-199/*\r\n", "206 Partial", 206, 100, 100, U, {}},
        {"Content-Range: bytes 100-99/1000\r\n", "206 Partial", 0, U, 0, U, {}},
        {"Content-Range: bytes 0-999/1000\r\n", "206 Partial", 206, 1000, 0, 1000, {}},
        {"Content-Range: bytes 0-1000/1000\r\n", "206 Partial", 0, U, 0, U, {}},
        {"Content-Range: bytes 0-9/10\r\nTransfer-Encoding: chunked\r\n", "206 Partial", 206, 10, 0, 10, {1}},
        {"Transfer-Encoding: gzip, chunked\r\n", "200 OK", 200, U, 0, U, {3, 1}},
        {"Transfer-Encoding: chunked, gzip\r\n", "200 OK", 0, U, 0, U, {}},
        {"Transfer-Encoding: gzip\r\n", "200 OK", 200, U, 0, U, {0}},
        {"Transfer-Encoding: identity\r\nContent-Length: 3\r\n", "200 OK", 200, 3, 0, 3, {}},
        {"Transfer-Encoding: chunked, chunked\r\n", "200 OK", 0, U, 0, U, {}},
        {"Transfer-Encoding: gzip, gzip, gzip, gzip, chunked\r\n", "200 OK", 0, U, 0, U, {}},
        {"Transfer-Encoding: Chunked\r\nContent-Length: 99\r\n", "200 OK", 200, U, 0, U, {1}},
        {"Transfer-Encoding: x-very-long-coding-name\r\n", "200 OK", 200, U, 0, U, {0}},
        {"Content-Length: 7\r\n", "404 Not Found", 404, 7, 0, 0, {}},
        {"X-A: 1\r\n  folded\r\nContent-Length:   4   \r\n", "200 OK", 200, 4, 0, 4, {}},
        // All ones would read back as "unknown length".
        {"Content-Length: 18446744073709551615\r\n", "200 OK", 0, U, 0, U, {}},
        // Repeated lines form one list; chunked counts only when last of all.
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "200 OK", 200, U, 0, U, {3, 1}},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "200 OK", 0, U, 0, U, {}},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\nTransfer-Encoding: identity\r\n", "200 OK", 200, U,
         0, U, {1}},
        // A 206 whose length disagrees with its range frames nothing reliably.
        {"Content-Range: bytes 0-99/1000\r\nContent-Length: 50\r\n", "206 Partial", 0, U, 0, U, {}},
        {"Content-Range: bytes 0-99/1000\r\nContent-Length: 100\r\n", "206 Partial", 206, 100, 0, 1000, {}},
    };
    for (const auto& c : cases) {
        std::string text = std::string("HTTP/1.1 ") + c.status + "\r\n" + c.fields + "\r\n";
        Parsed p = ParseHeader(text);
        EXPECT_EQ(p.status, c.expectStatus) << text;
        // For a refused header only the status is compared, so the remaining columns of those rows
        // have no effect.
        if (c.expectStatus) {
            EXPECT_EQ(p.length, c.length) << text;
            EXPECT_EQ(p.offset, c.offset) << text;
            EXPECT_EQ(p.total, c.total) << text;
            EXPECT_EQ(p.codings, c.codings) << text;
        }
    }
}

TEST(HttpResponseHeader, NulInAFieldIsRefused)
{
    // Read as text the NUL would end X-A's value and let "Content-Length: 99" pass for a field.
    static const char bytes[] = "HTTP/1.1 200 OK\r\nX-A: a\0Content-Length: 99\r\n\r\n";
    // The explicit size keeps the NUL inside the text and drops only the literal's own terminator.
    // Built from the pointer alone, the string would end at "X-A: a".
    const std::string text(bytes, sizeof bytes - 1);
    EXPECT_EQ(ParseHeader(text).status, 0u);
}

TEST(HttpResponseHeader, StatusLineAndHeaderEnd)
{
    // The result is 0 while the blank line is still to come, the offset just past it once it is
    // there, and -1 when the text does not start as HTTP. Bare line feeds count as line ends too.
    EXPECT_EQ(FindHTTPHeaderEnd("HTTP/1.1 200 OK\r\nA: b\r\n", 24), 0);
    std::string full = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody";
    EXPECT_EQ(FindHTTPHeaderEnd(full.data(), full.size()), int64_t(full.size() - 4));
    std::string bare = "HTTP/1.0 200 OK\nA: b\n\nbody";
    EXPECT_EQ(FindHTTPHeaderEnd(bare.data(), bare.size()), int64_t(bare.size() - 4));
    std::string bad = "FTP/1.0 200 OK\r\n\r\n";
    EXPECT_EQ(FindHTTPHeaderEnd(bad.data(), bad.size()), -1);

    uint32_t version[2], status;
    // Each line breaks one rule: no space and reason after the status, a status below 100 or above
    // 599, no major version, no line end. A good line returns its length with the line end, here
    // 18 + 2 = 20, leaving the X unread.
    for (const char* line : {"HTTP/1.1 200\r\n\r\n", "HTTP/1.1 099 X\r\n", "HTTP/1.1 600 X\r\n", "HTTP/.1 200 OK\r\n",
                             "HTTP/1.1 200 OK no line end"})
        EXPECT_EQ(ParseHTTPStatusLine(line, strlen(line), version, &status), 0u) << line;
    const char* ok = "HTTP/1.0 416 Range\r\nX";
    EXPECT_EQ(ParseHTTPStatusLine(ok, strlen(ok), version, &status), 20u);
    EXPECT_EQ(status, 416u);
    EXPECT_EQ(version[0], 1u);
    EXPECT_EQ(version[1], 0u);

    HTTPResponseHeader h(full.data(), full.size() - 4);
    // Field names match without regard to case. "B" finds nothing, since values are not searched.
    EXPECT_STREQ(h.FindField("a"), "b");
    EXPECT_EQ(h.FindField("B"), nullptr);
}

TEST(HttpNames, StatusAndCodings)
{
    EXPECT_STREQ(HTTPStatusName(0), "HTTP_NONE");
    EXPECT_STREQ(HTTPStatusName(416), "HTTP_416_Request_Range_Not_Satisfiable");
    // A status without a known name still gets a text made from its number, up to 599; beyond that
    // the result is null.
    EXPECT_STREQ(HTTPStatusName(418), "HTTP_418");
    EXPECT_STREQ(HTTPStatusName(599), "HTTP_599");
    EXPECT_EQ(HTTPStatusName(600), nullptr);
    EXPECT_EQ(ParseHTTPTransferCoding("CHUNKED"), HTTP_TRANSFER_CHUNKED);
    EXPECT_EQ(ParseHTTPTransferCoding("HTTP_TRANSFER_DEFLATE"), HTTP_TRANSFER_DEFLATE);
    EXPECT_EQ(ParseHTTPTransferCoding("br"), HTTP_TRANSFER_UNKNOWN);
}

// Feeds the body in pieces of `step` bytes into an output of `room` bytes per call.
bool DecodeChunked(const std::string& body, size_t step, size_t room, std::string* out, bool* complete)
{
    HTTPChunkedDecoder d;
    size_t pos = 0;
    std::string pending;
    for (int guard = 0; guard < 100000; ++guard) {
        if (pending.empty() && pos < body.size()) {
            pending = body.substr(pos, step);
            pos += pending.size();
        }
        // Both counts go in as the space offered and come back as the bytes used, so they are set
        // afresh for each call.
        size_t in = pending.size();
        std::string buffer(room, '\0');
        size_t outCount = room;
        // Worked out after the refill, so it is already true on the call that carries the last
        // bytes.
        bool end = pos == body.size();
        if (!d.Decode(pending.data(), &in, buffer.data(), &outCount, end)) {
            *complete = d.IsComplete();
            return false;
        }
        out->append(buffer.data(), outCount);
        pending.erase(0, in);
        // Besides completion, the loop stops when the input has ended and a call neither took nor
        // gave anything. That return is true with *complete false, which is how a cut-off body can
        // show up.
        if (d.IsComplete() || (end && pending.empty() && in == 0 && outCount == 0)) {
            *complete = d.IsComplete();
            return true;
        }
    }
    ADD_FAILURE() << "no progress";
    return false;
}

TEST(HttpChunkedDecoder, DecodesWholeAndPiecewise)
{
    struct Case {
        std::string body;
        bool ok;
        const char* data;
    } cases[] = {
        {"4\r\nWiki\r\n0\r\n\r\n", true, "Wiki"},
        {"4\nWiki\n0\n\n", true, "Wiki"},
        {"4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\n", true, "Wikipedia"},
        {"000000000000000000004\r\nWiki\r\n0\r\n\r\n", true, "Wiki"},
        {"a\r\n0123456789\r\n0\r\n\r\n", true, "0123456789"},
        {"4\r\nWiki\r\r\n0\r\n\r\n", false, ""},
        {"11111111111111111\r\n", false, ""},
        {"4 x\r\nWiki\r\n0\r\n\r\n", false, ""},
        {"4\r\nWikiXX\r\n0\r\n\r\n", false, ""},
        {std::string(300, '1'), false, ""},
        {"4\r\nWiki\r\n", false, ""},
    };
    for (const auto& c : cases) {
        // A step of 1 splits size lines and line ends between calls, and a room of 1 makes the
        // decoder stop inside a chunk with input left over. Each body must give the same verdict
        // in all nine combinations.
        for (size_t step : {size_t(1), size_t(3), size_t(1000)}) {
            for (size_t room : {size_t(1), size_t(2), size_t(4096)}) {
                std::string out;
                bool complete = false;
                bool ok = DecodeChunked(c.body, step, room, &out, &complete);
                EXPECT_EQ(ok && complete, c.ok) << c.body << " step " << step << " room " << room;
                // Output of a bad body is not compared: data ahead of the error, such as "Wiki"
                // before "XX", may already have been delivered.
                if (c.ok) {
                    EXPECT_EQ(out, c.data) << c.body;
                }
            }
        }
    }
}

TEST(HttpChunkedDecoder, StopsAtTheEndOfTheBody)
{
    // Bytes after the final line belong to the next response.
    std::string body = "3\r\nabc\r\n0\r\n\r\nHTTP/1.1 200 OK";
    HTTPChunkedDecoder d;
    char out[64];
    size_t in = body.size(), outCount = sizeof out;
    ASSERT_TRUE(d.Decode(body.data(), &in, out, &outCount, false));
    EXPECT_TRUE(d.IsComplete());
    // The trailing "HTTP/1.1 200 OK" is 15 bytes long, so the decoder must report 28 - 15 = 13
    // bytes taken and leave the rest to the caller.
    EXPECT_EQ(in, body.size() - 15);
    EXPECT_EQ(std::string(out, outCount), "abc");
}

} // namespace
