#pragma once

#include <boost/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/Messages.h"
#include "foundation/QuorvaneSDKException.h"

// The reading rules shared by every JSON reader of the model: objects, arrays, strings and bools
// are required through the library's own accessors so that their failures carry the library's
// texts; numbers convert only when exact; enumerations are range-checked.
namespace Common::JSONObject::Read {

inline const boost::json::object& object(const boost::json::value& jv)
{
    return jv.as_object();  // "not an object"
}

inline const boost::json::array& array(const boost::json::value& jv)
{
    return jv.as_array();  // "array required"
}

// A required key; "out of range" when absent.
inline const boost::json::value& at(const boost::json::value& jv, std::string_view key)
{
    return jv.as_object().at(key);
}

inline std::string string(const boost::json::value& jv)
{
    return std::string(jv.as_string());  // "not a string"
}

inline bool boolean(const boost::json::value& jv)
{
    return jv.as_bool();  // "bool required"
}

[[noreturn]] inline void throwConversion(boost::json::error code)
{
    throw boost::system::system_error(make_error_code(code));
}

// Any JSON number whose value converts exactly to T: an integral real in range, or an integer in
// range. Floating-point targets accept any finite number. Everything else throws the library's
// conversion error ("not a number" or "not exact"). The range tests on reals are written against
// powers of two, because the limits of 64-bit integers are not representable as doubles.
template <class T>
T number(const boost::json::value& jv)
{
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_floating_point_v<T>) {
        double d;
        switch (jv.kind()) {
        case boost::json::kind::int64: d = static_cast<double>(jv.get_int64()); break;
        case boost::json::kind::uint64: d = static_cast<double>(jv.get_uint64()); break;
        case boost::json::kind::double_: d = jv.get_double(); break;
        default: throwConversion(boost::json::error::not_number);
        }
        // A value that is not finite, or a double that overflows a float, has no usable meaning.
        if (!std::isfinite(d))
            throwConversion(boost::json::error::not_exact);
        const T result = static_cast<T>(d);
        if (!std::isfinite(result))
            throwConversion(boost::json::error::not_exact);
        return result;
    } else {
        using Limits = std::numeric_limits<T>;
        switch (jv.kind()) {
        case boost::json::kind::int64: {
            const std::int64_t i = jv.get_int64();
            if constexpr (std::is_signed_v<T>) {
                if (i >= Limits::min() && i <= Limits::max())
                    return static_cast<T>(i);
            } else {
                if (i >= 0 && static_cast<std::uint64_t>(i) <= Limits::max())
                    return static_cast<T>(i);
            }
            throwConversion(boost::json::error::not_exact);
        }
        case boost::json::kind::uint64: {
            const std::uint64_t u = jv.get_uint64();
            if (u <= static_cast<std::uint64_t>(Limits::max()))
                return static_cast<T>(u);
            throwConversion(boost::json::error::not_exact);
        }
        case boost::json::kind::double_: {
            const double d = jv.get_double();
            // Exclusive upper bound 2^digits (digits = value bits), inclusive lower bound -2^digits
            // for signed types; both are exact doubles.
            const double upper = std::ldexp(1.0, Limits::digits);
            const double lower = std::is_signed_v<T> ? -upper : 0.0;
            if (d >= lower && d < upper && std::trunc(d) == d)
                return static_cast<T>(d);
            throwConversion(boost::json::error::not_exact);
        }
        default: throwConversion(boost::json::error::not_number);
        }
    }
}

[[noreturn]] inline void throwEnumOutOfBounds()
{
    throw QuorvaneSDKException(52, sdkMessages[52]);
}

[[noreturn]] inline void throwWrongDataType()
{
    throw QuorvaneSDKException(41, sdkMessages[41]);
}

// An enumeration: a signed 32-bit number, then the test of its allowed values (code 52).
template <class E, class Allowed>
E enumeration(const boost::json::value& jv, Allowed allowed)
{
    const std::int32_t n = number<std::int32_t>(jv);
    if (!allowed(n))
        throwEnumOutOfBounds();
    return static_cast<E>(n);
}

inline auto inRange(std::int32_t low, std::int32_t high)
{
    return [low, high](std::int32_t n) { return n >= low && n <= high; };
}

// The selector of a variant: a plain signed 32-bit number, without the enumeration test.
inline std::int32_t selector(const boost::json::value& jv, std::string_view key)
{
    return number<std::int32_t>(at(jv, key));
}

// Every element of a required array, in order, by `read`; the first failure fails the list.
template <class T, class ReadElement>
std::vector<T> list(const boost::json::value& jv, ReadElement read)
{
    const boost::json::array& arr = array(jv);
    std::vector<T> result;
    result.reserve(arr.size());
    for (const boost::json::value& element : arr)
        result.push_back(read(element));
    return result;
}

template <class T>
std::vector<T> list(const boost::json::value& jv)
{
    return list<T>(jv, [](const boost::json::value& element) { return boost::json::value_to<T>(element); });
}

}  // namespace Common::JSONObject::Read

namespace Common::JSONObject::Write {

// A floating-point value as a JSON number, or null when it is not finite: the library would write
// Infinity or NaN, which no JSON reader accepts.
inline boost::json::value real(double d)
{
    if (!std::isfinite(d))
        return nullptr;
    return d;
}

template <class E>
boost::json::value enumeration(E e)
{
    return static_cast<std::int64_t>(static_cast<std::underlying_type_t<E>>(e));
}

}  // namespace Common::JSONObject::Write
