// The TUN device of the tunnel: opening it and giving it its address and MTU.
#pragma once

#include <cstddef>

struct HostNetConfig;

// Opens a TUN device without packet information. `name` (room `cap`, at
// least 16) holds the wanted name or is empty for a kernel-chosen one; it
// receives the device's name. Returns the descriptor (close-on-exec) or -1.
[[nodiscard]] int tun_open(char* name, std::size_t cap);

// Transmit queue of the device, in packets (tun_open sets it).
inline constexpr int kTunQueueLength = 64;
// Sets that queue length on the device `dev`; a failure is only logged.
void SetTunQueueLength(const char* dev);

// The daemon's device carries the plain TLS tunnel: sets the SDK's tunnel
// mode to it (a WireGuard-style user name may have chosen another, whose
// reader would leave the device unread), then tun_open.
[[nodiscard]] int OpenTunnelDevice(char* name, std::size_t cap);

// Brings the device up with MTU 1400 and gives it the tunnel addresses:
// the IPv4 address with the fixed peer 1.1.1.1, the IPv6 address with its
// prefix. 0, or 1 when `ip` is missing, a text is not valid, or `ip` refuses.
[[nodiscard]] int ConfigTunDevice(const char* dev, const HostNetConfig& cfg);
