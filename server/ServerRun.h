#pragma once

#include <ostream>

#include "platform/Event.h"

namespace QuorvaneServer {

// The server run on the service thread: sets up the communications log, builds and starts the
// server, turns its main loop until `stopEvent` is signalled, then stops everything. Each step of
// the run writes its line to `serviceLog`, flushed at once. Makes "./Logs" and "./Config" when
// they are missing. A failure to set up the log or to build and start the server leaves as an
// exception, after the server has been stopped and the log closed.
void runServer(std::ostream& serviceLog, const Platform::Event& stopEvent);

}  // namespace QuorvaneServer
