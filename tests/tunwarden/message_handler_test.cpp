// The daemon's handling of the tunnel actions and of the SDK's callbacks,
// against a recording SDK and host set-up; notifications arrive on a real
// loopback monitor port.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_callback.h"
#include "dns_files.h"
#include "ipc.h"
#include "l3vpn_config.h"
#include "message_handler.h"
#include "rt_protector.h"
#include "tunwarden_proc.h"
#include "unique_fd.h"
#include "vpn_service.h"

namespace {

using namespace Corvane::IPC;
using tunwarden::MessageHandler;
using tunwarden::VpnService;

// One notification as parsed from the monitor socket. has_message tells an absent "message" member
// apart from an empty one.
struct Notice {
  int callback = -1, error = -1;
  std::string message, receiver;
  bool has_message = false;
};

// Stands in for the SDK: every call made through the SdkApi table is recorded here, and the
// results it returns are fields that the tests set before acting.
struct FakeSdk {
  std::vector<vpn_start_params> starts;
  std::vector<std::string> hosts, methods, cas;
  int start_result = 0;
  int status = VPN_IDLE;
  int stops = 0;
  std::vector<std::uint32_t> stops_with_flags;
  std::vector<int> set_statuses;
  int value_result = 0;
  l3vpn_config config{};
  std::uint32_t server_ip = 0x0200a8c0;  // 192.168.0.2
  int proxy_kind = 0;                    // the outside proxy's kind and address
  std::uint32_t proxy_ip = 0;

  velmora::SdkApi Calls() {
    velmora::SdkApi c;
    // Keeps the text of host, method and CA path as strings, with a null pointer stored as "", so
    // checks can read them after the call returns.
    c.start2 = [this](const vpn_start_params& p) {
      starts.push_back(p);
      hosts.emplace_back(p.host ? p.host : "");
      methods.emplace_back(p.method ? p.method : "");
      cas.emplace_back(p.ca_path ? p.ca_path : "");
      return start_result;
    };
    c.stop = [this] {
      ++stops;
      return 0;
    };
    c.stop_with_flags = [this](std::uint32_t f) {
      stops_with_flags.push_back(f);
      return 0;
    };
    c.get_status = [this] { return status; };
    // Records the status and also stores it, so a later get_status sees the change.
    c.set_status = [this](int s) {
      set_statuses.push_back(s);
      status = s;
      return 0;
    };
    // Hands out a copy of config on each call; TearDown releases it with l3vpn_config_release.
    c.get_config = [this](l3vpn_config* dst) { l3vpn_config_copy(dst, &config); };
    // The sent count is above the 32-bit range, so RepliesGoBackOnTheOriginPath can check that the
    // reply keeps all 64 bits.
    c.get_traffic = [](std::uint64_t* s, std::uint64_t* r) {
      *s = 5000000000ull;
      *r = 7;
      return 0;
    };
    // Writes "token-<kind>" whatever the result; value_result lets a test make the call fail,
    // which the handler reports as "failed".
    c.get_value = [this](int kind, char* buf, int cap) {
      std::snprintf(buf, static_cast<std::size_t>(cap), "token-%d", kind);
      return value_result;
    };
    c.set_retry = [](int, int) {};
    c.reconnect = [] { return 0; };
    c.reconnect_with_dns = [](const char*) {};
    c.set_outside_proxy = [](int, const char*, int, const char*, const char*, const char*) { return 0; };
    c.get_server_ip = [this](std::uint32_t* ip) {
      *ip = server_ip;
      return 0;
    };
    c.get_server_ipv6 = [](char* buf, int) {
      buf[0] = '\0';
      return 0;
    };
    // Only kind 1 fills in the proxy's address, with port 3128; any kind is returned as it is.
    // ConfigRequestTakesTheProxyAsTheServer drives this.
    c.get_outside_proxy = [this](std::uint32_t* ip, std::uint16_t* port) {
      if (proxy_kind == 1) {
        if (ip) *ip = proxy_ip;
        if (port) *port = 3128;
      }
      return proxy_kind;
    };
    return c;
  }
};

// Opens a real descriptor as the TUN device; the protector "owns" it from
// its start and closes it at its stop, as the real one does.
struct FakeHost : tunwarden::HostSetup {
  bool open_fails = false;
  int config_result = 0, start_result = 0;
  int owned = -1, starts = 0, stops = 0, holds = 0;
  HostNetConfig started_with;

  // Opens /dev/null as a real descriptor named tun9, so the open-descriptor count can catch a
  // leak.
  int TunOpen(char* name, std::size_t cap) override {
    if (open_fails) return -1;
    std::snprintf(name, cap, "tun9");
    return open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  int ConfigTun(const char*, const HostNetConfig&) override { return config_result; }
  // Takes ownership of fd and remembers the config, even when start_result reports a failure.
  int StartProtector(const HostNetConfig& cfg, int fd, const char*, bool) override {
    ++starts;
    owned = fd;
    started_with = cfg;
    return start_result;
  }
  // StopProtector and HoldProtector both close the owned descriptor once and reset it to -1, so
  // repeated calls close nothing twice. Only the counters tell them apart.
  void StopProtector(bool, bool) override {
    ++stops;
    if (owned >= 0) close(owned);
    owned = -1;
  }
  void HoldProtector(bool, bool) override {
    ++holds;
    if (owned >= 0) close(owned);
    owned = -1;
  }
};

void PutFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat, so a symlink counts as present even when its target does not exist.
bool IsThere(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the directory's own
// descriptor. The extras are the same on every call, so counts taken before and after an action
// compare correctly.
int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class HandlerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory that all of the daemon's paths point into. The
  // nmcli search list is left empty, so VpnStart finds no program to run.
  void SetUp() override {
    char tmpl[] = "/tmp/vhandler.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    paths_.status_file = dir_ + "/VPNStatus";
    paths_.crash_dir = dir_ + "/crash";
    paths_.log_dir = dir_ + "/log/";
    paths_.nmcli.clear();
    paths_.ca_copy = dir_ + "/ca.copy";
    mkdir(paths_.log_dir.c_str(), 0755);

    // The service must be running before the handler is built. Both the action handler and
    // SetCallbackHandler send actions and SDK callbacks to handler_.
    ASSERT_EQ(service_.Start(0), 0);
    service_.SetHandler(&service_);
    ASSERT_FALSE(service_.Run());
    handler_ = std::make_unique<MessageHandler>(service_, sdk_.Calls(), host_, paths_);
    service_.SetActionHandler(
        [this](int a, const Json::Value& m, const Json::Value& d) { return handler_->Handle(a, m, d); });
    tunwarden::SetCallbackHandler(handler_.get());

    // A UDP socket on a free loopback port, registered with action 2. The handler's notifications
    // then arrive here for Notices to read.
    monitor_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(monitor_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(monitor_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    Send(R"({"data":{"action":2,"port":)" + std::to_string(ntohs(a.sin_port)) + "}}");
  }
  void TearDown() override {
    // Unregisters the handler first, so no SDK callback can reach handler_ while the service stops
    // and the fixture is destroyed.
    tunwarden::SetCallbackHandler(nullptr);
    service_.Stop(1);
    l3vpn_config_release(&sdk_.config);
    std::string rm = "rm -rf " + dir_;
    (void)!system(rm.c_str());
  }

  // Dispatches straight into the service as uid 0, with no UDP in between. Returns -1 for text
  // that is not JSON; otherwise returns Dispatch's result, which is 1 for the malformed messages
  // below.
  int Send(const std::string& text) {
    Json::Value v;
    if (!ParseMessage(text, v)) return -1;
    Origin root;
    root.uid = 0;  // the tests speak as root
    return service_.Dispatch(v, root);
  }
  // Wraps the given site object in an action 6 message.
  int Start(const std::string& site) { return Send(R"({"data":{"action":6,"site":)" + site + "}}"); }

  // Every notification that arrives within `wait` of the last one.
  std::vector<Notice> Notices(int wait_ms = 150) {
    std::vector<Notice> out;
    char buf[65536];
    for (;;) {
      pollfd p{monitor_.get(), POLLIN, 0};
      // The wait timing out ends the collection; every datagram that does arrive must be an action
      // 10 notification from the daemon.
      if (poll(&p, 1, wait_ms) <= 0) break;
      ssize_t n = recv(monitor_.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      Json::Value v;
      // Datagrams that are not JSON are skipped, not counted.
      if (!ParseMessage(std::string_view(buf, static_cast<std::size_t>(n)), v)) continue;
      EXPECT_EQ(v["data"]["action"], 10);
      EXPECT_EQ(v["sender"], "daemon");
      Notice x;
      x.callback = v["data"]["callback"].asInt();
      x.error = v["data"]["error"].asInt();
      x.has_message = v.isMember("message");
      x.message = v["message"].asString();
      x.receiver = v["receiver"].asString();
      out.push_back(x);
    }
    return out;
  }
  static std::vector<int> Codes(const std::vector<Notice>& ns) {
    std::vector<int> c;
    for (const Notice& n : ns) c.push_back(n.callback);
    return c;
  }

  int ConfigRequest(const l3vpn_config& cfg, int* fd) {
    *fd = 12345;
    int len = sizeof *fd;
    return tunwarden::DaemonCallback(VPN_CB_CONFIG_REQUEST, 0, &cfg, sizeof cfg, fd, &len);
  }

  std::string dir_;
  tunwarden::DaemonPaths paths_;
  FakeSdk sdk_;
  FakeHost host_;
  // Uses the default port, so a real Client, as in RepliesGoBackOnTheOriginPath, reaches this
  // service.
  VpnService service_{kDefaultPort, 0};
  std::unique_ptr<MessageHandler> handler_;
  UniqueFd monitor_;
};

TEST_F(HandlerTest, VpnStartFillsTheStartRecord) {
  Start(R"({"host":"gw.test","name":"office","port":8443,"method":"Pwd;UnresolvedFlag=300",
            "session":"C","reconncount":-4,"reconntime":30,"tunneltype":1,"sslproto":2})");
  ASSERT_EQ(sdk_.starts.size(), 1u);
  const vpn_start_params& p = sdk_.starts[0];
  EXPECT_EQ(p.flags, 0x180200u);  // no "flags": TUN, then the two cookie flags
  EXPECT_EQ(p.port, 8443);
  EXPECT_EQ(p.address_preference, 44);  // 300, read at the key, low byte
  // A negative reconncount is raised to 0.
  EXPECT_EQ(p.reconnect_count, 0);
  EXPECT_EQ(p.reconnect_time, 30);
  EXPECT_EQ(p.tunnel_type, 1);
  EXPECT_EQ(p.first_ssl_protocol, 2);
  EXPECT_EQ(p.callback, &tunwarden::DaemonCallback);
  EXPECT_EQ(sdk_.hosts[0], "gw.test");
  EXPECT_EQ(service_.Host(), "gw.test");
  EXPECT_EQ(service_.SiteName(), "office");

  Start(R"({"host":"gw.test","flags":4096})");
  // Given flags 4096 (0x1000) take the place of the default 0x200; the 0x180000 part stays.
  EXPECT_EQ(sdk_.starts.back().flags, 0x181000u);
  EXPECT_EQ(sdk_.starts.back().ca_path, nullptr);

  // A CA path from tunpilot -v: the daemon's tunnel verifies the gateway
  // too, against its own copy of the file.
  const std::string ca = dir_ + "/ca.pem";
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
  Start(R"({"host":"gw.test","capath":")" + ca + R"("})");
  ASSERT_EQ(sdk_.starts.size(), 3u);
  // A CA path adds 0x800000 to the default flags (0x980200 minus 0x180200), and the SDK is given
  // the daemon's copy, not the caller's file.
  EXPECT_EQ(sdk_.starts.back().flags, 0x980200u);
  EXPECT_EQ(sdk_.cas.back(), paths_.ca_copy);
  EXPECT_EQ(vtest::ReadFile(paths_.ca_copy), "-----BEGIN CERTIFICATE-----\n");
  Start(R"({"host":"gw.test","capath":"relative/ca.pem"})");
  EXPECT_EQ(sdk_.starts.size(), 3u);  // refused rather than run unverified
  Start(R"({"host":"gw.test","capath":")" + dir_ + R"(/missing.pem"})");
  // A CA file that does not exist is refused the same way, so still three starts.
  EXPECT_EQ(sdk_.starts.size(), 3u);
}

// The reconnection-window block is asked for in VpnStart and used only for a
// full tunnel; otherwise reconnecting puts the host back as always.
TEST_F(HandlerTest, ReconnectingHoldsOnlyAFullTunnelThatAskedForIt) {
  // Per case: the site sent at start, whether the config says full tunnel, and how many holds or
  // stops one reconnect should cause.
  struct Case {
    const char* site;
    bool full;
    int holds, stops;
  } cases[] = {
      {R"({"host":"gw.test","reconnblock":1})", true, 1, 0},
      {R"({"host":"gw.test","reconnblock":1})", false, 0, 1},
      {R"({"host":"gw.test"})", true, 0, 1},
      {R"({"host":"gw.test","reconnblock":0})", true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    Start(c.site);
    l3vpn_config cfg{};
    // A config request starts the protector first, so a reconnect has something to hold or stop.
    cfg.client_ipv4 = htonl(0x0ac8000a);
    cfg.full_tunnel = c.full ? 1 : 0;
    int fd = -1;
    ASSERT_EQ(ConfigRequest(cfg, &fd), 0);
    const int holds = host_.holds, stops = host_.stops;
    EXPECT_EQ(tunwarden::DaemonCallback(VPN_CB_RECONNECTING, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(host_.holds - holds, c.holds);
    EXPECT_EQ(host_.stops - stops, c.stops);
    // The series ends: the host is put back whatever was held.
    EXPECT_EQ(tunwarden::DaemonCallback(VPN_CB_DISCONNECTED, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(host_.stops - stops, c.stops + 1);
    (void)Notices();
  }
}

// The digits after "UnresolvedFlag=" are read wherever the key sits, and their low byte is kept:
// 300 gives 300-256=44, and 258 gives 2. No digits gives 0.
TEST_F(HandlerTest, AddressPreferenceIsReadAtTheKey) {
  struct Case {
    const char* method;
    int flag;
  } cases[] = {{"UnresolvedFlag=7", 7},
               {"X;UnresolvedFlag=300", 44},
               {"Pwd;UnresolvedFlag=2", 2},
               {"localdb", 0},
               {"UnresolvedFlag=", 0},
               {"UnresolvedFlag=x9", 0},
               {"UnresolvedFlag=258;Pwd", 2},
               // only 16 characters are read: 9999999999999999, low byte 255
               {"UnresolvedFlag=99999999999999999999999", 255}};
  for (const Case& c : cases) EXPECT_EQ(tunwarden::AddressPreference(c.method), c.flag) << c.method;
}

TEST_F(HandlerTest, CallbackFortyFourTurnsTheSpeedTunnelOffForOneStart) {
  EXPECT_EQ(tunwarden::DaemonCallback(44, 0, nullptr, 0, nullptr, nullptr), 0);
  // Callback 44 produces notifications 43 and 44 and makes only the next start use tunnel type 0;
  // the second start gets the requested 1 again.
  EXPECT_EQ(Codes(Notices()), (std::vector<int>{43, 44}));
  Start(R"({"host":"gw","tunneltype":1})");
  Start(R"({"host":"gw","tunneltype":1})");
  ASSERT_EQ(sdk_.starts.size(), 2u);
  EXPECT_EQ(sdk_.starts[0].tunnel_type, 0);
  EXPECT_EQ(sdk_.starts[1].tunnel_type, 1);
}

TEST_F(HandlerTest, SecondStartWhileConnectedRepeatsConnected) {
  // Both starts are refused as already running. While connecting nothing is sent; while connected
  // a single notice 3 with error 0 and no message is sent, and no site is stored.
  sdk_.start_result = ERR_ALREADY_RUNNING;
  sdk_.status = VPN_CONNECTING;
  Start(R"({"host":"gw"})");
  EXPECT_TRUE(Notices().empty());
  sdk_.status = VPN_CONNECTED;
  Start(R"({"host":"gw"})");
  auto ns = Notices();
  ASSERT_EQ(Codes(ns), (std::vector<int>{3}));
  EXPECT_EQ(ns[0].error, 0);
  EXPECT_FALSE(ns[0].has_message);
  EXPECT_EQ(service_.Host(), "");  // a refused start stores nothing
}

// With no "flags" the plain stop is used; any "flags", even 0, goes to stop_with_flags as given.
// 16384 leaves out notice 33, and webdisconnect adds 34. In a Farview session no stop is called:
// the status is set to stopped, the last notice carries error 117, and the host stays.
TEST_F(HandlerTest, VpnStopByFlagsAndStatus) {
  struct Case {
    const char* data;
    int status;
    int plain_stops;
    std::vector<std::uint32_t> flag_stops;
    std::vector<int> notices;
    std::vector<int> set_status;
  } cases[] = {
      {R"({"action":7})", VPN_CONNECTED, 1, {}, {4, 33}, {}},
      {R"({"action":7,"flags":16384})", VPN_CONNECTED, 0, {0x4000}, {4}, {}},
      {R"({"action":7,"flags":0})", VPN_CONNECTED, 0, {0}, {4, 33}, {}},
      {R"({"action":7,"webdisconnect":1})", VPN_CONNECTED, 1, {}, {4, 33, 34}, {}},
      // Farview session: only the status changes; the tunnel stays.
      {R"({"action":7,"webdisconnect":1})", VPN_FV_CONNECTED, 0, {}, {4, 33, 34}, {VPN_STOPPED}},
  };
  for (const Case& c : cases) {
    sdk_.stops = 0;
    sdk_.stops_with_flags.clear();
    sdk_.set_statuses.clear();
    sdk_.status = c.status;
    // A site is set before each case so that clearing it, or keeping it, can be checked.
    service_.SetSite("s", "h");
    Send(std::string(R"({"data":)") + c.data + "}");
    EXPECT_EQ(sdk_.stops, c.plain_stops) << c.data;
    EXPECT_EQ(sdk_.stops_with_flags, c.flag_stops) << c.data;
    auto ns = Notices();
    EXPECT_EQ(Codes(ns), c.notices) << c.data;
    if (c.status == VPN_FV_CONNECTED) {
      EXPECT_EQ(ns.back().error, 117);
      EXPECT_EQ(service_.Host(), "h");
    } else {
      EXPECT_EQ(service_.Host(), "") << c.data;
    }
    EXPECT_EQ(sdk_.set_statuses, c.set_status) << c.data;
  }
}

TEST_F(HandlerTest, StatusReportWritesTheFileExceptForThirtyOne) {
  // Status 31 writes no file and produces one notice, 31 with error 116.
  Send(R"({"data":{"action":20,"site":{"status":31}}})");
  struct stat st {};
  EXPECT_NE(stat(paths_.status_file.c_str(), &st), 0);
  auto ns = Notices();
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_EQ(ns[0].callback, 31);
  EXPECT_EQ(ns[0].error, 116);

  sdk_.status = VPN_CONNECTED;
  Send(R"({"data":{"action":20,"site":{"status":3}}})");
  ASSERT_EQ(stat(paths_.status_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A zeroed 16-byte buffer read with at most 15 bytes stays NUL-terminated for the string
  // compare.
  char buf[16] = {};
  int fd = open(paths_.status_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read(fd, buf, sizeof buf - 1), 1);
  close(fd);
  EXPECT_STREQ(buf, "3");
  EXPECT_TRUE(sdk_.set_statuses.empty());
  ns = Notices();
  // A matching report (3 while connected) writes "3" with mode 0644 and adds a second notice 3
  // ahead of the echo with error 116; the SDK status is not set.
  ASSERT_EQ(Codes(ns), (std::vector<int>{3, 3}));
  EXPECT_EQ(ns[1].error, 116);
}

// A report never contradicts the tunnel's own status: what the tunnel does
// is only echoed, the launcher's states are taken where they agree.
TEST_F(HandlerTest, StatusReportCannotContradictTheTunnel) {
  // From the cases: 38 sets FV_CONNECTED only from idle or stopped. 39 sets FV_L3_CONNECTED only
  // while connected. 5 sets STOPPED only from FV_CONNECTED. 3 and 7 add a notice ahead of the echo
  // only when the tunnel is connected or reconnecting, as they report.
  struct Case {
    int status;  // the tunnel's
    int code;    // reported
    std::vector<int> set_status;
    std::vector<int> notices;  // echo (error 116) last
  } cases[] = {
      {VPN_IDLE, 3, {}, {3}},  // "connected" while idle: only echoed
      {VPN_CONNECTED, 3, {}, {3, 3}},
      {VPN_IDLE, 1, {}, {1}},
      {VPN_CONNECTED, 5, {}, {5}},  // "stopped" while up
      {VPN_CONNECTED, 4, {}, {4}},
      {VPN_IDLE, 7, {}, {7}},
      {VPN_RECONNECTING, 7, {}, {7, 7}},
      {VPN_IDLE, 38, {VPN_FV_CONNECTED}, {38}},
      {VPN_STOPPED, 38, {VPN_FV_CONNECTED}, {38}},
      {VPN_CONNECTING, 38, {}, {38}},  // a start in progress
      {VPN_CONNECTED, 38, {}, {38}},
      {VPN_IDLE, 39, {}, {39}},
      {VPN_CONNECTED, 39, {VPN_FV_L3_CONNECTED}, {39}},
      {VPN_FV_CONNECTED, 5, {VPN_STOPPED}, {5}},
  };
  for (const Case& c : cases) {
    sdk_.status = c.status;
    sdk_.set_statuses.clear();
    Send(R"({"data":{"action":20,"site":{"status":)" + std::to_string(c.code) + "}}}");
    const std::string what = std::to_string(c.status) + "/" + std::to_string(c.code);
    EXPECT_EQ(sdk_.set_statuses, c.set_status) << what;
    auto ns = Notices();
    EXPECT_EQ(Codes(ns), c.notices) << what;
    if (!ns.empty()) {
      EXPECT_EQ(ns.back().error, 116) << what;
    }
  }
}

// Replies travel back to the asker over UDP with its name as receiver.
TEST_F(HandlerTest, RepliesGoBackOnTheOriginPath) {
  // Asks over real UDP with the reply wait raised to two seconds. The sender "ui" comes back as
  // the receiver. msgflag 2 returns no vltoken, 1 returns get_value's "token-1", and a failing
  // get_value returns "failed".
  auto ask = [](const std::string& text) {
    Client::SetReplyWaitForTest(std::chrono::milliseconds(2000));
    Client c;
    std::string reply;
    Json::Value v;
    // An unparsable reply stays null, which the callers check.
    if (c.Open() == 0 && c.Request(text, reply) == 0) (void)ParseMessage(reply, v);
    return v;
  };
  Json::Value v = ask(R"({"sender":"ui","data":{"action":24,"msgflag":2}})");
  EXPECT_EQ(v["message"], "get tunwarden message");
  EXPECT_EQ(v["receiver"], "ui");
  EXPECT_EQ(v["sender"], "daemon");
  EXPECT_FALSE(v["data"].isMember("vltoken"));
  EXPECT_EQ(ask(R"({"data":{"action":24,"msgflag":1}})")["data"]["vltoken"], "token-1");
  sdk_.value_result = ERR_GENERIC;
  EXPECT_EQ(ask(R"({"data":{"action":24,"msgflag":0}})")["data"]["vltoken"], "failed");

  v = ask(R"({"data":{"action":14}})");
  EXPECT_EQ(v["message"], "vpn data statistics");
  // 5000000000 does not fit in 32 bits; asUInt64 shows the reply kept the whole value.
  EXPECT_EQ(v["data"]["send"].asUInt64(), 5000000000ull);
  EXPECT_EQ(v["data"]["recv"].asUInt64(), 7u);
}

TEST_F(HandlerTest, VpnConfigListsIncludesOnlyForSplitTunnels) {
  l3vpn_ipv4_net inc{htonl(0x0ac80000), htonl(0xffffff00)};
  l3vpn_ipv4_net exc{htonl(0x0ac80080), htonl(0xffffff80)};
  l3vpn_config c{};
  c.client_ipv4 = htonl(0x0ac8000a);
  c.include.count4 = 1;
  c.include.entries4 = &inc;
  c.exclude.count4 = 1;
  c.exclude.entries4 = &exc;
  // Stored in the fake, since get_config copies from sdk_.config on every call; the locals inc and
  // exc only need to live until this copy is made.
  ASSERT_EQ(l3vpn_config_copy(&sdk_.config, &c), 0);

  Json::Value v = handler_->Handle(13, Json::Value(), Json::Value());
  EXPECT_EQ(v["message"], "vpn config");
  EXPECT_EQ(v["data"]["ipv4"].asUInt(), c.client_ipv4);
  EXPECT_EQ(v["data"]["include"]["ipv4"]["net"][0].asUInt(), inc.network);
  EXPECT_EQ(v["data"]["exclude"]["ipv4"]["mask"][0].asUInt(), exc.mask);
  EXPECT_FALSE(v["data"].isMember("dns"));  // empty lists leave their key out
  EXPECT_FALSE(v["data"].isMember("search"));

  // With a full tunnel, only the include list is left out; the exclude list is still given.
  sdk_.config.full_tunnel = 1;
  v = handler_->Handle(13, Json::Value(), Json::Value());
  EXPECT_FALSE(v["data"].isMember("include"));
  EXPECT_TRUE(v["data"].isMember("exclude"));
}

TEST_F(HandlerTest, ConfigRequestHandsOverTheDeviceOrFailsCleanly) {
  l3vpn_config cfg{};
  cfg.client_ipv4 = htonl(0x0ac8000a);
  cfg.full_tunnel = 1;
  int fd = -1;
  // On success the device handed to the SDK is the one the protector owns, and the server address
  // is the SDK's get_server_ip result.
  EXPECT_EQ(ConfigRequest(cfg, &fd), 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(fd, host_.owned);
  EXPECT_EQ(host_.started_with.client_ipv4, cfg.client_ipv4);
  EXPECT_EQ(host_.started_with.server_ipv4, sdk_.server_ip);
  EXPECT_TRUE(handler_->SavedFullTunnel());
  auto ns = Notices();
  ASSERT_EQ(Codes(ns), (std::vector<int>{6}));  // no redirect URL: no 50
  EXPECT_FALSE(ns[0].has_message);
  // The disconnect callbacks put the host back (and closing is idempotent).
  tunwarden::DaemonCallback(VPN_CB_DISCONNECTING, 0, nullptr, 0, nullptr, nullptr);
  tunwarden::DaemonCallback(VPN_CB_DISCONNECTED, 0, nullptr, 0, nullptr, nullptr);
  // After both disconnect callbacks the descriptor has been closed once and is not owned, and the
  // saved full-tunnel flag is cleared.
  EXPECT_EQ(host_.owned, -1);
  EXPECT_FALSE(handler_->SavedFullTunnel());
  ns = Notices();
  ASSERT_EQ(Codes(ns), (std::vector<int>{4, 5}));
  EXPECT_EQ(ns[0].message, "vpn is disconnecting");
  EXPECT_EQ(ns[1].message, "vpn is disconnected");

  struct Case {
    const char* what;
    bool open_fails;
    int config_result, start_result;
  } failures[] = {{"open", true, 0, 0}, {"config", false, 1, 0}, {"protector", false, 0, 1}};
  for (const Case& c : failures) {
    host_.open_fails = c.open_fails;
    host_.config_result = c.config_result;
    host_.start_result = c.start_result;
    // Counted after the failure is set up and before the request, so any descriptor left behind by
    // the failed set-up shows as a difference.
    const int before = OpenFds();
    EXPECT_EQ(ConfigRequest(cfg, &fd), 1) << c.what;
    EXPECT_EQ(fd, -1) << c.what;  // the SDK then fails the connection
    EXPECT_EQ(OpenFds(), before) << c.what << ": descriptor leaked";
    EXPECT_TRUE(Notices().empty()) << c.what;  // no generic notification
  }
}

// Behind an outside proxy the daemon's traffic goes to the proxy: its
// address is the server's for the host route, unless it is unresolved or
// the kind is not an HTTP proxy in use.
TEST_F(HandlerTest, ConfigRequestTakesTheProxyAsTheServer) {
  // A proxy of kind 1 with a nonzero address replaces the server address; kind 0, an address of 0,
  // or kind 2 leaves the SDK's server address.
  l3vpn_config cfg{};
  cfg.client_ipv4 = htonl(0x0ac8000a);
  struct Case {
    const char* what;
    int kind;
    std::uint32_t proxy_ip, server;
  } cases[] = {
      {"no proxy", 0, 0x0300a8c0, sdk_.server_ip},
      {"proxy in use", 1, 0x0300a8c0, 0x0300a8c0},
      {"proxy unresolved", 1, 0, sdk_.server_ip},
      {"kind not in use", 2, 0x0300a8c0, sdk_.server_ip},
  };
  for (const Case& c : cases) {
    sdk_.proxy_kind = c.kind;
    sdk_.proxy_ip = c.proxy_ip;
    int fd = -1;
    EXPECT_EQ(ConfigRequest(cfg, &fd), 0) << c.what;
    EXPECT_EQ(host_.started_with.server_ipv4, c.server) << c.what;
    // Each case disconnects so the next request starts from a released device.
    tunwarden::DaemonCallback(VPN_CB_DISCONNECTED, 0, nullptr, 0, nullptr, nullptr);
    (void)Notices();
  }
}

TEST_F(HandlerTest, RedirectUrlIsAnnouncedBeforeTheSetUp) {
  l3vpn_config cfg{};
  std::snprintf(cfg.redirect_browser, sizeof cfg.redirect_browser, "firefox");
  std::snprintf(cfg.redirect_url, sizeof cfg.redirect_url, "https://portal.test/");
  int fd = -1;
  EXPECT_EQ(ConfigRequest(cfg, &fd), 0);
  auto ns = Notices();
  // With a redirect, notice 50 comes first, its receiver "browser@url"; the device notice 6
  // follows with no receiver.
  ASSERT_EQ(Codes(ns), (std::vector<int>{50, 6}));
  EXPECT_EQ(ns[0].receiver, "firefox@https://portal.test/");
  EXPECT_EQ(ns[1].receiver, "");
}

TEST_F(HandlerTest, ConfigRequestWithoutHandlerOrRecordFails) {
  int fd = 7;
  int len = sizeof fd;
  // A null config fails with the descriptor set to -1. With no handler registered, a valid config
  // fails too, and the protector is never started.
  EXPECT_EQ(tunwarden::DaemonCallback(VPN_CB_CONFIG_REQUEST, 0, nullptr, 0, &fd, &len), 1);
  EXPECT_EQ(fd, -1);
  tunwarden::SetCallbackHandler(nullptr);
  l3vpn_config cfg{};
  EXPECT_EQ(ConfigRequest(cfg, &fd), 1);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(host_.starts, 0);
}

// One row per callback the SDK raises that the rows above do not cover.
TEST_F(HandlerTest, CallbackTable) {
  // host_restores counts StopProtector calls. A failed connect puts the host back and clears the
  // site. A reconnect without reconnblock stops the protector. Keepalive loss sends two 43
  // notices, the first with error 0. An unknown code sends only its generic notice.
  struct Note {
    int callback, error;
    const char* message;  // nullptr: none
  };
  struct Case {
    int code, error;
    std::vector<Note> notes;
    int host_restores;
    bool site_cleared;
  } cases[] = {
      {VPN_CB_CONNECTING, 0, {}, 0, false},
      // The end of a reconnection series: nothing of it may stay on the host.
      {VPN_CB_CONNECT_FAILED, 12, {{2, 12, "vpn connect failed"}}, 1, true},
      {VPN_CB_CONNECTED, 0, {{3, 0, "vpn is connected"}}, 0, false},
      {VPN_CB_RECONNECTING, 5, {{7, 5, nullptr}}, 1, false},
      {VPN_CB_KEEPALIVE_LOST, 9, {{43, 0, nullptr}, {43, 9, nullptr}}, 0, false},
      {99, 3, {{99, 3, nullptr}}, 0, false},  // a code the daemon does not know: generic only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    service_.SetSite("office", "gw.test");
    const int stops = host_.stops;
    EXPECT_EQ(tunwarden::DaemonCallback(c.code, c.error, nullptr, 0, nullptr, nullptr), 0);
    const auto ns = Notices();
    ASSERT_EQ(ns.size(), c.notes.size());
    for (std::size_t i = 0; i < ns.size(); ++i) {
      EXPECT_EQ(ns[i].callback, c.notes[i].callback) << i;
      EXPECT_EQ(ns[i].error, c.notes[i].error) << i;
      EXPECT_EQ(ns[i].receiver, "") << i;
      EXPECT_EQ(ns[i].has_message, c.notes[i].message != nullptr) << i;
      if (c.notes[i].message) {
        EXPECT_EQ(ns[i].message, c.notes[i].message) << i;
      }
    }
    EXPECT_EQ(host_.stops - stops, c.host_restores);
    EXPECT_EQ(service_.Host(), c.site_cleared ? "" : "gw.test");
    EXPECT_EQ(service_.SiteName(), c.site_cleared ? "" : "office");
  }
}

// The host's DNS servers are saved at VpnStart from nmcli's output (a
// stand-in here): nmcli runs without a shell, only the lines naming DNS are
// kept, and nothing is written anywhere but the crash directory's own files.
TEST_F(HandlerTest, StartSavesTheNmcliDnsLinesIntoTheCrashDirectoryOnly) {
  const std::string bin = dir_ + "/bin", crash = dir_ + "/crash", elsewhere = dir_ + "/elsewhere";
  const std::string calls = dir_ + "/calls";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  const std::string standin =
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> " +
      calls + "\necho >> " + calls +
      "\n"
      "case \"$2\" in\n"
      "list) printf 'GENERAL.DEVICE: eth0\\nIP4.ADDRESS[1]: 192.0.2.10/24\\nIP4.DNS[1]: 192.0.2.53\\n' ;;\n"
      "show) printf 'GENERAL.DEVICE:   eth0\\nIP4.DNS[1]:       192.0.2.53\\nIP4.DNS[2]:       198.51.100.9\\n"
      "IP6.DNS[1]:       fe80::1\\nIP4.GATEWAY:      192.0.2.1\\n' ;;\n"
      "esac\n";
  PutFile(bin + "/nmcli", standin, 0755);
  PutFile(bin + "/nmcli-unrunnable", standin, 0644);
  // Prints 300000 bytes of one repeated DNS line, with the last line cut short.
  PutFile(bin + "/nmcli-huge", "#!/bin/sh\nyes 'IP4.DNS[1]: 192.0.2.53' | head -c 300000\n", 0755);
  // Only the lines naming DNS are kept, spacing and all; the device, address and gateway lines are
  // dropped.
  const std::string list = "IP4.DNS[1]: 192.0.2.53\n";
  const std::string show =
      "IP4.DNS[1]:       192.0.2.53\nIP4.DNS[2]:       198.51.100.9\nIP6.DNS[1]:       fe80::1\n";
  auto mode = [](const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode;
  };
  struct Case {
    const char* what;
    std::vector<std::string> nmcli;
    std::function<void()> prepare;
    std::function<void()> check;
  } cases[] = {
      {"first program found, both captures",
       {bin + "/absent", bin + "/nmcli-unrunnable", bin + "/nmcli"},
       [&] { ASSERT_EQ(mkdir(crash.c_str(), 0755), 0); },
       [&] {
         EXPECT_EQ(FileText(calls), "[dev][list]\n[dev][show]\n");
         EXPECT_EQ(FileText(crash + "/dns"), list);
         EXPECT_EQ(FileText(crash + "/dns1"), show);
         EXPECT_EQ(mode(crash + "/dns1") & 07777, 0644u);
         // What the route set-up later reads from it.
         EXPECT_EQ(GetLocalDNSbyNMCLIShow(crash + "/dns1"),
                   (std::vector<std::string>{"192.0.2.53", "198.51.100.9"}));
       }},
      {"crash directory missing",
       {bin + "/nmcli"},
       [] {},
       [&] {
         EXPECT_FALSE(IsThere(crash));
         EXPECT_FALSE(IsThere(calls));
       }},
      {"crash directory is a link",
       {bin + "/nmcli"},
       [&] { ASSERT_EQ(symlink(elsewhere.c_str(), crash.c_str()), 0); },
       [&] {
         EXPECT_FALSE(IsThere(elsewhere + "/dns"));
         EXPECT_FALSE(IsThere(elsewhere + "/dns1"));
       }},
      {"saved files are links",
       {bin + "/nmcli"},
       [&] {
         ASSERT_EQ(mkdir(crash.c_str(), 0755), 0);
         PutFile(elsewhere + "/target", "keep");
         for (const char* f : {"/dns", "/dns1", "/dns.tmp", "/dns1.tmp"})
           ASSERT_EQ(symlink((elsewhere + "/target").c_str(), (crash + f).c_str()), 0);
       },
       [&] {
         EXPECT_EQ(FileText(elsewhere + "/target"), "keep");
         EXPECT_TRUE(S_ISREG(mode(crash + "/dns")));
         EXPECT_TRUE(S_ISREG(mode(crash + "/dns1")));
         EXPECT_EQ(FileText(crash + "/dns1"), show);
       }},
      {"no program that runs",
       {bin + "/absent", bin + "/nmcli-unrunnable"},
       [&] { ASSERT_EQ(mkdir(crash.c_str(), 0755), 0); },
       [&] {
         EXPECT_FALSE(IsThere(crash + "/dns"));
         EXPECT_FALSE(IsThere(calls));
       }},
      {"endless output is cut at a line's end",
       {bin + "/nmcli-huge"},
       [&] { ASSERT_EQ(mkdir(crash.c_str(), 0755), 0); },
       [&] {
         // The whole lines of the first 64 KiB; the piece of a line after
         // them (a cut address such as "192.0.2.5") is not kept.
         const std::string line = "IP4.DNS[1]: 192.0.2.53\n";
         std::string whole;
         while (whole.size() + line.size() <= 64 * 1024) whole += line;
         EXPECT_EQ(FileText(crash + "/dns1"), whole);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the crash directory, the calls log or the other directory, and
    // elsewhere is made fresh.
    ASSERT_EQ(system(("rm -rf " + crash + " " + elsewhere + " " + calls).c_str()), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    c.prepare();
    tunwarden::DaemonPaths p = paths_;
    p.nmcli = c.nmcli;
    // A handler of its own per case, with that case's nmcli list; VpnStart goes to Handle
    // directly.
    MessageHandler h(service_, sdk_.Calls(), host_, p);
    Json::Value data;
    data["site"]["host"] = "gw.test";
    h.Handle(static_cast<int>(Action::VpnStart), Json::Value(), data);
    c.check();
  }
  // The start reaches the SDK in every case, whatever happened to the DNS files.
  EXPECT_EQ(sdk_.starts.size(), std::size(cases));  // the start went on each time
}

// Bytes below 0x20 and 0x7f become lowercase \xNN, and higher bytes stay. max counts input bytes:
// "abc\n" with 4 is kept whole as an escape, while "abc\nd" is cut after four bytes and "..." is
// added.
TEST(LogText, ControlCharactersEscapedAndLongTextsCut) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"gw.example.com", 512, "gw.example.com"},
      {"a\nforged line", 512, "a\\x0aforged line"},
      {"a\r\n\t\x1b[31m\x7f", 512, "a\\x0d\\x0a\\x09\\x1b[31m\\x7f"},
      {std::string("nul\0x", 5), 512, "nul\\x00x"},
      {"caf\xc3\xa9 \xff", 512, "caf\xc3\xa9 \xff"},  // bytes above 0x7f stay as they are
      {std::string(512, 'a'), 512, std::string(512, 'a')},
      {std::string(513, 'a'), 512, std::string(512, 'a') + "..."},
      // The cut counts input bytes; an escape is never split.
      {"abc\n", 4, "abc\\x0a"},
      {"abc\nd", 4, "abc\\x0a..."},
      {"", 512, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tunwarden::LogText(c.in, c.max), c.out) << c.in;
}

TEST_F(HandlerTest, WireGuardCheckAnswersOneWithoutAClient) {
  // With no WireGuard client the check answers 1 and sends no notification.
  EXPECT_EQ(tunwarden::DaemonCallback(VPN_CB_WG_CHECK, 0, nullptr, 0, nullptr, nullptr), 1);
  EXPECT_TRUE(Notices().empty());
}

// Absolute paths, "..", subdirectories, a symlink inside the log directory and a newline are all
// refused. A plain name inside it is refused too unless it has the daily log form.
TEST_F(HandlerTest, SetLogPathStaysInsideTheLogDirectory) {
  ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (paths_.log_dir + "link.log").c_str()), 0);
  for (const std::string& path :
       {dir_ + "/escaped.log", std::string("../escaped.log"), paths_.log_dir + "../escaped.log",
        std::string("sub/x.log"), std::string(".."), std::string("link.log"), std::string("a\nb")}) {
    Send(R"({"data":{"action":16,"log":{"path":)" + Json::Value(path).toStyledString() + "}}}");
  }
  struct stat st {};
  EXPECT_NE(lstat((dir_ + "/escaped.log").c_str(), &st), 0);
  EXPECT_NE(lstat((dir_ + "/outside").c_str(), &st), 0);  // the link was not followed

  // Only names of daily log files.
  Send(R"({"data":{"action":16,"log":{"path":"chosen.log"}}})");
  EXPECT_NE(lstat((paths_.log_dir + "chosen.log").c_str(), &st), 0);
  Send(R"({"data":{"action":16,"log":{"path":"Velmora_2026_01_02.log"}}})");
  EXPECT_EQ(lstat((paths_.log_dir + "Velmora_2026_01_02.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Only "Velmora_YYYY_MM_DD.log", exactly: that case, a four-digit year, two-digit month 01 to 12
// and day 01 to 31, and nothing after ".log".
TEST(DailyLogName, OnlyTheDailyForm) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"Velmora_2026_12_13.log", true},
      {"Velmora_1970_01_01.log", true},
      {"Velmora_2026_13_01.log", false},
      {"Velmora_2026_00_01.log", false},
      {"Velmora_2026_01_32.log", false},
      {"Velmora_2026_1_013.log", false},
      {"Velmora_2026_01_01.logx", false},
      {"com.varlo.vpn.port", false},
      {"EnablePrintRequest", false},
      {"dns", false},
      {"hostmap", false},
      {"Velmora_+026_01_01.log", false},
      {"velmora_2026_01_01.log", false},
      {"Velmora_2026_01_01.log/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tunwarden::IsDailyLogName(c.name), c.ok) << c.name;
}

TEST(DnsServerCheck, OneRuleForBothFamilies) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"10.0.0.53", true},
      {"8.8.8.8", true},
      {"2001:db8::53", true},
      {"127.0.0.1", false},
      {"127.1.2.3", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"224.0.0.251", false},
      {"240.0.0.1", false},
      {"::", false},
      {"::1", false},
      {"::ffff:10.0.0.1", false},
      {"ff02::fb", false},
      {"10.0.0.053x", false},
      {"", false},
      {"1.2.3.4 ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tunwarden::IsUsableDnsServer(c.text), c.ok) << c.text;
  std::vector<std::string> out;
  // Empty pieces and spaces after a separator are allowed, and an empty list passes. With the
  // third argument true an IPv6 entry fails the list; with false it passes. A newline always fails
  // it.
  EXPECT_TRUE(tunwarden::CheckDnsList("10.0.0.1; 10.0.0.2;", ";", true, out));
  EXPECT_EQ(out, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_TRUE(tunwarden::CheckDnsList("", ";", true, out));
  EXPECT_FALSE(tunwarden::CheckDnsList("10.0.0.1;127.0.0.1", ";", true, out));
  EXPECT_FALSE(tunwarden::CheckDnsList("2001:db8::1", ";", true, out));
  EXPECT_TRUE(tunwarden::CheckDnsList("2001:db8::1, 10.0.0.1", ",; ", false, out));
  EXPECT_FALSE(tunwarden::CheckDnsList("10.0.0.1\nnameserver 1.1.1.1", ",; ", false, out));
}

// Messages of every wrong shape are read as empty or ignored; the daemon keeps
// answering.
TEST_F(HandlerTest, MalformedMessagesNeverBringTheDaemonDown) {
  const char* bad[] = {
      R"(5)",
      R"({"data":5})",
      R"({"data":[6]})",
      R"({"data":{"action":"6"}})",
      R"({"data":{"action":6,"site":[1,2]}})",
      R"({"data":{"action":6,"site":{"port":"x","host":7}}})",
      R"({"data":{"action":6,"site":{"port":-1}}})",
      R"({"data":{"action":6,"site":{"port":70000}}})",
      R"({"data":{"action":6,"site":{"flags":"x","reconncount":1e300,"tunneltype":-3,"wg":5}}})",
      R"({"data":{"action":7,"flags":[1]}})",
      R"({"data":{"action":16,"log":"x"}})",
      R"({"data":{"action":20,"site":{"status":"3"}}})",
      R"({"data":{"action":24,"msgflag":1e300}})",
      R"({"data":{"action":30,"changetunneldns":[]}})",
      R"({"data":{"action":31,"newdns":{}}})",
      R"({"data":{"action":99999999999}})",
  };
  // Every malformed message is answered with 1; wrong types read as empty or ignored.
  for (const char* text : bad) EXPECT_EQ(Send(text), 1) << text;
  // The port checks refuse the start; the array site reads as empty.
  for (const vpn_start_params& p : sdk_.starts) {
    EXPECT_GE(p.port, 0);
    EXPECT_LE(p.port, 65535);
    EXPECT_GE(p.reconnect_count, 0);
  }
  // Only two of the start messages reach the SDK, and none with a port or count out of range.
  EXPECT_EQ(sdk_.starts.size(), 2u);
  std::string garbage(64 * 1024, '{');
  // 64 KiB of unclosed braces passed straight to OnMessage is refused.
  EXPECT_EQ(service_.OnMessage(garbage, Origin{}), 1);

  Client::SetReplyWaitForTest(std::chrono::milliseconds(2000));
  Client c;
  std::string reply;
  ASSERT_EQ(c.Open(), 0);
  // After all that, a real UDP status request is still answered.
  EXPECT_EQ(c.Request(R"({"data":{"action":8}})", reply), 0);
  EXPECT_NE(reply.find("vpn current status"), std::string::npos);
}

}  // namespace
