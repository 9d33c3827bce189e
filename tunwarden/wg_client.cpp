// The WireGuard client program: its configuration file, the gateway's
// connect and disconnect requests, and the program's start, watch and end.
#include "wg_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "host_command.h"
#include "log.h"
#include "message_handler.h"
#include "rt_protector.h"
#include "text_util.h"
#include "unique_fd.h"

namespace tunwarden {

using Corvane::IPC::UniqueFd;

namespace {

// Each attempt waits kSlicesPerAttempt slices of kStatusSlice, 10 × 100 ms = 1 s, so RunClient
// waits about five seconds over its five attempts. WaitGone checks at most 20 × 50 ms = 1 s.
constexpr int kStartAttempts = 5;
constexpr auto kStatusSlice = std::chrono::milliseconds(100);
constexpr int kSlicesPerAttempt = 10;  // one second per attempt
constexpr int kGoneChecks = 20;
constexpr auto kGoneSlice = std::chrono::milliseconds(50);
constexpr std::size_t kKeyFileMax = 4096;
constexpr std::size_t kStatusFileMax = 256;
constexpr int kResponseRoom = 1024;

// Text without a newline is taken whole; an empty text gives an empty line.
std::string_view FirstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// Splits at ", ".
std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // "a, b" gives "a" and "b". An empty text gives no piece, a trailing ", " adds none, and "a,b"
    // without the space stays one piece.
    const std::size_t at = text.find(", ");
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 2);
  }
  return out;
}

// "a.b.c.d/n" with n in 0..32.
bool IsIpv4Prefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::uint32_t addr = 0;
  std::uint64_t bits = 0;
  return ParseIpv4(text.substr(0, slash), addr) && velmora::parse_uint(text.substr(slash + 1), 32, bits);
}

// A key file of the client program: a regular file of ours nobody else may
// write. Its first line, or empty (logged) when the file cannot be used.
std::string ReadKeyFile(const std::string& path) {
  std::string text;
  switch (ReadOwnRecord(path, kKeyFileMax, text)) {
    case OwnRecord::Missing:
      LOGE("failed to open file[%s]\n", path.c_str());
      return {};
    case OwnRecord::Unusable:
      LOGE("wg key file [%s] is not a regular file of root's, ignored.\n", path.c_str());
      return {};
    case OwnRecord::Read:
      break;
  }
  std::string line(velmora::trim(FirstLine(text)));
  // A line over 255 characters is dropped, so it later fails IsWgKey like a missing key.
  if (line.size() > 255) line.clear();
  return line;
}

void Wipe(std::string& s) {
  // Stores through a volatile pointer so the zeroing of the key text is kept before the clear.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

// ---- texts -------------------------------------------------------------------

std::string WgMaskSuffix(std::uint32_t mask_net) {
  const std::uint32_t m = ntohl(mask_net);
  const std::string text = Ipv4Text(mask_net);
  // A zero mask returns "/0" at once; it would also pass the contiguity test.
  if (m == 0) return "/0";
  const std::uint32_t inv = ~m;
  if ((inv & (inv + 1)) == 0) {
    const int n = std::popcount(m);
    LOGD("CreateWGConfFileMacLinux: get wg zone mask len:%d, mask:%s, mask:%x\n", n, text.c_str(), m);
    return "/" + std::to_string(n);
  }
  // One bits that are not contiguous: the nearest whole-byte prefix by the
  // mask's text.
  if (text.find(".0.0.0") != std::string::npos) return "/8";
  if (text.find(".0.0") != std::string::npos) return "/16";
  if (text.find(".0") != std::string::npos) return "/24";
  return "/32";
}

WgNetTexts WgTextsFromConfig(const HostNetConfig& cfg) {
  WgNetTexts t;
  // The client address is always one host (/32). With full_tunnel, include4 is not read; without
  // it, an empty include4 leaves allowed_ips empty, which CheckWgTexts refuses.
  t.address = Ipv4Text(cfg.client_ipv4) + "/32";
  for (std::uint32_t dns : cfg.dns4) {
    LOGI("CreateWGConfFileMacLinux: DNS list:ip=%s\n", Ipv4Text(dns).c_str());
    if (!t.dns.empty()) t.dns += ", ";
    t.dns += Ipv4Text(dns);
  }
  LOGI("CreateWGConfFileMacLinux: DNS info=%s.\n", t.dns.c_str());
  if (cfg.full_tunnel) {
    t.allowed_ips = "0.0.0.0/0";
  } else {
    for (const auto& n : cfg.include4) {
      if (!t.allowed_ips.empty()) t.allowed_ips += ", ";
      t.allowed_ips += Ipv4Text(n.network) + WgMaskSuffix(n.mask);
    }
  }
  return t;
}

std::string WgSwitchText(const WgNetTexts& t) {
  return "Address=" + t.address + "&DNS=" + t.dns + "&AllowedIPs=" + t.allowed_ips;
}

bool ParseWgSwitchText(std::string_view text, WgNetTexts& out) {
  out = WgNetTexts();
  bool address = false, dns = false, allowed = false;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    LOGI("wireguard switch tunnel, splite string:(%s)\n", LogText(piece).c_str());
    auto take = [&](std::string_view key, std::string& dst, bool& seen) {
      if (piece.substr(0, key.size()) != key) return false;
      dst.assign(piece.substr(key.size()));
      seen = true;
      return true;
    };
    if (!take("Address=", out.address, address) && !take("DNS=", out.dns, dns))
      (void)take("AllowedIPs=", out.allowed_ips, allowed);
  }
  return address && dns && allowed;
}

bool CheckWgTexts(const WgNetTexts& t, std::string* why) {
  auto fail = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  if (!IsIpv4Prefix(t.address)) return fail("client address");
  // SplitList gives no piece for an empty text, so an empty DNS list passes; only the allowed
  // networks must be present.
  for (std::string_view d : SplitList(t.dns)) {
    std::uint32_t a = 0;
    if (!ParseIpv4(d, a)) return fail("dns server");
  }
  if (t.allowed_ips.empty()) return fail("no allowed networks");
  for (std::string_view n : SplitList(t.allowed_ips))
    if (!IsIpv4Prefix(n)) return fail("allowed network");
  return true;
}

bool IsWgKey(std::string_view key) {
  static constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // With 'A' (0) or 'E' (4) at index 42 a key passes; 'B' (1) leaves a low bit set and is refused.
  if (key.size() != 44 || key[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i)
    if (kB64.find(key[i]) == std::string_view::npos) return false;
  // 32 bytes leave the last two bits of the 43rd character unused: zero.
  return (kB64.find(key[42]) & 3) == 0;
}

bool CheckWgPeer(const WgInfo& peer, std::string* why) {
  auto fail = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  if (!IsWgKey(peer.pub_key)) return fail("gateway public key");
  std::uint32_t a = 0;
  std::string v6;
  // The gateway may be IPv4 or IPv6; the normalised IPv6 text only serves as a test here.
  if (!ParseIpv4(peer.ip, a) && !NormalizeIpv6(peer.ip, v6)) return fail("gateway address");
  if (peer.port == 0) return fail("gateway port");
  return true;
}

std::string WgConfText(const WgNetTexts& t, std::string_view private_key, const WgInfo& peer) {
  std::uint32_t a = 0;
  // An IPv6 gateway is bracketed so that ":port" is not read as part of the address, as in
  // [fd00::1]:51820.
  const std::string host = ParseIpv4(peer.ip, a) ? peer.ip : "[" + peer.ip + "]";
  std::string s;
  // The text holds the private key, so callers wipe it once it has been used. Lines end in CRLF.
  s += "[Interface]\r\nAddress=" + t.address + "\r\nDNS=" + t.dns + "\r\nMTU=1400\r\nPrivateKey=";
  s += private_key;
  s += "\r\n[Peer]\r\nAllowedIPs=" + t.allowed_ips + "\r\nEndpoint=" + host + ":" + std::to_string(peer.port) +
       "\r\nPersistentKeepalive=2\r\nPublicKey=" + peer.pub_key + "\r\n";
  return s;
}

// ---- the client --------------------------------------------------------------

WgClient::WgClient(WgClientEnv env) : env_(std::move(env)) {
  // An empty dir becomes "/"; any other dir gets a trailing slash if it lacks one.
  if (env_.dir.empty() || env_.dir.back() != '/') env_.dir.push_back('/');
}

WgClient::~WgClient() {
  std::lock_guard<std::mutex> lk(mu_);
  // Only a non-blocking reap: a child still running is left running. The > 1 guard keeps waitpid
  // off -1 and 0, which would wait for any child or any child of the group.
  if (child_ > 1) waitpid(child_, nullptr, WNOHANG);
}

void WgClient::Sleep(std::chrono::milliseconds d) const {
  if (env_.sleep) env_.sleep(d);
  else std::this_thread::sleep_for(d);
}

void WgClient::ReapChild() {
  std::lock_guard<std::mutex> lk(mu_);
  // waitpid returns the pid once the child has ended, and -1 when it is not our child; either
  // clears child_. A result of 0, still running, keeps it.
  if (child_ > 1 && waitpid(child_, nullptr, WNOHANG) != 0) child_ = -1;
}

bool WgClient::Running() {
  ReapChild();
  // Counts any process of the program, started by us or not.
  return !FindPidsByExe(env_.program).empty();
}

void WgClient::WaitGone() {
  for (int i = 0; i < kGoneChecks && Running(); ++i) Sleep(kGoneSlice);
}

int WgClient::ReadStatus() const {
  const std::string path = Path("wg_status");
  std::string text;
  switch (ReadOwnRecord(path, kStatusFileMax, text)) {
    case OwnRecord::Missing:
      LOGI("failed to open file[%s]\n", path.c_str());
      return 0;
    case OwnRecord::Unusable:
      LOGW("wg status file [%s] is not a regular file of root's, ignored.\n", path.c_str());
      return 0;
    case OwnRecord::Read:
      break;
  }
  const std::string_view line = velmora::trim(FirstLine(text));
  LOGI("get wg status:[%s]\n", LogText(line, 255).c_str());
  std::uint64_t v = 0;
  // The 1000000 bound keeps the cast below within int. Text that fails the parse reads as 0, like
  // a missing or unusable file.
  if (!velmora::parse_uint(line, 1000000, v)) {
    LOGW("wg status [%s] is not a number, taken as 0.\n", LogText(line, 255).c_str());
    return 0;
  }
  return static_cast<int>(v);
}

void WgClient::WriteStatus(int value) const {
  // A failed write is logged; the status then reads as before.
  (void)WriteTextFile(std::to_string(value), Path("wg_status"), 0644);
}

std::string WgClient::RequestBody(const WgInfo& peer, std::string_view client_pub) const {
  Json::Value v(Json::objectValue);
  v["vsite_name"] = peer.site_name;
  v["session_id"] = peer.session_id;
  v["wg_name"] = peer.wg_name;
  {
    std::lock_guard<std::mutex> lk(mu_);
    v["client_ip"] = client_ip_;
  }
  v["client_pub_key"] = std::string(client_pub);
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

int WgClient::CreateConf(const HostNetConfig* cfg, const WgInfo& peer, std::string& conf, std::string& pub_key) {
  WgNetTexts texts;
  // With a config the texts are built fresh and kept as switch text. Without one (switching), the
  // texts kept by an earlier connect are reused, and none exist before the first connect.
  if (cfg) {
    texts = WgTextsFromConfig(*cfg);
    std::lock_guard<std::mutex> lk(mu_);
    saved_switch_ = WgSwitchText(texts);
  } else {
    std::string saved;
    {
      std::lock_guard<std::mutex> lk(mu_);
      saved = saved_switch_;
    }
    LOGI("StartWGClient: this is switch wireguard mode, it seems wg config file len is %zu\n", saved.size());
    if (saved.empty() || !ParseWgSwitchText(saved, texts)) {
      LOGE("StartWGClient: no wireguard configuration kept from an earlier connect.\n");
      return 1;
    }
  }
  std::string why;
  // Both checks run before the key step, so a refused configuration creates no keys; why names the
  // first part that failed.
  if (!CheckWgTexts(texts, &why) || !CheckWgPeer(peer, &why)) {
    LOGE("StartWGClient: wireguard configuration refused: bad %s.\n", why.c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    client_ip_ = texts.address;
  }

  // The key step: the program writes both key files.
  CommandLine keystep(env_.program);
  keystep.Arg("--createkey");
  if (RunCommand(keystep) != 0) {
    LOGE("get wg client private key failed!\n");
    return 1;
  }
  const std::string pri_path = Path("client_pri");
  std::string private_key = ReadKeyFile(pri_path);
  // The private key file is removed right after the read, whether or not the read worked; the
  // public key file stays.
  unlink(pri_path.c_str());
  pub_key = ReadKeyFile(Path("client_pub"));
  if (!IsWgKey(private_key) || !IsWgKey(pub_key)) {
    LOGE("StartWGClient: the wg client wrote no usable key pair.\n");
    Wipe(private_key);
    return 1;
  }
  LOGI("get file[%s] info:[%s]\n", Path("client_pub").c_str(), pub_key.c_str());
  conf = WgConfText(texts, private_key, peer);
  Wipe(private_key);
  return 0;
}

bool WgClient::SpawnClient(const std::string& conf) {
  const std::string conf_path = Path("wg.conf");
  // Mode 0600, because the file contains the private key.
  if (WriteTextFile(conf, conf_path, 0600) != 0) return false;
  const std::string log_path = Path("wg.log");
  // O_NOFOLLOW refuses a symlink at the log path and O_APPEND keeps earlier output; UniqueFd
  // closes the parent's descriptor on return.
  UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log) LOGW("open %s failed: %s; the wg client's errors are discarded.\n", log_path.c_str(), strerror(errno));
  const pid_t pid = SpawnBackground({env_.program, conf_path}, log.get());
  if (pid <= 0) return false;
  std::lock_guard<std::mutex> lk(mu_);
  // An earlier child is reaped if it has ended before its pid is replaced. One still running is no
  // longer tracked by child_, but EndClient still finds it by program.
  if (child_ > 1) waitpid(child_, nullptr, WNOHANG);
  child_ = pid;
  return true;
}

int WgClient::RunClient(const std::string& conf) {
  LOGI("run_wg_client start....\n");
  int result = 1;
  for (int attempt = 0; attempt < kStartAttempts && result != 0; ++attempt) {
    LOGI("run_wg_client start[%d]....\n", attempt);
    // A spawn happens only when no process of the program runs, so an attempt may watch a process
    // started earlier, by us or not. A failed spawn still waits the attempt's second.
    if (!Running() && !SpawnClient(conf)) {
      Sleep(kStatusSlice * kSlicesPerAttempt);
      continue;
    }
    bool running = true;
    for (int s = 0; s < kSlicesPerAttempt; ++s) {
      Sleep(kStatusSlice);
      running = Running();
      if (!running) break;
      // Connected only when wg_status reads kWgStatusConnected. A process that stops during the
      // slices ends the attempt without EndClient, and the next attempt spawns again.
      if (ReadStatus() == kWgStatusConnected) {
        LOGI("Received WG status: SWG_STATUS_CONNECTED.\n");
        result = 0;
        break;
      }
    }
    // Running with another status: ended before the next attempt.
    if (result != 0 && running) EndClient();
  }
  // After five attempts without success, every process of the program is ended and the status is
  // reset to 0.
  if (result != 0) {
    LOGE("run_wg_client start wg failed.\n");
    EndClient();
  }
  LOGI("run_wg_client finish....\n");
  return result;
}

int WgClient::Connect(const HostNetConfig* cfg, const WgInfo& peer) {
  // op_mu_ keeps Connect and Disconnect from overlapping. mu_ is held only for short field
  // accesses, so RequestBody and ReapChild never wait out a whole connect.
  std::lock_guard<std::mutex> op(op_mu_);
  LOGI("***switch WG: wg_desc:%s, wg_name:%s, wg_ip:%s:%d\n", LogText(peer.wg_desc).c_str(),
       LogText(peer.wg_name).c_str(), LogText(peer.ip).c_str(), peer.port);
  std::string conf, client_pub;
  if (CreateConf(cfg, peer, conf, client_pub) != 0) return 1;
  if (!env_.gateway) {
    Wipe(conf);
    return 1;
  }
  const std::string body = RequestBody(peer, client_pub);
  char resp[kResponseRoom] = {};
  const int rc = env_.gateway(1, body.c_str(), resp, sizeof resp);
  // Forcing the last byte to NUL keeps the reply text inside the buffer even if the gateway filled
  // all 1024 bytes.
  resp[sizeof resp - 1] = '\0';
  const std::string reply(velmora::field_view(resp, sizeof resp));
  LOGI("StartWGClient: action connect:%s\n", LogText(reply).c_str());
  // Accepted only when the gateway returns 0 and its reply contains ":0}" anywhere; otherwise the
  // config text is wiped and no client starts.
  if (rc != 0 || reply.find(":0}") == std::string::npos) {
    LOGE("StartWGClient failed due to wg connect request is invalid\n");
    Wipe(conf);
    return 1;
  }
  {
    // accepted_ and the public key are kept before the client runs, so a later Disconnect tells
    // the gateway even when the start below fails.
    std::lock_guard<std::mutex> lk(mu_);
    accepted_ = true;
    client_pub_ = client_pub;
  }
  LOGI("Launch  wgclient(wg)process start......\n");
  const int result = RunClient(conf);
  Wipe(conf);
  return result;
}

void WgClient::EndClient() {
  // Every process of the program is stopped, not only the child: ours through StopChild, others
  // with SIGTERM. The pid > 1 guard keeps kill off 0, -1 and 1, which would signal the group,
  // every process, or init.
  for (pid_t pid : FindPidsByExe(env_.program)) {
    LOGI("stop wg client: kill the VarloWGClient pid:%d\n", static_cast<int>(pid));
    bool own = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      own = pid == child_;
      if (own) child_ = -1;
    }
    if (own) {
      StopChild(pid);  // SIGTERM, a second's grace, SIGKILL, reaped
      continue;
    }
    if (pid > 1) kill(pid, SIGTERM);
  }
  // Processes that are not ours get the same grace before SIGKILL.
  for (int i = 0; i < kSlicesPerAttempt; ++i) {
    std::vector<pid_t> left = FindPidsByExe(env_.program);
    if (left.empty()) break;
    // Processes that survive the tenth check get SIGKILL; the loop then sleeps once more and does
    // not check again.
    if (i + 1 == kSlicesPerAttempt)
      for (pid_t pid : left)
        if (pid > 1) kill(pid, SIGKILL);
    std::this_thread::sleep_for(kStatusSlice);
  }
  ReapChild();
  // Removes the config and any private key file left behind, and resets the status to 0 so a later
  // ReadStatus does not read the old connection.
  unlink(Path("wg.conf").c_str());
  unlink(Path("client_pri").c_str());
  WriteStatus(0);
}

bool WgClient::Disconnect(const WgInfo& peer) {
  std::lock_guard<std::mutex> op(op_mu_);
  std::string client_pub;
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    accepted = accepted_;
    client_pub = client_pub_;
  }
  // False only when no program process runs and no connect was accepted. Otherwise the disconnect
  // goes ahead and returns true, with or without a gateway.
  if (!Running() && !accepted) return false;
  // The gateway's answer is only logged; it does not change what follows.
  if (env_.gateway) {
    const std::string body = RequestBody(peer, client_pub);
    char resp[kResponseRoom] = {};
    (void)env_.gateway(2, body.c_str(), resp, sizeof resp);
    resp[sizeof resp - 1] = '\0';
    LOGI("StartWGClient: action disconnect:%s\n", LogText(velmora::field_view(resp, sizeof resp)).c_str());
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    accepted_ = false;
  }
  EndClient();
  return true;
}

}  // namespace tunwarden
