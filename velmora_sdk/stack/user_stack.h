// The user-space TCP/IP stack of the SDK: its one thread, the tunnel
// interface "en" that exchanges IP packets with the L3 tunnel when there is
// no TUN device, its resolver's servers and local host entries, and the
// abort of connection attempts while the tunnel goes down.
//
// The stack is started once per process and never stopped; the interface
// comes and goes with the tunnel. Packets the stack sends go to
// write_to_vpn() (seams().stack.output in tests); packets from the tunnel
// come in through write_to_lwip().
#pragma once

#include <cstddef>
#include <cstdint>

struct l3vpn_config;

namespace velmora::stack {

// Starts the stack's thread and installs the stack's virtual sockets as
// vsock() (first call in the process; later calls do nothing). 0.
[[nodiscard]] int user_stack_start();
// True once user_stack_start() ran.
bool user_stack_running();

// Starts the stack when needed, then adds the interface "en" with the
// configuration's tunnel address, mask and gateway as the default interface
// and brings it up; sets the resolver's servers and adds the host map's
// entries as local host entries. An interface still up is removed first.
// 0, or ERR_INVALID_PARAM for a missing configuration.
[[nodiscard]] int user_stack_netif_up(const l3vpn_config* cfg);
// Removes the interface and the local host entries added with it (nothing
// when the interface is not up). 0.
[[nodiscard]] int user_stack_netif_remove();
// True while the interface is up.
bool user_stack_netif_is_up();
// The resolver's server in slot index (0..3), network order; 0 when unset.
std::uint32_t user_stack_dns_server(int index);

// How often the connection attempts are checked while the status is
// VPN_DISCONNECTING (milliseconds).
inline constexpr std::uint32_t kSynSentCheckMs = 100;

}  // namespace velmora::stack

// The tunnel's inbound IP packets without TUN mode: copies the packet into
// the stack's buffers and hands it to the interface. 0 (also when the stack
// refuses the packet, which is then dropped), 1 when no buffer is free.
[[nodiscard]] int write_to_lwip(const std::uint8_t* packet, std::size_t len);
