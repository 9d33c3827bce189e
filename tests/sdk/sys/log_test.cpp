// Log facility: line layout, option word, sinks, threshold and the cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"

namespace {

// Captured lines are kept in globals because the callback is a plain function pointer; g_mu guards
// them against logging from other threads.
std::mutex g_mu;
std::vector<std::pair<int, std::string>> g_lines;

// Line callback for the logger: records the level and the fully formatted line.
void capture(int level, const char* line) {
  std::lock_guard<std::mutex> g(g_mu);
  g_lines.emplace_back(level, line);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  // Resets the logger before clearing the captures, so every test starts from the default INFO
  // threshold with no sinks or options.
  void SetUp() override {
    log_reset_for_test();
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.clear();
  }
  // Resetting again keeps open files, descriptors and the callback from leaking into the next
  // test.
  void TearDown() override { log_reset_for_test(); }
  // Returns a copy taken under the lock, so the caller can inspect it without holding g_mu.
  std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_lines;
  }
};

TEST_F(LogTest, LineLayoutWithTimestamp) {
  log_set_line_callback(capture);
  varlo_vpn_set_log_opt(LOG_OPT_TIMESTAMP, nullptr);
  logprint(LOG_LVL_WARNING, "unit.cpp", 42, "hello %d", 7);
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].first, LOG_LVL_WARNING);
  // "%F %T" ".%ld " then "%-9s" tag, "P-%u, T-%u ", "%s:%u ", "<%s> ", message.
  const std::string& line = l[0].second;
  // The %n stores how many characters the timestamp part used, including the blanks the trailing
  // space in the format swallows; %n is not counted in sscanf's result, hence 7.
  int y, mo, d, h, mi, sec, n = 0;
  long ms;
  ASSERT_EQ(sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%ld %n", &y, &mo, &d, &h, &mi, &sec, &ms, &n), 7)
      << line;
  // Character 10 is the blank between the ten-character date YYYY-MM-DD and the time.
  EXPECT_EQ(line[10], ' ');
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);
  // After the timestamp comes the level tag, process and thread ids, file:line, the bracketed name
  // and the message, with a newline added because the message has none.
  std::string want = "(WARNING): P-" + std::to_string(getpid()) + ", T-" + std::to_string(gettid()) +
                     " unit.cpp:42 <test_sdk_sys> hello 7\n";
  EXPECT_EQ(line.substr(static_cast<size_t>(n)), want);
  EXPECT_EQ(line[static_cast<size_t>(n) - 1], ' ');
  EXPECT_NE(line[static_cast<size_t>(n) - 2], ' ');  // exactly one blank after the milliseconds
}

// Level 7 is none of the four named levels and must come out with the INFO tag; INFO is the only
// shown tag short enough to get a second pad blank.
TEST_F(LogTest, TagsArePaddedAndUnknownLevelsAreInfo) {
  log_set_line_callback(capture);
  // The threshold is lowered to DEBUG so all five calls pass the filter; the second argument is
  // the stack debug flag word, left at 0.
  varlo_vpn_set_log_level(LOG_LVL_DEBUG, 0);
  struct {
    int level;
    const char* prefix;
  } cases[] = {{LOG_LVL_DEBUG, "(DEBUG): P-"},
               {LOG_LVL_INFO, "(INFO):  P-"},  // padded to 9
               {LOG_LVL_WARNING, "(WARNING): P-"},
               {LOG_LVL_ERROR, "(ERROR): P-"},
               {7, "(INFO):  P-"}};
  for (auto c : cases) logprint(c.level, "f.cpp", 1, "x\n");
  auto l = lines();
  ASSERT_EQ(l.size(), std::size(cases));
  for (size_t i = 0; i < l.size(); ++i) {
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(l[i].second.rfind(cases[i].prefix, 0), 0u) << l[i].second;
    // A message that ends with a newline gets no second one.
    EXPECT_EQ(l[i].second.substr(l[i].second.size() - 3), " x\n");
  }
}

// The default threshold INFO drops DEBUG; after raising it to ERROR, WARNING is dropped too, and
// the flag word 0x5 is stored and read back unchanged.
TEST_F(LogTest, ThresholdFilters) {
  log_set_line_callback(capture);
  EXPECT_EQ(log_get_level(), LOG_LVL_INFO);  // default threshold
  logprint(LOG_LVL_DEBUG, "f.cpp", 1, "dropped");
  logprint(LOG_LVL_INFO, "f.cpp", 2, "kept");
  varlo_vpn_set_log_level(LOG_LVL_ERROR, 0x5);
  EXPECT_EQ(log_get_stack_debug_flags(), 0x5u);
  logprint(LOG_LVL_WARNING, "f.cpp", 3, "dropped");
  logprint(LOG_LVL_ERROR, "f.cpp", 4, "kept");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  // The line numbers 2 and 4 show which two calls got through.
  EXPECT_NE(l[0].second.find("f.cpp:2 "), std::string::npos);
  EXPECT_NE(l[1].second.find("f.cpp:4 "), std::string::npos);
}

// The 6000-byte message is cut so the line holds LOG_LINE_MAX characters plus the newline, and the
// last kept character is still message text.
TEST_F(LogTest, LongLineIsCutAt4093) {
  log_set_line_callback(capture);
  std::string big(6000, 'x');
  logprint(LOG_LVL_INFO, "f.cpp", 1, "%s", big.c_str());
  {
    // A message that lands exactly on the limit keeps all of it.
    logprint(LOG_LVL_INFO, "f.cpp", 1, "%s", "");  // formats to nothing: not written
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    // The first 'x' marks where the message starts, so prefix is the length of everything before
    // it; with the 4093 of the test name and a prefix of, say, 60, msg is 4033 bytes and the line
    // is exactly 4093 characters plus the newline.
    size_t prefix = l[0].second.find('x');
    std::string msg(LOG_LINE_MAX - prefix, 'y');
    logprint(LOG_LVL_INFO, "f.cpp", 1, "%s", msg.c_str());
  }
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].second.size(), static_cast<size_t>(LOG_LINE_MAX) + 1);
  EXPECT_EQ(l[0].second.back(), '\n');
  EXPECT_EQ(l[0].second[LOG_LINE_MAX - 1], 'x');
  EXPECT_EQ(l[1].second.size(), static_cast<size_t>(LOG_LINE_MAX) + 1);
  EXPECT_EQ(l[1].second[LOG_LINE_MAX - 1], 'y');
}

// No line callback is set here, so the file is the only possible sink.
TEST_F(LogTest, NothingWrittenWithoutOptions) {
  char path[] = "/tmp/logtestXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // No option yet: the file is not even opened.
  logprint(LOG_LVL_ERROR, "f.cpp", 1, "early");
  // For LOG_OPT_FILE the second argument is the path to open.
  varlo_vpn_set_log_opt(LOG_OPT_FILE, path);
  logprint(LOG_LVL_ERROR, "f.cpp", 2, "late");
  std::string s = slurp(path);
  EXPECT_EQ(s.find("early"), std::string::npos);
  EXPECT_NE(s.find("f.cpp:2 <test_sdk_sys> late\n"), std::string::npos);
  // Without the timestamp option a line starts with the tag.
  EXPECT_EQ(s.rfind("(ERROR): P-", 0), 0u);
  unlink(path);
}

// Switching to a second path sends later lines there only; the first file keeps what it had, and
// the second file's earlier contents stay in front.
TEST_F(LogTest, FileSwitchKeepsDescriptorAndAppends) {
  char p1[] = "/tmp/logaXXXXXX";
  char p2[] = "/tmp/logbXXXXXX";
  int f1 = mkstemp(p1), f2 = mkstemp(p2);
  ASSERT_GE(f1, 0);
  ASSERT_GE(f2, 0);
  close(f1);
  ASSERT_EQ(write(f2, "old\n", 4), 4);
  close(f2);
  varlo_vpn_set_log_opt(LOG_OPT_FILE | LOG_OPT_TIMESTAMP, p1);
  LOGI("one");
  varlo_vpn_set_log_opt(LOG_OPT_FILE | LOG_OPT_TIMESTAMP, p2);
  LOGI("two");
  std::string a = slurp(p1), b = slurp(p2);
  EXPECT_NE(a.find("one\n"), std::string::npos);
  EXPECT_EQ(a.find("two"), std::string::npos);
  EXPECT_EQ(b.rfind("old\n", 0), 0u);  // appended, not truncated
  EXPECT_NE(b.find("two\n"), std::string::npos);

  // A failed open leaves no descriptor: lines go nowhere, nothing breaks.
  testing::internal::CaptureStdout();
  // The open fails with ENOENT, reported on stdout as error 2; afterwards lines reach neither the
  // new path nor the previous file p2.
  varlo_vpn_set_log_opt(LOG_OPT_FILE, "/nonexistent-dir/x.log");
  LOGI("three");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "varlo_vpn_set_log_opt, failed to open log file, error 2\n");
  EXPECT_EQ(slurp(p2).find("three"), std::string::npos);
  unlink(p1);
  unlink(p2);
}

// With umask 0 only the logger's own creation mode decides the permissions; others must not have
// write access.
TEST_F(LogTest, CreatedFileIsNotWorldWritable) {
  std::string path = "/tmp/logperm-" + std::to_string(getpid());
  // The umask is restored right after the call, before any assertion can leave the test.
  mode_t old = umask(0);
  varlo_vpn_set_log_opt(LOG_OPT_FILE, path.c_str());
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
  unlink(path.c_str());
}

// With LOG_OPT_FD the second argument carries a descriptor number cast to a pointer, not a path.
TEST_F(LogTest, HandedDescriptorAndStdout) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  varlo_vpn_set_log_opt(LOG_OPT_FD | LOG_OPT_FILE, reinterpret_cast<const char*>(static_cast<intptr_t>(p[1])));
  testing::internal::CaptureStdout();
  // The second call adds stdout; the pipe must still receive the line, and the bytes on both sinks
  // must be identical.
  varlo_vpn_set_log_opt(LOG_OPT_STDOUT, nullptr);
  LOGE("both %s", "sinks");
  std::string out = testing::internal::GetCapturedStdout();
  char buf[512] = {};
  // One read is enough: a single short line fits in the pipe, and the buffer keeps a byte spare.
  ssize_t n = read(p[0], buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), out);
  // LOGE supplies the calling file's name without the caller passing it.
  EXPECT_NE(out.find("log_test.cpp:"), std::string::npos);
  EXPECT_NE(out.find("both sinks\n"), std::string::npos);
  log_reset_for_test();  // closes the adopted descriptor
  close(p[0]);
}

// A message that formats to nothing writes no line to the callback but reports the vsnprintf
// result on stdout.
TEST_F(LogTest, EmptyMessageReportsOnStdout) {
  log_set_line_callback(capture);
  testing::internal::CaptureStdout();
  logprint(LOG_LVL_INFO, "f.cpp", 1, "%s", "");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("logprint: vsnprintf return 0, error ", 0), 0u) << out;
  EXPECT_TRUE(lines().empty());
}

}  // namespace
