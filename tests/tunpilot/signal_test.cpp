// A termination signal during a prompt puts the terminal back and ends the
// process with the status a shell reports for it (128 + the signal).
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "host_tools.h"

namespace {

TEST(TunpilotSignals, RestoreEchoThenExitWithTheSignalStatus) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);

  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    pid_t pid = fork();
    if (pid == 0) {
      tunpilot::InstallSignalHandlers();
      termios quiet = before;
      quiet.c_lflag &= ~ECHO;
      tunpilot::SaveTerminalForRestore(slave, before);
      tcsetattr(slave, TCSANOW, &quiet);
      raise(sig);
      _exit(3);  // not reached
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st)) << sig;
    EXPECT_EQ(WEXITSTATUS(st), 128 + sig) << sig;
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO) << "echo left off after signal " << sig;
  }
  close(master);
  close(slave);
}

}  // namespace
