// tunpilot writes to the daemon's daily log file.
#pragma once

#include <ctime>
#include <string>

namespace tunpilot {

// Opens "<dir>Velmora_YYYY_MM_DD.log" for appending (the directory is not
// created; links are not followed) and hands it to the log facility.
bool OpenDailyLog(std::time_t now = std::time(nullptr), const std::string& dir = "/var/log/Velmora/");

}  // namespace tunpilot
