// A stand-in for the local HTTP channel service the daemon long-polls: it
// listens on 127.0.0.1 at an ephemeral port, holds every poll GET open until
// the test scripts an answer (exact bytes, optionally closing after them),
// and records every GET and POST. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtest {

class ChannelService {
 public:
  struct Post {
    std::string head;  // request line and header lines
    std::string body;
    long long content_length = -1;  // -1: no header
  };
  struct Get {
    int conn = 0;  // connection number, counted from 1
    std::string request_line;
  };
  struct Answer {
    std::string bytes;
    bool close_after = false;
  };

  // `listen_now` false: the port is bound but nothing listens (connects are
  // refused) until Listen().
  explicit ChannelService(bool listen_now = true) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    if (listen_now) Listen();
  }
  ~ChannelService() {
    stop_ = true;
    cv_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }
  ChannelService(const ChannelService&) = delete;
  ChannelService& operator=(const ChannelService&) = delete;

  std::uint16_t port() const { return port_; }

  bool Listen() {
    if (listen(fd_, 16) != 0) return false;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
  }

  // Answers the next (or the currently held) poll.
  void Push(std::string bytes, bool close_after = false) {
    std::lock_guard<std::mutex> lk(mu_);
    answers_.push_back({std::move(bytes), close_after});
    cv_.notify_all();
  }
  // A whole HTTP answer carrying `body`.
  static std::string Http(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // An answer of exactly `total` bytes whose body is a JSON object padded
  // with spaces (total must leave room for the header and "{}").
  static std::string HttpOfSize(std::size_t total, const std::string& json = "{}") {
    for (std::size_t body = json.size(); body <= total; ++body) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
      if (head.size() + body == total) return head + json + std::string(body - json.size(), ' ');
    }
    return {};
  }

  std::vector<Post> Posts() const {
    std::lock_guard<std::mutex> lk(mu_);
    return posts_;
  }
  std::vector<Get> Gets() const {
    std::lock_guard<std::mutex> lk(mu_);
    return gets_;
  }
  // Poll connections the client has closed (or shut down).
  int ClosedPolls() const { return closed_polls_.load(); }
  int Connections() const { return connections_.load(); }
  // True while a poll GET waits for an answer.
  bool Holding() const { return holding_.load() > 0; }

  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int n = ++connections_;
      if (conns_.size() >= 64) {  // bounded: a runaway client is cut off
        close(c);
        continue;
      }
      conns_.emplace_back([this, c, n] { Serve(c, n); });
    }
  }

  // Reads until `pred(buffered)` holds; false on end, error or stop.
  template <typename Pred>
  bool ReadUntil(int c, std::string& in, Pred pred) {
    char buf[4096];
    while (!pred(in)) {
      if (stop_) return false;
      pollfd pf{c, POLLIN, 0};
      int r = poll(&pf, 1, 50);
      if (r < 0) return false;
      if (r == 0) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      if (in.size() > (1u << 20)) return false;
    }
    return true;
  }

  void Serve(int c, int conn) {
    std::string in;
    bool polled = false;
    for (;;) {
      if (!ReadUntil(c, in, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; })) break;
      const std::size_t end = in.find("\r\n\r\n");
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      if (head.rfind("POST ", 0) == 0) {
        Post p;
        p.head = head;
        const std::size_t at = head.find("Content-Length:");
        if (at != std::string::npos) p.content_length = std::atoll(head.c_str() + at + 15);
        // The body: everything until the client closes.
        ReadUntil(c, in, [](const std::string&) { return false; });
        p.body = in;
        std::lock_guard<std::mutex> lk(mu_);
        posts_.push_back(std::move(p));
        break;
      }
      polled = true;
      {
        std::lock_guard<std::mutex> lk(mu_);
        gets_.push_back({conn, head.substr(0, head.find("\r\n"))});
      }
      Answer a;
      if (!Hold(c, a)) break;
      std::size_t off = 0;
      while (off < a.bytes.size()) {
        ssize_t n = send(c, a.bytes.data() + off, a.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      if (a.close_after) break;
    }
    // A poll connection ends with the client's close; note it, unless the
    // service itself is going away.
    if (polled && !stop_) ++closed_polls_;
    close(c);
  }

  // Holds the poll until an answer is scripted; false when the client goes
  // away (its shutdown or close) or the service stops.
  bool Hold(int c, Answer& out) {
    ++holding_;
    bool ok = false;
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        if (cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return stop_.load() || !answers_.empty(); })) {
          if (!stop_ && !answers_.empty()) {
            out = std::move(answers_.front());
            answers_.pop_front();
            ok = true;
          }
          break;
        }
      }
      pollfd pf{c, POLLIN | POLLRDHUP, 0};
      if (poll(&pf, 1, 0) > 0 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
    }
    --holding_;
    return ok;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::list<std::thread> conns_;  // touched by the acceptor, then joined
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> answers_;
  std::vector<Post> posts_;
  std::vector<Get> gets_;
  std::atomic<int> closed_polls_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> holding_{0};
};

}  // namespace vtest
