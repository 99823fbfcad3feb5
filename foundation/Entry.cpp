/*
 * Copies every argument into the entry, so it stays usable after the caller's strings and frame
 * buffer are gone.
 */
#include "foundation/Entry.h"

namespace CommunicationsLog {

Entry::Entry(const std::string& direction, const std::string& protocol, const std::string& master,
             const std::string& channelName, std::int32_t unitId, std::uint16_t transactionId,
             std::uint16_t protocolId, std::uint32_t length, std::uint8_t functionCode,
             const std::uint8_t* rawBytes, const std::string& errorMessage)
    : direction(direction),
      protocol(protocol),
      master(master),
      channelName(channelName),
      unitId(unitId),
      transactionId(transactionId),
      protocolId(protocolId),
      length(length),
      functionCode(functionCode),
      errorMessage(errorMessage) {
    // With no bytes the pointer is not read; it may be null.
    if (length != 0 && rawBytes != nullptr) {
        rawMessage.assign(rawBytes, rawBytes + length);
    } else {
        // The parameter hides the member, hence `this->`. A length of 12 with a null pointer
        // becomes 0 here, to match the empty rawMessage.
        this->length = 0;
    }
}

}  // namespace CommunicationsLog
