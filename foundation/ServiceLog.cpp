/*
 * One mutex guards both the attached stream pointer and the output, so lines from different
 * threads do not mix.
 */
#include "foundation/ServiceLog.h"

#include <iostream>
#include <mutex>

namespace {

std::mutex logMutex;
std::ostream* attached = nullptr;

// Under logMutex.
void writeLocked(std::string_view line)
{
    if (attached != nullptr) {
        *attached << line << '\n' << std::flush;
    }
}

void tell(std::ostream& out, std::string_view line)
{
    out << "QuorvaneServer: " << line << std::endl;
}

}  // namespace

ServiceLog::Attachment::Attachment(std::ostream& log)
{
    std::lock_guard<std::mutex> lock(logMutex);
    // With A attached and then B, B keeps A here, and B's destructor puts A back.
    previous = attached;
    attached = &log;
}

ServiceLog::Attachment::~Attachment()
{
    std::lock_guard<std::mutex> lock(logMutex);
    attached = previous;
}

void ServiceLog::write(std::string_view line)
{
    std::lock_guard<std::mutex> lock(logMutex);
    writeLocked(line);
}

void ServiceLog::report(std::string_view line)
{
    std::lock_guard<std::mutex> lock(logMutex);
    tell(std::cerr, line);
    // Calls writeLocked rather than write, which would lock the non-recursive mutex a second time.
    writeLocked(line);
}

void ServiceLog::announce(std::string_view line)
{
    std::lock_guard<std::mutex> lock(logMutex);
    tell(std::cout, line);
}
