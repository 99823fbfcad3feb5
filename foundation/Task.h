#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "foundation/QuorvaneSDKException.h"

namespace Thread::Task {

class ParameterException : public QuorvaneSDKException {
public:
    using QuorvaneSDKException::QuorvaneSDKException;
};

class ParameterListException : public QuorvaneSDKException {
public:
    using QuorvaneSDKException::QuorvaneSDKException;
};

// A tagged task argument. `type` always equals the index of the alternative that `value` holds, so
// the constructors are the only way to fill one.
class Parameter {
public:
    enum class Type : int { integer = 0, unsignedLong = 1, floatingPoint = 2, string = 3 };
    using Value = std::variant<int, std::uint64_t, float, std::string>;

    Parameter(int v) : value(v), type(Type::integer) {}
    Parameter(std::uint64_t v) : value(v), type(Type::unsignedLong) {}
    Parameter(float v) : value(v), type(Type::floatingPoint) {}
    Parameter(std::string v) : value(std::move(v)), type(Type::string) {}
    Parameter(const char* v) : Parameter(std::string(v)) {}

    int getInt() const;
    std::uint64_t getUnsignedLong() const;
    float getFloat() const;
    const std::string& getString() const;

    Value value;
    Type type;
};

// Parameters in the order the poster appended them; `at` is the checked positional read.
class ParameterList : public std::vector<Parameter> {
public:
    using std::vector<Parameter>::vector;

    Parameter& at(std::size_t index);
    const Parameter& at(std::size_t index) const;
};

// The shape shared by the three task classes: the consumer's verb plus its parameters.
template <typename Verb>
struct BasicTask {
    BasicTask() = default;
    explicit BasicTask(Verb v, ParameterList p = {}) : verb(v), parameters(std::move(p)) {}

    Verb verb{};
    ParameterList parameters;
};

}  // namespace Thread::Task
