// Throughput of one TCP connection through the user-space stack: the stack's
// packets go to a TUN device and the kernel answers (tests/support/
// stack_harness.h). Prints "down GBIT_PER_S" (kernel sends, stack socket
// receives) and "up GBIT_PER_S". Needs its own network namespace (run by
// bench/run inside the sandbox).
//
//   stackbench [MEGABYTES]   default 64
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "stack/vsock.h"
#include "stack_harness.h"

namespace {

using velmora::stack::vsock;
using velmora::stack::VsockType;
using Clock = std::chrono::steady_clock;

// The kernel listener binds this port on the harness host address, and transfer() connects the
// stack socket to the same pair.
constexpr std::uint16_t kPort = 5301;
// The bound for every wait here: the accept poll, each kernel-side poll, and each wait_readable on
// the stack socket.
constexpr int kTimeoutMs = 10000;

int listen_kernel() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets a new run bind the port while connections from an earlier run are still
  // closing.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = vtest::StackHarness::kHostAddr;
  sa.sin_port = htons(kPort);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int accept_kernel(int ls) {
  pollfd p{ls, POLLIN, 0};
  if (poll(&p, 1, kTimeoutMs) != 1) return -1;
  return accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
}

// One transfer of total bytes; down: kernel to stack. Gbit/s, or -1.
double transfer(int ls, std::size_t total, bool down) {
  // The stack connects first, then the kernel side accepts. Both directions reuse the same
  // listener ls.
  int s = vsock().socket(VsockType::stream);
  if (s < 0) return -1;
  std::thread peer;
  int c = -1;
  std::size_t kernel_done = 0;
  if (vsock().connect(s, vtest::StackHarness::kHostAddr, htons(kPort)) != 0 || (c = accept_kernel(ls)) < 0) {
    vsock().close(s);
    return -1;
  }
  std::vector<std::uint8_t> buf(65536, 0x5A);
  // The clock starts after the connection is up, so set-up is not in the rate.
  const auto t0 = Clock::now();
  // The kernel half runs here: in down mode it sends total bytes, in up mode it receives until
  // total. kernel_done is read only after join.
  peer = std::thread([&] {
    std::vector<std::uint8_t> kb(65536, 0xA5);
    while (kernel_done < total) {
      pollfd p{c, static_cast<short>(down ? POLLOUT : POLLIN), 0};
      if (poll(&p, 1, kTimeoutMs) != 1) break;
      ssize_t n = down ? send(c, kb.data(), std::min(kb.size(), total - kernel_done), MSG_NOSIGNAL)
                       : recv(c, kb.data(), kb.size(), 0);
      if (n <= 0) break;
      kernel_done += static_cast<std::size_t>(n);
    }
  });
  std::size_t done = 0;
  while (done < total) {
    ssize_t n;
    if (down) {
      const int fds[1] = {s};
      bool ready[1] = {false};
      // Waits up to kTimeoutMs. Anything other than exactly one ready socket ends the transfer
      // short.
      if (vsock().wait_readable(std::span<const int>(fds, 1), std::span<bool>(ready, 1), kTimeoutMs) != 1) break;
      n = vsock().recv(s, buf.data(), buf.size());
    } else {
      n = vsock().send(s, buf.data(), std::min(buf.size(), total - done));
    }
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  peer.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  vsock().close(s);
  close(c);
  // Both ends must have moved total bytes. For example, 64 MiB (67108864 bytes) in 0.5 s gives
  // about 1.07 Gbit/s.
  if (done < total || kernel_done < total || secs <= 0) return -1;
  return static_cast<double>(total) * 8 / secs / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-number parses as 0 and is refused by the range check below.
  const long mb = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 64;
  if (mb <= 0 || mb > 4096) {
    std::fprintf(stderr, "stackbench: megabytes between 1 and 4096\n");
    return 2;
  }
  vtest::StackHarness h;
  if (!h.start()) {
    std::fprintf(stderr, "stackbench: no TUN device or stack interface\n");
    return 1;
  }
  int ls = listen_kernel();
  if (ls < 0) {
    std::fprintf(stderr, "stackbench: cannot listen on the device's address\n");
    return 1;
  }
  const std::size_t total = static_cast<std::size_t>(mb) << 20;
  // Down runs before up, and each opens its own connection.
  const double down = transfer(ls, total, true);
  const double up = transfer(ls, total, false);
  close(ls);
  h.stop();
  // A failed direction prints nothing and makes the exit status 1.
  if (down > 0) std::printf("down %.4f\n", down);
  if (up > 0) std::printf("up %.4f\n", up);
  return down > 0 && up > 0 ? 0 : 1;
}
