#pragma once

#include <stdexcept>
#include <string>

// Base of the product's exception family: a runtime_error whose text is entry `code` of
// sdkMessages. Throw sites pass both, e.g. `throw X(25, sdkMessages[25])`.
class QuorvaneSDKException : public std::runtime_error {
public:
    QuorvaneSDKException(int code, const std::string& text) : std::runtime_error(text), code(code) {}

    int code;
};
