// Host command runner and the small helpers around it.
//
// tunwarden changes the host only through a handful of system programs. Every
// command is a list of tokens (program path first) run with fork + execv: no
// shell ever sees a token that came from the gateway, a local message or a
// file. The text form of a command (tokens joined by blanks, a token quoted
// only when it holds characters a shell would read) is what gets logged and
// what tests compare.
//
// All commands go through one runner, a thin caller of the base library's
// RunProcess (process.h). Tests may install their own runner
// (SetCommandRunner) that records the argv instead of running it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Shell-quotes one token: unchanged when it consists only of characters that
// no POSIX shell treats specially, otherwise wrapped in single quotes with
// embedded single quotes written as '\''. The empty token becomes ''.
std::string ShellQuote(std::string_view token);

// One command: the program path and its arguments. A token holding a NUL byte
// is refused and makes the whole command invalid (it is never run).
class CommandLine {
 public:
  CommandLine() = default;  // no program: nothing to run
  explicit CommandLine(std::string_view program) { Arg(program); }
  CommandLine& Arg(std::string_view token);
  CommandLine& Args(std::initializer_list<std::string_view> tokens);

  bool valid() const { return valid_; }
  const std::vector<std::string>& argv() const { return argv_; }
  // The tokens joined by single blanks, each passed through ShellQuote.
  std::string Text() const;

 private:
  std::vector<std::string> argv_;
  bool valid_ = true;
};

// Runs commands. Run() returns 0 when the program was started and waited
// for (exit_status then holds its exit status, or -1 when a signal ended it),
// and -1 when it could not be started or waited for.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  [[nodiscard]] virtual int Run(const std::vector<std::string>& argv, int* exit_status) = 0;
  // Same, with the program's standard output (at most `max` bytes kept) in
  // `out`. A runner that only records may leave `out` empty.
  [[nodiscard]] virtual int RunCapture(const std::vector<std::string>& argv, std::string& out, std::size_t /*max*/,
                                       int* exit_status) {
    out.clear();
    return Run(argv, exit_status);
  }
};

// The runner that really forks and executes.
CommandRunner& RealCommandRunner();

// Installs a runner for every later command; null puts the real one back.
// Returns the runner that was installed before. Meant for tests.
CommandRunner* SetCommandRunner(CommandRunner* runner);

// Runs a command given as one shell line, through "/bin/sh -c" with all its
// output discarded. 0 means the shell ran and was waited for (the line's own
// exit status is not examined); -1: null line, a line too long for its 1024
// byte room, or the shell could not be started. Only for constant lines.
[[nodiscard]] int RunCommand(const char* line);

// Runs a command without a shell. Same 0 / -1 contract; exit_status (optional)
// receives the program's exit status. An invalid command is not run (-1).
[[nodiscard]] int RunCommand(const CommandLine& cmd, int* exit_status = nullptr);

// Runs the command and tells whether it ran and exited with status 0.
[[nodiscard]] bool RunCommandOk(const CommandLine& cmd);

// Runs a command without a shell and keeps at most `max` bytes of its
// standard output in `out` (the rest is read and dropped); standard error is
// discarded. Same 0 / -1 contract as RunCommand.
[[nodiscard]] int RunCommandCapture(const CommandLine& cmd, std::string& out, std::size_t max,
                                    int* exit_status = nullptr);

// Starts a program in the background (no shell) and returns its pid, or -1.
// Its standard output and error go to `out_fd` when it is not -1 (a file the
// caller opened, with O_NOFOLLOW), else they are discarded. The caller reaps
// it (StopChild).
[[nodiscard]] pid_t SpawnBackground(const std::vector<std::string>& argv, int out_fd = -1);

// Ends a child started by SpawnBackground: SIGTERM, then waits up to about
// one second before SIGKILL, and reaps it. Only acts on a pid above 1.
void StopChild(pid_t pid);

// The path of the `ip` program: the first of /sbin/ip, /bin/ip, /usr/sbin/ip
// that may be executed, or null (with an error log line).
const char* FindIpCommand();

// The pids (above 1) of the processes whose executable is exactly `exe_path`,
// found by reading /proc/<pid>/exe.
std::vector<pid_t> FindPidsByExe(std::string_view exe_path);

// The first pid (above 1) whose /proc/<pid>/comm equals `name`, or -1.
pid_t GetPidByName(std::string_view name);

// Reads at most `max` bytes from an open descriptor (retrying EINTR).
[[nodiscard]] bool ReadFd(int fd, std::size_t max, std::string& out);

// A record the daemon keeps for itself beside host files (route undo,
// written-file digests). It counts only as a regular file of this user's
// that nobody else may write, opened without following a link, of at most
// `max` bytes.
enum class OwnRecord { Missing, Unusable, Read };
[[nodiscard]] OwnRecord ReadOwnRecord(const std::string& path, std::size_t max, std::string& out);

// Writes `text` to `path` through a temporary file in the same directory and
// a rename, never following a symbolic link; the file gets `mode`.
// 0 on success, 1 on failure (logged).
[[nodiscard]] int WriteTextFile(std::string_view text, const std::string& path, mode_t mode = 0644);

// Interface names as the kernel accepts them: 1 to 15 bytes, not "." or "..",
// no '/', ':', blank or control character.
bool IsValidIfName(std::string_view name);

// Dotted text of an IPv4 address held in network byte order.
std::string Ipv4Text(std::uint32_t addr_net);

// Parses a dotted IPv4 text (the whole text, inet_pton rules) into network
// byte order.
[[nodiscard]] bool ParseIpv4(std::string_view text, std::uint32_t& addr_net);

// Parses an IPv6 text and gives back its standard compressed form.
[[nodiscard]] bool NormalizeIpv6(std::string_view text, std::string& out);

// Number of leading one bits of a contiguous IPv4 mask held in network byte
// order (a non-contiguous mask counts its set bits).
int MaskBits(std::uint32_t mask_net);
