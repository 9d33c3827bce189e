// A running tunwarden under a flood of hostile datagrams on its IPC port:
// random bytes, oversized texts, broken and deeply nested JSON, every action
// with members of the wrong type and texts made to reach a shell or a file.
// The daemon must stay up, answer VpnStatus afterwards, and leave the host's
// routes, resolv.conf and hosts exactly as they were.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <random>
#include <string>
#include <vector>

#include "ipc.h"
#include "tunwarden_proc.h"
#include "unique_fd.h"

namespace {

using namespace Corvane::IPC;
using namespace std::chrono_literals;

std::string Sh(const std::string& line) {
  std::string out;
  if (FILE* p = popen((line + " 2>&1").c_str(), "re")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Everything a stray command or file write would change.
struct HostState {
  std::string routes, routes6, rules, links, resolv, hosts, etc;
  static HostState Take() {
    HostState s;
    s.routes = Sh("ip -4 route show table all");
    s.routes6 = Sh("ip -6 route show table all");
    s.rules = Sh("ip rule show");
    s.links = Sh("ip -o link show | cut -d' ' -f2");
    s.resolv = vtest::ReadFile("/etc/resolv.conf");
    s.hosts = vtest::ReadFile("/etc/hosts");
    s.etc = Sh("ls -A / /etc /etc/network /var");
    return s;
  }
};

void ExpectSame(const HostState& a, const HostState& b) {
  EXPECT_EQ(a.routes, b.routes);
  EXPECT_EQ(a.routes6, b.routes6);
  EXPECT_EQ(a.rules, b.rules);
  EXPECT_EQ(a.links, b.links);
  EXPECT_EQ(a.resolv, b.resolv);
  EXPECT_EQ(a.hosts, b.hosts);
  EXPECT_EQ(a.etc, b.etc);
}

Json::Value AskStatus() {
  Client::SetReplyWaitForTest(300ms);
  Client c;
  std::string reply;
  Json::Value v;
  if (c.Open() == 0 &&
      c.Request(R"({"error":0,"message":"get vpn status","sender":"probe","data":{"action":8}})", reply) == 0)
    (void)ParseMessage(reply, v);  // an unparsable reply stays null, which the callers check
  return v;
}

// Builds the hostile datagrams from one seeded generator.
class Hostile {
 public:
  explicit Hostile(unsigned seed) : rng_(seed) {}

  std::string Next() {
    switch (rng_() % 6) {
      case 0:
        return RandomBytes(rng_() % 2048);
      case 1:
        return RandomBytes(60000 + rng_() % 5000);  // near the datagram limit
      case 2:
        return Mangle(Message());
      default:
        return Message();
    }
  }

 private:
  std::string RandomBytes(std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

  // Texts aimed at a shell, a file under /etc or a path outside the log
  // directory; over-long ones; and plain garbage.
  std::string Evil() {
    static const char* const kTexts[] = {"gw.example; touch /var/tmp/pwned",
                                         "$(touch /var/tmp/pwned)",
                                         "`touch /var/tmp/pwned`",
                                         "a\nnameserver 6.6.6.6",
                                         "x\r\n127.0.0.1 evil",
                                         "../../etc/passwd",
                                         "/etc/hosts",
                                         "/var/tmp/pwned",
                                         "'\"'\"",
                                         "\\\\\\",
                                         "%s%n%x",
                                         "1.2.3.4 && ip route add default via 1.2.3.4",
                                         "::1 | cat /etc/shadow",
                                         "UnresolvedFlag=99999999999",
                                         "127.0.0.1:1",
                                         "-oProxyCommand=touch /var/tmp/pwned"};
    switch (rng_() % 4) {
      case 0:
        return std::string(1 + rng_() % 9000, 'A');
      case 1:
        return RandomBytes(rng_() % 64);
      default:
        return kTexts[rng_() % (sizeof kTexts / sizeof kTexts[0])];
    }
  }

  Json::Value Value(int depth) {
    switch (rng_() % (depth > 3 ? 6 : 8)) {
      case 0:
        return Json::Value(Evil());
      case 1:
        return Json::Value(static_cast<Json::Int64>(static_cast<Json::Int64>(rng_()) - 2147483648LL));
      case 2:
        return Json::Value(static_cast<double>(rng_()) * 1e300);
      case 3:
        return Json::Value(rng_() % 2 == 0);
      case 4:
        return Json::Value(Json::nullValue);
      case 5:
        return Json::Value(Json::UInt64(rng_()) << 32 | rng_());
      case 6: {
        Json::Value a(Json::arrayValue);
        for (unsigned i = 0, n = rng_() % 4; i < n; ++i) a.append(Value(depth + 1));
        return a;
      }
      default:
        return Object(depth + 1);
    }
  }

  Json::Value Object(int depth) {
    static const char* const kKeys[] = {"action", "site", "name",     "host",  "port",  "method",
                                        "status", "log",  "path",     "level", "vpn",   "ca_path",
                                        "retry",  "dns",  "msg",      "flags", "proxy", "wg",
                                        "ip",     "user", "password", "type",  "count"};
    Json::Value o(Json::objectValue);
    for (unsigned i = 0, n = 1 + static_cast<unsigned>(rng_() % 5); i < n; ++i)
      o[kKeys[rng_() % (sizeof kKeys / sizeof kKeys[0])]] = Value(depth);
    return o;
  }

  // A message of the daemon's shape with any action but Kill (which ends
  // the daemon by design).
  std::string Message() {
    static const int kActions[] = {-1, 0,  1,  2,  3,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,        17,
                                   18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 99, 2147483647};
    Json::Value m(Json::objectValue);
    m["error"] = 0;
    m["sender"] = Value(3);
    Json::Value data = Object(1);
    switch (rng_() % 8) {
      case 0:
        data["action"] = std::to_string(kActions[rng_() % std::size(kActions)]);
        break;  // as text
      case 1:
        data["action"] = 8.5;
        break;
      default:
        data["action"] = kActions[rng_() % std::size(kActions)];
        break;
    }
    m["data"] = data;
    return ToText(m);
  }

  std::string Mangle(std::string s) {
    if (s.empty()) return s;
    switch (rng_() % 3) {
      case 0:
        s.resize(rng_() % s.size());
        break;  // cut short
      case 1:
        s.insert(rng_() % s.size(), std::string(1 + rng_() % 3000, '['));
        break;  // nesting
      default:
        s[rng_() % s.size()] = static_cast<char>(rng_());
        break;
    }
    return s;
  }

  std::mt19937 rng_;
};

TEST(HostileIpc, FloodLeavesTheDaemonUpAndTheHostUntouched) {
  // A host with a default route and its own resolver and hosts files.
  Sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p up && ip addr add 192.0.2.10/24 dev eth0 && "
     "ip link set eth0 up && ip route add default via 192.0.2.1");
  ASSERT_NE(Sh("ip route").find("default via 192.0.2.1"), std::string::npos);
  {
    FILE* f = fopen("/etc/resolv.conf", "we");
    ASSERT_NE(f, nullptr);
    fputs("# host resolver\nsearch home.example\nnameserver 192.0.2.53\n", f);
    fclose(f);
    f = fopen("/etc/hosts", "we");
    ASSERT_NE(f, nullptr);
    fputs("127.0.0.1\tlocalhost\n", f);
    fclose(f);
  }
  pid_t pid = vtest::StartDaemon();
  ASSERT_GT(pid, 0);
  // The kernel's own IPv6 link-local addresses and routes settle first.
  ASSERT_TRUE(vtest::WaitFor(
      [] {
        const std::string r = Sh("ip -6 route show table local");
        return Sh("ip -6 addr show tentative").empty() && r.find("local fe80") != r.rfind("local fe80");
      },
      10s));
  const HostState before = HostState::Take();

  UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(s);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(65432);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Hostile gen(20261212);
  constexpr int kDatagrams = 3000;
  int sent = 0;
  for (int i = 0; i < kDatagrams; ++i) {
    const std::string d = gen.Next();
    if (sendto(s.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) ++sent;
    // Every so often a status round trip: the daemon keeps up and stays alive.
    // (A full receive queue drops datagrams, the request among them: ask
    // again until the daemon has worked through the queue.)
    if (i % 250 == 249) {
      ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "daemon ended after " << i + 1 << " datagrams";
      ASSERT_TRUE(vtest::WaitFor([] { return AskStatus().isObject(); }, 10s))
          << "no status answer after " << i + 1 << " datagrams";
    }
  }
  EXPECT_GT(sent, kDatagrams * 9 / 10);

  // Whatever a VpnStart began has ended: nothing to reach at any address.
  ASSERT_TRUE(vtest::WaitFor(
      [] {
        Json::Value v = AskStatus();
        return v.isObject() && v["data"]["action"] == 8;
      },
      10s));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "daemon ended";
  EXPECT_FALSE(vtest::FileExists("/var/tmp/pwned"));
  ExpectSame(before, HostState::Take());
  kill(pid, SIGTERM);
  vtest::WaitExit(pid);
}

}  // namespace
