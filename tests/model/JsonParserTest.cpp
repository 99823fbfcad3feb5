/*
 * Holds the project's JSON parser to two promises: reals are read as the nearest double, and
 * everything else, errors included, matches Boost.JSON. Doubles are turned into text and read
 * back, with std::from_chars or the original bits as the reference. Documents are also fed in
 * small pieces, where the calls must run write, finish, release, and reset before the parser is
 * used again.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <charconv>
#include <cstring>
#include <random>
#include <string>

#include "model/JsonParser.h"
#include "model/PrettyPrint.h"

namespace json = boost::json;
using Common::JSONObject::JsonParser;
using Common::JSONObject::parseJson;

namespace {

// Without a precision argument, to_chars gives the fewest digits that still identify the double.
// It adds no terminating zero, so the end pointer sets the length.
std::string shortest(double d)
{
    char buffer[64];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, d).ptr);
}

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal, and shows a difference of
// a single step.
std::uint64_t bits(double d)
{
    std::uint64_t b = 0;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// The piece size must be above zero or the loop would not advance. substr shortens the last piece
// to what is left, and finish tells the parser that no more input follows before the value is
// released.
json::value parsedInPieces(std::string_view text, std::size_t piece)
{
    JsonParser parser;
    boost::system::error_code ec;
    for (std::size_t at = 0; at < text.size() && !ec; at += piece)
        parser.write(text.substr(at, piece), ec);
    EXPECT_FALSE(ec) << ec.message();
    parser.finish(ec);
    EXPECT_FALSE(ec) << ec.message();
    return parser.release();
}

}  // namespace

// A saved project writes each real in its shortest form; reading that text must give the same
// double back, or every load and save moves the value by a step.
TEST(JsonParser, EveryRealWrittenInItsShortestFormReadsBackAsTheSameDouble)
{
    // The fixed seed gives the same sequence on each run, so a failure can be reproduced.
    std::mt19937_64 random(20261219);
    int exactHere = 0;
    int offByBoost = 0;
    for (int i = 0; i < 200000; ++i) {
        double d = 0;
        const std::uint64_t b = random();
        std::memcpy(&d, &b, sizeof d);
        // Random bits with all exponent bits set are infinity or NaN, which JSON cannot express.
        // That is about 1 pattern in 2048, or roughly 100 of the 200000, far from the lower bound
        // checked at the end.
        if (!std::isfinite(d))
            continue;
        const std::string text = shortest(d);
        boost::system::error_code ec;
        const json::value read = parseJson(text, ec);
        ASSERT_FALSE(ec) << text;
        // Whole values come back as integers when they fit one, as the readers expect.
        ASSERT_EQ(bits(read.to_number<double>()), bits(d)) << text;
        ++exactHere;
        if (bits(json::parse(text).to_number<double>()) != bits(d))
            ++offByBoost;
    }
    // The case this parser exists for is common, not contrived.
    EXPECT_GT(offByBoost, 0);
    EXPECT_GT(exactHere, 190000);
}

TEST(JsonParser, ReadsLongAndSplitNumbersAsTheNearestDouble)
{
    const std::string huge =
        "123499999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
        "999999999999999567.891";
    // These cover more digits than a double can hold, the smallest normal and subnormal doubles,
    // and negative zero.
    for (const std::string& text : {huge, std::string("1.2350000000000001e+110"), std::string("2.2250738585072014e-308"),
                                    std::string("0.30000000000000004"), std::string("-0.0"), std::string("5e-324")}) {
        SCOPED_TRACE(text);
        double expected = 0;
        std::from_chars(text.data(), text.data() + text.size(), expected);
        // The number appears twice so that digits left over from the first would spoil the second.
        const std::string document = "{\"value\" : [" + text + ", " + text + "]}";
        // Pieces of 1 and 7 characters cut through the numbers, so digits must be carried from one
        // write to the next.
        for (const std::size_t piece : {document.size(), std::size_t{1}, std::size_t{7}}) {
            const json::value read = parsedInPieces(document, piece);
            for (const json::value& v : read.at("value").as_array())
                EXPECT_EQ(bits(v.as_double()), bits(expected)) << "pieces of " << piece;
        }
    }
    // Beyond a double's range the reading stays the parser's own, as before.
    boost::system::error_code ec;
    EXPECT_EQ(parseJson("1e400", ec), json::parse("1e400"));
}

TEST(JsonParser, ReadsEverythingElseAsBoostJsonDoes)
{
    const std::string document =
        R"({"a" : [1, -2, 18446744073709551615, -9223372036854775808, true, false, null], "b" : {"c" : "t\u00e9xt\n"},)"
        R"( "d" : [], "e" : {}, "f" : 1.5})";
    boost::system::error_code ec;
    EXPECT_EQ(parseJson(document, ec), json::parse(document));
    EXPECT_FALSE(ec);
    EXPECT_EQ(parsedInPieces(document, 3), json::parse(document));
    EXPECT_TRUE(parseJson(document, ec).at("a").as_array().at(2).is_uint64());

    struct Refused {
        const char* name;
        std::string text;
    };
    // The last row is one level deeper than Boost.JSON's default limit of 32.
    const Refused refused[] = {
        {"text after the document", "{} x"},
        {"incomplete", R"({"a" : )"},
        {"empty", ""},
        {"comment", "[1] // no"},
        {"trailing comma", "[1,]"},
        {"invalid UTF-8", "[\"\xff\"]"},
        {"deeper than 32 levels", std::string(33, '[') + std::string(33, ']')},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        boost::system::error_code mine;
        boost::system::error_code theirs;
        EXPECT_TRUE(parseJson(r.text, mine).is_null());
        json::parse(r.text, theirs);
        EXPECT_TRUE(mine);
        // Error codes compare by number and category, so failing for a different reason does not
        // pass.
        EXPECT_EQ(mine, theirs);
    }

    // A parser read once and reset reads the next document afresh; an incomplete one is not
    // released.
    JsonParser parser;
    parser.write("[1, 2", ec);
    EXPECT_THROW(parser.release(), boost::system::system_error);
    parser.reset();
    // The closing bracket completes the document, so release succeeds without a call to finish.
    parser.write("[3]", ec);
    EXPECT_EQ(parser.release(), json::parse("[3]"));
}
