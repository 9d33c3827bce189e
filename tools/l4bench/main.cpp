// Throughput of one TCP transfer through the L4 session: gwsim runs in this
// process on loopback, the SDK logs in and opens the side session, and a
// local client reads N megabytes from a loopback source server through an L4
// listener (client -> L4 flow -> TLS -> gwsim -> source). Also the same
// transfer straight to the source, for reference. Prints, per run:
//   l4 <Gb/s>
//   direct <Gb/s>
//
//   l4bench [--mb N] [--runs R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gw_log.h"
#include "gw_server.h"
#include "l4/l4_session.h"
#include "login/aaa.h"
#include "session/l3vpn_data.h"
#include "text_util.h"
#include "unique_fd.h"

using Corvane::IPC::UniqueFd;
using Clock = std::chrono::steady_clock;
using velmora::copy_field;

namespace {

// Sends `bytes` to every connection and closes it.
class Source {
 public:
  // Port 0 lets the kernel pick a free port, and getsockname reads it back into a. Any failure
  // ends the whole process, since no measurement can run without the source.
  explicit Source(std::size_t bytes) : bytes_(bytes) {
    fd_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (!fd_ || bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_.get(), 8) != 0 ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &al) != 0) {
      std::fprintf(stderr, "l4bench: source listener failed\n");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    // The accept thread starts only after fd_ and port_ are set, because run() uses both.
    th_ = std::thread([this] { run(); });
  }
  // run() checks quit_ between 100 ms waits, so join returns within about that time unless a send
  // is still in progress.
  ~Source() {
    quit_ = true;
    th_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    std::vector<char> block(65536, 'v');
    while (!quit_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The 100 ms timeout keeps the loop checking quit_; a timeout or a poll error just loops
      // again.
      if (poll(&p, 1, 100) <= 0) continue;
      // Each connection is served to completion before the next accept, so transfers run one at a
      // time. c closes when it goes out of scope, which ends the reader's stream.
      UniqueFd c(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::size_t left = bytes_;
      while (c && left > 0) {
        // At most 64 KiB per call, so 200 MiB takes 3200 full blocks. A peer that closes early
        // ends only this connection.
        ssize_t w = send(c.get(), block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
        if (w <= 0) break;
        left -= std::size_t(w);
      }
    }
  }
  std::size_t bytes_;
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> quit_{false};
  std::thread th_;
};

// Reads everything from 127.0.0.1:port; Gb/s, or -1 when short.
double transfer(std::uint16_t port, std::size_t bytes) {
  UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  auto t0 = Clock::now();
  // t0 is taken before connect, so the connection set-up counts in the measured time.
  if (!c || connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::vector<char> buf(1 << 16);
  std::size_t got = 0;
  for (;;) {
    pollfd p{c.get(), POLLIN, 0};
    // Stops on end of stream, on error, or after 30 s without data.
    if (poll(&p, 1, 30000) != 1) break;
    ssize_t n = recv(c.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // For example, 209715200 bytes in 1.0 s gives 209715200 * 8 / 1e9 ≈ 1.68 Gb/s. Any count short
  // of bytes gives -1.
  return got == bytes && s > 0 ? double(got) * 8 / s / 1e9 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t mb = 200;
  int runs = 1;
  // Options are read as flag/value pairs. An unknown flag skips its value, and a last flag without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mb")) mb = std::strtoul(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  // With the default of 200, bytes is 209715200.
  const std::size_t bytes = mb * 1024 * 1024;

  gwsim::g_log_level = 0;
  gwsim::GwConfig cfg = gwsim::default_config();
  // Port 0 here; the login below takes the actual port from gw.port() once the server has started.
  cfg.port = 0;
  gwsim::GwServer gw(cfg);
  std::string err;
  if (!gw.start(err)) {
    std::fprintf(stderr, "l4bench: gwsim: %s\n", err.c_str());
    return 1;
  }
  l3vpn_data& vpn = l3vpn_instance();
  l3vpn_session& s = vpn.sess;
  copy_field(s.host, "127.0.0.1");
  s.port = gw.port();
  copy_field(s.user, "demo");
  copy_field(s.password, "demo123");
  copy_field(s.clientid, "L4BENCH");
  if (int r = gw_connect_and_login(s); r != 0) {
    std::fprintf(stderr, "l4bench: login failed: %d\n", r);
    return 1;
  }
  // This needs the login above: it starts on the same l3vpn_data whose session has just logged in.
  if (velmora::l4::l4vpn_start(&vpn, nullptr, velmora::l4::L4_MODE_SIDE) != 0) {
    std::fprintf(stderr, "l4bench: L4 session did not start\n");
    return 1;
  }
  Source src(bytes);
  std::uint32_t addr = 0;
  std::uint16_t lp = 0;
  int rc = 1;
  // rc == 1 is retried up to 500 times, 10 ms apart (about 5 s). Any other value ends the loop at
  // once, and only 0 counts as success.
  for (int i = 0; i < 500 && rc == 1; ++i) {
    // On success lp holds the local listener port that transfer() connects to.
    rc = velmora::l4::l4vpn_proxy_create("127.0.0.1", src.port(), &addr, &lp, 0);
    if (rc == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc != 0) {
    std::fprintf(stderr, "l4bench: no listener: %d\n", rc);
    return 1;
  }
  int status = 0;
  for (int r = 0; r < runs; ++r) {
    // Each run measures the L4 path first and then the direct path, against the same source. A -1
    // from either is still printed and sets the exit status to 1.
    double l4 = transfer(lp, bytes), direct = transfer(src.port(), bytes);
    if (l4 < 0 || direct < 0) status = 1;
    std::printf("l4 %.4f\ndirect %.4f\n", l4, direct);
    std::fflush(stdout);
  }
  (void)velmora::l4::l4vpn_stop();
  velmora::l4::l4vpn_listen_cleanup();
  gw.stop();
  return status;
}
