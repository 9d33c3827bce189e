// tunpilot at a terminal: the real program on a pseudo-terminal, logging in
// at the simulated gateway (in this process) and handing the session to a
// stand-in daemon; and the bandwidth shaper run on real TUN devices through
// a stand-in script next to a copy of the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "gw_server.h"
#include "ipc.h"
#include "l3vpn.h"
#include "scripted_proxy.h"
#include "tunwarden_proc.h"
#include "vpn_errors.h"

namespace {

using namespace Corvane::IPC;
using vtest::FakeDaemon;
using namespace std::chrono_literals;

// Copies the bytes through the stream buffer and then sets the mode; nothing is checked, so a
// missing source leaves an empty file at `to` that still gets the mode.
void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  // Closed before the mode change because the copy is executed later, and execve refuses a file
  // that is still open for writing.
  out.close();
  chmod(to.c_str(), mode);
}

// tunpilot on a pseudo-terminal.
class Pty {
 public:
  // Runs argv[0] on a new pseudo-terminal: the child's standard streams are the terminal's slave
  // side and this object keeps the master side and the child's pid. execve takes non-const char
  // pointers and leaves them unchanged, so pointing into the caller's strings is enough while the
  // vector outlives the call.
  explicit Pty(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The SDK may still hold a TLS context of a failed login when the
    // program ends; leaks are the SDK tests' business, memory errors here
    // are still ours.
    std::vector<char*> env;
    // The environment is passed on unchanged except for any ASAN_OPTIONS entry; 13 is the length
    // of "ASAN_OPTIONS=", so only that exact prefix is dropped before our own setting is added.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
    // A static array rather than a literal, because execve wants a writable char pointer and the
    // storage must stay valid until the exec.
    static char asan[] = "ASAN_OPTIONS=detect_leaks=0";
    env.push_back(asan);
    env.push_back(nullptr);
    // In the parent forkpty returns the child's pid and fills master_; in the child it returns 0
    // and the terminal is already the controlling terminal.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // execve does no PATH search, so argv[0] has to be a full path, as Args() builds it.
      execve(args[0], args.data(), env.data());
      // _exit rather than exit, so a failed exec does not run the test binary's atexit handlers or
      // flush buffers copied from the parent; 127 is the status the tests would then see.
      _exit(127);
    }
  }
  // pid_ is still positive only if Wait() never reaped the child, so a program left at a prompt is
  // killed and reaped here, not left as a zombie.
  ~Pty() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  // Reads until `text` shows up after what earlier calls found.
  bool Expect(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The search starts at mark_, so each call consumes its match: with "Input username: " shown
      // twice, a second Expect for it succeeds only on the second copy.
      auto p = seen.find(text, mark_);
      if (p != std::string::npos) {
        mark_ = p + text.size();
        return true;
      }
      // The remaining time is recomputed on every pass; ReadSome returns false when nothing
      // arrived in that time or the terminal is closed, and then Expect gives up.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
  }
  // The bytes go through the terminal's line discipline like keystrokes, so with the usual
  // settings "\x03" raises SIGINT and "\x04" ends input on an empty line.
  void Type(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size())); }
  // The terminal's echo flag, as the program set it.
  bool EchoOn() {
    // Asked through the master, which reports the settings the pair shares, so it shows what the
    // program set on its own side.
    termios t{};
    EXPECT_EQ(tcgetattr(master_, &t), 0);
    return t.c_lflag & ECHO;
  }
  // The exit code (everything read), or -1.
  int Wait(std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      ReadSome(20);
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // After the exit, output still queued in the master is drained until 50 ms pass without
        // any, so checks on `seen` also cover the program's last lines.
        while (ReadSome(50)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }
  pid_t pid() const { return pid_; }
  std::string seen;  // everything the program wrote, without carriage returns

 private:
  // One poll and at most one read of up to 1024 bytes; true only when bytes arrived. Carriage
  // returns are dropped because the terminal's default output processing turns each "\n" into
  // "\r\n", which would break the expected texts.
  bool ReadSome(int ms) {
    pollfd pf{master_, POLLIN, 0};
    if (poll(&pf, 1, ms) <= 0) return false;
    char buf[1024];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\r') seen.push_back(buf[i]);
    return true;
  }
  pid_t pid_ = -1;
  int master_ = -1;
  // Offset in `seen` just after the last text Expect matched.
  std::size_t mark_ = 0;
};

// Builds a method whose names all come from `name`; the server name gets "-server", which is what
// the password prompt shows ("multi" gives "Input password for multi-server: "). Each entry of
// `steps` becomes one extra step of that type: {8} gives a single step "step1" named "Step 1" with
// type 8.
gwsim::AaaMethod Method(const std::string& name, int type, std::vector<int> steps = {}) {
  gwsim::AaaMethod m;
  m.name = name;
  m.method_disp = name;
  m.authserver = name;
  m.server_disp = name + "-server";
  m.authtype = type;
  for (std::size_t i = 0; i < steps.size(); ++i)
    m.steps.push_back({"step" + std::to_string(i + 1), "Step " + std::to_string(i + 1), steps[i], 0});
  return m;
}

class AtTerminal : public ::testing::Test {
 protected:
  // Each test gets its own directory holding a copy of tunpilot and a shaper script beside it; the
  // script appends its argument list as one line to shaper.log in its own directory, so the log
  // records every shaper call the copy makes.
  void SetUp() override {
    char tmpl[] = "/var/tmp/prompts.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tunpilot_ = dir_ + "/tunpilot";
    CopyFile(vtest::Bin("tunpilot"), tunpilot_, 0755);
    std::ofstream(dir_ + "/shaper") << "echo \"$*\" >> \"$(dirname \"$0\")/shaper.log\"\n";
    // tunpilot counts the daemons by name: a sleeping stand-in is enough.
    CopyFile("/bin/sleep", dir_ + "/tunwarden", 0755);
    // The child execs the copy named tunwarden with the argument 60, so for up to a minute a
    // process of that name exists while the test runs.
    fake_daemon_pid_ = fork();
    if (fake_daemon_pid_ == 0) {
      const std::string bin = dir_ + "/tunwarden";
      execl(bin.c_str(), "tunwarden", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until the child has exec'd, pidof cannot see a "tunwarden".
    const std::string comm = "/proc/" + std::to_string(fake_daemon_pid_) + "/comm";
    // comm takes the name of the executed file, so it reads "tunwarden\n" only once the exec is
    // done; before that the child still carries the test binary's name.
    ASSERT_TRUE(vtest::WaitFor([&] { return vtest::ReadFile(comm) == "tunwarden\n"; }));
    // The in-process daemon starts out reporting a connected VPN, so runs that reach the start are
    // expected to end with "Vpn is connected!".
    daemon_ = std::make_unique<FakeDaemon>(VPN_CONNECTED);
  }
  // The daemon and the gateway are shut down first, then the sleeping process is killed and
  // reaped.
  void TearDown() override {
    daemon_.reset();
    if (gw_) gw_->stop();
    kill(fake_daemon_pid_, SIGKILL);
    waitpid(fake_daemon_pid_, nullptr, 0);
  }

  // The gateway: users demo/demo123 and two/pw-one/pw-two; the methods
  // given, then the follow-up pages.
  void StartGateway(std::vector<gwsim::AaaMethod> methods, std::vector<gwsim::FollowPage> pages = {},
                    bool register_devices = false) {
    // Port 0 lets the system pick a free port, which Host() reads back. The user "two" has a
    // second password for methods whose step asks for one.
    gwsim::GwConfig cfg = gwsim::default_config();
    cfg.port = 0;
    cfg.users = {{"demo", "demo123", ""}, {"two", "pw-one", "pw-two"}};
    cfg.methods = std::move(methods);
    cfg.pages = std::move(pages);
    cfg.register_devices = register_devices;
    gw_ = std::make_unique<gwsim::GwServer>(cfg);
    std::string err;
    ASSERT_TRUE(gw_->start(err)) << err;
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(gw_->port()); }
  // tunpilot always gets the gateway address with -h, ahead of the test's own options.
  std::vector<std::string> Args(std::vector<std::string> more) const {
    std::vector<std::string> a = {tunpilot_, "-h", Host()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::string ShaperLog() const { return vtest::ReadFile(dir_ + "/shaper.log"); }

  std::string dir_, tunpilot_;
  pid_t fake_daemon_pid_ = -1;
  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<gwsim::GwServer> gw_;
  // Counts requests the scripted proxy reads; atomic because the proxy handler updates it.
  std::atomic<int> proxy_requests_{0};
};

std::vector<gwsim::AaaMethod> ThreeMethods() {
  // Indexes 0 to 2 in the menu: "otp" has one step of type 8, which asks nothing more, and "multi"
  // one step of type 1, which asks a second password.
  return {Method("localdb", 0), Method("otp", 0, {8}), Method("multi", 0, {1})};
}

TEST_F(AtTerminal, ChoosesMethodTypesPasswordsWithoutEcho) {
  StartGateway(ThreeMethods());
  Pty tp(Args({}));
  ASSERT_TRUE(tp.Expect("All the methods in the site are as follows:\n\t0\tlocaldb\n\t1\totp\n\t2\tmulti\n"))
      << tp.seen;
  ASSERT_TRUE(tp.Expect("choose login method number:(0~2)")) << tp.seen;
  // 5 is outside 0~2, so the range message is printed and the menu question is asked again.
  tp.Type("5\n");
  ASSERT_TRUE(tp.Expect("Your input is 5, please make sure the value is only 0 to 2\n")) << tp.seen;
  ASSERT_TRUE(tp.Expect("choose login method number:(0~2)")) << tp.seen;
  tp.Type("2\n");
  ASSERT_TRUE(tp.Expect("you choose method: multi\nInput username: ")) << tp.seen;
  // The user name is typed with echo on; for the two passwords that follow, echo is off.
  EXPECT_TRUE(tp.EchoOn());
  tp.Type("two\n");
  ASSERT_TRUE(tp.Expect("Input password for multi-server: ")) << tp.seen;
  EXPECT_FALSE(tp.EchoOn());
  tp.Type("pw-one\n");
  ASSERT_TRUE(tp.Expect("\nInput password for step1: ")) << tp.seen;
  EXPECT_FALSE(tp.EchoOn());
  // Extra words after the second password still end in a successful login.
  tp.Type("pw-two and more words\n");
  ASSERT_TRUE(tp.Expect("login successfully!\nstarting vpn...\n")) << tp.seen;
  // Echo is back on once the prompts are over.
  EXPECT_TRUE(tp.EchoOn());
  EXPECT_EQ(tp.Wait(), 0) << tp.seen;
  EXPECT_NE(tp.seen.find("Connect successfully!\nVpn is connected!\n"), std::string::npos) << tp.seen;
  // Typed passwords never came back on the terminal; the user name did.
  EXPECT_EQ(tp.seen.find("pw-"), std::string::npos) << tp.seen;
  EXPECT_NE(tp.seen.find("two\n"), std::string::npos);
  // The whole session cookie reached the daemon.
  const std::string session = daemon_->Start()["data"]["site"]["session"].asString();
  EXPECT_NE(session.find("VOsession="), std::string::npos) << session;
}

TEST_F(AtTerminal, DeviceStepAsksOnePasswordAndBlanksEndIt) {
  StartGateway(ThreeMethods());
  Pty tp(Args({}));
  ASSERT_TRUE(tp.Expect("choose login method number:(0~2)")) << tp.seen;
  tp.Type("1\n");
  ASSERT_TRUE(tp.Expect("you choose method: otp\nInput username: ")) << tp.seen;
  tp.Type("demo\n");
  ASSERT_TRUE(tp.Expect("Input password for otp-server: ")) << tp.seen;
  tp.Type("demo123 is my password\n");
  ASSERT_TRUE(tp.Expect("login successfully!")) << tp.seen;
  EXPECT_EQ(tp.Wait(), 0) << tp.seen;
  // Searches only after the "otp-server" prompt, so any second password prompt for the type-8 step
  // would be found.
  EXPECT_EQ(tp.seen.find("Input password for", tp.seen.find("otp-server")), std::string::npos) << tp.seen;
}

TEST_F(AtTerminal, TenthWrongChoiceEndsTheLogin) {
  StartGateway(ThreeMethods());
  Pty tp(Args({}));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(tp.Expect("choose login method number:(0~2)")) << i << tp.seen;
    // Even passes type "abc" and odd passes type "5", so both kinds of wrong choice count toward
    // the ten.
    tp.Type(i % 2 ? "5\n" : "abc\n");
  }
  ASSERT_TRUE(tp.Expect("Error: please check your input !\n")) << tp.seen;
  EXPECT_EQ(tp.Wait(), ERR_LOGIN_INPUT) << tp.seen;
  EXPECT_EQ(tp.seen.find("Input username"), std::string::npos) << tp.seen;
  EXPECT_EQ(tp.seen.find("login successfully!"), std::string::npos) << tp.seen;
  // A null start shows that nothing was handed to the daemon.
  EXPECT_TRUE(daemon_->Start().isNull());
}

TEST_F(AtTerminal, SingleSmxMethodStillAsks) {
  // A single method of type 9: the SMX message is printed, yet the user name and password are
  // still asked.
  StartGateway({Method("matrix", 9)});
  Pty tp(Args({}));
  ASSERT_TRUE(tp.Expect("Error: SMX is not supported on linux!\nInput username: ")) << tp.seen;
  tp.Type("demo\n");
  ASSERT_TRUE(tp.Expect("Input password for matrix-server: ")) << tp.seen;
  EXPECT_FALSE(tp.EchoOn());
  tp.Type("demo123\n");
  // The gateway wants the matrix, not the password: asked again; the end of
  // input then ends the login.
  ASSERT_TRUE(tp.Expect("Input username: ")) << tp.seen;
  // Ctrl-D on an empty line gives the program end of input at the repeated prompt.
  tp.Type("\x04");
  EXPECT_EQ(tp.Wait(), ERR_LOGIN_INPUT) << tp.seen;
  // With an SMX method the "Only one method" line, printed for other single methods, does not
  // appear.
  EXPECT_EQ(tp.seen.find("Only one method"), std::string::npos) << tp.seen;
}

TEST_F(AtTerminal, QuietModeAsksNothingAndFails) {
  StartGateway(ThreeMethods());
  // -q with a user name but no password: nothing is asked and the run fails with the input error.
  Pty tp(Args({"-q", "-u", "demo"}));
  const int code = tp.Wait();
  EXPECT_EQ(code, ERR_LOGIN_INPUT) << tp.seen;
  for (const char* prompt : {"methods in the site", "choose login method", "Input username", "Input password"})
    EXPECT_EQ(tp.seen.find(prompt), std::string::npos) << tp.seen;
  EXPECT_EQ(tp.seen.find("login successfully!"), std::string::npos) << tp.seen;
}

// The fields are set from the arguments; `refuse` is how many times the page rejects an answer (1
// in the LDAP case gives one extra round), and every refusal shows the fixed "Password too short"
// text.
gwsim::FollowPage Page(const char* kind, const char* answer, const char* answer2 = "", const char* action = "",
                       const char* info = "", int refuse = 0) {
  gwsim::FollowPage p;
  p.kind = kind;
  p.answer = answer;
  p.answer2 = answer2;
  p.action = action;
  p.info = info;
  p.refuse = refuse;
  p.error_text = "Password too short";
  return p;
}

// Every follow-up page at the terminal: the user logs in, answers the page's
// prompts (echo off for secrets) and the session reaches the daemon.
TEST_F(AtTerminal, FollowUpPagesAnsweredAtTheTerminal) {
  // One prompt of a case: the text expected, what is typed after it, and whether echo must be on
  // at that point.
  struct Step {
    const char* expect;
    const char* type;  // null: nothing typed after it
    bool echo;
  };
  struct Case {
    const char* what;
    std::vector<gwsim::FollowPage> pages;
    bool register_devices;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"password change, typed text reaches the gateway as typed",
       {Page("passchange", "p&w+1=%")},
       false,
       {{"Input new password: ", "p&w+1=%\n", false}, {"Confirm new password: ", "p&w+1=%\n", false}}},
      {"ldap password change refused once",
       {Page("ldappasschange", "n3w-pass", "", "", "", 1)},
       false,
       {{"Input new password: ", "n3w-pass\n", false},
        {"Confirm new password: ", "n3w-pass\n", false},
        {"Password too short\nInput new password: ", "n3w-pass\n", false},
        {"Confirm new password: ", "n3w-pass\n", false}}},
      {"matrix card, confirm",
       {Page("smx", "4711", "", "CONFIRM_PASSWORD", "Matrix card")},
       false,
       {{"Matrix card\nMatrix positions: A1-B2-C3-D4\nInput matrix password: ", "4711\n", false}}},
      {"matrix card, commit",
       {Page("smx", "one", "two", "COMMIT_PASSWORD", "New matrix")},
       false,
       {{"New matrix\nInput new matrix password: ", "one\n", false},
        {"Confirm new matrix password: ", "two\n", false}}},
      {"matrix card, decide",
       {Page("smx", "", "B2D4", "DECIDE_PASSWORD", "Positions")},
       false,
       {{"Input password for position B2 D4: ", "B2D4\n", false}}},
      {"challenge",
       {Page("challenge", "rex", "", "", "Name of your first pet? ")},
       false,
       {{"Name of your first pet? ", "rex\n", true}}},
      {"sms",
       {Page("sms", "123456", "", "", "Code sent to 138****0000")},
       false,
       {{"Code sent to 138****0000\nVerification Code:", "123456\n", true}}},
      {"password then sms",
       {Page("passchange", "n3w"), Page("sms", "654321")},
       false,
       {{"Input new password: ", "n3w\n", false},
        {"Confirm new password: ", "n3w\n", false},
        {"Verification Code:", "654321\n", true}}},
      {"device registration",
       {},
       true,
       {{"Only one method: localdb\nInput username: ", "demo\n", true},
        {"Input password for localdb-server: ", "demo123\n", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a fresh gateway and a fresh terminal; the login itself is the same each
    // time, and only the follow-up steps differ.
    StartGateway({Method("localdb", 0)}, c.pages, c.register_devices);
    Pty tp(Args({}));
    ASSERT_TRUE(tp.Expect("Only one method: localdb\nInput username: ")) << tp.seen;
    tp.Type("demo\n");
    ASSERT_TRUE(tp.Expect("Input password for localdb-server: ")) << tp.seen;
    tp.Type("demo123\n");
    for (const Step& st : c.steps) {
      ASSERT_TRUE(tp.Expect(st.expect)) << tp.seen;
      // The echo state is read after the prompt appeared, so it is the state in force while the
      // answer is typed.
      EXPECT_EQ(tp.EchoOn(), st.echo) << st.expect;
      if (st.type) tp.Type(st.type);
    }
    ASSERT_TRUE(tp.Expect("login successfully!\nstarting vpn...\n")) << tp.seen;
    EXPECT_EQ(tp.Wait(), 0) << tp.seen;
    EXPECT_NE(tp.seen.find("Connect successfully!\nVpn is connected!\n"), std::string::npos) << tp.seen;
    // Secrets never came back on the terminal.
    EXPECT_EQ(tp.seen.find("p&w"), std::string::npos) << tp.seen;
    EXPECT_EQ(tp.seen.find("n3w"), std::string::npos) << tp.seen;
    const std::string session = daemon_->Start()["data"]["site"]["session"].asString();
    EXPECT_NE(session.find("VOsession="), std::string::npos) << session;
    // Exactly one completed login per case, even when a page refused an answer first.
    EXPECT_EQ(gw_->stats().logins_ok, 1u);
    gw_->stop();
    gw_.reset();
    // The gateway is dropped and the daemon replaced, so the next case's Start() and stats hold
    // only that case's run.
    daemon_ = std::make_unique<FakeDaemon>(VPN_CONNECTED);
  }
}

// The grid-card login at the terminal: -m names the grid-card method; the
// user name and password, then the grid shown and the code read off it.
TEST_F(AtTerminal, GridCardLoginAtTheTerminal) {
  // The same grid login runs once with the grid answered over HTTP/1.0 and once over HTTP/1.1.
  for (bool http10 : {false, true}) {
    SCOPED_TRACE(http10 ? "HTTP/1.0" : "HTTP/1.1");
    gwsim::GwConfig cfg = gwsim::default_config();
    cfg.port = 0;
    cfg.users = {{"demo", "demo123", ""}};
    cfg.methods = {Method("syferlock", 0)};
    cfg.grid.enabled = true;
    cfg.grid.http10 = http10;
    cfg.grid.code = "9753";
    gw_ = std::make_unique<gwsim::GwServer>(cfg);
    std::string err;
    ASSERT_TRUE(gw_->start(err)) << err;
    // -m names the method, so no menu is shown and the password prompt names no server.
    Pty tp(Args({"-m", "syferlock"}));
    ASSERT_TRUE(tp.Expect("Input username: ")) << tp.seen;
    tp.Type("demo\n");
    ASSERT_TRUE(tp.Expect("Input password: ")) << tp.seen;
    EXPECT_FALSE(tp.EchoOn());
    tp.Type("demo123\n");
    // The grid card is printed with its rows indented by a tab before the code is asked for.
    ASSERT_TRUE(tp.Expect("Grid card:\n\t")) << tp.seen;
    ASSERT_TRUE(tp.Expect("Input grid code: ")) << tp.seen;
    tp.Type("9753\n");
    ASSERT_TRUE(tp.Expect("login successfully!\nstarting vpn...\n")) << tp.seen;
    EXPECT_EQ(tp.Wait(), 0) << tp.seen;
    EXPECT_NE(tp.seen.find("Connect successfully!\nVpn is connected!\n"), std::string::npos) << tp.seen;
    // The typed grid code never appears in the output.
    EXPECT_EQ(tp.seen.find("9753"), std::string::npos) << tp.seen;
    EXPECT_EQ(gw_->stats().logins_ok, 1u);
    gw_->stop();
    gw_.reset();
    daemon_ = std::make_unique<FakeDaemon>(VPN_CONNECTED);
  }
}

// The chained sites from their files: a refused then accepted password
// change followed by an SMS code; a grid card after the password.
TEST_F(AtTerminal, ChainedSitesFromTheirFiles) {
  // Loads a site file from the source tree and overrides its port with 0; the alias is cleared
  // before the gateway starts. A failed ASSERT here only leaves the lambda.
  auto start = [&](const char* file) {
    gwsim::GwConfig cfg = gwsim::default_config();
    std::string err;
    ASSERT_TRUE(gwsim::load_config_file(std::string(VELMORA_SOURCE_DIR "/tools/gwsim/sites/") + file, cfg, err))
        << err;
    cfg.port = 0;
    cfg.alias.clear();
    gw_ = std::make_unique<gwsim::GwServer>(cfg);
    ASSERT_TRUE(gw_->start(err)) << err;
  };
  {
    start("password-sms.json");
    // User and password come from the command line, so the first prompts are those of the site's
    // follow-up pages.
    Pty tp(Args({"-u", "demo", "-p", "demo123"}));
    // The site refuses the first new password once: the pair is asked twice, with "Password too
    // short" after the first round.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(tp.Expect("Input new password: ")) << tp.seen;
      tp.Type("n3w-Pass\n");
      ASSERT_TRUE(tp.Expect("Confirm new password: ")) << tp.seen;
      tp.Type("n3w-Pass\n");
      if (i == 0) {
        ASSERT_TRUE(tp.Expect("Password too short\n")) << tp.seen;
      }
    }
    ASSERT_TRUE(tp.Expect("Code sent to 138****0000\nVerification Code:")) << tp.seen;
    tp.Type("123456\n");
    EXPECT_EQ(tp.Wait(), 0) << tp.seen;
    EXPECT_NE(tp.seen.find("Vpn is connected!"), std::string::npos) << tp.seen;
    gw_->stop();
    gw_.reset();
  }
  // A fresh daemon, so the grid site's run is not mixed with the first one's start.
  daemon_ = std::make_unique<FakeDaemon>(VPN_CONNECTED);
  {
    start("grid.json");
    // Even with -u given, the grid method still asks for the user name at the terminal.
    Pty tp(Args({"-m", "syferlock", "-u", "demo"}));
    ASSERT_TRUE(tp.Expect("Input username: ")) << tp.seen;
    tp.Type("demo\n");
    ASSERT_TRUE(tp.Expect("Input password: ")) << tp.seen;
    tp.Type("demo123\n");
    ASSERT_TRUE(tp.Expect("Input grid code: ")) << tp.seen;
    tp.Type("9753\n");
    EXPECT_EQ(tp.Wait(), 0) << tp.seen;
    EXPECT_NE(tp.seen.find("Vpn is connected!"), std::string::npos) << tp.seen;
    EXPECT_EQ(gw_->stats().logins_ok, 1u);
  }
}

TEST_F(AtTerminal, InterruptAtPasswordRestoresEcho) {
  StartGateway({Method("localdb", 0)});
  Pty tp(Args({}));
  ASSERT_TRUE(tp.Expect("Only one method: localdb\nInput username: ")) << tp.seen;
  tp.Type("demo\n");
  ASSERT_TRUE(tp.Expect("Input password for localdb-server: ")) << tp.seen;
  ASSERT_FALSE(tp.EchoOn());
  // Ctrl-C typed at the prompt cancels the login: the status a shell
  // reports for SIGINT, echo back on, and nothing handed to the daemon.
  tp.Type("\x03");
  // 130 is 128 plus the SIGINT signal number 2. Wait() returns it only for a normal exit, so the
  // program catches the signal and exits with that code itself.
  EXPECT_EQ(tp.Wait(), 130) << tp.seen;
  EXPECT_TRUE(tp.EchoOn());
  EXPECT_TRUE(daemon_->Start().isNull());
}

// The daemon reports that the connect failed: tunpilot stops polling at
// once and exits with that failure, instead of waiting out its 30 s.
TEST_F(AtTerminal, FailedConnectEndsThePollAtOnce) {
  StartGateway({Method("localdb", 0)});
  // The daemon stays at connecting and answers the start with an SSL connect error.
  daemon_->status = VPN_CONNECTING;  // never connects
  daemon_->fail_start_with = ERR_SSL_CONNECT;
  const auto start = std::chrono::steady_clock::now();
  vtest::Output o = vtest::Run(Args({"-u", "demo", "-p", "demo123"}), 20s);
  // Under 10 s although Run allows 20, so the poll ended on the error and did not time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << o.out;
  EXPECT_EQ(o.exit_code(), ERR_SSL_CONNECT) << o.out;
  EXPECT_NE(o.out.find("The tunwarden process fails to establish the VPN connection!\n"), std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("Connect successfully!"), std::string::npos) << o.out;
  // It registered with the daemon before the start went out.
  EXPECT_EQ(daemon_->Ports().size(), 1u);
}

// -v with a CA file that is missing or holds no PEM certificate: the file
// and the reason are named, and nothing is sent.
TEST_F(AtTerminal, UnusableCaFileIsNamed) {
  // Three kinds of CA path: a missing file, a text file without a PEM certificate and a directory;
  // only the second gives the parse error, the others the read error.
  StartGateway({Method("localdb", 0)});
  const std::string not_pem = dir_ + "/ca.txt";
  std::ofstream(not_pem) << "this is no certificate\n";
  struct Case {
    std::string path;
    const char* reason;
    int code;
  } const cases[] = {
      {dir_ + "/missing.pem", "No such file or directory", ERR_CERT_READ},
      {not_pem, "no PEM certificate in it", ERR_CERT_PARSE},
      {dir_, "not a regular file", ERR_CERT_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    vtest::Output o = vtest::Run(Args({"-u", "demo", "-p", "demo123", "-v", c.path}));
    EXPECT_EQ(o.exit_code(), c.code) << o.out;
    EXPECT_NE(o.out.find("CA file " + c.path + ": " + c.reason + "!"), std::string::npos) << o.out;
    // The error names the file and the reason, and the output never contains the word "memory".
    EXPECT_EQ(o.out.find("memory"), std::string::npos) << o.out;
    EXPECT_TRUE(daemon_->Start().isNull());
  }
}

// Behind a proxy that wants Basic credentials and none were given: tunpilot
// asks for them at the terminal (the password without echo), the login goes
// through the proxy, and the daemon gets the typed proxy settings.
TEST_F(AtTerminal, AsksForProxyCredentialsWhenTheProxyWantsThem) {
  StartGateway({Method("localdb", 0)});
  const int gw_port = gw_->port();
  const std::string want = "Basic " + std::string("YWxpY2U6cHJveHktcHc=");  // alice:proxy-pw
  // Any request without the expected Proxy-Authorization header gets a 407 with a Basic challenge;
  // an authorised one gets a 200 and is relayed to the gateway.
  vtest::ScriptedProxy proxy([&](vtest::Conn& c, int) {
    const std::string req = c.read_request();
    proxy_requests_.fetch_add(1);
    if (vtest::header_value(req, "Proxy-Authorization") != want) {
      c.write(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
          "Content-Length: 0\r\n\r\n");
      return;
    }
    c.write("HTTP/1.1 200 Connection established\r\n\r\n");
    c.relay("127.0.0.1", gw_port);
  });
  ASSERT_GT(proxy.port(), 0);
  // -t points at the proxy and no proxy credentials are given, so the 407 makes tunpilot ask for
  // them.
  Pty tp(Args({"-u", "demo", "-p", "demo123", "-e", "-t", "127.0.0.1:" + std::to_string(proxy.port())}));
  ASSERT_TRUE(tp.Expect("Input proxy username: ")) << tp.seen;
  EXPECT_TRUE(tp.EchoOn());
  // The typed name holds a backslash, and the daemon later gets "CORP" as the proxy domain and
  // "alice" as the proxy user name.
  tp.Type("CORP\\alice\n");
  ASSERT_TRUE(tp.Expect("Input proxy password: ")) << tp.seen;
  EXPECT_FALSE(tp.EchoOn());
  tp.Type("proxy-pw\n");
  ASSERT_TRUE(tp.Expect("login successfully!")) << tp.seen;
  EXPECT_EQ(tp.Wait(), 0) << tp.seen;
  EXPECT_EQ(tp.seen.find("proxy-pw"), std::string::npos) << tp.seen;
  // Asked once: later connections of the login reuse the answer.
  EXPECT_EQ(tp.seen.find("Input proxy username: ", tp.seen.find("Input proxy username: ") + 1), std::string::npos);
  const Json::Value site = daemon_->Start()["data"]["site"];
  EXPECT_EQ(site["proxyhost"], "127.0.0.1");
  EXPECT_EQ(site["proxyport"], proxy.port());
  EXPECT_EQ(site["proxyusername"], "alice");
  EXPECT_EQ(site["proxydomain"], "CORP");
  EXPECT_EQ(site["proxypassword"], "proxy-pw");
}

// A TUN device that is up and running (its descriptor held) with an address.
class TunDevice {
 public:
  // Opening the clone device and calling TUNSETIFF creates the named TUN interface without packet
  // headers; it lasts only as long as fd_ stays open. The ip calls give it a point-to-point
  // address and bring it up. Failures are EXPECTs, so the test goes on and reports them.
  TunDevice(const std::string& name, const std::string& addr, const std::string& peer) : name_(name) {
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // snprintf cuts the name to IFNAMSIZ - 1 characters and always ends it with a zero.
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    EXPECT_EQ(ioctl(fd_, TUNSETIFF, &ifr), 0);
    EXPECT_EQ(vtest::Run({"/usr/sbin/ip", "addr", "add", addr, "peer", peer, "dev", name}).exit_code(), 0);
    EXPECT_EQ(vtest::Run({"/usr/sbin/ip", "link", "set", name, "up"}).exit_code(), 0);
  }
  ~TunDevice() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST_F(AtTerminal, BandwidthShaperOnTheFirstTunDevice) {
  StartGateway({Method("localdb", 0)});
  // Created first, so first in the interface order though not in name order.
  TunDevice first("tun7", "10.77.0.1", "10.77.0.2");
  TunDevice second("tun2", "10.78.0.1", "10.78.0.2");
  struct Case {
    const char* limit;
    const char* printed;  // the limit lines after the messages
    const char* calls;    // shaper argument lines
  } cases[] = {
      {"100", "download speed limit: [100] kbps\nupload speed limit: [] kbps\n", "-a tun7 -c\n-a tun7 -d 100\n"},
      {"100,50", "download speed limit: [100] kbps\nupload speed limit: [50] kbps\n",
       "-a tun7 -c\n-a tun7 -d 100 -u 50\n"},
      {"100,", "download speed limit: [100] kbps\nupload speed limit: [] kbps\n", "-a tun7 -c\n-a tun7 -d 100\n"},
      {"0,50", "dwonload speed limit is invalid\ndownload speed limit: [] kbps\nupload speed limit: [] kbps\n",
       "-a tun7 -c\n"},
      {"100,abc", "upload speed limit is invalid\ndownload speed limit: [100] kbps\nupload speed limit: [] kbps\n",
       "-a tun7 -c\n-a tun7 -d 100\n"},
      {"100;touch x", "dwonload speed limit is invalid\n", "-a tun7 -c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // The log is removed before each run, so it holds only that run's shaper calls.
    unlink((dir_ + "/shaper.log").c_str());
    vtest::Output o = vtest::Run(Args({"-u", "demo", "-p", "demo123", "--bandwidth", c.limit}));
    EXPECT_EQ(o.exit_code(), 0) << o.out;
    // rfind at position 0 matches only a prefix, so the limit lines must open the output.
    EXPECT_EQ(o.out.rfind(c.printed, 0), 0u) << o.out;
    EXPECT_NE(o.out.find("Connect successfully!\nVpn is connected!\n"), std::string::npos) << o.out;
    EXPECT_EQ(ShaperLog(), c.calls);
  }
  // No file "x" exists, so the text after ";" in the last limit never ran as a command.
  EXPECT_FALSE(vtest::FileExists(dir_ + "/x"));

  // Without -b nothing is shaped; a stop clears the first device all the same.
  unlink((dir_ + "/shaper.log").c_str());
  vtest::Output o = vtest::Run(Args({"-u", "demo", "-p", "demo123"}));
  EXPECT_EQ(o.exit_code(), 0) << o.out;
  EXPECT_EQ(ShaperLog(), "");
  // -s stops the connection and clears tun7 even though no limit was set.
  o = vtest::Run({tunpilot_, "-s"});
  EXPECT_EQ(o.exit_code(), 0) << o.out;
  EXPECT_EQ(o.out, "stop connection successfully!\n");
  EXPECT_EQ(ShaperLog(), "-a tun7 -c\n");
}

// With no TUN device present, a bandwidth limit is only reported as unusable after the connect,
// and neither the run nor the stop calls the shaper.
TEST_F(AtTerminal, NoTunDeviceNoShaper) {
  StartGateway({Method("localdb", 0)});
  vtest::Output o = vtest::Run(Args({"-u", "demo", "-p", "demo123", "--bandwidth", "100"}));
  EXPECT_EQ(o.exit_code(), 0) << o.out;
  EXPECT_NE(
      o.out.find("Connect successfully!\nVpn is connected!\nbandwidth limit set, cannot get tun device name\n"),
      std::string::npos)
      << o.out;
  o = vtest::Run({tunpilot_, "-s"});
  EXPECT_EQ(o.out, "stop connection successfully!\n");
  EXPECT_EQ(ShaperLog(), "");
}

TEST_F(AtTerminal, StatusWords) {
  // Statuses 0 to 4 have their own words; 5 to 8 all print "unknown".
  const char* const words[] = {"idle",    "connecting", "connected", "disconnecting", "reconnecting",
                               "unknown", "unknown",    "unknown",   "unknown"};
  for (int status = 0; status <= 8; ++status) {
    daemon_->status = status;
    vtest::Output o = vtest::Run({tunpilot_, "-a"});
    EXPECT_EQ(o.exit_code(), 0);
    EXPECT_EQ(o.out, std::string("VPN Status: ") + words[status] + "\n") << status;
  }
  // -1 makes the daemon give no status; tunpilot then prints the failure text and still exits with
  // 0.
  daemon_->status = -1;  // no answer
  vtest::Output o = vtest::Run({tunpilot_, "--status"});
  EXPECT_EQ(o.exit_code(), 0);
  EXPECT_EQ(o.out, "VPN Status: get vpn status failed!\n");
}

}  // namespace

namespace {

// Each site file loads with the expected number of pages, device registration setting and grid
// switch; a page of the unknown kind "elsewhere" makes the text fail to load.
TEST(PromptSite, FollowUpSitesLoad) {
  struct Case {
    const char* file;
    std::size_t pages;
    bool registers, grid;
  } cases[] = {
      {"password-sms.json", 2, false, false},
      {"matrix-challenge.json", 2, false, false},
      {"register.json", 0, true, false},
      {"grid.json", 0, false, true},
  };
  for (const auto& c : cases) {
    gwsim::GwConfig cfg = gwsim::default_config();
    std::string err;
    ASSERT_TRUE(gwsim::load_config_file(std::string(VELMORA_SOURCE_DIR "/tools/gwsim/sites/") + c.file, cfg, err))
        << c.file << ": " << err;
    EXPECT_EQ(cfg.pages.size(), c.pages) << c.file;
    EXPECT_EQ(cfg.register_devices, c.registers) << c.file;
    EXPECT_EQ(cfg.grid.enabled, c.grid) << c.file;
  }
  // Loaded into a default-constructed config, not into default_config().
  gwsim::GwConfig cfg;
  std::string err;
  EXPECT_FALSE(gwsim::load_config_text(R"({"pages": [{"kind": "elsewhere"}]})", cfg, err));
}

// prompts.json offers four methods: the second and third have first steps of types 8 and 1 and the
// fourth is of type 9; its second user has the second password "pw-two".
TEST(PromptSite, OffersEveryKindOfMethod) {
  gwsim::GwConfig cfg = gwsim::default_config();
  std::string err;
  ASSERT_TRUE(gwsim::load_config_file(VELMORA_SOURCE_DIR "/tools/gwsim/sites/prompts.json", cfg, err)) << err;
  ASSERT_EQ(cfg.methods.size(), 4u);
  EXPECT_EQ(cfg.methods[1].steps.at(0).authtype, 8);
  EXPECT_EQ(cfg.methods[2].steps.at(0).authtype, 1);
  EXPECT_EQ(cfg.methods[3].authtype, 9);
  ASSERT_EQ(cfg.users.size(), 2u);
  EXPECT_EQ(cfg.users[1].password2, "pw-two");
}

}  // namespace
