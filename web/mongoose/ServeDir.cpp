#include <boost/beast/core/file.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "web/mongoose/Connection.h"
#include "web/mongoose/HttpStatus.h"

namespace Mongoose {

namespace fs = std::filesystem;

namespace {

// A whole reply; a HEAD gets the headers of the reply it would have had, without the body.
void reply(Connection& c, bool head, int status, std::string_view headers, std::string_view body)
{
    if (head)
        c.send(httpHead(status, headers, body.size()));
    else
        httpReply(c, status, headers, body);
}

void replyError(Connection& c, bool head, int status)
{
    reply(c, head, status, "Content-Type: text/plain; charset=utf-8\r\n", std::string(reasonPhrase(status)) + "\n");
}

int hexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// The segments of a request path below the root, decoded; nothing when the path is malformed or
// tries to leave the root: no "..", no separator or NUL hidden in an escape, no backslash.
std::optional<std::vector<std::string>> pathSegments(std::string_view uri)
{
    if (uri.empty() || uri.front() != '/')
        return std::nullopt;
    std::vector<std::string> segments;
    std::string segment;
    auto endSegment = [&]() -> bool {
        if (segment == "..")
            return false;
        if (!segment.empty() && segment != ".")
            segments.push_back(std::move(segment));
        segment.clear();
        return true;
    };
    for (std::size_t i = 1; i < uri.size(); ++i) {
        char ch = uri[i];
        if (ch == '/') {
            if (!endSegment())
                return std::nullopt;
            continue;
        }
        if (ch == '%') {
            const int high = i + 2 < uri.size() ? hexValue(uri[i + 1]) : -1;
            const int low = i + 2 < uri.size() ? hexValue(uri[i + 2]) : -1;
            if (high < 0 || low < 0)
                return std::nullopt;
            ch = static_cast<char>(high * 16 + low);
            i += 2;
            if (ch == '/')
                return std::nullopt;
        }
        if (ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            return std::nullopt;
        segment += ch;
    }
    if (!endSegment())
        return std::nullopt;
    return segments;
}

// A decoded segment as it may stand in a URI path: unreserved characters as they are, every other
// byte escaped.
std::string encodeSegment(std::string_view segment)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : segment) {
        const auto byte = static_cast<unsigned char>(ch);
        const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                                ch == '-' || ch == '.' || ch == '_' || ch == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::string contentType(const fs::path& file)
{
    std::string ext = file.extension().string();
    for (char& ch : ext) {
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    }
    struct Type {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr Type types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "application/xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
    };
    for (const Type& t : types) {
        if (ext == t.ext)
            return std::string(t.type);
    }
    return "application/octet-stream";
}

// True when `path`, free of symbolic links, lies inside `root` or is the root itself.
bool isInside(const fs::path& path, const fs::path& root)
{
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        // A trailing separator of the root reads as an empty last element.
        if (r->empty() && std::next(r) == root.end())
            break;
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

}  // namespace

void httpServeDir(Connection& c, const HttpMessage& request, const HttpServeOpts& opts)
{
    const bool head = isMethod(request, "head");
    if (!head && !isMethod(request, "get")) {
        reply(c, false, 405, "Allow: GET, HEAD\r\n", std::string(reasonPhrase(405)) + "\n");
        return;
    }
    const auto segments = pathSegments(request.uri);
    if (!segments) {
        replyError(c, head, 400);
        return;
    }

    std::error_code ec;
    const fs::path root = fs::canonical(opts.rootDir.empty() ? fs::path(".") : fs::path(opts.rootDir), ec);
    if (ec) {
        replyError(c, head, 404);
        return;
    }
    fs::path wanted = root;
    for (const std::string& segment : *segments)
        wanted /= segment;

    // Every symbolic link on the way is resolved first, so the check sees where the file really is.
    fs::path file = fs::canonical(wanted, ec);
    // The type follows the name asked for, not the name a link leads to.
    fs::path named = wanted;
    if (ec || !isInside(file, root)) {
        replyError(c, head, 404);
        return;
    }
    const bool folderAsked = request.uri.back() == '/';
    if (fs::is_directory(file, ec)) {
        // Relative links of a folder's page resolve against the folder only with the slash.
        if (!folderAsked) {
            // Built from the checked segments, so that "//host" can never become a redirect off-site.
            std::string location;
            for (const std::string& segment : *segments) {
                location += '/';
                location += encodeSegment(segment);
            }
            location += '/';
            const bool plainQuery = std::none_of(request.query.begin(), request.query.end(), [](char ch) {
                return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
            });
            if (!request.query.empty() && plainQuery)
                location += "?" + request.query;
            reply(c, head, 301, "Location: " + location + "\r\n", "");
            return;
        }
        named = file / "index.html";
        file = fs::canonical(named, ec);
        if (ec || !isInside(file, root)) {
            replyError(c, head, 404);
            return;
        }
    } else if (folderAsked) {
        replyError(c, head, 404);
        return;
    }
    // Only plain files: a device or a FIFO under the root is never opened.
    if (!fs::is_regular_file(file, ec)) {
        replyError(c, head, 404);
        return;
    }

    // The size is taken from the open file, so that it and the bytes sent belong to the same file
    // even should the name be replaced meanwhile.
    boost::beast::file content;
    boost::beast::error_code openError;
    content.open(file.c_str(), boost::beast::file_mode::scan, openError);
    std::uint64_t size = 0;
    if (!openError)
        size = content.size(openError);
    if (openError) {
        replyError(c, head, 404);
        return;
    }
    const std::string replyHead = httpHead(200, "Content-Type: " + contentType(named) + "\r\n", size);
    if (head)
        c.send(replyHead);
    else
        c.sendFile(replyHead, std::move(content), size);
}

}  // namespace Mongoose
