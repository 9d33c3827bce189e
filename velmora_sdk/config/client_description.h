// How the client describes itself to the gateway: device type, version and
// the operating system text.
#pragma once

#include <cstddef>

inline constexpr int VPN_DEVICE_TYPE = 6;  // also sent as "x-devtype"
inline constexpr const char* VPN_CLIENT_VERSION = "1.1.1";

// Fills buf (at most size bytes, terminated) with the operating system
// description: the second line of the file after "Description:", trimmed.
// Returns 0, or 1 when the file cannot be opened (buf untouched).
[[nodiscard]] int read_os_description(char* buf, std::size_t size, const char* path = "/var/crash/osinfo");
