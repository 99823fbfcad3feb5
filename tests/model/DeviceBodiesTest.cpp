/*
 * Feeds literal JSON bodies to the readers for typed values, register blocks, register lists and
 * tags, then writes the results back to text. Refused bodies sit in tables beside the short
 * outcome text that the thrown error is turned into, so a row pins which check fires as well as
 * the failure. Accepted bodies are read again to compare exact values, and the writers are held to
 * a fixed key order and number format. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/MappingConfig.h"
#include "model/ModbusBlockList.h"
#include "model/RegisterList.h"
#include "model/TagConfig.h"
#include "model/TypedValue.h"
#include "tests/model/JsonOutcome.h"

namespace json = boost::json;
using namespace Common::JSONObject::HTTPMessage;
using Mbus::Slave::Device::RegisterType;
using Mbus::Slave::Device::Tag::DataType;
using qvtest::keys;
using qvtest::readOutcome;

namespace {

// Both members point at string literals, so a row owns nothing. The expected text is compared with
// a std::string, which compares characters rather than pointers.
struct Case {
    const char* body;
    const char* expected;
};

// For bodies that must be accepted: a refusal is not turned into outcome text here but escapes as
// an exception and fails the calling test.
TypedValue readTyped(const char* text)
{
    return json::value_to<TypedValue>(json::parse(text));
}

// The serializer adds no whitespace, so callers can compare the result character for character.
std::string writeTyped(const TypedValue& v)
{
    return json::serialize(json::value_from(v));
}

}  // namespace

TEST(TypedValueReader, AcceptsAndRefusesValues)
{
    // Types 1 to 6 take JSON numbers that must convert without loss: 255.0 fits type 2, while 1.5
    // fails for type 5 and 128 is one too many for type 1. Types 7 and 8 take decimal text, so a
    // bare 5 is "not a string". The lexical cast would accept a minus sign for an unsigned type
    // and wrap the value, so for type 8 both "-1" and "-0" must end in a separate error, code 74.
    // 1e39 is beyond a float's maximum of about 3.4e38, and 1e400 is beyond a double's.
    const std::vector<Case> cases = {
        {R"({"type":0,"value":false})", "ok"},
        {R"({"type":0,"value":0})", "bool required"},
        {R"({"type":1,"value":127})", "ok"},
        {R"({"type":1,"value":128})", "conversion"},
        {R"({"type":1,"value":-128})", "ok"},
        {R"({"type":2,"value":255.0})", "ok"},
        {R"({"type":2,"value":-1})", "conversion"},
        {R"({"type":3,"value":-32768})", "ok"},
        {R"({"type":3,"value":-32769})", "conversion"},
        {R"({"type":4,"value":65536})", "conversion"},
        {R"({"type":5,"value":2147483647})", "ok"},
        {R"({"type":5,"value":1.5})", "conversion"},
        {R"({"type":6,"value":4294967295})", "ok"},
        {R"({"type":6,"value":4294967296})", "conversion"},
        {R"({"type":6,"value":"5"})", "conversion"},
        {R"({"type":7,"value":"-9223372036854775808"})", "ok"},
        {R"({"type":7,"value":"9223372036854775807"})", "ok"},
        {R"({"type":7,"value":"9223372036854775808"})", "lexical"},
        {R"({"type":7,"value":"-9223372036854775809"})", "lexical"},
        {R"({"type":7,"value":"+5"})", "ok"},
        {R"({"type":7,"value":""})", "lexical"},
        {R"({"type":7,"value":" 5"})", "lexical"},
        {R"({"type":7,"value":"5x"})", "lexical"},
        {R"({"type":7,"value":5})", "not a string"},
        {R"({"type":8,"value":"18446744073709551615"})", "ok"},
        {R"({"type":8,"value":"18446744073709551616"})", "lexical"},
        {R"({"type":8,"value":"-0"})", "sdk74"},
        {R"({"type":8,"value":"-1"})", "sdk74"},
        {R"({"type":8,"value":"+7"})", "ok"},
        {R"({"type":8,"value":""})", "lexical"},
        {R"({"type":8,"value":7})", "not a string"},
        {R"({"type":9,"value":0.1})", "ok"},
        {R"({"type":9,"value":3})", "ok"},
        {R"({"type":9,"value":1e39})", "conversion"},
        {R"({"type":9,"value":1e400})", "conversion"},
        {R"({"type":9,"value":null})", "conversion"},
        {R"({"type":10,"value":-1e400})", "conversion"},
        {R"({"type":10,"value":18446744073709551615})", "ok"},
        {R"({"type":11,"value":1})", "sdk41"},
        {R"({"type":-1,"value":1})", "sdk41"},
        {R"({"type":"1","value":1})", "conversion"},
        {R"({"type":1})", "out of range"},
        {R"({"value":1})", "out of range"},
        {R"({"Type":1,"value":1})", "out of range"},
        {R"([1])", "not an object"},
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed body identifies the row that
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(readOutcome<TypedValue>(c.body), c.expected) << c.body;
}

TEST(TypedValueReader, ReadsTheExactValue)
{
    // The limits show that the text does not pass through a double on the way in. With 53 bits of
    // precision, a double would round 18446744073709551615 up to 2^64, which no longer fits.
    EXPECT_EQ(std::get<TypedValueInt64>(readTyped(R"({"type":7,"value":"-9223372036854775808"})")).value,
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(std::get<TypedValueUInt64>(readTyped(R"({"type":8,"value":"18446744073709551615"})")).value,
              std::numeric_limits<std::uint64_t>::max());
    // The expected value is the float 0.1f because narrowing 0.1 gives a number slightly different
    // from the double 0.1.
    EXPECT_EQ(std::get<TypedValueFloat>(readTyped(R"({"type":9,"value":0.1})")).value, 0.1f);
    EXPECT_EQ(std::get<TypedValueUInt8>(readTyped(R"({"type":2,"value":255.0})")).value, 255);
    // The value stands before its type here. The reader must look the keys up by name, since it
    // needs the type before it can interpret the value.
    const TypedValue v = readTyped(R"({"value":-3,"type":3})");
    // The position of the chosen alternative matches the type number in the body, 3 for a 16-bit
    // signed value. Reordering the variant's alternatives would break this.
    EXPECT_EQ(v.index(), 3u);
    EXPECT_EQ(getDataType(v), DataType::int16);
}

TEST(TypedValueWriter, WritesEveryType)
{
    // Each pair is an input body and the text expected after reading and writing it. Spelling is
    // normalised on the way: 255.0 becomes 255, "+5" becomes "5" and "-007" becomes "-7", while
    // 64-bit integers stay strings. Boost.JSON writes doubles in exponent form, hence 1E-1 for
    // 0.1.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"type":0,"value":true})", R"({"type":0,"value":true})"},
        {R"({"type":1,"value":-128})", R"({"type":1,"value":-128})"},
        {R"({"type":2,"value":255.0})", R"({"type":2,"value":255})"},
        {R"({"type":6,"value":4294967295})", R"({"type":6,"value":4294967295})"},
        {R"({"type":7,"value":"-9223372036854775808"})", R"({"type":7,"value":"-9223372036854775808"})"},
        {R"({"type":7,"value":"+5"})", R"({"type":7,"value":"5"})"},
        {R"({"type":7,"value":"-007"})", R"({"type":7,"value":"-7"})"},
        {R"({"type":8,"value":"+7"})", R"({"type":8,"value":"7"})"},
        {R"({"type":8,"value":"18446744073709551615"})", R"({"type":8,"value":"18446744073709551615"})"},
        {R"({"type":10,"value":0.1})", R"({"type":10,"value":1E-1})"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(writeTyped(readTyped(in)), out) << in;

    // Unsigned types are written as unsigned JSON integers, signed ones as signed.
    EXPECT_TRUE(json::value_from(readTyped(R"({"type":4,"value":5})")).at("value").is_uint64());
    // A plain 5 is parsed as a signed integer in both bodies, so the unsigned kind checked above
    // has to come from the writer's own type and not from the input.
    EXPECT_TRUE(json::value_from(readTyped(R"({"type":5,"value":5})")).at("value").is_int64());

    // A float is widened to double on the way out.
    EXPECT_EQ(json::value_from(readTyped(R"({"type":9,"value":0.1})")).at("value").as_double(),
              static_cast<double>(0.1f));
}

// JSON has no notation for infinity or NaN, so the writer has to substitute something that still
// parses.
TEST(TypedValueWriter, NonFiniteRealsAreWrittenAsNull)
{
    // The values are built directly because the reader refuses numbers such as 1e400 and would not
    // deliver an infinity. Each is wrapped in TypedValue so that the braced list has a single
    // element type to iterate over.
    for (const TypedValue& v : {TypedValue(TypedValueFloat{DataType::float32, std::numeric_limits<float>::infinity()}),
                                TypedValue(TypedValueFloat{DataType::float32, std::numeric_limits<float>::quiet_NaN()}),
                                TypedValue(TypedValueDouble{DataType::float64, -std::numeric_limits<double>::infinity()}),
                                TypedValue(TypedValueDouble{DataType::float64, std::numeric_limits<double>::quiet_NaN()})}) {
        const std::string text = writeTyped(v);
        // Comparing from the value key to the end leaves out the type number, so one expectation
        // serves both float32 and float64. It also requires the value to be the last member.
        EXPECT_EQ(text.substr(text.find("\"value\"")), R"("value":null})");
        // What is written is valid JSON, and it does not read back as a number.
        EXPECT_EQ(readOutcome<TypedValue>(text.c_str()), "conversion");
    }
}

TEST(BlockReader, AcceptsAndRefusesBlocks)
{
    // The reader checks that the four keys exist, that the numbers convert, and that registerType
    // lies between 0 and 3. It sets no limits on the other numbers: the second row has a negative
    // address, count and overlap and is still accepted. The last row uses the key startingAddress,
    // which belongs to register lists and tags; a block is keyed by startAddress.
    const std::vector<Case> cases = {
        {R"({"startAddress":1,"numberOfRegisters":10,"registerType":3,"overlap":0})", "ok"},
        {R"({"overlap":-2,"registerType":0,"numberOfRegisters":-1,"startAddress":-5})", "ok"},
        {R"({"startAddress":1,"numberOfRegisters":10,"registerType":4,"overlap":0})", "sdk52"},
        {R"({"startAddress":1,"numberOfRegisters":10,"registerType":-1,"overlap":0})", "sdk52"},
        {R"({"startAddress":1.5,"numberOfRegisters":10,"registerType":3,"overlap":0})", "conversion"},
        {R"({"startAddress":1,"numberOfRegisters":10,"registerType":3})", "out of range"},
        {R"({"startingAddress":1,"numberOfRegisters":10,"registerType":3,"overlap":0})", "out of range"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readOutcome<Mbus::Slave::Device::Mapping::Block>(c.body), c.expected) << c.body;
}

TEST(ModbusBlockList, ReadsAndWritesInKeyOrder)
{
    // The prefixes come first and in reverse, so the order checked after writing cannot have been
    // carried over from the input.
    const char* body = R"({"prefixHolding":4,"prefixAnalogInput":3,"prefixDiscreteInput":1,"prefixCoil":0,)"
                       R"("modbusBlockList":[{"startAddress":1,"numberOfRegisters":10,"registerType":3,"overlap":0},)"
                       R"({"startAddress":5,"numberOfRegisters":10,"registerType":3,"overlap":12}]})";
    const auto list = json::value_to<ModbusBlockList>(json::parse(body));
    // ASSERT ends the test when the size is wrong, because indexing a shorter vector below would
    // be undefined behaviour.
    ASSERT_EQ(list.modbusBlockList.size(), 2u);
    EXPECT_EQ(list.modbusBlockList[1].overlap, 12);
    EXPECT_EQ(list.prefixHolding, 4);
    const auto written = json::value_from(list);
    EXPECT_EQ(keys(written), "modbusBlockList,prefixCoil,prefixDiscreteInput,prefixAnalogInput,prefixHolding");
    EXPECT_EQ(keys(written.at("modbusBlockList").at(0)), "startAddress,numberOfRegisters,registerType,overlap");
    // A default-constructed list has zero prefixes, and its empty block list is written as []
    // instead of being left out.
    EXPECT_EQ(json::serialize(json::value_from(ModbusBlockList{})),
              R"({"modbusBlockList":[],"prefixCoil":0,"prefixDiscreteInput":0,"prefixAnalogInput":0,"prefixHolding":0})");

    // The block list is required even when a prefix is present, unlike an empty list, which only
    // has to be written as [].
    EXPECT_EQ(readOutcome<ModbusBlockList>(R"({"prefixCoil":0})"), "out of range");
    // The list is read before the prefixes, so its failure shows first.
    EXPECT_EQ(readOutcome<ModbusBlockList>(R"({"modbusBlockList":{}})"), "array required");
}

// The body of a register list request is a bare array, not an object with a named list as in the
// other bodies here.
TEST(RegisterList, ReadsTheArrayBody)
{
    // The second element has its keys in another order and the largest 64-bit address, which must
    // arrive unrounded.
    const auto lists = readRegisterListArray(
        json::parse(R"([{"startingAddress":400001,"registerType":3,"values":[0,65535]},)"
                    R"({"values":[],"registerType":1,"startingAddress":18446744073709551615}])"));
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].values, (std::vector<std::uint16_t>{0, 65535}));
    EXPECT_EQ(lists[1].startingAddress, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(lists[1].registerType, RegisterType::coil);
    EXPECT_TRUE(readRegisterListArray(json::parse("[]")).empty());

    // Register values are 16 bits wide, so 65536 and -1 both fail to convert. The address
    // 1.8446744073709552e19 is exactly 2^64, one more than the largest address accepted above. A
    // single object is refused even if it would be a valid element.
    const std::vector<Case> cases = {
        {R"({"startingAddress":400001,"registerType":3,"values":[1]})", "array required"},
        {R"([{"startingAddress":400001,"registerType":3,"values":[65536]}])", "conversion"},
        {R"([{"startingAddress":400001,"registerType":3,"values":[-1]}])", "conversion"},
        {R"([{"startingAddress":400001,"registerType":4,"values":[]}])", "sdk52"},
        {R"([{"startingAddress":-1,"registerType":3,"values":[]}])", "conversion"},
        {R"([{"startingAddress":1.8446744073709552e19,"registerType":3,"values":[]}])", "conversion"},
        {R"([{"startingAddress":400001,"registerType":3,"values":1}])", "array required"},
        {R"([{"startingAddress":400001,"registerType":3}])", "out of range"},
        {R"([5])", "not an object"},
    };
    // The reader is a plain function and not a value_to conversion, so it goes through outcome
    // with a lambda instead of readOutcome. Parsing happens inside the lambda too, which puts a
    // syntax error into the outcome text.
    for (const Case& c : cases)
        EXPECT_EQ(qvtest::outcome([&] { (void)readRegisterListArray(json::parse(c.body)); }), c.expected) << c.body;

    EXPECT_EQ(json::serialize(json::value_from(lists[0])),
              R"({"startingAddress":400001,"registerType":3,"values":[0,65535]})");
}

TEST(TagBodies, ReadPostedAndChangedTags)
{
    // The data type of the initial value is the tag list's to check, not the reader's.
    const auto posted = json::value_to<TagConfigList>(json::parse(
        R"({"tagConfigList":[{"name":"t","dataType":5,"startingAddress":400001,"initialValue":{"type":9,"value":1.5}}]})"));
    ASSERT_EQ(posted.tagConfigList.size(), 1u);
    // The tag says int32 while its initial value is a float32. Both must be kept as sent, so that
    // the mismatch is still visible to whoever checks it.
    EXPECT_EQ(posted.tagConfigList[0].dataType, DataType::int32);
    EXPECT_EQ(getDataType(posted.tagConfigList[0].initialValue), DataType::float32);

    // A tag's dataType of 11 is refused with code 52, whereas 11 as the type of a typed value
    // gives code 41. The two numbers go through different checks although they name the same set
    // of types.
    const std::vector<Case> postCases = {
        {R"({"tagConfigList":[{"name":"t","dataType":11,"startingAddress":1,"initialValue":{"type":0,"value":true}}]})", "sdk52"},
        {R"({"tagConfigList":[{"name":"t","dataType":0,"startingAddress":1}]})", "out of range"},
        {R"({"tagConfigList":[{"name":"t","dataType":0,"startingAddress":"1","initialValue":{"type":0,"value":true}}]})", "conversion"},
        {R"({"tagConfigList":{}})", "array required"},
    };
    for (const Case& c : postCases)
        EXPECT_EQ(readOutcome<TagConfigList>(c.body), c.expected) << c.body;

    // A PUT element is complete without the two computed keys.
    const auto changed = json::value_to<TagConfigWithIDList>(json::parse(
        R"({"tagConfigWithIDList":[{"id":3,"name":"t","dataType":0,"startingAddress":1,"initialValue":{"type":0,"value":true},)"
        R"("endingAddress":99,"isAddressInvalid":true}]})"));
    ASSERT_EQ(changed.tagConfigWithIDList.size(), 1u);
    // The body sends 99 and true for the computed keys, yet the fields keep their defaults of 0
    // and false: a client cannot set them. The id, by contrast, is required, as the last check
    // shows.
    EXPECT_EQ(changed.tagConfigWithIDList[0].id, 3);
    EXPECT_EQ(changed.tagConfigWithIDList[0].endingAddress, 0u);
    EXPECT_FALSE(changed.tagConfigWithIDList[0].isAddressInvalid);
    EXPECT_EQ(readOutcome<TagConfigWithIDList>(
                  R"({"tagConfigWithIDList":[{"name":"t","dataType":0,"startingAddress":1,"initialValue":{"type":0,"value":true}}]})"),
              "out of range");
}

TEST(TagBodies, WritesConfiguredTagsInKeyOrder)
{
    // The members are filled by position, so a change in their declared order breaks this line. A
    // 64-bit value takes four 16-bit registers, which is why 400010 ends at 400013.
    TagConfigWithID tag{7, "level", DataType::uint64, 400010, 400013, true, TypedValueUInt64{DataType::uint64, 42}};
    const auto written = json::value_from(tag);
    // The two computed keys are ignored on reading but are written, so a client sees them in
    // replies.
    EXPECT_EQ(keys(written), "id,name,dataType,startingAddress,endingAddress,isAddressInvalid,initialValue");
    EXPECT_EQ(json::serialize(written),
              R"({"id":7,"name":"level","dataType":8,"startingAddress":400010,"endingAddress":400013,)"
              R"("isAddressInvalid":true,"initialValue":{"type":8,"value":"42"}})");
    EXPECT_EQ(json::serialize(json::value_from(TagConfigWithIDList{})), R"({"tagConfigWithIDList":[]})");

    // The value of 43 differs from the configured 42, but only the keys are compared here. The
    // nested config must have the same layout as a tag written on its own.
    const auto pair = json::value_from(TagConfigValuePair{tag, TypedValueUInt64{DataType::uint64, 43}});
    EXPECT_EQ(keys(pair), "config,value");
    EXPECT_EQ(keys(pair.at("config")), "id,name,dataType,startingAddress,endingAddress,isAddressInvalid,initialValue");
}

TEST(TagBodies, ReadsTagValuesAndIdentifiers)
{
    // The value comes before the id, so this also covers lookup by name.
    const auto values = json::value_to<TagIDValuePairList>(
        json::parse(R"({"tagValueList":[{"value":{"type":3,"value":-2},"id":4}]})"));
    ASSERT_EQ(values.tagValueList.size(), 1u);
    EXPECT_EQ(values.tagValueList[0].id, 4);
    EXPECT_EQ(std::get<TypedValueInt16>(values.tagValueList[0].value).value, -2);
    EXPECT_EQ(readOutcome<TagIDValuePairList>(R"({"tagValueList":[{"id":4}]})"), "out of range");

    // 4.0 is accepted as an id because it converts to an integer without loss. The text "3" is
    // refused below, since numeric strings are not converted.
    EXPECT_EQ(readTagIdList(json::parse(R"({"idList":[3,4.0]})")), (TagIdList{3, 4}));
    EXPECT_EQ(qvtest::outcome([] { (void)readTagIdList(json::parse(R"({"idList":["3"]})")); }), "conversion");
    EXPECT_EQ(qvtest::outcome([] { (void)readTagIdList(json::parse(R"({"idList":3})")); }), "array required");
    EXPECT_EQ(qvtest::outcome([] { (void)readTagIdList(json::parse(R"([3])")); }), "not an object");
}
