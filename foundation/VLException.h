#pragma once

#include <stdexcept>
#include <string>

// Base of the common library's exception family: a runtime_error whose text is entry `code` of
// vlCommonMessages.
class VLException : public std::runtime_error {
public:
    VLException(int code, const std::string& text) : std::runtime_error(text), code(code) {}

    int code;
};
