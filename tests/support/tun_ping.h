// A TUN device opened and configured as the daemon would, and ICMP echoes
// sent through the kernel's routes: the application side of SDK tests that
// carry real packets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "text_util.h"

namespace vtest {

inline int open_tun(const char* name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  velmora::copy_field(ifr.ifr_name, IFNAMSIZ, name);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Address, mask and up, the way the daemon would configure the device.
inline bool configure_tun(const char* name, std::uint32_t addr, std::uint32_t mask) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  velmora::copy_field(ifr.ifr_name, IFNAMSIZ, name);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = addr;
  bool ok = ioctl(s, SIOCSIFADDR, &ifr) == 0;
  sin->sin_addr.s_addr = mask;
  ok = ok && ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
  ok = ok && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

inline std::uint16_t icmp_sum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) s += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

// One ICMP echo through the kernel's routing: out of the TUN device, through
// the tunnel to the gateway, and back. True when the answer arrived.
inline bool ping(std::uint32_t dst, std::uint16_t seq = 7) {
  int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) return false;
  std::uint8_t req[64] = {};
  req[0] = ICMP_ECHO;
  req[4] = 0x12;
  req[5] = 0x34;
  req[6] = static_cast<std::uint8_t>(seq >> 8);
  req[7] = static_cast<std::uint8_t>(seq);
  for (int i = 8; i < 64; ++i) req[i] = static_cast<std::uint8_t>(i);
  std::uint16_t sum = icmp_sum(req, sizeof req);
  req[2] = static_cast<std::uint8_t>(sum >> 8);
  req[3] = static_cast<std::uint8_t>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = dst;
  sendto(s, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  bool got = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!got && std::chrono::steady_clock::now() < end) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    std::uint8_t in[256];
    ssize_t n = recv(s, in, sizeof in, 0);
    if (n < 28) continue;
    std::size_t ihl = (in[0] & 0xF) * 4u;
    if (static_cast<std::size_t>(n) < ihl + 8) continue;
    const std::uint8_t* icmp = in + ihl;
    got = icmp[0] == ICMP_ECHOREPLY && icmp[6] == req[6] && icmp[7] == req[7];
  }
  close(s);
  return got;
}

}  // namespace vtest
