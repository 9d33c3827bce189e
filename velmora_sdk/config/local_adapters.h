// The local IPv4 addresses the client reports to the gateway.
#pragma once

#include <cstdint>

// Clears slot 0, then writes the IPv4 addresses (network order) of the
// interfaces that are up, running and not loopback, other than leave_out,
// from slot 0 on; at most size. Returns the number written.
[[nodiscard]] int collect_local_ipv4(std::uint32_t* slots, int size, std::uint32_t leave_out);
