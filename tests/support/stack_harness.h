// The user-space stack against the kernel: the stack's outbound packets are
// written to a TUN device and what the kernel sends back through that device
// is handed to write_to_lwip(), so the kernel plays every remote host of the
// stack. Servers are ordinary sockets of the test bound to the device's
// address (kHostAddr) or to any address reached through routes to the
// device. Run only inside the sandbox (own network namespace).
//
//   vtest::StackHarness h;
//   ASSERT_TRUE(h.start());            // device up, stack interface up
//   int s = velmora::stack::vsock().socket(VsockType::stream);
//   vsock().connect(s, vtest::StackHarness::kHostAddr, htons(port));
//
// The harness counts the TCP SYN segments the stack sends (syn_count), for
// tests of connection attempts.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "l3vpn_config.h"
#include "session/seams.h"
#include "stack/user_stack.h"
#include "tun_ping.h"

namespace vtest {

class StackHarness {
 public:
  // The kernel's side of the device, and the stack's interface in the same
  // /24 (the kernel routes the stack's address back through the device).
  static constexpr std::uint32_t kHostAddr = 0x01004D0Au;   // 10.77.0.1 (network order)
  static constexpr std::uint32_t kStackAddr = 0x02004D0Au;  // 10.77.0.2
  static constexpr std::uint32_t kMask = 0x00FFFFFFu;       // 255.255.255.0
  // An address in the device's subnet that nobody answers.
  static constexpr std::uint32_t kSilentAddr = 0x32004D0Au;  // 10.77.0.50

  struct Options {
    std::vector<std::uint32_t> dns;  // network order
    std::vector<std::pair<std::uint32_t, std::string>> hosts;
  };

  StackHarness() = default;
  StackHarness(const StackHarness&) = delete;
  StackHarness& operator=(const StackHarness&) = delete;
  ~StackHarness() { stop(); }

  bool start(const Options& opt = {}, const char* dev = "vst0") {
    tun_ = open_tun(dev);
    if (tun_ < 0 || !configure_tun(dev, kHostAddr, kMask)) return false;
    tun_fd_for_output().store(tun_);
    syn_counter().store(0);
    velmora::seams().stack.output = [](std::uint8_t* p, int n) {
      count_syn(p, n);
      ssize_t w = ::write(tun_fd_for_output().load(), p, static_cast<std::size_t>(n));
      std::free(p);
      return w == n ? 0 : 1;
    };
    if (netif_up(opt) != 0) return false;
    running_ = true;
    pump_ = std::thread([this] { pump(); });
    return true;
  }

  int netif_up(const Options& opt) {
    dns_ = opt.dns;
    hosts_.clear();
    for (const auto& [addr, name] : opt.hosts) {
      l3vpn_hostmap4_entry e{};
      e.address = addr;
      velmora::copy_field(e.name, sizeof e.name, name.c_str());
      hosts_.push_back(e);
    }
    l3vpn_config cfg{};
    cfg.client_ipv4 = kStackAddr;
    cfg.client_ipv4_mask = kMask;
    cfg.peer_ipv4 = kHostAddr;
    cfg.dns.count4 = static_cast<std::uint32_t>(dns_.size());
    cfg.dns.servers4 = dns_.empty() ? nullptr : dns_.data();
    cfg.hostmap.count4 = static_cast<std::uint32_t>(hosts_.size());
    cfg.hostmap.entries4 = hosts_.empty() ? nullptr : hosts_.data();
    return velmora::stack::user_stack_netif_up(&cfg);
  }

  void stop() {
    running_ = false;
    if (pump_.joinable()) pump_.join();
    (void)velmora::stack::user_stack_netif_remove();
    velmora::seams().stack.output = nullptr;
    tun_fd_for_output().store(-1);
    if (tun_ >= 0) ::close(tun_);
    tun_ = -1;
  }

  static int syn_count() { return syn_counter().load(); }

 private:
  static std::atomic<int>& tun_fd_for_output() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static std::atomic<int>& syn_counter() {
    static std::atomic<int> n{0};
    return n;
  }
  // A TCP segment with SYN set and ACK clear: a connection attempt.
  static void count_syn(const std::uint8_t* p, int n) {
    if (n < 20 || (p[0] >> 4) != 4 || p[9] != 6) return;
    const int ihl = (p[0] & 0x0F) * 4;
    if (n < ihl + 14) return;
    const std::uint8_t flags = p[ihl + 13];
    if ((flags & 0x02) && !(flags & 0x10)) syn_counter().fetch_add(1);
  }

  // Device to stack, until stop(); bounded waits so stop() is prompt.
  void pump() {
    std::vector<std::uint8_t> buf(65536);
    while (running_) {
      pollfd p{tun_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(tun_, buf.data(), buf.size());
      if (n <= 0) continue;
      (void)write_to_lwip(buf.data(), static_cast<std::size_t>(n));
    }
  }

  int tun_ = -1;
  std::atomic<bool> running_{false};
  std::thread pump_;
  std::vector<std::uint32_t> dns_;
  std::vector<l3vpn_hostmap4_entry> hosts_;
};

}  // namespace vtest
