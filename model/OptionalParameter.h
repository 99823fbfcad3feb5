#pragma once

#include <cstdint>

#include "foundation/QuorvaneSDKException.h"

namespace Common::JSONObject {

// Holder of an optional signed 32-bit field of a data-transfer structure.
class OptionalParameter {
public:
    // Raised when the value of a holder that was never set is read.
    class OptionalParameterException : public QuorvaneSDKException {
    public:
        using QuorvaneSDKException::QuorvaneSDKException;
    };

    OptionalParameter() = default;
    explicit OptionalParameter(std::int32_t value) : storedValue(value), set_(true) {}

    void set(std::int32_t value)
    {
        storedValue = value;
        set_ = true;
    }

    bool isSet() const { return set_; }

    // Throws OptionalParameterException (code 68) when the holder is unset.
    std::int32_t value() const;

    bool operator==(const OptionalParameter&) const = default;

private:
    std::int32_t storedValue = 0;
    bool set_ = false;
};

}  // namespace Common::JSONObject
