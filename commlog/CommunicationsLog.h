#pragma once

#include "foundation/Entry.h"

namespace CommunicationsLog {

class LogWriter;

// Hands one Modbus TCP frame to the communications log's writer thread and deletes the entry.
// Called on the channel threads, concurrently; the engine's log hook. Never waits for the
// database and never throws: a frame that finds the queue full, or that the database refuses, is
// lost, and the loss is reported on the standard error stream at most once per
// failureReportIntervalSeconds (frames lost in between are counted into the next report), so
// that logging can never hold up or take down the Modbus service.
void writeEntry(EntryPtr entry);

// Sets up the communications log: a writer thread storing into "./Logs/CommunicationsLog.db"
// (relative to the working directory; "./Logs" is made when missing), kept at 256 pages. Called
// once per process before any channel thread exists. No state of the file stops the log: an
// unusable file is set aside and a new one made, and where none can be made the frames are
// counted until one can (LogDatabase); each such state is told once, on standard error and in the
// service log. True when frames are logged from the start.
bool initialize();

// Stores every frame written so far, commits, ends the writer thread and closes the database;
// writeEntry stores nothing afterwards. An orderly end of the process does the same.
void shutdown();

// Returns once every frame written before the call has been stored and committed.
void flush();

// Makes `writer` the one that writeEntry hands frames to, in place of the one that initialize
// set up (null: none). For tests and benchmarks that bring a writer of their own; the writer must
// outlive every writeEntry call that may reach it.
void attach(LogWriter* writer);

inline constexpr int failureReportIntervalSeconds = 10;

}  // namespace CommunicationsLog
