// Web applications behind the simulated gateway: a plain HTTP and a TLS
// listener serving the same small pages (a home page, a login form that
// checks the site's users and sets a session cookie, a page that tells
// whether the session cookie came), for the local HTTP proxy and single
// sign-on. Every request is recorded for the tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gw_config.h"
#include "gw_http.h"
#include "gw_tls.h"

namespace gwsim {

// One request as an application received it.
struct WebAppRequest {
  bool tls = false;
  std::string method;
  std::string path;
  std::string host;    // the Host header
  std::string cookie;  // the Cookie header
  std::string body;
};

// The cookie the login form sets on success, and the one the login page
// sets before it.
inline constexpr const char* kWebAppSessionCookie = "wa_session";
inline constexpr const char* kWebAppPreCookie = "wa_pre";

class WebApps {
 public:
  // cfg.webapps says where to listen; cfg.users are the accepted logins; the
  // TLS application uses cfg's certificate settings.
  explicit WebApps(const GwConfig& cfg);
  ~WebApps();
  WebApps(const WebApps&) = delete;
  WebApps& operator=(const WebApps&) = delete;

  [[nodiscard]] bool start(std::string& err);
  void stop();

  int http_port() const { return http_port_; }
  int tls_port() const { return tls_port_; }  // 0 without a TLS application
  const std::string& cert_pem() const { return cert_pem_; }

  // The requests received so far (the last 200).
  std::vector<WebAppRequest> requests() const;

  // The user resources document listing both applications (SSO values on
  // "WebApp" elements) and the web access list.
  std::string resources_xml() const;

 private:
  struct Job {
    std::thread th;
    std::atomic<bool> done{false};
    int fd = -1;  // the connection while it is open (under jobs_mu_)
  };
  void accept_loop();
  void serve(int fd, bool tls);
  std::string handle(bool tls, const HttpRequest& req, int fd);
  bool wait_or_stop(int fd, int ms);
  void reap(bool all);

  GwConfig cfg_;
  SslCtxPtr ctx_;
  std::string cert_pem_;
  UniqueFd http_fd_, tls_fd_, stop_fd_;
  int http_port_ = 0, tls_port_ = 0;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  std::thread accept_thread_;
  std::mutex jobs_mu_;
  std::list<std::unique_ptr<Job>> jobs_;
  mutable std::mutex mu_;
  std::vector<WebAppRequest> requests_;
  std::map<std::string, std::string> sessions_;  // session cookie value -> user
};

}  // namespace gwsim
