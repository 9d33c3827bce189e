// The WireGuard client hand-over: the configuration texts, the checks on
// what the gateway, the message and the client program hand over, and the
// program's start, status watch and stop against real processes (the
// stand-in client copied into a scratch directory as the program).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_callback.h"
#include "gateway_host.h"
#include "host_command.h"
#include "ipc.h"
#include "l3vpn_config.h"
#include "message_handler.h"
#include "rt_protector.h"
#include "tunwarden_proc.h"
#include "vpn_service.h"
#include "wg_client.h"

namespace {

using tunwarden::WgClient;
using tunwarden::WgClientEnv;
using tunwarden::WgInfo;
using tunwarden::WgNetTexts;

// The address is returned in network byte order as inet_pton writes it, matching how addresses and
// masks are stored in HostNetConfig.
std::uint32_t Ip(const char* text) {
  std::uint32_t a = 0;
  inet_pton(AF_INET, text, &a);
  return a;
}

// A 44-character base64 text ending in one '=' (32 bytes), used as both private and public key in
// the expected texts.
constexpr const char* kKeyA = "pptVaoTIpFfjBCIHTwTqmF0rTOFqdRCxCN8jO/zdC00=";

// A complete peer that passes CheckWgPeer; tests spoil one field at a time.
WgInfo Peer() {
  WgInfo p;
  p.site_name = "site";
  p.session_id = "sid";
  p.ip = "198.18.0.2";
  p.pub_key = kKeyA;
  p.wg_name = "wg-1";
  p.port = 51820;
  return p;
}

// Three include networks with masks giving /20, /24 and /12, and two DNS servers.
HostNetConfig Config() {
  HostNetConfig c;
  c.client_ipv4 = Ip("10.200.0.10");
  c.dns4 = {Ip("10.200.0.53"), Ip("10.200.0.54")};
  c.include4 = {{Ip("10.1.0.0"), Ip("255.255.240.0")},
                {Ip("192.0.2.0"), Ip("255.255.255.0")},
                {Ip("172.16.0.0"), Ip("255.240.0.0")}};
  return c;
}

TEST(WgTexts, MaskSuffixes) {
  struct Case {
    const char* mask;
    const char* suffix;
  } cases[] = {
      {"255.255.240.0", "/20"}, {"0.0.0.0", "/0"},      {"240.0.0.0", "/4"}, {"255.255.255.255", "/32"},
      {"128.0.0.0", "/1"},      {"255.0.255.0", "/24"},  // one bits not contiguous: the text guess
      {"255.255.0.255", "/24"}, {"0.255.0.0", "/16"},   {"1.0.0.0", "/8"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunwarden::WgMaskSuffix(Ip(c.mask)), c.suffix) << c.mask;
}

TEST(WgTexts, AllowedIpsDnsAndAddress) {
  HostNetConfig c = Config();
  WgNetTexts t = tunwarden::WgTextsFromConfig(c);
  // The client address always gets /32, whatever the client mask.
  EXPECT_EQ(t.address, "10.200.0.10/32");
  EXPECT_EQ(t.dns, "10.200.0.53, 10.200.0.54");
  EXPECT_EQ(t.allowed_ips, "10.1.0.0/20, 192.0.2.0/24, 172.16.0.0/12");
  c.full_tunnel = true;
  EXPECT_EQ(tunwarden::WgTextsFromConfig(c).allowed_ips, "0.0.0.0/0");
  c.full_tunnel = false;
  c.include4 = {{Ip("10.1.0.0"), 0}};
  // A zero mask keeps the network with /0 instead of dropping it.
  EXPECT_EQ(tunwarden::WgTextsFromConfig(c).allowed_ips, "10.1.0.0/0");
}

TEST(WgTexts, ThreeHundredNetworksAreAllWrittenWhole) {
  HostNetConfig c = Config();
  c.include4.clear();
  for (std::uint32_t i = 0; i < 300; ++i)
    c.include4.push_back({htonl(0x0a000000u | (i << 8)), Ip("255.255.255.0")});
  const WgNetTexts t = tunwarden::WgTextsFromConfig(c);
  ASSERT_TRUE(tunwarden::CheckWgTexts(t));
  const std::string conf = tunwarden::WgConfText(t, kKeyA, Peer());
  const std::size_t at = conf.find("\r\nAllowedIPs=");
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = conf.find("\r\n", at + 2);
  // at + 13 skips the 2-character line break and the 11 characters of "AllowedIPs=".
  const std::string line = conf.substr(at + 13, end - at - 13);
  std::size_t n = 0;
  // Each step jumps past the next ", " or to the line's end, so n counts the comma-separated
  // items.
  for (std::size_t p = 0; p < line.size();
       p = line.find(", ", p) == std::string::npos ? line.size() : line.find(", ", p) + 2)
    ++n;
  EXPECT_EQ(n, 300u);
  EXPECT_EQ(line.rfind("10.1.43.0/24"), line.size() - 12) << "the last network is whole";
  // The rest of the file is intact after the long line.
  EXPECT_NE(conf.find("\r\nEndpoint=198.18.0.2:51820\r\nPersistentKeepalive=2\r\nPublicKey=" + std::string(kKeyA) +
                      "\r\n"),
            std::string::npos);
}

TEST(WgTexts, ConfigurationFileText) {
  const WgNetTexts t = tunwarden::WgTextsFromConfig(Config());
  WgInfo p = Peer();
  // Lines end in CR LF, MTU is 1400, keepalive is 2, and the interface lists address, DNS, MTU and
  // key in that order.
  EXPECT_EQ(
      tunwarden::WgConfText(t, kKeyA, p),
      "[Interface]\r\nAddress=10.200.0.10/32\r\nDNS=10.200.0.53, 10.200.0.54\r\nMTU=1400\r\nPrivateKey=" +
          std::string(kKeyA) +
          "\r\n[Peer]\r\nAllowedIPs=10.1.0.0/20, 192.0.2.0/24, 172.16.0.0/12\r\nEndpoint=198.18.0.2:51820\r\n"
          "PersistentKeepalive=2\r\nPublicKey=" +
          kKeyA + "\r\n");
  p.ip = "fd00::2";
  // An IPv6 gateway is written in brackets before the port.
  EXPECT_NE(tunwarden::WgConfText(t, kKeyA, p).find("\r\nEndpoint=[fd00::2]:51820\r\n"), std::string::npos);
}

TEST(WgTexts, SwitchTextRoundTripAndGarbage) {
  const WgNetTexts t = tunwarden::WgTextsFromConfig(Config());
  WgNetTexts back;
  // The switch text joins address, DNS and allowed networks with '&' and parses back to the same
  // three fields.
  ASSERT_TRUE(tunwarden::ParseWgSwitchText(tunwarden::WgSwitchText(t), back));
  EXPECT_EQ(back.address, t.address);
  EXPECT_EQ(back.dns, t.dns);
  EXPECT_EQ(back.allowed_ips, t.allowed_ips);
  struct Case {
    const char* text;
    bool parses, valid;
  } cases[] = {
      {"", false, false},
      {"Address=10.0.0.1/32&DNS=", false, false},
      {"Address=10.0.0.1/32&DNS=&AllowedIPs=10.0.0.0/8", true, true},
      {"Address=10.0.0.1/32&DNS=&AllowedIPs=", true, false},  // nothing would go over WireGuard
      {"Address=10.0.0.1/32&DNS=&AllowedIPs=10.1.0./24", true, false},
      {"Address=10.0.0.1/32&DNS=&AllowedIPs=10.1.0.0/33", true, false},
      {"Address=10.0.0.1/32&DNS=8.8.8&AllowedIPs=10.0.0.0/8", true, false},
      {"Address=x\r\nPostUp=rm&DNS=&AllowedIPs=10.0.0.0/8", true, false},
      {"Address=10.0.0.1/32&DNS=&AllowedIPs=10.0.0.0/8\r\nEndpoint=1.2.3.4:5", true, false},
  };
  for (const auto& c : cases) {
    WgNetTexts p;
    // Parsing fails on empty text and on text without AllowedIPs; text that parses can still fail
    // CheckWgTexts, for an empty network list, a bad network or prefix above 32, a DNS that is not
    // four octets, or a line break inside a field.
    EXPECT_EQ(tunwarden::ParseWgSwitchText(c.text, p), c.parses) << c.text;
    if (c.parses) {
      EXPECT_EQ(tunwarden::CheckWgTexts(p), c.valid) << c.text;
    }
  }
}

TEST(WgTexts, PeerChecks) {
  struct Case {
    const char* what;
    void (*spoil)(WgInfo&);
    bool ok;
  } cases[] = {
      {"complete", [](WgInfo&) {}, true},
      {"IPv6 gateway", [](WgInfo& p) { p.ip = "fd00::2"; }, true},
      {"no public key", [](WgInfo& p) { p.pub_key.clear(); }, false},
      {"key of 31 bytes", [](WgInfo& p) { p.pub_key = "pptVaoTIpFfjBCIHTwTqmF0rTOFqdRCxCN8jO/zd=="; }, false},
      {"key with a line end", [](WgInfo& p) { p.pub_key = std::string(43, 'A') + "\n"; }, false},
      {"key with bits past 32 bytes", [](WgInfo& p) { p.pub_key = std::string(42, 'A') + "B="; }, false},
      {"host name endpoint", [](WgInfo& p) { p.ip = "gw.example"; }, false},
      {"endpoint with a port", [](WgInfo& p) { p.ip = "198.18.0.2:1"; }, false},
      {"endpoint with a line end", [](WgInfo& p) { p.ip = "198.18.0.2\r\nPostUp=x"; }, false},
      {"port 0", [](WgInfo& p) { p.port = 0; }, false},
  };
  for (const auto& c : cases) {
    WgInfo p = Peer();
    c.spoil(p);
    // The key must be base64 of exactly 32 bytes: 42 characters and "==" hold 31, and in 42 A's
    // plus "B=" the B sets bits past byte 32; the endpoint must be a bare IPv4 or IPv6 address
    // without port or line break, and the port nonzero.
    EXPECT_EQ(tunwarden::CheckWgPeer(p), c.ok) << c.what;
  }
}

// ---- against real processes -----------------------------------------------

class WgClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests start, kill and chown real processes and files, so they run only in the sandbox.
    ASSERT_TRUE(vtest::InSandbox());
    char tmpl[] = "/tmp/wgclient-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    program_ = dir_ + "VarloWGClient";
    // The program is copied under the exact name and path WgClient is given, since processes are
    // matched by executable path.
    ASSERT_TRUE(vtest::ShOk("cp " VWG_STANDIN " " + program_ + " && chmod 0755 " + program_));
    setenv("VWG_STANDIN_DIR", dir_.c_str(), 1);
    // The copied program reads its directory, the status it reports (10 reads as connected, see
    // StatusFileMustBeOursAndANumber) and its key setting from these variables.
    setenv("VWG_STANDIN_STATUS", "10", 1);
    unsetenv("VWG_STANDIN_KEYS");
  }
  void TearDown() override {
    // Kills any copy of the program still running, then kills and reaps the other processes so
    // none outlive the test.
    for (pid_t p : FindPidsByExe(program_)) kill(p, SIGKILL);
    for (pid_t p : others_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    (void)vtest::ShOk("rm -rf " + dir_);
  }

  WgClientEnv Env() {
    WgClientEnv e;
    e.program = program_;
    e.dir = dir_;
    // Records each request and answers with reply_, cut to the caller's buffer size by snprintf.
    e.gateway = [this](int action, const char* body, char* resp, int cap) {
      requests_.push_back({action, body});
      std::snprintf(resp, static_cast<std::size_t>(cap), "%s", reply_.c_str());
      return 0;
    };
    // Adds up the requested waits but sleeps only 20ms, so five one-second attempts add 5000ms to
    // slept_ in about a tenth of a second.
    e.sleep = [this](std::chrono::milliseconds d) {
      slept_ += d;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    return e;
  }

  pid_t StartOther(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      // execv takes a full path; if it fails the child ends with 127.
      execv(a[0], a.data());
      _exit(127);
    }
    // Recorded so TearDown kills and reaps it.
    others_.push_back(pid);
    return pid;
  }

  std::string dir_, program_;
  // The default gateway answer: status 0 with a key.
  std::string reply_ = R"({"pub_key":"x","status":0})";
  std::vector<std::pair<int, std::string>> requests_;
  std::chrono::milliseconds slept_{0};
  std::vector<pid_t> others_;
};

TEST_F(WgClientTest, ConnectStartsTheProgramAndStopEndsIt) {
  WgClient wg(Env());
  HostNetConfig c = Config();
  // Connect returns 0 on success and makes one gateway request, action 1, carrying the client
  // address with /32 and the site name.
  ASSERT_EQ(wg.Connect(&c, Peer()), 0);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].first, 1);
  EXPECT_NE(requests_[0].second.find(R"("client_ip":"10.200.0.10/32")"), std::string::npos) << requests_[0].second;
  EXPECT_NE(requests_[0].second.find(R"("vsite_name":"site")"), std::string::npos);
  EXPECT_TRUE(wg.Running());
  struct stat st {};
  ASSERT_EQ(lstat((dir_ + "wg.conf").c_str(), &st), 0);
  // The configuration holds the private key, so it must be readable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The private key file the program writes is removed once read; the key lives on only in
  // wg.conf.
  EXPECT_FALSE(vtest::FileExists(dir_ + "client_pri")) << "the private key file outlived its reading";
  const std::string conf = vtest::ReadFile(dir_ + "wg.conf");
  EXPECT_NE(conf.find("\r\nPrivateKey="), std::string::npos);
  EXPECT_EQ(conf.find("\r\nPrivateKey=\r\n"), std::string::npos) << "no key in the configuration";

  // Disconnect makes gateway request 2, ends the program, removes wg.conf and writes 0 to the
  // status file.
  EXPECT_TRUE(wg.Disconnect(Peer()));
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[1].first, 2);
  EXPECT_FALSE(wg.Running());
  EXPECT_FALSE(vtest::FileExists(dir_ + "wg.conf"));
  EXPECT_EQ(vtest::ReadFile(dir_ + "wg_status"), "0");
  // Nothing left to stop: no request, nothing removed.
  EXPECT_FALSE(wg.Disconnect(Peer()));
  EXPECT_EQ(requests_.size(), 2u);
}

TEST_F(WgClientTest, NeverConnectedFallsBackAfterFiveAttempts) {
  // The program keeps reporting 3, never the connected 10, so every attempt fails.
  setenv("VWG_STANDIN_STATUS", "3", 1);
  WgClient wg(Env());
  HostNetConfig c = Config();
  // Connect gives 1 after five attempts and leaves nothing behind: no program, no configuration,
  // status 0.
  EXPECT_EQ(wg.Connect(&c, Peer()), 1);
  // Five attempts of one second each.
  EXPECT_EQ(slept_, std::chrono::milliseconds(5000));
  EXPECT_FALSE(wg.Running());
  EXPECT_FALSE(vtest::FileExists(dir_ + "wg.conf"));
  EXPECT_EQ(vtest::ReadFile(dir_ + "wg_status"), "0");
}

TEST_F(WgClientTest, RefusalsAndBadInputStartNothing) {
  struct Case {
    const char* what;
    std::string reply;
    void (*spoil)(WgInfo&);
    const char* keys;
    std::size_t requests;
  } cases[] = {
      {"gateway refuses", R"({"message":"refused","status":1})", [](WgInfo&) {}, "", 1},
      {"gateway answers nothing", "", [](WgInfo&) {}, "", 1},
      {"peer without public key", reply_, [](WgInfo& p) { p.pub_key.clear(); }, "", 0},
      {"malformed peer key", reply_, [](WgInfo& p) { p.pub_key = "AAAA"; }, "", 0},
      {"malformed endpoint", reply_, [](WgInfo& p) { p.ip = "198.18.0.2\nPostUp=x"; }, "", 0},
      {"client wrote no usable keys", reply_, [](WgInfo&) {}, "bad", 0},
  };
  for (const auto& c : cases) {
    requests_.clear();
    reply_ = c.reply;
    // The key setting is exported only for the row that needs it and unset for the rest.
    if (*c.keys) setenv("VWG_STANDIN_KEYS", c.keys, 1);
    else unsetenv("VWG_STANDIN_KEYS");
    WgClient wg(Env());
    HostNetConfig cfg = Config();
    WgInfo p = Peer();
    c.spoil(p);
    // A refusal or an empty answer costs one request; a bad peer key, a bad endpoint or unusable
    // keys from the program are caught before the gateway is asked; every failure leaves no
    // process, configuration or private key file.
    EXPECT_EQ(wg.Connect(&cfg, p), 1) << c.what;
    EXPECT_EQ(requests_.size(), c.requests) << c.what;
    EXPECT_FALSE(wg.Running()) << c.what;
    EXPECT_FALSE(vtest::FileExists(dir_ + "wg.conf")) << c.what;
    EXPECT_FALSE(vtest::FileExists(dir_ + "client_pri")) << c.what;
  }
}

TEST_F(WgClientTest, StatusFileMustBeOursAndANumber) {
  WgClient wg(Env());
  const std::string path = dir_ + "wg_status";
  struct Case {
    const char* what;
    std::string setup;
    int want;
  } cases[] = {
      {"absent", "rm -f " + path, 0},
      {"connected", "printf '10\\n' > " + path, 10},
      {"garbage", "printf '10abc' > " + path, 0},
      {"empty", ": > " + path, 0},
      {"symlink to a 10", "rm -f " + path + " && printf 10 > " + dir_ + "x && ln -s " + dir_ + "x " + path, 0},
      {"not root's", "rm -f " + path + " && printf 10 > " + path + " && chown 65534 " + path, 0},
      {"writable by others", "rm -f " + path + " && printf 10 > " + path + " && chmod 0666 " + path, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vtest::ShOk(c.setup)) << c.what;
    // ReadStatus gives the number only from a regular file owned by root, not writable by others,
    // holding digits with at most a trailing newline; any other case reads as 0.
    EXPECT_EQ(wg.ReadStatus(), c.want) << c.what;
  }
}

TEST_F(WgClientTest, OnlyTheExactProgramIsEverSignalled) {
  // Processes whose command lines merely name the program.
  const pid_t named = StartOther({"/bin/bash", "-c", "exec -a " + program_ + " sleep 30"});
  const pid_t grep_like = StartOther({"/bin/sh", "-c", "sleep 30; : grep VarloWGClient " + program_});
  // Waits until the look-alike's command line really shows the path, so the checks below test
  // something.
  ASSERT_TRUE(vtest::WaitFor([&] {
    return vtest::ReadFile("/proc/" + std::to_string(named) + "/cmdline").find(program_) != std::string::npos;
  }));
  WgClient wg(Env());
  EXPECT_FALSE(wg.Running());
  EXPECT_FALSE(wg.Disconnect(Peer()));
  EXPECT_TRUE(requests_.empty()) << "a stop without a client went to the gateway";
  // Signal 0 and a WNOHANG waitpid returning 0 both show the look-alikes still alive and not
  // ended.
  EXPECT_EQ(kill(named, 0), 0) << "a process that is not the program was signalled";
  EXPECT_EQ(kill(grep_like, 0), 0);
  EXPECT_EQ(waitpid(named, nullptr, WNOHANG), 0);
  EXPECT_EQ(waitpid(grep_like, nullptr, WNOHANG), 0);

  // The program itself, started by someone else, is found and ended.
  const pid_t real = StartOther({program_, dir_ + "other.conf"});
  ASSERT_TRUE(vtest::WaitFor([&] { return wg.Running(); }));
  EXPECT_TRUE(wg.Disconnect(Peer()));
  int st = 0;
  // Reaped here, so the exit is not left to TearDown.
  EXPECT_EQ(waitpid(real, &st, 0), real);
  EXPECT_EQ(waitpid(named, nullptr, WNOHANG), 0) << "the look-alike ended with the program";
}

// ---- the daemon's handling ---------------------------------------------------

namespace handler {

// Counts the host calls the handler makes; TunOpen hands out a /dev/null descriptor named tun9,
// and StartProtector closes the descriptor it is given.
struct Host : tunwarden::HostSetup {
  int tun_opens = 0, dns_only = 0, stops = 0;
  int TunOpen(char* name, std::size_t cap) override {
    ++tun_opens;
    std::snprintf(name, cap, "tun9");
    return open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  int ConfigTun(const char*, const HostNetConfig&) override { return 0; }
  int StartProtector(const HostNetConfig&, int fd, const char*, bool) override {
    if (fd >= 0) close(fd);
    return 0;
  }
  int StartProtectorDnsOnly(const HostNetConfig&, bool) override {
    ++dns_only;
    return 0;
  }
  void StopProtector(bool, bool) override { ++stops; }
};

class WgHandlerTest : public WgClientTest {
 protected:
  // The service dispatches to itself, every SDK call succeeds, the server address matches the
  // peer's, and WireGuard starts go to the same recording gateway as Env, so requests_ and reply_
  // serve both.
  void SetUp() override {
    WgClientTest::SetUp();
    ASSERT_EQ(service_.Start(0), 0);
    service_.SetHandler(&service_);
    ASSERT_FALSE(service_.Run());
    velmora::SdkApi sdk;
    sdk.start2 = [](const vpn_start_params&) { return 0; };
    sdk.stop = [] { return 0; };
    sdk.get_status = [] { return VPN_CONNECTED; };
    sdk.set_status = [](int) { return 0; };
    sdk.set_outside_proxy = [](int, const char*, int, const char*, const char*, const char*) { return 0; };
    sdk.get_server_ip = [](std::uint32_t* ip) {
      *ip = Ip("198.18.0.2");
      return 0;
    };
    sdk.get_server_ipv6 = [](char* b, int) {
      b[0] = '\0';
      return 0;
    };
    // Same gateway lambda as WgClientTest::Env, so these starts land in requests_ as well.
    sdk.wg_start = Env().gateway;
    // Records every tunnel mode the handler sets.
    sdk.set_tunnel_mode = [this](int m) {
      modes_.push_back(m);
      return 0;
    };
    tunwarden::DaemonPaths paths;
    paths.status_file = dir_ + "VPNStatus";
    paths.crash_dir = dir_;
    paths.log_dir = dir_;
    paths.nmcli.clear();
    paths.wg_client_exe = program_;
    // Waits between attempts go through the recording sleep, so fallbacks finish quickly and their
    // waits add up in slept_.
    paths.wg_sleep = Env().sleep;
    handler_ = std::make_unique<tunwarden::MessageHandler>(service_, sdk, host_, paths);
    // Queued actions reach handler_; SetCallbackHandler lets DaemonCallback reach it too, and must
    // be cleared in TearDown before handler_ is destroyed.
    service_.SetActionHandler(
        [this](int a, const Json::Value& m, const Json::Value& d) { return handler_->Handle(a, m, d); });
    tunwarden::SetCallbackHandler(handler_.get());
    cfg_.client_ipv4 = Ip("10.200.0.10");
    cfg_.client_ipv4_mask = Ip("255.255.255.0");
    nets_[0] = {Ip("192.0.2.0"), Ip("255.255.255.0")};
    // The include list points into nets_, a member living as long as cfg_.
    cfg_.include.entries4 = nets_;
    cfg_.include.count4 = 1;
  }
  void TearDown() override {
    // Clears the callback and stops the service before the base kills the program and removes the
    // directory.
    tunwarden::SetCallbackHandler(nullptr);
    service_.Stop(1);
    WgClientTest::TearDown();
  }
  void Send(const std::string& text) {
    Json::Value v;
    ASSERT_TRUE(Corvane::IPC::ParseMessage(text, v));
    Corvane::IPC::Origin root;
    // Dispatch is called directly with a root origin, bypassing the socket.
    root.uid = 0;  // the tests speak as root
    service_.Dispatch(v, root);
  }
  void StartWith(bool awg) {
    // Action 6 with the awg flag deciding whether the WireGuard path is tried, and a complete
    // peer.
    Send(std::string(R"({"data":{"action":6,"site":{"host":"198.18.0.2","awg":)") + (awg ? "1" : "0") +
         R"(},"wg":{"site_name":"s","session_id":"i","ip":"198.18.0.2","port":51820,"pub_key":")" + kKeyA +
         R"(","wg_name":"n","wg_desc":"d"}}})");
  }
  // The configuration request: the callback's answer and the descriptor.
  std::pair<int, int> ConfigRequest() {
    // The descriptor starts at -1; a positive one is closed after the call but still returned so
    // tests can check a TUN device was handed over, and 0 is left open.
    int fd = -1, len = sizeof fd;
    const int r = tunwarden::DaemonCallback(VPN_CB_CONFIG_REQUEST, 0, &cfg_, sizeof cfg_, &fd, &len);
    if (fd > 0) close(fd);
    return {r, fd};
  }
  // 0 while the WireGuard client is in use, 1 once it is gone.
  int WgCheck() { return tunwarden::DaemonCallback(VPN_CB_WG_CHECK, 0, nullptr, 0, nullptr, nullptr); }

  tunwarden::VpnService service_;
  Host host_;
  std::unique_ptr<tunwarden::MessageHandler> handler_;
  std::vector<int> modes_;
  l3vpn_config cfg_{};
  l3vpn_ipv4_net nets_[1] = {};
};

TEST_F(WgHandlerTest, WireGuardModeHandsOverAndAGoneClientLeavesItForTls) {
  StartWith(true);
  // In WireGuard mode no TUN device is opened, only DNS is protected, and the tunnel mode is set
  // to WireGuard.
  EXPECT_EQ(ConfigRequest(), std::make_pair(0, 0)) << "descriptor 0, no TUN device in this mode";
  EXPECT_EQ(host_.tun_opens, 0);
  EXPECT_EQ(host_.dns_only, 1);
  EXPECT_EQ(modes_, std::vector<int>{TUNNEL_MODE_WG});
  EXPECT_EQ(WgCheck(), 0);

  for (pid_t p : FindPidsByExe(program_)) kill(p, SIGKILL);
  // Killing the program makes the check turn to 1, after which the gateway gets request 2 and the
  // next configuration opens a TUN device without restarting the program.
  ASSERT_TRUE(vtest::WaitFor([&] { return WgCheck() == 1; }));
  // The gateway was told, and the next configuration goes over TLS.
  EXPECT_EQ(requests_.back().first, 2);
  const auto [answer, fd] = ConfigRequest();
  EXPECT_EQ(answer, 0);
  EXPECT_GT(fd, 0);
  EXPECT_EQ(host_.tun_opens, 1);
  EXPECT_TRUE(FindPidsByExe(program_).empty()) << "the client was started again";
}

TEST_F(WgHandlerTest, RefusalFallsBackAndStartWithoutAwgNeverStartsTheClient) {
  reply_ = R"({"status":1})";
  StartWith(true);
  // A gateway refusal gives ERR_WG_FALLBACK and restores the host; the next configuration request
  // goes over TLS.
  EXPECT_EQ(ConfigRequest().first, ERR_WG_FALLBACK);
  EXPECT_GE(host_.stops, 1) << "the host configuration was not restored";
  // The retry over TLS.
  EXPECT_EQ(ConfigRequest().first, 0);
  EXPECT_EQ(host_.tun_opens, 1);

  requests_.clear();
  reply_ = R"({"status":0})";
  // Without awg the gateway is never asked and the program never starts.
  StartWith(false);
  EXPECT_EQ(ConfigRequest().first, 0);
  EXPECT_EQ(host_.tun_opens, 2);
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(FindPidsByExe(program_).empty());
}

TEST_F(WgHandlerTest, AfterASwitchTheCheckAnswersZeroForGood) {
  StartWith(true);
  ASSERT_EQ(ConfigRequest().first, 0);
  // Action 29 restarts the program with the new endpoint while keeping the client address.
  Send(std::string(R"({"data":{"action":29,"wg":{"ip":"198.18.0.3","port":51821,"pub_key":")") + kKeyA +
       R"(","wg_name":"n2","wg_desc":"d2"}}})");
  ASSERT_FALSE(FindPidsByExe(program_).empty()) << "the switch did not start the client again";
  EXPECT_NE(vtest::ReadFile(dir_ + "wg.conf").find("\r\nEndpoint=198.18.0.3:51821\r\n"), std::string::npos);
  EXPECT_NE(vtest::ReadFile(dir_ + "wg.conf").find("\r\nAddress=10.200.0.10/32\r\n"), std::string::npos);
  for (pid_t p : FindPidsByExe(program_)) kill(p, SIGKILL);
  ASSERT_TRUE(vtest::WaitFor([&] { return FindPidsByExe(program_).empty(); }));
  // After a switch a dead program no longer turns the check to 1.
  EXPECT_EQ(WgCheck(), 0);
}

}  // namespace handler

}  // namespace
