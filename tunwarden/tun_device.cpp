/*
 * Creates a TUN device for the SSL tunnel and configures it with the ip command. OpenTunnelDevice
 * first switches the session to SSL tunnel mode and then calls tun_open. tun_open asks the kernel
 * for a TUN device without packet-info headers, copies the device's actual name back to the
 * caller, shortens its transmit queue, and hands the open descriptor to the caller.
 * ConfigTunDevice runs afterwards on that name: it brings the link up with MTU 1400, then adds the
 * IPv4 and IPv6 addresses the configuration carries, and stops at the first step that fails.
 */
#include "tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host_command.h"
#include "l3vpn.h"
#include "log.h"
#include "route_table.h"
#include "rt_protector.h"
#include "text_util.h"
#include "unique_fd.h"

int tun_open(char* name, std::size_t cap) {
  // A buffer shorter than IFNAMSIZ is rejected so that the kernel's device name always fits when
  // it is copied back.
  if (!name || cap < IFNAMSIZ) return -1;
  Corvane::IPC::UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) {
    printf("tun_open: cannot open /dev/net/tun, error %d\n", errno);
    LOGE("tun_open: cannot open /dev/net/tun, error %d\n", errno);
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::string_view wanted = velmora::field_view(name, cap);
  // An empty name is allowed through: TUNSETIFF then lets the kernel choose the device name.
  if (!wanted.empty() && !IsValidIfName(wanted)) {
    LOGE("tun_open: invalid device name\n");
    return -1;
  }
  velmora::copy_field(ifr.ifr_name, sizeof ifr.ifr_name, wanted);
  if (ioctl(fd.get(), TUNSETIFF, &ifr) < 0 || ioctl(fd.get(), TUNSETNOCSUM, 1) < 0) {
    int e = errno;
    printf("tun_open: ioctl failed, error %d\n", e);
    LOGE("tun_open: ioctl failed, error %d\n", e);
    return -1;
  }
  // The caller's buffer receives the name the kernel actually used, which matters when it chose
  // one.
  velmora::copy_field(name, cap, velmora::field_view(ifr.ifr_name, sizeof ifr.ifr_name));
  SetTunQueueLength(ifr.ifr_name);
  // On every earlier return the UniqueFd closes the descriptor; only a success passes ownership to
  // the caller.
  return fd.release();
}

void SetTunQueueLength(const char* dev) {
  // The device's queue is where a backlog waits while the tunnel is busy
  // (the TLS socket's room is bounded): the kernel's default of 500 packets
  // held up to 15 ms of latency under load in front of a 1 Gbit/s tunnel,
  // without any gain in throughput over this length.
  Corvane::IPC::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  // A failure here only leaves the kernel's default queue length, so it returns without reporting
  // an error.
  if (!s || !velmora::copy_field(ifr.ifr_name, sizeof ifr.ifr_name, velmora::sv(dev))) return;
  ifr.ifr_qlen = kTunQueueLength;
  if (ioctl(s.get(), SIOCSIFTXQLEN, &ifr) < 0) LOGW("tun_open: cannot set the queue length, error %d\n", errno);
}

int ConfigTunDevice(const char* dev, const HostNetConfig& cfg) {
  const char* ip = FindIpCommand();
  if (!ip) {
    LOGE("config tun device: ip cmd not found\n");
    return 1;
  }
  std::string_view name = velmora::sv(dev);
  if (!IsValidIfName(name)) {
    LOGE("config tun device: invalid device name\n");
    return 1;
  }
  CommandLine up(ip);
  up.Args({"link", "set", "dev", name, "up", "mtu", "1400"});
  LOGI("%s\n", up.Text().c_str());
  if (!RunCommandOk(up)) {
    LOGE("ifconfig tun device: open failed.\n");
    return 1;
  }
  // A zero client address means the tunnel has no IPv4 side, so no IPv4 address is added.
  if (cfg.client_ipv4 != 0) {
    CommandLine addr(ip);
    addr.Args({"addr", "add", Ipv4Text(cfg.client_ipv4), "peer", "1.1.1.1", "dev", name});
    LOGI("%s\n", addr.Text().c_str());
    int st = -1;
    // A positive status means ip ran and refused the command; otherwise the run itself failed and
    // errno is reported.
    if (RunCommand(addr, &st) != 0 || st != 0) {
      LOGE("ifconfig tun device: %s, [%d]\n", st > 0 ? "ip refused the address" : strerror(errno), st);
      return 1;
    }
  }
  if (!cfg.client_ipv6.empty()) {
    std::string a6;
    int prefix = Ipv6MaskPrefix(cfg.client_ipv6_mask);
    // A negative prefix means the mask could not be turned into a prefix length.
    if (!NormalizeIpv6(cfg.client_ipv6, a6) || prefix < 0) {
      LOGE("ifconfig tun device ipv6: invalid address or mask\n");
      return 1;
    }
    CommandLine addr(ip);
    addr.Args({"-6", "addr", "add", a6 + "/" + std::to_string(prefix), "dev", name});
    LOGI("%s\n", addr.Text().c_str());
    int st = -1;
    if (RunCommand(addr, &st) != 0 || st != 0) {
      LOGE("ifconfig tun device ipv6: %s, [%d]\n", st > 0 ? "ip refused the address" : strerror(errno), st);
      return 1;
    }
  }
  return 0;
}

int OpenTunnelDevice(char* name, std::size_t cap) {
  (void)varlo_vpn_set_tunnel_mode(TUNNEL_MODE_SSL);
  return tun_open(name, cap);
}
