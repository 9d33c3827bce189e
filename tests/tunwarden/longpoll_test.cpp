// The long-poll channel client against the channel-service stand-in: what
// each kind of poll answer does to the loop, waking a held poll, posting
// whole messages, and what a missing or stalled service does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel_service.h"
#include "ipc.h"
#include "longpoll.h"
#include "tunwarden.h"
#include "vpn_errors.h"

namespace {

using namespace Corvane::IPC;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps every message the poll loop hands to OnLongPollMsg. The loop calls it on its own thread
// while the test reads Msgs from the main thread, so both sides take mu_. It returns 2 for a Kill
// message and 0 for anything else; the KillEndsTheLoop case shows that 2 ends the loop after the
// message has been delivered.
class RecordingClient : public LongPollClient {
 public:
  explicit RecordingClient(std::uint16_t port) : LongPollClient("tester", port) {}
  // Stops the poll in mode 1 before mu_ and msgs_ are destroyed, so a running poll thread cannot
  // call OnLongPollMsg on a half-destroyed object.
  ~RecordingClient() override { StopPoll(1); }

  int OnLongPollMsg(const Json::Value& msg) override {
    std::lock_guard<std::mutex> lk(mu_);
    msgs_.push_back(msg);
    // A message without a "data" object or an "action" member counts as not Kill here and gets 0,
    // so the loop keeps going.
    return IntMember(ObjectMember(msg, "data"), "action") == static_cast<int>(Action::Kill) ? 2 : 0;
  }
  // Returns a copy, so the caller can index and iterate the result while the poll thread keeps
  // appending.
  std::vector<Json::Value> Msgs() const {
    std::lock_guard<std::mutex> lk(mu_);
    return msgs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Json::Value> msgs_;
};

// A well-formed second answer tagged "next". In the continuing cases, its arrival at OnLongPollMsg
// shows the loop sent another poll and read its answer.
const std::string kNext = vtest::ChannelService::Http(R"({"data":{"action":8},"tag":"next"})");

// One poll answer and what it should do. close_after makes the service close the connection after
// pushing the bytes; delivered and continues give the expected count of recorded messages and
// whether a second GET comes.
struct AnswerCase {
  const char* name;
  std::string answer;
  bool close_after;
  bool delivered;  // the answer reaches OnLongPollMsg
  bool continues;  // the next poll follows on the same connection
};

// Lets gtest print a case by its name rather than as a dump of its bytes, including the 5000-byte
// answer.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class PollAnswer : public ::testing::TestWithParam<AnswerCase> {};

// Starts polling, waits until the service is holding the first GET, and pushes the case's answer.
// It then checks either that a second poll follows on the same connection, or that the loop ends
// after exactly one GET.
TEST_P(PollAnswer, EndsOrContinuesTheLoop) {
  const AnswerCase& c = GetParam();
  ASSERT_FALSE(c.answer.empty());
  vtest::ChannelService svc;
  RecordingClient client(svc.port());
  // StartPoll returns false on success.
  ASSERT_FALSE(client.StartPoll());
  ASSERT_TRUE(svc.WaitUntil([&] { return svc.Holding(); }));
  svc.Push(c.answer, c.close_after);

  if (c.continues) {
    // kNext may only be pushed once the second GET is being held; pushed earlier, it would have no
    // poll to answer.
    ASSERT_TRUE(svc.WaitUntil([&] { return svc.Gets().size() == 2 && svc.Holding(); })) << svc.Gets().size();
    svc.Push(kNext);
    ASSERT_TRUE(svc.WaitUntil([&] { return !client.Msgs().empty() && client.Msgs().back()["tag"] == "next"; }));
    const auto gets = svc.Gets();
    EXPECT_EQ(gets[0].conn, gets[1].conn) << "the next poll must use the same connection";
    EXPECT_EQ(svc.Connections(), 1);
    EXPECT_TRUE(client.PollRunning());
  } else {
    ASSERT_TRUE(svc.WaitUntil([&] { return !client.PollRunning(); })) << "the poll loop did not end";
    EXPECT_TRUE(svc.WaitUntil([&] { return svc.ClosedPolls() == 1; }));
    EXPECT_EQ(svc.Gets().size(), 1u);
  }
  const auto msgs = client.Msgs();
  // The count is the delivered first answer plus kNext when the loop continues. For example,
  // Exactly1023Bytes gives 1+1=2, NonJsonBody gives 0+1=1, and KillEndsTheLoop gives 1+0=1.
  ASSERT_EQ(msgs.size(), (c.delivered ? 1u : 0u) + (c.continues ? 1u : 0u));
  if (c.delivered) {
    EXPECT_EQ(msgs[0]["tag"], "first");
  }
  // A loop that ended after its first connection leaves posting on.
  EXPECT_TRUE(client.Enabled());
  // The sender in the request line is the name given to the LongPollClient constructor.
  EXPECT_EQ(svc.Gets()[0].request_line, "GET /channel/vpn?sender=tester HTTP/1.1");
}

// Tagged "first" so the delivered check can tell this answer from kNext.
const std::string kFirst = R"({"data":{"action":8},"tag":"first"})";

// The size cases fix the limit: an answer built to 1023 bytes is read, one built to 1024 or more
// ends the loop unread. A body that is not JSON, an empty body, or no Content-Length at all is
// dropped but polling goes on. A bad Content-Length, a close before the end, or a header that runs
// past the limit ends the loop. ContentLengthAtSizeMax parses (see
// ContentLengthIsReadStrictlyFromTheHeader) and still ends it.
INSTANTIATE_TEST_SUITE_P(
    Answers, PollAnswer,
    ::testing::Values(
        AnswerCase{"Exactly1023Bytes", vtest::ChannelService::HttpOfSize(1023, kFirst), false, true, true},
        AnswerCase{"Exactly1024Bytes", vtest::ChannelService::HttpOfSize(1024, kFirst), false, false, false},
        AnswerCase{"Of5000Bytes", vtest::ChannelService::HttpOfSize(5000, kFirst), false, false, false},
        AnswerCase{"NonJsonBody", vtest::ChannelService::Http("this is { not json"), false, false, true},
        AnswerCase{"EmptyBody", vtest::ChannelService::Http(""), false, false, true},
        AnswerCase{"NoContentLength", "HTTP/1.1 204 No Content\r\n\r\n", false, false, true},
        AnswerCase{"NegativeContentLength", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n" + kFirst, false, false,
                   false},
        AnswerCase{"HugeContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n" + kFirst,
                   false, false, false},
        AnswerCase{"ContentLengthAtSizeMax",
                   "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n" + kFirst, true, false, false},
        AnswerCase{"ClosesMidBody", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + kFirst, true, false, false},
        AnswerCase{"ClosesMidHeader", "HTTP/1.1 200 OK\r\nContent-Len", true, false, false},
        AnswerCase{"HeaderNeverEnds", "HTTP/1.1 200 OK\r\nX: " + std::string(1100, 'a'), false, false, false},
        AnswerCase{"KillEndsTheLoop", vtest::ChannelService::Http(R"({"data":{"action":4},"tag":"first"})"), false,
                   true, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Two answers sent together: the second is not lost but read as the answer
// to the next poll.
TEST(LongPoll, BytesPastOneAnswerStartTheNext) {
  vtest::ChannelService svc;
  RecordingClient client(svc.port());
  ASSERT_FALSE(client.StartPoll());
  ASSERT_TRUE(svc.WaitUntil([&] { return svc.Holding(); }));
  // Both answers go out in one push, so they can land in a single read. The client has to keep the
  // bytes past the first answer and parse them as the answer to its next poll.
  svc.Push(vtest::ChannelService::Http(R"({"tag":"a"})") + vtest::ChannelService::Http(R"({"tag":"b"})"));
  ASSERT_TRUE(svc.WaitUntil([&] { return client.Msgs().size() == 2; }));
  EXPECT_EQ(client.Msgs()[0]["tag"], "a");
  EXPECT_EQ(client.Msgs()[1]["tag"], "b");
}

TEST(LongPoll, StopPollWakesAHeldPollWithinASecond) {
  // Both StopPoll modes are tried, 1 first, each with its own service and client.
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    auto svc = std::make_unique<vtest::ChannelService>();
    RecordingClient client(svc->port());
    ASSERT_FALSE(client.StartPoll());
    ASSERT_TRUE(svc->WaitUntil([&] { return svc->Holding(); }));
    std::this_thread::sleep_for(100ms);  // well inside the blocking read
    const auto start = Clock::now();
    std::promise<void> done;
    std::future<void> stopped = done.get_future();
    // StopPoll runs on its own thread so a hang shows up as a timeout on the future rather than
    // blocking the test itself.
    std::thread stopper([&] {
      client.StopPoll(mode);
      done.set_value();
    });
    // A StopPoll that does not wake the read fails here in two seconds;
    // dropping the service then ends the read so the test can finish.
    const bool in_time = stopped.wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "StopPoll hangs on the held poll";
    // The bound is one second even though the wait allows two; a wake-up that took between one and
    // two seconds still fails.
    EXPECT_LT(Clock::now() - start, 1s);
    if (in_time) {
      EXPECT_TRUE(svc->WaitUntil([&] { return !client.PollRunning(); }, 1000ms));
      // The client's side closing the held connection is what the service counts as a closed poll.
      EXPECT_TRUE(svc->WaitUntil([&] { return svc->ClosedPolls() == 1; }, 1000ms));
    }
    svc.reset();
    stopper.join();
  }
}

TEST(LongPoll, StopPollWithoutAThreadReturns) {
  // Port 1 and no StartPoll: neither mode may wait on a thread that was never started. The
  // destructor calls StopPoll(1) a third time.
  RecordingClient client(1);
  const auto start = Clock::now();
  client.StopPoll(1);
  client.StopPoll(0);
  EXPECT_LT(Clock::now() - start, 100ms);
}

// When the first connect fails, the loop ends and Enabled turns false. Listening later does not
// bring posting back.
TEST(LongPoll, NothingListeningAtStartTurnsPostingOffForGood) {
  vtest::ChannelService svc(/*listen_now=*/false);
  RecordingClient client(svc.port());
  ASSERT_FALSE(client.StartPoll());
  ASSERT_TRUE(svc.WaitUntil([&] { return !client.PollRunning(); }));
  EXPECT_FALSE(client.Enabled());
  ASSERT_TRUE(svc.Listen());
  // The disabled client returns 1 from Post and opens no connection, as the zero connection count
  // checks.
  EXPECT_EQ(client.Post(R"({"data":{"action":10}})"), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(svc.Connections(), 0);
  EXPECT_TRUE(svc.Posts().empty());
}

TEST(LongPoll, PostsGoOutWholeWithAMatchingContentLength) {
  vtest::ChannelService svc;
  RecordingClient client(svc.port());  // never polls: posting stays on
  // The sizes cross the 1024 boundary that limits poll answers and include one large body; posts
  // must not be cut at either point.
  const std::vector<std::size_t> sizes = {0, 2, 1023, 1024, 5000, 300000};
  for (std::size_t size : sizes) {
    // For size 2 or more, the text is braces around spaces, making exactly size bytes; size 5
    // gives "{   }". Size 0 gives the empty string.
    std::string text = size >= 2 ? "{" + std::string(size - 2, ' ') + "}" : std::string(size, ' ');
    ASSERT_EQ(client.Post(text), 0) << size;
  }
  ASSERT_TRUE(svc.WaitUntil([&] { return svc.Posts().size() == sizes.size(); }));
  for (const auto& p : svc.Posts()) {
    EXPECT_EQ(p.content_length, static_cast<long long>(p.body.size()));
    // The head is compared byte for byte, including "Host:" and "Content-Length:" written with no
    // space after the colon.
    EXPECT_EQ(p.head,
              "POST /channel/vpn HTTP/1.1\r\nContent-Type: application/json\r\nHost:127.0.0.1\r\nContent-Length:" +
                  std::to_string(p.body.size()));
  }
  std::vector<std::size_t> got;
  for (const auto& p : svc.Posts()) got.push_back(p.body.size());
  // Sorted first, so only the set of sizes is checked and not the order in which the posts
  // arrived.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, sizes);
}

TEST(LongPoll, PostToNoServiceFailsAtOnce) {
  vtest::ChannelService svc(/*listen_now=*/false);
  RecordingClient client(svc.port());
  const auto start = Clock::now();
  // With nothing listening, Post returns ERR_SOCKET_BIND in under half a second instead of
  // retrying.
  EXPECT_EQ(client.Post("{}"), ERR_SOCKET_BIND);
  EXPECT_LT(Clock::now() - start, 500ms);
}

// A service whose accept queue is full drops new connection requests; the
// post gives up after its one-second bound instead of retrying for long.
TEST(LongPoll, PostToAStalledServiceGivesUpWithinItsBound) {
  Corvane::IPC::UniqueFd lfd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(lfd.valid());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  // A backlog of 0 keeps the accept queue as short as the kernel allows.
  ASSERT_EQ(listen(lfd.get(), 0), 0);
  // Fill the queue: connects that complete, then one that no longer does.
  std::vector<Corvane::IPC::UniqueFd> fillers;
  bool stalled = false;
  // Up to eight non-blocking connects, each given 200 ms to become writable. The first one that
  // stays unwritable means the kernel has stopped completing connections to this port.
  for (int i = 0; i < 8 && !stalled; ++i) {
    Corvane::IPC::UniqueFd f(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd pf{f.get(), POLLOUT, 0};
    stalled = poll(&pf, 1, 200) == 0;
    fillers.push_back(std::move(f));
  }
  ASSERT_TRUE(stalled) << "the accept queue never filled";
  RecordingClient client(ntohs(a.sin_port));
  const auto start = Clock::now();
  EXPECT_EQ(client.Post("{}"), ERR_SOCKET_BIND);
  const auto took = Clock::now() - start;
  // The 900 ms to 2500 ms window shows the post waited for its own one-second bound and then gave
  // up, rather than failing at once or retrying for long.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
}

// A service that accepts (in the kernel) but never reads: a post that does
// not fit in the socket buffers fails within its bound instead of reporting
// a truncated body as sent.
TEST(LongPoll, PostToAServiceThatNeverReadsFails) {
  Corvane::IPC::UniqueFd lfd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(lfd.valid());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The kernel completes up to the backlog's connections, but accept is never called, so nothing
  // ever reads what the client sends.
  ASSERT_EQ(listen(lfd.get(), 4), 0);
  RecordingClient client(ntohs(a.sin_port));
  // A 64 MiB body, far beyond the socket buffers: the send has to stall, and Post must return
  // ERR_SOCKET_SEND within three seconds instead of success.
  const std::string big(64u << 20, 'x');
  const auto start = Clock::now();
  EXPECT_EQ(client.Post(big), ERR_SOCKET_SEND);
  EXPECT_LT(Clock::now() - start, 3s);
}

// One Content-Length case: the header text, whether parsing succeeds, and the value expected on
// success.
struct LengthCase {
  const char* header;
  bool ok;
  std::size_t value;
};

// The cases accept spaces before the digits and a trailing space, and take no header as success
// with 0. They refuse a sign, any other trailing character, empty digits, and any value above
// 18446744073709551615, the largest 64-bit unsigned value.
TEST(LongPoll, ContentLengthIsReadStrictlyFromTheHeader) {
  const LengthCase cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 42", true, 42},
      {"HTTP/1.1 200 OK\r\nContent-Length:42\r\nX: y", true, 42},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7 ", true, 7},
      {"HTTP/1.1 200 OK", true, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5", false, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5", false, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5x", false, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: ", false, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999", false, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615", true, 18446744073709551615ull},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616", false, 0},
  };
  for (const LengthCase& c : cases) {
    // Starting at 99 shows that a header with no Content-Length still sets the value to 0 rather
    // than leaving it as it was.
    std::size_t v = 99;
    EXPECT_EQ(ParseContentLength(c.header, v), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.header;
    }
  }
}

// The daemon's test hook that aims it at a stand-in service.
TEST(LongPoll, DaemonPortArgument) {
  // One argument list, the expected result of ParseDaemonArgs and the longpoll_port it should
  // leave.
  struct Case {
    std::vector<std::string> args;
    bool known;
    std::uint16_t port;
  };
  const Case cases[] = {
      {{}, true, 0},
      {{"--longpoll-port=40000"}, true, 40000},
      {{"--foreground", "--longpoll-port=1"}, true, 1},
      {{"--longpoll-port=65535"}, true, 65535},
      {{"--longpoll-port=0"}, false, 0},
      {{"--longpoll-port=65536"}, false, 0},
      {{"--longpoll-port=-1"}, false, 0},
      {{"--longpoll-port=12x"}, false, 0},
      {{"--longpoll-port="}, false, 0},
      {{"--longpoll-port=99999999999999999999"}, false, 0},
  };
  for (const Case& c : cases) {
    // argv[0] is the program name, as in a real command line. The const_cast is there only because
    // the parser takes char**.
    std::vector<char*> argv = {const_cast<char*>("tunwarden")};
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    tunwarden::DaemonOptions o;
    EXPECT_EQ(tunwarden::ParseDaemonArgs(static_cast<int>(argv.size()), argv.data(), o), c.known)
        << (c.args.empty() ? "" : c.args.back());
    // Valid ports run from 1 to 65535 and may follow other options. A refused value (0, 65536, a
    // sign, stray characters, empty, or overflow) leaves the port at 0, the same as giving no
    // option.
    EXPECT_EQ(o.longpoll_port, c.port) << (c.args.empty() ? "" : c.args.back());
  }
}

}  // namespace
