// The bandwidth limit of -b: the "shaper" script kept next to the tunpilot
// executable, run on the tunnel's TUN device once the connection is up, and
// its clearing when the connection is stopped.
//
// Known limitation: the clear after a stop runs once the daemon reports idle,
// when the tunnel's own device is gone, so it acts on whatever "tunN" device
// comes first then (another VPN's, if one is up).
#pragma once

#include <string>
#include <vector>

#include "commandline.h"

namespace tunpilot {

// One entry of the host's interface address list.
struct IfAddrEntry {
  std::string name;
  unsigned flags = 0;     // IFF_*
  bool has_ipv4 = false;  // the entry's address is IPv4
};

// The host's interface address list in the system's order (getifaddrs).
std::vector<IfAddrEntry> ListInterfaceAddresses();

// The first entry with an IPv4 address that is up, running and
// point-to-point but not loopback, named "tun" and a digit; "" when none.
std::string PickTunDevice(const std::vector<IfAddrEntry>& entries);
std::string FindTunDevice();

// The directory of the running executable, resolved; "" when it cannot be
// read. Also makes it the working directory.
std::string ShaperDirectory();

// The shaper's argument lists (run as "/bin/bash" with these arguments, no
// shell in between).
std::vector<std::string> ShaperSetArgs(const std::string& dir, const std::string& dev, const std::string& download,
                                       const std::string& upload);
std::vector<std::string> ShaperClearArgs(const std::string& dir, const std::string& dev);

// The limits given with -b; ApplyBandwidth does nothing without them.
void SetBandwidthLimits(const RunSettings& settings);
bool BandwidthRequested();
// After "Connect successfully!": clear, then set the limits.
void ApplyBandwidth();
void ClearBandwidth();

}  // namespace tunpilot
