// The process runner: exit statuses, the capture bound, the child's
// descriptors and signals, programs that cannot be run.
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "unique_fd.h"

using namespace velmora;
using Corvane::IPC::UniqueFd;

namespace {

// /bin/sh is given by absolute path, so these cases need no PATH search.
ProcessOptions Shell(const std::string& script) {
  ProcessOptions opts;
  opts.argv = {"/bin/sh", "-c", script};
  return opts;
}

}  // namespace

// ExitStatus gives the exit code for a normal end and -1 for death by a signal; wait_status holds
// the raw waitpid status.
TEST(RunProcess, ExitStatusAndSignalEnd) {
  struct Case {
    const char* script;
    int exit_status;  // ExitStatus()
    bool signaled;
  };
  const Case cases[] = {
      {"exit 0", 0, false},
      {"exit 3", 3, false},
      {"exit 255", 255, false},
      {"kill -TERM $$", -1, true},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunProcess(Shell(c.script));
    EXPECT_TRUE(r.Ran()) << c.script;
    EXPECT_TRUE(r.Waited()) << c.script;
    EXPECT_EQ(r.ExitStatus(), c.exit_status) << c.script;
    EXPECT_EQ(WIFSIGNALED(r.wait_status), c.signaled) << c.script;
  }
}

// capture_max bounds what is kept, 0 keeps nothing, and output to stderr is not captured.
TEST(RunProcess, CaptureKeepsAtMostTheBoundAndDrainsTheRest) {
  struct Case {
    const char* script;
    std::size_t max;
    std::string want;
  };
  // 200000 bytes is well past a pipe's room: a runner that stopped reading
  // at the bound would leave the child blocked for ever.
  const Case cases[] = {
      {"printf hello", 64, "hello"},
      {"printf hello", 5, "hello"},
      {"printf hello", 3, "hel"},
      {"printf hello", 0, ""},
      {"head -c 200000 /dev/zero | tr '\\0' x; exit 4", 10, std::string(10, 'x')},
      {"printf out; printf err >&2", 64, "out"},
  };
  for (const auto& c : cases) {
    ProcessOptions opts = Shell(c.script);
    opts.out = ChildOutput::kCapture;
    opts.capture_max = c.max;
    const ProcessResult r = RunProcess(opts);
    ASSERT_TRUE(r.Waited()) << c.script;
    EXPECT_EQ(r.output, c.want) << c.script;
  }
  // The child writes 200000 bytes with a bound of 1; exit status 4 is only seen if the runner
  // keeps draining the pipe past the bound.
  ProcessOptions drained = Shell("head -c 200000 /dev/zero; exit 4");
  drained.out = ChildOutput::kCapture;
  drained.capture_max = 1;
  EXPECT_EQ(RunProcess(drained).ExitStatus(), 4);
}

// A pipe without O_CLOEXEC and a copy at descriptor 60 would be inherited unless the runner closes
// them; the shell's own descriptor list must be exactly 0, 1 and 2 for every stderr mode.
TEST(RunProcess, ChildSeesOnlyTheStandardDescriptors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without O_CLOEXEC
  UniqueFd rd(fds[0]), wr(fds[1]);
  UniqueFd high(fcntl(rd.get(), F_DUPFD, 60));
  ASSERT_TRUE(high);
  for (ChildOutput err : {ChildOutput::kDiscard, ChildOutput::kInherit, ChildOutput::kFd}) {
    ProcessOptions opts = Shell("ls /proc/$$/fd");
    opts.out = ChildOutput::kCapture;
    opts.err = err;
    opts.out_fd = wr.get();  // for kFd: the leaked pipe itself, now as fd 2 only
    opts.capture_max = 4096;
    const ProcessResult r = RunProcess(opts);
    ASSERT_TRUE(r.Waited());
    EXPECT_EQ(r.output, "0\n1\n2\n") << static_cast<int>(err);
  }
}

// wc -c counts the bytes on its standard input; strtol skips any leading blanks in its output.
TEST(RunProcess, StandardInputIsEmpty) {
  ProcessOptions opts = Shell("wc -c");
  opts.out = ChildOutput::kCapture;
  opts.capture_max = 64;
  const ProcessResult r = RunProcess(opts);
  ASSERT_TRUE(r.Waited());
  EXPECT_EQ(std::strtol(r.output.c_str(), nullptr, 10), 0);
}

// A failed exec reports Ran false and ExecFailed true, carries exec's errno in start_error, and
// the child is still reaped with status 127; an empty argv fails at the kArgv step.
TEST(RunProcess, MissingOrUnusableProgramIsAStartFailure) {
  struct Case {
    std::vector<std::string> argv;
    bool search_path;
    int error;
  };
  const Case cases[] = {
      {{"/no/such/program"}, false, ENOENT},
      {{"no-such-program-in-path"}, true, ENOENT},
      {{"/dev/null"}, false, EACCES},           // not executable
      {{"sh", "-c", "exit 0"}, false, ENOENT},  // no PATH search unless asked
  };
  for (const auto& c : cases) {
    ProcessOptions opts;
    opts.argv = c.argv;
    opts.search_path = c.search_path;
    opts.out = ChildOutput::kCapture;
    opts.capture_max = 16;
    const ProcessResult r = RunProcess(opts);
    EXPECT_FALSE(r.Ran()) << c.argv[0];
    EXPECT_TRUE(r.ExecFailed()) << c.argv[0];
    EXPECT_EQ(r.start_error, c.error) << c.argv[0];
    // The child that failed its exec is reaped, with the shell's status.
    EXPECT_EQ(r.ExitStatus(), 127) << c.argv[0];
  }
  EXPECT_EQ(RunProcess(ProcessOptions{}).failed_step, StartStep::kArgv);
}

// program names the file executed while argv[0] is only what the program sees as $0; with program
// cleared and search_path set, plain "sh" is found through PATH.
TEST(RunProcess, ProgramPathAndPathSearch) {
  ProcessOptions opts;
  opts.argv = {"name-seen-by-the-program", "-c", "printf %s \"$0\""};
  opts.program = "/bin/sh";
  opts.out = ChildOutput::kCapture;
  opts.capture_max = 64;
  ProcessResult r = RunProcess(opts);
  EXPECT_EQ(r.output, "name-seen-by-the-program");

  opts.argv = {"sh", "-c", "exit 6"};
  opts.program.clear();
  opts.search_path = true;
  EXPECT_EQ(RunProcess(opts).ExitStatus(), 6);
}

// Bit SIGPIPE-1 of the hexadecimal SigIgn mask is set while the ignore is inherited and clear when
// default_signals resets it; the old action is restored at the end.
TEST(RunProcess, DefaultSignalsOnlyWhenAsked) {
  // The caller ignores SIGPIPE (as the SDK's programs do); the child sees
  // that unless the options ask for defaults. /proc's SigIgn mask shows it.
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old), 0);
  const char* script = "grep SigIgn /proc/self/status | cut -f2";
  for (bool defaults : {false, true}) {
    ProcessOptions opts = Shell(script);
    opts.out = ChildOutput::kCapture;
    opts.capture_max = 64;
    opts.default_signals = defaults;
    const ProcessResult r = RunProcess(opts);
    const unsigned long long mask = std::strtoull(r.output.c_str(), nullptr, 16);
    EXPECT_EQ((mask >> (SIGPIPE - 1)) & 1u, defaults ? 0u : 1u) << r.output;
  }
  sigaction(SIGPIPE, &old, nullptr);
}

// StartProcess returns the pid without waiting, so the caller reaps it; both streams go to one
// file, unlinked at once and still usable through its descriptor.
TEST(StartProcess, OutputToTheCallersFileAndReapedByTheCaller) {
  char path[] = "/tmp/process_test_XXXXXX";
  UniqueFd file(mkstemp(path));
  ASSERT_TRUE(file);
  unlink(path);
  ProcessOptions opts = Shell("echo out; echo err >&2; exit 2");
  opts.out = opts.err = ChildOutput::kFd;
  opts.out_fd = file.get();
  const pid_t pid = StartProcess(opts);
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  char buf[64] = {};
  // pread from offset 0 because the child's writes moved the file offset shared with this
  // descriptor.
  ASSERT_GT(pread(file.get(), buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, "out\nerr\n");

  ProcessResult failure;
  opts.out = ChildOutput::kCapture;
  // Capture needs the runner to read and wait, so StartProcess refuses it with -1 and EINVAL in
  // the given result.
  EXPECT_EQ(StartProcess(opts, &failure), -1);
  EXPECT_EQ(failure.start_error, EINVAL);
}
