// The parts of the HTTPS client that its files share: stoppable waits and
// connects, address helpers, the address race's shared state, and the
// handshake.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "session/l3vpn_data.h"
#include "unique_fd.h"

namespace velmora::https {

using Clock = std::chrono::steady_clock;
using Corvane::IPC::UniqueFd;

// A session whose connect time-out is this many seconds (the configuration
// download's) makes one short TCP try, for its first failures in a row.
inline constexpr std::uint8_t kQuickConnectSeconds = 3;
inline constexpr std::uint8_t kQuickConnectMaxFailures = 9;

// True once the session is asked to stop.
bool stopped(const l3vpn_session& s);
// The dummy device: no traffic counted, no socket announced, no connect
// time-out.
bool is_dummy_device(const l3vpn_session& s);
// Milliseconds until deadline, 0 once it has passed.
int ms_left(Clock::time_point deadline);
// Waits in one-second slices that check the stop flag (of s, or abandon).
// >0 ready, 0 time-out, -1 poll error, -2 stopped.
[[nodiscard]] int wait_fd(const l3vpn_session* s, const std::atomic<bool>* abandon, int fd, short events,
                          int timeout_ms, short* revents = nullptr);
void set_blocking(int fd, bool blocking);
// A TCP socket that is never descriptor 0.
UniqueFd new_tcp_socket(int family);
// A stoppable connect: 0, ERR_CONNECT_TIMEOUT, ERR_SOCKET_CONNECT or
// ERR_INTERRUPTED; soerr receives the socket error.
[[nodiscard]] int timed_connect(const l3vpn_session* s, const std::atomic<bool>* abandon, int fd,
                                const sockaddr* addr, socklen_t len, int timeout_ms, int* soerr = nullptr);

// Address helpers for IPv4 and IPv6 alike.
std::string addr_text(const sockaddr* sa);
void store_address(l3vpn_session& s, const sockaddr_storage& ss);
void set_port(sockaddr_storage& ss, int port);
socklen_t addr_len(const sockaddr_storage& ss);

// The state one address race shares with its probe threads.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = true;
  sockaddr_storage winner{};
  std::atomic<bool> abandon{false};
};

// One probe of the race: a connect to addr; the first that succeeds wins.
void probe_routine(std::shared_ptr<Race> race, sockaddr_storage addr, int probe_ms);

// Sets up the TLS library once per process.
void tls_library_init();
// TCP and one TLS handshake of one protocol version (with the marker hello
// when ffff); on success the session holds the connection.
[[nodiscard]] int one_handshake(l3vpn_session& s, int version, bool ffff);

}  // namespace velmora::https
