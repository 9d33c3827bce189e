// What tunpilot needs from the host: running helper programs without a
// shell, the count of running daemons, the hardware-identity tool, and the
// signal handler that puts the terminal back.
#pragma once

#include <termios.h>

#include <string>
#include <vector>

namespace tunpilot {

// Runs argv[0] (looked up in PATH when it has no "/") with the given
// arguments, no shell, standard input on /dev/null and no descriptor above 2.
// Collects at most `max_out` bytes of standard output. False when the program
// could not be started; `status` gets its wait status.
[[nodiscard]] bool RunCapture(const std::vector<std::string>& argv, std::string& out, int* status = nullptr,
                              std::size_t max_out = 65536);

// The number of running tunwarden processes, by "pidof tunwarden".
int CountDaemons();

// The places searched for the hardware-identity tool, in order.
std::vector<std::string> FingerpostPaths();
void SetFingerpostPathsForTest(std::vector<std::string> paths);

// True for a tool we may run: a regular executable file owned by root or by
// us, not writable by group or others, in a directory that is not writable by
// group or others either.
bool IsTrustedTool(const std::string& path);

// Runs the first trusted tool found and returns the last line of its output,
// cut to 255 characters ("" when there is none), and records it in
// "/usr/local/velmora/fingerpost.dat".
std::string GetHardwareId();

// SIGINT, SIGQUIT, SIGTERM, SIGHUP: restore the terminal saved below, if any,
// and end the process with 128 plus the signal number (130 for SIGINT).
void InstallSignalHandlers();
// The terminal settings to restore when a signal ends the process during a
// prompt; forget them when the prompt has restored them itself.
void SaveTerminalForRestore(int fd, const termios& saved);
void ForgetSavedTerminal();

}  // namespace tunpilot
