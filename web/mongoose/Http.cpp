#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "web/mongoose/Connection.h"
#include "web/mongoose/HttpStatus.h"

namespace Mongoose {

namespace {

int lowerAscii(unsigned char ch)
{
    return (ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch;
}

// One path segment (no '/' in either) against its pattern segment. The classic greedy glob: on a
// mismatch only the most recent '*' takes one more character; the stars before it are settled,
// since whatever they could still take the later one can take as well.
bool matchSegment(std::string_view str, std::string_view pattern, std::vector<std::string_view>* caps)
{
    std::size_t s = 0;
    std::size_t p = 0;
    std::size_t starP = std::string_view::npos;  // pattern index of the most recent '*'
    std::size_t starBegin = 0;                   // where that '*' began in str
    std::size_t starLength = 0;                  // how much it stands for so far
    const std::size_t firstCap = caps ? caps->size() : 0;
    while (s < str.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starBegin = s;
            starLength = 0;
            if (caps)
                caps->push_back(str.substr(s, 0));
        } else if (p < pattern.size() && pattern[p] == str[s]) {
            ++p;
            ++s;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            s = starBegin + ++starLength;
            if (caps)
                caps->back() = str.substr(starBegin, starLength);
        } else {
            if (caps)
                caps->resize(firstCap);
            return false;
        }
    }
    for (; p < pattern.size() && pattern[p] == '*'; ++p) {
        if (caps)
            caps->push_back(str.substr(s, 0));
    }
    if (p != pattern.size()) {
        if (caps)
            caps->resize(firstCap);
        return false;
    }
    return true;
}

}  // namespace

const char* reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "OK";
    }
}

const std::string* HttpMessage::header(std::string_view name) const
{
    for (const HttpHeader& h : headers) {
        if (h.name.size() == name.size() && ncasecmp(h.name, name, name.size()) == 0)
            return &h.value;
    }
    return nullptr;
}

std::string httpHead(int status, std::string_view extraHeaders, std::uint64_t contentLength)
{
    std::string head;
    head.reserve(64 + extraHeaders.size());
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += reasonPhrase(status);
    head += "\r\n";
    head += extraHeaders;
    head += "Content-Length: ";
    head += std::to_string(contentLength);
    head += "\r\n\r\n";
    return head;
}

void httpReply(Connection& c, int status, std::string_view extraHeaders, std::string_view body)
{
    std::string reply = httpHead(status, extraHeaders, body.size());
    reply.reserve(reply.size() + body.size());
    reply += body;
    c.send(reply);
}

bool isMethod(const HttpMessage& hm, std::string_view verb)
{
    return hm.method.size() == verb.size() && ncasecmp(hm.method, verb, verb.size()) == 0;
}

bool match(std::string_view str, std::string_view pattern, std::vector<std::string_view>* caps)
{
    // What comes before the first '*' stands for itself and must open the string as it is: the
    // router tries every route in turn, and most are told apart there without the walk below.
    const std::size_t star = pattern.find('*');
    if (str.substr(0, star) != pattern.substr(0, star))
        return false;
    if (star == std::string_view::npos)
        return true;
    // No '*' can stand for a '/', so the slashes of both must pair up one to one and each segment
    // is matched against its own pattern segment.
    const std::size_t firstCap = caps ? caps->size() : 0;
    std::size_t s = 0;
    std::size_t p = 0;
    for (;;) {
        const std::size_t sEnd = str.find('/', s);
        const std::size_t pEnd = pattern.find('/', p);
        const std::string_view strSeg = str.substr(s, sEnd == std::string_view::npos ? std::string_view::npos : sEnd - s);
        const std::string_view patSeg =
            pattern.substr(p, pEnd == std::string_view::npos ? std::string_view::npos : pEnd - p);
        if (!matchSegment(strSeg, patSeg, caps) || (sEnd == std::string_view::npos) != (pEnd == std::string_view::npos)) {
            if (caps)
                caps->resize(firstCap);
            return false;
        }
        if (sEnd == std::string_view::npos)
            return true;
        s = sEnd + 1;
        p = pEnd + 1;
    }
}

int ncasecmp(std::string_view a, std::string_view b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        const int ca = i < a.size() ? lowerAscii(static_cast<unsigned char>(a[i])) : 0;
        const int cb = i < b.size() ? lowerAscii(static_cast<unsigned char>(b[i])) : 0;
        if (ca != cb)
            return ca - cb;
        if (ca == 0)
            break;
    }
    return 0;
}

}  // namespace Mongoose
