// The loopback IPC channel between tunwarden and its local clients: one JSON
// text per UDP datagram on 127.0.0.1, plus an optional TCP listener.
//
// The channel carries no credentials: any local process that can reach the
// loopback port is served. Each message's origin carries the user id of the
// socket that sent it, as the kernel knows it (peer_uid.h); what the daemon
// allows each user is up to its IMsgHandler.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "ipc_message.h"
#include "peer_uid.h"
#include "port_file.h"
#include "unique_fd.h"

namespace Corvane::IPC {

// Where a message came from; replies go back the same way.
struct Origin {
  enum class Kind { Udp, Tcp, LongPoll };
  Kind kind = Kind::Udp;
  sockaddr_in peer{};  // Udp: the datagram's sender
  int fd = -1;         // Tcp: the accepted connection, valid during OnMessage
  // The user whose socket sent the message (UDP: the datagram's source
  // socket; TCP: the connecting socket; long-poll: the channel service's),
  // kUnknownUid when the kernel could not tell.
  std::int64_t uid = kUnknownUid;
};

class IMsgHandler {
 public:
  virtual ~IMsgHandler() = default;
  // msg is followed by a NUL. Returning 2 ends the server's receive loops.
  virtual int OnMessage(std::string_view msg, const Origin& origin) = 0;
};

class Server;

// Accepts one connection at a time on 127.0.0.1, reads one message from it
// (a single receive: a message split across segments is cut), hands it to the
// handler, and closes the connection. A peer that sends nothing is dropped
// after the receive time-out.
class TcpListener {
 public:
  explicit TcpListener(Server& owner);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int Bind();  // 0, or 9 / 13 as for the UDP socket
  void SetHandler(IMsgHandler* h) { handler_ = h; }
  bool Run();  // true on failure
  void Join();
  void Close();
  std::uint16_t Port() const { return port_; }
  bool Bound() const { return fd_.valid(); }
  bool IsLoopThread() const;

 private:
  void Loop();

  Server& owner_;
  UniqueFd fd_;
  std::uint16_t port_ = kDefaultPort;
  sockaddr_in local_{};
  std::thread thread_;
  IMsgHandler* handler_ = nullptr;
};

class Server {
 public:
  Server(std::uint16_t port, int no_port_file);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Mode 1 also binds the TCP listener. Returns 0, 9 or 13.
  [[nodiscard]] int Start(int mode);
  void SetHandler(IMsgHandler* handler);
  // Starts the receive threads; true on failure.
  bool Run();

  // Sends to the sender of the most recent UDP datagram.
  int Reply(std::string_view text);
  // Sends on the path the message came in on (UDP peer or TCP connection).
  int Reply(const Origin& origin, std::string_view text);
  // Sends from the server's UDP socket to 127.0.0.1:port. Safe from any thread
  // at any time, also while or after the server stops.
  int SendTo(std::string_view text, std::uint16_t port);

  // Waits for the UDP receive thread to end.
  void Wait();
  // Ends the receive loops without closing anything (callable from any
  // thread, including a handler).
  void RequestStop();
  // Ends the loops, waits for them, then closes the sockets. Called from
  // inside a loop it only requests the stop. Both modes wait.
  void Stop(int mode);

  std::uint16_t Port() const { return port_; }
  std::uint16_t TcpPort() const { return tcp_.Port(); }

 private:
  friend class TcpListener;
  void Loop();
  void BackOff();  // a short pause that a stop request cuts short
  int WakeFd() const { return wake_.get(); }
  bool Stopping() const { return stopping_.load(); }

  UniqueFd udp_;
  std::uint16_t port_;
  sockaddr_in local_{};
  std::mutex last_sender_mutex_;
  sockaddr_in last_sender_{};
  std::thread thread_;
  IMsgHandler* handler_ = nullptr;
  int no_port_file_;
  TcpListener tcp_;
  bool with_tcp_ = false;

  UniqueFd wake_;  // eventfd, readable once a stop is requested
  std::atomic<bool> stopping_{false};
  // Held shared while sending, exclusively while closing the UDP socket.
  std::shared_mutex send_mutex_;
};

// One request's client of the daemon's UDP port.
class Client {
 public:
  Client() = default;
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Who may hold the daemon's port for Open to go on.
  enum class PeerCheck {
    kAnyone,       // no check
    kRootIfBound,  // a socket of another user than root there: refused
    kRoot,         // a socket of root must be there: for texts that carry secrets
  };

  // Reads the UDP port file and connects a UDP socket to 127.0.0.1 and that
  // port, so only the daemon's datagrams are received. 0, 9, or ERR_IPC
  // when the port's owner fails `check` (logged; nothing is sent then).
  [[nodiscard]] int Open(PeerCheck check = PeerCheck::kAnyone);
  // The owner of the socket the datagrams go to (after Open).
  [[nodiscard]] SocketOwner PeerOwner() const;
  // 0, 9 or 15.
  int Send(std::string_view text);
  // Send, then keep the socket until the daemon has read the text: the
  // daemon learns the sender from the socket, so it must still exist then.
  // A status request follows on the same socket and its answer (which comes
  // after the text was read) is awaited, at most the reply wait. Returns
  // what Send returned.
  int SendHeld(std::string_view text);
  // Sends and waits for one reply. 0, 9, 15, 11 (no reply in time), 23.
  [[nodiscard]] int Request(std::string_view text, std::string& reply);
  void Close();
  std::uint16_t Port() const { return port_; }

  // How long Request waits (2 s). Tests only.
  static void SetReplyWaitForTest(std::chrono::milliseconds wait);
  static std::chrono::milliseconds ReplyWait();

 private:
  int OpenSocket();

  UniqueFd fd_;
  sockaddr_in dest_{};
  std::uint16_t port_ = kDefaultPort;
};

// Client of the daemon's TCP listener: connect, send, and read the answer
// until the listener closes the connection.
class TcpClient {
 public:
  [[nodiscard]] int Open();  // 0, 9 or 16
  int Send(std::string_view text);
  [[nodiscard]] int Request(std::string_view text, std::string& reply);
  void Close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// Tells the daemon to send notifications to the given server's UDP port.
[[nodiscard]] int RegisterMonitor(const Server& monitor);
[[nodiscard]] int UnregisterMonitor(const Server& monitor);

// Sends the whole text on a stream socket, retrying short writes; 0 or 15.
[[nodiscard]] int SendAll(int fd, std::string_view text);

}  // namespace Corvane::IPC
