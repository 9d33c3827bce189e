// The local HTTP proxy: browsers on this host send absolute-form and CONNECT
// requests (or fetch its PAC file) to a listening socket on 127.0.0.1; each
// allowed request gets a backend connection through the user-space stack's
// virtual sockets (stack/vsock.h) and bytes are relayed both ways.
//
// Two joinable threads: the front thread owns the listening socket and the
// clients (poll on OS sockets), the backend thread waits on the backend
// virtual sockets and the stack notifier and copies backend data to the
// clients. Both are joined by the stop, never detached.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::proxy {

// Starts the proxy (flags, gateway host and address are taken from the
// session record). 0; ERR_ALREADY_RUNNING; 1 when the notifier cannot be
// opened; ERR_THREAD_CREATE; or the listening socket's failure
// (ERR_SOCKET_CREATE, ERR_SOCKET_BIND, ERR_SOCKET_LISTEN).
[[nodiscard]] int http_proxy_start();
// Asks the threads to stop (does not wait). 0, or ERR_NOT_RUNNING.
int http_proxy_request_stop();
// Asks the threads to stop and joins them. 0, ERR_NOT_RUNNING, or
// ERR_THREAD_JOIN.
int http_proxy_stop();
// True while the front thread runs.
bool http_proxy_running();

// The listening port (host order): 0; ERR_INVALID_PARAM without port;
// ERR_NOT_RUNNING without a listening socket; 1 when its address cannot be read.
[[nodiscard]] int http_proxy_port(std::uint16_t* port);

// The IPv4 address (network order) of a host: a dotted address as it is,
// otherwise the user-space stack's resolver, asked a second time unless the
// proxy is stopping. 0, or ERR_UNKNOWN_HOST (also for an empty or missing name).
[[nodiscard]] int http_proxy_resolve_host(const char* host, std::uint32_t* addr);
// The same for any local proxy: no second question once *stop is set (stop
// may be null). Only host names and dotted addresses are looked up.
[[nodiscard]] int resolve_host_v4(const char* host, std::uint32_t* addr, const std::atomic<bool>* stop);

// The web access list handed over by the resources reader (replaces the
// current list; the proxy also reloads it from the resource store at start).
void http_proxy_set_access_list(const std::vector<std::string>& patterns);

}  // namespace velmora::proxy
