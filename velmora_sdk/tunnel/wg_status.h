// The WireGuard client's status file, as the tunnel reads it.
#pragma once

namespace velmora::tunnel {

inline constexpr const char* kWgStatusPath = "/var/log/Velmora/wg_status";

// The status number the WireGuard client wrote: the decimal value of the
// file's first line. 0 when the file cannot be opened, is not a regular file
// of this user's (a link counts as absent), or does not hold a number.
[[nodiscard]] int read_wg_status(const char* path = kWgStatusPath);

}  // namespace velmora::tunnel
