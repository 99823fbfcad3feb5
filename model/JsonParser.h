#pragma once

#include <boost/json/basic_parser.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <string>
#include <string_view>

namespace Common::JSONObject {

// A JSON parser that reads every real as the double nearest to its text, as the writers of this
// system assume. Boost.JSON's own parser may land one step off for long or large numbers, so a
// value saved in its shortest form could read back as its neighbour and change at each load and
// save of the project. Used in place of boost::json::parser and stream_parser, with the same
// options, errors and incremental use.
class JsonParser {
public:
    explicit JsonParser(const boost::json::parse_options& options = {});

    // Starts a new document; what the last one read is dropped.
    void reset();
    // Reads the next piece of a document that may go on in later pieces; text after the end of
    // the document is an error.
    void write(std::string_view text, boost::system::error_code& ec);
    // Ends the document: an incomplete one is an error.
    void finish(boost::system::error_code& ec);
    // The document read; finishes it first, and throws when it is not complete.
    boost::json::value release();

private:
    struct Handler {
        static constexpr std::size_t max_object_size = boost::json::object::max_size();
        static constexpr std::size_t max_array_size = boost::json::array::max_size();
        static constexpr std::size_t max_key_size = boost::json::string::max_size();
        static constexpr std::size_t max_string_size = boost::json::string::max_size();

        boost::json::value_stack st;
        std::string number;  // the parts of a number that spans pieces

        bool on_document_begin(boost::system::error_code&) { return true; }
        bool on_document_end(boost::system::error_code&) { return true; }
        bool on_object_begin(boost::system::error_code&) { return true; }
        bool on_object_end(std::size_t n, boost::system::error_code&);
        bool on_array_begin(boost::system::error_code&) { return true; }
        bool on_array_end(std::size_t n, boost::system::error_code&);
        bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&);
        bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&);
        bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&);
        bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&);
        bool on_number_part(boost::json::string_view s, boost::system::error_code&);
        bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&);
        bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&);
        bool on_double(double d, boost::json::string_view s, boost::system::error_code&);
        bool on_bool(bool b, boost::system::error_code&);
        bool on_null(boost::system::error_code&);
        bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
        bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
    };

    boost::json::basic_parser<Handler> parser_;
};

// The whole of `text` as one document, as boost::json::parse reads it, reals read exactly.
boost::json::value parseJson(std::string_view text, boost::system::error_code& ec,
                             const boost::json::parse_options& options = {});
// The same, throwing boost::system::system_error when the text is no JSON document.
boost::json::value parseJson(std::string_view text, const boost::json::parse_options& options = {});

}  // namespace Common::JSONObject
