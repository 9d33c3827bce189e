// resolv.conf and hosts: contents, backups, modes, hostile gateway text,
// failures that must leave the host's files in place, and the restore.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "dns_files.h"
#include "hostnet_test_util.h"
#include "rt_protector.h"

using namespace hostnet_test;

namespace {

const char kResolv[] = "# from dhcp\ndomain lan.example\nsearch lan.example\nnameserver 192.0.2.53\n";
const char kHosts[] = "127.0.0.1\tlocalhost\n";

// Host files in a private directory.
class DnsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InSandbox());
    dir = TempDir();
    ASSERT_FALSE(dir.empty());
    paths.resolv = dir + "/resolv.conf";
    paths.hosts = dir + "/hosts";
    paths.proxy_dns = dir + "/dns";
    paths.proxy_hostmap = dir + "/hostmap";
    paths.proxy_program = dir + "/varlodnsproxy";
    WriteAll(paths.resolv, kResolv);
    chmod(paths.resolv.c_str(), 0640);
    WriteAll(paths.hosts, kHosts);
    chmod(paths.hosts.c_str(), 0644);
  }
  std::string dir;
  HostPaths paths;
};

HostNetConfig TwoServers() {
  HostNetConfig c;
  c.search_domain = "a.com,b.com";
  c.dns4 = {A("10.0.0.53"), A("10.0.0.54")};
  return c;
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST_F(DnsFiles, SearchAndServersBeforeHostFileWithoutItsSearchLines) {
  ASSERT_EQ(ConfigDNS(TwoServers(), false, paths, nullptr), 0);
  EXPECT_EQ(ReadAll(paths.resolv),
            "search a.com b.com\nnameserver 10.0.0.53\nnameserver 10.0.0.54\n"
            "# from dhcp\nnameserver 192.0.2.53\n");
  EXPECT_EQ(ReadAll(paths.resolv + ".bak"), kResolv);
  EXPECT_EQ(ModeOf(paths.resolv), 0640u);  // the replaced file's mode
  EXPECT_FALSE(PathExists(paths.resolv + ".varlo"));
  EXPECT_EQ(RestoreDNS(paths), 0);
  EXPECT_EQ(ReadAll(paths.resolv), kResolv);
  EXPECT_EQ(ModeOf(paths.resolv), 0640u);
  EXPECT_FALSE(PathExists(paths.resolv + ".bak"));
}

TEST_F(DnsFiles, ProxyVariant) {
  WriteAll(paths.resolv, "nameserver 127.0.0.53\nnameserver 192.0.2.53   \nnameserver fe80::1\nnameserver\n");
  ASSERT_EQ(WriteDnsConfig(TwoServers(), true, paths), 0);
  EXPECT_EQ(ReadAll(paths.resolv), "search a.com b.com\nnameserver 127.0.0.1\n");
  // Upstream list: CR LF lines, IPv4 only, loopback left out.
  EXPECT_EQ(ReadAll(paths.proxy_dns), "10.0.0.53\r\n10.0.0.54\r\n192.0.2.53\r\n");
  EXPECT_EQ(ModeOf(paths.proxy_dns), 0644u);
}

TEST_F(DnsFiles, ProxyListsAreCutAtLineBoundaries) {
  HostNetConfig c;
  for (unsigned i = 0; i < 120; ++i) c.dns4.push_back(htonl(0x0a000000u + 0x10000u * i + 0x100u * i + i + 1));
  ASSERT_EQ(WriteDnsConfig(c, true, paths), 0);
  std::string list = ReadAll(paths.proxy_dns);
  EXPECT_LE(list.size(), 1024u);
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list.substr(list.size() - 2), "\r\n");
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, list.substr(pos, end - pos).c_str(), &a), 1) << list.substr(pos, end - pos);
    pos = end + 2;
  }
}

// Search domains and host names come from the gateway: nothing in them may
// add a line, an option or a command.
TEST_F(DnsFiles, HostileNamesAddNoLines) {
  unlink("/run/pwned");
  HostNetConfig c;
  c.search_domain = std::string("good.example,evil\nnameserver 6.6.6.6,$(touch /run/pwned),a;b,x..y,") +
                    std::string(70, 'l') + ".example,options\tndots:15, ok-2.example," + std::string("n\0ul", 4);
  c.dns4 = {A("10.0.0.53")};
  c.hosts4 = {{A("10.1.1.1"), "intranet"},
              {A("0.0.0.7"), "10.0.0.53"},
              {A("10.1.1.2"), "evil\n6.6.6.6\tbank.example"},
              {A("10.1.1.3"), "a b"},
              {A("10.1.1.4"), std::string("nul\0x", 5)},
              {A("10.1.1.5"), "*.corp"},
              {A("10.1.1.6"), "wiki.corp.example"}};
  c.hosts6 = {{"2001:db8::1", "v6host"}, {"2001:db8::2;x", "bad6"}, {"2001:db8::3", "bad\tname"}};
  ASSERT_EQ(ConfigDNS(c, false, paths, nullptr), 0);
  // One search line of valid names only; the embedded newline, shell text
  // and option-like pieces are gone.
  EXPECT_EQ(ReadAll(paths.resolv),
            "search good.example 6.6.6.6 options ok-2.example\nnameserver 10.0.0.53\n"
            "# from dhcp\nnameserver 192.0.2.53\n");
  EXPECT_EQ(ReadAll(paths.hosts),
            "10.1.1.1\tintranet\n10.1.1.6\twiki.corp.example\n2001:db8::1\tv6host\n" + std::string(kHosts));
  EXPECT_FALSE(PathExists("/run/pwned"));
}

TEST(DnsName, Rules) {
  struct {
    std::string name;
    bool ok, wildcard_ok;
  } cases[] = {
      {"a.com", true, true},
      {"x-1.Example.ORG", true, true},
      {"", false, false},
      {"a..b", false, false},
      {".a", false, false},
      {"a.", false, false},
      {"a_b", false, false},
      {"-rf", false, false},
      {"a.-b.com", false, false},
      {"a-.com", false, false},
      {"a.b-", false, false},
      {"*.-x", false, false},
      {"a--b.c", true, true},
      {"a b", false, false},
      {"a\nb", false, false},
      {std::string("a\0b", 3), false, false},
      {"*.corp", false, true},
      {"a.*.corp", false, false},
      {std::string(63, 'x') + ".c", true, true},
      {std::string(64, 'x') + ".c", false, false},
      {std::string(4 * 62, 'x').replace(62, 1, ".").replace(125, 1, ".").replace(188, 1, ".") + ".abcd", true,
       true},
      {std::string(4 * 62, 'x').replace(62, 1, ".").replace(125, 1, ".").replace(188, 1, ".") + ".abcdefgh", false,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidDnsName(c.name), c.ok) << c.name;
    EXPECT_EQ(IsValidDnsName(c.name, true), c.wildcard_ok) << c.name;
  }
}

TEST_F(DnsFiles, NothingToWriteTouchesNothing) {
  HostNetConfig c;
  c.search_domain = "bad_name,\n,x..y";      // nothing valid in it
  c.hosts4 = {{A("0.0.0.7"), "10.0.0.53"}};  // only a marker entry
  ASSERT_EQ(ConfigDNS(c, false, paths, nullptr), 0);
  EXPECT_EQ(ReadAll(paths.resolv), kResolv);
  EXPECT_EQ(ReadAll(paths.hosts), kHosts);
  EXPECT_FALSE(PathExists(paths.resolv + ".bak"));
  EXPECT_FALSE(PathExists(paths.hosts + ".bak"));
  // And a restore without a backup changes nothing.
  EXPECT_EQ(RestoreDNS(paths), 0);
  EXPECT_EQ(RestoreHosts(paths), 0);
  EXPECT_EQ(ReadAll(paths.resolv), kResolv);
}

TEST_F(DnsFiles, ExistingBackupIsKeptAndStaleVarloIgnored) {
  // A backup from an earlier set-up that was never restored: it holds the
  // host's original, while resolv.conf holds an old file of ours.
  WriteAll(paths.resolv + ".bak", kResolv);
  WriteAll(paths.resolv, "search old.example\nnameserver 10.9.9.9\n");
  WriteAll(paths.resolv + ".varlo", "nameserver 6.6.6.6\njunk\n");
  ASSERT_EQ(WriteDnsConfig(TwoServers(), false, paths), 0);
  std::string now = ReadAll(paths.resolv);
  EXPECT_EQ(now.find("6.6.6.6"), std::string::npos);
  EXPECT_EQ(now.find("10.9.9.9"), std::string::npos);  // built on the host's file, not ours
  EXPECT_EQ(ReadAll(paths.resolv + ".bak"), kResolv);
  ASSERT_EQ(RestoreDNS(paths), 0);
  EXPECT_EQ(ReadAll(paths.resolv), kResolv);
}

TEST_F(DnsFiles, SymlinkedResolvConfComesBackAsTheSameLink) {
  std::string target = dir + "/stub-resolv.conf";
  WriteAll(target, kResolv);
  ASSERT_EQ(chown(target.c_str(), 1000, 1000), 0);
  ASSERT_EQ(chmod(target.c_str(), 0664), 0);
  unlink(paths.resolv.c_str());
  ASSERT_EQ(symlink("stub-resolv.conf", paths.resolv.c_str()), 0);
  ASSERT_EQ(WriteDnsConfig(TwoServers(), false, paths), 0);
  EXPECT_EQ(ReadAll(target), kResolv);  // the link's target is never written
  struct stat st {};
  ASSERT_EQ(lstat(paths.resolv.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // root's, not the link target's owner
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(ReadAll(paths.resolv).find("nameserver 192.0.2.53"), std::string::npos);
  ASSERT_EQ(RestoreDNS(paths), 0);
  char buf[256] = {};
  ASSERT_GT(readlink(paths.resolv.c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "stub-resolv.conf");
}

TEST_F(DnsFiles, MissingResolvConfIsLeftMissing) {
  unlink(paths.resolv.c_str());
  EXPECT_EQ(WriteDnsConfig(TwoServers(), false, paths), 0);
  EXPECT_FALSE(PathExists(paths.resolv));
  EXPECT_FALSE(PathExists(paths.resolv + ".bak"));
}

// A resolv.conf that cannot be replaced (a bind mount, as in containers)
// fails the set-up and leaves the host's file and no companions behind.
TEST_F(DnsFiles, FailedReplaceLeavesHostFileInPlace) {
  std::string src = dir + "/mounted";
  WriteAll(src, kResolv);
  ASSERT_EQ(mount(src.c_str(), paths.resolv.c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(WriteDnsConfig(TwoServers(), false, paths), 1);
  EXPECT_EQ(ReadAll(paths.resolv), kResolv);
  EXPECT_FALSE(PathExists(paths.resolv + ".varlo"));
  EXPECT_FALSE(PathExists(paths.resolv + ".bak"));
  // With a backup already there only the final rename is tried.
  WriteAll(paths.resolv + ".bak", kResolv);
  EXPECT_EQ(WriteDnsConfig(TwoServers(), false, paths), 1);
  EXPECT_EQ(ReadAll(paths.resolv), kResolv);
  EXPECT_FALSE(PathExists(paths.resolv + ".varlo"));
  umount(paths.resolv.c_str());
}

TEST_F(DnsFiles, EditWhileConnectedIsKept) {
  HostNetConfig c;
  c.hosts4 = {{A("10.1.1.1"), "intranet"}};
  ASSERT_EQ(WriteHostsConfig(c, false, paths), 0);
  std::string edited = ReadAll(paths.hosts) + "192.0.2.99\tadded-by-user\n";
  WriteAll(paths.hosts, edited);
  ASSERT_EQ(RestoreHosts(paths), 0);
  EXPECT_EQ(ReadAll(paths.hosts), kHosts);
  EXPECT_EQ(ReadAll(paths.hosts + ".edited"), edited);
}

// The daemon dies while its files are in place; before the next start the
// file is edited (or not). The restore at start must tell its own file from
// an edit without any memory of the dead run, and keep every edit.
TEST_F(DnsFiles, EditAfterTheDaemonDiedIsKeptAtTheNextStart) {
  const std::string& resolv = paths.resolv;
  const std::string record = resolv + ".varlo.sum";
  const std::string ours_marker = "nameserver 10.0.0.53";
  // Writes the files in a child that is then killed: nothing of what it
  // wrote survives in this process.
  auto dead_daemon = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      HostNetConfig c = TwoServers();
      c.hosts4 = {{A("10.1.1.1"), "intranet"}};
      if (ConfigDNS(c, false, paths, nullptr) != 0) _exit(1);
      kill(getpid(), SIGKILL);
      _exit(2);
    }
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
  };
  auto append_in_place = [](const std::string& path, const std::string& line) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
  };
  struct Case {
    const char* what;
    std::function<void()> edit;  // runs after the daemon died
    bool kept;                   // resolv.conf.edited holds what was in place
  } cases[] = {
      {"untouched", [] {}, false},
      {"a line appended in place", [&] { append_in_place(resolv, "nameserver 192.0.2.99\n"); }, true},
      {"replaced by an editor's rename",
       [&] {
         WriteAll(resolv + ".new", ReadAll(resolv) + "options rotate\n");
         ASSERT_EQ(rename((resolv + ".new").c_str(), resolv.c_str()), 0);
       },
       true},
      {"edited back to the host's own content", [&] { WriteAll(resolv, kResolv); }, false},
      {"replaced by a link to a resolver's stub",
       [&] {
         WriteAll(dir + "/stub", "nameserver 127.0.0.53\n");
         unlink(resolv.c_str());
         ASSERT_EQ(symlink("stub", resolv.c_str()), 0);
       },
       true},
      // Without a record that counts, a file that is not the host's is kept.
      {"unchanged, record gone (an earlier version's leftovers)", [&] { unlink(record.c_str()); }, true},
      {"unchanged, record writable by others", [&] { ASSERT_EQ(chmod(record.c_str(), 0622), 0); }, true},
      {"unchanged, record of other content", [&] { WriteAll(record, std::string(64, 'a') + "\n"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(resolv, kResolv);
    WriteAll(paths.hosts, kHosts);
    unlink((resolv + ".edited").c_str());
    ASSERT_TRUE(dead_daemon());
    ASSERT_TRUE(PathExists(resolv + ".bak"));
    ASSERT_TRUE(PathExists(record));
    c.edit();
    struct stat before {};
    ASSERT_EQ(lstat(resolv.c_str(), &before), 0);
    const std::string in_place = S_ISLNK(before.st_mode) ? "" : ReadAll(resolv);

    RestoreHostFilesAtStart(paths);
    EXPECT_EQ(ReadAll(resolv), kResolv);
    EXPECT_EQ(ReadAll(paths.hosts), kHosts);
    EXPECT_FALSE(PathExists(paths.hosts + ".edited"));  // the unedited file is known as ours
    for (const char* left : {".bak", ".varlo", ".varlo.sum"}) {
      EXPECT_FALSE(PathExists(resolv + left)) << left;
      EXPECT_FALSE(PathExists(paths.hosts + left)) << left;
    }
    ASSERT_EQ(PathExists(resolv + ".edited"), c.kept);
    if (!c.kept) continue;
    struct stat kept {};
    ASSERT_EQ(lstat((resolv + ".edited").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, before.st_ino);  // the very file that was in place
    if (!S_ISLNK(before.st_mode)) {
      EXPECT_EQ(ReadAll(resolv + ".edited"), in_place);
    }
  }
}

// A daemon killed between taking the backup (a link) and putting its file in
// place left the host's own file there: nothing to keep, also for a link.
TEST_F(DnsFiles, SetUpCutShortAfterTheBackupLeavesTheHostFile) {
  ASSERT_EQ(link(paths.hosts.c_str(), (paths.hosts + ".bak").c_str()), 0);
  unlink(paths.resolv.c_str());
  ASSERT_EQ(symlink("stub", paths.resolv.c_str()), 0);
  ASSERT_EQ(link(paths.resolv.c_str(), (paths.resolv + ".bak").c_str()), 0);
  RestoreHostFilesAtStart(paths);
  EXPECT_EQ(ReadAll(paths.hosts), kHosts);
  char buf[64] = {};
  ASSERT_GT(readlink(paths.resolv.c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "stub");
  for (const std::string& f : {paths.hosts, paths.resolv}) {
    EXPECT_FALSE(PathExists(f + ".edited")) << f;
    EXPECT_FALSE(PathExists(f + ".bak")) << f;
  }
}

// A proxy left running by a daemon that died is ended at the next start,
// found by its executable; a program of the same name elsewhere is not.
TEST_F(DnsFiles, LeftoverProxyIsEndedAtStart) {
  ASSERT_EQ(ShStatus("cp /bin/sleep " + paths.proxy_program), 0);
  ASSERT_EQ(ShStatus("mkdir " + dir + "/elsewhere && cp /bin/sleep " + dir + "/elsewhere/varlodnsproxy"), 0);
  pid_t proxy = SpawnBackground({paths.proxy_program, "30"});
  pid_t other = SpawnBackground({dir + "/elsewhere/varlodnsproxy", "30"});
  ASSERT_GT(proxy, 1);
  ASSERT_GT(other, 1);
  // Until it has exec'd, the child is not the proxy yet.
  for (int i = 0; i < 300 && FindPidsByExe(paths.proxy_program).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(FindPidsByExe(paths.proxy_program), std::vector<pid_t>{proxy});
  WriteAll(paths.proxy_dns, "10.0.0.53\r\n");
  WriteAll(paths.proxy_hostmap, "intranet:10.1.1.1\r\n");

  RestoreHostFilesAtStart(paths);
  int st = 0;
  pid_t r = 0;
  for (int i = 0; i < 300 && (r = waitpid(proxy, &st, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (r == 0) {
    kill(proxy, SIGKILL);
    waitpid(proxy, nullptr, 0);
  }
  EXPECT_EQ(r, proxy) << "the leftover proxy is still running";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "a program of the same name was ended";
  StopChild(other);
  EXPECT_FALSE(PathExists(paths.proxy_dns));
  EXPECT_FALSE(PathExists(paths.proxy_hostmap));
}

TEST_F(DnsFiles, LocalServersReadFromTheHostFile) {
  WriteAll(paths.resolv,
           "# " + std::string(2000, 'c') +
               "\nnameserver 192.0.2.53\nnameserver garbage\nnameserver 192.0.2.53\n"
               "nameserver 203.0.113.5 # comment\nnameserver 198.51.100.1\nnameserver 198.51.100.2\n");
  EXPECT_EQ(GetLocalDNS(paths), (std::vector<std::string>{"192.0.2.53", "203.0.113.5", "198.51.100.1"}));
  // While our file is in place the host's own servers come from the backup.
  WriteAll(paths.resolv + ".bak", "nameserver 192.0.2.77\n");
  EXPECT_EQ(GetLocalDNS(paths), std::vector<std::string>{"192.0.2.77"});
}

TEST_F(DnsFiles, NmcliCaptureOnlyFromRootOwnedRegularFiles) {
  std::string f = dir + "/dns1";
  WriteAll(f,
           "IP4.DNS[1]:                             192.0.2.53\nIP4.DNS[2]:x\nIP4.DNS\n"
           "IP4.DNS[3]:                             fe80::1\nIP4.DNS[4]: 198.51.100.9  \n");
  EXPECT_EQ(GetLocalDNSbyNMCLIShow(f), (std::vector<std::string>{"192.0.2.53", "198.51.100.9"}));
  ASSERT_EQ(chown(f.c_str(), 1000, 1000), 0);
  EXPECT_TRUE(GetLocalDNSbyNMCLIShow(f).empty());
  std::string link = dir + "/dnslink";
  ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
  EXPECT_TRUE(GetLocalDNSbyNMCLIShow(link).empty());
  EXPECT_TRUE(GetLocalDNSbyNMCLIShow(dir + "/absent").empty());
}
