// Process pieces of the daemon: log files, the status file, signals and
// descriptor closing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "log.h"
#include "log_files.h"
#include "shared_log.h"
#include "tunwarden_proc.h"

namespace {

using namespace tunwarden;
using namespace std::chrono_literals;

// Returns the permission bits, including the setuid, setgid and sticky bits. It uses lstat, so a
// symlink reports its own mode rather than its target's, and a missing path gives 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Gives the inode change time, or 0 when lstat fails. The purge test uses it as each file's age
// reference.
time_t Ctime(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ctime : 0;
}

TEST(DaemonLogFiles, PurgeRemovesOnlyEntriesOlderThanThirtyDays) {
  const std::string dir = "/var/log/purge-test/";
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "a.log") << "x";
  std::ofstream(dir + "b.log") << "x";
  const time_t ca = Ctime(dir + "a.log"), cb = Ctime(dir + "b.log");
  ASSERT_NE(ca, 0);
  ASSERT_LE(ca, cb);

  // Exactly kLogMaxAgeSeconds old is not yet too old, so only files strictly older than the limit
  // are removed.
  EXPECT_EQ(PurgeOldLogs(ca + kLogMaxAgeSeconds, dir), 0);  // exactly 30 days: kept
  EXPECT_TRUE(vtest::FileExists(dir + "a.log"));
  // One second past a.log's limit removes it. If both files were created within the same second,
  // b.log goes too and the count is 2.
  EXPECT_EQ(PurgeOldLogs(ca + kLogMaxAgeSeconds + 1, dir), ca == cb ? 2 : 1);
  EXPECT_FALSE(vtest::FileExists(dir + "a.log"));
  // b.log goes here unless the previous call already took it. In that case the count is 0.
  EXPECT_EQ(PurgeOldLogs(cb + kLogMaxAgeSeconds + 1, dir), ca == cb ? 0 : 1);
  EXPECT_FALSE(vtest::FileExists(dir + "b.log"));
  EXPECT_TRUE(vtest::FileExists(dir)) << "the directory itself must stay";
  // A directory that does not exist counts as nothing purged, not as an error.
  EXPECT_EQ(PurgeOldLogs(cb, "/var/log/no-such-dir/"), 0);
}

TEST(DaemonLogFiles, RefreshCreatesStickyDirectoryAndSharedDailyFile) {
  const std::string dir = "/var/log/refresh-test/";
  const time_t day = 1765500000;  // a fixed instant; its local date names the file
  std::string path = RefreshLogFile(day, dir);
  EXPECT_EQ(path, dir + velmora::daily_log_name(day));
  // The trailing slash is stripped so the directory itself is checked. It must be world-writable
  // with the sticky bit set.
  EXPECT_EQ(Mode(dir.substr(0, dir.size() - 1)), 01777u);
  EXPECT_EQ(Mode(path), 0666u);
  // CurrentLogPath follows whatever the last refresh chose.
  EXPECT_EQ(CurrentLogPath(), path);

  // Same day: no switch; the next day: a new file.
  EXPECT_EQ(RefreshLogFile(day + 60, dir), path);
  std::string next = RefreshLogFile(day + 86400, dir);
  EXPECT_NE(next, path);
  EXPECT_EQ(next, dir + velmora::daily_log_name(day + 86400));
  EXPECT_TRUE(vtest::FileExists(next));
}

// Eight writers log concurrently while the main thread keeps switching the daily file. No line may
// be cut, merged with another or lost across the two files.
TEST(DaemonLogFiles, LinesStayWholeWhileTheDailyFileChanges) {
  const std::string dir = "/var/log/swap-test/";
  const time_t day = 1765500000;
  const std::string first = RefreshLogFile(day, dir);
  const std::string second = dir + velmora::daily_log_name(day + 86400);
  constexpr int kThreads = 8, kLines = 200;
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Each writer spins on go so that all of them start logging together, while the file is being
    // swapped.
    writers.emplace_back([&go, t] {
      while (!go) std::this_thread::yield();
      // The trailing '|' marks the line's end, so a missing bar shows a truncated write.
      for (int i = 0; i < kLines; ++i) LOGI("payload-%d-%d-%s|\n", t, i, "abcdefghijklmnopqrstuvwxyz");
    });
  }
  go = true;
  // Even k selects the next day and odd k the first day, so the active file alternates 40 times.
  for (int k = 0; k < 40; ++k) RefreshLogFile(day + (k % 2 ? 0 : 86400), dir);
  for (auto& w : writers) w.join();

  int whole = 0;
  for (const std::string& path : {first, second}) {
    std::istringstream in(vtest::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
      if (line.find("payload-") == std::string::npos) continue;
      EXPECT_EQ(line.back(), '|') << "cut line in " << path << ": " << line;
      // A second "payload-" in one line means two writes were interleaved without a newline
      // between them.
      EXPECT_EQ(line.find("payload-", line.find("payload-") + 1), std::string::npos)
          << "lines run together: " << line;
      ++whole;
    }
  }
  // 8 threads times 200 lines is 1600, so every line landed whole in one of the two files.
  EXPECT_EQ(whole, kThreads * kLines);
}

TEST(DaemonLogFiles, LogFileNameHasFourDigitYearAndTwoDigitFields) {
  // Forcing UTC makes the local date match the UTC date, so time 0 names 1970_01_01.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(velmora::daily_log_name(0), "Velmora_1970_01_01.log");
  EXPECT_EQ(velmora::daily_log_name(1765500000), "Velmora_2025_12_12.log");
}

TEST(DaemonLogFiles, PlantedLinksAreNeverFollowed) {
  const std::string dir = "/var/log/links-test/";
  mkdir(dir.c_str(), 01777);
  const std::string victim = "/var/victim";  // same file system, for the hard link
  std::ofstream(victim) << "keep";
  const time_t day = 1765500000;
  const std::string path = dir + velmora::daily_log_name(day);

  // A symlink at the day's path must make the open fail.
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  EXPECT_LT(velmora::open_shared_log_file(path), 0);
  unlink(path.c_str());
  ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
  // A hard link is refused too, even though its path is not a symlink.
  EXPECT_LT(velmora::open_shared_log_file(path), 0) << "hard link to another file";
  unlink(path.c_str());
  // The victim's content and mode are unchanged, so neither rejected open truncated or chmodded
  // it.
  EXPECT_EQ(vtest::ReadFile(victim), "keep");
  EXPECT_EQ(Mode(victim), 0644u);

  // A directory that is itself a link is refused.
  const std::string linked_dir = "/var/log/linked-dir";
  // The directory path itself is a symlink, and EnsureLogDir refuses it even when given with a
  // trailing slash.
  ASSERT_EQ(symlink("/etc", linked_dir.c_str()), 0);
  EXPECT_FALSE(EnsureLogDir(linked_dir + "/"));
}

TEST(DaemonStatusFile, CreatedSharedKeepsContentAndRefusesLinks) {
  const std::string path = "/run/test.status";
  ASSERT_TRUE(CreateStatusFile(path));
  EXPECT_EQ(Mode(path), 0666u);
  std::ofstream(path) << "1";
  // A second call on an existing file must not truncate it, so the "1" written in between
  // survives.
  ASSERT_TRUE(CreateStatusFile(path));
  EXPECT_EQ(vtest::ReadFile(path), "1");

  const std::string victim = "/etc/status-victim";
  std::ofstream(victim) << "keep";
  const std::string planted = "/run/planted.status";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  // A planted symlink is refused, and the victim's mode stays 0644.
  EXPECT_FALSE(CreateStatusFile(planted));
  EXPECT_EQ(Mode(victim), 0644u);
}

TEST(DaemonSignals, TerminationSignalRunsHandlerOnItsOwnThread) {
  // Termination signals are blocked before SignalThread starts. Otherwise SIGTERM could reach the
  // main thread with its default action.
  BlockTerminationSignals();
  std::atomic<int> got{0};
  std::atomic<bool> on_main{false};
  const auto main_id = std::this_thread::get_id();
  SignalThread st;
  ASSERT_TRUE(st.Start([&](int sig) {
    // Records whether the handler ran on the test's main thread, which must be false.
    on_main = std::this_thread::get_id() == main_id;
    got = sig;
  }));
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(vtest::WaitFor([&] { return got.load() != 0; }, 2000ms));
  EXPECT_EQ(got.load(), SIGTERM);
  EXPECT_FALSE(on_main.load());
  // The reset makes the next wait depend on SIGQUIT arriving, not on the earlier SIGTERM.
  got = 0;
  ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
  EXPECT_TRUE(vtest::WaitFor([&] { return got.load() == SIGQUIT; }, 2000ms));
  st.Stop();
}

TEST(DaemonDescriptors, CloseDescriptorsFromLeavesOnlyTheStandardOnes) {
  // The child does the closing, so the test process keeps its own descriptors.
  pid_t pid = fork();
  if (pid == 0) {
    for (int i = 0; i < 50; ++i) open("/dev/null", O_RDONLY);
    // Descriptor 900 checks that a high, isolated number beyond the opened run is also closed.
    dup2(0, 900);
    CloseDescriptorsFrom(3);
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
      // Skips "." and "..", so only real descriptors are counted.
      if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
    // A wrong count is returned as the exit status, which makes the parent's failure show it.
    _exit(count == 4 ? 0 : count);  // 0, 1, 2 and the directory's own
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace

TEST(DaemonLogFiles, DayFileOfEitherProgramIsSharedAsItIs) {
  // tunpilot, running as a user, may make the day's file before the daemon.
  // Opening it must not ask to create it (refused on hosts that protect
  // regular files in sticky folders), and it keeps its owner and mode.
  const std::string dir = "/var/log/shared-test/";
  mkdir(dir.c_str(), 01777);
  const std::string users = dir + "users.log";
  std::ofstream(users) << "user line\n";
  // Makes the file look user-created, owned by uid 1000 with mode 0644.
  ASSERT_EQ(chown(users.c_str(), 1000, 1000), 0);
  ASSERT_EQ(chmod(users.c_str(), 0644), 0);
  int fd = velmora::open_shared_log_file(users);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "daemon line\n", 12), 12);
  close(fd);
  // The daemon's write is appended after the user's line rather than replacing it.
  EXPECT_EQ(vtest::ReadFile(users), "user line\ndaemon line\n");
  struct stat st {};
  ASSERT_EQ(stat(users.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A missing file is made open to both programs.
  const std::string fresh = dir + "fresh.log";
  // A 022 umask would strip group and other write bits, yet the new file must still come out 0666.
  const mode_t old = umask(022);
  fd = velmora::open_shared_log_file(fresh);
  umask(old);
  ASSERT_GE(fd, 0);
  // The descriptor must be blocking and close-on-exec.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  EXPECT_EQ(Mode(fresh), 0666u);
}
