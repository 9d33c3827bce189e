// Local adapter addresses: the interfaces that are up, running and not
// loopback.
#include "config/local_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <memory>

#include "config/cfg_wire.h"
#include "log.h"

using namespace velmora::cfg;

int collect_local_ipv4(std::uint32_t* slots, int size, std::uint32_t leave_out) {
  if (!slots || size <= 0) return 0;
  // Slot 0 is cleared so a caller sees 0 there when nothing is written or getifaddrs fails.
  slots[0] = 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  // The guard frees the list on every return path.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);
  int n = 0;
  for (ifaddrs* i = list; i && n < size; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    unsigned fl = i->ifa_flags;
    if (!(fl & IFF_UP) || !(fl & IFF_RUNNING) || (fl & IFF_LOOPBACK)) continue;
    std::uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    // Both values are in network byte order, so the comparison is direct.
    if (a == leave_out) continue;
    slots[n++] = a;
    quad q(a);
    LOGI("get_gw_config: get local adapter ip: %d.%d.%d.%d\n", QUAD(q));
  }
  return n;
}
