#include "server/QuorvaneServer.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <mutex>
#include <string>
#include <utility>

#include "foundation/Messages.h"
#include "model/ConfigSessionMessage.h"
#include "modbus/Gateway.h"
#include "platform/FreeMemory.h"

namespace QuorvaneServer {

namespace HTTPMessage = Common::JSONObject::HTTPMessage;

namespace {

constexpr double kHeartbeatSeconds = 5.0;
// A heartbeat goes out once more than the period has passed: the wait ends just after it.
constexpr double kHeartbeatWakeSeconds = kHeartbeatSeconds + 0.001;
// How soon after sending a session its updates the loop looks for more without being woken.
constexpr std::chrono::microseconds kSessionLookAgain{100};

const char* verbName(Thread::TaskVerb verb)
{
    switch (verb) {
    case Thread::TaskVerb::closeConfigSession:
        return "task closeConfigSession";
    case Thread::TaskVerb::channelStatusChanged:
        return "task channelStatusChanged";
    case Thread::TaskVerb::processReceivedItem:
        return "task processReceivedItem";
    case Thread::TaskVerb::sendSessionUpdate:
        return "task sendSessionUpdate";
    case Thread::TaskVerb::restart:
        return "task restart";
    case Thread::TaskVerb::closeListSession:
        return "task closeListSession";
    }
    return "task of an unknown verb";
}

}  // namespace

void QuorvaneServer::reportFailure(const std::string& what, const std::exception_ptr& failure)
{
    std::string text = "unknown exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    failures.report(what + " failed: " + text);
}

Exception::Exception(int code) : QuorvaneSDKException(code, sdkMessages.at(code)) {}

QuorvaneServer::QuorvaneServer(Parameters parameters) : parameters(std::move(parameters)) {}

QuorvaneServer::~QuorvaneServer()
{
    // A web-server thread is destroyed only once its body has ended.
    try {
        stop();
    } catch (...) {
    }
}

void QuorvaneServer::initialize()
{
    // Everything is built before anything is replaced, so that a failure leaves the server as it
    // was; the old channel list and web-server thread then go before the queue they post into.
    auto newQueue = std::make_unique<TaskQueue>();
    auto newConfigurator = makeConfigurator(parameters.globalConfigPath, parameters.projectConfigPath);
    const Common::JSONObject::WebServerSettings settings = newConfigurator->getWebServerSettings();
    const Mbus::Slave::Thread::ConfigList records = newConfigurator->getNetworkConfig();
    auto newWebServerThread =
        std::make_unique<Mongoose::WebServer::Thread>(parameters.webAppPath, settings, newQueue.get());
    auto newThreadList = makeThreadList(records, parameters, newQueue.get());

    stop();
    threadList = std::move(newThreadList);
    webServerThread = std::move(newWebServerThread);
    taskQueue = std::move(newQueue);
    configurator = std::move(newConfigurator);
    initialized = true;
}

void QuorvaneServer::start()
{
    if (!initialized)
        initialize();
    webServerThread->start();
    threadList->startAll();
}

void QuorvaneServer::stop()
{
    endBatch();
    if (threadList)
        threadList->stopAll();
    if (webServerThread && webServerThread->isRunning())
        webServerThread->stop();
}

void QuorvaneServer::endBatch()
{
    if (batchedTasks == 0)
        return;
    batchedTasks = 0;
    if (webServerThread)
        webServerThread->releaseWakeUps();
}

void QuorvaneServer::step()
{
    // The main loop sleeps only once the queue is empty, and by then the batch has ended: no
    // reply waits for the next task.
    struct BatchEnd {
        QuorvaneServer& server;
        ~BatchEnd()
        {
            if (server.batchedTasks >= kMaxBatch || !server.taskQueue || server.taskQueue->empty())
                server.endBatch();
        }
    } batchEnd{*this};
    if (taskQueue) {
        if (const std::shared_ptr<Thread::Task> task = taskQueue->tryPop()) {
            if (webServerThread)
                webServerThread->holdWakeUps();
            ++batchedTasks;
            const Mbus::Slave::ThreadList::ThreadList* network = threadList.get();
            reportingFailure(verbName(task->verb), [&] { dispatch(*task); });
            if (task->verb == Thread::TaskVerb::processReceivedItem || task->verb == Thread::TaskVerb::closeListSession)
                armReaping();
            // A replaced network (a project put, a restart) leaves its devices' heap memory and
            // the request's behind, both freed by now.
            if (threadList.get() != network)
                Platform::returnFreeMemory();
        }
    }

    if (stopwatch.elapsedSeconds() > kHeartbeatSeconds) {
        stopwatch.reset();
        if (initialized) {
            reportingFailure("keep-alive", [&] { sendKeepAlives(); });
            reportingFailure("heartbeat", [&] { sendHeartbeat(); });
        } else {
            // A restart that failed is tried again at this pace, so that the service comes back
            // once its files can be read or created.
            reportingFailure("restart", [&] { start(); });
        }
    }

    failures.flush();
    reapWhenDue();
}

void QuorvaneServer::waitForNextEvent(const std::stop_token& stop) const
{
    if (taskQueue)
        taskQueue->waitForItemUntil(nextDeadline(), stop);
}

QuorvaneServer::Clock::time_point QuorvaneServer::nextDeadline() const
{
    Clock::time_point next = stopwatch.pointAfter(kHeartbeatWakeSeconds);
    for (const std::optional<Clock::time_point>& due : {reapingDue, failures.nextDue()}) {
        if (due && *due < next)
            next = *due;
    }
    return next;
}

void QuorvaneServer::dispatch(Thread::Task& task)
{
    const auto& parameters = task.parameters;
    switch (task.verb) {
    case Thread::TaskVerb::closeConfigSession:
        closeConfigSession(parameters.at(0).getUnsignedLong());
        break;
    case Thread::TaskVerb::channelStatusChanged:
        notifyConfigSessions(6, {std::to_string(parameters.at(0).getInt())});
        break;
    case Thread::TaskVerb::processReceivedItem:
        processReceivedItem();
        break;
    case Thread::TaskVerb::sendSessionUpdate:
        sendSessionUpdate(parameters.at(0).getInt(), parameters.at(1).getUnsignedLong());
        break;
    case Thread::TaskVerb::restart:
        restart();
        break;
    case Thread::TaskVerb::closeListSession:
        if (threadList)
            threadList->closeListSession(parameters.at(0).getUnsignedLong());
        break;
    }
}

void QuorvaneServer::closeConfigSession(Common::ConnectionId connectionID)
{
    for (auto it = configSessions.begin(); it != configSessions.end(); ++it) {
        if (it->connectionID == connectionID) {
            configSessions.erase(it);
            return;
        }
    }
    throw Exception(55);
}

void QuorvaneServer::sendSessionUpdate(int deviceId, Common::ConnectionId connectionID)
{
    if (!threadList || !webServerThread)
        return;
    // Updates outlive the sessions they were queued for: a replaced project, a deleted device or
    // a closed session takes its sessions along, and what they had waiting goes unsent.
    Mbus::Slave::Device::Device* device = threadList->findDeviceOrNull(deviceId);
    if (!device || !device->hasSession(connectionID))
        return;
    // One task stands for every update queued since the session's queue turned non-empty.
    for (std::string& text : device->popSessionTransactions(connectionID))
        webServerThread->sendWebsocket(std::make_unique<std::string>(std::move(text)), connectionID);
    // Updates come in streams while masters write: the loop looks for the next ones by itself a
    // little later, so that the channel threads do not pay a wake-up for each few writes.
    if (taskQueue)
        taskQueue->lookAgainBy(Clock::now() + kSessionLookAgain);
}

void QuorvaneServer::restart()
{
    stop();
    initialized = false;
    start();
}

void QuorvaneServer::sendKeepAlives()
{
    for (Mbus::Slave::Thread::Thread& thread : threadList->getThreads()) {
        if (Mbus::Slave::Device::Device* device = thread.getSingleDevice()) {
            device->sendSessionKeepAlive();
        } else if (Mbus::Slave::Gateway::Gateway* gateway = thread.getGateway()) {
            std::lock_guard<std::mutex> lock(gateway->mutex);
            for (Mbus::Slave::Device::Device& gatewayDevice : gateway->devices)
                gatewayDevice.sendSessionKeepAlive();
        }
    }
}

void QuorvaneServer::armReaping()
{
    if (!reapingDue)
        reapingDue = Clock::now() + kReapingInterval;
}

void QuorvaneServer::reapWhenDue()
{
    if (!reapingDue || Clock::now() < *reapingDue)
        return;
    reapingDue.reset();
    reportingFailure("reaping", [&] { reap(); });
    if (threadList && threadList->awaitsReaping())
        armReaping();
}

void QuorvaneServer::reap()
{
    if (!threadList || !threadList->pruneDeleted())
        return;
    // The items are gone whether or not the file could be written: the sessions hear of it all
    // the same.
    reportingFailure("saving the project after reaping", [&] { saveProject(); });
    notifyConfigSessions(7, {});
}

void QuorvaneServer::saveProject()
{
    configurator->saveNetworkConfig(collectNetworkConfig());
}

void QuorvaneServer::saveThenChange(const Mbus::Slave::Thread::ConfigList& records, const std::function<void()>& change)
{
    configurator->saveNetworkConfig(records);
    try {
        change();
    } catch (...) {
        // The file holds a change that the network did not take.
        reportingFailure("saving the project again after a failed change", [&] { saveProject(); });
        throw;
    }
}

template <class BodyFor>
void QuorvaneServer::sendToConfigSessions(const BodyFor& bodyFor)
{
    if (!webServerThread)
        return;
    for (ConfigSession& session : configSessions) {
        const std::int32_t sequence = session.nextMessageSequence();
        webServerThread->sendWebsocket(
            std::make_unique<std::string>(boost::json::serialize(boost::json::value_from(bodyFor(sequence)))),
            session.connectionID);
    }
}

void QuorvaneServer::notifyConfigSessions(int endpointOperationID, const std::vector<std::string>& endpointParameters)
{
    sendToConfigSessions([&](std::int32_t sequence) {
        HTTPMessage::WebSocketMessage message;
        message.messageSequence = sequence;
        message.type = HTTPMessage::WebSocketMessageType::notification;
        message.endpointOperationID = endpointOperationID;
        message.endpointParameters = endpointParameters;
        return message;
    });
}

void QuorvaneServer::sendHeartbeat()
{
    sendToConfigSessions([](std::int32_t sequence) {
        HTTPMessage::WebSocketHeartbeat heartbeat;
        heartbeat.messageSequence = sequence;
        heartbeat.type = HTTPMessage::WebSocketMessageType::heartbeat;
        return heartbeat;
    });
}

Mbus::Slave::Thread::ConfigList QuorvaneServer::collectNetworkConfig() const
{
    return threadList->getConfig();
}

std::unique_ptr<Mbus::Slave::ThreadList::ThreadList> makeThreadList(const Mbus::Slave::Thread::ConfigList& records,
                                                                    const Parameters& parameters, TaskQueue* taskQueue)
{
    return std::make_unique<Mbus::Slave::ThreadList::ThreadList>(records, parameters.logCallback, taskQueue);
}

std::string serializeVersion(const HTTPMessage::Version& version)
{
    return boost::json::serialize(boost::json::value_from(version));
}

}  // namespace QuorvaneServer
