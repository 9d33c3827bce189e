// The daemon's handling of the IPC actions that drive the tunnel.
#include "message_handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "caller_file.h"
#include "daemon_callback.h"
#include "host_command.h"
#include "ipc.h"
#include "ipv6_text.h"
#include "l3vpn_config.h"
#include "log.h"
#include "log_files.h"
#include "rt_protector.h"
#include "shared_log.h"
#include "text_util.h"
#include "tun_device.h"
#include "tunwarden.h"
#include "vpn_service.h"
#include "vpn_start.h"

namespace tunwarden {

using Corvane::IPC::Action;
using Corvane::IPC::HasMember;
using Corvane::IPC::IntMember;
using Corvane::IPC::Member;
using Corvane::IPC::ObjectMember;
using Corvane::IPC::StringMember;
using Corvane::IPC::UIntMember;

namespace {

// Turns an Action into the plain int that Handle receives, so each case label can name the action;
// being constexpr is what lets it appear in a case label.
constexpr int A(Action a) { return static_cast<int>(a); }

// The flags a start uses when the site carries none; StartParams always ORs the login flags on top
// of whichever value is chosen.
constexpr std::uint32_t kDefaultStartFlags = VPN_FLAG_TUN;
// StatusReport codes that have no callback of their own: the launcher's
// L4 connection is up, or its L3 tunnel is.
constexpr int kReportFvConnected = 38;
constexpr int kReportFvL3Connected = 39;
// The most nmcli output that is captured; output that reaches this size is treated as cut, and its
// last unfinished line is dropped.
constexpr std::size_t kNmcliOutputMax = 64 * 1024;
// The error value of the notification that echoes a StatusReport.
constexpr int kStatusReportError = 116;
// Where the DNS list of ChangeTunnelDns may be split.
constexpr std::string_view kDnsListSeparators = ",; ";
// The room of the tunnel's custom DNS text.
constexpr std::size_t kCustomDnsMax = 511;
// The largest certificate or CA file taken from a client.
constexpr std::size_t kCallerFileMax = 1024 * 1024;

// Any status other than idle or stopped counts as a running session, including the launcher's
// L4-only state and reconnecting.
bool SessionActive(int status) { return status != VPN_IDLE && status != VPN_STOPPED; }

// An integer member clamped into int; absent or not a number reads 0.
int IntValue(const Json::Value& obj, const char* key) {
  // IntMember yields a 64-bit value; clamping keeps out-of-range numbers at the int bounds instead
  // of wrapping, e.g. 5000000000 reads 2147483647 and -5000000000 reads -2147483648.
  std::int64_t v = IntMember(obj, key);
  return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Forwards each HostSetup call unchanged to the tunnel-device helpers or to HostProtector(); it
// keeps no state of its own.
class RealHost final : public HostSetup {
 public:
  int TunOpen(char* name, std::size_t cap) override { return OpenTunnelDevice(name, cap); }
  int ConfigTun(const char* dev, const HostNetConfig& cfg) override { return ConfigTunDevice(dev, cfg); }
  int StartProtector(const HostNetConfig& cfg, int tun_fd, const char* dev, bool dns_proxy) override {
    return HostProtector().Start(cfg, tun_fd, dev, dns_proxy);
  }
  int StartProtectorDnsOnly(const HostNetConfig& cfg, bool dns_proxy) override {
    return HostProtector().StartDnsOnly(cfg, dns_proxy);
  }
  void StopProtector(bool restart_network_manager, bool dns_proxy) override {
    HostProtector().Stop(restart_network_manager, dns_proxy);
  }
  void HoldProtector(bool restart_network_manager, bool dns_proxy) override {
    HostProtector().Hold(restart_network_manager, dns_proxy);
  }
};

}  // namespace

HostSetup& RealHostSetup() {
  // Created once on first use (a function-local static is initialised once) and never deleted
  // here, so the returned reference stays valid for the life of the process.
  static RealHost* host = new RealHost();
  return *host;
}

// Each control byte becomes four characters, e.g. "a\nb" becomes "a\x0ab". `max` counts input
// characters, so the escaped result can be longer than `max`. Bytes 0x80 and above pass through
// unchanged, and "..." marks only a cut.
std::string LogText(std::string_view text, std::size_t max) {
  std::string out;
  const std::size_t n = std::min(text.size(), max);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char esc[8];
      // Eight bytes hold the four characters of "\xNN" plus the terminating NUL.
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > max) out += "...";
  return out;
}

bool IsUsableDnsServer(std::string_view text) {
  // Text of INET6_ADDRSTRLEN characters or more cannot be an address, so it is refused before it
  // is copied and parsed.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string t(text);
  in_addr a4{};
  if (inet_pton(AF_INET, t.c_str(), &a4) == 1) {
    const std::uint32_t a = ntohl(a4.s_addr);
    const std::uint32_t top = a >> 24;
    // 0/8 this network, 127/8 loopback, 224/4 multicast, 240/4 reserved and
    // the broadcast address.
    return top != 0 && top != 127 && top < 224;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, t.c_str(), &a6) != 1) return false;
  // Besides ::, ::1 and multicast, the IPv4-mapped and IPv4-compatible forms are refused, so an
  // IPv4 address written in IPv6 form never skips the IPv4 tests above.
  return !IN6_IS_ADDR_UNSPECIFIED(&a6) && !IN6_IS_ADDR_LOOPBACK(&a6) && !IN6_IS_ADDR_MULTICAST(&a6) &&
         !IN6_IS_ADDR_V4MAPPED(&a6) && !IN6_IS_ADDR_V4COMPAT(&a6);
}

bool CheckDnsList(std::string_view text, std::string_view separators, bool ipv4_only,
                  std::vector<std::string>& out) {
  out.clear();
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t at = rest.find_first_of(separators);
    std::string_view entry = velmora::trim(rest.substr(0, at));
    // With no separator left this was the last entry; otherwise the separator itself is stepped
    // over.
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    if (entry.empty()) continue;
    in_addr a4{};
    // IsUsableDnsServer does not report the family, so IPv4 is tested again here for the ipv4_only
    // rule; the INET_ADDRSTRLEN bound avoids parsing text too long for IPv4.
    const bool v4 = entry.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, std::string(entry).c_str(), &a4) == 1;
    if (!IsUsableDnsServer(entry) || (ipv4_only && !v4)) return false;
    out.emplace_back(entry);
  }
  return true;
}

bool IsDailyLogName(std::string_view name) {
  // Velmora_YYYY_MM_DD.log
  static constexpr std::string_view kHead = "Velmora_", kTail = ".log";
  // The exact length is 8 + 10 + 4 = 22 characters, so the date part can only sit at offsets 8 to
  // 17.
  if (name.size() != kHead.size() + 10 + kTail.size()) return false;
  if (name.substr(0, kHead.size()) != kHead || name.substr(name.size() - kTail.size()) != kTail) return false;
  const std::string_view date = name.substr(kHead.size(), 10);
  if (date[4] != '_' || date[7] != '_') return false;
  std::uint64_t year = 0, month = 0, day = 0;
  auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Only plain ASCII digits may reach parse_uint, so signs or spaces inside a date field are
  // refused here.
  if (!digits(date.substr(0, 4)) || !digits(date.substr(5, 2)) || !digits(date.substr(8, 2))) return false;
  if (!velmora::parse_uint(date.substr(0, 4), 9999, year) || !velmora::parse_uint(date.substr(5, 2), 12, month) ||
      !velmora::parse_uint(date.substr(8, 2), 31, day))
    return false;
  // The accepted ranges are year 1970 to 9999, month 1 to 12 and day 1 to 31; the day is not
  // checked against its month.
  return year >= 1970 && month >= 1 && day >= 1;
}

// Only the first "UnresolvedFlag=" counts. For example, "a UnresolvedFlag=258;b" reads the text
// "258;b", takes its three digits 258 and returns 2, its low byte. No digits, or digits parse_uint
// refuses, give 0.
std::uint8_t AddressPreference(std::string_view method, std::string* flag_text) {
  static constexpr std::string_view kKey = "UnresolvedFlag=";
  if (flag_text) flag_text->clear();
  const std::size_t at = method.find(kKey);
  if (at == std::string_view::npos) return 0;
  // `at` plus the key length never passes the end, and substr shortens the count of 16 to what
  // remains, so this cannot throw.
  std::string_view text = method.substr(at + kKey.size(), 16);
  if (flag_text) flag_text->assign(text);
  // The decimal value of the leading digits, as atoi would read them.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::uint64_t value = 0;
  if (digits == 0 || !velmora::parse_uint(text.substr(0, digits), UINT64_MAX, value)) return 0;
  return static_cast<std::uint8_t>(value & 0xff);
}

// wg_client_ is built from the members paths_ and sdk_, not from the moved-from parameters. It
// therefore depends on those members being initialised first.
MessageHandler::MessageHandler(VpnService& service, velmora::SdkApi sdk, HostSetup& host, DaemonPaths paths)
    : service_(service),
      sdk_(std::move(sdk)),
      host_(host),
      paths_(std::move(paths)),
      wg_client_(WgClientEnv{paths_.wg_client_exe, paths_.log_dir, sdk_.wg_start, paths_.wg_sleep}) {}

WgInfo MessageHandler::Wg() const {
  // A copy taken under mu_ gives callers on other threads a peer whose fields all come from the
  // same moment.
  std::lock_guard<std::mutex> lk(mu_);
  return wg_;
}

// `msg` is not used. Only VpnConfig, VpnStatistics and GetMessage produce a reply; every other
// action, and any unknown number, returns a null value.
Json::Value MessageHandler::Handle(int action, const Json::Value& msg, const Json::Value& data) {
  (void)msg;
  switch (action) {
    case A(Action::VpnStart):
      LOGI("Detect action is VpnStart, copy value to m_msg\n");
      VpnStart(data);
      return {};
    case A(Action::VpnStop):
      VpnStop(data);
      return {};
    case A(Action::VpnConfig):
      LOGI("tunwarden receive ipc message: VpnConfig\n");
      return VpnConfig();
    case A(Action::VpnStatistics):
      return VpnStatistics();
    case A(Action::SetLogPath):
      SetLogPath(data);
      return {};
    case A(Action::StatusReport):
      StatusReport(data);
      return {};
    case A(Action::ShowFarview):
      NotifyShowFarview();
      return {};
    case A(Action::GetMessage):
      return GetMessage(data);
    case A(Action::SetRetry):
      // A missing or non-numeric iNum or iInterval reaches the SDK as 0.
      sdk_.set_retry(IntValue(data, "iNum"), IntValue(data, "iInterval"));
      return {};
    case A(Action::Reconnect):
      sdk_.reconnect();
      return {};
    case A(Action::SwitchWireGuard):
      SwitchWireGuard(data);
      return {};
    case A(Action::ChangeTunnelDns): {
      // Here the DNS list may be split at a comma, a semicolon or a space, and IPv6 servers are
      // accepted along with IPv4.
      const std::string list = StringMember(ObjectMember(data, "changetunneldns"), "dnslist");
      std::vector<std::string> servers;
      if (!CheckDnsList(list, kDnsListSeparators, false, servers)) {
        LOGE("Tunwarden change dns server: the list holds an entry that is not a usable server, ignored.\n");
        return {};
      }
      LOGI("Tunwarden start change dns server, server=[%s].\n", LogText(list).c_str());
      return {};
    }
    case A(Action::ReconnectWithNewDNS): {
      const std::string dns = StringMember(data, "newdns");
      std::vector<std::string> servers;
      // The tunnel takes IPv4 servers split at ';' and keeps the text in a
      // bounded field: a longer text would be cut inside an address.
      if (dns.size() > kCustomDnsMax || !CheckDnsList(dns, ";", true, servers)) {
        LOGE("ReconnectWithNewDNS: the new dns string is not a list of usable IPv4 servers, ignored.\n");
        return {};
      }
      LOGI("ReconnectWithNewDNS: new dns string[%s].\n", LogText(dns).c_str());
      // The text has passed the length and IPv4 checks above, so the SDK receives at most
      // kCustomDnsMax characters.
      sdk_.reconnect_with_dns(dns.c_str());
      return {};
    }
    default:
      LOGE("unknown message type [%d].\n", action);
      return {};
  }
}

// ---- VpnStart ------------------------------------------------------------

void MessageHandler::SaveLocalDns() {
  // The host's DNS servers before the tunnel changes them, for the routes
  // that keep the local resolvers reachable. nmcli runs without a shell; the
  // lines naming DNS are kept and written without following a link. Without
  // the directory nothing is written.
  const char* nmcli = nullptr;
  // The first candidate that is executable wins; when none is, nmcli stays null and capture writes
  // nothing.
  for (const std::string& p : paths_.nmcli) {
    if (access(p.c_str(), X_OK) == 0) {
      nmcli = p.c_str();
      break;
    }
  }
  struct stat st {};
  // lstat does not follow a link, so a crash_dir that is a symlink does not count as a directory.
  const bool dir_ok = lstat(paths_.crash_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  auto capture = [&](std::string_view verb, const char* file) {
    if (!nmcli || !dir_ok) return;
    CommandLine cmd(nmcli);
    cmd.Args({"dev", verb});
    std::string out;
    int status = -1;
    // When the command fails, nothing is written, and any earlier dns or dns1 file is left as it
    // was.
    if (RunCommandCapture(cmd, out, kNmcliOutputMax, &status) != 0) return;
    // Output cut at the bound ends in a piece of a line: it is left out, as
    // it may hold a cut address.
    const bool cut = out.size() >= kNmcliOutputMax;
    std::string kept;
    std::string_view rest = out;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      if (nl == std::string_view::npos && cut) break;
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.find("DNS") != std::string_view::npos) {
        kept.append(line);
        kept.push_back('\n');
      }
    }
    std::string path = paths_.crash_dir;
    // "/var/crash" and "/var/crash/" both lead to "/var/crash/dns".
    if (path.empty() || path.back() != '/') path.push_back('/');
    // A failed write is logged; the local resolvers then get no routes.
    (void)WriteTextFile(kept, path + file, 0644);
  };
  LOGI("call nmcli dev list to save local dns\n");
  // "dev list" feeds the file dns and "dev show" feeds dns1.
  capture("list", "dns");
  LOGI("call nmcli dev show to save local dns\n");
  capture("show", "dns1");
  LOGI("save local dns finished\n");
}

// Runs only after the sender checks in VpnStart. It empties wg_ so that a start without a peer
// keeps no peer from an earlier session, and clears full_tunnel_ before the new session sets it.
void MessageHandler::ResetForStart() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    wg_ = WgInfo();
  }
  RefreshLogFile();
  full_tunnel_ = false;
  LOGI("tunwarden receive ipc message: VpnStart\n");
  SaveLocalDns();
}

// The port is always taken from the request; the peer's text fields are replaced only when the
// request has a peer, and otherwise stay empty from ResetForStart.
void MessageHandler::KeepStartOptions(const Corvane::IPC::VpnStartRequest& req) {
  dns_proxy_ = req.site.dns_proxy;
  LOGI("tunwarden get enable dnsproxy flag(Linux & Mac)[%d].\n", dns_proxy_.load() ? 1 : 0);
  block_while_reconnecting_ = req.site.block_while_reconnecting;
  if (req.site.block_while_reconnecting) LOGI("tunwarden: a full tunnel stays blocked while it reconnects.\n");
  std::lock_guard<std::mutex> lk(mu_);
  wg_.port = req.wg.port;
  if (req.wg.has_peer) {
    wg_.site_name = req.wg.site_name;
    wg_.session_id = req.wg.session_id;
    wg_.ip = req.wg.ip;
    wg_.pub_key = req.wg.pub_key;
    wg_.wg_desc = req.wg.wg_desc;
    wg_.wg_name = req.wg.wg_name;
  }
}

// The returned pointers borrow the strings of `site`, so `p` must not be used after the request it
// came from is gone.
vpn_start_params MessageHandler::StartParams(const Corvane::IPC::VpnStartSite& site) {
  std::string flag_text;
  const std::uint8_t preference = AddressPreference(site.method, &flag_text);
  LOGI("get tunwarden message finisded, msg=%s, string flag=%s, flag=%d\n", LogText(site.method).c_str(),
       LogText(flag_text).c_str(), preference);
  LOGI("tunwarden received message, host=%s, port=%d, server type=%d, ssl proto:%d\n", LogText(site.host).c_str(),
       static_cast<int>(site.port), site.server_type, site.ssl_proto);

  // The texts stay in `site`, which outlives the start.
  vpn_start_params p;
  p.host = site.host.c_str();
  p.domain = site.domain.c_str();
  p.server_type = static_cast<std::uint32_t>(site.server_type);
  p.port = static_cast<int>(site.port);
  p.method = site.method.c_str();
  p.user = site.username.c_str();
  p.password = site.password.c_str();
  p.cookie = site.session.c_str();
  p.valid_string = site.valid_code.c_str();
  p.cert_path = site.cert_path.c_str();
  p.cert_password = site.cert_password.c_str();
  p.tunnel_type = site.tunnel_type;
  // exchange(false) makes the TCP-only switch one-shot: it is used up by this start even if the
  // message is refused afterwards.
  if (reconnect_disable_udp_.exchange(false)) {
    LOGI("It seems g_reconnect_disable_udp is enabled, disable udp tunnel.\n");
    p.tunnel_type = Corvane::IPC::kVpnStartTunnelTcpOnly;
  }
  p.reconnect_count = site.reconnect_count;
  p.reconnect_time = site.reconnect_time;
  p.reconnect_interval = site.reconnect_interval;
  // The client has logged in already: the tunnel runs on its session.
  p.flags = site.flags.value_or(kDefaultStartFlags) | VPN_FLAG_NO_LOGIN | VPN_FLAG_LOGGED_IN;
  p.callback = &DaemonCallback;
  p.address_preference = preference;
  p.clientid = "";
  p.first_ssl_protocol = site.ssl_proto;
  return p;
}

void MessageHandler::UpdateWgMode(const Corvane::IPC::VpnStartSite& site) {
  bool wg_mode = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    LOGI("tunwarden: received wg info:site_name:%s, wg_server:%s:%d, wg_name:%s\n", LogText(wg_.site_name).c_str(),
         LogText(wg_.ip).c_str(), wg_.port, LogText(wg_.wg_name).c_str());
    // WireGuard mode needs both the site's awg switch and a kept peer address; wg_mode_ is atomic,
    // so it is set after the lock is released.
    wg_mode = site.awg && !wg_.ip.empty();
  }
  wg_mode_ = wg_mode;
}

// Runs for every start that gets this far, including one whose proxy host is empty.
void MessageHandler::SetOutsideProxy(const Corvane::IPC::VpnStartSite& site) {
  LOGI("tunwarden received outside proxy config:%s, %u, %s, %s\n", LogText(site.proxy_host).c_str(),
       static_cast<unsigned>(site.proxy_port), LogText(site.proxy_domain).c_str(),
       LogText(site.proxy_user).c_str());
  // Its result changes nothing here: the start goes on either way.
  (void)sdk_.set_outside_proxy(1, site.proxy_host.c_str(), static_cast<int>(site.proxy_port),
                               site.proxy_user.c_str(), site.proxy_password.c_str(), site.proxy_domain.c_str());
}

void MessageHandler::StartTunnel(const vpn_start_params& p, const Corvane::IPC::VpnStartSite& site) {
  const int rc = sdk_.start2(p);
  // Only a successful start records the site and makes the sender the session's owner.
  if (rc == 0) {
    service_.SetSite(site.name, site.host);
    // The session is this sender's: they (and root) may stop or change it.
    service_.SetSessionUid(service_.CallerUid());
  } else if (rc == ERR_ALREADY_RUNNING) {
    // A second start for the running tunnel: tell the monitors it is up.
    const int status = sdk_.get_status();
    if (status == VPN_CONNECTED || status == VPN_FV_L3_CONNECTED) NotifyCallback(VPN_CB_CONNECTED, 0);
  } else {
    LOGE("tunwarden: vpn start failed, error %d\n", rc);
  }
}

// The steps keep their order: what a message that is refused half-way has
// already changed (DNS lists saved, WireGuard peer kept, the UDP switch
// consumed) stays as it always was.
bool MessageHandler::CheckCallerFiles(const Corvane::IPC::VpnStartSite& site, vpn_start_params& p) {
  // The sender's uid; it decides both who may name a certificate and whose rights read the CA
  // file.
  const std::int64_t caller = service_.CallerUid();
  if (!site.cert_path.empty()) {
    // The daemon would authenticate with the certificate as root: only
    // root names one. Nothing about the path reaches the log.
    if (caller != 0) {
      LOGE("tunwarden: a client certificate file is taken only from root, message ignored\n");
      return false;
    }
    // "CERT|KEY[|...]" or one PKCS#12 file: each must be a regular file.
    std::string_view rest = site.cert_path;
    // At most the first two parts are read. For example, "a.pem|b.key|x" checks a.pem and b.key,
    // and "x" is never opened.
    for (int part = 0; part < 2 && !rest.empty(); ++part) {
      const std::size_t bar = rest.find('|');
      const std::string file(rest.substr(0, bar));
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
      std::string bytes;
      // The sender is root here, so the file is read with uid 0. The bytes are dropped; only the
      // result of the read decides.
      const CallerFileResult r = ReadFileAsCaller(file, 0, kCallerFileMax, bytes);
      if (r.error != 0) {
        LOGE("tunwarden: client certificate file [%s] cannot be used (%s), message ignored\n",
             LogText(file).c_str(), r.reason.c_str());
        return false;
      }
    }
  }
  if (!site.ca_path.empty()) {
    // Read with the sender's rights; the tunnel gets the daemon's own copy.
    std::string bytes;
    // Reading with the sender's uid keeps a sender from reaching a CA file through the daemon that
    // they could not read themselves.
    const CallerFileResult r = ReadFileAsCaller(site.ca_path, caller, kCallerFileMax, bytes);
    if (r.error != 0) {
      LOGE("tunwarden: CA file [%s] cannot be read by the sender (%s), message ignored\n",
           LogText(site.ca_path).c_str(), r.reason.c_str());
      return false;
    }
    // The copy is written with mode 0600 and replaces any earlier copy. p.ca_path then points into
    // paths_, which lives as long as the handler.
    if (WriteTextFile(bytes, paths_.ca_copy, 0600) != 0) {
      LOGE("tunwarden: the CA file cannot be kept, message ignored\n");
      return false;
    }
    p.ca_path = paths_.ca_copy.c_str();
    // The tunnel verifies the server only when a CA file was given and copied.
    p.flags |= VPN_FLAG_VERIFY_SERVER;
  }
  return true;
}

// A refusal after ResetForStart leaves the reset state in place, and a refusal after
// KeepStartOptions also leaves the new options in place.
void MessageHandler::VpnStart(const Json::Value& data) {
  const std::int64_t caller = service_.CallerUid();
  // Without a known uid, neither the session-owner rule nor the root-only certificate rule could
  // be applied, so the start stops before anything changes.
  if (caller == Corvane::IPC::kUnknownUid) {
    LOGE("tunwarden receive ipc message: VpnStart from a sender that cannot be known, ignored\n");
    return;
  }
  // A start while another user's session runs would fail; it must not
  // change that session's state on the way.
  if (SessionActive(sdk_.get_status()) && !service_.MayControl(caller)) {
    LOGE("tunwarden receive ipc message: VpnStart from user %lld while another user's session runs, ignored\n",
         static_cast<long long>(caller));
    return;
  }
  ResetForStart();
  Corvane::IPC::VpnStartRequest req;
  // The parse result is checked only after KeepStartOptions, so the options of a message with a
  // bad port are still kept.
  const Corvane::IPC::VpnStartCheck check = Corvane::IPC::ReadVpnStart(data, req);
  const Corvane::IPC::VpnStartSite& site = req.site;
  KeepStartOptions(req);
  if (check == Corvane::IPC::VpnStartCheck::kBadPort) {
    LOGE("tunwarden receive ipc message: VpnStart, invalid port, message ignored\n");
    return;
  }
  // Built before the CA-path check, so a refused message still uses up the TCP-only switch.
  vpn_start_params p = StartParams(site);
  // tunpilot -v: the user asked for the gateway's certificate to be checked
  // against a CA file; the daemon's tunnel checks it too.
  if (check == Corvane::IPC::VpnStartCheck::kBadCaPath) {
    LOGE("tunwarden: CA path [%s] is not an absolute path, message ignored\n", LogText(site.ca_path).c_str());
    return;
  }
  if (!CheckCallerFiles(site, p)) return;
  UpdateWgMode(site);
  SetOutsideProxy(site);
  StartTunnel(p, site);
}

// ---- VpnStop -------------------------------------------------------------

bool MessageHandler::WgClientRunning() { return wg_client_.Running(); }

void MessageHandler::StopWireGuard(bool forget) {
  // The peer address and port are cleared only when Disconnect reports true and `forget` is set;
  // the other peer fields always stay.
  if (!wg_client_.Disconnect(Wg()) || !forget) return;
  std::lock_guard<std::mutex> lk(mu_);
  wg_.ip.clear();
  wg_.port = 0;
}

// Stops any running WireGuard client and restores the host, waits until the client is gone,
// applies the message's peer fields, then connects again with the updated peer.
void MessageHandler::SwitchWireGuard(const Json::Value& data) {
  LOGI("tunwarden receive ipc message: SwitchWireGuard\n");
  if (WgClientRunning()) {
    LOGI("mac wireguard client is running.\n");
    wg_mode_ = true;
    wg_switch_requested_ = true;
  }
  if (wg_mode_.load()) {
    StopWireGuard(true);
    RestoreHost();
  }
  // Waiting here keeps the new peer from connecting while the old client still runs.
  wg_client_.WaitGone();
  LOGI("***Switch WG: SWG_ACTION_STOP finished\n");
  const Json::Value& wg = ObjectMember(data, "wg");
  WgInfo peer;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (HasMember(wg, "port")) {
      const std::uint64_t port = UIntMember(wg, "port");
      // A port above 65535 becomes 0, e.g. 70000 gives 0.
      wg_.port = port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    } else {
      LOGI("***Switch WG: can not find wg---port from jaon messgage.\n");
    }
    // The four peer texts are replaced together and only when pub_key is present; each is cut to
    // kVpnStartWgTextMax characters. site_name and session_id are left alone.
    if (HasMember(wg, "pub_key")) {
      auto text = [&](const char* key) {
        return StringMember(wg, key).substr(0, Corvane::IPC::kVpnStartWgTextMax);
      };
      wg_.ip = text("ip");
      wg_.pub_key = text("pub_key");
      wg_.wg_desc = text("wg_desc");
      wg_.wg_name = text("wg_name");
    } else {
      LOGI("***Switch WG: can not find wg---pub_key from jaon messgage.\n");
    }
    peer = wg_;
  }
  // The connection uses a copy of the peer taken under the lock, so the lock is not held during
  // Connect.
  if (wg_client_.Connect(nullptr, peer) != 0) {
    LOGE("start route manager failed.\n");
    StopWireGuard(true);
  }
}

// full_tunnel_ decides whether the network manager is restarted when the protector stops.
void MessageHandler::RestoreHost() { host_.StopProtector(full_tunnel_.load(), dns_proxy_.load()); }

// Monitors always hear "disconnecting" first. "Logged out" follows unless VPN_STOP_KEEP_SESSION is
// set; a message without flags reads 0, so it gets "logged out" and a plain stop().
void MessageHandler::VpnStop(const Json::Value& data) {
  RefreshLogFile();
  LOGI("tunwarden receive ipc message: VpnStop\n");
  NotifyCallback(VPN_CB_DISCONNECTING, 0);
  const bool webdisconnect = IntMember(data, "webdisconnect") == 1;
  const bool has_flags = HasMember(data, "flags");
  // Only the low 32 bits of the flags member are kept.
  const auto flags = static_cast<std::uint32_t>(UIntMember(data, "flags") & 0xffffffffu);
  if (!(flags & VPN_STOP_KEEP_SESSION)) NotifyCallback(VPN_CB_LOGGED_OUT, 0);
  const int status = sdk_.get_status();
  LOGI("Tunwarden stop start, get current status==%d.\n", status);
  if (WgClientRunning()) {
    LOGI("mac wireguard client is running.\n");
    wg_mode_ = true;
  }
  auto stop_tunnel = [&] {
    if (has_flags) sdk_.stop_with_flags(flags);
    else sdk_.stop();
  };
  // In WireGuard mode the tunnel is stopped, the peer is forgotten and the host restored; the
  // status is then forced to stopped before "disconnected" is sent.
  if (wg_mode_.load()) {
    stop_tunnel();
    StopWireGuard(true);
    RestoreHost();
    sdk_.set_status(VPN_STOPPED);
    NotifyCallback(VPN_CB_DISCONNECTED, 0);
  } else if (status == VPN_FV_CONNECTED) {
    LOGI("Tunwarden stop start, status is fv connected, call Velmora do disconnect then return.\n");
    if (webdisconnect) NotifyWebDisconnect(true);
    sdk_.set_status(VPN_STOPPED);
  } else {
    if (webdisconnect) {
      LOGI("Tunwarden stop start, status is not fv connected,Continue disconnect.\n");
      NotifyWebDisconnect(false);
    }
    stop_tunnel();
    // The recorded site is cleared only on this path; the other two paths keep it.
    service_.SetSite("", "");
  }
}

// ---- replies -------------------------------------------------------------

Json::Value MessageHandler::VpnConfig() {
  Json::Value reply = Corvane::IPC::MakeEnvelope("vpn config", Action::VpnConfig);
  l3vpn_config c{};
  sdk_.get_config(&c);
  Json::Value& d = reply["data"];
  // A null table counts as empty, and counts are capped at 4096 entries, whatever the SDK reports.
  auto bounded = [](std::uint32_t n, const void* table) { return table ? std::min<std::uint32_t>(n, 4096) : 0; };
  // Reads at most `cap` bytes of a fixed field through field_view, so a field without a terminator
  // stays inside its array.
  auto text = [](const char* s, std::size_t cap) { return std::string(velmora::field_view(s, cap)); };
  d["ipv4"] = c.client_ipv4;
  d["netpoolflag"] = c.netpool_flag;
  d["currentacsmode"] = text(c.cur_acsmode, sizeof c.cur_acsmode);
  for (std::uint32_t i = 0; i < bounded(c.dns.count4, c.dns.servers4); ++i)
    d["dns"]["ipv4"].append(c.dns.servers4[i]);
  for (std::uint32_t i = 0; i < bounded(c.dns.count6, c.dns.servers6); ++i)
    if (c.dns.servers6[i]) d["dns"]["ipv6"].append(text(c.dns.servers6[i], L3VPN_DNS6_TEXT));
  if (c.search_domain && c.search_domain[0]) d["search"] = c.search_domain;
  for (std::uint32_t i = 0; i < bounded(c.hostmap.count4, c.hostmap.entries4); ++i) {
    const auto& e = c.hostmap.entries4[i];
    d["hostmap"]["ipv4"]["ip"].append(e.address);
    d["hostmap"]["ipv4"]["host"].append(text(e.name, sizeof e.name));
  }
  for (std::uint32_t i = 0; i < bounded(c.hostmap.count6, c.hostmap.entries6); ++i) {
    const auto& e = c.hostmap.entries6[i];
    d["hostmap"]["ipv6"]["ip"].append(text(e.address, sizeof e.address));
    d["hostmap"]["ipv6"]["host"].append(text(e.name, sizeof e.name));
  }
  auto nets = [&](const l3vpn_net_list& list, const char* key) {
    for (std::uint32_t i = 0; i < bounded(list.count4, list.entries4); ++i) {
      d[key]["ipv4"]["net"].append(list.entries4[i].network);
      d[key]["ipv4"]["mask"].append(list.entries4[i].mask);
    }
    for (std::uint32_t i = 0; i < bounded(list.count6, list.entries6); ++i) {
      const auto& e = list.entries6[i];
      d[key]["ipv6"]["net"].append(text(e.network, sizeof e.network));
      const std::string mask = text(e.mask, sizeof e.mask);
      d[key]["ipv6"]["mask"].append(get_ipv6_prefix(mask.c_str()));
    }
  };
  // A full tunnel reports no include list; the exclude list is reported either way.
  if (!c.full_tunnel) nets(c.include, "include");
  nets(c.exclude, "exclude");
  // Every value has been copied into the reply as a std::string or number before the config is
  // released.
  l3vpn_config_release(&c);
  return reply;
}

Json::Value MessageHandler::VpnStatistics() {
  Json::Value reply = Corvane::IPC::MakeEnvelope("vpn data statistics", Action::VpnStatistics);
  l3vpn_config c{};
  // The config is fetched here only for the client addresses and is released after they are
  // copied.
  sdk_.get_config(&c);
  std::uint64_t sent = 0, recv = 0;
  sdk_.get_traffic(&sent, &recv);
  Json::Value& d = reply["data"];
  d["ipv4"] = c.client_ipv4;
  d["ipv6"] = std::string(velmora::field_view(c.client_ipv6, sizeof c.client_ipv6));
  d["send"] = static_cast<Json::UInt64>(sent);
  d["recv"] = static_cast<Json::UInt64>(recv);
  d["status"] = sdk_.get_status();
  l3vpn_config_release(&c);
  return reply;
}

Json::Value MessageHandler::GetMessage(const Json::Value& data) {
  const int flag = IntValue(data, "msgflag");
  LOGI("recived message flag [%d].\n", flag);
  Json::Value reply = Corvane::IPC::MakeEnvelope("get tunwarden message", Action::GetMessage);
  // Only the init and token flags fill "data"; any other flag gets the bare envelope.
  if (flag == VL_GET_INFO_INIT || flag == VL_GET_INFO_TOKEN) {
    char buf[1024] = {};
    // The SDK may fill at most 1023 bytes, and the last byte is forced to NUL. A failed init reads
    // "failed", while a token request returns the buffer whatever rc is.
    const int rc = sdk_.get_value(flag, buf, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    if (flag == VL_GET_INFO_INIT && rc != 0) reply["data"]["vltoken"] = "failed";
    else reply["data"]["vltoken"] = std::string(velmora::field_view(buf, sizeof buf));
  }
  return reply;
}

// ---- SetLogPath, StatusReport ----------------------------------------------

void MessageHandler::SetLogPath(const Json::Value& data) {
  const Json::Value& value = Member(ObjectMember(data, "log"), "path");
  if (!value.isString()) {
    LOGE("log file path is missing or not a text, ignored.\n");
    return;
  }
  const std::string path = value.asString();
  // Only a file directly inside the log directory: a plain name, or the
  // directory followed by a plain name. The file is opened without
  // following a link and must be a regular file.
  std::string dir = paths_.log_dir;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  std::string_view name = path;
  // A path under the log directory is reduced to its name. Any other path is taken as a name, so
  // "/tmp/x.log" or "../x.log" fails on '/'.
  if (name.substr(0, dir.size()) == dir) name.remove_prefix(dir.size());
  const bool plain =
      !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
      name.find('/') == std::string_view::npos &&
      std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (!plain) {
    LOGE("log file path [%s] is not a file of %s, ignored.\n", LogText(path).c_str(), dir.c_str());
    return;
  }
  // Only a daily log file: the port files, the switches, the DNS proxy's
  // lists and every other file of the directory are not logs.
  if (!IsDailyLogName(name)) {
    LOGE("log file path [%s] is not a daily log file name, ignored.\n", LogText(path).c_str());
    return;
  }
  const std::string full = dir + std::string(name);
  // Naming the log already in use neither reopens it nor logs a change.
  if (full == CurrentLogPath()) return;
  int fd = velmora::open_shared_log_file(full);
  if (fd < 0) {
    LOGE("log file path [%s] cannot be opened, ignored.\n", LogText(full).c_str());
    return;
  }
  // The descriptor travels cast into the pointer argument, together with LOG_OPT_FD.
  varlo_vpn_set_log_opt(LOG_OPT_FD | LOG_OPT_TIMESTAMP | LOG_OPT_FILE,
                        reinterpret_cast<const char*>(static_cast<intptr_t>(fd)));
  LOGI("log file path has been changed to [%s].\n", LogText(full).c_str());
  // The path is recorded only after the switch, so a failed open keeps the old path as current.
  SetCurrentLogPath(full);
}

void MessageHandler::StatusReport(const Json::Value& data) {
  // A missing site or status reads 0. The 16-byte buffer holds any int, e.g. "-2147483648" is 11
  // characters plus NUL.
  const int code = IntValue(ObjectMember(data, "site"), "status");
  if (code != VPN_CB_THREAD_EXIT) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", code);
    if (WriteTextFile(text, paths_.status_file, 0644) != 0) {
      std::printf("open %s failed\n", paths_.status_file.c_str());
    }
  }
  LOGI("received send  call back status [%d].\n", code);
  // The tunnel's own status is the daemon's: a report never contradicts it.
  // What the tunnel does (connecting, connected, disconnecting, stopped,
  // reconnecting) is only echoed when it is so already; the launcher's own
  // states are taken only where they agree with the tunnel's.
  const int status = sdk_.get_status();
  // Connected means fully connected or L3-connected while the launcher is up.
  const bool up = status == VPN_CONNECTED || status == VPN_FV_L3_CONNECTED;
  switch (code) {
    case VPN_CB_CONNECTED:
      // A report of "connected" while the tunnel is not up sends no "connected" notice.
      if (up) NotifyCallback(VPN_CB_CONNECTED, 0);
      break;
    case VPN_CB_RECONNECTING:
      if (status == VPN_RECONNECTING) NotifyCallback(VPN_CB_RECONNECTING, 0);
      break;
    case VPN_CB_DISCONNECTED:
      // The launcher's L4 connection has ended.
      if (status == VPN_FV_CONNECTED) sdk_.set_status(VPN_STOPPED);
      break;
    case kReportFvConnected:
      // The launcher's L4 connection is up while the tunnel is not.
      if (!SessionActive(status)) sdk_.set_status(VPN_FV_CONNECTED);
      break;
    case kReportFvL3Connected:
      // The L3 state is taken only while the tunnel itself reports it is up.
      if (up) sdk_.set_status(VPN_FV_L3_CONNECTED);
      break;
    default:
      break;
  }
  // Every report is echoed, after any status change above, with the error value
  // kStatusReportError; a "connected" report that matched therefore reaches monitors twice, once
  // with error 0.
  NotifyCallback(code, kStatusReportError);
}

}  // namespace tunwarden
