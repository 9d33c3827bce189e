// The SDK's seams: every point where a test (or a measuring tool) may stand
// in for a step of the SDK or shorten one of its waits, gathered in one
// table, grouped by subsystem. A member left at its default (an empty
// function, 0) means the SDK's own behaviour; reset_seams() puts every
// group back at once.
//
// The table is written by tests while no SDK thread uses the member being
// written (before a start, after the thread ended); product code only reads.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tunnel/l3vpn_tunnel.h"

struct l3vpn_session;
struct l3vpn_data;

namespace velmora {

// Name resolution: fills the addresses (family and address; the caller sets
// the port) and returns 0, or a getaddrinfo error.
using resolver_fn = std::function<int(const std::string& name, std::vector<sockaddr_storage>& out)>;

struct sdk_seams {
  // The tunnel thread's steps, callbacks and waits. Unlike the other groups
  // its members are never empty: reset_seams() fills in the SDK's own steps.
  tunnel::TunnelOps tunnel;

  // The HTTPS client.
  struct http_group {
    resolver_fn resolver;                 // empty: getaddrinfo
    std::atomic<int> probe_ms{0};         // 0: 8 s per address probe of the race
    std::atomic<int> race_wait_ms{0};     // 0: 10 s for the whole address race
    std::atomic<int> read_timeout_ms{0};  // 0: 90 s per request/response exchange
  } http;

  // The login flow.
  struct login_group {
    std::atomic<int> pause_ms{0};  // 0: the one-second pause between QR-code polls
    // Where the device identity is read (empty: "/sys/class/net" and
    // "/usr/local/velmora/fingerpost.dat").
    std::string sysfs_net;
    std::string fingerpost_dat;
    std::atomic<int> sms_wait_polls{0};  // 0: 1800 polls of 100 ms while waiting for single-step input
  } login;

  // The session's entry points.
  struct session_group {
    // The logout of varlo_vpn_logout (empty: logout_vpn_server, its outcome
    // taken from the session's error).
    std::function<int(l3vpn_session*)> logout;
    // The HTTPS client steps of the WireGuard requests (empty:
    // connect_to_server and ssl_get_page_auto_malloc).
    std::function<int(l3vpn_session*)> connect_to_server;
    std::function<int(l3vpn_session*, const std::string& request, std::string& reply)> fetch_page;
    // The tunnel thread's body, taken when a start creates the thread
    // (empty: l3vpn_tunnel_thread_body). A body ends with the end steps of
    // l3vpn_thread_finish().
    std::function<void(l3vpn_data*)> thread_body;
  } session;

  // The socket proxy.
  struct sock_proxy_group {
    // The clock of the UDP relays' idle limit (empty: std::chrono::steady_clock).
    std::function<std::chrono::steady_clock::time_point()> now;
    // The backend thread's longest wait in milliseconds (0: 150 s); the
    // relays' idle limit is looked at whenever that wait ends.
    std::atomic<int> wait_ms{0};
  } sock_proxy;

  // The user-space stack.
  struct stack_group {
    // Where the stack's outbound packets go (empty: write_to_vpn). Takes
    // over the malloc'd packet in every case; 0 or an error code.
    std::function<int(std::uint8_t* packet, int len)> output;
  } stack;

  // Time.
  struct time_group {
    // Product waits (reconnect pauses, keep-alive interval, wait slices) are
    // divided by this. 0: the VELMORA_TEST_TIME_DIVISOR environment variable
    // (read once, on first use), or 1 without it.
    std::atomic<int> divisor{0};
    // The data path's clock for its keep-alive and dead-peer timers (empty:
    // std::chrono::steady_clock), read once per select loop.
    std::function<std::chrono::steady_clock::time_point()> now;

    // The divisor in force (at least 1).
    int effective_divisor() const;
  } time;

  // Single sign-on.
  struct sso_group {
    // The local address (network order) and port (host order) that stand for
    // an application's host and port (empty: a TCP entry of the socket
    // proxy), and its release. 0 or an error code.
    std::function<int(const std::string& host, std::uint16_t port, std::uint32_t* addr, std::uint16_t* local_port)>
        tcp_entry_create;
    std::function<int(std::uint32_t addr, std::uint16_t local_port)> tcp_entry_close;
    // The thread creation fails (as when the system refuses a thread).
    std::atomic<bool> fail_thread_create{false};
  } sso;
};

// The process-wide table (never destroyed: a detached tunnel thread may
// read it while the process exits).
sdk_seams& seams();

// Every group back to the SDK's own behaviour; also restores the log
// facility's start state (log_reset_for_test()), so a test leaves no
// configuration behind.
void reset_seams();

}  // namespace velmora
