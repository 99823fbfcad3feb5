/*
 * Reads task arguments by exact type and checked position; a mismatch throws an exception carrying
 * the code and its text from sdkMessages.
 */
#include "foundation/Task.h"

#include "foundation/Messages.h"

namespace Thread::Task {

int Parameter::getInt() const {
    if (const int* v = std::get_if<int>(&value)) {
        return *v;
    }
    throw ParameterException(13, sdkMessages[13]);
}

std::uint64_t Parameter::getUnsignedLong() const {
    // Nothing is converted: a parameter built from the int 5 throws here, so the poster must pass
    // a std::uint64_t.
    if (const std::uint64_t* v = std::get_if<std::uint64_t>(&value)) {
        return *v;
    }
    throw ParameterException(44, sdkMessages[44]);
}

float Parameter::getFloat() const {
    if (const float* v = std::get_if<float>(&value)) {
        return *v;
    }
    throw ParameterException(14, sdkMessages[14]);
}

const std::string& Parameter::getString() const {
    if (const std::string* v = std::get_if<std::string>(&value)) {
        return *v;
    }
    throw ParameterException(15, sdkMessages[15]);
}

Parameter& ParameterList::at(std::size_t index) {
    // Checked first because operator[] does no bounds check. With two parameters, index 2 throws;
    // an empty list rejects every index.
    if (index >= size()) {
        throw ParameterListException(16, sdkMessages[16]);
    }
    return (*this)[index];
}

const Parameter& ParameterList::at(std::size_t index) const {
    if (index >= size()) {
        throw ParameterListException(16, sdkMessages[16]);
    }
    return (*this)[index];
}

}  // namespace Thread::Task
