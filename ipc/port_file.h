// Port files: where the daemon publishes the loopback ports it really bound.
#pragma once

#include <cstdint>
#include <string>

namespace Corvane::IPC {

constexpr std::uint16_t kDefaultPort = 65432;

// Directory of the port files, with its trailing "/": "/var/log/Velmora/".
std::string PortFileDir();

std::string UdpPortFilePath();  // <dir>com.varlo.vpn.port
std::string TcpPortFilePath();  // <dir>com.varlo.vpn.tcpport

// Writes "%u" through a fresh file renamed over the path, mode 0644, so a
// link or file planted at the path is replaced, never followed. Logs and
// returns false on failure.
[[nodiscard]] bool WritePortFile(const std::string& path, std::uint16_t port);

// The port held in the file, or kDefaultPort when the file is missing,
// unreadable, not a regular file owned by root (or by the caller), writable
// by group or others, or does not hold a number in 1..65535.
std::uint16_t ReadPortFile(const std::string& path);

}  // namespace Corvane::IPC
