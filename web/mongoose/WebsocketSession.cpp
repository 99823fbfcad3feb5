#include "web/mongoose/WebsocketSession.h"

#include "web/mongoose/WsFrame.h"

namespace Mongoose {

std::string WebsocketSession::upgradeReply(std::string_view clientKey, std::string_view extraHeaders)
{
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " + WsFrame::acceptKey(clientKey) + "\r\n";
    reply.append(extraHeaders);
    reply += "\r\n";
    return reply;
}

WebsocketSession::Step WebsocketSession::onFrame(std::string_view input, ManagedConnection& c, std::size_t& used)
{
    WsFrame::Header header;
    const auto parsed = WsFrame::parseHeader(input, header);
    if (parsed == WsFrame::Parse::incomplete) {
        return Step::incomplete;
    }
    // Clients must mask (RFC 6455, 5.1); an oversized frame is refused before it is buffered.
    if (parsed == WsFrame::Parse::bad || !header.masked || header.length > maxMessage) {
        return Step::failed;
    }
    if (input.size() < header.headerSize + header.length) {
        return Step::incomplete;
    }
    std::string payload(input.substr(header.headerSize, header.length));
    used = header.headerSize + header.length;
    WsFrame::unmask(payload.data(), payload.size(), header.mask);

    if (header.opcode >= WsOp::close) {
        if (header.opcode == WsOp::ping) {
            c.wsSend(payload, WsOp::pong);
        } else if (header.opcode == WsOp::close) {
            // Echo the status code and finish, as the closing handshake asks.
            c.wsSend(std::string_view(payload).substr(0, 2), WsOp::close);
            c.markClosing();
        }
        const WsMessage message{header.opcode, std::move(payload)};
        c.fire(Event::wsControl, &message);
        return Step::handled;
    }
    if (header.opcode != WsOp::continuation) {
        if (fragmenting) {
            return Step::failed;
        }
        fragmentOpcode = header.opcode;
        fragments.clear();
    } else if (!fragmenting) {
        return Step::failed;
    }
    if (fragments.size() + payload.size() > maxMessage) {
        return Step::failed;
    }
    fragments += payload;
    fragmenting = !header.fin;
    if (header.fin) {
        const WsMessage message{fragmentOpcode, std::move(fragments)};
        fragments.clear();
        c.fire(Event::wsMessage, &message);
    }
    return Step::handled;
}

}  // namespace Mongoose
