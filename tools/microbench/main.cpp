// Per-packet costs of the tunnel's data path, without any network:
//  - stream reassembly and framing (the select loop's TLS buffer);
//  - classification (control marker, dispatch rule);
//  - the TUN-to-TLS send path (dispatch_packet over a real TLS stream), one
//    socket write per packet and one per batch;
//  - the TLS-to-host receive path (read_tls_stream into a counting sink).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "tls_pair.h"
#include "tunnel/data_path.h"
#include "tunnel/packet_loops.h"

namespace vt = velmora::tunnel;

namespace {

// An IPv4 packet of n bytes with protocol proto (total length in bytes 2-3).
std::vector<std::uint8_t> ipv4_packet(std::size_t n, std::uint8_t proto) {
  std::vector<std::uint8_t> p(n, 0xA5);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n & 0xFF);
  p[9] = proto;
  return p;
}

std::vector<std::uint8_t> ipv6_packet(std::size_t n, std::uint8_t next) {
  std::vector<std::uint8_t> p(n, 0x5A);
  p[0] = 0x60;
  std::size_t payload = n - 40;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload & 0xFF);
  p[6] = next;
  return p;
}

// A stream of packets of one size, cut into reads of `chunk` bytes.
void BM_Reassembly(benchmark::State& state) {
  const auto pkt = static_cast<std::size_t>(state.range(0));
  const auto chunk = static_cast<std::size_t>(state.range(1));
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 64; ++i) {
    auto p = ipv4_packet(pkt, 6);
    stream.insert(stream.end(), p.begin(), p.end());
  }
  static vt::Reassembler buf;
  buf.clear();
  std::size_t pos = 0, delivered = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    std::size_t want = std::min(chunk, buf.room());
    std::size_t done = 0;
    while (done < want) {  // the stream wraps around
      std::size_t n = std::min(want - done, stream.size() - pos);
      std::memcpy(buf.tail() + done, stream.data() + pos, n);
      done += n;
      pos = (pos + n) % stream.size();
    }
    buf.commit(want);
    int rc = 0;
    buf.drain(
        [&](const std::uint8_t*, std::size_t len) {
          delivered += len;
          return 0;
        },
        &rc);
  }
  benchmark::DoNotOptimize(delivered);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunk));
}
BENCHMARK(BM_Reassembly)->Args({1300, 1300})->Args({1300, 16384})->Args({64, 16384})->Args({1500, 65536});

// Control marker and dispatch rule 1 over a mix of packets.
void BM_Classify(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> mix = {ipv4_packet(1300, 6),  ipv4_packet(200, 17), ipv4_packet(84, 1),
                                                ipv4_packet(40, 0xFF), ipv6_packet(1300, 6), ipv6_packet(120, 17)};
  std::size_t i = 0, control = 0, speed = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    const auto& p = mix[i];
    i = (i + 1) % mix.size();
    if (vt::is_control(p.data())) {
      ++control;
      continue;
    }
    vt::Channel ch;
    vt::choose_channel(1, true, p.data(), p.size(), ch);
    speed += ch == vt::Channel::Speed;
    benchmark::DoNotOptimize(tnp_frame_peek(p).len);
  }
  benchmark::DoNotOptimize(control);
  benchmark::DoNotOptimize(speed);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Classify);

// One packet from the TUN reader to the TLS stream: dispatch rule, TLS
// record, socket write. A second thread decrypts and discards.
void BM_TunToTls(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  tlsbench::TlsPair pair;
  if (!pair.open()) {
    state.SkipWithError("TLS set-up failed");
    return;
  }
  int wfd = pair.wfd.get();
  fcntl(wfd, F_SETFL, fcntl(wfd, F_GETFL) | O_NONBLOCK);
  shared_value<int> stop{0}, error{0};
  vt::TlsStream tls;
  tls.attach(pair.writer.get(), wfd, &stop);
  vt::TunnelContext ctx;
  ctx.stop = &stop;
  ctx.error = &error;
  ctx.tls = &tls;
  std::thread drain([&] {
    std::vector<unsigned char> b(65536);
    while (SSL_read(pair.reader.get(), b.data(), static_cast<int>(b.size())) > 0) {
    }
  });
  auto p = ipv4_packet(n, 6);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    if (vt::dispatch_packet(ctx, p.data(), p.size()) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  tls.detach();
  shutdown(wfd, SHUT_RDWR);
  drain.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_TunToTls)->Arg(64)->Arg(1300)->UseRealTime();

// The TUN reader's batch: `batch` packets sealed into the stream's send
// buffer, then one flush (one socket write for all their records). Per
// packet figures: compare with BM_TunToTls (one write per packet).
void BM_TunToTlsBatch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto batch = static_cast<int>(state.range(1));
  tlsbench::TlsPair pair;
  if (!pair.open()) {
    state.SkipWithError("TLS set-up failed");
    return;
  }
  int wfd = pair.wfd.get();
  fcntl(wfd, F_SETFL, fcntl(wfd, F_GETFL) | O_NONBLOCK);
  shared_value<int> stop{0}, error{0};
  vt::TlsStream tls;
  tls.attach(pair.writer.get(), wfd, &stop);
  vt::TunnelContext ctx;
  ctx.stop = &stop;
  ctx.error = &error;
  ctx.tls = &tls;
  std::thread drain([&] {
    std::vector<unsigned char> b(65536);
    while (SSL_read(pair.reader.get(), b.data(), static_cast<int>(b.size())) > 0) {
    }
  });
  auto p = ipv4_packet(n, 6);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    bool ok = true;
    for (int i = 0; i < batch && ok; ++i) ok = vt::dispatch_packet(ctx, p.data(), p.size(), false) == 0;
    if (!ok || vt::flush_packets(ctx) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  tls.detach();
  shutdown(wfd, SHUT_RDWR);
  drain.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n) * batch);
}
BENCHMARK(BM_TunToTlsBatch)->Args({1300, 8})->Args({1300, 64})->UseRealTime();

// A batch of packets written as TLS records, then read_tls_stream takes them
// apart and hands each to a counting sink (the user-space stack's place).
void BM_TlsToHost(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr int kBatch = 12;
  tlsbench::TlsPair pair;
  if (!pair.open()) {
    state.SkipWithError("TLS set-up failed");
    return;
  }
  int rfd = pair.rfd.get();
  fcntl(rfd, F_SETFL, fcntl(rfd, F_GETFL) | O_NONBLOCK);
  shared_value<int> stop{0}, error{0};
  vt::TlsStream tls;
  tls.attach(pair.reader.get(), rfd, &stop);
  vt::TunnelContext ctx;
  ctx.stop = &stop;
  ctx.error = &error;
  ctx.tls = &tls;
  ctx.tun_mode = false;
  std::size_t sunk = 0;
  ctx.to_stack = [&](const std::uint8_t*, std::size_t len) {
    sunk += len;
    return 0;
  };
  static vt::Reassembler buf;
  buf.clear();
  auto p = ipv4_packet(n, 17);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    for (int i = 0; i < kBatch; ++i) SSL_write(pair.writer.get(), p.data(), static_cast<int>(p.size()));
    std::size_t got = 0;
    while (got < n * kBatch) {
      pollfd pf{rfd, POLLIN, 0};
      if (!ctx.tls_backlog) ::poll(&pf, 1, 1000);  // records read ahead wake no poll
      if (vt::read_tls_stream(ctx, buf, &got) != 0) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  tls.detach();
  benchmark::DoNotOptimize(sunk);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n) * kBatch);
}
BENCHMARK(BM_TlsToHost)->Arg(1300);

}  // namespace

int main(int argc, char** argv) {
  // A TLS end that fails at tear-down sends an alert to a closed peer.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
