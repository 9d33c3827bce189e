// The socket proxy: local TCP and UDP ports on 127.0.0.1, each standing for
// one host and port behind the gateway, relayed through virtual sockets of
// the user-space stack (stack/vsock.h).
//
// Two threads serve it. The front thread owns the entries' sockets and the
// local TCP clients; the backend thread waits on the virtual sockets. Each
// relay sits in one table indexed by its virtual socket number, tagged with
// its kind (a TCP pair or a UDP relay). A UDP datagram gets its own relay,
// released by the first answer or once it has been idle longer than
// kUdpRelayIdleSeconds; a datagram that finds the relay table full, or its
// entry at its own cap, is dropped and counted.
//
// The public entry point varlo_vpn_sock_proxy_entry_create is declared in
// l3vpn.h; start, stop and wait are the dispatcher's hooks (l3vpn_hooks()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

inline constexpr int kUdpRelayIdleSeconds = 300;
inline constexpr int kBackendWaitSeconds = 150;
// At most this many UDP relays at once, and per entry.
inline constexpr int kMaxUdpRelays = 256;
inline constexpr int kMaxUdpRelaysPerEntry = 128;

// 0, ERR_ALREADY_RUNNING, or the failure of a notifier or a thread.
[[nodiscard]] int sock_proxy_start();
// Sets the stop mark and wakes both threads; 0 or ERR_NOT_RUNNING.
[[nodiscard]] int sock_proxy_stop_request();
// Waits for both threads and releases what they left; 0, ERR_NOT_RUNNING
// when no thread was started, ERR_THREAD_JOIN.
[[nodiscard]] int sock_proxy_wait();
// The stop request followed by the wait.
[[nodiscard]] int sock_proxy_stop();

// A TCP entry for single sign-on: with start flag 0x8000 an L4 listener,
// otherwise a socket proxy TCP entry. *local_addr in network order,
// *local_port (host order) out.
[[nodiscard]] int sock_proxy_tcp_entry_create(const char* host, uint16_t remote_port, uint32_t* local_addr,
                                              uint16_t* local_port);
// Removes the TCP entry on local_port (host order) and closes its socket;
// a port of 0 does nothing. 0 or ERR_NOT_FOUND.
[[nodiscard]] int sock_proxy_tcp_entry_close(uint32_t local_addr, uint16_t local_port);

// What the proxy holds now (for users that list it, and for tests).
struct sock_proxy_entry_info {
  int type = 0;              // SOCK_PROXY_TCP or SOCK_PROXY_UDP
  uint16_t local_port = 0;   // host order
  std::string host;          // "*" when created without a host
  uint16_t remote_port = 0;  // host order
};
std::vector<sock_proxy_entry_info> sock_proxy_entries();
int sock_proxy_udp_relays();      // UDP relays in the table
int sock_proxy_tcp_pairs();       // TCP pairs in the table
uint64_t sock_proxy_dropped();    // datagrams dropped for a full table or entry, since the process began
bool sock_proxy_threads_alive();  // either thread still runs

}  // namespace velmora
