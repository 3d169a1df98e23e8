/*
 * Feeds literal JSON through the agent's reply readers and compares the filled structs, then runs
 * the body writers the other way and compares the text. Parse turns each reply into a json::Object
 * before a reader sees it. The two update tests keep one struct across a list of replies, so the
 * order of the steps matters: whether a reply counts as a change depends on what the earlier ones
 * left behind.
 */
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "agent/operation.h"
#include "agent/parsed_data.h"
#include "agent/reply_formats.h"
#include "crv_json/json.h"

namespace {

// EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void. On
// bad JSON the test is marked failed, but goes on with whatever ParseObject left in the object.
json::Object Parse(const std::string& text) {
    json::Object o;
    EXPECT_TRUE(json::ParseObject(text, o)) << text;
    return o;
}

TEST(InstallForm, SubRecordRules) {
    struct Case {
        const char* json;
        bool ok;
    };
    // An absent block is accepted, down to the empty object, but a present one must carry its
    // required members: the third case lacks both members that the first game_dir has. A language
    // list of numbers is refused as well.
    const Case cases[] = {
        {R"({"game_dir":{"required_space_info":{"size":5e9,"state":1009},"game_dir":"/g"},"language":{"list":[]}})", true},
        {R"({"eula":true,"tome_path":{"tome_torrent":"t"}})", false},
        {R"({"game_dir":{"default":"/d","dirname":"x"}})", false},
        {R"({"language":{"list":[1,2]}})", false},
        {R"({})", true},
    };
    for (const Case& c : cases) {
        Agent::InstallForm form;
        EXPECT_EQ(Agent::ParseInstallForm(Parse(c.json), &form), c.ok) << c.json;
    }
    Agent::InstallForm form;
    ASSERT_TRUE(Agent::ParseInstallForm(Parse(cases[0].json), &form));
    EXPECT_EQ(form.game_dir.required_space_info.size, 5000000000LL);
    EXPECT_EQ(form.game_dir.game_dir, "/g");
    // The reply does give "/d" as default, yet default_ ends empty, so a refused form must not be
    // read as partly filled.
    ASSERT_FALSE(Agent::ParseInstallForm(Parse(cases[2].json), &form));
    EXPECT_TRUE(form.game_dir.default_.empty());  // reset, then the required member failed
}

TEST(ReplyReaders, NumbersMapsSessionsAndEntries) {
    const json::Object o = Parse(R"({"big":1e10,"frac":12.9,"neg":-3.5,"huge":1e300,
        "details":{"a":"x","b":2},"op":[{"install":"/i","x":1},{"n":3,"t":"/t"},5],
        "s":{"pid":0},"nopid":{"launch_path":"p"}})");
    std::int64_t v = 0;
    ASSERT_TRUE(Agent::ReadJsonInt64(o, "big", &v));
    EXPECT_EQ(v, 10000000000LL);
    // Fractions are cut towards zero: 12.9 gives 12 and -3.5 gives -3. 1e300 is outside the 64-bit
    // range and gives INT64_MIN, where a plain cast would be undefined.
    Agent::ReadJsonInt64(o, "frac", &v);
    EXPECT_EQ(v, 12);
    Agent::ReadJsonInt64(o, "neg", &v);
    EXPECT_EQ(v, -3);
    Agent::ReadJsonInt64(o, "huge", &v);
    EXPECT_EQ(v, INT64_MIN);
    std::map<std::string, std::string> details;
    // False reports that "b" is not a string, but "a" is stored all the same: false does not mean
    // an empty map.
    EXPECT_FALSE(Agent::ReadJsonStringMap(o, "details", &details));
    EXPECT_EQ(details, (std::map<std::string, std::string>{{"a", "x"}}));
    std::vector<std::pair<std::string, std::string>> ops;
    // Entries that do not fit are passed over without failing the list. The second object yields
    // nothing although "t" is a string, because the number "n" stands before it.
    ASSERT_TRUE(Agent::ReadOperationList(o, "op", &ops));
    EXPECT_EQ(ops, (std::vector<std::pair<std::string, std::string>>{{"install", "/i"}}));
    Agent::GameSession session;
    // A pid of 0 still counts as present; only a missing pid fails. Absent launch arguments become
    // one empty string, not an empty list.
    EXPECT_TRUE(Agent::ParseGameSession(Parse(R"({"pid":0})"), &session));
    EXPECT_EQ(session.launch_arguments, std::vector<std::string>{""});
    Agent::GameSession none;
    EXPECT_FALSE(Agent::ParseGameSession(Parse(R"({"launch_path":"p"})"), &none));
}

TEST(GameStatusReply, FreshAndUpdated) {
    Agent::GameStatus fresh;
    ASSERT_TRUE(Agent::ParseGameStatus(Parse("{}"), &fresh));
    EXPECT_EQ(fresh.local_version, "0.0.0.0");
    ASSERT_EQ(fresh.binaries.size(), 1u);
    EXPECT_EQ(fresh.binaries.count(""), 1u);

    struct Case {
        const char* reply;
        bool changed;
    };
    Agent::GameStatus s;
    s.binaries["a"].relative_path = "a.exe";
    s.binaries["b"].relative_path = "b.exe";
    // Each reply is applied to what the previous ones left, so the second is the first again and
    // changes nothing. Values of the wrong type, as in the last one, are ignored.
    const Case steps[] = {
        {R"({"update_method":"patch on demand"})", true},
        {R"({"update_method":"patch on demand"})", false},
        {R"({"update_method":"Patch On Demand"})", true},  // another case is "none"
        {R"({"last_played":5})", true},
        {R"({"binaries":{"a":{"relative_path":"a.exe"}},"binary_launch_path":"App.exe","launch_arguments":["x"]})", true},
        {R"({"paused":"true","playable":"yes"})", false},
    };
    for (const Case& c : steps) EXPECT_EQ(Agent::UpdateGameStatus(Parse(c.reply), &s), c.changed) << c.reply;
    EXPECT_EQ(s.update_method, 2);
    // The size is compared before the lookups below, since operator[] would itself add a missing
    // "" entry.
    EXPECT_EQ(s.binaries.size(), 2u);  // "b" dropped, "" added
    EXPECT_EQ(s.binaries[""].relative_path, "App.exe");
    EXPECT_EQ(s.binaries[""].launch_arguments, std::vector<std::string>{"x"});
}

TEST(ProgressReply, ChangesAndPreviousError) {
    Agent::InstallProgressInfo p;
    struct Case {
        const char* reply;
        bool changed;
        int error;
        int previous;
    };
    // previous_error takes the error held before each call, even when the reply names none: 2600
    // appears there in the second step and is gone in the third, which still reports no change.
    const Case steps[] = {
        {R"({"error":2600,"thresholds":[0.25]})", true, 2600, 0},
        {R"({"error":0,"thresholds":[0.25,0.5]})", true, 0, 2600},
        {R"({"thresholds":[0.25,0.5]})", false, 0, 0},
        {R"({"download_total":[1e10],"time_complete":1.9,"paused":"true"})", true, 0, 0},
    };
    for (const Case& c : steps) {
        EXPECT_EQ(Agent::UpdateInstallProgress(Parse(c.reply), &p), c.changed) << c.reply;
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.previous_error, c.previous);
    }
    EXPECT_EQ(p.download_total, std::vector<std::int64_t>{10000000000LL});
    EXPECT_EQ(p.time_complete, 1);
    EXPECT_FALSE(p.paused);
}

TEST(RequestBodies, AnswersAndRegistration) {
    Agent::LocalRequestInfo fresh;
    std::string body;
    Agent::WriteInstallFormAnswer(body, fresh);
    EXPECT_EQ(body, R"({"tome_torrent":""})");
    Agent::LocalRequestInfo a;
    a.language = "deDE";
    a.languages = {"deDE", "enUS", "deDE"};
    a.eula = true;
    a.finalized = true;
    a.tome_kind = 2;
    Agent::WriteInstallFormAnswer(body, a);
    // The repeated "deDE" is written once, and this tome_kind leaves out the tome_torrent member
    // that the fresh answer had.
    EXPECT_EQ(body, R"({"eula":true,"language":["deDE","enUS"],"finalized":true})");

    // The uid in the given text is replaced where it stands, not appended as a second member. With
    // the flag false, as in the next call, no uid is written.
    EXPECT_TRUE(Agent::WriteRegisterBody(body, "", R"({"install_dir":"/x","uid":"old"})", true, "ostrana"));
    EXPECT_EQ(body, R"({"install_dir":"/x","uid":"ostrana"})");
    EXPECT_TRUE(Agent::WriteRegisterBody(body, "http://u", "", false, "ostrana"));
    EXPECT_EQ(body, R"({"instructions_url":"http://u"})");
    const std::string before = body;
    EXPECT_FALSE(Agent::WriteRegisterBody(body, "", R"({"cut":"too sh)", false, "ostrana"));
    EXPECT_EQ(body, before);
}

// Whatever a value holds, the body stays one object with that value (RFC 8259 section 7 escapes).
TEST(RequestBodies, BuilderEscapesAndKeepsFirstSetOrder) {
    // The tail would close the string and add a uid member if its quotes went out unescaped; the
    // member count of 2 below rules that out.
    const std::string hostile = std::string("a\"b\\c\n") + '\x01' + "\",\"uid\":\"x";
    Agent::ParsedData builder;
    builder.SetString("branch", "one");
    builder.SetString("instructions_patch_url", hostile);
    builder.SetString("branch", "two");
    std::string body;
    builder.Write(body);
    rapidjson::Document d;
    d.Parse(body.c_str());
    ASSERT_FALSE(d.HasParseError()) << body;
    ASSERT_EQ(d.MemberCount(), 2u);
    EXPECT_STREQ(d.MemberBegin()->name.GetString(), "branch");
    EXPECT_STREQ(d["branch"].GetString(), "two");
    EXPECT_EQ(std::string(d["instructions_patch_url"].GetString()), hostile);
    EXPECT_EQ(builder.names, (std::vector<std::string>{"branch", "instructions_patch_url"}));
}

}  // namespace

namespace {

// Only one of the entries survives. Of the repeated name the first link stands, and a name with
// path parts, a link to another host and a missing link are each left out.
TEST(GameList, ProductsWithLinksOnly) {
    std::vector<std::pair<std::string, std::string>> products;
    Agent::ReadGameList(Parse(R"({"ostrana":{"link":"/game/ostrana"},"client":{"link":"/game/client"},"third":5,
        "ostrana":{"link":"/other"},"a/../b":{"link":"/x"},"far":{"link":"http://elsewhere/x"},"nolink":{}})"),
                        &products);
    EXPECT_EQ(products, (std::vector<std::pair<std::string, std::string>>{{"ostrana", "/game/ostrana"}}));
    Agent::ReadGameList(Parse("{}"), &products);
    EXPECT_TRUE(products.empty());
}

}  // namespace
