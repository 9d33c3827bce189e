// The daemon's client of the local HTTP channel service: one thread keeps a
// long-poll GET open on 127.0.0.1 and hands every message it gets to
// OnLongPollMsg; Post sends one message (a reply or a notification) on a
// connection of its own.
//
// Nothing here waits without a bound except the poll thread's read of the
// held-open GET, and StopPoll wakes that one by shutting the socket down.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Corvane::IPC {

constexpr std::uint16_t kLongPollPort = 65431;
// The largest poll answer, header and body together.
constexpr std::size_t kLongPollAnswerMax = 1023;

class LongPollClient {
 public:
  LongPollClient(std::string sender, std::uint16_t port);
  // Stops and joins the poll thread. A derived class whose OnLongPollMsg
  // uses its own members must call StopPoll(1) in its own destructor.
  virtual ~LongPollClient();
  LongPollClient(const LongPollClient&) = delete;
  LongPollClient& operator=(const LongPollClient&) = delete;

  // One message from the service; 2 ends the poll loop.
  virtual int OnLongPollMsg(const Json::Value& msg);

  // Starts the poll thread; true on failure (or when one already runs).
  [[nodiscard]] bool StartPoll();
  // Wakes a blocked poll and ends the loop; mode 1 joins the thread, any
  // other mode detaches it. Called by the owner of the client (the thread
  // that called StartPoll); from the poll thread's own callback it only
  // asks the loop to end.
  void StopPoll(int mode);
  // Posts one message: 0; 1 when posting is off (the service was absent
  // when the poll thread started); 9, 13 or 15 on socket failures.
  [[nodiscard]] int Post(std::string_view text);

  bool Enabled() const { return enabled_.load() == 1; }
  // The user whose process holds the channel service's end of the poll
  // connection (kUnknownUid before the connection or when it cannot be
  // learned): the messages of the channel come from that user.
  std::int64_t ServiceUid() const { return service_uid_.load(); }
  bool PollRunning() const { return running_.load(); }
  std::uint16_t ServicePort() const { return port_.load(); }
  // Test hook: aims the client at another port; call before StartPoll.
  void SetServicePortForTest(std::uint16_t port) { port_.store(port); }

 private:
  void PollLoop();
  void ClosePollSocket();

  const std::string sender_;
  std::atomic<std::uint16_t> port_;
  std::thread thread_;
  std::mutex fd_mutex_;  // poll_fd_: set, shut down and closed under it
  int poll_fd_ = -1;
  std::atomic<std::uint8_t> enabled_{1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> service_uid_{-1};
};

// Connects a new TCP socket to 127.0.0.1:port, waiting at most `limit_ms`;
// sends then time out after the same time. 0 with the socket in `fd_out`,
// ERR_SOCKET_CREATE or ERR_SOCKET_BIND (failed or timed out).
[[nodiscard]] int ConnectLoopback(std::uint16_t port, int limit_ms, int& fd_out);

// The value of "Content-Length:" in an HTTP header (the text before the
// blank line): 0 when absent; false when the value is not a plain decimal
// number or does not fit in std::size_t.
[[nodiscard]] bool ParseContentLength(std::string_view header, std::size_t& out);

// Reads one poll answer from `fd` into `buf` (capacity kLongPollAnswerMax).
// `carry` holds bytes read past the previous answer and receives those read
// past this one. 0 with the answer's length in `len`; 11 (read failed), 12
// (closed), 23 (answer too long; the rest of it is read and dropped), 1
// (dropping the rest failed), or 11 for an invalid Content-Length.
[[nodiscard]] int ReadPollAnswer(int fd, char (&buf)[kLongPollAnswerMax + 1], std::string& carry,
                                 std::size_t& len);

}  // namespace Corvane::IPC
