#include "model/PrettyPrint.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <string_view>

namespace Common::JSONObject {

namespace json = boost::json;

namespace {

constexpr std::string_view kIndentStep = "    ";

// The shortest text that reads back as the same double. Six significant digits would lose data
// of a saved project; a negative zero keeps a fraction so that it is not read back as integer 0.
void writeReal(std::ostream& os, double d)
{
    if (!std::isfinite(d)) {
        os << "null";
        return;
    }
    if (d == 0.0 && std::signbit(d)) {
        os << "-0.0";
        return;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    os.write(buffer, result.ptr - buffer);
}

void writeString(std::ostream& os, json::string_view text)
{
    os << json::serialize(json::value(text));
}

}  // namespace

void prettyPrint(std::ostream& os, const json::value& jv, std::string* indent)
{
    std::string ownIndent;
    if (indent == nullptr)
        indent = &ownIndent;

    switch (jv.kind()) {
    case json::kind::null: os << "null"; break;
    case json::kind::bool_: os << (jv.get_bool() ? "true" : "false"); break;
    case json::kind::int64: os << jv.get_int64(); break;
    case json::kind::uint64: os << jv.get_uint64(); break;
    case json::kind::double_: writeReal(os, jv.get_double()); break;
    case json::kind::string: writeString(os, jv.get_string()); break;
    case json::kind::array: {
        const json::array& arr = jv.get_array();
        os << "[\n";
        indent->append(kIndentStep);
        for (auto it = arr.begin(); it != arr.end(); ++it) {
            if (it != arr.begin())
                os << ",\n";
            os << *indent;
            prettyPrint(os, *it, indent);
        }
        os << "\n";
        indent->resize(indent->size() - kIndentStep.size());
        os << *indent << "]";
        break;
    }
    case json::kind::object: {
        const json::object& obj = jv.get_object();
        os << "{\n";
        indent->append(kIndentStep);
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (it != obj.begin())
                os << ",\n";
            os << *indent;
            writeString(os, it->key());
            os << " : ";
            prettyPrint(os, it->value(), indent);
        }
        os << "\n";
        indent->resize(indent->size() - kIndentStep.size());
        os << *indent << "}";
        break;
    }
    }

    if (indent->empty())
        os << "\n";
}

}  // namespace Common::JSONObject
