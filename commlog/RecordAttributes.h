#pragma once

#include <boost/log/attributes/attribute_name.hpp>

namespace CommunicationsLog {

// The names of the attributes that carry one logged frame from the writer to the backend; they
// are also the column names of the log table.
struct RecordAttributes {
    boost::log::attribute_name dateTime{"dateTime"};
    boost::log::attribute_name direction{"direction"};
    boost::log::attribute_name protocol{"protocol"};
    boost::log::attribute_name master{"master"};
    boost::log::attribute_name channelName{"channelName"};
    boost::log::attribute_name unitId{"unitId"};
    boost::log::attribute_name transactionId{"transactionId"};
    boost::log::attribute_name protocolId{"protocolId"};
    boost::log::attribute_name length{"length"};
    boost::log::attribute_name functionCode{"functionCode"};
    boost::log::attribute_name rawMessage{"rawMessage"};
    boost::log::attribute_name errorMessage{"errorMessage"};
};

// Built once: looking a name up takes a lock in the logging library's name repository.
inline const RecordAttributes& recordAttributes() {
    static const RecordAttributes names;
    return names;
}

}  // namespace CommunicationsLog
