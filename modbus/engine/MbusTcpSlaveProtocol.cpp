#include "modbus/engine/MbusTcpSlaveProtocol.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/TickCount.h"

namespace Sockets = Platform::Sockets;

namespace {

constexpr int kClientReceiveBuffer = 4160;
// Bounds every wait when the master time-out is 0, so that the caller still sees its stop task.
constexpr int kDefaultWaitMs = 1000;
// After a failed accept (typically out of descriptors) the listener is left out of the wait set
// for this long instead of waking every pass for a connection that cannot be taken.
constexpr std::uint32_t kAcceptPauseMs = 100;
// A reply that the master has not acknowledged after this much silence tells that it is gone.
constexpr std::uint32_t kUnacknowledgedMs = 1000;
// A master that is silent this long is probed; one that answers none of the probes, or leaves a
// reply unacknowledged for the user time-out, is gone and its connection fails.
constexpr int kKeepAliveIdleSeconds = 10;
constexpr int kKeepAliveIntervalSeconds = 2;
constexpr int kKeepAliveProbes = 3;
constexpr int kUserTimeoutMs = 16000;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

MbusTcpSlaveProtocol::MbusTcpSlaveProtocol() : MbusIpServerBase(kProtocolTcp) {
    for (auto& socket : clientSockets) socket = Sockets::kInvalid;
    for (auto& activity : clientActivity) activity = {Platform::tickCount(), 0};
}

MbusTcpSlaveProtocol::~MbusTcpSlaveProtocol() { MbusTcpSlaveProtocol::close(); }

int MbusTcpSlaveProtocol::open(const char* localAddress) {
    if (isOpen()) close();
    address = localAddress != nullptr ? localAddress : "";
    channelName = address + ":" + std::to_string(port);

    listenSocket = Sockets::openTcp();
    if (listenSocket == Sockets::kInvalid) return MbusResult::kOpenError;
    if (!Sockets::setNonBlocking(listenSocket)) {
        MbusIpServerBase::close();
        return MbusResult::kOpenError;
    }
    Sockets::setReuseAddress(listenSocket);  // a failure only delays a restart

    std::uint32_t local = 0;  // any local address
    if (!address.empty() && !Sockets::parseIpv4(address.c_str(), local) &&
        !Sockets::resolveIpv4(address.c_str(), local)) {
        // Closed here too, so that a failed open never leaves the engine looking open.
        MbusIpServerBase::close();
        return MbusResult::kTcpConnectionError;
    }
    switch (Sockets::bind(listenSocket, local, port)) {
        case Sockets::BindResult::kOk:
            break;
        case Sockets::BindResult::kAccessDenied:
            MbusIpServerBase::close();
            return MbusResult::kNoPermission;
        case Sockets::BindResult::kAddressInUse:
            MbusIpServerBase::close();
            return MbusResult::kPortAlreadyBound;
        case Sockets::BindResult::kOtherError:
            MbusIpServerBase::close();
            return MbusResult::kPortNotAvailable;
    }
    // Masters that connect at once must all find room in the queue: a master whose connect is
    // dropped retries only after a second, by when most client libraries have given up.
    if (!Sockets::listen(listenSocket, Sockets::maxListenBacklog())) {
        MbusIpServerBase::close();
        return MbusResult::kListenFailed;
    }
    acceptPaused = false;
    return MbusResult::kSuccess;
}

void MbusTcpSlaveProtocol::close() {
    for (int slot = 0; slot < kMaxClients; ++slot)
        if (clientSockets[slot] != Sockets::kInvalid) closeClient(slot);
    MbusIpServerBase::close();
}

int MbusTcpSlaveProtocol::getConnectionCount() const { return clientCount; }

std::uint16_t MbusTcpSlaveProtocol::getBoundPort() const { return Sockets::localPort(listenSocket); }

int MbusTcpSlaveProtocol::waitBound() const { return masterTimeout > 0 ? masterTimeout : kDefaultWaitMs; }

namespace {

// The sooner of a wait and a deadline `ms` away; -1 is a wait without limit.
void shortenTo(int& timeout, int ms) {
    if (ms >= 0 && (timeout < 0 || ms < timeout)) timeout = ms;
}

}  // namespace

int MbusTcpSlaveProtocol::waitTimeout(std::uint32_t now, bool& listening) {
    const int bound = waitBound();
    int timeout = idleWaitMs(bound);
    // An incomplete request waits at most the bound from its first byte.
    for (int slot = 0; slot < kMaxClients; ++slot) {
        if (clientSockets[slot] == Sockets::kInvalid || receiveBuffers[slot].length == 0) continue;
        const std::uint32_t elapsed = now - receiveBuffers[slot].since;
        shortenTo(timeout, elapsed >= static_cast<std::uint32_t>(bound) ? 0 : bound - static_cast<int>(elapsed));
    }
    listening = clientCount < kMaxClients;
    if (!listening) {
        // Every slot is taken: the listener is watched again once a connection may give way to
        // a master waiting in the queue.
        const GiveWay next = connectionToGiveWay(now);
        if (next.slot >= 0)
            listening = true;
        else
            shortenTo(timeout, next.wait);
    }
    if (acceptPaused) {
        const std::uint32_t elapsed = now - acceptPausedSince;
        if (elapsed >= kAcceptPauseMs) {
            acceptPaused = false;
        } else {
            listening = false;
            shortenTo(timeout, static_cast<int>(kAcceptPauseMs - elapsed));
        }
    }
    return timeout;
}

int MbusTcpSlaveProtocol::serveOnce() {
    if (const int result = checkMasterTimeouts(); result != MbusResult::kSuccess) return result;

    // The clients, then the listener when it is watched.
    Sockets::PollEntry entries[kMaxClients + 1];
    int slots[kMaxClients];
    int count = 0;
    for (int slot = 0; slot < kMaxClients; ++slot) {
        if (clientSockets[slot] == Sockets::kInvalid) continue;
        entries[count].socket = clientSockets[slot];
        slots[count++] = slot;
    }
    const int clientEntries = count;
    bool listening = false;
    const int timeout = waitTimeout(Platform::tickCount(), listening);
    if (listening) entries[count++].socket = listenSocket;

    // A signalled wake event ends the wait as a signal does: the pass returns for the owner.
    if (Sockets::pollReadable(entries, count, timeout, wake) < 0) {
        if (Sockets::interrupted(Sockets::lastError())) return MbusResult::kSuccess;
        return MbusResult::kDescriptorsExceeded;
    }
    for (int i = 0; i < clientEntries; ++i)
        if (entries[i].readable) serveClient(slots[i]);
    expireIncompleteRequests();
    if (listening && entries[clientEntries].readable) acceptPending();
    return MbusResult::kSuccess;
}

void MbusTcpSlaveProtocol::serveClient(int slot) {
    ReceiveBuffer& buffer = receiveBuffers[slot];
    const long received = Sockets::receive(clientSockets[slot], buffer.bytes + buffer.length,
                                           sizeof buffer.bytes - static_cast<std::size_t>(buffer.length));
    if (received < 0) {
        const int error = Sockets::lastError();
        if (Sockets::wouldBlock(error) || Sockets::interrupted(error)) return;
        logReadFailure(slot, received, error);
        closeClient(slot);
        return;
    }
    if (received == 0) {  // the master closed its side
        logReadFailure(slot, 0, 0);
        closeClient(slot);
        return;
    }
    const bool wasIncomplete = buffer.length > 0;
    buffer.length += static_cast<int>(received);
    clientActivity[slot] = {Platform::tickCount(), 0};  // the master is not silent

    bool served = false;
    for (;;) {
        const int length = receiveHeader(slot);
        if (length == kIncomplete) break;
        const int result = processRequest(slot, length);
        if (result == kIncomplete) break;
        if (result <= 0) {
            closeClient(slot);
            return;
        }
        served = true;
    }
    const int rest = buffer.length - buffer.start;
    if (rest > 0 && buffer.start > 0) std::memmove(buffer.bytes, buffer.bytes + buffer.start, static_cast<std::size_t>(rest));
    buffer.start = 0;
    buffer.length = rest;
    if (rest > 0 && (served || !wasIncomplete)) buffer.since = Platform::tickCount();
}

int MbusTcpSlaveProtocol::receiveHeader(int slot) {
    const ReceiveBuffer& buffer = receiveBuffers[slot];
    if (buffer.length - buffer.start < kHeaderSize) return kIncomplete;
    const std::uint8_t* header = buffer.bytes + buffer.start;
    const int length = u16(header + 4);
    if (length > kMaxLength) {
        log("Request", slot, 0, 0, kHeaderSize, 0, header, "Message payload too large");
        return -1;
    }
    if (u16(header + 2) != 0) {
        log("Request", slot, 0, 0, kHeaderSize, 0, header, "No Modbus protocol ID found");
        return -1;
    }
    if (length == 1) {  // a unit identifier without a function code carries no request
        log("Request", slot, 0, 0, kHeaderSize, 0, header, "Message payload too small");
        return -1;
    }
    return length;
}

int MbusTcpSlaveProtocol::processRequest(int slot, int length) {
    if (length <= 0) return length;
    ReceiveBuffer& buffer = receiveBuffers[slot];
    if (buffer.length - buffer.start < kHeaderSize + length) return kIncomplete;
    ++receivedCount;
    // The reply is built in adu, never over the bytes of a request still waiting in the buffer.
    std::memcpy(adu, buffer.bytes + buffer.start, static_cast<std::size_t>(kHeaderSize + length));
    buffer.start += kHeaderSize + length;

    const int unit = adu[6];
    const std::uint16_t transactionId = u16(adu);
    if (dataTables[unit] == nullptr) {
        log("Request", slot, unit, transactionId, length + kHeaderSize, adu[7], adu,
            "No configured device has the given unit ID");
        return 0;
    }
    log("Request", slot, unit, transactionId, length + kHeaderSize, adu[7], adu, std::string());

    transactionContext.slaveAddress = unit;
    transactionContext.transactionId = transactionId;
    transactionContext.peerAddress = clientAddressTexts[slot];
    const int replyLength = processPdu(adu + kHeaderSize, length);

    int result = 1;
    if (replyLength > 0) {
        adu[2] = 0;
        adu[3] = 0;
        adu[4] = static_cast<std::uint8_t>(replyLength >> 8);
        adu[5] = static_cast<std::uint8_t>(replyLength);
        const int total = kHeaderSize + replyLength;
        int error = 0;
        const long sent = sendReply(slot, total, error);
        if (sent == total) {
            if (logHook != nullptr)
                log("Response", slot, unit, transactionId, total, adu[7], adu,
                    (adu[7] & 0x80) != 0 ? exceptionCodeText(adu[8]) : std::string());
        } else {
            if (logHook != nullptr)
                log("Response", slot, unit, transactionId, total, adu[7], adu,
                    "send failed with result=" + std::to_string(sent) + "(" + std::to_string(total) +
                        "), errno=" + std::to_string(error));
            // A master that got half a reply cannot find the next frame boundary.
            result = 0;
        }
    }
    ++answeredCount;
    clientActivity[slot] = {Platform::tickCount(), 0};
    recordContact(unit);
    return result;
}

long MbusTcpSlaveProtocol::sendReply(int slot, int total, int& error) {
    // A short send sets no error of its own, so errno would still hold whatever an earlier call
    // left there. What the socket takes now goes out; the call that refuses the rest (a full
    // buffer, a reset) ends the reply and gives its reason.
    long sent = 0;
    error = 0;
    while (sent < total) {
        const long result =
            Sockets::send(clientSockets[slot], adu + sent, static_cast<std::size_t>(total - sent));
        if (result > 0) {
            sent += result;
            continue;
        }
        if (result < 0) {
            error = Sockets::lastError();
            if (Sockets::interrupted(error)) continue;
        }
        return sent > 0 ? sent : result;
    }
    return sent;
}

void MbusTcpSlaveProtocol::expireIncompleteRequests() {
    const std::uint32_t now = Platform::tickCount();
    const auto bound = static_cast<std::uint32_t>(waitBound());
    for (int slot = 0; slot < kMaxClients; ++slot) {
        ReceiveBuffer& buffer = receiveBuffers[slot];
        if (clientSockets[slot] == Sockets::kInvalid || buffer.length == 0 || now - buffer.since < bound) continue;
        if (buffer.length < kHeaderSize) {
            log("Request", slot, 0, 0, buffer.length, 0, buffer.bytes,
                logHook ? "Received package too small(" + std::to_string(buffer.length) + ")" : std::string());
        } else {
            ++receivedCount;
            const int body = buffer.length - kHeaderSize;
            log("Request", slot, 0, 0, buffer.length, 0, buffer.bytes,
                logHook ? "received package length mismatch(" + std::to_string(body) + ")" : std::string());
        }
        closeClient(slot);
    }
}

int MbusTcpSlaveProtocol::freeSlot() const {
    for (int slot = 0; slot < kMaxClients; ++slot)
        if (clientSockets[slot] == Sockets::kInvalid) return slot;
    return -1;
}

MbusTcpSlaveProtocol::GiveWay MbusTcpSlaveProtocol::connectionToGiveWay(std::uint32_t now) const {
    GiveWay found;
    found.wait = idleCloseMs;
    for (int slot = 0; slot < kMaxClients; ++slot) {
        if (clientSockets[slot] == Sockets::kInvalid) continue;
        const std::uint32_t silence = now - clientActivity[slot].tick;
        // Only a reply can be left unacknowledged, and a reply follows the master's last word;
        // once acknowledged, nothing more is sent until the master talks again.
        const bool unacknowledged = Sockets::unacknowledgedBytes(clientSockets[slot]) > 0;
        GiveWay candidate{slot, false, silence, 0};
        if (unacknowledged && silence >= kUnacknowledgedMs) {
            candidate.unacknowledged = true;
        } else if (silence < static_cast<std::uint32_t>(idleCloseMs)) {
            found.wait = std::min(found.wait, idleCloseMs - static_cast<int>(silence));
            if (unacknowledged) found.wait = std::min(found.wait, static_cast<int>(kUnacknowledgedMs - silence));
            continue;
        }
        const bool better = found.slot < 0 || candidate.unacknowledged > found.unacknowledged ||
                            (candidate.unacknowledged == found.unacknowledged && silence > found.silence);
        if (better) found = candidate;
    }
    return found;
}

void MbusTcpSlaveProtocol::acceptPending() {
    // Every master in the queue, as long as there is a free slot or a silent one to give way.
    for (;;) {
        int slot = freeSlot();
        GiveWay givingWay;
        if (slot < 0) {
            givingWay = connectionToGiveWay(Platform::tickCount());
            slot = givingWay.slot;
            if (slot < 0) return;
        }
        Sockets::Peer peer;
        const Sockets::Handle socket = Sockets::accept(listenSocket, peer);
        if (socket == Sockets::kInvalid) {
            const int error = Sockets::lastError();
            if (!Sockets::wouldBlock(error) && !Sockets::interrupted(error)) {
                acceptPaused = true;
                acceptPausedSince = Platform::tickCount();
            }
            return;
        }
        // The silent connection goes only once accept has the master that takes its place.
        if (clientSockets[slot] != Sockets::kInvalid) {
            if (logHook != nullptr) {
                const std::string silence = std::to_string(givingWay.silence) + " ms";
                log("Request", slot, 0, 0, 0, 0, nullptr,
                    givingWay.unacknowledged
                        ? "Unresponsive connection closed for a waiting master: reply unacknowledged after " + silence
                        : "Idle connection closed for a waiting master after " + silence);
            }
            closeClient(slot);
        }
        Sockets::setNoDelay(socket);
        Sockets::setReceiveBuffer(socket, kClientReceiveBuffer);
        Sockets::setKeepAlive(socket, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes);
        Sockets::setUserTimeout(socket, kUserTimeoutMs);
        clientSockets[slot] = socket;
        clientAddresses[slot] = peer;
        Sockets::formatIpv4(peer.address, clientAddressTexts[slot]);
        clientActivity[slot] = {Platform::tickCount(), 0};
        receiveBuffers[slot].start = 0;
        receiveBuffers[slot].length = 0;
        ++clientCount;
    }
}

void MbusTcpSlaveProtocol::closeClient(int slot) {
    Sockets::close(clientSockets[slot]);
    clientSockets[slot] = Sockets::kInvalid;
    receiveBuffers[slot].start = 0;
    receiveBuffers[slot].length = 0;
    --clientCount;
}

void MbusTcpSlaveProtocol::logReadFailure(int slot, long result, int error) {
    if (logHook == nullptr) return;
    const std::string text = "read failed with result=" + std::to_string(result) + ", errno=" + std::to_string(error);
    const ReceiveBuffer& buffer = receiveBuffers[slot];
    if (buffer.length - buffer.start >= kHeaderSize) {
        // The header was taken and its body was still awaited.
        ++receivedCount;
        log("Request", slot, 0, 0, kHeaderSize, 0, buffer.bytes + buffer.start, text);
    } else {
        log("Request", slot, 0, 0, 0, 0, nullptr, text);
    }
}

CommunicationsLog::EntryPtr MbusTcpSlaveProtocol::makeLogEntry(const char* direction, int slot, std::int32_t unitId,
                                                               std::uint16_t transactionId, int length,
                                                               std::uint8_t functionCode, const std::uint8_t* rawBytes,
                                                               const std::string& errorMessage) const {
    return std::make_unique<CommunicationsLog::Entry>(direction, "TCP/IP", clientAddressTexts[slot], channelName, unitId,
                                                      transactionId, 0, static_cast<std::uint32_t>(length),
                                                      functionCode, rawBytes, errorMessage);
}

void MbusTcpSlaveProtocol::log(const char* direction, int slot, std::int32_t unitId, std::uint16_t transactionId,
                               int length, std::uint8_t functionCode, const std::uint8_t* rawBytes,
                               const std::string& errorMessage) {
    if (logHook == nullptr) return;
    logHook(makeLogEntry(direction, slot, unitId, transactionId, length, functionCode, rawBytes, errorMessage));
}

std::string MbusTcpSlaveProtocol::exceptionCodeText(std::uint8_t code) {
    switch (code) {
        case 1: return "Exception code 0x01: Illegal function";
        case 2: return "Exception code 0x02: Illegal data address";
        case 3: return "Exception code 0x03: Illegal data value";
        case 4: return "Exception code 0x04: Server device failure";
        case 5: return "Exception code 0x05: Acknowledge";
        case 6: return "Exception code 0x06: Server device busy";
        case 8: return "Exception code 0x08: Memory parity error";
        case 10: return "Exception code 0x0A: Gateway path unavailable";
        case 11: return "Exception code 0x0B: Gateway target device failed to respond";
        default: {
            static const char kDigits[] = "0123456789abcdef";
            std::string text = "Exception code 0x";
            if (code >= 16) text += kDigits[code >> 4];
            text += kDigits[code & 0xF];
            return text + ": Unknown exception code.";
        }
    }
}
