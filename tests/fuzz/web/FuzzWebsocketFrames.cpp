// Arbitrary bytes as the frames a client sends on an upgraded connection: whatever they hold, the
// session hands on only text that is valid UTF-8, sends nothing after its close frame, closes
// only with a code a peer may send, and fails the connection rather than read past a fault. The
// UTF-8 check is held against a decoder written the other way round (code points first).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/mongoose/ConnectionSet.h"
#include "web/mongoose/WebsocketSession.h"
#include "web/mongoose/WsFrame.h"

namespace Mongoose {
// The manager's counter lives with the manager, which this target leaves out.
Common::ConnectionId nextConnectionId()
{
    static Common::ConnectionId next = 1;
    return next++;
}
}  // namespace Mongoose

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Decodes code point by code point and rejects what Unicode forbids.
bool referenceUtf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<std::uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

class Recorder final : public Mongoose::ManagedConnection {
public:
    explicit Recorder(Mongoose::ConnectionSet& owner)
        : ManagedConnection(owner, std::make_shared<Mongoose::EventHandler>(
                                       [this](Mongoose::Connection&, Mongoose::Event ev, const void* data) {
                                           if (ev == Mongoose::Event::wsMessage)
                                               messages.push_back(*static_cast<const Mongoose::WsMessage*>(data));
                                       }))
    {
    }
    void start() override {}
    void closeSocket() override {}
    void beginDrain() override {}
    void send(std::string_view) override {}
    void sendFile(std::string_view, boost::beast::file, std::uint64_t) override {}
    void wsUpgrade(const Mongoose::HttpMessage&, std::string_view) override {}
    void wsSend(std::string_view payload, int opcode) override
    {
        check(!closeSent);
        closeSent = opcode == Mongoose::WsOp::close;
        if (closeSent) {
            check(payload.empty() || payload.size() == 2);
            if (payload.size() == 2) {
                const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                             static_cast<std::uint8_t>(payload[1]));
                check(Mongoose::WsFrame::sendableCloseCode(code));
            }
        }
    }

    bool closeSent = false;
    std::vector<Mongoose::WsMessage> messages;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(Mongoose::WsFrame::validUtf8(bytes) == referenceUtf8(bytes));

    Mongoose::ConnectionSet owner;
    auto c = std::make_shared<Recorder>(owner);
    Mongoose::WebsocketSession session(4096);
    std::size_t at = 0;
    for (;;) {
        std::size_t used = 0;
        const auto step = session.onFrame(bytes.substr(at), *c, used);
        if (step == Mongoose::WebsocketSession::Step::incomplete)
            break;
        if (step == Mongoose::WebsocketSession::Step::closed) {
            check(c->closeSent && c->isClosing());
            break;
        }
        check(used > 0 && used <= size - at);
        at += used;
    }
    for (const auto& m : c->messages) {
        check(m.opcode == Mongoose::WsOp::text || m.opcode == Mongoose::WsOp::binary);
        check(m.opcode != Mongoose::WsOp::text || referenceUtf8(m.data));
        check(m.data.size() <= 4096);
    }
    return 0;
}
