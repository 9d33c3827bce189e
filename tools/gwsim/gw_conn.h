// GwServer::Conn: one client connection as the server's units share it
// (login, configuration exchange, tunnel, speed tunnel), and the limits
// they have in common.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "gw_server.h"
#include "gw_tls.h"

namespace gwsim {

constexpr std::string_view kBase = "/prx/000/http/localhost";
constexpr std::size_t kStreamBuf = 65536;
constexpr int kIdleTimeoutS = 120;

using Clock = std::chrono::steady_clock;

struct GwServer::Conn {
  UniqueFd fd;
  SslPtr ssl;
  std::string peer;
  std::string inbuf;  // bytes read but not consumed yet
  bool marker_hello = false;
  bool tcs = false;  // the tunnel request opened a TCS side channel
  bool l4 = false;   // the tunnel request opened an L4 session
  std::atomic<bool> in_l4{false};
  std::atomic<int> l4_inject{0};  // an L4Inject to send, 0: none
  std::mutex ssl_mu;              // serialises SSL calls once the tunnel runs
  // The buffering BIO on the write side while the tunnel runs (under
  // ssl_mu): the records of one TUN batch leave in one socket write.
  BIO* sendbuf = nullptr;
  UniqueFd wake;  // eventfd: a request for the tunnel loop
  std::atomic<int> kill_req{-1};
  std::atomic<bool> close_req{false};
  std::atomic<bool> in_tunnel{false};
  std::atomic<bool> done{false};
  std::uint32_t client_ipv4 = 0;
  std::array<std::uint8_t, 16> client_ipv6{};
  bool has_ipv6 = false;
  std::string user;
  std::thread th;

  // Speed tunnel. udp is written by the tunnel loop under udp_mu; senders
  // on other threads take udp_mu around their send.
  // Recursive: a DTLS record read under it may be answered on the same channel.
  std::recursive_mutex udp_mu;
  std::atomic<bool> speed_close_req{false};
  UniqueFd udp;
  std::atomic<bool> udp_open{false};
  bool udp_enc = false;
  bool udp_dtls = false;  // this offer was a DTLS channel
  SslPtr dtls;            // the DTLS server connection once a handshake began
  bool dtls_up = false;   // handshake done
  std::uint8_t core_id = 0;
  std::uint8_t pad[1500] = {};
  std::size_t pad_len = 0;

  void poke() {
    std::uint64_t one = 1;
    if (wake && write(wake.get(), &one, sizeof one) < 0) {
      // A full counter still wakes the loop.
    }
  }
};

}  // namespace gwsim
