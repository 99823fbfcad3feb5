#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <vector>

#include "model/RegisterType.h"

namespace Common::JSONObject::HTTPMessage {

// A run of consecutive register values of one register type, from a prefixed starting address.
struct RegisterList {
    std::uint64_t startingAddress = 0;
    Mbus::Slave::Device::RegisterType registerType = Mbus::Slave::Device::RegisterType::discreteInput;
    std::vector<std::uint16_t> values;

    bool operator==(const RegisterList&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const RegisterList& v);
RegisterList tag_invoke(boost::json::value_to_tag<RegisterList>, const boost::json::value& jv);

// The body of PUT "/api/devices/*/registerList": a JSON array of register lists.
std::vector<RegisterList> readRegisterListArray(const boost::json::value& jv);

}  // namespace Common::JSONObject::HTTPMessage
