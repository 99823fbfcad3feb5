#pragma once

#include <ostream>
#include <string_view>

// The service log ("./Logs/ServiceLog.txt") as every thread of the process reaches it, and the
// channel for failures an operator must act on: each such report is one line on standard error
// and the same line in the service log. Thread-safe; every line is flushed at once.
class ServiceLog {
public:
    // While it lives, lines go to `log` as well; it is detached, and any earlier log attached
    // again, when it goes. Attachments nest and must end in the reverse order of their making.
    class Attachment {
    public:
        explicit Attachment(std::ostream& log);
        ~Attachment();
        Attachment(const Attachment&) = delete;
        Attachment& operator=(const Attachment&) = delete;

    private:
        std::ostream* previous;
    };

    // A line of the service log alone (a step of the service's start or stop). Lost while no log
    // is attached.
    static void write(std::string_view line);

    // A failure or a state the operator must know of: "QuorvaneServer: <line>" on standard error
    // and <line> in the service log.
    static void report(std::string_view line);

    // A state the operator is told of (where the service listens, a listener that opened after
    // all): "QuorvaneServer: <line>" on standard output. The service log keeps to the steps of the
    // start and stop, and to failures.
    static void announce(std::string_view line);
};
