#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CommunicationsLog {

// One logged Modbus TCP event (request, response or frame error). Filled completely by its
// constructor and owning copies of everything it holds; it always travels through a unique pointer.
struct Entry {
    Entry(const std::string& direction, const std::string& protocol, const std::string& master,
          const std::string& channelName, std::int32_t unitId, std::uint16_t transactionId,
          std::uint16_t protocolId, std::uint32_t length, std::uint8_t functionCode,
          const std::uint8_t* rawBytes, const std::string& errorMessage);

    std::string direction;
    std::string protocol;
    std::string master;
    std::string channelName;
    std::int32_t unitId;
    std::uint16_t transactionId;
    std::uint16_t protocolId;
    std::uint32_t length;
    std::uint8_t functionCode;
    std::vector<std::uint8_t> rawMessage;  // exactly `length` bytes, or empty
    std::string errorMessage;
};

using EntryPtr = std::unique_ptr<Entry>;

}  // namespace CommunicationsLog
