// Placeholder entry points until the SDK core lands.
#include "l3vpn.h"

#include "l3vpn_data.h"
#include "log.h"
#include "traffic_counters.h"

// Only defined here; nothing in this file reads or writes it.
shared_value<int> g_tunnel_mode;

// Each accessor below keeps a function-local static: it is built on the first call, and C++ makes
// that initialization thread-safe. Every later call returns the same object.
l3vpn_data& l3vpn_instance() {
  static l3vpn_data d;
  return d;
}
void l3vpn_data_clear(l3vpn_data&) {}
std::mutex& l3vpn_text_mutex() {
  static std::mutex m;
  return m;
}
std::mutex& l3vpn_config_mutex() {
  static std::mutex m;
  return m;
}
// No SDK mutex is provided: callers get null.
osal_mutex* l3vpn_sdk_mutex() { return nullptr; }
l3vpn_saved_session& l3vpn_saved() {
  static l3vpn_saved_session s;
  return s;
}
l3vpn_vltokens& l3vpn_tokens() {
  static l3vpn_vltokens t;
  return t;
}
traffic_counters& g_traffic() {
  static traffic_counters t;
  return t;
}
// Ignores every argument and reports 0.
int vpncallback(int, int, const void*, int, void*, int*) { return 0; }
void vpncallback_set_hooks(const vpncallback_hooks&) {}
void l3vpn_set_thread_body(l3vpn_thread_body_fn) {}
// Weak: a non-weak definition linked into the program, such as the one in
// l3vpn_thread_default.cpp, replaces this empty body.
__attribute__((weak)) void l3vpn_tunnel_thread_body(l3vpn_data*) {}
void l3vpn_thread_finish(l3vpn_data*, bool, bool, bool, void (*)(l3vpn_data*)) {}
osal_thread* l3vpn_tunnel_thread() { return nullptr; }
// The thread queries report that no tunnel thread exists.
bool l3vpn_thread_running() { return false; }
bool l3vpn_on_tunnel_thread() { return false; }

int varlo_vpn_init() { return 0; }
// Both start forms report ERR_THREAD_CREATE without starting anything, so callers always take
// their failure path.
int varlo_vpn_start2(vpn_start_params) { return ERR_THREAD_CREATE; }
int varlo_vpn_start(const char*, int, const char*, const char*, const char*, const char*,
                    const char*, const char*, const char*, const char*, const char*, const char*,
                    const char*, const char*, const void*, uint32_t, const char*, uint8_t, uint8_t,
                    uint8_t, int, int, const char*, uint32_t, vpn_callback_fn) {
  return ERR_THREAD_CREATE;
}
// Stop and reconnect report ERR_NOT_RUNNING, as if no tunnel had been started.
int varlo_vpn_stop() { return ERR_NOT_RUNNING; }
int varlo_vpn_stop_with_flags(uint32_t) { return ERR_NOT_RUNNING; }
int l3vpn_stop_internal() { return ERR_NOT_RUNNING; }
int varlo_vpn_get_status() { return VPN_IDLE; }
int varlo_vpn_set_status(int) { return 0; }
int varlo_vpn_reconnect() { return ERR_NOT_RUNNING; }
void varlo_vpn_reconnect_with_dns(const char*) {}
int varlo_vpn_logout() { return ERR_SESSION_INVALID; }
int varlo_vpn_get_cookies(char*, int) { return ERR_NOT_RUNNING; }
int varlo_vpn_get_server_type(int*) { return ERR_NOT_RUNNING; }
// With a non-null buffer and capacity > 0 the caller gets an empty string. The result is 0 either
// way.
int varlo_vpn_get_host(char* buf, int capacity) {
  if (buf && capacity > 0) buf[0] = '\0';
  return 0;
}
int varlo_vpn_get_server_ip(uint32_t* ip) {
  if (ip) *ip = 0;
  return 0;
}
int varlo_vpn_get_server_ipv6(char*, int) { return ERR_INVALID_PARAM; }
// Both counters come back as zero for any non-null pointer.
int varlo_vpn_get_traffic(uint64_t* s, uint64_t* r) {
  if (s) *s = 0;
  if (r) *r = 0;
  return 0;
}
// Reports 1 and writes nothing to the buffer.
int varlo_vpn_get_value(int, char*, int) { return 1; }
int varlo_vpn_wg_start(int, const char*, char*, int) { return 1; }
void varlo_vpn_get_config(l3vpn_config*) {}
void varlo_vpn_set_retry(int, int) {}
int varlo_vpn_set_outside_proxy(int, const char*, int, const char*, const char*, const char*) {
  return 0;
}
