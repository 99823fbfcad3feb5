#pragma once

#include <cstdint>
#include <string>

#include "foundation/Entry.h"
#include "modbus/engine/MbusIpServerBase.h"

// Modbus TCP slave: up to 32 masters at a time, MBAP framing, every request, response and frame
// error described to the log hook.
//
// Each connection gathers its bytes in a receive buffer of its own, so that a header or a PDU that
// arrives in several segments is reassembled (for at most the master time-out) and several
// requests in one segment are all served; each request is copied into adu and answered there.
//
// Masters that connect at once wait in a listen queue as long as the system allows and are all
// accepted in the next pass. When every slot is taken and other masters wait, every connection
// whose master is gone gives way to one of them at once: one silent for a second with its last
// reply still unacknowledged (on a working network that takes milliseconds), then any silent for
// the idle close time, longest silent first; a master that keeps talking keeps its slot. So a
// queue of masters that sent a request and vanished without closing moves a slot-full a second.
// Keep-alive and a user time-out on every connection free the slots of vanished masters even
// when nobody waits.
class MbusTcpSlaveProtocol : public MbusIpServerBase {
public:
    static constexpr int kMaxClients = 32;
    static constexpr int kHeaderSize = 6;
    static constexpr int kMaxLength = 254;  // MBAP length: unit identifier plus PDU
    static constexpr int kAduSize = kHeaderSize + kMaxLength;
    static constexpr int kProtocolTcp = 2;
    // receiveHeader and processRequest: the request is not complete yet, keep the connection.
    static constexpr int kIncomplete = 1 << 16;
    static constexpr int kDefaultIdleCloseMs = 10000;

    MbusTcpSlaveProtocol();
    ~MbusTcpSlaveProtocol() override;

    using MbusIpServerBase::open;
    int open(const char* address) override;
    // Closes every connection, then the listener.
    void close() override;
    // 0, 2 when not open, 73 when waiting on the sockets failed.
    int serveOnce() override;

    // The MBAP length of the next request buffered for the slot, kIncomplete while its header is
    // not complete, or a value <= 0 when the connection must be closed (logged).
    int receiveHeader(int slot);
    // Serves the buffered request of that length: 1 keeps the connection, kIncomplete while its
    // body is not complete, <= 0 closes it.
    int processRequest(int slot, int length);

    CommunicationsLog::EntryPtr makeLogEntry(const char* direction, int slot, std::int32_t unitId,
                                             std::uint16_t transactionId, int length, std::uint8_t functionCode,
                                             const std::uint8_t* rawBytes, const std::string& errorMessage) const;
    static std::string exceptionCodeText(std::uint8_t code);

    int getConnectionCount() const;
    // How long a connection must have been silent before it gives way to a waiting master (ms).
    void setIdleCloseTime(int milliseconds) { idleCloseMs = milliseconds > 0 ? milliseconds : 0; }
    int getIdleCloseTime() const { return idleCloseMs; }
    // The port actually bound (differs from the configured one when that is 0).
    std::uint16_t getBoundPort() const;

private:
    struct ReceiveBuffer {
        std::uint8_t bytes[2 * kAduSize];  // room for one whole request behind an incomplete one
        int start = 0;                     // first byte not yet served
        int length = 0;                    // bytes held
        std::uint32_t since = 0;           // tick at which the incomplete request began
    };

    // A connection that may give way to a waiting master now (slot -1: none), and in how many
    // milliseconds the next one may.
    struct GiveWay {
        int slot = -1;
        bool unacknowledged = false;  // its master is gone, not just silent
        std::uint32_t silence = 0;
        int wait = 0;
    };

    int waitBound() const;
    // How long the next wait may last (-1: no limit) until the first of the engine's deadlines;
    // sets whether the listener is watched in it.
    int waitTimeout(std::uint32_t now, bool& listening);
    void serveClient(int slot);
    int freeSlot() const;
    GiveWay connectionToGiveWay(std::uint32_t now) const;
    void acceptPending();
    void closeClient(int slot);
    long sendReply(int slot, int total, int& error);
    void expireIncompleteRequests();
    void log(const char* direction, int slot, std::int32_t unitId, std::uint16_t transactionId, int length,
             std::uint8_t functionCode, const std::uint8_t* rawBytes, const std::string& errorMessage);
    void logReadFailure(int slot, long result, int error);

    std::string address;
    std::string channelName;
    std::uint8_t adu[kAduSize] = {};
    Platform::Sockets::Handle clientSockets[kMaxClients];
    Platform::Sockets::Peer clientAddresses[kMaxClients];
    char clientAddressTexts[kMaxClients][16] = {};
    ContactTime clientActivity[kMaxClients];
    ReceiveBuffer receiveBuffers[kMaxClients];
    int clientCount = 0;
    std::uint32_t acceptPausedSince = 0;
    bool acceptPaused = false;
    int idleCloseMs = kDefaultIdleCloseMs;
};
