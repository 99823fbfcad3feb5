#pragma once

namespace QuorvaneServer {

// The one service of the process, as it is known to the service control manager.
inline constexpr char kServiceName[] = "QuorvaneServer";

// The service main function (its arguments are ignored): makes the executable's folder the working
// directory, keeps "./Logs/ServiceLog.txt" (truncated on every start), reports start pending and
// running, runs the server until the stop control, and reports stopped.
void serviceMain(unsigned long argc, char** argv);

// Acts only on the stop control while the service runs: reports stop pending and, when that
// report succeeded, signals the stop event that ends the server's main loop.
void serviceControlHandler(unsigned long control);

}  // namespace QuorvaneServer
