#pragma once

#include "foundation/Task.h"

namespace QuorvaneServer::Thread {

// What the server's main loop is asked to do; the value is the verb number carried by the task.
enum class TaskVerb : int {
    closeConfigSession = 0,    // unsigned long connection identifier
    channelStatusChanged = 1,  // int identifier of the device or gateway the channel holds
    processReceivedItem = 2,   // none: the request object waits in the router's receive queue
    sendSessionUpdate = 3,     // int device identifier, unsigned long connection identifier
    restart = 4,               // none
    closeListSession = 5,      // unsigned long connection identifier
};

// One task of the server's task queue.
using Task = ::Thread::Task::BasicTask<TaskVerb>;

}  // namespace QuorvaneServer::Thread
