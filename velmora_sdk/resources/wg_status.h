// The WireGuard client's status as it writes it to its status file.
#pragma once

namespace velmora {

inline constexpr const char* WG_STATUS_FILE = "/var/log/Velmora/wg_status";

// The decimal value of the first line of the status file (at most 255
// characters); 0 when the file cannot be opened.
int read_wg_status();

}  // namespace velmora
