// The tunnel's DNS handed to the host's resolver manager: which manager is
// in charge, systemd-resolved (the real one, on a private system bus),
// resolvconf (a recording stand-in), the fall-back to writing resolv.conf,
// and the host's resolver state exactly as before after the restore, also
// when the restore is the first start after a crash.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "dns_files.h"
#include "hostnet_test_util.h"
#include "process.h"
#include "rt_protector.h"
#include "tunwarden.h"

using namespace hostnet_test;

namespace {

// The TUN link name every test here configures DNS for; the resolvconf record name checked below
// is built from it.
constexpr char kLink[] = "vtun0";

// Prepends a /bin/sh shebang and sets mode 0755, so the code under test can run the file as a
// program at a configured path.
void MakeScript(const std::string& path, const std::string& body) {
  WriteAll(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

// Gives the search domains as one comma-separated string, two IPv4 servers and one IPv6 server;
// the IPv6 text is not in short form, but the expectations look for "fd00::53".
HostNetConfig Split() {
  HostNetConfig c;
  c.search_domain = "a.com,b.com";
  c.dns4 = {A("10.0.0.53"), A("10.0.0.54")};
  c.dns6 = {"fd00:0:0::53"};
  return c;
}

// A TUN link like the daemon's, persistent so that it outlives nothing.
bool AddLink() {
  // Removes any leftover link of this name first, so that `ip tuntap add` does not fail on an
  // existing device. Its status is ignored because usually there is nothing to delete.
  Sh(std::string("ip link del ") + kLink);
  // True only if both adding and raising the link succeed; `&&` stops at the first failure.
  return ShStatus(std::string("ip tuntap add dev ") + kLink + " mode tun && ip link set " + kLink + " up") == 0;
}

// Points every host path the DNS code touches into a fresh temporary directory. The resolvectl and
// resolvconf paths name files that are never created, so a test sees a resolver manager only when
// it sets these paths itself.
class ResolverBase : public ::testing::Test {
 protected:
  void SetUp() override {
    // Asserted before anything is written, so a run outside the sandbox stops here.
    ASSERT_TRUE(InSandbox()) << "refusing to touch a real host resolver";
    dir = TempDir();
    ASSERT_FALSE(dir.empty());
    paths.resolv = dir + "/resolv.conf";
    paths.hosts = dir + "/hosts";
    paths.proxy_dns = dir + "/dns";
    paths.proxy_hostmap = dir + "/hostmap";
    paths.proxy_program = dir + "/varlodnsproxy";
    paths.resolver_record = dir + "/resolver";
    paths.resolvconf_input = dir + "/resolvconf.in";
    paths.resolvectl = dir + "/no-resolvectl";
    paths.resolvconf = dir + "/no-resolvconf";
    WriteAll(paths.hosts, "127.0.0.1\tlocalhost\n");
  }
  // Removes the link that the fixtures derived from this one add, so the next test starts without
  // it.
  void TearDown() override { Sh(std::string("ip link del ") + kLink); }
  // Returns the target of resolv.conf, or "" when it is a plain file or missing. The tests use ""
  // to mean "a file written by the DNS code". readlink does not add a NUL, so only the n bytes it
  // returned are used.
  std::string Link() const {
    char buf[256] = {};
    ssize_t n = readlink(paths.resolv.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  std::string dir;
  HostPaths paths;
};

// ---- which manager ---------------------------------------------------------

using ResolverDetect = ResolverBase;

TEST_F(ResolverDetect, LinkTargetAndProgramTellTheMode) {
  // These two directories are what detection matches link targets against; only this test sets
  // them.
  paths.resolved_dir = dir + "/systemd/resolve";
  paths.resolvconf_dir = dir + "/resolvconf";
  struct Case {
    const char* target;  // null: a plain file
    bool programs;       // resolvectl and resolvconf present
    ResolverMode want;
  };
  // The STUB and RESOLVCONF placeholders in the table become absolute paths under these
  // directories. For example, STUB becomes `<dir>/systemd/resolve/stub-resolv.conf`.
  const std::string r = paths.resolved_dir, c = paths.resolvconf_dir;
  const Case cases[] = {
      {nullptr, true, ResolverMode::kFiles},
      {"STUB", true, ResolverMode::kResolved},
      {"STUB", false, ResolverMode::kFiles},                           // systemd-resolved's file, no resolvectl
      {"systemd/resolve/resolv.conf", true, ResolverMode::kResolved},  // relative link
      {"systemd/resolve/../resolve/stub-resolv.conf", true, ResolverMode::kResolved},
      {"/usr/lib/systemd/resolv.conf", true, ResolverMode::kResolved},
      {"RESOLVCONF", true, ResolverMode::kResolvconf},
      {"RESOLVCONF", false, ResolverMode::kFiles},
      {"/etc/resolvconf/run/resolv.conf", true, ResolverMode::kResolvconf},
      {"systemd/resolve-not/stub-resolv.conf", true, ResolverMode::kFiles},  // a look-alike directory
      {"/run/NetworkManager/resolv.conf", true, ResolverMode::kFiles},
  };
  for (const Case& k : cases) {
    // symlink() fails on an existing path, so the previous case's file or link is removed first.
    unlink(paths.resolv.c_str());
    std::string target = k.target ? k.target : "";
    if (target == "STUB") target = r + "/stub-resolv.conf";
    if (target == "RESOLVCONF") target = c + "/resolv.conf";
    if (k.target) ASSERT_EQ(symlink(target.c_str(), paths.resolv.c_str()), 0);
    else WriteAll(paths.resolv, "nameserver 192.0.2.53\n");
    // Both scripts exist in every case. Without programs, the paths point at "/none", so paired
    // cases differ only in this.
    paths.resolvectl = dir + (k.programs ? "/resolvectl" : "/none");
    paths.resolvconf = dir + (k.programs ? "/resolvconf" : "/none");
    MakeScript(dir + "/resolvectl", "exit 0\n");
    MakeScript(dir + "/resolvconf", "exit 0\n");
    EXPECT_EQ(DetectResolverMode(paths), k.want) << (k.target ? k.target : "(file)") << " programs=" << k.programs;
    // A mode set explicitly overrides whatever the link suggests. kAuto is restored before the
    // next case.
    paths.resolver_mode = ResolverMode::kFiles;  // a set mode wins over the link
    EXPECT_EQ(EffectiveResolverMode(paths), ResolverMode::kFiles);
    paths.resolver_mode = ResolverMode::kAuto;
  }
}

// Values are matched exactly and in lower case. An empty value, different capitalisation or
// trailing text makes ParseDaemonArgs return false, and resolver stays kAuto.
TEST(ResolverOption, DaemonArgument) {
  struct Case {
    const char* arg;
    bool known;
    ResolverMode want;
  };
  const Case cases[] = {
      {"--resolver=auto", true, ResolverMode::kAuto},
      {"--resolver=files", true, ResolverMode::kFiles},
      {"--resolver=resolved", true, ResolverMode::kResolved},
      {"--resolver=resolvconf", true, ResolverMode::kResolvconf},
      {"--resolver=", false, ResolverMode::kAuto},
      {"--resolver=Resolved", false, ResolverMode::kAuto},
      {"--resolver=files;x", false, ResolverMode::kAuto},
  };
  for (const Case& c : cases) {
    // argc 2: the program name, then the one option. const_cast is needed because the parser takes
    // mutable strings.
    char* argv[] = {const_cast<char*>("tunwarden"), const_cast<char*>(c.arg)};
    tunwarden::DaemonOptions o;
    EXPECT_EQ(tunwarden::ParseDaemonArgs(2, argv, o), c.known) << c.arg;
    EXPECT_EQ(o.resolver, c.want) << c.arg;
  }
}

// ---- systemd-resolved ------------------------------------------------------

// The systemd-resolved program and resolvectl, unpacked by
// scripts/install-deps.sh (not installed: that would take over the machine's
// resolv.conf).
std::string ResolvedRoot() {
  // An unset or empty variable falls back to the fixed cache directory.
  const char* env = std::getenv("VELMORA_RESOLVED_ROOT");
  return env && *env ? env : "/var/cache/velmora-deps/systemd-resolved";
}

// A private system bus (dbus-daemon) and systemd-resolved on it, inside the
// sandbox's own /run and network namespace.
class RealResolved : public ResolverBase {
 protected:
  // Startup order matters. The skip check comes before any system change. The bus must be
  // listening before systemd-resolved starts. resolvectl must answer before the link is made, and
  // before_ is taken last, because State() includes the resolv.conf link target.
  void SetUp() override {
    ResolverBase::SetUp();
    const std::string root = ResolvedRoot();
    daemon_ = root + "/lib/systemd/systemd-resolved";
    // GTEST_SKIP returns from SetUp, and the test body does not run.
    if (access(daemon_.c_str(), X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0)
      GTEST_SKIP() << "systemd-resolved or dbus-daemon missing (scripts/install-deps.sh unpacks them)";
    // Replaces the fixture's missing resolvectl path, so detection and ConfigDNS find the unpacked
    // one.
    paths.resolvectl = root + "/usr/bin/resolvectl";
    // The bus lets everyone talk: only this sandbox's processes reach it.
    WriteAll(dir + "/bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>system</type>\n"
             "<listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>\n"
             "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>\n"
             "<allow send_type=\"method_call\"/><allow send_type=\"method_return\"/>\n"
             "<allow send_type=\"signal\"/><allow send_type=\"error\"/>\n"
             "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>\n"
             "<allow receive_type=\"signal\"/><allow receive_type=\"error\"/>\n"
             "</policy></busconfig>\n");
    // systemd-resolved drops to its own user (the sandbox's /etc is private).
    ASSERT_EQ(ShStatus("grep -q '^systemd-resolve:' /etc/passwd || "
                       "(echo 'systemd-resolve:x:991:991::/:/usr/sbin/nologin' >> /etc/passwd && "
                       "echo 'systemd-resolve:x:991:' >> /etc/group); "
                       "mkdir -p /run/dbus /run/systemd/resolve && chown systemd-resolve: /run/systemd/resolve"),
              0);
    // Added before before_ is taken, so the link's default-route line is part of the baseline.
    ASSERT_TRUE(AddLink());
    bus_ = Start({"/usr/bin/dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"});
    ASSERT_GT(bus_, 0);
    // Waits up to 200 × 10 ms = 2 s for the socket and does not fail on timeout; the resolvectl
    // poll below catches a bus that never came up.
    for (int i = 0; i < 200 && !PathExists("/run/dbus/system_bus_socket"); ++i) usleep(10000);
    resolved_ = Start({daemon_});
    ASSERT_GT(resolved_, 0);
    bool up = false;
    // Polls up to 100 × 50 ms = 5 s until `resolvectl status` exits 0.
    for (int i = 0; i < 100 && !up; ++i) {
      up = ShStatus(paths.resolvectl + " status") == 0;
      if (!up) usleep(50000);
    }
    ASSERT_TRUE(up) << "systemd-resolved did not come up on the private bus";
    // A link to systemd-resolved's stub file, so these tests expect detection to choose kResolved.
    ASSERT_EQ(symlink("/run/systemd/resolve/stub-resolv.conf", paths.resolv.c_str()), 0);
    before_ = State();
  }
  // systemd-resolved is stopped before the bus it uses. The socket file is removed so that the
  // next SetUp's wait loop cannot see a stale socket and move on early.
  void TearDown() override {
    Stop(resolved_);
    Stop(bus_);
    unlink("/run/dbus/system_bus_socket");
    ResolverBase::TearDown();
  }
  // Returns the child's pid; SetUp treats a value of 0 or less as failure.
  static pid_t Start(std::vector<std::string> argv) {
    velmora::ProcessOptions o;
    o.argv = std::move(argv);
    o.default_signals = true;
    return velmora::StartProcess(o);
  }
  // Ignores pids of 0 or less, so a test that stopped a process and stored -1 leaves nothing for
  // TearDown. waitpid reaps the child.
  static void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // What systemd-resolved holds for every link, and where resolv.conf points.
  std::string State() {
    // Combines the DNS servers and domains of every link, the default-route setting of kLink, and
    // the resolv.conf link target into one comparable text.
    const std::string r = paths.resolvectl;
    // Link indexes left out: a link made anew gets a new one.
    return Sh("(" + r + " dns; " + r + " domain; " + r + " default-route " + kLink +
              ") | sed 's/^Link [0-9]* /Link /'") +
           "link:" + Link();
  }
  std::string LinkDns() { return Sh(paths.resolvectl + " dns " + kLink); }
  std::string LinkDomains() { return Sh(paths.resolvectl + " domain " + kLink); }

  std::string daemon_;
  pid_t bus_ = -1, resolved_ = -1;
  std::string before_;
};

// false means no DNS proxy, so no pid pointer is given.
TEST_F(RealResolved, SplitTunnelServersAndDomainsForTheLinkThenBack) {
  ASSERT_EQ(ConfigDNS(Split(), false, paths, nullptr, kLink), 0);
  // IPv4 servers in the given order, then the IPv6 one.
  EXPECT_NE(LinkDns().find("10.0.0.53 10.0.0.54 fd00::53"), std::string::npos) << LinkDns();
  EXPECT_NE(LinkDomains().find("a.com b.com"), std::string::npos) << LinkDomains();
  // Without full_tunnel, only the listed domains are routed to the link; there is no catch-all
  // "~.".
  EXPECT_EQ(LinkDomains().find("~."), std::string::npos) << LinkDomains();
  // resolv.conf is left as it was: still the link, no backup.
  EXPECT_EQ(Link(), "/run/systemd/resolve/stub-resolv.conf");
  EXPECT_FALSE(PathExists(paths.resolv + ".bak"));
  // The record is what RestoreDNS and the restore at start read to undo the change.
  EXPECT_TRUE(PathExists(paths.resolver_record));
  // Through systemd-resolved's own resolv.conf: our servers and domains.
  const std::string upstream = ReadAll("/run/systemd/resolve/resolv.conf");
  EXPECT_NE(upstream.find("nameserver 10.0.0.53"), std::string::npos) << upstream;
  EXPECT_NE(upstream.find("a.com b.com"), std::string::npos) << upstream;

  ASSERT_EQ(RestoreDNS(paths), 0);
  EXPECT_EQ(State(), before_);
  EXPECT_FALSE(PathExists(paths.resolver_record));
  // With no record left, a second restore succeeds and does nothing.
  EXPECT_EQ(RestoreDNS(paths), 0);  // twice: nothing left to do
}

TEST_F(RealResolved, FullTunnelTakesEveryName) {
  HostNetConfig c = Split();
  c.full_tunnel = true;
  ASSERT_EQ(ConfigDNS(c, false, paths, nullptr, kLink), 0);
  // Full tunnel appends the catch-all "~." after the search domains.
  EXPECT_NE(LinkDomains().find("a.com b.com ~."), std::string::npos) << LinkDomains();
  ASSERT_EQ(RestoreDNS(paths), 0);
  EXPECT_EQ(State(), before_);
}

TEST_F(RealResolved, HostileDomainsAndServersNeverReachResolvectl) {
  HostNetConfig c;
  // "-x" would read as an option, and ";", "$(…)" are shell text. The IPv4 value 0 and "--help"
  // are not servers; each is dropped, while valid entries keep their order.
  c.search_domain = "-x,ok.example,a;reboot,$(id),b c";
  c.dns4 = {0, A("10.0.0.53")};
  c.dns6 = {"--help", "fd00::53"};
  ASSERT_EQ(ConfigDNS(c, false, paths, nullptr, kLink), 0);
  EXPECT_NE(LinkDns().find("10.0.0.53 fd00::53"), std::string::npos) << LinkDns();
  // Only the valid names, in order ("b c" splits into two names).
  EXPECT_NE(LinkDomains().find(": ok.example b c"), std::string::npos) << LinkDomains();
  ASSERT_EQ(RestoreDNS(paths), 0);
  EXPECT_EQ(State(), before_);
}

TEST_F(RealResolved, CrashThenStartTakesItBack) {
  ASSERT_EQ(ConfigDNS(Split(), false, paths, nullptr, kLink), 0);
  ASSERT_NE(State(), before_);
  // The daemon died here; its next start restores.
  RestoreHostFilesAtStart(paths);
  EXPECT_EQ(State(), before_);
  EXPECT_FALSE(PathExists(paths.resolver_record));
}

TEST_F(RealResolved, LinkGoneBeforeTheRestore) {
  ASSERT_EQ(ConfigDNS(Split(), false, paths, nullptr, kLink), 0);
  // Restore must still succeed, and remove its record, when resolvectl has no link to act on.
  Sh(std::string("ip link del ") + kLink);  // the TUN device went with the daemon
  EXPECT_EQ(RestoreDNS(paths), 0);
  EXPECT_FALSE(PathExists(paths.resolver_record));
  // Re-added before comparing, because State() asks for this link's default-route.
  ASSERT_TRUE(AddLink());
  EXPECT_EQ(State(), before_);
}

TEST_F(RealResolved, DnsProxyWritesTheFileAndPutsTheLinkBack) {
  MakeScript(paths.proxy_program, "sleep 30\n");
  pid_t proxy = -1;
  ASSERT_EQ(ConfigDNS(Split(), true, paths, &proxy, kLink), 0);
  EXPECT_EQ(Link(), "");  // a file of ours now
  EXPECT_NE(ReadAll(paths.resolv).find("nameserver 127.0.0.1"), std::string::npos);
  // With the proxy, the tunnel servers go into a local resolv.conf file and are not handed to
  // systemd-resolved.
  EXPECT_EQ(LinkDns().find("10.0.0.53"), std::string::npos) << LinkDns();
  StopChild(proxy);
  ASSERT_EQ(RestoreDNS(paths), 0);
  EXPECT_EQ(State(), before_);
}

TEST_F(RealResolved, FailingManagerFallsBackToTheFile) {
  // systemd-resolved gone: resolvectl fails, the file is written instead.
  Stop(resolved_);
  // Set to -1 so TearDown's Stop skips the process that is already reaped.
  resolved_ = -1;
  ASSERT_EQ(ConfigDNS(Split(), false, paths, nullptr, kLink), 0);
  EXPECT_EQ(Link(), "");
  EXPECT_NE(ReadAll(paths.resolv).find("nameserver 10.0.0.53"), std::string::npos);
  // The fallback writes the file and a backup instead of a manager record; restore brings back the
  // original link and removes the backup.
  EXPECT_FALSE(PathExists(paths.resolver_record));
  ASSERT_EQ(RestoreDNS(paths), 0);
  EXPECT_EQ(Link(), "/run/systemd/resolve/stub-resolv.conf");
  EXPECT_FALSE(PathExists(paths.resolv + ".bak"));
}

// ---- resolvconf ------------------------------------------------------------

// resolvconf as a stand-in that keeps its records the way the real one
// does (one file per record under interface/) and logs every call.
class ResolvconfStandIn : public ResolverBase {
 protected:
  void SetUp() override {
    ResolverBase::SetUp();
    paths.resolvconf_dir = dir + "/run-resolvconf";
    paths.resolvconf = dir + "/resolvconf";
    ASSERT_EQ(ShStatus("mkdir -p " + paths.resolvconf_dir + "/interface"), 0);
    WriteAll(paths.resolvconf_dir + "/resolv.conf", "nameserver 192.0.2.53\n");
    WriteAll(paths.resolvconf_dir + "/interface/eth0.dhcp", "nameserver 192.0.2.53\n");
    MakeScript(paths.resolvconf, "d=" + paths.resolvconf_dir +
                                     "\necho \"$*\" >> $d/calls\n[ -e $d/fail ] && exit 1\n"
                                     "case \"$1\" in\n"
                                     "  -a) cat > \"$d/interface/$2\" ;;\n"
                                     "  -d) rm -f \"$d/interface/$2\" ;;\n"
                                     "  *) exit 99 ;;\n"
                                     "esac\n");
    ASSERT_EQ(symlink((paths.resolvconf_dir + "/resolv.conf").c_str(), paths.resolv.c_str()), 0);
    ASSERT_TRUE(AddLink());
    before_ = State();
  }
  // `grep -r .` prefixes each line with its file name, so State covers every record's name and
  // content, sorted, plus the link target.
  std::string State() { return Sh("cd " + paths.resolvconf_dir + "/interface && grep -r . | sort") + Link(); }
  std::string Calls() { return ReadAll(paths.resolvconf_dir + "/calls"); }
  std::string before_;
};

TEST_F(ResolvconfStandIn, RecordForTheLinkThenBack) {
  ASSERT_EQ(EffectiveResolverMode(paths), ResolverMode::kResolvconf);
  ASSERT_EQ(ConfigDNS(Split(), false, paths, nullptr, kLink), 0);
  // The record file is named after the link plus a fixed suffix; it holds a search line, then one
  // nameserver line per server, IPv4 first.
  EXPECT_EQ(ReadAll(paths.resolvconf_dir + "/interface/vtun0.tunwarden"),
            "search a.com b.com\nnameserver 10.0.0.53\nnameserver 10.0.0.54\nnameserver fd00::53\n");
  EXPECT_FALSE(PathExists(paths.resolv + ".bak"));
  EXPECT_FALSE(PathExists(paths.resolvconf_input));  // the input file does not stay
  ASSERT_EQ(RestoreDNS(paths), 0);
  EXPECT_EQ(Calls(), "-a vtun0.tunwarden\n-d vtun0.tunwarden\n");
  EXPECT_EQ(State(), before_);
}

TEST_F(ResolvconfStandIn, CrashThenStartTakesItBack) {
  ASSERT_EQ(ConfigDNS(Split(), false, paths, nullptr, kLink), 0);
  // Deleting the link shows that the resolvconf record survives it and must be removed by the
  // restore at start.
  Sh(std::string("ip link del ") + kLink);  // resolvconf's record outlives the link
  ASSERT_NE(State(), before_);
  RestoreHostFilesAtStart(paths);
  EXPECT_EQ(State(), before_);
}

TEST_F(ResolvconfStandIn, FailingManagerFallsBackToTheFile) {
  WriteAll(paths.resolvconf_dir + "/fail", "");
  ASSERT_EQ(ConfigDNS(Split(), false, paths, nullptr, kLink), 0);
  EXPECT_EQ(Link(), "");
  EXPECT_NE(ReadAll(paths.resolv).find("nameserver 10.0.0.53"), std::string::npos);
  unlink((paths.resolvconf_dir + "/fail").c_str());
  ASSERT_EQ(RestoreDNS(paths), 0);
  EXPECT_EQ(State(), before_);
}

TEST_F(ResolvconfStandIn, ForcedFilesModeLeavesResolvconfAlone) {
  paths.resolver_mode = ResolverMode::kFiles;
  ASSERT_EQ(ConfigDNS(Split(), false, paths, nullptr, kLink), 0);
  // An empty call log shows that forcing files mode keeps ConfigDNS from running resolvconf, even
  // though detection would pick it.
  EXPECT_EQ(Calls(), "");
  ASSERT_EQ(RestoreDNS(paths), 0);
  EXPECT_EQ(State(), before_);
}

}  // namespace
