// GwServer: the simulated gateway. A TLS listener that serves the login
// pages, the tunnel request and configuration exchange, and then the tunnel:
// IP packets to and from a TUN device (or an ICMP echo responder), TNP
// control packets, keep-alive answers, and faults on demand.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

#include "gw_config.h"
#include "gw_http.h"
#include "gw_tls.h"
#include "gw_webapps.h"

namespace gwsim {

struct GwStats {
  std::uint64_t connections = 0;
  std::uint64_t logins_ok = 0;
  std::uint64_t logins_failed = 0;
  std::uint64_t logouts = 0;
  std::uint64_t tunnel_requests = 0;
  std::uint64_t tunnels_up = 0;
  std::uint64_t tunnels_active = 0;
  std::uint64_t keepalives = 0;
  std::uint64_t kills_sent = 0;
  std::uint64_t packets_in = 0;   // IP packets from clients
  std::uint64_t packets_out = 0;  // IP packets to clients
  std::uint64_t packets_dropped = 0;
  std::uint64_t postlogin_requests = 0;  // settings, bookmarks, resources, instance
  std::uint64_t tcs_channels = 0;
  std::uint64_t tcs_resolves = 0;
  std::uint64_t speed_opened = 0;       // speed tunnels opened ("200 OK" sent)
  std::uint64_t speed_packets_in = 0;   // IP packets from clients on the speed tunnel
  std::uint64_t speed_packets_out = 0;  // IP packets to clients on the speed tunnel
  std::uint64_t speed_keepalives = 0;   // keep-alives on the speed tunnel
  std::uint64_t speed_dropped = 0;      // datagrams refused (prefix, source, framing)
  std::uint64_t switches = 0;           // TNP_SWITCH_TUNNEL requests
};

class GwServer {
 public:
  explicit GwServer(GwConfig cfg);
  ~GwServer();
  GwServer(const GwServer&) = delete;
  GwServer& operator=(const GwServer&) = delete;

  // Creates the TLS context, the listener, the control socket and the TUN
  // device, then starts serving. False with a message on failure.
  [[nodiscard]] bool start(std::string& err);
  // Stops serving and waits for every thread. Idempotent.
  void stop();

  int port() const { return port_; }
  int control_port() const { return control_port_; }
  const std::string& cert_pem() const { return cert_pem_; }
  const GwConfig& config() const { return cfg_; }
  GwStats stats() const;

  // Fault controls, safe from any thread.
  void set_silent(bool on) { silent_ = on; }
  void set_keepalive_reply(bool on) { no_keepalive_reply_ = !on; }
  void refuse_connects(int n) { refuse_connect_ = n; }
  void refuse_logins(int n, int msg_id = 0);
  void refuse_tunnels(int n, RefuseKind kind);
  void set_malformed(Malformed m) { malformed_ = int(m); }
  void set_delay_ms(int ms) { delay_ms_ = ms; }
  void set_form(BodyForm f) { json_form_ = f == BodyForm::Json; }
  // Refuses the next N WireGuard connect requests.
  void refuse_wg(int n) { refuse_wg_ = n; }
  // The WireGuard peer's public key (empty without one).
  const std::string& wg_public_key() const { return wg_pub_; }
  void set_speed_answer(SpeedAnswer a) { speed_answer_ = int(a); }
  void set_speed_silent(bool on) { speed_silent_ = on; }
  void set_refuse_dtls(bool on) { refuse_dtls_ = on; }
  // Closes every open speed tunnel from the gateway's side: an empty
  // datagram (UDP) or a DTLS close; returns how many.
  int close_speed_tunnels();
  // Sends TNP_GW_KILL_TUNNEL with this reason on every tunnel; returns how many.
  int kill_tunnels(int reason);
  // Closes every tunnel's connection without a TLS close; returns how many.
  int close_tunnels();

  // One control command line ("status", "kill 8", ...); returns the answer
  // line without its line end. The control socket speaks the same language.
  std::string command(std::string_view line);

  // Targets of the post-login requests served so far (the first 100).
  std::vector<std::string> postlogin_targets() const;

  // The web applications behind the gateway (null unless enabled).
  const WebApps* webapps() const { return webapps_.get(); }

 private:
  struct Conn;
  struct Session {
    std::string user;
    bool valid = true;
    std::size_t page = 0;  // follow-up pages done (while not valid)
    int refused = 0;       // answers refused on the current page
  };

  void accept_loop();
  void control_loop();
  void tun_loop();
  void serve(const std::shared_ptr<Conn>& c);
  bool skip_marker_hello(Conn& c);
  bool handle_request(Conn& c, const HttpRequest& req, bool& tunnel);
  void answer(Conn& c, const std::string& text);
  void handle_login(Conn& c, const HttpRequest& req);
  // After an accepted login form: registration, the follow-up pages, or the
  // session. Pages and the device-id login are in gw_pages.cpp.
  void finish_login(Conn& c, const HttpRequest& req, const std::string& user, const std::string& method,
                    const std::string& deviceid, bool registering);
  void grant_session(Conn& c, const HttpRequest& req, const std::string& user, const std::string& cookie);
  bool handle_page(Conn& c, const HttpRequest& req, std::string_view path);
  void handle_app_login(Conn& c, const HttpRequest& req);
  // The grid-card server's pages (gw_grid.cpp); false when not one of them.
  bool handle_grid(Conn& c, const HttpRequest& req, std::string_view path);
  bool handle_tunnel_request(Conn& c, const HttpRequest& req);
  // The post-login paths; false when the request is not one of them.
  bool handle_postlogin(Conn& c, const HttpRequest& req);
  std::string welcome_script() const;
  void tcs_loop(Conn& c);
  bool config_exchange(Conn& c);
  bool read_net_request(Conn& c);
  void data_phase(const std::shared_ptr<Conn>& c);
  void route_tunnel(const std::shared_ptr<Conn>& c);
  void unroute_tunnel(const std::shared_ptr<Conn>& c);
  void send_pending_kill(Conn& c);
  bool read_tls_batch(Conn& c, std::vector<std::uint8_t>& buf, std::size_t& fill, bool& backlog, const char*& why);
  bool process_stream(Conn& c, std::uint8_t* buf, std::size_t& fill);
  void handle_control_packet(Conn& c, const std::uint8_t* p, std::size_t len, bool speed);
  void deliver(Conn& c, std::uint8_t* p, std::size_t len, bool speed);
  bool send_to_client(Conn& c, const void* data, std::size_t len);
  // Speed tunnel: offer, datagrams in, datagrams out (scrambled in place).
  void offer_speed_tunnel(Conn& c);
  void speed_datagram(Conn& c, std::uint8_t* d, std::size_t n, const sockaddr_storage& from, socklen_t fl);
  bool send_speed(Conn& c, std::uint8_t* p, std::size_t len);
  // tell: let the client know (an empty datagram, or a DTLS close).
  void close_speed_tunnel(Conn& c, const char* why, bool tell);
  void speed_readable(Conn& c, std::vector<std::uint8_t>& dgram);
  void dtls_readable(Conn& c, std::vector<std::uint8_t>& dgram);
  void speed_open_request(Conn& c, const std::uint8_t* d, std::size_t n, const sockaddr_storage& from,
                          socklen_t fl);
  void speed_packet(Conn& c, std::uint8_t* d, std::size_t n);
  void abrupt_close(Conn& c);
  void linger_close(Conn& c);
  bool sleep_ms(int ms);
  void reap(bool all);
  std::string host_for_links(const HttpRequest& req) const;
  std::string new_cookie(bool with_session_part);
  const Session* find_session(const HttpRequest& req, std::string* cookie_out);
  std::string login_script() const;
  bool open_tun(std::string& err);
  // WireGuard peer: the interface, the connect and disconnect requests.
  bool start_wireguard(std::string& err);
  void stop_wireguard();
  void handle_wg_request(Conn& c, const HttpRequest& req, bool connect);

  GwConfig cfg_;
  SslCtxPtr ctx_;
  SslCtxPtr dtls_ctx_;  // the speed tunnel's DTLS 1.0 server context
  std::string cert_pem_;
  UniqueFd listen_fd_, control_fd_, tun_fd_, stop_fd_;
  int port_ = 0, control_port_ = -1;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  std::thread accept_thread_, control_thread_, tun_thread_;
  std::unique_ptr<WebApps> webapps_;

  std::mutex conns_mu_;
  std::list<std::shared_ptr<Conn>> conns_;

  // Tunnel routing: client IPv4 (host order) -> connection.
  mutable std::shared_mutex route_mu_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Conn>> routes_;
  std::vector<std::pair<std::array<std::uint8_t, 16>, std::shared_ptr<Conn>>> routes6_;
  std::shared_ptr<Conn> last_tunnel_;

  mutable std::mutex postlogin_mu_;
  std::vector<std::string> postlogin_targets_;
  // WireGuard peer.
  pid_t wg_pid_ = -1;
  std::string wg_pub_;
  std::mutex wg_mu_;
  std::map<std::string, std::string> wg_peers_;  // client public key -> client address

  std::mutex sessions_mu_;
  std::map<std::string, Session> sessions_;
  std::vector<std::string> devices_;  // registered device ids (under sessions_mu_)
  struct GridState {
    std::string user, csrf, token;
    bool code_ok = false;
  };
  std::map<std::string, GridState> grids_;  // by JSESSIONID (under sessions_mu_)

  // Faults.
  std::atomic<bool> silent_{false}, no_keepalive_reply_{false}, json_form_{false};
  std::atomic<int> refuse_connect_{0}, refuse_login_{0}, refuse_login_msg_{0}, refuse_tunnel_{0};
  std::atomic<int> refuse_kind_{0}, malformed_{0}, delay_ms_{0}, refuse_wg_{0};
  std::atomic<int> speed_answer_{0};
  std::atomic<bool> speed_silent_{false}, refuse_dtls_{false};

  // Counters.
  std::atomic<std::uint64_t> n_conn_{0}, n_login_ok_{0}, n_login_fail_{0}, n_logout_{0}, n_tunreq_{0},
      n_tun_up_{0}, n_tun_active_{0}, n_keepalive_{0}, n_kill_{0}, n_pkt_in_{0}, n_pkt_out_{0}, n_pkt_drop_{0},
      n_postlogin_{0}, n_tcs_{0}, n_tcs_resolve_{0}, n_speed_open_{0}, n_speed_in_{0}, n_speed_out_{0},
      n_speed_ka_{0}, n_speed_drop_{0}, n_switch_{0};
};

}  // namespace gwsim
