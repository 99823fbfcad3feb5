/*
 * Checks the indented JSON text that prettyPrint, prettyText and appendPretty produce. Most tests
 * send a value through the local pretty() helper and compare the exact text, so line breaks,
 * escapes and the final newline all count. Others parse the output back, or hold it against
 * json::serialize, to check numbers and strings without a table of texts. Two tests pass an indent
 * string owned by the caller, which must come back unchanged.
 */
#include "model/PrettyPrint.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace json = boost::json;

namespace {

std::string pretty(const json::value& jv)
{
    std::ostringstream os;
    Common::JSONObject::prettyPrint(os, jv);
    return os.str();
}

}  // namespace

TEST(PrettyPrint, Layout)
{
    // An empty container still takes an opening line, an empty line and a closing line.
    // 18446744073709551615 is the largest 64-bit unsigned value, which a detour through int64 or
    // double would change.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"portHTTP":80})", "{\n    \"portHTTP\" : 80\n}\n"},
        {R"({"children":{"webServerThread":{"self":{"ipAddress":"0.0.0.0","portHTTPS":443}}}})",
         "{\n"
         "    \"children\" : {\n"
         "        \"webServerThread\" : {\n"
         "            \"self\" : {\n"
         "                \"ipAddress\" : \"0.0.0.0\",\n"
         "                \"portHTTPS\" : 443\n"
         "            }\n"
         "        }\n"
         "    }\n"
         "}\n"},
        {R"({})", "{\n\n}\n"},
        {R"({"list":[]})", "{\n    \"list\" : [\n\n    ]\n}\n"},
        {R"([1,2])", "[\n    1,\n    2\n]\n"},
        {R"([[],{}])", "[\n    [\n\n    ],\n    {\n\n    }\n]\n"},
        {R"(true)", "true\n"},
        {R"(null)", "null\n"},
        {R"(-5)", "-5\n"},
        {R"(18446744073709551615)", "18446744073709551615\n"},
        {R"("a\"b\nc\\")", "\"a\\\"b\\nc\\\\\"\n"},
        {R"({"k\"ey":"v"})", "{\n    \"k\\\"ey\" : \"v\"\n}\n"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(pretty(json::parse(in)), out) << in;
}

TEST(PrettyPrint, RealsAreShortestRoundTrip)
{
    // Whole reals lose their fraction, 2.0 becoming 2, but negative zero stays -0.0 because an
    // integer zero has no sign to carry.
    const std::vector<std::pair<double, const char*>> cases = {
        {0.1, "0.1\n"},       {3.14159265, "3.14159265\n"}, {1234567.0, "1234567\n"}, {2.0, "2\n"},
        {0.00001, "1e-05\n"}, {1234567.891, "1234567.891\n"}, {-0.0, "-0.0\n"},     {1e300, "1e+300\n"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(pretty(json::value(value)), text) << value;

    for (double d : {0.1, 1.0 / 3.0, 1234567.891, 5e-324, 1.7976931348623157e308, -2.5e-10, 12345678901234567890.0,
                     1.2345678901234568e22, static_cast<double>(0.1f), -0.0}) {
        const json::value back = json::parse(pretty(json::value(d)));
        ASSERT_TRUE(back.is_number()) << d;
        // A real printed without a fraction parses as an integer kind, so the number is converted
        // instead of being taken as a double.
        const double read = back.to_number<double>();
        EXPECT_EQ(read, d) << pretty(json::value(d));
        // -0.0 == 0.0 holds, so the comparison above would miss a lost sign.
        EXPECT_EQ(std::signbit(read), std::signbit(d)) << d;
    }
}

TEST(PrettyPrint, NonFiniteRealsAreWrittenAsNull)
{
    EXPECT_EQ(pretty(json::parse("[1e400]")), "[\n    null\n]\n");
    EXPECT_EQ(pretty(json::value(std::nan(""))), "null\n");
}

TEST(PrettyPrint, SharesTheCallersIndentation)
{
    std::string indent = "    ";
    std::ostringstream os;
    Common::JSONObject::prettyPrint(os, json::parse(R"({"a":1})"), &indent);
    // The caller has already written up to the brace, so the first line gets no indent and no
    // newline ends the text; the member stands at 4 + 4 = 8 spaces.
    EXPECT_EQ(os.str(), "{\n        \"a\" : 1\n    }");
    EXPECT_EQ(indent, "    ");
}

// Keys and texts are escaped exactly as the compact serializer escapes them, whatever the byte.
TEST(PrettyPrint, StringsAreEscapedAsTheCompactSerializerDoes)
{
    std::string every;
    // The counter is an int because an unsigned char would wrap at 255 and never end the loop.
    for (int c = 0; c < 256; ++c)
        every += static_cast<char>(c);
    for (const std::string& text : {every, std::string("plain"), std::string(), std::string("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC")}) {
        const json::value value(text);
        EXPECT_EQ(pretty(value), json::serialize(value) + "\n");
        json::object keyed;
        keyed[text] = 1;
        EXPECT_EQ(pretty(keyed), "{\n    " + json::serialize(value) + " : 1\n}\n");
    }
}

TEST(PrettyPrint, PiecesAtAnIndentMakeTheWholeText)
{
    const json::value inner = json::parse(R"({"a":[1,{"b":null}]})");
    json::value whole = json::parse(R"({"list":[0]})");
    whole.as_object()["list"].as_array()[0] = inner;
    // The element lies two levels deep, in the object and then the list, hence 2 * 4 = 8 spaces.
    std::string indent = "        ";
    std::string piece;
    Common::JSONObject::appendPretty(piece, inner, indent);
    EXPECT_EQ(indent, "        ");
    EXPECT_EQ(Common::JSONObject::prettyText(whole), "{\n    \"list\" : [\n        " + piece + "\n    ]\n}\n");
    EXPECT_EQ(Common::JSONObject::prettyText(whole), pretty(whole));
}
