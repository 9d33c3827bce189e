// The one way our programs start other programs.
//
// A program is an argv (program path first) started with fork + execv:
// standard input on /dev/null, every descriptor above 2 closed, standard
// output and error where the caller says. No shell is involved unless the
// caller puts one in argv[0] itself. The runner logs nothing: what a failure
// means (and what gets logged) is the caller's business.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace velmora {

// Where the child's standard output or error goes.
enum class ChildOutput {
  kDiscard,  // /dev/null
  kInherit,  // the caller's own descriptor
  kFd,       // ProcessOptions::out_fd
  kCapture,  // a pipe read into ProcessResult::output (standard output only)
};

struct ProcessOptions {
  std::vector<std::string> argv;
  // The program executed; empty: argv[0].
  std::string program;
  // Look the program up in PATH when its name holds no '/' (as the shell
  // would); otherwise it is the path executed.
  bool search_path = false;
  ChildOutput out = ChildOutput::kDiscard;
  ChildOutput err = ChildOutput::kDiscard;
  int out_fd = -1;  // for kFd (either stream); stays the caller's
  // kCapture keeps at most this many bytes; the rest is read and dropped,
  // so the child never blocks on a full pipe.
  std::size_t capture_max = 0;
  // Start the program with an empty signal mask and SIGPIPE / SIGCHLD at
  // their defaults, whatever the caller blocked or ignored.
  bool default_signals = false;
};

// The step that failed when a program did not run.
enum class StartStep { kNone, kArgv, kPipe, kDevNull, kFork, kExec };

struct ProcessResult {
  // errno of the step that failed before the program ran (ENOENT from kExec
  // for a missing program); 0 when the program ran.
  int start_error = 0;
  StartStep failed_step = StartStep::kNone;
  // errno of a failed wait (ECHILD when SIGCHLD is ignored); 0 otherwise.
  int wait_error = 0;
  int wait_status = 0;  // raw waitpid status, valid when Waited()
  std::string output;   // captured standard output

  bool Ran() const { return failed_step == StartStep::kNone; }
  // The exec failed in a child that was made (and reaped): such a child
  // ended with status 127 without running anything.
  bool ExecFailed() const { return failed_step == StartStep::kExec; }
  bool Waited() const { return (Ran() || ExecFailed()) && wait_error == 0; }
  // The exit status of a program that exited; -1 when a signal ended it or
  // it was not waited for.
  int ExitStatus() const;
};

// Starts the program, reads its output when captured, and waits for it
// (this child only: never a plain wait(), which would reap the children of
// others).
[[nodiscard]] ProcessResult RunProcess(const ProcessOptions& opts);

// Starts the program and returns its pid without waiting, or -1 with
// `failure` (when given) telling the step and errno. The exec is not waited
// for: a program that cannot be executed shows as a child that exits with
// status 127. The caller reaps it. kCapture is not available here.
[[nodiscard]] pid_t StartProcess(const ProcessOptions& opts, ProcessResult* failure = nullptr);

}  // namespace velmora
