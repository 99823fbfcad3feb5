#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Task.h"
#include "foundation/TaskQueue.h"
#include "foundation/ThreadBase.h"
#include "foundation/ServerTask.h"
#include "platform/WakeEvent.h"

namespace Mbus::Slave::Thread {

// Verbs of a channel thread's own tasks.
enum class TaskVerb : int { stop = 0 };

// One task of a channel thread's inbound queue.
using Task = ::Thread::Task::BasicTask<TaskVerb>;

// Why a channel works or does not: an engine result when kitError is set, otherwise a code of
// channelMessages.
struct ChannelStatus {
    std::int32_t code = 0;
    bool kitError = false;

    bool operator==(const ChannelStatus&) const = default;
};

// What an engine result means for a serving channel.
enum class EngineResultClass {
    success,    // 0
    tolerated,  // a bad frame or a Modbus exception: serving goes on
    fatal,      // a configuration that can never open: the thread ends
    retried,    // everything else: the engine is closed and opened again after the retry delay
};

EngineResultClass classifyEngineResult(int kitResult);

// The text shown for a channel status in the network status.
std::string getChannelStatusText(const ChannelStatus& status);

// The Modbus engine of one channel as its thread drives it. Results are engine results, 0 for
// success; any other failure (a data table's own exception, a configuration the channel cannot
// serve) leaves the call as an exception.
class ChannelEngine {
public:
    ChannelEngine() = default;
    ChannelEngine(const ChannelEngine&) = delete;
    ChannelEngine& operator=(const ChannelEngine&) = delete;
    virtual ~ChannelEngine() = default;

    // Builds a fresh engine in place of the previous one, registers the data tables and opens it.
    virtual int open() = 0;
    virtual int serveOnce() = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    // Destroys the engine, so that the next open builds one for the current data tables.
    virtual void release() = 0;
};

// A channel run on a thread of its own: opens its engine, serves it pass by pass, reports every
// change of its channel status to the server queue and reopens the engine after failures.
class ChannelThread : public ::Thread::ThreadBase<QuorvaneServer::Thread::Task, Task, TaskVerb> {
public:
    using ServerQueue = ::Thread::TaskQueue<QuorvaneServer::Thread::Task>;

    static constexpr std::chrono::milliseconds kRetryDelay{1000};

    ChannelThread(ServerQueue* serverQueue, std::unique_ptr<ChannelEngine> engine,
                  std::chrono::milliseconds retryDelay = kRetryDelay);
    ~ChannelThread() override;

    // Sets the run flag and launches the body; throws code 18 while the body runs.
    void start() override;
    // Clears the run flag and halts.
    void stop();
    // Clears the run flag and asks the body to end without waiting for it, so that many threads
    // can be stopped together; stop (or halt) then waits for the body.
    void requestStop();
    // Ends the body and blocks until it has returned, leaving the run flag as it is, so that the
    // owner can change what the engine serves and restart exactly the threads that ran.
    void halt();
    // Destroys the engine of a thread that does not run; throws code 59 while it runs.
    void releaseChannel();

    ChannelStatus getChannelStatus() const;
    bool getRunFlag() const { return runFlag_; }

protected:
    // The identifier that names this channel in its status reports.
    void setReportId(int id) { reportId_.store(id); }
    void setEngine(std::unique_ptr<ChannelEngine> engine) { engine_ = std::move(engine); }
    // Signalled once a task waits in the inbound queue: it ends the engine's waits for masters,
    // so that an idle channel needs no time-out to see its stop task.
    const Platform::WakeEvent* wakeEvent() const { return &wake_; }

private:
    void run();
    void runChannel();
    // 0 when the stop task ended serving, otherwise the engine result that ended it.
    int serve();
    bool takeStopTask();
    // Queues the stop task and wakes the body out of its retry pause.
    void postStopTask();
    void closeEngine();
    void pause();
    void setChannelStatus(ChannelStatus status);

    std::unique_ptr<ChannelEngine> engine_;
    std::chrono::milliseconds retryDelay_;
    // Written by the channel thread, read by the service thread: code and flag travel as one word
    // so that no reader ever sees the code of one status with the flag of another.
    std::atomic<std::uint64_t> status_{0};
    std::atomic<int> reportId_{0};
    bool runFlag_ = false;

    // Wakes the body out of its retry pause when a stop task has been queued.
    std::mutex pauseMutex_;
    std::condition_variable pauseWake_;
    bool wakeRequested_ = false;
    Platform::WakeEvent wake_;
};

}  // namespace Mbus::Slave::Thread
