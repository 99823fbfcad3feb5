#pragma once

#include <boost/json/fwd.hpp>

#include <ostream>
#include <string>

namespace Common::JSONObject {

// Writes `jv` as indented JSON: four spaces per level, one member or element per line, " : "
// between key and value, and a line end after the top-level value. Reals are written in their
// shortest form that reads back as the same double; a real that is not finite is written as null.
void prettyPrint(std::ostream& os, const boost::json::value& jv, std::string* indent = nullptr);

// The same text as prettyPrint, line end included.
std::string prettyText(const boost::json::value& jv);

// Appends `jv` as prettyPrint writes a value nested at `indent` (the indentation of its own line),
// without a line end: the piece of a larger text whose other parts are written elsewhere.
void appendPretty(std::string& out, const boost::json::value& jv, std::string& indent);

}  // namespace Common::JSONObject
