// A SQLite file system over the system's own whose write-ahead logs gather their writes in memory
// and hand them to the system a transaction at a time. SQLite writes a log frame as two writes
// (header, page), so a scan's cache would otherwise make two system calls per page stored, tens
// of thousands per scan. The log on disk is whole at every commit: a committed transaction's
// frames are written before SQLite publishes them, and reads, syncs, size queries, truncation and
// closing see everything written. Other files (the database itself) are the system's own.
// Thread-safe: SQLite serialises the calls on each file.
#pragma once

#include <cstdint>

namespace kelvaro::scanner::log_buffer {

// The name to open a connection with, or null when the file system could not be registered (the
// default one then serves). Registered on first use.
const char* vfsName();

struct Stats {
  uint64_t writes = 0;        // writes SQLite made to logs
  uint64_t systemWrites = 0;  // writes handed to the system for them
};
Stats stats();

}  // namespace kelvaro::scanner::log_buffer
