// The long-poll channel client: the poll thread, its answer reader and the
// posts.
#include "longpoll.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ipc.h"
#include "log.h"
#include "text_util.h"
#include "unique_fd.h"
#include "vpn_errors.h"

namespace Corvane::IPC {

namespace {

// Bounds the connect wait, the send time-out of each socket and the whole time of one Post.
constexpr int kConnectLimitMs = 1000;
// Size of the scratch piece through which the rest of an over-long answer is read and discarded.
constexpr std::size_t kDropPiece = 256;
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kLengthKey = "Content-Length:";

sockaddr_in LoopbackAddr(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Retries only when a signal interrupted recv; 0 (peer closed) and other errors go back to the
// caller.
ssize_t RecvRetry(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

// The connect is non-blocking so that poll can bound its wait; once connected, the socket is
// switched to blocking.
int ConnectLoopback(std::uint16_t port, int limit_ms, int& fd_out) {
  fd_out = -1;
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return ERR_SOCKET_CREATE;
  const sockaddr_in addr = LoopbackAddr(port);
  int rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // EINPROGRESS is the usual non-blocking result, and after EINTR the connect goes on in the
  // background, so both go on to the poll.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return ERR_SOCKET_BIND;
  if (rc != 0) {
    pollfd pf{fd.get(), POLLOUT, 0};
    int n;
    do {
      n = poll(&pf, 1, limit_ms);
    } while (n < 0 && errno == EINTR);
    // 0 means the limit passed before the socket became writable; a time-out and a poll failure
    // both give ERR_SOCKET_BIND.
    if (n <= 0) return ERR_SOCKET_BIND;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable alone does not mean connected: SO_ERROR holds the connect's own result, for example
    // ECONNREFUSED when nothing listens.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return ERR_SOCKET_BIND;
  }
  // Blocking from here on, with sends bounded by the same limit.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return ERR_SOCKET_CREATE;
  timeval tv{};
  // For example a limit of 1500 ms gives 1 s and 500000 µs.
  tv.tv_sec = limit_ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((limit_ms % 1000) * 1000);
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return ERR_SOCKET_CREATE;
  // The caller owns the socket only on success; on every earlier return UniqueFd closes it.
  fd_out = fd.release();
  return 0;
}

bool ParseContentLength(std::string_view header, std::size_t& out) {
  out = 0;
  // A case-sensitive search for the key anywhere in the header text.
  const std::size_t at = header.find(kLengthKey);
  if (at == std::string_view::npos) {
    LOGD("http_get_content_length: content length not found\n");
    // An absent length counts as an empty body: the answer ends at the blank line.
    return true;
  }
  std::string_view v = header.substr(at + kLengthKey.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  std::uint64_t value = 0;
  if (!velmora::parse_uint(v.substr(0, digits), std::numeric_limits<std::size_t>::max(), value)) return false;
  v.remove_prefix(digits);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (!v.empty() && v.front() != '\r' && v.front() != '\n') return false;
  out = static_cast<std::size_t>(value);
  return true;
}

int ReadPollAnswer(int fd, char (&buf)[kLongPollAnswerMax + 1], std::string& carry, std::size_t& len) {
  constexpr std::size_t cap = kLongPollAnswerMax;
  len = 0;
  // Bytes left from the previous answer are used first, at most cap of them; any beyond cap stay
  // in carry for the next call.
  std::size_t got = carry.size() < cap ? carry.size() : cap;
  std::memcpy(buf, carry.data(), got);
  carry.erase(0, got);
  // Stays 0 until the end of the header has been found, while the answer's length is still
  // unknown.
  std::size_t total = 0;  // the answer's length once its header is in
  for (;;) {
    if (total == 0) {
      const std::string_view in(buf, got);
      const std::size_t end = in.find(kHeaderEnd);
      if (end != std::string_view::npos) {
        std::size_t body = 0;
        if (!ParseContentLength(in.substr(0, end), body)) {
          LOGE("http_get_page: invalid content length\n");
          return ERR_SOCKET_READ;
        }
        const std::size_t head = end + kHeaderEnd.size();
        // Saturates instead of wrapping around; a head of 40 bytes with a body of 2000 gives 2040,
        // which is more than cap.
        total = body > std::numeric_limits<std::size_t>::max() - head ? std::numeric_limits<std::size_t>::max()
                                                                      : head + body;
        LOGD("http_get_page: total length: [%zu]\n", total);
        if (total > cap) {
          LOGD("http_get_page: buffer too small, buffer length %zu, page length %zu\n", cap, total);
          // The bytes already in buf belong to this answer: with total 2040 and got 1023, 1017
          // bytes are read in 256-byte pieces and dropped, so the stream lines up with the next
          // answer.
          std::size_t left = total - got;
          char drop[kDropPiece];
          while (left > 0) {
            const std::size_t want = left < sizeof drop ? left : sizeof drop;
            const ssize_t r = RecvRetry(fd, drop, want);
            if (r <= 0) {
              LOGE("http_get_page: dummy read failed\n");
              return 1;
            }
            left -= static_cast<std::size_t>(r);
          }
          return ERR_BUFFER_TOO_SMALL;
        }
      } else if (got >= cap) {
        // A full buffer and still no end of header: too long, and its
        // length unknown, so nothing can be dropped.
        LOGD("http_get_page: buffer too small, buffer length %zu, page length unknown\n", cap);
        return ERR_BUFFER_TOO_SMALL;
      }
    }
    // Bytes past total start the next answer; they go back to the front of carry, ahead of any
    // older bytes that carry still holds, so their order is kept.
    if (total != 0 && got >= total) {
      carry.insert(0, buf + total, got - total);
      len = total;
      // buf has one spare byte past kLongPollAnswerMax, so the terminator always fits; PollLoop
      // prints the body as a C string.
      buf[len] = '\0';
      return 0;
    }
    // Once the length is known, only the missing part of this answer is requested, so bytes of the
    // following answer are not read ahead; before that, up to cap bytes are read.
    const std::size_t want = total != 0 ? total - got : cap - got;
    const ssize_t r = RecvRetry(fd, buf + got, want);
    if (r < 0) {
      LOGE("read failed, ret: %d, errno: %d\n", static_cast<int>(r), errno);
      return ERR_SOCKET_READ;
    }
    if (r == 0) {
      LOGE("http_get_page: server close connection\n");
      return ERR_SOCKET_CLOSE;
    }
    got += static_cast<std::size_t>(r);
  }
}

LongPollClient::LongPollClient(std::string sender, std::uint16_t port) : sender_(std::move(sender)), port_(port) {}

LongPollClient::~LongPollClient() {
  // Mode 1 joins the thread and closes the poll socket.
  StopPoll(1);
  // A thread detached by an earlier StopPoll has been woken and ends on its
  // own; give it a bounded while before this object goes.
  for (int i = 0; i < 20 && running_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The default handler only prints and returns 0, so the loop goes on.
int LongPollClient::OnLongPollMsg(const Json::Value&) {
  std::printf("LongPollClient::OnLongPollMsg\n");
  return 0;
}

bool LongPollClient::StartPoll() {
  // running_ is set before the thread exists, so a second call made meanwhile returns at once;
  // PollLoop clears it on every exit.
  if (thread_.joinable() || running_.load()) return true;
  // Cleared so that a client stopped earlier can be started again.
  stop_.store(false);
  running_.store(true);
  try {
    thread_ = std::thread(&LongPollClient::PollLoop, this);
  } catch (const std::exception&) {
    running_.store(false);
    LOGE("failed to start the long-poll thread\n");
    return true;
  }
  return false;
}

void LongPollClient::StopPoll(int mode) {
  // Set before the socket is shut down, so a loop woken by the shutdown sees stop_ when it checks.
  stop_.store(true);
  {
    // Shut down, not close: the descriptor stays the poll thread's until it
    // has left its read, so its number cannot be reused under it.
    std::lock_guard<std::mutex> lk(fd_mutex_);
    if (poll_fd_ >= 0) shutdown(poll_fd_, SHUT_RDWR);
  }
  if (thread_.joinable()) {
    // A thread cannot join itself; detached, the loop returns normally and closes its own socket.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // asked from the loop itself: it ends on its own
    } else if (mode == 1) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  // With other modes, closing is left to the loop itself, which calls ClosePollSocket on its way
  // out.
  if (mode == 1) ClosePollSocket();
}

// Called from both the loop and StopPoll(1); setting -1 under the mutex makes a second call do
// nothing.
void LongPollClient::ClosePollSocket() {
  std::lock_guard<std::mutex> lk(fd_mutex_);
  if (poll_fd_ >= 0) {
    close(poll_fd_);
    poll_fd_ = -1;
  }
}

void LongPollClient::PollLoop() {
  int fd = -1;
  const int rc = ConnectLoopback(port_.load(), kConnectLimitMs, fd);
  // A socket that could not be created leaves posting on; only a failed or timed-out connect turns
  // Post off.
  if (rc == ERR_SOCKET_CREATE) {
    running_.store(false);
    return;
  }
  if (rc != 0) {
    LOGE("failed to connect\n");
    enabled_.store(0);
    running_.store(false);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(fd_mutex_);
    poll_fd_ = fd;
    // StopPoll's shutdown only reaches a descriptor already published in poll_fd_, so one that
    // arrived during the connect is repeated here.
    if (stop_.load()) shutdown(fd, SHUT_RDWR);  // StopPoll came during the connect
  }
  {
    // Records the uid that SocketOwnerUid finds for the peer and local addresses; left unchanged
    // when either address cannot be read.
    sockaddr_in self{}, peer{};
    socklen_t slen = sizeof self, plen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0)
      service_uid_.store(SocketOwnerUid(IPPROTO_TCP, peer, self));
  }
  // The held-open GET is read without a time-out.
  timeval none{};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);

  // Each loop round sends this GET again on the same connection and waits for the next answer.
  const std::string request = "GET /channel/vpn?sender=" + sender_ + " HTTP/1.1\r\nHost:127.0.0.1\r\n\r\n";
  std::string carry;
  char buf[kLongPollAnswerMax + 1];
  while (!stop_.load()) {
    // A request longer than the answer buffer is never sent, and a failed send ends the loop.
    if (request.size() > kLongPollAnswerMax || SendAll(fd, request) != 0) break;
    std::size_t len = 0;
    // A read error, a closed connection or an over-long answer all end the loop.
    if (ReadPollAnswer(fd, buf, carry, len) != 0) break;
    const std::string_view answer(buf, len);
    const std::size_t end = answer.find(kHeaderEnd);
    if (end == std::string_view::npos) continue;
    const std::string_view body = answer.substr(end + kHeaderEnd.size());
    Json::Value msg;
    // A body that is not a message is skipped, and the next request follows.
    if (!ParseMessage(body, msg)) continue;
    // body.data() can be printed as a C string because ReadPollAnswer wrote a NUL at buf[len].
    std::printf("pull msg, got [%s]\n", body.data());
    std::fflush(stdout);
    if (OnLongPollMsg(msg) == 2) break;
  }
  LOGI("long-poll loop ends\n");
  // Closed under the mutex, so StopPoll's shutdown never meets a descriptor number that has been
  // reused.
  ClosePollSocket();
  // Cleared only after the socket is closed, so the destructor's wait ends once the loop no longer
  // uses the socket.
  running_.store(false);
}

int LongPollClient::Post(std::string_view text) {
  if (enabled_.load() != 1) return 1;
  int raw = -1;
  const int rc = ConnectLoopback(port_.load(), kConnectLimitMs, raw);
  if (rc == ERR_SOCKET_CREATE) return rc;
  if (rc != 0) {
    LOGE("failed to connect\n");
    return ERR_SOCKET_BIND;
  }
  // Adopted so that every return below closes the connection.
  UniqueFd fd(raw);
  std::string request =
      "POST /channel/vpn HTTP/1.1\r\nContent-Type: application/json\r\nHost:127.0.0.1\r\n"
      "Content-Length:" +
      std::to_string(text.size()) + "\r\n\r\n";
  request.append(text);
  // Every byte, or a failure: each send waits at most the socket's send
  // time-out, and the whole post gives up once its time is spent, so a
  // service that stops reading holds the caller (an SDK thread) for about
  // two seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectLimitMs);
  std::size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL: a closed peer gives EPIPE as an error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The deadline is checked after each send, so a send that made progress after the time was
    // spent still fails the post.
    if (n <= 0 || std::chrono::steady_clock::now() > deadline) {
      LOGE("post failed, %zu of %zu bytes sent, error %d\n", off, request.size(), n < 0 ? errno : 0);
      return ERR_SOCKET_SEND;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace Corvane::IPC
