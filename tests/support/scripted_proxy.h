// A small scripted HTTP proxy on IPv4 for tests: every accepted connection
// runs the test's script, which reads request heads, answers, and may then
// echo bytes or relay them to a target (the CONNECT tunnel). The requests
// the script records are kept in order.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace vtest {

// One accepted connection of the scripted proxy.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // The next request head ("" when the client closed).
  std::string read_request() {
    for (;;) {
      const std::size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      char tmp[4096];
      const ssize_t n = recv(fd_.get(), tmp, sizeof tmp, 0);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  void write(const std::string& s) { (void)send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL); }
  // Echoes bytes until the client closes (the tunnel after a 200).
  void echo() {
    char tmp[1024];
    for (;;) {
      const ssize_t n = recv(fd_.get(), tmp, sizeof tmp, 0);
      if (n <= 0) return;
      (void)send(fd_.get(), tmp, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
  }
  // Relays bytes both ways between the client and addr:port until either
  // side closes. False when the target cannot be reached.
  bool relay(const char* addr, int port) {
    Corvane::IPC::UniqueFd t(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, addr, &a.sin_addr) != 1 ||
        connect(t.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return false;
    if (!buf_.empty()) (void)send(t.get(), buf_.data(), buf_.size(), MSG_NOSIGNAL);
    buf_.clear();
    char tmp[16384];
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {t.get(), POLLIN, 0}};
      if (poll(p, 2, 60000) <= 0) return true;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = i == 0 ? fd_.get() : t.get(), to = i == 0 ? t.get() : fd_.get();
        const ssize_t n = recv(from, tmp, sizeof tmp, 0);
        if (n <= 0) return true;
        (void)send(to, tmp, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

 private:
  Corvane::IPC::UniqueFd fd_;
  std::string buf_;
};

// The proxy: listens on 127.0.0.1 (or every address) on a free port.
class ScriptedProxy {
 public:
  using Script = std::function<void(Conn&, int index)>;
  explicit ScriptedProxy(Script script, bool any_address = false) : script_(std::move(script)) {
    listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_.get(), 16) != 0)
      return;
    socklen_t len = sizeof a;
    getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;
  ~ScriptedProxy() {
    stop_ = true;
    shutdown(listen_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }  // 0 when it could not listen
  int connections() const { return accepted_.load(); }
  void record(const std::string& r) {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(r);
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      const int fd = accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int index = accepted_++;
      conns_.emplace_back([this, fd, index] {
        Conn c(fd);
        script_(c, index);
      });
    }
  }
  Script script_;
  Corvane::IPC::UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// The value of the first header `name` in a request head ("" when absent).
inline std::string header_value(const std::string& req, const std::string& name) {
  const std::size_t at = req.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + 4 + name.size();
  return req.substr(start, req.find("\r\n", start) - start);
}

}  // namespace vtest
