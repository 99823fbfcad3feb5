#pragma once

#include <boost/json.hpp>
#include <boost/lexical_cast.hpp>

#include <functional>
#include <stdexcept>
#include <string>

#include "foundation/QuorvaneSDKException.h"

namespace qvtest {

// How a reader left: "ok", the library's text ("not an object", "out of range", ...),
// "conversion" for the library's number conversion error, "lexical" for the lexical conversion's
// error, or "sdk" plus the code of a QuorvaneSDKException.
inline std::string outcome(const std::function<void()>& read)
{
    try {
        read();
        return "ok";
    } catch (const QuorvaneSDKException& e) {
        return "sdk" + std::to_string(e.code);
    } catch (const boost::system::system_error& e) {
        return e.code().category() == boost::json::make_error_code(boost::json::error::not_exact).category()
                   ? "conversion"
                   : std::string("system: ") + e.what();
    } catch (const boost::bad_lexical_cast&) {
        return "lexical";
    } catch (const std::exception& e) {
        return e.what();
    }
}

template <class T>
std::string readOutcome(const char* text)
{
    return outcome([&] { (void)boost::json::value_to<T>(boost::json::parse(text)); });
}

// Keys of an object in stored order, joined by commas.
inline std::string keys(const boost::json::value& jv)
{
    std::string result;
    for (const auto& member : jv.as_object()) {
        if (!result.empty())
            result += ",";
        result += member.key();
    }
    return result;
}

}  // namespace qvtest
