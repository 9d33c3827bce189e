// A termination signal ends the daemon through the route table monitor when
// it runs, and on the signal thread itself when it does not: either way the
// host is put back and the process ends with status 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "tunwarden.h"
#include "tunwarden_proc.h"

namespace {

using namespace std::chrono_literals;

// Runs RunDaemon in a child whose hooks report on `report` which end they
// took ('m': handed to the monitor, 'r': restored on the signal thread).
pid_t StartWithHooks(bool monitor_running, int report) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  tunwarden::HostHooks hooks;
  hooks.monitor_running = [monitor_running] { return monitor_running; };
  hooks.request_monitor_stop = [report] {
    ssize_t r = write(report, "m", 1);
    _exit(r == 1 ? 0 : 3);
  };
  hooks.restore_and_exit = [report] {
    ssize_t r = write(report, "r", 1);
    _exit(r == 1 ? 0 : 3);
  };
  tunwarden::DaemonOptions options;
  options.foreground = true;
  tunwarden::RunDaemon(options, hooks);
  _exit(4);  // the signal never ended it
}

TEST(SignalPath, EndsThroughMonitorOrOnTheSignalThread) {
  const struct {
    bool monitor_running;
    char expected;
  } cases[] = {{true, 'm'}, {false, 'r'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.monitor_running ? "monitor running" : "no monitor");
    unlink("/var/log/Velmora/com.varlo.vpn.port");
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_t pid = StartWithHooks(c.monitor_running, p[1]);
    ASSERT_GT(pid, 0);
    close(p[1]);
    ASSERT_TRUE(vtest::WaitFor([] { return vtest::FileExists("/var/log/Velmora/com.varlo.vpn.port"); }, 10000ms));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int st = vtest::WaitExit(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    char got = 0;
    EXPECT_EQ(read(p[0], &got, 1), 1);
    EXPECT_EQ(got, c.expected);
    close(p[0]);
  }
}

}  // namespace
