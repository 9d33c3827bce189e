// tunpilot's flows against the daemon: status, stop, break, the login and
// the hand-over of its session.
#include "flows.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "host_tools.h"
#include "ipc.h"
#include "log.h"
#include "port_file.h"
#include "prompts.h"
#include "shaper.h"
#include "text_util.h"
#include "unique_fd.h"
#include "vpn_errors.h"
#include "vpn_start.h"

namespace tunpilot {

using Corvane::IPC::Action;
using Corvane::IPC::Client;
using Corvane::IPC::IntMember;
using Corvane::IPC::Member;
using Corvane::IPC::ObjectMember;
using velmora::field_view;

namespace {

constexpr std::uint32_t kFlagsCookie = VPN_FLAG_BY_TUNPILOT | VPN_FLAG_KEEP_SESSION;
constexpr std::uint32_t kFlagsLogin = kFlagsCookie | VPN_FLAG_LOGIN_ONLY;
constexpr std::size_t kDatagramMax = 65536;

std::mutex g_timing_mutex;
PollTiming g_timing;

template <std::size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field_view(field));
}

// The idle test of the stop and break flows.
bool IsIdle() {
  int status = 0;
  if (GetStatus(status) != 0) {
    std::printf("get vpn status failed!\n");
    return false;
  }
  return status == VPN_IDLE || status == VPN_STOPPED;
}

// Polls `done` every interval until it answers true or the limit passes.
template <typename Pred>
bool PollUntil(Pred done) {
  const PollTiming t = GetPollTiming();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < t.limit) {
    if (done()) return true;
    std::this_thread::sleep_for(t.interval);
  }
  return false;
}

// Said once: the status polls would repeat it.
void PrintUntrustedPort(const Client& client) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  std::printf("The port %u of tunwarden is not held by a tunwarden of root's: nothing was sent to it.\n",
              static_cast<unsigned>(client.Port()));
  std::fflush(stdout);
}

int SendStop(std::uint32_t flags, const char* init_failed, const char* send_failed, bool* open_failed = nullptr) {
  Json::Value msg = Corvane::IPC::MakeEnvelope("stop vpn", Action::VpnStop);
  msg["data"]["webdisconnect"] = 1;
  if (flags) msg["data"]["flags"] = flags;
  Client client;
  int rc = client.Open(Client::PeerCheck::kRootIfBound);
  if (rc == ERR_IPC) PrintUntrustedPort(client);
  if (open_failed) *open_failed = rc != 0;
  if (rc != 0) {
    LOGE("%s", init_failed);
    return rc;
  }
  rc = client.SendHeld(Corvane::IPC::ToText(msg));
  if (rc != 0) LOGE("%s", send_failed);
  return rc;
}

}  // namespace

void SetPollTimingForTest(PollTiming timing) {
  std::lock_guard<std::mutex> lk(g_timing_mutex);
  g_timing = timing;
}

PollTiming GetPollTiming() {
  std::lock_guard<std::mutex> lk(g_timing_mutex);
  return g_timing;
}

int SaveTempStatus(unsigned value, const char* path) {
  Corvane::IPC::UniqueFd fd(open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    LOGE("SaveTempStatus: failed to open temp status file %s\n", path);
    return -1;
  }
  char text[16];
  int n = std::snprintf(text, sizeof text, "%u", value);
  bool ok = write(fd.get(), text, static_cast<std::size_t>(n)) == n;
  if (!ok) {
    LOGE("SaveTempStatus: failed to write temp status to file %s\n", path);
    return -1;
  }
  return 0;
}

int GetStatus(int& status) {
  Client client;
  if (const int rc = client.Open(Client::PeerCheck::kRootIfBound); rc != 0) {
    if (rc == ERR_IPC) PrintUntrustedPort(client);
    LOGE("GetStatus: ipc client init failed!\n");
    return ERR_IPC;
  }
  std::string reply;
  Json::Value request = Corvane::IPC::MakeEnvelope("get vpn status", Action::VpnStatus);
  if (client.Request(Corvane::IPC::ToText(request), reply) != 0) {
    LOGE("GetStatus: ipc client send VpnStatus msg failed!\n");
    return ERR_IPC;
  }
  Json::Value v;
  if (!Corvane::IPC::ParseMessage(reply, v)) {
    LOGE("GetStatus: ipc client parse msg [%s] failed!\n", reply.c_str());
    return ERR_IPC;
  }
  const Json::Value& data = ObjectMember(v, "data");
  if (IntMember(data, "action") != static_cast<int>(Action::VpnStatus)) {
    LOGE("GetStatus: ipc client msg mismatch!\n");
    return ERR_IPC;
  }
  const Json::Value& st = Member(data, "status");
  if (!st.isInt()) {
    LOGE("GetStatus: returned status is null!\n");
    return ERR_IPC;
  }
  status = st.asInt();
  return 0;
}

bool IsVpnConnected() {
  int status = 0;
  if (GetStatus(status) != 0) {
    LOGE("IsVpnConnected: get vpn status failed!\n");
    return false;
  }
  std::printf("current status:%d\n", status);
  std::fflush(stdout);
  return status == VPN_CONNECTED || status == VPN_FV_CONNECTED || status == VPN_FV_L3_CONNECTED;
}

const char* StatusLine(int status) {
  switch (status) {
    case VPN_IDLE:
      return "VPN Status: idle";
    case VPN_CONNECTING:
      return "VPN Status: connecting";
    case VPN_CONNECTED:
      return "VPN Status: connected";
    case VPN_DISCONNECTING:
      return "VPN Status: disconnecting";
    case VPN_RECONNECTING:
      return "VPN Status: reconnecting";
    default:
      return "VPN Status: unknown";
  }
}

void ShowStatus() {
  int status = 0;
  if (GetStatus(status) != 0) {
    std::printf("VPN Status: get vpn status failed!\n");
  } else {
    std::printf("%s\n", StatusLine(status));
  }
  std::fflush(stdout);
}

int Disconnect() {
  int exit_code = 0;
  if (IsIdle()) {
    std::printf("Vpn current status is idle, do not need to stop it!\n");
  } else {
    int rc = SendStop(0, "Disconnect: ipc client init failed!\n",
                      "Disconnect: ipc client send VpnStop request msg failed!\n");
    if (rc != 0) {
      exit_code = ERR_IPC;  // nothing was stopped: the limits stay
    } else {
      if (PollUntil(IsIdle)) {
        std::printf("stop connection successfully!\n");
      } else {
        std::printf("The tunwarden process fails to disconnect the VPN connection!\n");
        exit_code = 1;
      }
      std::fflush(stdout);
      ClearBandwidth();
    }
  }
  SaveTempStatus(0);
  std::fflush(stdout);
  return exit_code;
}

int BreakConnection() {
  std::printf("disconnect vpn only\n");
  if (IsIdle()) {
    std::printf("Vpn current status is idle,do not need to stop it!\n");
  } else {
    bool open_failed = false;
    int rc = SendStop(VPN_STOP_KEEP_SESSION, "Break: ipc client init failed!\n",
                      "Break: ipc client send VpnStop request msg failed!\n", &open_failed);
    if (open_failed) {
      std::printf("ipc client init failed!\n");
    } else if (rc != 0) {
      std::printf("ipc client send VpnStop request msg failed!\n");
    } else {
      std::printf("stop connection successfully!\n");
    }
  }
  std::fflush(stdout);
  return 0;
}

LoginState& GetLoginState() {
  static LoginState state;
  return state;
}

int LoginCallback(int code, int error, const void* in, int in_len, void* out, int* out_len) {
  LoginState& ls = GetLoginState();
  switch (code) {
    case VPN_CB_CONNECTED: {
      velmora::SdkApi api;
      {
        std::lock_guard<std::mutex> lk(ls.mutex);
        api = ls.sdk;
      }
      // Only Connect places this callback, after setting the table; a call
      // from anywhere else reads the real SDK rather than an empty table.
      if (!api.get_cookies || !api.get_server_type) api = velmora::RealSdkApi();
      // Room for the whole session cookie field (4127 characters).
      char cookie[4128] = {};
      const int cookie_rc = api.get_cookies(cookie, static_cast<int>(sizeof cookie));
      int type = 0;
      const bool have_type = api.get_server_type(&type) == 0;
      std::lock_guard<std::mutex> lk(ls.mutex);
      ls.cookie = std::string(field_view(cookie, sizeof cookie));
      if (have_type) ls.server_type = type;
      // Without its cookie the session cannot be handed to the daemon.
      if (cookie_rc != 0) LOGE("LoginCallback: cannot read the session cookie, error %d\n", cookie_rc);
      ls.result = cookie_rc;
      ls.done = true;
      ls.cond.notify_all();
      return 0;
    }
    case VPN_CB_CONNECT_FAILED:
    case VPN_CB_DISCONNECTED:
    case VPN_CB_THREAD_EXIT: {
      std::lock_guard<std::mutex> lk(ls.mutex);
      if (!ls.done) {
        ls.result = error != 0 ? error : ERR_LOGIN_FAILED;
        ls.done = true;
        ls.cond.notify_all();
      }
      return 0;
    }
    default:
      return PromptCallback(code, error, in, in_len, out, out_len);
  }
}

Json::Value BuildVpnStart(const CommandlineOptions& opts, const std::string& cookie, int server_type) {
  Corvane::IPC::VpnStartRequest req;
  Corvane::IPC::VpnStartSite& site = req.site;
  const bool proxy = opts.proxy_type == kProxyTypeOutside;
  site.name = Text(opts.site_name);
  site.host = Text(opts.host);
  site.domain = Text(opts.host);
  site.server_type = server_type;
  site.port = opts.port;
  site.ssl_proto = 0;
  site.alias = Text(opts.alias);
  site.method = Text(opts.method);
  // The daemon logs in with the session only.
  site.username = "nouser";
  site.password = "nopass";
  site.session = cookie;
  site.valid_code = Text(opts.valid_code);
  site.reconnect_count = opts.reconnect_count;
  site.reconnect_time = opts.reconnect_time;
  site.reconnect_interval = opts.reconnect_interval;
  if (proxy) {
    site.proxy_host = Text(opts.proxy_host);
    site.proxy_domain = Text(opts.proxy_domain);
    site.proxy_user = Text(opts.proxy_user);
    site.proxy_password = Text(opts.proxy_password);
    site.proxy_port = opts.proxy_port;
  }
  site.pid = opts.browser_pid;
  site.tunnel_type = Corvane::IPC::kVpnStartTunnelUdp;
  site.dns_proxy = false;
  site.block_while_reconnecting = opts.block_while_reconnecting;
  // The daemon's tunnel verifies the gateway too (older daemons ignore it).
  site.ca_path = Text(opts.ca_path);
  return Corvane::IPC::ToJson(req);
}

// ---- ConnectWatch ------------------------------------------------------------

ConnectWatch::~ConnectWatch() {
  if (!fd_.valid()) return;
  Json::Value msg = Corvane::IPC::MakeEnvelope("unregister", Action::UnRegister);
  msg["data"]["port"] = port_;
  const std::string text = Corvane::IPC::ToText(msg);
  (void)send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
}

bool ConnectWatch::Register() {
  // Connected to the daemon's port: only its datagrams reach this socket.
  Corvane::IPC::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in daemon{};
  daemon.sin_family = AF_INET;
  daemon.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  daemon.sin_port = htons(Corvane::IPC::ReadPortFile(Corvane::IPC::UdpPortFilePath()));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&daemon), sizeof daemon) != 0) return false;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  port_ = ntohs(local.sin_port);
  Json::Value msg = Corvane::IPC::MakeEnvelope("register", Action::Register);
  msg["data"]["port"] = port_;
  const std::string text = Corvane::IPC::ToText(msg);
  if (send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  fd_ = std::move(fd);
  return true;
}

bool ConnectWatch::Failed(int& error) {
  if (failed_ != 0) {
    error = failed_;
    return true;
  }
  if (!fd_.valid()) return false;
  std::vector<char> buf(kDatagramMax);
  for (int i = 0; i < 64; ++i) {  // what has arrived, bounded
    const ssize_t n = recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    Json::Value v;
    if (!Corvane::IPC::ParseMessage(std::string_view(buf.data(), static_cast<std::size_t>(n)), v)) continue;
    const Json::Value& data = ObjectMember(v, "data");
    if (IntMember(data, "action") != static_cast<int>(Action::Notify)) continue;
    if (IntMember(data, "callback") != VPN_CB_CONNECT_FAILED) continue;
    const std::int64_t e = IntMember(data, "error");
    failed_ = e > 0 && e < 0x7fffffff ? static_cast<int>(e) : 1;
    LOGE("the daemon reports a failed connect, error %d\n", failed_);
    error = failed_;
    return true;
  }
  return false;
}

void FillStartRecord(const CommandlineOptions& opts, StartRecord& rec) {
  char hostname[256] = {};
  gethostname(hostname, sizeof hostname - 1);
  LOGD("hostname %s\n", hostname);
  rec.devname = hostname;
  rec.host = Text(opts.host);
  rec.alias = Text(opts.alias);
  rec.method = Text(opts.method);
  rec.user = Text(opts.user);
  rec.pw1 = Text(opts.password);
  rec.pw2 = Text(opts.password2);
  rec.pw3 = Text(opts.password3);
  rec.cookie = Text(opts.cookie);
  rec.valid = Text(opts.valid_code);
  rec.cert = Text(opts.cert_path);
  rec.cert_pw = Text(opts.cert_password);
  rec.ca = Text(opts.ca_path);
  vpn_start_params& p = rec.params;
  p = vpn_start_params{};
  p.host = rec.host.c_str();
  p.port = opts.port;
  p.alias = rec.alias.c_str();
  p.method = rec.method.c_str();
  p.user = rec.user.c_str();
  p.password = rec.pw1.c_str();
  p.password2 = rec.pw2.c_str();
  p.password3 = rec.pw3.c_str();
  p.cookie = rec.cookie.c_str();
  p.valid_string = rec.valid.c_str();
  p.devid = rec.devid.c_str();
  p.hardware_id = rec.devid.c_str();
  p.devname = rec.devname.c_str();
  p.cert_path = rec.cert.c_str();
  p.cert_password = rec.cert_pw.c_str();
  p.ca_path = rec.ca.c_str();
  p.reconnect_count = opts.reconnect_count;
  p.reconnect_time = opts.reconnect_time;
  p.reconnect_interval = opts.reconnect_interval;
  p.first_ssl_protocol = 0;
  p.flags = 0;
  // A grid-card method named with -m logs in through the grid-card server
  // (the marker the SDK's method choice knows such methods by).
  if (rec.method.find("syferlock") != std::string::npos || rec.method.find("Syferlock") != std::string::npos)
    p.flags |= VPN_FLAG_GRID_LOGIN;
  // -v asks for the gateway's certificate to be checked against the CA file.
  if (!rec.ca.empty()) p.flags |= VPN_FLAG_VERIFY_SERVER;
}

void ApplyOutsideProxy(const CommandlineOptions& opts, const velmora::SdkApi& sdk) {
  if (opts.proxy_type == kProxyTypeOutside) {
    const std::string ph = Text(opts.proxy_host), pu = Text(opts.proxy_user), pp = Text(opts.proxy_password),
                      pd = Text(opts.proxy_domain);
    sdk.set_outside_proxy(1, ph.c_str(), opts.proxy_port, pu.c_str(), pp.c_str(),
                          pd.empty() ? nullptr : pd.c_str());
  } else {
    sdk.set_outside_proxy(0, nullptr, 0, nullptr, nullptr, nullptr);
  }
}

int Connect(const CommandlineOptions& opts, const velmora::SdkApi& sdk, ConnectWatch* watch) {
  SaveTempStatus(1);
  LoginState& ls = GetLoginState();
  {
    std::lock_guard<std::mutex> lk(ls.mutex);
    ls.done = false;
    ls.result = 0;
    ls.cookie.clear();
    ls.server_type = 0;
    ls.sdk = sdk;
  }
  StartRecord rec;
  rec.devid = GetHardwareId();
  FillStartRecord(opts, rec);
  vpn_start_params& p = rec.params;
  p.callback = LoginCallback;
  p.flags |= rec.cookie.empty() ? kFlagsLogin : kFlagsCookie;

  const velmora::SdkApi& api = sdk;
  ApplyOutsideProxy(opts, api);
  int rc = api.start2(p);
  if (rc != 0) return rc;

  std::string session;
  int server_type = 0;
  {
    // The callback may have reported before we get here: wait on the flag.
    std::unique_lock<std::mutex> lk(ls.mutex);
    ls.cond.wait(lk, [&] { return ls.done; });
    if (ls.result != 0) {
      const int failed = ls.result;
      lk.unlock();
      // Let the login thread finish its teardown (it frees its TLS objects)
      // before the process goes on to exit.
      (void)api.stop();  // the login's own failure is what the caller gets
      return failed;
    }
    session = ls.cookie;
    server_type = ls.server_type;
  }
  // A login-only thread ends by itself after its report (the session is
  // kept for the daemon); wait for it, so that its TLS objects are freed
  // before this process goes on to exit.
  if (p.flags & VPN_FLAG_LOGIN_ONLY) (void)api.stop();  // the session stays; nothing to report
  std::printf("login successfully!\nstarting vpn...\n");
  std::fflush(stdout);

  Client client;
  // The start carries the session cookie and the proxy password: only a
  // daemon of root's may have them.
  rc = client.Open(Client::PeerCheck::kRoot);
  if (rc != 0) {
    if (rc == ERR_IPC) PrintUntrustedPort(client);
    LOGE("Connect: ipc client init failed!\n");
    return rc;
  }
  // Listening for the daemon's report before the start is sent, so that a
  // connect that fails at once is seen too.
  if (watch) watch->Register();
  rc = client.SendHeld(Corvane::IPC::ToText(BuildVpnStart(opts, session, server_type)));
  if (rc != 0) {
    LOGE("Connect: ipc client send VpnStart request msg failed!\n");
    return rc;
  }
  return 0;
}

namespace {

// The CA file of -v as its real path: the daemon's tunnel, which verifies the
// gateway too, takes only an absolute path. A path that does not resolve is
// kept as typed.
void ResolveCaPath(CommandlineOptions& opts) {
  char resolved[PATH_MAX];
  if (opts.ca_path[0] && realpath(opts.ca_path, resolved)) velmora::copy_field(opts.ca_path, resolved);
}

// -v: the CA file must be a readable regular file holding at least one PEM
// certificate. Otherwise its name and the reason are printed and the flow
// ends before the login: 0, ERR_CERT_READ or ERR_CERT_PARSE.
constexpr long kCaFileMax = 4L * 1024 * 1024;

int CheckCaFile(const CommandlineOptions& opts) {
  if (!opts.ca_path[0]) return 0;
  const char* path = opts.ca_path;
  std::string reason;
  int code = 0;
  std::string text;
  Corvane::IPC::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    reason = std::strerror(errno);
    code = ERR_CERT_READ;
  } else if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    code = ERR_CERT_READ;
  } else if (st.st_size > kCaFileMax) {
    reason = "larger than 4 MiB";
    code = ERR_CERT_READ;
  } else {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    if (!cert) {
      reason = "no PEM certificate in it";
      code = ERR_CERT_PARSE;
    }
  }
  if (code == 0) return 0;
  std::printf("CA file %s: %s!\n", path, reason.c_str());
  std::fflush(stdout);
  LOGE("CA file %s: %s\n", path, reason.c_str());
  return code;
}

}  // namespace

void PrintError(int rc) {
  const char* text = vpn_error_text(rc);
  if (text) {
    std::printf("%s!\n", text);
  } else {
    std::printf("\n");
  }
  std::fflush(stdout);
}

int RunConnectFlow(CommandlineOptions& opts, const velmora::SdkApi& sdk) {
  char resolved[PATH_MAX];
  if (opts.cert_path[0]) {
    if (realpath(opts.cert_path, resolved)) {
      LOGD("certificate file path: %s\n", resolved);
      velmora::copy_field(opts.cert_path, resolved);
    } else {
      opts.cert_path[0] = '\0';
    }
  }
  ResolveCaPath(opts);
  if (int bad = CheckCaFile(opts)) return bad;
  // The proxy prompt stores what was typed here, for the VpnStart.
  SetPromptOptions(&opts);

  ConnectWatch watch;
  int rc = Connect(opts, sdk, &watch);
  if (rc != 0) {
    PrintError(rc);
    return rc;
  }
  // The daemon's report of a failed connect ends the poll at once.
  int failed = 0;
  const bool connected = PollUntil([&] { return watch.Failed(failed) || IsVpnConnected(); }) && failed == 0;
  SaveTempStatus(0);
  if (failed != 0) {
    std::printf("The tunwarden process fails to establish the VPN connection!\n");
    PrintError(failed);
    return failed;
  }
  if (!connected) {
    std::printf("The tunwarden process fails to establish the VPN connection!\n");
    std::fflush(stdout);
    return 1;
  }
  std::printf("Connect successfully!\nVpn is connected!\n");
  std::fflush(stdout);
  if (BandwidthRequested()) {
    ClearBandwidth();
    ApplyBandwidth();
  }
  return 0;
}

int RunCookieFlow(CommandlineOptions& opts, const velmora::SdkApi& sdk) {
  std::printf("connect_flag is 10000, will start vpn with session\n");
  std::fflush(stdout);
  ResolveCaPath(opts);
  if (int bad = CheckCaFile(opts)) return bad;
  int rc = Connect(opts, sdk);
  LOGI("session ConnectWithCookie ret: %d\n", rc);
  return rc;
}

}  // namespace tunpilot
