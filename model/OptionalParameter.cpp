/*
 * Guards an optional number: reading an unset holder throws instead of returning its 0.
 */
#include "model/OptionalParameter.h"

#include "foundation/Messages.h"

namespace Common::JSONObject {

std::int32_t OptionalParameter::value() const
{
    if (!set_)
        throw OptionalParameterException(68, sdkMessages[68]);
    return storedValue;
}

}  // namespace Common::JSONObject
