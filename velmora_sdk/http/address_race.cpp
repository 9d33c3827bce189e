// The gateway's address: the address helpers, the probes of the address
// race, and the address in use.
#include <arpa/inet.h>

#include <cstring>

#include "http/client_parts.h"
#include "http/common.h"
#include "log.h"

using namespace velmora::https;

namespace velmora::https {

std::string addr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

// Stores an address of one family and clears the other, so a later connect
// never goes to a stale address.
void store_address(l3vpn_session& s, const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    std::memcpy(&s.gw_address, &ss, sizeof s.gw_address);
    std::memset(&s.gw_address6, 0, sizeof s.gw_address6);
  } else {
    std::memcpy(&s.gw_address6, &ss, sizeof s.gw_address6);
    std::memset(&s.gw_address, 0, sizeof s.gw_address);
  }
}

void set_port(sockaddr_storage& ss, int port) {
  uint16_t p = htons(static_cast<uint16_t>(port));
  if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = p;
  else if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = p;
}

socklen_t addr_len(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void probe_routine(std::shared_ptr<Race> race, sockaddr_storage addr, int probe_ms) {
  LOGI("vpn_sethostip_routine: begin\n");
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) {
    LOGW("the host is invalid\n");
    LOGI("vpn_sethostip_routine: end\n");
    return;
  }
  UniqueFd fd = new_tcp_socket(addr.ss_family);
  if (!fd) {
    LOGE("cannot create socket to vpn server\n");
    LOGI("vpn_sethostip_routine: end\n");
    return;
  }
  int rc = timed_connect(nullptr, &race->abandon, fd.get(), reinterpret_cast<const sockaddr*>(&addr),
                         addr_len(addr), probe_ms);
  fd.reset();
  if (rc == 0) {
    std::lock_guard<std::mutex> l(race->mu);
    if (race->wanted) {
      race->winner = addr;
      race->wanted = false;
      LOGI("set host ip: [%s]\n", addr_text(reinterpret_cast<const sockaddr*>(&addr)).c_str());
      race->abandon = true;  // the others may give up
      race->cv.notify_all();
    }
  }
  LOGI("vpn_sethostip_routine: end\n");
}

}  // namespace velmora::https

// ---------------------------------------------------------------- addresses

bool gw_uses_ipv4(const l3vpn_session& s) { return s.gw_address.sin_addr.s_addr != 0; }

unsigned gw_port(const l3vpn_session& s) {
  return gw_uses_ipv4(s) ? ntohs(s.gw_address.sin_port) : ntohs(s.gw_address6.sin6_port);
}

std::string gw_address_text(const l3vpn_session& s) {
  return gw_uses_ipv4(s) ? addr_text(reinterpret_cast<const sockaddr*>(&s.gw_address))
                         : addr_text(reinterpret_cast<const sockaddr*>(&s.gw_address6));
}
