// Process-level pieces of the daemon: detaching from the terminal, the
// status file, and termination signals handled on a thread of their own.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace tunwarden {

constexpr const char* kStatusFile = "/var/run/com.varlo.vpn.status";

// Detaches: umask 022, double fork with a new session, SIGHUP ignored, cwd
// "/", every descriptor closed and 0, 1, 2 on /dev/null. Returns only in the
// detached process; exits with 1..6 when a step fails and 0 in the parents.
void Daemonize();

// Closes every descriptor from `first` up.
void CloseDescriptorsFrom(unsigned first);

// Creates the status file tunpilot writes (content kept), mode 0666, without
// following a link. False when it cannot.
[[nodiscard]] bool CreateStatusFile(const std::string& path);

// Blocks SIGTERM, SIGINT and SIGQUIT in the calling thread; threads created
// afterwards inherit the mask. Call before the first thread is created.
void BlockTerminationSignals();

// Waits for the blocked termination signals on its own thread and runs the
// handler (outside signal context) for each one.
class SignalThread {
 public:
  using Handler = std::function<void(int sig)>;
  SignalThread() = default;
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  bool Start(Handler handler);
  // Ends the thread (used by tests; the daemon leaves it running until exit).
  void Stop();

 private:
  std::thread thread_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tunwarden
