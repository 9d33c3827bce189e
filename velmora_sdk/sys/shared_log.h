// The daily log file both programs write: the root daemon and tunpilot,
// which runs as the user, append to the same file of the day in the shared
// log folder (sticky, open to every user).
#pragma once

#include <ctime>
#include <string>

namespace velmora {

// "Velmora_%04d_%02d_%02d.log" of the local date of `now`.
std::string daily_log_name(std::time_t now);

// Opens a file of the shared log folder for appending, never through a
// link, and refuses anything but a regular file with one link. A file that
// is missing is created 0666 so the other program can append too; one that
// exists is opened as it is (whoever made it), its mode never changed. Returns the descriptor
// (close-on-exec, blocking) or -1.
int open_shared_log_file(const std::string& path);

}  // namespace velmora
