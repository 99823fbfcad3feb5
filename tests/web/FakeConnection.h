#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/mongoose/Connection.h"

namespace qvtest {

// A connection that keeps what would have gone on the wire. Its upgrade behaves like the library's:
// 426 without "Sec-WebSocket-Key", else 101 and the connection is a WebSocket from then on.
class FakeConnection final : public Mongoose::Connection {
public:
    explicit FakeConnection(Common::ConnectionId id) : Mongoose::Connection(id) {}

    void send(std::string_view bytes) override { sent.append(bytes); }

    // The file is read whole: the fake keeps everything it is given.
    void sendFile(std::string_view head, boost::beast::file file, std::uint64_t size) override
    {
        sent.append(head);
        std::string content(size, '\0');
        boost::beast::error_code ec;
        content.resize(file.read(content.data(), content.size(), ec));
        sent.append(content);
    }

    void wsUpgrade(const Mongoose::HttpMessage& request, std::string_view extraHeaders = {}) override
    {
        ++upgradeRequests;
        if (!request.header("Sec-WebSocket-Key")) {
            Mongoose::httpReply(*this, 426, "", "WS upgrade expected\n");
            return;
        }
        send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n");
        send(extraHeaders);
        send("\r\n");
        websocket_ = true;
    }

    void wsSend(std::string_view payload, int opcode) override { frames.emplace_back(opcode, std::string(payload)); }

    std::string sent;
    int upgradeRequests = 0;
    std::vector<std::pair<int, std::string>> frames;
};

// One HTTP response as it was sent.
struct Reply {
    int status = 0;
    std::vector<Mongoose::HttpHeader> headers;
    std::string body;

    const std::string* header(std::string_view name) const
    {
        for (const auto& h : headers) {
            if (h.name.size() == name.size() && Mongoose::ncasecmp(h.name, name, name.size()) == 0)
                return &h.value;
        }
        return nullptr;
    }
};

// Reads the first response from `bytes` and removes it; nothing when the bytes hold no complete
// response. A HEAD reply is read with `bodyless` set, since its Content-Length announces a body
// that is not there.
inline std::optional<Reply> takeReply(std::string& bytes, bool bodyless = false)
{
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos || bytes.rfind("HTTP/1.1 ", 0) != 0)
        return std::nullopt;
    Reply r;
    const std::size_t lineEnd = bytes.find("\r\n");
    r.status = std::stoi(bytes.substr(9, 3));
    std::size_t pos = lineEnd + 2;
    while (pos < headEnd) {
        const std::size_t end = bytes.find("\r\n", pos);
        const std::string line = bytes.substr(pos, end - pos);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            return std::nullopt;
        std::size_t valueBegin = colon + 1;
        while (valueBegin < line.size() && line[valueBegin] == ' ')
            ++valueBegin;
        r.headers.push_back({line.substr(0, colon), line.substr(valueBegin)});
        pos = end + 2;
    }
    std::size_t length = 0;
    if (const std::string* cl = r.header("Content-Length"))
        length = std::stoul(*cl);
    if (bodyless)
        length = 0;
    const std::size_t bodyBegin = headEnd + 4;
    if (bytes.size() - bodyBegin < length)
        return std::nullopt;
    r.body = bytes.substr(bodyBegin, length);
    bytes.erase(0, bodyBegin + length);
    return r;
}

}  // namespace qvtest
