/*
 * Checks and answers the upgrade request, then takes the client's bytes one frame at a time.
 * Control frames are dealt with at once, while data frames gather in `fragments` until the final
 * one completes a message for the event handler. A breach of the protocol or of the size bound
 * ends in a close frame and a connection marked for closing. The fragment state lasts from one
 * call to the next, so frames must be passed in the order they arrived.
 */
#include "web/mongoose/WebsocketSession.h"

#include <boost/beast/core/string.hpp>

#include "web/mongoose/WsFrame.h"

namespace Mongoose {

namespace {

// True when the comma-separated header value lists `token`, letter case ignored.
bool listsToken(const std::string* value, std::string_view token)
{
    if (value == nullptr) {
        return false;
    }
    std::string_view rest = *value;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // With no comma left the count is npos, which takes all of the rest as the last item.
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (boost::beast::iequals(item, token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

// `extraHeaders` is inserted as it stands, so each of its lines must end in CRLF; the empty line
// added after it ends the header.
std::string WebsocketSession::upgradeReply(std::string_view clientKey, std::string_view extraHeaders)
{
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " + WsFrame::acceptKey(clientKey) + "\r\n";
    reply.append(extraHeaders);
    reply += "\r\n";
    return reply;
}

WebsocketSession::HandshakeFault WebsocketSession::checkHandshake(const HttpMessage& request, std::string_view key)
{
    // Checked first, so a request with several faults is reported as a version mismatch.
    const std::string* version = request.header("Sec-WebSocket-Version");
    if (version == nullptr || *version != "13") {
        return HandshakeFault::version;
    }
    if (!listsToken(request.header("Upgrade"), "websocket") || !listsToken(request.header("Connection"), "upgrade") ||
        !WsFrame::validClientKey(key)) {
        return HandshakeFault::request;
    }
    return HandshakeFault::none;
}

// Queues the close frame before marking the connection. No event is fired here, so the application
// gets no wsControl for a close that starts on this side.
WebsocketSession::Step WebsocketSession::fail(ManagedConnection& c, std::uint16_t code)
{
    c.wsSend(WsFrame::closePayload(code), WsOp::close);
    c.markClosing();
    return Step::closed;
}

WebsocketSession::Step WebsocketSession::onClose(std::string_view payload, ManagedConnection& c)
{
    // No payload, or a code and a reason in UTF-8; a lone byte is neither.
    if (payload.size() == 1) {
        return fail(c, WsFrame::CloseCode::protocolError);
    }
    if (payload.size() >= 2) {
        // The code comes high byte first: 0x03 0xE8 gives 1000. The unsigned casts keep a byte of
        // 0x80 or more from being sign-extended.
        const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                     static_cast<std::uint8_t>(payload[1]));
        if (!WsFrame::sendableCloseCode(code)) {
            return fail(c, WsFrame::CloseCode::protocolError);
        }
        if (!WsFrame::validUtf8(payload.substr(2))) {
            return fail(c, WsFrame::CloseCode::invalidData);
        }
    }
    // Echo the status code and finish, as the closing handshake asks.
    c.wsSend(payload.substr(0, 2), WsOp::close);
    c.markClosing();
    // The application gets the whole payload, code and reason, though only the code is echoed.
    const WsMessage message{WsOp::close, std::string(payload)};
    c.fire(Event::wsControl, &message);
    return Step::closed;
}

// Takes at most one frame from the front of `input`. While the frame is incomplete, `used` and the
// fragment state stay untouched, so the call can be repeated with the same bytes once more have
// arrived.
WebsocketSession::Step WebsocketSession::onFrame(std::string_view input, ManagedConnection& c, std::size_t& used)
{
    WsFrame::Header header;
    const auto parsed = WsFrame::parseHeader(input, header);
    if (parsed == WsFrame::Parse::incomplete) {
        return Step::incomplete;
    }
    // Clients must mask (RFC 6455, 5.1); an oversized frame is refused before it is buffered.
    if (parsed == WsFrame::Parse::bad || !header.masked) {
        return fail(c, WsFrame::CloseCode::protocolError);
    }
    if (header.length > maxMessage) {
        return fail(c, WsFrame::CloseCode::tooBig);
    }
    if (input.size() < header.headerSize + header.length) {
        return Step::incomplete;
    }
    // Unmasking works in place, so it is done on a copy and `input` keeps its bytes.
    std::string payload(input.substr(header.headerSize, header.length));
    used = header.headerSize + header.length;
    WsFrame::unmask(payload.data(), payload.size(), header.mask);

    // Control frames leave the fragment state alone, so a ping may arrive between two parts of a
    // message.
    if (header.opcode >= WsOp::close) {
        if (header.opcode == WsOp::close) {
            return onClose(payload, c);
        }
        if (header.opcode == WsOp::ping) {
            c.wsSend(payload, WsOp::pong);
        }
        const WsMessage message{header.opcode, std::move(payload)};
        c.fire(Event::wsControl, &message);
        return Step::handled;
    }
    if (header.opcode != WsOp::continuation) {
        // A new message may not begin before the last one has had its final frame.
        if (fragmenting) {
            return fail(c, WsFrame::CloseCode::protocolError);
        }
        fragmentOpcode = header.opcode;
        fragments.clear();
    } else if (!fragmenting) {
        return fail(c, WsFrame::CloseCode::protocolError);
    }
    // The check on the header bounds a single frame; this one bounds the sum, so many small
    // fragments cannot exceed the limit together.
    if (fragments.size() + payload.size() > maxMessage) {
        return fail(c, WsFrame::CloseCode::tooBig);
    }
    fragments += payload;
    // Text "Hel" without fin leaves this true; a continuation "lo" with fin clears it, and "Hello"
    // is delivered as text. An unfragmented message takes the same path in one step.
    fragmenting = !header.fin;
    if (header.fin) {
        // Checked on the joined message, since a character may be split between frames: C3 ending
        // one and A9 starting the next are valid only together.
        if (fragmentOpcode == WsOp::text && !WsFrame::validUtf8(fragments)) {
            return fail(c, WsFrame::CloseCode::invalidData);
        }
        const WsMessage message{fragmentOpcode, std::move(fragments)};
        // A moved-from string has unspecified contents; it is emptied before the handler runs, so
        // the state is ready for the next message even if the handler throws.
        fragments.clear();
        c.fire(Event::wsMessage, &message);
    }
    return Step::handled;
}

}  // namespace Mongoose
