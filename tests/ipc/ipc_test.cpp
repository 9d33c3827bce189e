// The IPC channel over real loopback sockets (inside the sandbox's own
// network namespace, so the fixed ports are ours).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc.h"
#include "vpn_errors.h"

namespace {

using namespace Corvane::IPC;
using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Answers every message with "echo:" + the message on its own path; "kill"
// ends the loops; "quiet" gets no answer.
class EchoHandler : public IMsgHandler {
 public:
  explicit EchoHandler(Server& s) : server_(s) {}
  int OnMessage(std::string_view msg, const Origin& origin) override {
    ++count;
    if (msg == "kill") return 2;
    if (msg == "quiet") return 1;
    if (msg == "throw") throw std::runtime_error("handler failure");
    if (msg == "spoof" && origin.kind == Origin::Kind::Udp) {
      // A stranger aims a fake reply at the requester before the real one.
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sendto(s, "fake", 4, 0, reinterpret_cast<const sockaddr*>(&origin.peer), sizeof origin.peer);
      close(s);
    }
    server_.Reply(origin, "echo:" + std::string(msg));
    return 1;
  }
  std::atomic<int> count{0};

 private:
  Server& server_;
};

struct RunningServer {
  explicit RunningServer(int mode = 1) : server(kDefaultPort, 0), handler(server) {
    EXPECT_EQ(server.Start(mode), 0);
    server.SetHandler(&handler);
    EXPECT_FALSE(server.Run());
  }
  Server server;
  EchoHandler handler;
};

int RequestOnce(const std::string& text, std::string& reply) {
  Client c;
  int rc = c.Open();
  if (rc != 0) return rc;
  return c.Request(text, reply);
}

TEST(IpcServer, BindsDefaultPortAndPublishesIt) {
  RunningServer rs;
  EXPECT_EQ(rs.server.Port(), 65432);
  EXPECT_EQ(Slurp(UdpPortFilePath()), "65432");
  EXPECT_EQ(Slurp(TcpPortFilePath()), "65432");
  std::string reply;
  ASSERT_EQ(RequestOnce("hello", reply), 0);
  EXPECT_EQ(reply, "echo:hello");
}

TEST(IpcServer, TakenPortFallsBackToPublishedEphemeralPort) {
  int squatter = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(65432);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  RunningServer rs;
  EXPECT_NE(rs.server.Port(), 65432);
  EXPECT_EQ(Slurp(UdpPortFilePath()), std::to_string(rs.server.Port()));
  std::string reply;
  ASSERT_EQ(RequestOnce("hello", reply), 0);
  EXPECT_EQ(reply, "echo:hello");
  close(squatter);
}

TEST(IpcClient, NoDaemonTimesOutAfterTheFullWait) {
  // Nothing listens on 65432: the refusal is not an early answer.
  const auto t0 = std::chrono::steady_clock::now();
  std::string reply;
  EXPECT_EQ(RequestOnce("hello", reply), ERR_SOCKET_READ);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 2500ms);
}

TEST(IpcServer, EmptyDatagramGarbageAndFailingHandlerDoNotEndTheLoop) {
  RunningServer rs;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(rs.server.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(s, "", 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string big(65000, '\xfe');
  ASSERT_EQ(sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(big.size()));
  ASSERT_EQ(sendto(s, "throw", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 5);
  close(s);
  std::string reply;
  ASSERT_EQ(RequestOnce("still there", reply), 0);
  EXPECT_EQ(reply, "echo:still there");
  EXPECT_EQ(rs.handler.count.load(), 3) << "the empty datagram reached the handler";
}

TEST(IpcServer, RepliesReachTheirOwnRequesters) {
  RunningServer rs;
  std::atomic<int> wrong{0};
  auto udp_sender = [&](const std::string& who) {
    for (int i = 0; i < 50; ++i) {
      std::string text = who + std::to_string(i), reply;
      if (RequestOnce(text, reply) != 0 || reply != "echo:" + text) ++wrong;
    }
  };
  auto tcp_sender = [&] {
    for (int i = 0; i < 20; ++i) {
      TcpClient c;
      std::string text = "tcp" + std::to_string(i), reply;
      if (c.Open() != 0 || c.Request(text, reply) != 0 || reply != "echo:" + text) ++wrong;
    }
  };
  {
    TcpClient big;
    std::string text(20000, 'x'), reply;  // a long answer
    ASSERT_EQ(big.Open(), 0);
    ASSERT_EQ(big.Request(text, reply), 0);
    EXPECT_EQ(reply, "echo:" + text);
  }
  std::thread a(udp_sender, "A"), b(udp_sender, "B"), t(tcp_sender);
  a.join();
  b.join();
  t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(IpcClient, DatagramsFromOtherSourcesAreNotTakenAsTheReply) {
  RunningServer rs;
  std::string reply;
  ASSERT_EQ(RequestOnce("spoof", reply), 0);
  EXPECT_EQ(reply, "echo:spoof");
}

TEST(IpcServer, TcpListenerSurvivesSilentAndClosingPeers) {
  RunningServer rs;
  ASSERT_NE(rs.server.TcpPort(), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(rs.server.TcpPort());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One peer connects and closes at once, another connects and says nothing.
  int closer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(closer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(closer);
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // Served once the silent peer is dropped (after the listener's 2 s wait).
  Client::SetReplyWaitForTest(4s);
  TcpClient c;
  std::string reply;
  ASSERT_EQ(c.Open(), 0);
  ASSERT_EQ(c.Request("after", reply), 0);
  EXPECT_EQ(reply, "echo:after");
  close(silent);
}

TEST(IpcServer, HandlerResultTwoEndsBothLoopsAndStopIsClean) {
  RunningServer rs;
  Client c;
  ASSERT_EQ(c.Open(), 0);
  ASSERT_EQ(c.Send("kill"), 0);
  rs.server.Wait();  // returns: the UDP loop ended
  // The socket is still bound and usable for notifications until Stop.
  EXPECT_EQ(rs.server.SendTo("late notice", 9), 0);
  rs.server.Stop(1);
  EXPECT_EQ(rs.server.SendTo("after stop", 9), ERR_SOCKET_CREATE);
}

TEST(IpcServer, StopWhileIdleReturnsPromptlyAndSendersRaceSafely) {
  auto server = std::make_unique<RunningServer>();
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    while (!done) server->server.SendTo("n", 9);
  });
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  server->server.Stop(1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  done = true;
  notifier.join();
}

TEST(IpcMonitor, RegisterSendsOwnPortAndWaitsForAnswer) {
  RunningServer daemon;
  Server monitor(0, 1);  // port 0 taken as "any": the monitor writes no file
  ASSERT_EQ(monitor.Start(0), 0);
  EXPECT_EQ(Slurp(UdpPortFilePath()), "65432") << "monitor overwrote the daemon's port file";
  EXPECT_EQ(RegisterMonitor(monitor), 0);
  // No answer to wait for: a status request follows on the same socket,
  // which is kept until it is answered (or the reply wait ends).
  EXPECT_EQ(UnregisterMonitor(monitor), 0);
  for (int i = 0; i < 100 && daemon.handler.count.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(daemon.handler.count.load(), 3);
}

TEST(IpcMonitor, RegisterWithNoDaemonListeningFails) {
  Server monitor(0, 1);
  ASSERT_EQ(monitor.Start(0), 0);
  // No port file: the default port, where nothing is bound. The refusal
  // makes the socket readable too; it is not the daemon's answer.
  EXPECT_EQ(RegisterMonitor(monitor), ERR_SOCKET_READ);
}

}  // namespace
