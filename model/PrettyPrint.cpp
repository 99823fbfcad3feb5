/*
 * Renders a JSON value as indented text in one recursive walk that appends to a string. The whole
 * recursion shares one indentation string: an array or object lengthens it by a step before its
 * elements and cuts it back before its closing bracket, so a call that returns leaves it as it
 * was. The text is complete before the stream receives it in a single write.
 */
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
void appendReal(std::string& out, double d)
{
    // JSON has no notation for infinity or NaN, and to_chars would write inf or nan, which a
    // parser rejects.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0.0 && std::signbit(d)) {
        out += "-0.0";
        return;
    }
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so to_chars cannot run out of room here.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    out.append(buffer, result.ptr);
}

template <class Integer>
void appendInteger(std::string& out, Integer value)
{
    // The longest 64-bit values, such as -9223372036854775808, have 20 characters. to_chars writes
    // no terminator, hence the append up to result.ptr.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Escaped as the compact serializer escapes: the quote, the backslash and the control characters,
// the common ones by their letter; every other byte goes out as it is.
void appendString(std::string& out, json::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Start of the run not yet copied. For a"b the quote at i = 1 copies a and sets plain to 2;
    // the append after the loop copies b.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, since a plain char above 0x7F may be negative and would then be escaped like a
        // control character.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        out += '\\';
        switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '\b': out += 'b'; break;
        case '\f': out += 'f'; break;
        case '\n': out += 'n'; break;
        case '\r': out += 'r'; break;
        case '\t': out += 't'; break;
        default:
            out += "u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            break;
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

}  // namespace

void appendPretty(std::string& out, const json::value& jv, std::string& indent)
{
    switch (jv.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += jv.get_bool() ? "true" : "false"; break;
    case json::kind::int64: appendInteger(out, jv.get_int64()); break;
    case json::kind::uint64: appendInteger(out, jv.get_uint64()); break;
    case json::kind::double_: appendReal(out, jv.get_double()); break;
    case json::kind::string: appendString(out, jv.get_string()); break;
    case json::kind::array: {
        const json::array& arr = jv.get_array();
        out += "[\n";
        indent.append(kIndentStep);
        for (auto it = arr.begin(); it != arr.end(); ++it) {
            if (it != arr.begin())
                out += ",\n";
            out += indent;
            appendPretty(out, *it, indent);
        }
        // Written for an empty array too, which therefore shows an empty line between its
        // brackets.
        out += '\n';
        indent.resize(indent.size() - kIndentStep.size());
        out += indent;
        out += ']';
        break;
    }
    case json::kind::object: {
        const json::object& obj = jv.get_object();
        out += "{\n";
        indent.append(kIndentStep);
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (it != obj.begin())
                out += ",\n";
            out += indent;
            appendString(out, it->key());
            out += " : ";
            appendPretty(out, it->value(), indent);
        }
        out += '\n';
        indent.resize(indent.size() - kIndentStep.size());
        out += indent;
        out += '}';
        break;
    }
    }
}

std::string prettyText(const json::value& jv)
{
    std::string out;
    std::string indent;
    appendPretty(out, jv, indent);
    out += '\n';
    return out;
}

void prettyPrint(std::ostream& os, const json::value& jv, std::string* indent)
{
    // A non-empty indent means the value is nested in a text of the caller: its further lines
    // start from that indentation and no line end follows. Null or empty means a top-level value.
    if (indent == nullptr || indent->empty()) {
        const std::string text = prettyText(jv);
        os.write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
    }
    std::string out;
    appendPretty(out, jv, *indent);
    os.write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace Common::JSONObject
