/*
 * Checks the HTTP helpers below the router: the URI glob, the letter-case-blind comparison, header
 * lookup and the reply writer. The first three are plain calls on values. The replies go to a
 * FakeConnection, which appends what is sent to one string, so they can be compared byte for byte
 * and the string has to be cleared between two of them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/web/FakeConnection.h"
#include "web/mongoose/Connection.h"

namespace {

TEST(Http, MatchIsAWholeStringGlobWithoutSlashes)
{
    struct Case {
        std::string str;
        std::string pattern;
        bool matches;
        std::vector<std::string> caps;
    };
    const std::vector<Case> cases = {
        {"/api/network", "/api/network", true, {}},
        {"/api/network/", "/api/network", false, {}},
        {"/api/networkX", "/api/network", false, {}},
        {"/api/Network", "/api/network", false, {}},
        {"/api/network/12", "/api/network/*", true, {"12"}},
        {"/api/network/", "/api/network/*", true, {""}},
        {"/api/network/12/x", "/api/network/*", false, {}},
        {"/api/network", "/api/network/*", false, {}},
        {"/api/", "/api/*", true, {""}},
        {"/api/abc", "/api/*", true, {"abc"}},
        {"/api/abc/def", "/api/*", false, {}},
        {"/api", "/api/*", false, {}},
        {"/ap", "/api/*", false, {}},
        {"/api/version", "/api/devices/*/registerList", false, {}},
        {"/api/devices/7/registerList", "/api/devices/*/registerList", true, {"7"}},
        {"/api/devices/7/registerListSession", "/api/devices/*/registerList", false, {}},
        {"/api/devices//registerList", "/api/devices/*/registerList", true, {""}},
        {"/api/devices/a/b/registerList", "/api/devices/*/registerList", false, {}},
        // Several stars, backtracking inside one segment.
        {"abcbcd", "a*c*d", true, {"b", "bc"}},
        {"abab/x", "*b/*", true, {"aba", "x"}},
        {"ab", "*b*", true, {"a", ""}},
        {"ab", "a**b", true, {"", ""}},
        {"", "*", true, {""}},
        {"", "", true, {}},
        {"/", "*", false, {}},
        {"x", "", false, {}},
        {"a?c", "a?c", true, {}},
        {"abc", "a?c", false, {}},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*c", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string_view> caps;
        EXPECT_EQ(Mongoose::match(c.str, c.pattern, &caps), c.matches) << c.str << " ~ " << c.pattern;
        // The capture list is optional, and leaving it out must not change the verdict.
        EXPECT_EQ(Mongoose::match(c.str, c.pattern), c.matches) << c.str << " ~ " << c.pattern;
        // "/api/network/12/x" fits its pattern up to the last slash, so a star's text found on the
        // way must not stay in the list after a failure.
        if (c.matches)
            EXPECT_EQ(std::vector<std::string>(caps.begin(), caps.end()), c.caps) << c.str << " ~ " << c.pattern;
        else
            EXPECT_TRUE(caps.empty()) << c.str << " ~ " << c.pattern;
    }
}

TEST(Http, NcasecmpComparesAsStrncasecmp)
{
    struct Case {
        std::string a;
        std::string b;
        std::size_t n;
        int sign;
    };
    // The "[" and "@" rows pair characters that lie 32 apart, as upper and lower case letters do,
    // so folding by that bit alone would wrongly call them equal.
    const std::vector<Case> cases = {
        {"GET", "get", 3, 0},     {"Get", "get", 3, 0},     {"GETS", "get", 3, 0}, {"GETS", "get", 4, 1},
        {"GE", "get", 3, -1},     {"put", "get", 3, 1},     {"", "", 5, 0},        {"abc", "abd", 2, 0},
        {"abc", "ABD", 3, -1},    {"", "get", 0, 0},        {"[", "{", 1, -1},     {"@", "`", 1, -1},
    };
    for (const Case& c : cases) {
        const int r = Mongoose::ncasecmp(c.a, c.b, c.n);
        // Only the sign of the result is fixed, so it is reduced to -1, 0 or 1 before the
        // comparison.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b << " over " << c.n;
    }
}

TEST(Http, HeaderLookupIgnoresLetterCase)
{
    Mongoose::HttpMessage hm;
    hm.headers = {{"Content-Length", "3"}, {"sec-websocket-key", "k1"}, {"Sec-WebSocket-Key", "k2"}};
    ASSERT_NE(hm.header("Sec-WebSocket-Key"), nullptr);
    // The name occurs twice in different letter case; the first one in the list wins.
    EXPECT_EQ(*hm.header("Sec-WebSocket-Key"), "k1");
    EXPECT_EQ(*hm.header("CONTENT-LENGTH"), "3");
    // Names must agree in length too: neither a prefix nor a longer name finds the header.
    EXPECT_EQ(hm.header("Content-Len"), nullptr);
    EXPECT_EQ(hm.header("Content-Lengths"), nullptr);
}

TEST(Http, ReplyCarriesStatusLineLengthAndBodyOnly)
{
    qvtest::FakeConnection c(1);
    Mongoose::httpReply(c, 200, "", R"({"code":0,"message":"OK"})");
    EXPECT_EQ(c.sent, "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n{\"code\":0,\"message\":\"OK\"}");
    c.sent.clear();
    // Extra headers bring their own line end and go between the status line and Content-Length.
    Mongoose::httpReply(c, 307, "Location: https://0.0.0.0:443\r\n", "");
    EXPECT_EQ(c.sent, "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://0.0.0.0:443\r\nContent-Length: 0\r\n\r\n");
    c.sent.clear();
    Mongoose::httpReply(c, 405, "", "x");
    EXPECT_EQ(c.sent, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 1\r\n\r\nx");
    c.sent.clear();
    Mongoose::httpReply(c, 426, "", "WS upgrade expected\n");
    EXPECT_EQ(c.sent.substr(0, c.sent.find("\r\n")), "HTTP/1.1 426 Upgrade Required");
}

}  // namespace
