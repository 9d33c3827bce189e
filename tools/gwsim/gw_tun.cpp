// The TUN device (or the ICMP echo responder) behind the tunnels.
#include "gw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "gw_conn.h"
#include "gw_log.h"
#include "text_util.h"

namespace gwsim {

// Each step configures the device only once the one before it has succeeded, and tun_fd_ receives
// the descriptor only at the very end. On any failure err says which step failed, and the local
// UniqueFd closes the device. IFF_NO_PI makes every read return one bare IP packet, with no prefix
// in front of it. O_NONBLOCK lets tun_loop drain the device until a read comes back empty.
bool GwServer::open_tun(std::string& err) {
  UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    err = std::string("cannot open /dev/net/tun: ") + strerror(errno);
    return false;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // A configured name that does not fit in IFNAMSIZ is refused instead of being cut short.
  if (!velmora::copy_field(ifr.ifr_name, IFNAMSIZ, cfg_.tun_name)) {
    err = "TUN name too long: " + cfg_.tun_name;
    return false;
  }
  // All later requests copy ifr.ifr_name as it stands after this call, so they address the device
  // that TUNSETIFF attached.
  if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    err = "TUNSETIFF " + cfg_.tun_name + ": " + strerror(errno);
    return false;
  }
  UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto set_addr = [&](unsigned long req, std::uint32_t v) {
    ifreq r{};
    std::memcpy(r.ifr_name, ifr.ifr_name, IFNAMSIZ);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(v);
    return ioctl(s.get(), req, &r) == 0;
  };
  // The socket is checked first, so set_addr never runs on an invalid descriptor. The address is
  // set before the netmask, and errno describes whichever of the three steps failed.
  if (!s || !set_addr(SIOCSIFADDR, cfg_.tun_addr) || !set_addr(SIOCSIFNETMASK, prefix_to_mask(cfg_.tun_prefix))) {
    err = "cannot set the address of " + cfg_.tun_name + ": " + strerror(errno);
    return false;
  }
  ifreq r{};
  std::memcpy(r.ifr_name, ifr.ifr_name, IFNAMSIZ);
  // A failure to set the MTU does not stop the set-up; the device then keeps its current MTU.
  r.ifr_mtu = 1400;
  ioctl(s.get(), SIOCSIFMTU, &r);
  // The flags are read and then OR-ed, so the flags already set stay set when IFF_UP and
  // IFF_RUNNING are added.
  if (ioctl(s.get(), SIOCGIFFLAGS, &r) != 0) {
    err = std::string("SIOCGIFFLAGS: ") + strerror(errno);
    return false;
  }
  r.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(s.get(), SIOCSIFFLAGS, &r) != 0) {
    err = std::string("cannot bring ") + cfg_.tun_name + " up: " + strerror(errno);
    return false;
  }
  if (!cfg_.tun_addr6.empty()) {
    // No duplicate address detection on our own point-to-point device: the
    // address must answer at once.
    std::string dad = "/proc/sys/net/ipv6/conf/" + std::string(ifr.ifr_name) + "/accept_dad";
    UniqueFd f(open(dad.c_str(), O_WRONLY | O_CLOEXEC));
    if (f && write(f.get(), "0", 1) != 1) GWLOG("cannot turn off address detection on %s", ifr.ifr_name);
    // The layout is address, then prefix length, then interface index. This is the shape that the
    // IPv6 SIOCSIFADDR request takes on an AF_INET6 socket.
    struct {
      in6_addr addr;
      std::uint32_t prefixlen;
      int ifindex;
    } r6{};
    UniqueFd s6(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s6 || inet_pton(AF_INET6, cfg_.tun_addr6.c_str(), &r6.addr) != 1 ||
        ioctl(s.get(), SIOCGIFINDEX, &r) != 0) {
      err = "cannot set the IPv6 address of " + cfg_.tun_name;
      return false;
    }
    r6.ifindex = r.ifr_ifindex;
    r6.prefixlen = std::uint32_t(cfg_.tun_prefix6);
    if (ioctl(s6.get(), SIOCSIFADDR, &r6) != 0) {
      err = "cannot set the IPv6 address of " + cfg_.tun_name + ": " + strerror(errno);
      return false;
    }
  }
  tun_fd_ = std::move(fd);
  GWLOG("TUN device %s up with %s/%d%s%s", ifr.ifr_name, ipv4_text(cfg_.tun_addr).c_str(), cfg_.tun_prefix,
        cfg_.tun_addr6.empty() ? "" : " and ",
        cfg_.tun_addr6.empty() ? "" : (cfg_.tun_addr6 + "/" + std::to_string(cfg_.tun_prefix6)).c_str());
  return true;
}

// poll waits on both the device and stop_fd_ with a one-second timeout, so stopping_ is checked
// again at least once a second.
void GwServer::tun_loop() {
  // Each wake-up drains the device, a batch at a time; the TLS records of a
  // batch leave in one socket write per client.
  constexpr int kBatch = 64;
  std::vector<std::uint8_t> pkt(kStreamBuf);
  std::vector<std::shared_ptr<Conn>> to_flush;
  while (!stopping_) {
    pollfd p[2] = {{tun_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    int r = poll(p, 2, 1000);
    if (r < 0 && errno != EINTR) {
      GWERR("poll on the TUN device failed: %s", strerror(errno));
      break;
    }
    if (stopping_) break;
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    for (int i = 0; i < kBatch; ++i) {
      ssize_t n = read(tun_fd_.get(), pkt.data(), pkt.size());
      // On the non-blocking device, a read with nothing left returns a negative value, which ends
      // the batch early.
      if (n <= 0) break;
      std::shared_ptr<Conn> to;
      {
        std::shared_lock<std::shared_mutex> lk(route_mu_);
        if (n >= 20 && (pkt[0] >> 4) == 4) {
          std::uint32_t dst =
              std::uint32_t(pkt[16]) << 24 | std::uint32_t(pkt[17]) << 16 | std::uint32_t(pkt[18]) << 8 | pkt[19];
          auto it = routes_.find(dst);
          if (it != routes_.end()) to = it->second;
        } else if (n >= 40 && (pkt[0] >> 4) == 6) {
          for (const auto& route : routes6_)
            if (std::memcmp(route.first.data(), pkt.data() + 24, 16) == 0) to = route.second;
          if (!to) to = last_tunnel_;
        }
      }
      // A packet with no tunnel is counted as a drop and does not end the batch.
      if (!to) {
        ++n_pkt_drop_;
        GWVERBOSE("TUN: %zd bytes for no tunnel, dropped", n);
        continue;
      }
      GWVERBOSE("TUN: %zd bytes to %s", n, to->peer.c_str());
      bool sent;
      // A client with an open UDP speed tunnel gets the packet at once. Otherwise send_to_client
      // is called with false, and the data waits for flush_client after the batch.
      if (to->udp_open) {
        sent = send_speed(*to, pkt.data(), std::size_t(n));
      } else {
        sent = send_to_client(*to, pkt.data(), std::size_t(n), false);
        // Checking back() first skips the search for a run of packets to the same client. find
        // catches interleaved clients, so each client appears in to_flush at most once.
        if (sent && (to_flush.empty() || to_flush.back() != to) &&
            std::find(to_flush.begin(), to_flush.end(), to) == to_flush.end())
          to_flush.push_back(to);
      }
      if (sent) ++n_pkt_out_;
      else ++n_pkt_drop_;
    }
    // Each queued client is flushed once per batch, after all of that batch's packets have been
    // queued.
    for (auto& c : to_flush)
      if (!flush_client(*c)) GWVERBOSE("TUN: flush to %s failed", c->peer.c_str());
    to_flush.clear();
  }
}

}  // namespace gwsim
