/*
 * Builds a JSON value by passing the events of Boost.JSON's basic_parser to a value_stack, while
 * reals are read again from their text with std::from_chars. A document goes through write once
 * per piece, then finish, then release, and reset prepares for the next one. The handler's number
 * text is shared by the number events and carries a number over the border between two pieces.
 * parseJson runs the whole sequence for a single text.
 */
#include "model/JsonParser.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

#include <charconv>

namespace Common::JSONObject {

namespace json = boost::json;

bool JsonParser::Handler::on_object_end(std::size_t n, boost::system::error_code&)
{
    // The last n key and value pairs on the stack are folded into one object, so members must have
    // been pushed before their object ends.
    st.push_object(n);
    return true;
}

bool JsonParser::Handler::on_array_end(std::size_t n, boost::system::error_code&)
{
    st.push_array(n);
    return true;
}

bool JsonParser::Handler::on_key_part(json::string_view s, std::size_t, boost::system::error_code&)
{
    st.push_chars(s);
    return true;
}

bool JsonParser::Handler::on_key(json::string_view s, std::size_t, boost::system::error_code&)
{
    st.push_key(s);
    return true;
}

bool JsonParser::Handler::on_string_part(json::string_view s, std::size_t, boost::system::error_code&)
{
    st.push_chars(s);
    return true;
}

bool JsonParser::Handler::on_string(json::string_view s, std::size_t, boost::system::error_code&)
{
    st.push_string(s);
    return true;
}

bool JsonParser::Handler::on_number_part(json::string_view s, boost::system::error_code&)
{
    // Kept because on_double gets only the rest of a split number: for "1.2" followed by "5" it
    // sees "5" and needs "1.2" from here.
    number.append(s.data(), s.size());
    return true;
}

bool JsonParser::Handler::on_int64(std::int64_t i, json::string_view, boost::system::error_code&)
{
    // An integer needs no second reading, but its parts must go, or they would be put in front of
    // the next real.
    number.clear();
    st.push_int64(i);
    return true;
}

bool JsonParser::Handler::on_uint64(std::uint64_t u, json::string_view, boost::system::error_code&)
{
    number.clear();
    st.push_uint64(u);
    return true;
}

bool JsonParser::Handler::on_double(double d, json::string_view s, boost::system::error_code&)
{
    // The text is valid JSON, which from_chars reads correctly rounded; beyond the range of a
    // double it leaves the parser's own reading in place.
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
        number.append(s.data(), s.size());
        text = number;
    }
    double exact = d;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), exact);
    // The exact reading counts only if it succeeded and used the whole text.
    if (result.ec == std::errc() && result.ptr == text.data() + text.size())
        d = exact;
    number.clear();
    st.push_double(d);
    return true;
}

bool JsonParser::Handler::on_bool(bool b, boost::system::error_code&)
{
    st.push_bool(b);
    return true;
}

bool JsonParser::Handler::on_null(boost::system::error_code&)
{
    st.push_null();
    return true;
}

JsonParser::JsonParser(const json::parse_options& options) : parser_(options)
{
    // A value_stack must be reset before its first document too.
    reset();
}

void JsonParser::reset()
{
    parser_.reset();
    parser_.handler().st.reset();
    parser_.handler().number.clear();
}

void JsonParser::write(std::string_view text, boost::system::error_code& ec)
{
    const std::size_t used = parser_.write_some(true, text.data(), text.size(), ec);
    // The parser stops at the end of the document: of "{}x" it uses 2 of 3 characters. The failure
    // is also stored in the parser, so that later calls cannot go on as if the document were good.
    if (!ec && used < text.size()) {
        ec = json::error::extra_data;
        parser_.fail(ec);
    }
}

void JsonParser::finish(boost::system::error_code& ec)
{
    // A number at the top level ends here, since until now more digits could have followed.
    parser_.write_some(false, nullptr, 0, ec);
}

json::value JsonParser::release()
{
    if (!parser_.done()) {
        boost::system::error_code ec;
        finish(ec);
        if (ec)
            throw boost::system::system_error(ec);
    }
    return parser_.handler().st.release();
}

json::value parseJson(std::string_view text, boost::system::error_code& ec, const json::parse_options& options)
{
    JsonParser parser(options);
    parser.write(text, ec);
    if (!ec)
        parser.finish(ec);
    // The text "null" gives the same value without an error, so callers must test ec and not the
    // result.
    if (ec)
        return nullptr;
    return parser.release();
}

json::value parseJson(std::string_view text, const json::parse_options& options)
{
    boost::system::error_code ec;
    json::value jv = parseJson(text, ec, options);
    if (ec)
        throw boost::system::system_error(ec);
    return jv;
}

}  // namespace Common::JSONObject
