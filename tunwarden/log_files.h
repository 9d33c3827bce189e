// The daemon's daily log file and the purge of old files in the log
// directory.
//
// The log directory is shared: tunpilot, run by the user, appends to the same
// daily file. It is kept sticky and world-writable (01777) so users can create
// files but cannot replace root's, and every file the daemon opens there is
// opened without following links.
#pragma once

#include <ctime>
#include <string>

namespace tunwarden {

constexpr const char* kLogDir = "/var/log/Velmora/";
constexpr long kLogMaxAgeSeconds = 2592000;  // 30 days

// Creates the directory when missing and gives it mode 01777. Refuses (false)
// a path that is a link or not a directory, or a directory not owned by root
// (or by the caller when not root).
[[nodiscard]] bool EnsureLogDir(const std::string& dir);

// Switches the log facility to the file of the current day in `dir` when that
// is not the file in use. Returns the path in use ("" when none).
std::string RefreshLogFile(std::time_t now, const std::string& dir);
std::string RefreshLogFile();

// The path RefreshLogFile last switched to ("" before the first switch).
std::string CurrentLogPath();
// Remembers a path set by other means (the log path message).
void SetCurrentLogPath(const std::string& path);

// Removes every entry of `dir` whose status-change time is more than 30 days
// before `now`. Returns the number removed.
int PurgeOldLogs(std::time_t now, const std::string& dir);
int PurgeOldLogs();

}  // namespace tunwarden
