// Framing, reassembly, dispatch, timers, TUN delivery and the packet queue.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "l3vpn.h"
#include "packets.h"
#include "tls_peer.h"
#include "tunnel/data_path.h"
#include "tunnel/packet_loops.h"
#include "tunnel/wg_status.h"
#include "vpn_errors.h"

using namespace velmora::tunnel;
using namespace tunnel_test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Feeds `stream` to a reassembler in the given chunk sizes; returns the
// packets handed over.
std::vector<Bytes> feed(Reassembler& r, const Bytes& stream, const std::vector<std::size_t>& cuts,
                        Walk* last = nullptr) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  auto push = [&](std::size_t n) {
    ASSERT_LE(n, r.room());
    std::memcpy(r.tail(), stream.data() + pos, n);
    r.commit(n);
    pos += n;
    Walk w = r.drain(
        [&](const std::uint8_t* p, std::size_t len) {
          out.emplace_back(p, p + len);
          return 0;
        },
        nullptr);
    if (last) *last = w;
  };
  for (std::size_t c : cuts) push(c);
  if (pos < stream.size()) push(stream.size() - pos);
  return out;
}

Bytes mixed_stream(std::vector<Bytes>& pkts) {
  pkts = {ipv4(20), ipv4(84, 1, 7), tnp(1), ipv6(8, 6, 3), ipv4(1300, 17, 9), ipv6(0)};
  Bytes s;
  for (auto& p : pkts) append(s, p);
  return s;
}

}  // namespace

TEST(Reassembly, SplitAtEveryOffsetDeliversTheSamePackets) {
  std::vector<Bytes> pkts;
  Bytes stream = mixed_stream(pkts);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    Reassembler r;
    auto got = feed(r, stream, {cut});
    ASSERT_EQ(got, pkts) << "cut at " << cut;
    ASSERT_EQ(r.fill(), 0u);
  }
  // Three-way splits inside the small packets at the start.
  for (std::size_t a = 1; a < 60; ++a) {
    for (std::size_t b = 1; b < 60; b += 7) {
      Reassembler r;
      ASSERT_EQ(feed(r, stream, {a, b}), pkts) << a << "," << b;
    }
  }
}

TEST(Reassembly, OneAndAHalfPacketsKeepsTheHalf) {
  Bytes a = ipv4(100, 1, 1), b = ipv4(200, 1, 2);
  Bytes s = a;
  append(s, Bytes(b.begin(), b.begin() + 100));
  Reassembler r;
  auto got = feed(r, s, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(r.fill(), 100u);
  // The rest of the second packet completes it.
  std::memcpy(r.tail(), b.data() + 100, 100);
  r.commit(100);
  std::vector<Bytes> more;
  EXPECT_EQ(r.drain(
                [&](const std::uint8_t* p, std::size_t n) {
                  more.emplace_back(p, p + n);
                  return 0;
                },
                nullptr),
            Walk::Done);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0], b);
}

TEST(Reassembly, BadLengthsAreFramingErrors) {
  struct Case {
    const char* name;
    Bytes head;
  };
  Bytes zero = ipv4(20);
  zero[2] = zero[3] = 0;
  Bytes twelve = ipv4(20);
  twelve[3] = 12;
  Bytes big6 = ipv6(0);
  big6[4] = big6[5] = 0xFF;  // 40 + 65535 > buffer
  for (const Case& c : {Case{"length 0", zero}, Case{"length 12", twelve}, Case{"ipv6 65535", big6}}) {
    Reassembler r;
    Bytes s = ipv4(40);  // a good packet first: it is delivered
    append(s, c.head);
    Walk w = Walk::Stopped;  // feed() must set it
    auto got = feed(r, s, {}, &w);
    EXPECT_EQ(w, Walk::Bad) << c.name;
    EXPECT_EQ(got.size(), 1u) << c.name;
  }
  // A packet of exactly 20 bytes is fine.
  Reassembler r;
  Walk w;
  EXPECT_EQ(feed(r, ipv4(20), {}, &w).size(), 1u);
  EXPECT_EQ(w, Walk::Done);
}

TEST(Reassembly, FullBufferDoesNotWrap) {
  // One IPv6 packet of 40 + 65496 = 65536 bytes fills the buffer exactly.
  Bytes p = ipv6(65496, 17, 5);
  ASSERT_EQ(p.size(), kStreamBuffer);
  Reassembler r;
  Walk w;
  auto got = feed(r, p, {30000}, &w);
  EXPECT_EQ(w, Walk::Done);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], p);
  EXPECT_EQ(r.fill(), 0u);
}

TEST(Reassembly, HandlerErrorStopsTheWalk) {
  Bytes s = ipv4(40);
  append(s, tnp(2, 8));
  append(s, ipv4(60));
  Reassembler r;
  std::memcpy(r.tail(), s.data(), s.size());
  r.commit(s.size());
  int delivered = 0, rc = 0;
  Walk w = r.drain(
      [&](const std::uint8_t* p, std::size_t) -> int {
        if (is_control(p)) return ERR_SESSION_INVALID;
        ++delivered;
        return 0;
      },
      &rc);
  EXPECT_EQ(w, Walk::Stopped);
  EXPECT_EQ(rc, ERR_SESSION_INVALID);
  EXPECT_EQ(delivered, 1);
}

TEST(Dispatch, RuleTable) {
  struct Case {
    int rule;
    bool active;
    Channel tcp, other;
  };
  const Case cases[] = {
      {0, true, Channel::Tls, Channel::Tls},   {1, true, Channel::Tls, Channel::Speed},
      {2, true, Channel::Speed, Channel::Tls}, {3, true, Channel::Speed, Channel::Speed},
      {1, false, Channel::Tls, Channel::Tls},  {3, false, Channel::Tls, Channel::Tls},
      {7, false, Channel::Tls, Channel::Tls},
  };
  for (const Case& c : cases) {
    for (bool v6 : {false, true}) {
      for (std::uint8_t proto : {std::uint8_t{6}, std::uint8_t{17}, std::uint8_t{1}}) {
        Bytes p = v6 ? ipv6(20, proto == 1 ? 58 : proto) : ipv4(40, proto);
        Channel ch;
        ASSERT_TRUE(choose_channel(c.rule, c.active, p.data(), p.size(), ch));
        EXPECT_EQ(ch, proto == 6 ? c.tcp : c.other)
            << "rule " << c.rule << " active " << c.active << " v6 " << v6 << " proto " << int(proto);
      }
    }
  }
  Bytes p = ipv4(40, 6);
  Channel ch;
  EXPECT_FALSE(choose_channel(7, true, p.data(), p.size(), ch));
}

TEST(Dispatch, Ipv6TcpIsTheNextHeaderNotASourceByte) {
  Bytes p = ipv6(20, 17);
  p[9] = 6;  // a source address byte that happens to be 6
  EXPECT_FALSE(is_tcp_packet(p.data(), p.size()));
  p[6] = 6;
  EXPECT_TRUE(is_tcp_packet(p.data(), p.size()));
}

TEST(KeepAlive, IntervalBounds) {
  const std::pair<int, int> cases[] = {{0, 30},  {-5, 30}, {1, 1},   {30, 30},
                                       {45, 45}, {60, 60}, {61, 60}, {3600, 60}};
  for (auto [in, want] : cases) EXPECT_EQ(keepalive_interval(in), want) << in;
}

TEST(KeepAlive, KeepAlivesAtK2K3KThenDead) {
  using namespace std::chrono;
  Liveness l;
  auto t0 = steady_clock::time_point{} + hours(1);
  l.start(t0, seconds(30));
  std::vector<int> keepalives;
  int dead_at = -1;
  for (int s = 0; s <= 200 && dead_at < 0; ++s) {
    auto now = t0 + seconds(s);
    auto a = l.check(now);
    if (a.send_keepalive) {
      keepalives.push_back(s);
      l.on_keepalive_sent(now);
    }
    if (a.dead) dead_at = s;
  }
  EXPECT_EQ(keepalives, (std::vector<int>{30, 60, 90}));
  EXPECT_EQ(dead_at, 90);
  EXPECT_EQ(l.unanswered(), 3);
  // Data resets the count and the silence.
  l.on_data(t0 + seconds(91));
  EXPECT_EQ(l.unanswered(), 0);
  EXPECT_FALSE(l.check(t0 + seconds(120)).send_keepalive);
  EXPECT_TRUE(l.check(t0 + seconds(121)).send_keepalive);
}

TEST(KeepAlive, DataEveryFewSecondsNeedsNoKeepAlive) {
  using namespace std::chrono;
  Liveness l;
  auto t0 = steady_clock::time_point{} + hours(1);
  l.start(t0, seconds(30));
  for (int s = 0; s < 600; ++s) {
    auto now = t0 + seconds(s);
    if (s % 7 == 0) l.on_data(now);
    auto a = l.check(now);
    ASSERT_FALSE(a.send_keepalive || a.dead) << s;
  }
  EXPECT_EQ(l.unanswered(), 0);
}

namespace {
struct Pair {
  int fd[2] = {-1, -1};
  explicit Pair(int type = SOCK_SEQPACKET) { EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};
}  // namespace

TEST(TunDelivery, TransientErrorsDropOnlyThatPacket) {
  signal(SIGPIPE, SIG_IGN);
  Bytes p = ipv4(200);
  int e = 0;
  {
    Pair s;
    EXPECT_EQ(write_tun(s.fd[0], p.data(), p.size(), &e), Deliver::Ok);
    Bytes in(300);
    EXPECT_EQ(read(s.fd[1], in.data(), in.size()), 200);
  }
  {
    // A full non-blocking descriptor refuses with EAGAIN: dropped, not fatal.
    Pair s;
    fcntl(s.fd[0], F_SETFL, O_NONBLOCK);
    Deliver d = Deliver::Ok;
    for (int i = 0; i < 100000 && d == Deliver::Ok; ++i) d = write_tun(s.fd[0], p.data(), p.size(), &e);
    EXPECT_EQ(d, Deliver::Dropped);
    EXPECT_EQ(e, EAGAIN);
  }
  {
    Pair s;
    close(s.fd[1]);
    s.fd[1] = -1;
    EXPECT_EQ(write_tun(s.fd[0], p.data(), p.size(), &e), Deliver::Fatal);  // EPIPE
  }
  EXPECT_EQ(write_tun(-1, p.data(), p.size(), &e), Deliver::Fatal);
  EXPECT_EQ(e, EBADF);
}

namespace {
std::uint8_t* heap_packet(std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(std::malloc(n));
  std::memset(p, 0x45, n);
  return p;
}
}  // namespace

TEST(PacketQueue, WakesOnceBoundedAndFullPipeIsNotAFailure) {
  PacketQueue q;
  // Without a pipe the push cannot wake anyone: a failure, and the packet
  // stays queued.
  EXPECT_EQ(q.push(heap_packet(20), 20), ERR_GENERIC);
  EXPECT_EQ(q.size(), 1u);
  q.clear();
  int rd = q.open_wake_pipe();
  ASSERT_GE(rd, 0);
  // Packets leave in the order they came, one wake byte per empty→non-empty.
  for (std::size_t i = 1; i <= 3; ++i) ASSERT_EQ(q.push(heap_packet(20 + i), 20 + i), 0);
  std::uint8_t wake[16];
  EXPECT_EQ(read(rd, wake, sizeof wake), 1);
  EXPECT_EQ(wake[0], 0xFD);
  PacketQueue::Entry e;
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(q.pop(e));
    EXPECT_EQ(e.len, 20 + i);
    std::free(e.data);
  }
  EXPECT_FALSE(q.pop(e));

  // Bounded: the packet beyond the bound is dropped with ERR_NO_MEMORY.
  for (std::size_t i = 0; i < PacketQueue::kMax; ++i) ASSERT_EQ(q.push(heap_packet(20), 20), 0);
  EXPECT_EQ(q.push(heap_packet(20), 20), ERR_NO_MEMORY);
  EXPECT_EQ(q.size(), PacketQueue::kMax);
  EXPECT_EQ(q.dropped(), 1u);
  q.clear();
  EXPECT_EQ(q.size(), 0u);

  // A full pipe: a wake-up is already pending, so the push still succeeds.
  int pipe_size = fcntl(rd, F_GETPIPE_SZ);
  ASSERT_GT(pipe_size, 0);
  for (int i = 0; i < pipe_size + 10; ++i) {
    q.clear();  // each push then goes from empty to non-empty: one wake byte
    ASSERT_EQ(q.push(heap_packet(20), 20), 0) << i;
  }
  EXPECT_EQ(read(rd, wake, 1), 1);
  q.clear();
  q.close_wake_pipe();
  EXPECT_EQ(q.push(heap_packet(20), 20), ERR_GENERIC);
  q.clear();
}

TEST(PacketQueue, PacketsLeftByATunnelWakeTheNextPipe) {
  // Pushes wake only on empty to non-empty: a queue that is not empty when a
  // pipe opens must wake its reader by itself, or nothing ever will.
  struct Case {
    const char* name;
    std::size_t left;          // packets queued when the new pipe opens
    bool through_an_old_pipe;  // they were pushed while an earlier pipe was open
  };
  const Case cases[] = {
      {"nothing queued", 0, false},
      {"queued while no tunnel ran", 2, false},
      {"left over when the last tunnel ended", 3, true},
  };
  std::uint8_t wake[16];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketQueue q;
    if (c.through_an_old_pipe) {
      int old_rd = q.open_wake_pipe();
      ASSERT_GE(old_rd, 0);
      for (std::size_t i = 0; i < c.left; ++i) ASSERT_EQ(q.push(heap_packet(20 + i), 20 + i), 0);
      // The old tunnel's reader took the wake byte, then the tunnel ended.
      ASSERT_EQ(read(old_rd, wake, sizeof wake), 1);
      q.close_wake_pipe();
    } else {
      for (std::size_t i = 0; i < c.left; ++i) EXPECT_EQ(q.push(heap_packet(20 + i), 20 + i), ERR_GENERIC);
    }
    int rd = q.open_wake_pipe();
    ASSERT_GE(rd, 0);
    pollfd p{rd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), c.left > 0 ? 1 : 0);
    // One more push needs no second byte: the pending one covers it.
    ASSERT_EQ(q.push(heap_packet(99), 99), 0);
    EXPECT_EQ(read(rd, wake, sizeof wake), 1);
    PacketQueue::Entry e;
    for (std::size_t i = 0; i < c.left; ++i) {
      ASSERT_TRUE(q.pop(e));
      EXPECT_EQ(e.len, 20 + i);
      std::free(e.data);
    }
    ASSERT_TRUE(q.pop(e));
    EXPECT_EQ(e.len, 99u);
    std::free(e.data);
    q.close_wake_pipe();
  }
}

namespace {

using namespace std::chrono_literals;

// A TLS connection over a socket pair with small socket buffers, so a peer
// that stops reading stalls the writers at once. The client end is the
// tunnel's side: non-blocking, driven through a TlsStream.
struct SmallPipeTls {
  testtls::TlsPair pair;
  shared_value<int> stop{0}, error{0};
  TlsStream tls;

  bool open() {
    if (!pair.open()) return false;
    for (int fd : {pair.wfd.get(), pair.rfd.get()}) {
      int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    int wfd = pair.wfd.get();
    fcntl(wfd, F_SETFL, fcntl(wfd, F_GETFL) | O_NONBLOCK);
    tls.attach(pair.writer.get(), wfd, &stop, &error);
    return true;
  }
  ~SmallPipeTls() { tls.detach(); }
};

// Packet `seq` of writer `w`: its size cycles through small ones, one of
// more than one TLS record, and one just above a record; byte 1 names the
// writer, bytes 4-5 carry the sequence number, the payload a pattern of both.
Bytes writer_packet(std::uint8_t w, std::uint16_t seq) {
  static const std::size_t sizes[] = {20, 1300, 20000, 77, 4000, 16484};
  Bytes p = ipv4(sizes[seq % 6], 17, static_cast<std::uint8_t>(w * 31 + seq));
  p[1] = w;
  p[4] = static_cast<std::uint8_t>(seq >> 8);
  p[5] = static_cast<std::uint8_t>(seq & 0xFF);
  return p;
}

// Reads whole IPv4 packets from a blocking TLS end; false on a bad length,
// a closed or timed-out stream, or 2 s without data.
class PacketReader {
 public:
  PacketReader(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  bool next(Bytes& out) {
    for (;;) {
      if (buf_.size() >= 20) {
        std::size_t len = static_cast<std::size_t>(buf_[2] << 8 | buf_[3]);
        if (len < 20) return false;
        if (buf_.size() >= len) {
          out.assign(buf_.begin(), buf_.begin() + static_cast<long>(len));
          buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len));
          return true;
        }
      }
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return false;
      }
      std::uint8_t tmp[16384];
      int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
  }

 private:
  SSL* ssl_;
  int fd_;
  Bytes buf_;
};

}  // namespace

TEST(TlsStreamWriters, TwoWritersUnderBackPressureKeepPacketsWholeAndInOrder) {
  SmallPipeTls t;
  ASSERT_TRUE(t.open());
  constexpr int kPerWriter = 150;
  constexpr int kFromPeer = 20;
  std::atomic<int> written{0};
  std::atomic<int> peer_packets_read{0};
  std::atomic<bool> readers_done{false};

  // The tunnel's reader on the same connection: it must keep reading while
  // the writers wait for room.
  std::thread reader([&] {
    Reassembler r;
    while (!readers_done && peer_packets_read < kFromPeer) {
      // As the tunnel reads: until the TLS library wants the socket again
      // (the stream reads ahead), then wait for the socket.
      long n = t.tls.read_some(r.tail(), r.room());
      if (n < 0) return;
      if (n == 0) {
        pollfd p{t.pair.wfd.get(), POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      r.commit(static_cast<std::size_t>(n));
      r.drain(
          [&](const std::uint8_t*, std::size_t) {
            ++peer_packets_read;
            return 0;
          },
          nullptr);
    }
  });

  std::vector<int> results[2];
  std::vector<std::thread> writers;
  for (std::uint8_t w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        Bytes p = writer_packet(w, static_cast<std::uint16_t>(i));
        int r = t.tls.write_packet(p.data(), p.size());
        results[w].push_back(r);
        if (r != 0) return;
        ++written;
      }
    });
  }

  // The peer: first it does not read at all, but sends; the tunnel's reader
  // takes all of that while both writers are stalled.
  // (No ASSERT until the threads are joined; a stalled peer write gives up.)
  SSL* peer = t.pair.reader.get();
  timeval limit{3, 0};
  setsockopt(t.pair.rfd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(t.pair.rfd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (int i = 0; i < kFromPeer; ++i) {
    Bytes p = ipv4(500, 17, static_cast<std::uint8_t>(i));
    if (SSL_write(peer, p.data(), static_cast<int>(p.size())) != static_cast<int>(p.size())) break;
  }
  for (int i = 0; i < 300 && peer_packets_read < kFromPeer; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer_packets_read.load(), kFromPeer);
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(written.load(), 2 * kPerWriter) << "the writers were never held back";

  // Then it reads, with one more pause half-way.
  PacketReader in(peer, t.pair.rfd.get());
  int next_seq[2] = {0, 0};
  int mismatches = 0;
  Bytes got;
  for (int total = 0; total < 2 * kPerWriter; ++total) {
    if (total == kPerWriter) std::this_thread::sleep_for(200ms);
    if (!in.next(got)) break;
    std::uint8_t w = got[1];
    if (w > 1) {
      ++mismatches;
      break;
    }
    auto seq = static_cast<std::uint16_t>(next_seq[w]++);
    if (got != writer_packet(w, seq)) ++mismatches;
  }
  t.stop = 1;  // writers left waiting (only when the test fails) give up
  for (auto& th : writers) th.join();
  readers_done = true;
  reader.join();

  EXPECT_EQ(mismatches, 0);
  for (int w = 0; w < 2; ++w) {
    EXPECT_EQ(next_seq[w], kPerWriter) << "writer " << w;
    EXPECT_EQ(results[w], std::vector<int>(kPerWriter, 0)) << "writer " << w;
  }
}

TEST(TlsStreamWriters, BlockedWriteEndsOnStopOrSessionError) {
  struct Case {
    const char* name;
    bool stop;
    int error;
    int result;
  };
  const Case cases[] = {
      {"session error", false, ERR_SERVER_NO_RESPONSE, ERR_SERVER_NO_RESPONSE},
      {"stop request", true, 0, ERR_INTERRUPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallPipeTls t;
    ASSERT_TRUE(t.open());
    // The peer never reads: the writer fills the socket, then waits for room.
    std::atomic<int> written{0};
    std::atomic<int> last{0};
    std::atomic<bool> ended{false};
    std::thread writer([&] {
      Bytes p = ipv4(20000, 17, 1);
      for (;;) {
        int r = t.tls.write_packet(p.data(), p.size());
        if (r != 0) {
          last = r;
          break;
        }
        ++written;
      }
      ended = true;
    });
    int seen = -1;
    for (int i = 0; i < 100 && seen != written.load(); ++i) {
      seen = written.load();
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(ended.load());

    // A keep-alive never waits behind that write.
    Bytes ka = tnp(1);
    EXPECT_EQ(t.tls.try_write_packet(ka.data(), ka.size(), 100ms), TlsStream::kBusy);

    if (c.stop) t.stop = 1;
    if (c.error) t.error = c.error;
    for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended.load()) << "the blocked write did not give up";
    if (!ended) {
      t.tls.detach();  // lets the writer leave at its next slice
    }
    writer.join();
    EXPECT_EQ(last.load(), c.result);
    // Part of that packet is inside the TLS library: nothing else may follow.
    t.stop = 0;
    t.error = 0;
    EXPECT_EQ(t.tls.write_packet(ka.data(), ka.size()), ERR_SSL_WRITE);
  }
}

TEST(TlsStreamReading, RecordsReadAheadAreAllDeliveredInBatches) {
  // The stream reads ahead: one socket read takes many records, which then
  // wait inside the TLS library where poll() cannot see them. The reader
  // hands them all on, a batch per call, and says when it stopped at a batch.
  testtls::TlsPair pair;
  ASSERT_TRUE(pair.open());
  const int fd = pair.rfd.get();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  shared_value<int> stop{0}, error{0};
  TlsStream tls;
  tls.attach(pair.reader.get(), fd, &stop, &error);
  TunnelContext ctx;
  ctx.stop = &stop;
  ctx.error = &error;
  ctx.tls = &tls;
  ctx.tun_mode = false;
  std::vector<int> seen;
  ctx.to_stack = [&](const std::uint8_t* p, std::size_t) {
    seen.push_back(p[4] << 8 | p[5]);
    return 0;
  };
  constexpr int kPackets = 150;  // one record each
  for (int i = 0; i < kPackets; ++i) {
    Bytes p = ipv4(100, 17, 1);
    p[4] = static_cast<std::uint8_t>(i >> 8);
    p[5] = static_cast<std::uint8_t>(i & 0xFF);
    ASSERT_EQ(SSL_write(pair.writer.get(), p.data(), static_cast<int>(p.size())), 100);
  }
  pollfd pf{fd, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 2000), 1);
  usleep(50 * 1000);  // every record has arrived
  static Reassembler buf;
  buf.clear();
  std::size_t got = 0;
  int calls = 0, backlogged = 0;
  do {
    ASSERT_EQ(read_tls_stream(ctx, buf, &got), 0);
    ++calls;
    backlogged += ctx.tls_backlog ? 1 : 0;
  } while (ctx.tls_backlog && calls < 10);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(got, 100u * kPackets);
  EXPECT_GE(backlogged, 2);  // 150 records: two full batches, then the rest
  EXPECT_FALSE(ctx.tls_backlog);
  tls.detach();
}

TEST(TlsStreamReading, WireGuardModeDropsIpPacketsAndCountsThem) {
  // In WireGuard mode the descriptor the application handed over is no TUN
  // device: IP packets on the stream go nowhere and are counted; control
  // packets still reach their handler.
  testtls::TlsPair pair;
  ASSERT_TRUE(pair.open());
  const int fd = pair.rfd.get();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  shared_value<int> stop{0}, error{0}, mode{TUNNEL_MODE_WG};
  TlsStream tls;
  tls.attach(pair.reader.get(), fd, &stop, &error);
  int sink[2];
  ASSERT_EQ(pipe2(sink, O_CLOEXEC | O_NONBLOCK), 0);
  TunnelContext ctx;
  ctx.stop = &stop;
  ctx.error = &error;
  ctx.tls = &tls;
  ctx.tunnel_mode = &mode;
  ctx.tun_mode = true;
  ctx.tun_fd = sink[1];
  int controls = 0;
  ctx.on_control = [&](const std::uint8_t*, std::size_t, Channel) {
    ++controls;
    return 0;
  };
  const auto dropped = drop_counters().wg_mode_dropped.load();
  for (int i = 0; i < 3; ++i) {
    Bytes p = ipv4(84, 1, static_cast<std::uint8_t>(i));
    ASSERT_EQ(SSL_write(pair.writer.get(), p.data(), static_cast<int>(p.size())), 84);
  }
  Bytes ka = tnp(1);
  ASSERT_EQ(SSL_write(pair.writer.get(), ka.data(), static_cast<int>(ka.size())), static_cast<int>(ka.size()));
  pollfd pf{fd, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 2000), 1);
  usleep(50 * 1000);
  static Reassembler buf;
  buf.clear();
  ASSERT_EQ(read_tls_stream(ctx, buf, nullptr), 0);
  EXPECT_EQ(drop_counters().wg_mode_dropped.load(), dropped + 3);
  EXPECT_EQ(controls, 1);
  char c;
  EXPECT_EQ(read(sink[0], &c, 1), -1) << "a packet reached the descriptor";
  close(sink[0]);
  close(sink[1]);
  tls.detach();
}

TEST(WgStatusFile, ReadOnlyFromAPlainFileOfOurs) {
  char tmpl[] = "/tmp/wgstatus-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/wg_status";
  auto put = [&](const char* text) {
    unlink(path.c_str());
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    close(f);
  };
  EXPECT_EQ(read_wg_status(path.c_str()), 0) << "absent";
  put("10\n");
  EXPECT_EQ(read_wg_status(path.c_str()), 10);
  put("12");
  EXPECT_EQ(read_wg_status(path.c_str()), 12);
  put("1x");
  EXPECT_EQ(read_wg_status(path.c_str()), 0) << "garbage";
  put("10");
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(read_wg_status(link.c_str()), 0) << "a link";
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_wg_status(path.c_str()), 0) << "not ours";
  }
  unlink(link.c_str());
  unlink(path.c_str());
  rmdir(dir.c_str());
}

namespace {

// A TUN device of the test's own network namespace, 10.77.0.1/24, up: what
// is sent to 10.77.0.0/24 can be read from its descriptor. -1 on failure.
int open_test_tun() {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "vdpburst0", IFNAMSIZ - 1);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto set_addr = [&](unsigned long req, const char* a) {
    ifreq r{};
    std::memcpy(r.ifr_name, ifr.ifr_name, IFNAMSIZ);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, a, &sin->sin_addr);
    return ioctl(s, req, &r) == 0;
  };
  bool ok = s >= 0 && ioctl(fd, TUNSETIFF, &ifr) == 0 && set_addr(SIOCSIFADDR, "10.77.0.1") &&
            set_addr(SIOCSIFNETMASK, "255.255.255.0");
  if (ok) {
    // IPv4 only: the reader below frames by the IPv4 length field.
    std::string v6 = std::string("/proc/sys/net/ipv6/conf/") + ifr.ifr_name + "/disable_ipv6";
    int f = open(v6.c_str(), O_WRONLY | O_CLOEXEC);
    if (f >= 0) {
      (void)write(f, "1", 1);
      close(f);
    }
    ifreq r{};
    std::memcpy(r.ifr_name, ifr.ifr_name, IFNAMSIZ);
    ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
  }
  if (s >= 0) close(s);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// The burst's packet i: UDP to 10.77.0.2, its number in the first two
// payload bytes, sizes from tiny to a full tunnel MTU.
constexpr std::size_t burst_payload(int i) { return 4 + static_cast<std::size_t>(i % 7) * 228; }

}  // namespace

TEST(TunReader, BurstsLeaveWholeAndInOrderWithKeepAlivesBetween) {
  // The TUN reader drains what a wake-up finds and sends the records of a
  // batch in one socket write. The keep-alives of the select loop may come
  // between two packets of a batch, never inside one; nothing is lost or
  // reordered. A TUN device is read non-blocking; a socket standing in for
  // one stays blocking (its writes must not start dropping) and is drained
  // by asking poll.
  struct Case {
    const char* name;
    bool real_tun;
  };
  const Case cases[] = {{"socket stand-in", false}, {"TUN device", true}};
  constexpr int kPackets = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testtls::TlsPair pair;
    ASSERT_TRUE(pair.open());
    int wfd = pair.wfd.get();
    fcntl(wfd, F_SETFL, fcntl(wfd, F_GETFL) | O_NONBLOCK);
    shared_value<int> stop{0}, error{0};
    TlsStream tls;
    tls.attach(pair.writer.get(), wfd, &stop, &error);

    int tun_fd = -1, feed_fd = -1, sp[2] = {-1, -1};
    if (c.real_tun) {
      tun_fd = open_test_tun();
      ASSERT_GE(tun_fd, 0) << "no TUN device in the sandbox";
      feed_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    } else {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp), 0);
      tun_fd = sp[0];
      feed_fd = sp[1];
    }
    int end_fd = eventfd(0, EFD_CLOEXEC);
    TunnelContext ctx;
    ctx.stop = &stop;
    ctx.error = &error;
    ctx.tls = &tls;
    ctx.tun_mode = true;
    ctx.tun_fd = tun_fd;
    ctx.end_fd = end_fd;
    std::thread reader([&] { tun_device_thread(ctx); });

    std::atomic<bool> feeding{true};
    std::atomic<int> keepalives{0};
    std::thread ka([&] {
      while (feeding) {
        if (send_tls_keepalive(tls, 0, &stop, 100ms) == 0) ++keepalives;
        std::this_thread::sleep_for(1ms);
      }
    });
    std::thread feeder([&] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
      for (int i = 0; i < kPackets; ++i) {
        Bytes pay(burst_payload(i), static_cast<std::uint8_t>(i * 7));
        pay[0] = static_cast<std::uint8_t>(i >> 8);
        pay[1] = static_cast<std::uint8_t>(i & 0xFF);
        if (c.real_tun) {
          (void)sendto(feed_fd, pay.data(), pay.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          if (i % 50 == 49) std::this_thread::sleep_for(2ms);  // within the device's queue
        } else {
          Bytes p = ipv4(28 + pay.size(), 17, 0);
          std::memcpy(p.data() + 28, pay.data(), pay.size());
          (void)write(feed_fd, p.data(), p.size());
        }
      }
    });

    // The peer: every data packet whole and in order, every keep-alive whole.
    PacketReader in(pair.reader.get(), pair.rfd.get());
    int next = 0, controls = 0, bad = 0;
    Bytes got;
    while (next < kPackets && in.next(got)) {
      if (got.size() >= 20 && got[9] == 0xFF) {
        ++controls;
        continue;
      }
      if (got.size() < 30 || got[9] != 17) continue;  // the kernel's own traffic on a fresh device
      int n = got[28] << 8 | got[29];
      if (n != next || got.size() != 28 + burst_payload(n) || got.back() != static_cast<std::uint8_t>(n * 7))
        ++bad;
      next = n + 1;
    }
    feeder.join();
    feeding = false;
    ka.join();
    std::uint64_t one = 1;
    EXPECT_EQ(write(end_fd, &one, sizeof one), 8);
    reader.join();
    EXPECT_EQ(next, kPackets);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(error.load(), 0);
    const bool nonblocking = (fcntl(tun_fd, F_GETFL) & O_NONBLOCK) != 0;
    EXPECT_EQ(nonblocking, c.real_tun);
    // Keep-alives that were sent before the last packet all arrived in between.
    EXPECT_GT(controls, 0);
    EXPECT_LE(controls, keepalives.load());
    tls.detach();
    close(end_fd);
    close(feed_fd);
    close(tun_fd);
  }
}

TEST(TlsStreamWriters, QueuedRecordsLeaveOnFlushAndDetachRestoresDirectWrites) {
  testtls::TlsPair pair;
  ASSERT_TRUE(pair.open());
  int wfd = pair.wfd.get();
  fcntl(wfd, F_SETFL, fcntl(wfd, F_GETFL) | O_NONBLOCK);
  shared_value<int> stop{0}, error{0};
  TlsStream tls;
  SSL* ssl = pair.writer.get();
  BIO* direct = SSL_get_wbio(ssl);
  tls.attach(ssl, wfd, &stop, &error);
  EXPECT_NE(SSL_get_wbio(ssl), direct);

  // Queued records wait in the send buffer: the peer sees nothing yet.
  for (int i = 0; i < 10; ++i) {
    Bytes p = ipv4(1300, 17, static_cast<std::uint8_t>(i));
    ASSERT_EQ(tls.queue_packet(p.data(), p.size()), 0);
  }
  pollfd pf{pair.rfd.get(), POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 100), 0);
  ASSERT_EQ(tls.flush(), 0);
  PacketReader in(pair.reader.get(), pair.rfd.get());
  Bytes got;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(in.next(got));
    EXPECT_EQ(got, ipv4(1300, 17, static_cast<std::uint8_t>(i)));
  }
  // write_packet flushes by itself.
  Bytes one = ipv4(500, 17, 42);
  ASSERT_EQ(tls.write_packet(one.data(), one.size()), 0);
  ASSERT_TRUE(in.next(got));
  EXPECT_EQ(got, one);

  // After the tunnel the connection writes straight to its socket again.
  tls.detach();
  EXPECT_EQ(SSL_get_wbio(ssl), direct);
  ASSERT_EQ(SSL_write(ssl, one.data(), static_cast<int>(one.size())), static_cast<int>(one.size()));
  ASSERT_TRUE(in.next(got));
  EXPECT_EQ(got, one);
}
