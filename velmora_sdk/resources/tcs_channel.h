// The TCS side channel: a second TLS connection to the gateway, opened on a
// working copy of the logged-in session, over which intranet host names are
// resolved for the L4 session and the local proxies.
//
// A working copy owns only what it opened itself (socket, TLS connection and
// context, a reloaded client certificate, its own copy of the certificate
// data); the live session's TLS objects are never shared with a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "session/l3vpn_data.h"

namespace velmora {

inline constexpr std::size_t TCS_HEAD = 16;
inline constexpr std::uint8_t TCS_START = 15;
inline constexpr std::uint8_t TCS_RESOLVE = 20;
inline constexpr std::size_t TCS_PAYLOAD_MAX = 64 * 1024;  // announced payload read and dropped at most
inline constexpr std::size_t TCS_NAME_MAX = 255;

// A TCS channel: the working copy that holds its connection, and the lock
// that keeps one request and its answer together when several threads share
// the channel.
struct tcs_bundle {
  l3vpn_session sess;
  std::mutex lock;
};

void free_bundle(tcs_bundle* b);
struct tcs_bundle_free {
  void operator()(tcs_bundle* b) const { free_bundle(b); }
};
using tcs_bundle_ptr = std::unique_ptr<tcs_bundle, tcs_bundle_free>;

// A working copy of the logged-in session in out (which must own nothing):
// from the live session when its cookie is set, else from the session saved
// after the last login; its stop request cleared. With a bundle, the copy
// takes over the bundle's socket and TLS objects; without one it starts
// unconnected and loads the client certificate again. 0 or
// ERR_SESSION_INVALID (no session logged in).
[[nodiscard]] int copy_session(l3vpn_session& out, tcs_bundle* take_from);
// Frees what a working copy owns (never the live session's objects).
void release_session_copy(l3vpn_session& s);

// Opens a TCS channel. 0 or an error.
[[nodiscard]] int varlo_vpn_tcs_connect(tcs_bundle_ptr& out);

// Resolves host over the bundle (or over a channel opened for this call when
// bundle is null). *ipv4 receives the address in network order.
[[nodiscard]] int varlo_vpn_resolve_host(tcs_bundle* bundle, const char* host, std::uint32_t* ipv4);

// A TCS message header.
void tcs_head(std::uint8_t (&out)[TCS_HEAD], std::uint8_t type, std::uint32_t payload_len);

}  // namespace velmora
