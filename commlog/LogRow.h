#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace CommunicationsLog {

// One row of the log table as the backend binds it. Refers to its texts and bytes without owning
// them: they must stay valid until the row has been stored.
struct LogRow {
    std::string_view dateTime;  // local time, extended ISO 8601
    std::string_view direction;
    std::string_view protocol;
    std::string_view master;
    std::string_view channelName;
    std::int32_t unitId = 0;
    std::uint16_t transactionId = 0;
    std::uint16_t protocolId = 0;
    std::uint32_t length = 0;
    signed char functionCode = 0;
    const char* rawMessage = nullptr;  // `length` bytes, or null for a frame without bytes
    std::string_view errorMessage;
};

}  // namespace CommunicationsLog
