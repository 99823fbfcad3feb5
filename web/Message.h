#pragma once

#include <memory>
#include <string>

#include "foundation/ConnectionId.h"

namespace Mongoose::WebServer {

enum class MessageType : int { http = 0, websocket = 1 };

// One thing the service thread asks the web-server thread to do on one connection: send an HTTP
// reply, send a WebSocket text, or close a WebSocket.
class Message {
public:
    explicit Message(Common::ConnectionId connectionID) : connectionID(connectionID) {}
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    virtual ~Message() = default;

    virtual MessageType getType() const = 0;

    // Takes the string as the shared body, releasing any earlier one; null leaves no body.
    void setBody(std::unique_ptr<std::string> text) { body = std::shared_ptr<std::string>(std::move(text)); }

    Common::ConnectionId connectionID;
    std::shared_ptr<std::string> body;
};

// An HTTP reply with its status.
class MessageHTTP final : public Message {
public:
    MessageHTTP(Common::ConnectionId connectionID, int httpStatus) : Message(connectionID), httpStatus(httpStatus) {}

    MessageType getType() const override { return MessageType::http; }

    int httpStatus;
};

// A WebSocket text, or with `close` set, the close of the WebSocket.
class MessageWebsocket final : public Message {
public:
    MessageWebsocket(Common::ConnectionId connectionID, bool close) : Message(connectionID), close(close) {}

    MessageType getType() const override { return MessageType::websocket; }

    bool close;
};

}  // namespace Mongoose::WebServer
