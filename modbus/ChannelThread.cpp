#include "modbus/ChannelThread.h"

#include <array>
#include <utility>

#include "foundation/Messages.h"
#include "modbus/ThreadException.h"

namespace Mbus::Slave::Thread {

namespace {

struct EngineResultText {
    int result;
    const char* text;
};

// The engine's results and their texts as the network status shows them.
constexpr std::array<EngineResultText, 32> kEngineResultTexts{{
    {0, "Operation was successful"},
    {1, "Illegal argument error"},
    {2, "Illegal state error"},
    {4, "No data table configured"},
    {5, "Slave address 0 is illegal in this context"},
    {64, "I/O error class"},
    {65, "I/O error"},
    {66, "Port or socket open error"},
    {67, "Serial port already open"},
    {68, "TCP/IP connection error"},
    {69, "TCP/IP connection was closed by remote peer"},
    {70, "Socket library error"},
    {71, "TCP Port alread bound"},
    {72, "Listen failed"},
    {73, "File descriptors exceeded"},
    {74, "No permission to access serial or TCP port"},
    {75, "TCP Port not available"},
    {128, "Fieldbus protocol error class"},
    {129, "Checksum error"},
    {130, "Invalid frame error"},
    {131, "Invalid reply error"},
    {132, "Reply time-out"},
    {133, "Send time-out"},
    {134, "Invalid MPAB identifier"},
    {135, "Serial line error"},
    {160, "Modbus exception response"},
    {161, "Illegal Function exception response"},
    {162, "Illegal Data Address exception response"},
    {163, "Illegal Data Value exception response"},
    {164, "Slave Device Failure exception response"},
    {170, "Gateway Path Unavailable exception response"},
    {171, "Gateway Target Device Failed exception response"},
}};

constexpr int kStatusUnknownException = 1;  // channelMessages: "Unknown exception occurred."

std::uint64_t pack(ChannelStatus status) {
    return (std::uint64_t{static_cast<std::uint32_t>(status.code)} << 32) |
           (status.kitError ? 1u : 0u);
}

ChannelStatus unpack(std::uint64_t word) {
    return ChannelStatus{static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32)),
                         (word & 1u) != 0};
}

}  // namespace

EngineResultClass classifyEngineResult(int kitResult) {
    if (kitResult == 0) {
        return EngineResultClass::success;
    }
    if (kitResult == 1 || kitResult == 2 || kitResult == 4 || kitResult == 5) {
        return EngineResultClass::fatal;
    }
    if ((kitResult >= 128 && kitResult <= 135) || (kitResult >= 160 && kitResult <= 164) ||
        kitResult == 170 || kitResult == 171) {
        return EngineResultClass::tolerated;
    }
    return EngineResultClass::retried;
}

std::string getChannelStatusText(const ChannelStatus& status) {
    if (status.kitError) {
        for (const auto& entry : kEngineResultTexts) {
            if (entry.result == status.code) {
                return entry.text;
            }
        }
        return "Unknown error";
    }
    if (status.code == 0 || status.code == 1) {
        return channelMessages.at(static_cast<std::size_t>(status.code));
    }
    return "Error code unrecognized";
}

ChannelThread::ChannelThread(ServerQueue* serverQueue, std::unique_ptr<ChannelEngine> engine,
                             std::chrono::milliseconds retryDelay)
    : ::Thread::ThreadBase<QuorvaneServer::Thread::Task, Task, TaskVerb>(serverQueue),
      engine_(std::move(engine)),
      retryDelay_(retryDelay) {}

ChannelThread::~ChannelThread() {
    // The body uses members of this class: it must have ended before they go.
    halt();
}

void ChannelThread::start() {
    if (isRunning()) {
        throw Exception(18);
    }
    // A stop task queued while no body ran is stale; it must not end the body launched now.
    wake_.clear();
    while (inQueue_.tryPop()) {
    }
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        wakeRequested_ = false;
    }
    runFlag_ = true;
    launch([this] { run(); });
}

void ChannelThread::stop() {
    runFlag_ = false;
    halt();
}

void ChannelThread::requestStop() {
    runFlag_ = false;
    if (isRunning()) {
        postStopTask();
    }
}

void ChannelThread::postStopTask() {
    inQueue_.push(Task(TaskVerb::stop));
    wake_.signal();
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        wakeRequested_ = true;
    }
    pauseWake_.notify_all();
}

void ChannelThread::halt() {
    if (!isRunning()) {
        return;
    }
    postStopTask();
    try {
        waitUntilFinished();
    } catch (...) {
        // The body catches its own failures; nothing that escapes it is the caller's to handle.
    }
}

void ChannelThread::releaseChannel() {
    if (isRunning()) {
        throw Exception(59);
    }
    if (engine_) {
        engine_->release();
    }
}

ChannelStatus ChannelThread::getChannelStatus() const { return unpack(status_.load()); }

void ChannelThread::run() {
    // The signals of the wake event reach this thread, only while it waits.
    wake_.attach();
    struct Detach {
        Platform::WakeEvent& wake;
        ~Detach() { wake.detach(); }
    } detach{wake_};
    while (!takeStopTask()) {
        try {
            runChannel();
            return;
        } catch (...) {
            // A data table's own failure, an allocation or lock failure, or a configuration the
            // channel cannot open: the channel is retried like after an engine failure.
            try {
                closeEngine();
            } catch (...) {
            }
            try {
                setChannelStatus(ChannelStatus{kStatusUnknownException, false});
            } catch (...) {
            }
            pause();
        }
    }
}

void ChannelThread::runChannel() {
    while (!takeStopTask()) {
        int result = engine_->open();
        if (result == 0) {
            // An open engine is a working channel: the first pass may wait long for a master.
            setChannelStatus(ChannelStatus{0, false});
            result = serve();
            if (result == 0) {
                return;
            }
        }
        setChannelStatus(ChannelStatus{result, true});
        closeEngine();
        if (classifyEngineResult(result) == EngineResultClass::fatal) {
            return;
        }
        pause();
    }
}

int ChannelThread::serve() {
    for (;;) {
        if (takeStopTask()) {
            closeEngine();
            return 0;
        }
        const int result = engine_->serveOnce();
        switch (classifyEngineResult(result)) {
            case EngineResultClass::success:
                setChannelStatus(ChannelStatus{0, false});
                break;
            case EngineResultClass::tolerated:
                break;
            case EngineResultClass::fatal:
            case EngineResultClass::retried:
                closeEngine();
                return result;
        }
    }
}

bool ChannelThread::takeStopTask() {
    // Cleared before the look, so that a task queued after it leaves the handle readable.
    wake_.clear();
    // Tasks of any other verb are dropped.
    auto task = inQueue_.tryPop();
    return task && task->verb == TaskVerb::stop;
}

void ChannelThread::closeEngine() {
    if (engine_->isOpen()) {
        engine_->close();
    }
}

void ChannelThread::pause() {
    std::unique_lock<std::mutex> lock(pauseMutex_);
    pauseWake_.wait_for(lock, retryDelay_, [this] { return wakeRequested_; });
}

void ChannelThread::setChannelStatus(ChannelStatus status) {
    const ChannelStatus stored = getChannelStatus();
    if (stored.code != 0 && status.code == 0) {
        status = ChannelStatus{0, false};
    } else if (stored == status) {
        return;
    }
    status_.store(pack(status));
    outQueue_->push(QuorvaneServer::Thread::Task(
        QuorvaneServer::Thread::TaskVerb::channelStatusChanged, {::Thread::Task::Parameter(reportId_.load())}));
}

}  // namespace Mbus::Slave::Thread
