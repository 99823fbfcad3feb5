#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/QuorvaneSDKException.h"
#include "foundation/ServerTask.h"
#include "foundation/TaskQueue.h"
#include "model/ApiResult.h"
#include "model/ThreadConfig.h"
#include "modbus/ThreadList.h"
#include "modbus/engine/MbusSlaveServer.h"
#include "server/ConfigSession.h"
#include "server/Configurator.h"
#include "foundation/ServiceLog.h"
#include "server/FailureReporter.h"
#include "server/Stopwatch.h"
#include "web/ReceiveItem.h"
#include "web/Thread.h"

namespace QuorvaneServer {

class Exception : public QuorvaneSDKException {
public:
    explicit Exception(int code);
};

// What the server run hands the server: where its files are and how Modbus TCP frames are logged.
struct Parameters {
    MbusSlaveServer::LogHook logCallback = nullptr;
    std::filesystem::path globalConfigPath = "./Config/global.qvglb";
    std::filesystem::path projectConfigPath = "./Config/project.qvprj";
    std::string webAppPath = "./WebApp";
};

using TaskQueue = ::Thread::TaskQueue<Thread::Task>;

// The core of the service: owns the configuration files' keeper, the server task queue, the
// web-server thread, the channel list and the configuration sessions, and carries out every task
// that the other threads post. Used by the service thread alone.
class QuorvaneServer {
public:
    explicit QuorvaneServer(Parameters parameters);
    QuorvaneServer(const QuorvaneServer&) = delete;
    QuorvaneServer& operator=(const QuorvaneServer&) = delete;
    ~QuorvaneServer();

    // Builds what a restart rebuilds: the task queue, the configurator, the web-server thread and
    // the channel list, from both configuration files.
    void initialize();
    // Initialises when needed, then starts the web-server thread and every channel thread.
    void start();
    // Stops every channel thread, then the web-server thread.
    void stop();

    using Clock = std::chrono::steady_clock;

    // How often deleted items are looked at while some await reaping.
    static constexpr std::chrono::milliseconds kReapingInterval{1000};

    // One iteration of the main loop: at most one task, then keep-alives and heartbeats every 5 s
    // and, once a second while deleted items await it, the reaping.
    void step();
    // Returns at once when a task is queued, otherwise once one is pushed, `stop` is requested or
    // the next step has timed work to do; the idle main loop sleeps in here.
    void waitForNextEvent(const std::stop_token& stop) const;
    // When the next step has timed work without a task: keep-alives and heartbeats (or another try
    // of a failed restart) and, while it is due, the reaping.
    Clock::time_point nextDeadline() const;

    void notifyConfigSessions(int endpointOperationID, const std::vector<std::string>& endpointParameters);
    void sendHeartbeat();
    Mbus::Slave::Thread::ConfigList collectNetworkConfig() const;

    // Carries out the oldest request object of the router's receive queue and answers it.
    void processReceivedItem();
    void sendResult(std::int32_t code, std::int32_t httpStatus, std::unique_ptr<Common::ReceiveItem::ReceiveItem> request);

    // Observers for the service's own checks.
    bool isInitialized() const { return initialized; }
    TaskQueue* getTaskQueue() const { return taskQueue.get(); }
    Mongoose::WebServer::Thread* getWebServerThread() const { return webServerThread.get(); }
    Mbus::Slave::ThreadList::ThreadList* getThreadList() const { return threadList.get(); }
    const std::list<ConfigSession>& getConfigSessions() const { return configSessions; }
    Stopwatch& getStopwatch() { return stopwatch; }

private:
    using RequestPtr = std::unique_ptr<Common::ReceiveItem::ReceiveItem>;

    // One line on standard error and in the service log naming what failed and why, repeats at most once a
    // second with their count; the service goes on.
    void reportFailure(const std::string& what, const std::exception_ptr& failure);
    // Runs `work`; a failure is reported and goes no further.
    template <class Work>
    void reportingFailure(const char* what, Work&& work)
    {
        try {
            work();
        } catch (...) {
            reportFailure(what, std::current_exception());
        }
    }

    void dispatch(Thread::Task& task);
    void closeConfigSession(Common::ConnectionId connectionID);
    void sendSessionUpdate(int deviceId, Common::ConnectionId connectionID);
    void restart();
    void sendKeepAlives();
    // The reaping's pace: armed by the tasks that can leave deleted items behind, run once due,
    // and armed again for as long as deleted items still await it.
    void armReaping();
    void reapWhenDue();
    void reap();
    void saveProject();
    // Saves `records`, the network as it will be once `change` is made, and then makes the change:
    // a save that fails leaves the network and the file as they were. A change that fails after
    // the save has the file saved again from the network.
    void saveThenChange(const Mbus::Slave::Thread::ConfigList& records, const std::function<void()>& change);
    // Sends each configuration session the text that `bodyFor` makes of its next message number.
    template <class BodyFor>
    void sendToConfigSessions(const BodyFor& bodyFor);

    // Request processing, one operation per kind of request; each answers the request it takes.
    void carryOut(RequestPtr& request);
    void sendData(std::string text, RequestPtr& request);
    void answer(std::int32_t code, RequestPtr& request);
    void postNetworkItems(RequestPtr& request);
    void getNetworkItem(RequestPtr& request);
    void putNetworkItem(RequestPtr& request);
    void deleteNetworkItem(RequestPtr& request);
    void deviceRequest(RequestPtr& request);
    void putModbusBlockList(RequestPtr& request);
    void openListSession(RequestPtr& request);
    void tagRequest(RequestPtr& request);
    void putProject(RequestPtr& request);
    // The API code that refuses a PUT of a network item before anything changes; 0 lets it pass.
    int checkPutNetworkItem(const Common::ReceiveItem::PutNetworkItem& request);
    // Code 13 when the request is still unanswered, or the close of a session request's WebSocket.
    void answerFailure(int kind, RequestPtr& request);

    // Destroyed in reverse: the sessions, the channel list and the web-server thread go before the
    // queue that their threads post into.
    std::unique_ptr<Configurator> configurator;
    Parameters parameters;
    std::unique_ptr<TaskQueue> taskQueue;
    std::unique_ptr<Mongoose::WebServer::Thread> webServerThread;
    std::unique_ptr<Mbus::Slave::ThreadList::ThreadList> threadList;
    // A list rather than a deque: a session holds a mutex and never moves.
    std::list<ConfigSession> configSessions;
    bool initialized = false;
    std::optional<Clock::time_point> reapingDue;
    // Tasks carried out since the web-server thread's wake-ups were held: the replies of tasks
    // queued together go out with one wake-up, released once the queue is empty or the batch
    // is this long, so that a stream of tasks cannot hold the first reply for long.
    static constexpr int kMaxBatch = 32;
    int batchedTasks = 0;
    // Lets the replies held for a batch go.
    void endBatch();
    Stopwatch stopwatch;
    // When the loop last sent a live session its updates.
    Clock::time_point lastSessionUpdate{};
    // A failed step is for the operator: standard error and the service log.
    FailureReporter failures{[](const std::string& line) { ServiceLog::report(line); }};
};

// A channel list built from `records`, none of its threads started.
std::unique_ptr<Mbus::Slave::ThreadList::ThreadList> makeThreadList(const Mbus::Slave::Thread::ConfigList& records,
                                                                    const Parameters& parameters, TaskQueue* taskQueue);

// The compact JSON text of the version body.
std::string serializeVersion(const Common::JSONObject::HTTPMessage::Version& version);

}  // namespace QuorvaneServer
