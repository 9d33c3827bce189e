// The command runner: quoting, argv without a shell, exit status, inherited
// descriptors, process lookup and file writing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hostnet_test_util.h"

using namespace hostnet_test;

namespace {

// If any of these tokens were run by a shell, /run/pwned would be created. Tests check afterwards
// that the file is absent.
const char* const kHostile[] = {
    "plain",
    "a b",
    "x;touch /run/pwned",
    "$(touch /run/pwned)",
    "`touch /run/pwned`",
    "it's",
    "'; touch /run/pwned; '",
    "new\nline",
    "tab\there",
    "back\\slash",
    "*",
    "",
    "-n",
    "&&|<>!#~{}[]\"",
};

}  // namespace

// Tokens made only of path-like characters stay unquoted. Others go in single quotes, and empty
// becomes '' so it stays one argument. An inner quote becomes '\'' (close, escaped quote, reopen):
// it's gives 'it'\''s'.
TEST(ShellQuote, SafeTokensStayAsTheyAre) {
  EXPECT_EQ(ShellQuote("10.0.0.0/8"), "10.0.0.0/8");
  EXPECT_EQ(ShellQuote("fe80::1/64"), "fe80::1/64");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("eth0;reboot"), "'eth0;reboot'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

// Whatever the token holds, a shell reading the quoted form gets back
// exactly the token, and nothing in it runs.
TEST(ShellQuote, HostileTokensRoundTripThroughAShell) {
  ASSERT_TRUE(InSandbox());
  // Removing any leftover first keeps an earlier run from failing the final absence check.
  unlink("/run/pwned");
  for (const char* t : kHostile) {
    // printf '%s' prints the argument without reading escapes or adding a newline, so the output
    // must equal the token byte for byte.
    std::string out = Sh("printf '%s' " + ShellQuote(t));
    EXPECT_EQ(out, t) << "token: " << t;
  }
  EXPECT_FALSE(PathExists("/run/pwned"));
}

TEST(RunCommand, ArgumentsReachTheProgramUntouched) {
  ASSERT_TRUE(InSandbox());
  unlink("/run/pwned");
  std::string dir = TempDir();
  for (const char* t : kHostile) {
    std::string out = dir + "/out";
    unlink(out.c_str());
    CommandLine c("/bin/sh");
    // "sh" fills $0, so the token is $1 and the output path is $2. The script quotes both, so the
    // test covers only how RunCommand passes argv.
    c.Args({"-c", "printf '%s' \"$1\" > \"$2\"", "sh", t, out});
    int st = -1;
    ASSERT_EQ(RunCommand(c, &st), 0);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(ReadAll(out), t);
  }
  EXPECT_FALSE(PathExists("/run/pwned"));
}

// The return value tells whether the command could be started, and the status is the program's
// exit code. A missing program still returns 0, with status 127. RunCommandOk is true only for
// status 0.
TEST(RunCommand, ReportsExitStatusAndRefusesBadCommands) {
  struct Case {
    std::vector<std::string> argv;
    int ret, status;
    bool ok;
  } cases[] = {
      {{"/bin/true"}, 0, 0, true},
      {{"/bin/false"}, 0, 1, false},
      {{"/bin/sh", "-c", "exit 7"}, 0, 7, false},
      {{"/nonexistent/program"}, 0, 127, false},
  };
  for (const auto& c : cases) {
    CommandLine cl(c.argv[0]);
    for (size_t i = 1; i < c.argv.size(); ++i) cl.Arg(c.argv[i]);
    int st = -2;
    EXPECT_EQ(RunCommand(cl, &st), c.ret) << cl.Text();
    EXPECT_EQ(st, c.status) << cl.Text();
    EXPECT_EQ(RunCommandOk(cl), c.ok) << cl.Text();
  }
  // A token with a NUL byte makes the whole command invalid: never run.
  CommandLine nul("/bin/true");
  // The explicit length 3 keeps the NUL inside the token. A plain C string would end at it.
  nul.Arg(std::string_view("a\0b", 3));
  EXPECT_FALSE(nul.valid());
  EXPECT_EQ(RunCommand(nul), -1);
  EXPECT_EQ(RunCommand(static_cast<const char*>(nullptr)), -1);
}

TEST(RunCommand, ShellLineKeepsContractAndRefusesCutLines) {
  ASSERT_TRUE(InSandbox());
  std::string dir = TempDir();
  std::string mark = dir + "/mark";
  EXPECT_EQ(RunCommand(("touch " + mark).c_str()), 0);
  EXPECT_TRUE(PathExists(mark));
  // 0 only means the shell ran; the line's own failure is not examined.
  EXPECT_EQ(RunCommand("exit 3"), 0);
  // A line that does not fit its room fails instead of running cut.
  std::string longmark = dir + "/long";
  // "#" turns the 1100 x's into a shell comment, so a cut line would still run touch. The missing
  // file shows that nothing ran.
  std::string line = "touch " + longmark + " #" + std::string(1100, 'x');
  EXPECT_EQ(RunCommand(line.c_str()), -1);
  EXPECT_FALSE(PathExists(longmark));
}

TEST(RunCommand, ChildDoesNotInheritDescriptors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without O_CLOEXEC
  int high = fcntl(fds[0], F_DUPFD, 50);
  ASSERT_GE(high, 50);
  CommandLine c("/bin/sh");
  // The shell exits 0 if either the dup at 50 or above or the pipe's write end is open in the
  // child, and 1 if neither is.
  c.Args({"-c", "test -e /proc/self/fd/" + std::to_string(high) + " || test -e /proc/self/fd/" +
                    std::to_string(fds[1])});
  int st = -1;
  ASSERT_EQ(RunCommand(c, &st), 0);
  EXPECT_EQ(st, 1) << "an inherited descriptor was visible in the child";
  close(high);
  close(fds[0]);
  close(fds[1]);
}

TEST(RecordingRunner, SeesEveryCommandInsteadOfRunning) {
  RecordingRunner rec;
  // Once installed, the recorder takes each command instead of running it. An argv command is
  // stored as space-joined text. A shell line is stored as /bin/sh -c with the line quoted and the
  // redirections added.
  rec.Install();
  std::string dir = TempDir();
  CommandLine c("/bin/touch");
  c.Arg(dir + "/never");
  EXPECT_EQ(RunCommand(c), 0);
  EXPECT_EQ(RunCommand("echo hi"), 0);
  auto lines = rec.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "/bin/touch " + dir + "/never");
  EXPECT_EQ(lines[1], "/bin/sh -c 'echo hi 2> /dev/null 1>&2'");
  EXPECT_FALSE(PathExists(dir + "/never"));
}

TEST(Processes, FoundByExactNameOrExecutableOnly) {
  ASSERT_TRUE(InSandbox());
  // A process whose command line merely mentions the name must not match.
  pid_t decoy = SpawnBackground({"/bin/sh", "-c", "sleep 5; : hostnetprobe"});
  ASSERT_GT(decoy, 1);
  EXPECT_EQ(GetPidByName("hostnetprobe"), -1);

  std::string dir = TempDir();
  std::string exe = dir + "/hostnetprobe";
  ASSERT_EQ(ShStatus("cp /bin/sleep " + exe), 0);
  pid_t pid = SpawnBackground({exe, "5"});
  ASSERT_GT(pid, 1);
  pid_t found = -1;
  // The copied sleep may not have exec'd yet, so the lookup is retried up to 100 times, 10ms
  // apart.
  for (int i = 0; i < 100 && found == -1; ++i) {
    found = GetPidByName("hostnetprobe");
    if (found == -1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(found, pid);
  auto by_exe = FindPidsByExe(exe);
  ASSERT_EQ(by_exe.size(), 1u);
  EXPECT_EQ(by_exe[0], pid);

  StopChild(pid);
  StopChild(decoy);
  EXPECT_EQ(kill(pid, 0), -1);  // reaped, gone
  StopChild(-1);                // never signals a group or everyone
  StopChild(1);
}

TEST(WriteTextFile, ReplacesWithoutFollowingLinks) {
  ASSERT_TRUE(InSandbox());
  std::string dir = TempDir();
  std::string target = dir + "/target";
  std::string path = dir + "/dns";
  WriteAll(target, "keep");
  // Both the target path and its ".tmp" sibling are links to target. The write must replace the
  // link with a regular file of mode 0644, leave "keep" in target, and leave no temporary file
  // behind. A missing folder returns 1.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_EQ(WriteTextFile("1.2.3.4\r\n", path, 0644), 0);
  EXPECT_EQ(ReadAll(target), "keep");
  EXPECT_EQ(ReadAll(path), "1.2.3.4\r\n");
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(PathExists(path + ".tmp"));
  EXPECT_EQ(WriteTextFile("x", dir + "/missing/dir/file"), 1);
}

TEST(IfName, KernelRules) {
  struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"eth0", true},
      {"tun0", true},
      {"abcdefghijklmno", true},
      {"abcdefghijklmnop", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"eth0:1", false},
      {"a b", false},
      {"a\nb", false},
      {"eth0;x", true},
  };
  // From the cases: names of 1 to 15 characters are accepted, "." and ".." are refused, and so is
  // any name with '/', ':' or whitespace. ';' passes.
  for (const auto& c : cases) EXPECT_EQ(IsValidIfName(c.name), c.ok) << c.name;
}

TEST(RunCommand, CapturesBoundedOutputAndRedirectsBackgroundOutput) {
  ASSERT_TRUE(InSandbox());
  CommandLine c("/bin/sh");
  c.Args({"-c", "printf 'IP4.DNS[1]: 192.0.2.53\\n'; head -c 100000 /dev/zero; echo err >&2; exit 4"});
  std::string out;
  int st = -1;
  // With a 30-byte limit, the 23-byte first line and 7 of the zero bytes fit (23 + 7 = 30). The
  // rest is dropped, and stderr is not captured. Status 4 is still reported even though output
  // went past the limit.
  ASSERT_EQ(RunCommandCapture(c, out, 30, &st), 0);
  EXPECT_EQ(st, 4);
  EXPECT_EQ(out, std::string("IP4.DNS[1]: 192.0.2.53\n") + std::string(7, '\0'));

  std::string dir = TempDir();
  std::string log = dir + "/wg.log";
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The descriptor becomes both stdout and stderr of the background child, so the log holds both
  // lines in the order they were written.
  pid_t pid = SpawnBackground({"/bin/sh", "-c", "echo out; echo err >&2"}, fd);
  close(fd);
  ASSERT_GT(pid, 1);
  int wst = 0;
  ASSERT_EQ(waitpid(pid, &wst, 0), pid);
  EXPECT_EQ(ReadAll(log), "out\nerr\n");
}
