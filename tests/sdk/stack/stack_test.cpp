// The user-space TCP/IP stack against the kernel (stack_harness.h): TCP and
// UDP through the stack's tunnel interface, its resolver's servers and local
// host entries, the abort of connection attempts while the tunnel goes down,
// the notifier on stack sockets, and no descriptor left behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "l3vpn.h"
#include "resources/notifier.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "stack/user_stack.h"
#include "stack/vsock.h"
#include "stack_harness.h"

namespace {

using velmora::stack::vsock;
using velmora::stack::VsockType;
using vtest::StackHarness;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1, network order

std::uint32_t addr_of(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// A kernel socket bound to the device's address.
int kernel_socket(int type, std::uint16_t port) {
  // Socket creation is not checked here, so a failure shows up as a failed bind and -1.
  // SO_REUSEADDR lets a port such as 8081 be bound again right after the previous round closes its
  // listener.
  int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = StackHarness::kHostAddr;
  sa.sin_port = htons(port);
  // Any bind failure closes the socket and returns -1, which every caller asserts against.
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  // Only stream sockets listen, with a backlog of 8. Datagram sockets are returned bound and ready
  // for recvfrom.
  if (type == SOCK_STREAM) listen(s, 8);
  return s;
}

// True only when poll reports exactly one ready descriptor. A time-out (0) or an error (-1) both
// read as not readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Without ctx this hashes p[0..n) in one call. With ctx it finishes that context's running digest,
// and p and n are ignored. The 32 raw digest bytes come back in a string for equality checks, not
// as hex text.
std::string sha256(const std::uint8_t* p, std::size_t n, EVP_MD_CTX* ctx = nullptr) {
  std::array<unsigned char, 32> d{};
  unsigned len = 0;
  if (!ctx) {
    EVP_Digest(p, n, d.data(), &len, EVP_sha256(), nullptr);
  } else {
    EVP_DigestFinal_ex(ctx, d.data(), &len);
  }
  return std::string(reinterpret_cast<const char*>(d.data()), len);
}

// Reads from a virtual stream socket until the pattern arrives, the peer
// closes or the deadline passes.
bool vrecv_some(int s, std::vector<std::uint8_t>& into, std::size_t want, Clock::time_point deadline) {
  // Each recv takes at most 16384 bytes, so a 4 MiB body arrives over many passes of this loop.
  std::uint8_t buf[16384];
  while (into.size() < want && Clock::now() < deadline) {
    const int fds[1] = {s};
    bool ready[1] = {false};
    // The 500 ms wait bounds how long a pass can overrun the deadline. A negative result is an
    // error and ends the read; zero is a time-out and the loop checks the deadline again.
    int r = vsock().wait_readable(std::span<const int>(fds, 1), std::span<bool>(ready, 1), 500);
    if (r < 0) return false;
    if (r == 0) continue;
    ssize_t n = vsock().recv(s, buf, sizeof buf);
    // Zero or a negative count means the peer closed or recv failed. The call then succeeds only
    // if enough bytes had already arrived.
    if (n <= 0) return into.size() >= want;
    into.insert(into.end(), buf, buf + n);
  }
  return into.size() >= want;
}

// ---------------------------------------------------------------- TCP

TEST(StackTcp, HttpGetOfMegabytesCrossesTheStackIntact) {
  StackHarness h;
  ASSERT_TRUE(h.start());
  // 4 << 20 = 4194304 bytes, large enough to need many TCP segments and window updates through the
  // stack.
  constexpr std::size_t kBody = 4u << 20;
  std::vector<std::uint8_t> body(kBody);
  // A xorshift32 generator fills the body with a fixed, non-repeating-looking pattern. The seed
  // must be nonzero, since a zero state stays zero forever.
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  const std::string want_digest = sha256(body.data(), body.size());

  int ls = kernel_socket(SOCK_STREAM, 8080);
  ASSERT_GE(ls, 0);
  std::atomic<bool> served{false};
  std::thread server([&] {
    // If no connection comes within 10 s, the thread returns with served still false, and the
    // final check reports it.
    if (!readable(ls, 10000)) return;
    int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string req;
    char buf[1024];
    // Reads until the blank line that ends the request headers, giving up after a 5 s silence or a
    // closed peer.
    while (req.find("\r\n\r\n") == std::string::npos && readable(c, 5000)) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    // rfind with position 0 is a prefix test, so only a request line of exactly this form gets the
    // body.
    if (req.rfind("GET /big HTTP/1.1\r\n", 0) == 0) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
      bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      // send may write only part of the buffer, so the offset advances by what was accepted.
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
      for (std::size_t off = 0; ok && off < body.size();) {
        ssize_t n = send(c, body.data() + off, body.size() - off, MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) off += static_cast<std::size_t>(n);
      }
      served = ok;
    }
    close(c);
  });

  int s = vsock().socket(VsockType::stream);
  ASSERT_GT(s, 0);
  // Virtual descriptors must lie strictly between 0 and kMaxVirtualSockets.
  ASSERT_LT(s, velmora::stack::kMaxVirtualSockets);
  ASSERT_EQ(vsock().connect(s, StackHarness::kHostAddr, htons(8080)), 0) << errno;
  const std::string get = "GET /big HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\n";
  ASSERT_EQ(vsock().send(s, get.data(), get.size()), static_cast<ssize_t>(get.size()));

  std::vector<std::uint8_t> got;
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  std::size_t header_end = std::string::npos;
  // Asking for one byte more than is held makes vrecv_some return after any new data. Each pass
  // then rescans for the header end. Body bytes that arrive with the header stay in got.
  while (header_end == std::string::npos && vrecv_some(s, got, got.size() + 1, deadline)) {
    std::string_view v(reinterpret_cast<const char*>(got.data()), got.size());
    header_end = v.find("\r\n\r\n");
  }
  ASSERT_NE(header_end, std::string::npos);
  // Adds the four bytes of CRLF CRLF. For example, if the blank line starts at index 36, the body
  // starts at 40.
  const std::size_t body_start = header_end + 4;
  EXPECT_TRUE(vrecv_some(s, got, body_start + kBody, deadline));
  vsock().close(s);
  server.join();
  close(ls);
  EXPECT_TRUE(served.load());
  // Exact equality also proves no bytes arrived beyond Content-Length.
  ASSERT_EQ(got.size(), body_start + kBody);
  EXPECT_EQ(sha256(got.data() + body_start, kBody), want_digest);
}

TEST(StackTcp, ConnectToAClosedPortIsRefused) {
  StackHarness h;
  ASSERT_TRUE(h.start());
  int s = vsock().socket(VsockType::stream);
  ASSERT_GT(s, 0);
  // Nothing listens on port 9, and the stack reports the reset to the caller as ECONNRESET rather
  // than ECONNREFUSED.
  EXPECT_EQ(vsock().connect(s, StackHarness::kHostAddr, htons(9)), -1);
  EXPECT_EQ(errno, ECONNRESET) << errno;
  vsock().close(s);
}

// ---------------------------------------------------------------- UDP

TEST(StackUdp, DatagramsOfEverySizeComeBackFromAKernelServer) {
  StackHarness h;
  ASSERT_TRUE(h.start());
  int us = kernel_socket(SOCK_DGRAM, 7);
  ASSERT_GE(us, 0);
  std::atomic<bool> stop{false};
  // Polling every 50 ms lets the thread notice stop within about that long after the test sets it.
  std::thread echo([&] {
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      if (!readable(us, 50)) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(us, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // Each datagram goes back unchanged to whichever address and port sent it.
      if (n > 0) sendto(us, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });

  int s = vsock().socket(VsockType::datagram);
  ASSERT_GT(s, 0);
  // One byte; one that fills the interface's MTU; one that only crosses in
  // fragments, both ways.
  for (std::size_t size : {std::size_t{1}, std::size_t{1100}, std::size_t{3000}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> out(size);
    // The pattern depends on size, so an echo left over from an earlier round would not compare
    // equal.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + size);
    ASSERT_EQ(vsock().sendto(s, out.data(), out.size(), StackHarness::kHostAddr, htons(7)),
              static_cast<ssize_t>(size));
    const int fds[1] = {s};
    bool ready[1] = {false};
    ASSERT_EQ(vsock().wait_readable(std::span<const int>(fds, 1), std::span<bool>(ready, 1), 3000), 1);
    // 8192 bytes exceeds the largest datagram sent (3000), so n is the full datagram length and no
    // truncation occurs.
    std::vector<std::uint8_t> in(8192);
    std::uint32_t from = 0;
    std::uint16_t port = 0;
    ssize_t n = vsock().recvfrom(s, in.data(), in.size(), &from, &port);
    ASSERT_EQ(n, static_cast<ssize_t>(size));
    in.resize(size);
    EXPECT_EQ(in, out);
    EXPECT_EQ(from, StackHarness::kHostAddr);
    // The port comes back in network order, as it was given to sendto.
    EXPECT_EQ(port, htons(7));
  }
  vsock().close(s);
  stop = true;
  echo.join();
  close(us);
}

// ---------------------------------------------------------------- resolver

// An answer to a DNS query: the question echoed, one A record with TTL 0.
std::size_t dns_answer(const std::uint8_t* q, std::size_t n, std::uint32_t addr, std::uint8_t* out,
                       std::size_t cap) {
  // A query needs at least its 12-byte header. The reply adds 16 bytes, 12 fixed plus the 4-byte
  // address, so a 33-byte query yields 49 bytes and must fit in cap.
  if (n < 12 || n + 16 > cap) return 0;
  std::memcpy(out, q, n);
  out[2] = 0x81;
  out[3] = 0x80;
  out[6] = 0;
  out[7] = 1;  // one answer
  const std::uint8_t rr[16] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
  std::memcpy(out + n, rr, 12);
  // The address is copied in the network order that addr_of produces.
  std::memcpy(out + n + 12, &addr, 4);
  return n + 16;
}

TEST(StackDns, ServersComeFromTheConfigurationAtMostFourElseLoopback) {
  struct Case {
    const char* name;
    std::vector<const char*> configured;
    std::array<const char*, 4> expected;
  };
  // With nothing configured, slot 0 falls back to loopback and the rest stay zero. Of five
  // configured servers, only the first four are kept.
  const Case cases[] = {
      {"none", {}, {"127.0.0.1", "0.0.0.0", "0.0.0.0", "0.0.0.0"}},
      {"two", {"10.1.1.1", "10.2.2.2"}, {"10.1.1.1", "10.2.2.2", "0.0.0.0", "0.0.0.0"}},
      {"five",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
  };
  StackHarness h;
  ASSERT_TRUE(h.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Options for each case, so servers from the previous case do not carry over when
    // netif_up reconfigures the same running harness.
    StackHarness::Options o;
    for (const char* a : c.configured) o.dns.push_back(addr_of(a));
    ASSERT_EQ(h.netif_up(o), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(velmora::stack::user_stack_dns_server(i), addr_of(c.expected[i])) << i;
  }
}

// Without a configured server the stack asks 127.0.0.1, which here is a
// responder on the stack's own loopback; with one, the kernel's responder.
TEST(StackDns, NamesResolveThroughTheDefaultAndTheConfiguredServer) {
  StackHarness h;
  ASSERT_TRUE(h.start());
  std::atomic<bool> stop{false};

  int vs = vsock().socket(VsockType::datagram);
  ASSERT_GT(vs, 0);
  ASSERT_EQ(vsock().bind_loopback(vs, htons(53), nullptr), 0);
  std::thread stack_dns([&] {
    std::uint8_t q[512], a[600];
    while (!stop) {
      const int fds[1] = {vs};
      bool ready[1] = {false};
      if (vsock().wait_readable(std::span<const int>(fds, 1), std::span<bool>(ready, 1), 50) != 1) continue;
      std::uint32_t from = 0;
      std::uint16_t port = 0;
      ssize_t n = vsock().recvfrom(vs, q, sizeof q, &from, &port);
      if (n <= 0) continue;
      std::size_t m = dns_answer(q, static_cast<std::size_t>(n), addr_of("10.55.0.1"), a, sizeof a);
      if (m) vsock().sendto(vs, a, m, from, port);
    }
  });
  int ks = kernel_socket(SOCK_DGRAM, 53);
  ASSERT_GE(ks, 0);
  std::thread kernel_dns([&] {
    std::uint8_t q[512], a[600];
    while (!stop) {
      if (!readable(ks, 50)) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(ks, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      std::size_t m = dns_answer(q, static_cast<std::size_t>(n), addr_of("10.66.0.1"), a, sizeof a);
      if (m) sendto(ks, a, m, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });

  std::uint32_t got = 0;
  // This lookup runs with the configuration from h.start(), which sets no server, so it must reach
  // the loopback responder.
  EXPECT_EQ(vsock().resolve("default.example", &got), 0);
  EXPECT_EQ(got, addr_of("10.55.0.1"));

  StackHarness::Options o;
  // Points the resolver at the kernel side, whose responder is bound on port 53 of the same host
  // address.
  o.dns = {StackHarness::kHostAddr};
  ASSERT_EQ(h.netif_up(o), 0);
  got = 0;
  EXPECT_EQ(vsock().resolve("configured.example", &got), 0);
  EXPECT_EQ(got, addr_of("10.66.0.1"));
  // A dotted address needs no server.
  EXPECT_EQ(vsock().resolve("10.9.8.7", &got), 0);
  EXPECT_EQ(got, addr_of("10.9.8.7"));

  // Both responders check stop every 50 ms, so the joins return quickly. The sockets are closed
  // only after the threads stop using them.
  stop = true;
  stack_dns.join();
  kernel_dns.join();
  vsock().close(vs);
  close(ks);
}

// Host map entries become local host entries only above 0.0.255.254; the
// others, and every entry after the interface is removed, go to the server.
TEST(StackDns, HostMapEntriesAboveTheLowRangeAreLocalUntilRemoval) {
  StackHarness h;
  StackHarness::Options o;
  o.hosts = {{addr_of("0.0.1.2"), "low.example"},
             {addr_of("0.0.255.254"), "edge.example"},
             {addr_of("0.0.255.255"), "first.example"},
             {addr_of("10.77.0.9"), "app.example"}};
  ASSERT_TRUE(h.start(o));
  const std::uint32_t server_answer = addr_of("10.55.0.1");
  std::atomic<bool> stop{false};
  int vs = vsock().socket(VsockType::datagram);
  ASSERT_GT(vs, 0);
  ASSERT_EQ(vsock().bind_loopback(vs, htons(53), nullptr), 0);
  std::thread stack_dns([&] {
    std::uint8_t q[512], a[600];
    while (!stop) {
      const int fds[1] = {vs};
      bool ready[1] = {false};
      if (vsock().wait_readable(std::span<const int>(fds, 1), std::span<bool>(ready, 1), 50) != 1) continue;
      std::uint32_t from = 0;
      std::uint16_t port = 0;
      ssize_t n = vsock().recvfrom(vs, q, sizeof q, &from, &port);
      if (n <= 0) continue;
      std::size_t m = dns_answer(q, static_cast<std::size_t>(n), server_answer, a, sizeof a);
      if (m) vsock().sendto(vs, a, m, from, port);
    }
  });

  struct Case {
    const char* name;
    const char* expected;
  };
  // The two entries at or below the threshold resolve to the server's answer, not their mapped
  // address.
  const Case up_cases[] = {
      {"low.example", "10.55.0.1"},
      {"edge.example", "10.55.0.1"},
      {"first.example", "0.0.255.255"},
      {"app.example", "10.77.0.9"},
  };
  for (const Case& c : up_cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t got = 0;
    EXPECT_EQ(vsock().resolve(c.name, &got), 0);
    EXPECT_EQ(got, addr_of(c.expected));
  }
  // Once the interface is removed, even the ordinary mapped entry no longer resolves locally.
  ASSERT_EQ(velmora::stack::user_stack_netif_remove(), 0);
  EXPECT_FALSE(velmora::stack::user_stack_netif_is_up());
  std::uint32_t got = 0;
  EXPECT_EQ(vsock().resolve("app.example", &got), 0);
  EXPECT_EQ(got, server_answer);

  stop = true;
  stack_dns.join();
  vsock().close(vs);
}

// ---------------------------------------------------------------- SYN_SENT

struct SynCase {
  const char* name;
  bool disconnecting;
};

class StackSynSent : public testing::TestWithParam<SynCase> {};

// While the status is VPN_DISCONNECTING a connection attempt that waits for
// its SYN answer fails before the first retransmission time-out (3 s) and no
// further SYN leaves; otherwise the SYN is sent again at that time-out.
TEST_P(StackSynSent, AttemptIsAbortedOnlyWhileDisconnecting) {
  // The status is shared through l3vpn_instance, so it is reset to VPN_IDLE at the end; otherwise
  // later tests would start disconnecting.
  auto& status = l3vpn_instance().sess.status;
  StackHarness h;
  ASSERT_TRUE(h.start());
  int s = vsock().socket(VsockType::stream);
  ASSERT_GT(s, 0);
  std::atomic<int> rc{1};
  std::atomic<int> err{0};
  const auto start = Clock::now();
  // -1 marks a connect that has not returned yet. The connected case reads it while the attempt is
  // still pending.
  std::atomic<long long> ended_ms{-1};
  std::thread t([&] {
    // The test relies on no reply arriving from this address, so connect stays blocked waiting for
    // the SYN answer.
    rc = vsock().connect(s, StackHarness::kSilentAddr, htons(80));
    err = errno;
    ended_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  });
  // Polls for up to 100 × 20 ms = 2 s until the harness has seen the first SYN.
  for (int i = 0; i < 100 && StackHarness::syn_count() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(StackHarness::syn_count(), 1);

  if (GetParam().disconnecting) {
    // Changes the status 500 ms into the wait, well before the 3 s retransmission, so an abort can
    // only come from the status check.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    status = VPN_DISCONNECTING;
    t.join();
    EXPECT_EQ(rc.load(), -1);
    EXPECT_NE(err.load(), 0);
    EXPECT_LT(ended_ms.load(), 3000);
    // Past the first and second retransmission time: still the one SYN.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500) - (Clock::now() - start));
    EXPECT_EQ(StackHarness::syn_count(), 1);
  } else {
    // Polls for up to 250 × 20 ms = 5 s, enough to cover the 3 s retransmission.
    for (int i = 0; i < 250 && StackHarness::syn_count() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(StackHarness::syn_count(), 2);
    EXPECT_EQ(ended_ms.load(), -1);  // still waiting
    status = VPN_DISCONNECTING;      // ends the attempt
    t.join();
    EXPECT_EQ(rc.load(), -1);
  }
  status = VPN_IDLE;
  vsock().close(s);
}

// The name lambda turns each case's name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(Status, StackSynSent,
                         testing::Values(SynCase{"disconnecting", true}, SynCase{"connected", false}),
                         [](const testing::TestParamInfo<SynCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- notifier

TEST(StackNotifier, WakesAWaiterOnStackSockets) {
  // The stack is started directly here, without a harness or interface, since the notifier only
  // needs loopback.
  ASSERT_EQ(velmora::stack::user_stack_start(), 0);
  velmora::sock_notifier n;
  ASSERT_EQ(velmora::notifier_open(&n, false), 0);
  const int fd = velmora::notifier_fd(n);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(n.addr.sin_addr.s_addr, kLoopback);
  const int fds[1] = {fd};
  bool ready[1] = {false};
  // A fresh notifier has nothing pending, so a 100 ms wait ends with zero ready.
  EXPECT_EQ(vsock().wait_readable(std::span<const int>(fds, 1), std::span<bool>(ready, 1), 100), 0);
  // Three rounds show that consume fully re-arms the notifier for the next signal.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(velmora::notifier_signal(&n), 0);
    ready[0] = false;
    ASSERT_EQ(vsock().wait_readable(std::span<const int>(fds, 1), std::span<bool>(ready, 1), 2000), 1);
    EXPECT_TRUE(ready[0]);
    EXPECT_EQ(velmora::notifier_consume(&n), 0);
    EXPECT_EQ(vsock().wait_readable(std::span<const int>(fds, 1), std::span<bool>(ready, 1), 50), 0);
  }
  EXPECT_EQ(velmora::notifier_close(&n), 0);
}

// ---------------------------------------------------------------- lifecycle

int open_descriptors() {
  // The count includes ".", ".." and the directory's own descriptor. Both counts include the same
  // extras, so they cancel in the comparison.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(StackLifecycle, InterfaceComesAndGoesWithoutLeavingDescriptors) {
  ASSERT_EQ(velmora::stack::user_stack_start(), 0);
  // The baseline is taken after user_stack_start, so descriptors the stack keeps for its lifetime
  // are not counted as leaks.
  const int before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    StackHarness h;
    ASSERT_TRUE(h.start());
    int ls = kernel_socket(SOCK_STREAM, 8081);
    ASSERT_GE(ls, 0);
    EXPECT_TRUE(velmora::stack::user_stack_netif_is_up());
    int s = vsock().socket(VsockType::stream);
    ASSERT_GT(s, 0);
    ASSERT_EQ(vsock().connect(s, StackHarness::kHostAddr, htons(8081)), 0);
    ASSERT_TRUE(readable(ls, 2000));
    int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c, 0);
    ASSERT_EQ(send(c, "hi", 2, 0), 2);
    std::vector<std::uint8_t> got;
    EXPECT_TRUE(vrecv_some(s, got, 2, Clock::now() + std::chrono::seconds(3)));
    vsock().close(s);
    close(c);
    close(ls);
    // Stopping the harness takes the interface down, which the next check confirms.
    h.stop();
    EXPECT_FALSE(velmora::stack::user_stack_netif_is_up());
    // Packets arriving without the interface are dropped.
    const std::uint8_t junk[20] = {0x45};
    // write_to_lwip reports 0 when it drops a packet because no interface is up.
    EXPECT_EQ(write_to_lwip(junk, sizeof junk), 0);
  }
  // Three rounds of start, connect and stop must end with the same descriptor count as before.
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
