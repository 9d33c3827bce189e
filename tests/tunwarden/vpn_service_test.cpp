// VpnService's handling of the actions it serves, driven over real loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc.h"
#include "log.h"
#include "vpn_errors.h"
#include "vpn_service.h"

namespace {

using namespace Corvane::IPC;
using namespace std::chrono_literals;
using tunwarden::VpnService;

// Each test gets its own VpnService on the default port that dispatches incoming messages to
// itself; the tests drive it both over a real Client connection and by calling Dispatch and
// OnMessage directly.
class VpnServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The assertions take 0 from Start and a false result from Run as success; SetHandler must
    // follow Start and precede Run so the first message received already has a handler.
    ASSERT_EQ(service.Start(0), 0);
    service.SetHandler(&service);
    ASSERT_FALSE(service.Run());
  }
  // Stopping here ends the service's run loop after every test, so the next test's SetUp can start
  // on the same default port.
  void TearDown() override { service.Stop(1); }

  // Sends and returns the reply ("" when none came within the wait).
  // Waits long where an answer is expected, briefly where none may come.
  static std::string Ask(const std::string& text, std::chrono::milliseconds wait = 2000ms) {
    // The reply wait is a static setting shared by every Client, so it is set before the Client is
    // made and put back to 2000ms after the request, or a short wait would leak into later Asks.
    Client::SetReplyWaitForTest(wait);
    Client c;
    std::string reply;
    // A failed open, a failed request and a missing reply all come back as "", so callers cannot
    // tell a refused message from a lost one and treat "" as no answer.
    if (c.Open() != 0 || c.Request(text, reply) != 0) reply.clear();
    Client::SetReplyWaitForTest(2000ms);
    return reply;
  }
  // The port text is spliced into the JSON as it stands, so callers can pass a number, a quoted
  // string, null or an array; action 2 registers a port and action 3 unregisters it.
  static std::string Register(int action, const std::string& port, std::chrono::milliseconds wait = 2000ms) {
    return Ask(
        R"({"error":0,"message":"m","data":{"action":)" + std::to_string(action) + R"(,"port":)" + port + "}}",
        wait);
  }
  // UnRegister has no reply: follow it with a status request so the port list
  // is read only after it was handled.
  void Sync() { ASSERT_NE(Ask(R"({"data":{"action":8}})"), ""); }

  // Constructed before SetUp runs, with the default port the Client connects to.
  VpnService service{kDefaultPort, 0};
};

TEST_F(VpnServiceTest, RegisterKeepsOneEntryPerPortAndUnregisterRemovesOnlyKnownOnes) {
  // A successful registration is answered with the register message, the action echoed, error 0
  // and no sender field.
  std::string reply = Register(2, "40001");
  Json::Value v;
  ASSERT_TRUE(ParseMessage(reply, v));
  EXPECT_EQ(v["message"], "register success");
  EXPECT_EQ(v["data"]["action"], 2);
  EXPECT_EQ(v["error"], 0);
  EXPECT_FALSE(v.isMember("sender"));

  // Registering 40001 twice is answered both times, yet the port list keeps a single entry, and
  // ports stay in registration order.
  EXPECT_NE(Register(2, "40001"), "");
  EXPECT_NE(Register(2, "40002"), "");
  EXPECT_EQ(service.MonitorPorts(), (std::vector<std::uint16_t>{40001, 40002}));

  // Unregistering a port that was never registered gets no reply (hence the short 300ms wait) and
  // leaves the list as it was.
  EXPECT_EQ(Register(3, "40009", 300ms), "");
  Sync();
  EXPECT_EQ(service.MonitorPorts(), (std::vector<std::uint16_t>{40001, 40002}));
  // Only the named port goes; 40002 stays.
  Register(3, "40001", 300ms);
  Sync();
  EXPECT_EQ(service.MonitorPorts(), (std::vector<std::uint16_t>{40002}));
}

TEST_F(VpnServiceTest, RegisterRefusesPortsThatAreNotPorts) {
  // Zero, a negative number, one above 65535, a quoted string, a fraction, null and an array are
  // each refused without a reply.
  for (const char* port : {"0", "-1", "70000", "\"40001\"", "4.5", "null", "[]"}) {
    EXPECT_EQ(Register(2, port, 300ms), "") << port;
  }
  EXPECT_TRUE(service.MonitorPorts().empty());
}

TEST_F(VpnServiceTest, StatusReplyNamesTheRequesterAsReceiver) {
  // Site name and host set here show up under data.site in the status reply.
  service.SetSite("office", "gw.example");
  Json::Value v;
  // A string sender is echoed back as receiver, and the reply always names itself as the sender.
  ASSERT_TRUE(ParseMessage(Ask(R"({"sender":"ui-7","data":{"action":8}})", 2000ms), v));
  EXPECT_EQ(v["receiver"], "ui-7");
  EXPECT_EQ(v["sender"], "daemon");
  EXPECT_EQ(v["data"]["site"]["name"], "office");
  EXPECT_EQ(v["data"]["site"]["host"], "gw.example");

  // With no sender, or a sender that is not a string, the receiver is left null.
  ASSERT_TRUE(ParseMessage(Ask(R"({"data":{"action":8}})", 2000ms), v));
  EXPECT_TRUE(v["receiver"].isNull());
  ASSERT_TRUE(ParseMessage(Ask(R"({"sender":{"x":1},"data":{"action":8}})", 2000ms), v));
  EXPECT_TRUE(v["receiver"].isNull());
}

// Only action 4 (Kill, per WhatIsLogged) returns 2; unknown actions, action 0, a message without
// data, a site that is not an object and every log-level request, accepted or not, return 1.
TEST_F(VpnServiceTest, DispatchResults) {
  Origin none;
  none.kind = Origin::Kind::LongPoll;  // replies go nowhere here
  struct Case {
    const char* msg;
    int want;
  } cases[] = {
      {R"({"data":{"action":4}})", 2},
      {R"({"data":{"action":99}})", 1},
      {R"({"data":{"action":0}})", 1},
      {R"({"error":0})", 1},
      {R"({"data":{"action":6,"site":"oops"}})", 1},
      {R"({"data":{"action":11,"log":{"level":9}}})", 1},
      {R"({"data":{"action":11,"log":{"level":0}}})", 1},
  };
  for (const Case& c : cases) {
    Json::Value v;
    ASSERT_TRUE(ParseMessage(c.msg, v));
    EXPECT_EQ(service.Dispatch(v, none), c.want) << c.msg;
  }
  // Values that are not objects at all take the same path as a message without data.
  EXPECT_EQ(service.Dispatch(Json::Value("text"), none), 1);
  EXPECT_EQ(service.Dispatch(Json::Value(), none), 1);
}

// Lines the service itself logs (other units' lines are left out).
std::mutex g_lines_mutex;
// Guarded by g_lines_mutex in both CatchLine and TakeLines.
std::vector<std::string> g_lines;
void CatchLine(int, const char* line) {
  // The filter relies on each logged line carrying its source file name.
  if (!std::strstr(line, "vpn_service.cpp")) return;
  std::lock_guard<std::mutex> lk(g_lines_mutex);
  g_lines.emplace_back(line);
}
std::vector<std::string> TakeLines() {
  std::lock_guard<std::mutex> lk(g_lines_mutex);
  // Swapping in an empty vector returns the collected lines and clears them under one lock, so
  // each case sees only the lines it caused.
  return std::exchange(g_lines, {});
}

TEST_F(VpnServiceTest, WhatIsLogged) {
  // The callback is installed for this test only and removed at the end, so other tests never
  // write into g_lines.
  log_set_line_callback(CatchLine);
  Origin none;
  none.kind = Origin::Kind::LongPoll;
  struct Case {
    const char* msg;
    const char* line;  // expected ending of the one line logged; nullptr: no line
  } cases[] = {
      {R"({"error":0,"message":"no data"})", nullptr},
      {R"({"data":null})", nullptr},
      {R"({"data":{"action":99}})", "unknown message type [99].\n"},
      {R"({"data":{"action":10}})", "unknown message type [10].\n"},
      {R"({"data":{"action":4}})", "tunwarden receive ipc message: Kill\n"},
      {R"({"data":{"action":11,"log":{"level":7}}})", "invalid log level [7] was received.\n"},
      {R"({"data":{"action":3,"port":5}})", "tunwarden receive ipc message: UnRegister, port: 5\n"},
  };
  for (const Case& c : cases) {
    Json::Value v;
    ASSERT_TRUE(ParseMessage(c.msg, v));
    service.Dispatch(v, none);
    std::vector<std::string> lines = TakeLines();
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << c.msg << " logged " << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.msg;
    const std::string want = c.line;
    // Compares the line's ending with the expected text; the min keeps substr in range when the
    // line is shorter than the expected ending, e.g. a 5-character line against a 30-character
    // ending compares the whole line and fails plainly.
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), want.size())), want);
  }
  // OnMessage parses the text first; text that is not JSON is logged once and never reaches
  // Dispatch.
  service.OnMessage("not json", none);
  std::vector<std::string> lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to parse msg [not json]"), std::string::npos);

  // A debug line shows only after the level is lowered to 0.
  Json::Value v;
  ASSERT_TRUE(ParseMessage(R"({"data":{"action":11,"log":{"level":0}}})", v));
  // The test relies on level 1 being in force at the start; the level is put back to 1 before the
  // callback is removed.
  EXPECT_EQ(log_get_level(), 1);
  service.Dispatch(v, none);
  EXPECT_EQ(log_get_level(), 0);
  varlo_vpn_set_log_level(1, 0);
  log_set_line_callback(nullptr);
}

// A level outside 0..3 is refused with its log line and leaves the level as
// it was, whatever the level was.
TEST_F(VpnServiceTest, SetLogLevelOutsideZeroToThreeLeavesTheLevel) {
  log_set_line_callback(CatchLine);
  Origin none;
  none.kind = Origin::Kind::LongPoll;
  // Starts every run from level 1 so the table's before and after values hold.
  varlo_vpn_set_log_level(1, 0);
  struct Case {
    const char* level;
    int after;
    const char* refused;  // the error line's ending; nullptr: accepted
  } cases[] = {
      {"4", 1, "invalid log level [4] was received.\n"},
      {"-1", 1, "invalid log level [-1] was received.\n"},
      // Cut to 32 bits this would read as 2.
      {"4294967298", 1, "invalid log level [2147483647] was received.\n"},
      {"2", 2, nullptr},
      {"4", 2, "invalid log level [4] was received.\n"},
      {"-1", 2, "invalid log level [-1] was received.\n"},
      {"3", 3, nullptr},
  };
  // Drops any line the level reset above may have produced before the cases start.
  TakeLines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const int before = log_get_level();
    Json::Value v;
    ASSERT_TRUE(ParseMessage(std::string(R"({"data":{"action":11,"log":{"level":)") + c.level + "}}}", v));
    // Dispatch gives 1 for every level request, so only the level and the log line show whether it
    // was accepted.
    EXPECT_EQ(service.Dispatch(v, none), 1);
    EXPECT_EQ(log_get_level(), c.after);
    std::vector<std::string> lines = TakeLines();
    if (!c.refused) {
      // Accepted rows are ordered so each changes the level (1 to 2, then 2 to 3), proving the
      // change happened.
      EXPECT_NE(c.after, before);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const std::string want = c.refused;
    // Same bounded suffix check as in WhatIsLogged; the row with 4294967298 (2^32 + 2, whose low
    // 32 bits read 2) is logged as 2147483647, the largest int, and leaves the level at 1 instead
    // of setting 2.
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), want.size())), want);
  }
  varlo_vpn_set_log_level(1, 0);
  log_set_line_callback(nullptr);
}

// A message that is not JSON is logged on one line whatever it holds.
TEST_F(VpnServiceTest, UnparsableMessageIsLoggedOnOneLine) {
  // Newline, carriage return, escape, bell and NUL are written as \x followed by two lowercase hex
  // digits, and text past 512 characters is cut with "..." appended, so 600 z's log as 512 z's and
  // the dots.
  log_set_line_callback(CatchLine);
  Origin none;
  none.kind = Origin::Kind::LongPoll;
  struct Case {
    std::string msg, logged;
  } cases[] = {
      {"x\n[2026-01-01 00:00:00] forged entry", "x\\x0a[2026-01-01 00:00:00] forged entry"},
      {"\x1b]0;title\x07\r", "\\x1b]0;title\\x07\\x0d"},
      {std::string("a\0b", 3), "a\\x00b"},
      {std::string(600, 'z'), std::string(512, 'z') + "..."},
  };
  TakeLines();
  for (const Case& c : cases) {
    service.OnMessage(c.msg, none);
    std::vector<std::string> lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u) << c.logged;
    EXPECT_NE(lines[0].find("failed to parse msg [" + c.logged + "]\n"), std::string::npos) << lines[0];
    // The search set is built with an explicit length of 4 so the NUL is part of it.
    EXPECT_EQ(lines[0].find_first_of(std::string("\r\x1b\x07\0", 4)), std::string::npos) << lines[0];
    // The only newline is the one ending the line.
    EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << lines[0];
  }
  log_set_line_callback(nullptr);
}

TEST_F(VpnServiceTest, NotificationsReachEveryRegisteredPort) {
  // Two servers on ports chosen at start; RegisterMonitor is expected to give the service their
  // ports, which the size check confirms.
  Server monitor_a(0, 1), monitor_b(0, 1);
  ASSERT_EQ(monitor_a.Start(0), 0);
  ASSERT_EQ(monitor_b.Start(0), 0);
  ASSERT_EQ(RegisterMonitor(monitor_a), 0);
  ASSERT_EQ(RegisterMonitor(monitor_b), 0);
  ASSERT_EQ(service.MonitorPorts().size(), 2u);

  struct Catch : IMsgHandler {
    // Atomic because the servers' handlers increment it while the test thread polls it.
    std::atomic<int> got{0};
    int OnMessage(std::string_view msg, const Origin&) override {
      if (msg == "note") ++got;
      return 1;
    }
  } ca, cb;
  monitor_a.SetHandler(&ca);
  monitor_b.SetHandler(&cb);
  ASSERT_FALSE(monitor_a.Run());
  ASSERT_FALSE(monitor_b.Run());
  service.NotifyClients("note");
  // Polls at most 100 times 10ms, about one second, stopping once both servers have the note.
  for (int i = 0; i < 100 && (ca.got == 0 || cb.got == 0); ++i) std::this_thread::sleep_for(10ms);
  // Exactly one each: the note went once to each registered port.
  EXPECT_EQ(ca.got.load(), 1);
  EXPECT_EQ(cb.got.load(), 1);
}

}  // namespace

namespace {

// Actions that may wait for the tunnel run on the action thread, in arrival
// order: while a stop waits there (here: until released), status requests
// are answered at once, and the queue behind it is bounded.
TEST_F(VpnServiceTest, WaitingActionsLeaveTheChannelAnswering) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> ran;
  // Stop (action 7) blocks until release is set or 20 seconds pass; every action is recorded only
  // after that wait, so ran shows the order actions left the queue.
  service.SetActionHandler([&](int action, const Json::Value&, const Json::Value&) {
    std::unique_lock<std::mutex> lk(m);
    if (action == static_cast<int>(Action::VpnStop)) cv.wait_for(lk, 20s, [&] { return release; });
    ran.push_back(action);
    return Json::Value();
  });
  // Without the action thread, Dispatch would have nowhere to queue the stop and start.
  ASSERT_TRUE(service.StartActionThread());
  Client c;
  ASSERT_EQ(c.Open(), 0);
  // Send does not wait for a reply, so the stop and the start are queued without blocking the
  // test.
  ASSERT_EQ(c.Send(R"({"data":{"action":7}})"), 0);
  ASSERT_EQ(c.Send(R"({"data":{"action":6}})"), 0);
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Each status request must come back well within 500ms even though the stop is still blocked.
    EXPECT_NE(Ask(R"({"data":{"action":8}})", 1000ms), "") << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << i;
  }
  // More than the queue holds: the excess is dropped, the channel answers.
  for (std::size_t i = 0; i < VpnService::kMaxQueuedActions + 10; ++i)
    ASSERT_EQ(c.Send(R"({"data":{"action":25}})"), 0);
  // Sending kMaxQueuedActions + 10 more behind the start overfills the queue by 11, since the
  // start already takes one place; the excess is dropped and a status request still gets an
  // answer.
  EXPECT_NE(Ask(R"({"data":{"action":8}})", 1000ms), "");
  {
    std::lock_guard<std::mutex> lk(m);
    // Nothing ran yet: the stop is still waiting and everything else is queued behind it.
    EXPECT_TRUE(ran.empty());
    release = true;
  }
  cv.notify_all();
  service.DrainActionsForTest();
  std::lock_guard<std::mutex> lk(m);
  // The stop was taken off the queue before it blocked, so it is counted apart from the
  // kMaxQueuedActions entries the queue held, of which the start came first.
  ASSERT_EQ(ran.size(), 1 + VpnService::kMaxQueuedActions);  // the stop, then what the queue held
  EXPECT_EQ(ran[0], 7);
  EXPECT_EQ(ran[1], 6);
}

}  // namespace
