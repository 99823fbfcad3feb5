/*
 * Pins the message lists and the exceptions that carry their texts. A message's code is its index
 * in its list, so inserting or removing an entry shifts every later code; the length checks and
 * the sampled positions catch that. The exception test then follows a code and its text through a
 * throw and a copy.
 */
#include <gtest/gtest.h>

#include "foundation/Messages.h"
#include "foundation/QuorvaneSDKException.h"
#include "foundation/VLException.h"

namespace {

TEST(Messages, ListsKeepTheirLengths) {
    EXPECT_EQ(sdkMessages.size(), 102u);
    EXPECT_EQ(vlCommonMessages.size(), 38u);
    EXPECT_EQ(apiMessages.size(), 28u);
    EXPECT_EQ(channelMessages.size(), 2u);
}

// One expected text at one index; the pointer lets a single table cover all four lists without
// copying them.
struct Sample {
    const std::vector<std::string>* list;
    std::size_t code;
    const char* text;
};

// Texts are compared character for character, spelling included, so rewording a sampled message
// means changing it here as well. Codes 27 and 29 share one text yet remain separate entries.
TEST(Messages, SampleTextsAreExact) {
    const Sample samples[] = {
        {&sdkMessages, 0, "Given Modbus address was not found in defined blocks of Modbus registers in device."},
        {&sdkMessages, 6, "N/A"},
        {&sdkMessages, 16, "Given index was out of bounds for parameter list."},
        {&sdkMessages, 27, "Slave device in modbus slave device list was a null pointer."},
        {&sdkMessages, 29, "Slave device in modbus slave device list was a null pointer."},
        {&sdkMessages, 37, "Connection label did not have an underscore seperating device ID from session ID."},
        {&sdkMessages, 44, "Attempted to get an unsigned long value from a parameter that is not holding an unsigned long value."},
        {&sdkMessages, 59, "Attempted to recreate Modbus channel was it's thread was running."},
        {&sdkMessages, 101, "Modbus thread channel type is parent gateway."},
        {&vlCommonMessages, 0, "SQLite error upon open to database."},
        {&vlCommonMessages, 12, "Long is larged that maximum integer."},
        {&vlCommonMessages, 18, "Given byte size was invalid."},
        {&vlCommonMessages, 19, ""},
        {&vlCommonMessages, 36, ""},
        {&vlCommonMessages, 37, "Can not convert wchar_t with value larger than 1 byte to char."},
        {&apiMessages, 0, "OK"},
        {&apiMessages, 20, "Tag start address invalid. Tag would be affiliated with modbus registers which aren't configured in the device."},
        {&apiMessages, 21, ""},
        {&apiMessages, 22, ""},
        {&apiMessages, 23, "Given name is in use by another network item under the root node."},
        {&apiMessages, 27, "Given name is in use by another device with same gateway."},
        {&channelMessages, 0, "Modbus channel is OK."},
        {&channelMessages, 1, "Unknown exception occurred."},
    };
    for (const Sample& s : samples) {
        // at() throws on a code past the end, so a shortened list fails the test rather than being
        // read out of bounds.
        EXPECT_EQ(s.list->at(s.code), s.text) << "code " << s.code;
    }
}

TEST(Messages, ExceptionsCarryCodeAndExactText) {
    try {
        // Caught as std::runtime_error, which shows that handlers knowing only the standard base
        // still receive the exact text.
        throw QuorvaneSDKException(25, sdkMessages[25]);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Given device ID was not in the device list.");
    }
    const VLException v(14, vlCommonMessages[14]);
    // The copy must keep both the code and the text, since throwing or catching by value may copy
    // an exception.
    const VLException copy(v);
    EXPECT_EQ(copy.code, 14);
    EXPECT_STREQ(copy.what(), "Given byte index was out of range.");
}

}  // namespace
