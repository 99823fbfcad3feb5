#pragma once

#include "foundation/Entry.h"

namespace CommunicationsLog {

// Stores one Modbus TCP frame in the communications log and deletes the entry. Called on the
// channel threads, concurrently; the engine's log hook. Never throws: a frame that cannot be
// stored is lost and the failure is reported on the standard error stream, at most once per
// failureReportIntervalSeconds (frames lost in between are counted into the next report), so
// that logging can never take the Modbus service down.
void writeEntry(EntryPtr entry);

// Sets up the communications log: one synchronous sink on the logging core whose backend keeps
// "./Logs/CommunicationsLog.db" (relative to the working directory; "./Logs" is made when
// missing) at 256 pages. Called once per process before any channel thread exists; throws
// SQLiteException or SQLite_Backend_Prealloc_Exception when the database cannot be set up.
void initialize();

// Commits what has been stored and closes the database; writeEntry stores nothing afterwards.
// An orderly end of the process does the same when the logging core is torn down.
void shutdown();

inline constexpr int failureReportIntervalSeconds = 10;

}  // namespace CommunicationsLog
