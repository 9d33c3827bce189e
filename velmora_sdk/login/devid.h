// The machine's identity as the gateway sees it: the device id computed
// from the network hardware addresses, the ext1 value from the file of the
// hardware-identity tool, and random identifiers drawn from the kernel's
// cryptographic source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "l3vpn.h"  // compute_device_id, which the programs call too

namespace velmora {

// The uncached computation over a given interface directory (normally
// "/sys/class/net"): empty when no address counts. The interfaces are taken
// in the directory's own order, which is the order they were created in; the
// gateway ties registered devices to the result, so it is not sorted.
std::string device_id_from(const std::string& net_dir);

// Forgets the cached device id (tests).
void forget_device_id_for_test();

// The ext1 value: the text before the first vertical bar of the last line of
// the hardware-identity tool's file, at most size - 1 characters. 0, or -1
// when the file cannot be read.
[[nodiscard]] int read_hardware_value(char* out, std::size_t size);

// n random letters and digits (the 62 of A-Z, a-z, 0-9), at most cap - 1,
// terminated. False (out empty) when the random source fails.
bool random_alnum_text(char* out, std::size_t cap, std::size_t n);

}  // namespace velmora
