// The real tunwarden with the channel-service stand-in: messages over the
// long-poll channel are answered by posts, notifications are posted, a bad
// or ending channel leaves the UDP channel served, and Kill ends the daemon
// promptly while the service holds the poll open.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "channel_service.h"
#include "ipc.h"
#include "tunwarden_proc.h"

namespace {

using namespace Corvane::IPC;
using namespace std::chrono_literals;
using vtest::ChannelService;

Json::Value AskStatusOverUdp() {
  Client c;
  std::string reply;
  Json::Value v;
  if (c.Open() == 0 && c.Request(R"({"sender":"probe","data":{"action":8}})", reply) == 0)
    (void)ParseMessage(reply, v);  // unparsable stays null, which the callers check
  return v;
}

bool SendOverUdp(const std::string& text) {
  Client c;
  return c.Open() == 0 && c.SendHeld(text) == 0;
}

// Posts whose body parses, in arrival order.
std::vector<Json::Value> PostedMessages(const ChannelService& svc) {
  std::vector<Json::Value> out;
  for (const auto& p : svc.Posts()) {
    Json::Value v;
    if (ParseMessage(p.body, v)) out.push_back(v);
  }
  return out;
}

bool Posted(const ChannelService& svc, const std::function<bool(const Json::Value&)>& pred) {
  return svc.WaitUntil([&] {
    for (const auto& v : PostedMessages(svc))
      if (pred(v)) return true;
    return false;
  });
}

class LongPollDaemon : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)vtest::WaitExit(pid_);
    }
  }
  bool Start(const ChannelService& svc) {
    pid_ = vtest::StartDaemon(nullptr, {"--longpoll-port=" + std::to_string(svc.port())});
    return pid_ > 0;
  }
  pid_t pid_ = -1;
};

TEST_F(LongPollDaemon, AnswersStatusAndPostsNotificationsOverTheChannel) {
  ChannelService svc;
  ASSERT_TRUE(Start(svc));
  ASSERT_TRUE(svc.WaitUntil([&] { return svc.Holding(); })) << "the daemon never polled";
  EXPECT_EQ(svc.Gets()[0].request_line, "GET /channel/vpn?sender=daemon HTTP/1.1");

  svc.Push(ChannelService::Http(R"({"error":0,"sender":"web","data":{"action":8}})"));
  ASSERT_TRUE(Posted(svc, [](const Json::Value& v) { return v["message"] == "vpn current status"; }));
  Json::Value status;
  for (const auto& v : PostedMessages(svc))
    if (v["message"] == "vpn current status") status = v;
  EXPECT_EQ(status["data"]["action"], 8);
  EXPECT_EQ(status["data"]["status"], 0);
  EXPECT_EQ(status["sender"], "daemon");
  EXPECT_EQ(status["receiver"], "web");
  for (const auto& p : svc.Posts()) EXPECT_EQ(p.content_length, static_cast<long long>(p.body.size()));

  // A notification raised by a UDP message is posted on the channel too.
  ASSERT_TRUE(svc.WaitUntil([&] { return svc.Gets().size() == 2 && svc.Holding(); }));
  EXPECT_EQ(svc.Gets()[1].conn, svc.Gets()[0].conn);
  ASSERT_TRUE(SendOverUdp(R"({"sender":"probe","data":{"action":7}})"));
  EXPECT_TRUE(Posted(svc, [](const Json::Value& v) { return v["data"]["action"] == 10; }));
}

// Bad answers and Kill end the poll loop only: the daemon stays up and keeps
// answering on its UDP channel.
TEST_F(LongPollDaemon, AnEndedPollLoopLeavesTheUdpChannelServed) {
  const std::string cases[] = {
      ChannelService::HttpOfSize(1024, R"({"data":{"action":8}})"),
      "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n{}",
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n{}",
      ChannelService::Http(R"({"sender":"web","data":{"action":4}})"),
  };
  for (const std::string& answer : cases) {
    SCOPED_TRACE(answer.substr(0, 60));
    ChannelService svc;
    ASSERT_TRUE(Start(svc));
    ASSERT_TRUE(svc.WaitUntil([&] { return svc.Holding(); }));
    svc.Push(answer);
    ASSERT_TRUE(svc.WaitUntil([&] { return svc.ClosedPolls() == 1; })) << "the poll loop did not end";
    EXPECT_EQ(svc.Gets().size(), 1u);
    const Json::Value v = AskStatusOverUdp();
    EXPECT_EQ(v["message"], "vpn current status");
    EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the daemon ended";
    // Posting stays on after a loop that ended later.
    ASSERT_TRUE(SendOverUdp(R"({"sender":"probe","data":{"action":7}})"));
    EXPECT_TRUE(Posted(svc, [](const Json::Value& p) { return p["data"]["action"] == 10; }));
    ASSERT_TRUE(SendOverUdp(R"({"data":{"action":4}})"));
    const int st = vtest::WaitExit(pid_);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    pid_ = -1;
  }
}

TEST_F(LongPollDaemon, ServiceAbsentAtStartMeansNoPostsEver) {
  ChannelService svc(/*listen_now=*/false);
  ASSERT_TRUE(Start(svc));
  std::this_thread::sleep_for(300ms);  // the poll thread's connect fails
  ASSERT_TRUE(svc.Listen());
  ASSERT_TRUE(SendOverUdp(R"({"sender":"probe","data":{"action":7}})"));
  EXPECT_EQ(AskStatusOverUdp()["message"], "vpn current status");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(svc.Connections(), 0);
  EXPECT_TRUE(svc.Posts().empty());
}

// Kill over UDP while the service holds the poll open: the daemon wakes its
// poll thread and ends at once, not when the service lets go.
TEST_F(LongPollDaemon, KillEndsTheDaemonWhileThePollIsHeld) {
  ChannelService svc;
  ASSERT_TRUE(Start(svc));
  ASSERT_TRUE(svc.WaitUntil([&] { return svc.Holding(); }));
  const auto start = std::chrono::steady_clock::now();
  // The socket stays open while the daemon reads the Kill (it tells the
  // sender by it); no answer comes to wait for.
  Client kill_client;
  ASSERT_EQ(kill_client.Open(), 0);
  ASSERT_EQ(kill_client.Send(R"({"data":{"action":4}})"), 0);
  const int st = vtest::WaitExit(pid_, 3000ms);
  ASSERT_NE(st, -1) << "the daemon hangs on the held poll";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(svc.WaitUntil([&] { return svc.ClosedPolls() == 1; }, 1000ms));
  pid_ = -1;
}

}  // namespace
