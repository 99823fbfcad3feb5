#pragma once

#include "foundation/Task.h"

namespace Mongoose::WebServer {

// What the web-server thread is asked to do between two polls; the value is the verb number.
// Declared apart from the thread so the router can post it; the thread names them
// Thread::TaskVerb and Thread::Task.
enum class ThreadTaskVerb : int {
    stop = 0,                // none
    closeListSessions = 1,   // unsigned long connection identifier, string body
    submitProjectPut = 2,    // unsigned long connection identifier, string body
};

using ThreadTask = ::Thread::Task::BasicTask<ThreadTaskVerb>;

}  // namespace Mongoose::WebServer
