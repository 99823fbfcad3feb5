#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/ConnectionId.h"
#include "model/WebServerSettings.h"
#include "web/ReceiveItem.h"

// A stand-in for the web-server thread and its router, linked into the server tests in place of
// the real ones: it records what the server sends and lets a test hand the server request
// objects, without any network.
namespace FakeWeb {

struct Sent {
    enum class Kind { http, websocket, close };

    Kind kind;
    Common::ConnectionId connection = 0;
    int httpStatus = 0;
    std::string body;
    // The kind of the request an HTTP reply answered.
    int requestKind = 0;
};

// Forgets everything recorded and injected.
void reset();
// What the server sent, in order; takeSent also forgets it.
std::vector<Sent> sent();
std::vector<Sent> takeSent();
// The next request object that the router hands the service thread.
void inject(std::unique_ptr<Common::ReceiveItem::ReceiveItem> request);
// How many web-server threads were built, how many bodies run, and the settings of the last one.
int constructedCount();
int runningCount();
Common::JSONObject::WebServerSettings lastSettings();

}  // namespace FakeWeb
