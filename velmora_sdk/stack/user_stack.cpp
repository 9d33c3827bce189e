// The user-space stack's interface, resolver set-up and connection-attempt
// abort (see user_stack.h), on lwIP's core API.
#include "stack/user_stack.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "l3vpn.h"
#include "l3vpn_config.h"
#include "log.h"
#include "lwip/dns.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "osal_posix.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "stack/vsock.h"
#include "tunnel/l3vpn_tunnel.h"
#include "vpn_errors.h"

namespace velmora::stack {

VsockOps lwip_vsock_ops();  // vsock_lwip.cpp

namespace {

constexpr std::size_t kOutBufferSize = 1500;
constexpr std::uint16_t kMtu = 1200;
constexpr std::uint8_t kHwAddr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

std::mutex g_start_mu;
std::atomic<bool> g_started{false};

// The interface record and what came with it; changed under g_netif_mu
// (taken before the stack's core lock). write_to_lwip() holds it shared
// while it hands a packet to the interface. The record is never cleared:
// packets still queued for the stack's thread may point to it.
std::shared_mutex g_netif_mu;
struct netif g_netif;
std::atomic<bool> g_netif_up{false};
std::vector<std::string> g_local_hosts;

[[noreturn]] void assert_fail(const char* what, int line) {
  std::printf("Assertion \"%s\" failed at line %d in %s\n", what, line, __FILE__);
  std::fflush(stdout);
  std::abort();
}

void ready_cb(void* arg) { (void)osal_sem_post(static_cast<osal_sem*>(arg)); }

int send_to_tunnel(std::uint8_t* packet, int len) {
  const auto& out = seams().stack.output;
  if (out) return out(packet, len);
  return write_to_vpn(packet, len);
}

// The stack sends a packet: one copy into a buffer of its own, which the
// tunnel's queue takes over. Never waits for the tunnel.
err_t en_output(struct netif*, struct pbuf* p, const ip4_addr_t*) {
  if (!p || p->tot_len > kOutBufferSize) {
    LOGE("vpn netif output: packet of %u bytes dropped\n", p ? static_cast<unsigned>(p->tot_len) : 0U);
    return ERR_BUF;
  }
  auto* buf = static_cast<std::uint8_t*>(std::malloc(kOutBufferSize));
  if (!buf) return ERR_MEM;
  const u16_t n = pbuf_copy_partial(p, buf, p->tot_len, 0);
  if (int rc = send_to_tunnel(buf, n); rc != 0) {
    std::printf("!!! write data to vpn tunnel failed, ret: %d !!!\n", rc);
    return ERR_IF;
  }
  return ERR_OK;
}

err_t en_init(struct netif* n) {
  n->name[0] = 'e';
  n->name[1] = 'n';
  n->mtu = kMtu;
  n->hwaddr_len = sizeof kHwAddr;
  std::memcpy(n->hwaddr, kHwAddr, sizeof kHwAddr);
  n->output = en_output;
  n->flags = NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

// While the tunnel goes down no connection attempt may wait for its SYN to
// be answered: each one still in SYN-sent is reset, so that its connect
// fails at once, and no further SYN leaves. Runs on the stack's thread.
// The session's own status is read: the tunnel thread is still running
// while it disconnects.
void syn_sent_check(void*) {
  const int status = l3vpn_instance().sess.status;
  if (status == VPN_DISCONNECTING) {
    bool again = true;
    while (again) {
      again = false;
      for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->state == SYN_SENT) {
          std::printf("vpn is disconnecting, remove pcb in SYN_SENT\n");
          tcp_abort(pcb);  // unlinks pcb: walk the list again
          again = true;
          break;
        }
      }
    }
  }
  sys_timeout(kSynSentCheckMs, syn_sent_check, nullptr);
}

void remove_locked() {
  if (!g_netif_up.load()) return;
  LOCK_TCPIP_CORE();
  netif_remove(&g_netif);
  for (const std::string& name : g_local_hosts) (void)dns_local_removehost(name.c_str(), nullptr);
  UNLOCK_TCPIP_CORE();
  std::printf("removed vpn netif\n");
  g_local_hosts.clear();
  g_netif_up.store(false);
}

}  // namespace

int user_stack_start() {
  std::lock_guard<std::mutex> g(g_start_mu);
  if (g_started.load()) return 0;
  static osal_sem ready;
  if (osal_sem_init(&ready, 0) != OSAL_OK) assert_fail("Failed to create semaphore", __LINE__);
  tcpip_init(ready_cb, &ready);
  (void)osal_sem_wait(&ready);
  (void)osal_sem_destroy(&ready);
  (void)tcpip_callback(syn_sent_check, nullptr);
  set_vsock(lwip_vsock_ops());
  g_started.store(true);
  return 0;
}

bool user_stack_running() { return g_started.load(); }

int user_stack_netif_up(const l3vpn_config* cfg) {
  if (!cfg) return ERR_INVALID_PARAM;
  (void)user_stack_start();
  std::unique_lock<std::shared_mutex> g(g_netif_mu);
  remove_locked();

  ip4_addr_t addr, mask, gw;
  ip4_addr_set_u32(&addr, cfg->client_ipv4);
  ip4_addr_set_u32(&mask, cfg->client_ipv4_mask);
  ip4_addr_set_u32(&gw, cfg->peer_ipv4);

  LOCK_TCPIP_CORE();
  if (!netif_add(&g_netif, &addr, &mask, &gw, nullptr, en_init, tcpip_input)) {
    UNLOCK_TCPIP_CORE();
    LOGE("failed to add vpn netif\n");
    return ERR_GENERIC;
  }
  netif_set_default(&g_netif);
  netif_set_up(&g_netif);

  // Resolver servers: the configuration's IPv4 servers in order, at most
  // four; without any, 127.0.0.1 alone.
  const std::uint32_t count = cfg->dns.servers4 ? cfg->dns.count4 : 0;
  for (u8_t i = 0; i < DNS_MAX_SERVERS; ++i) {
    ip_addr_t server;
    if (i < count) {
      ip_addr_set_ip4_u32(&server, cfg->dns.servers4[i]);
    } else if (i == 0) {
      ip_addr_set_ip4_u32(&server, htonl(INADDR_LOOPBACK));
    } else {
      ip_addr_set_zero(&server);
    }
    dns_setserver(i, &server);
  }

  // Host map entries outside 0.0.0.0/16 (the low addresses mark entries
  // that are not real hosts) become local host entries.
  const std::uint32_t hosts = cfg->hostmap.entries4 ? cfg->hostmap.count4 : 0;
  for (std::uint32_t i = 0; i < hosts; ++i) {
    const l3vpn_hostmap4_entry& e = cfg->hostmap.entries4[i];
    if (ntohl(e.address) <= 65534) continue;
    const std::size_t len = strnlen(e.name, sizeof e.name);
    if (len == 0 || len >= sizeof e.name) continue;
    std::string name(e.name, len);
    ip4_addr_t a;
    ip4_addr_set_u32(&a, e.address);
    if (err_t rc = dns_local_addhost(name.c_str(), &a); rc != ERR_OK) {
      std::printf("!!!failed to add static dns host, error %d\n", static_cast<int>(rc));
      continue;
    }
    g_local_hosts.push_back(std::move(name));
  }
  UNLOCK_TCPIP_CORE();
  g_netif_up.store(true);
  return 0;
}

int user_stack_netif_remove() {
  std::unique_lock<std::shared_mutex> g(g_netif_mu);
  remove_locked();
  return 0;
}

bool user_stack_netif_is_up() { return g_netif_up.load(); }

std::uint32_t user_stack_dns_server(int index) {
  if (!g_started.load() || index < 0 || index >= DNS_MAX_SERVERS) return 0;
  LOCK_TCPIP_CORE();
  const ip_addr_t* a = dns_getserver(static_cast<u8_t>(index));
  const std::uint32_t v = a ? ip4_addr_get_u32(ip_2_ip4(a)) : 0;
  UNLOCK_TCPIP_CORE();
  return v;
}

}  // namespace velmora::stack

int write_to_lwip(const std::uint8_t* packet, std::size_t len) {
  using namespace velmora::stack;
  if (!packet || len == 0 || len > 0xFFFF) return 0;
  // No interface (or no stack yet): nothing can take the packet.
  std::shared_lock<std::shared_mutex> g(g_netif_mu);
  if (!g_netif_up.load()) return 0;
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_POOL);
  if (!p) {
    std::printf("!!! write_to_lwip: failed to alloc pbuf, data_len: [%d] !!!\n", static_cast<int>(len));
    return 1;
  }
  (void)pbuf_take(p, packet, static_cast<u16_t>(len));
  if (!g_netif.input || g_netif.input(p, &g_netif) != ERR_OK) {
    std::printf("vpn netif input error!!!\n");
    pbuf_free(p);
  }
  return 0;
}

namespace velmora {

// The dispatcher's hooks for the stack's interface.
void install_stack_hooks(l3vpn_hook_table& h) {
  using namespace velmora::stack;
  h.stack_netif_up = [](const l3vpn_config* cfg) { return user_stack_netif_up(cfg); };
  h.stack_netif_remove = [] { return user_stack_netif_remove(); };
}

}  // namespace velmora
