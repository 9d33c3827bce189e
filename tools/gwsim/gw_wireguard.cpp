// gwsim's WireGuard peer: a user-space WireGuard interface (wireguard-go,
// configured by wg) in gwsim's network namespace, and the connect and
// disconnect requests through which a client's key is taken or withdrawn.
#include <fcntl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "gw_conn.h"
#include "gw_log.h"
#include "gw_server.h"
#include "gw_text.h"
#include "process.h"
#include "unique_fd.h"

namespace gwsim {

namespace {

// Absolute paths, so that the tools run are always these binaries and never whatever comes first
// on PATH.
constexpr const char* kWg = "/usr/bin/wg";
constexpr const char* kWireguardGo = "/usr/bin/wireguard-go";

// EVP_EncodeBlock NUL-terminates its output and returns the text length without the NUL. For a
// 32-byte key that is 44 characters, which fits easily in the 64-byte buffer.
std::string base64(const unsigned char* p, int n) {
  unsigned char out[64] = {};
  const int len = EVP_EncodeBlock(out, p, n);
  return std::string(reinterpret_cast<char*>(out), std::size_t(len));
}

// A WireGuard key text: base64 of 32 bytes.
bool is_key(const std::string& k) {
  // 32 bytes encode to 43 characters plus one '=' of padding. Any other length or final character
  // is refused before decoding.
  if (k.size() != 44 || k[43] != '=') return false;
  unsigned char out[48];
  // EVP_DecodeBlock keeps the padding as an extra zero byte, so 44 valid characters give 33, not
  // 32. Any character outside the base64 alphabet makes it return -1, so the comparison also
  // checks the alphabet.
  return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(k.data()), 44) == 33;
}

// Runs a command and waits for it. Its stderr is left on gwsim's own, so the tool's error text
// shows next to the logged command line.
bool run(const std::vector<std::string>& argv) {
  velmora::ProcessOptions o;
  o.argv = argv;
  o.err = velmora::ChildOutput::kInherit;
  velmora::ProcessResult r = velmora::RunProcess(o);
  if (r.ExitStatus() == 0) return true;
  std::string line;
  for (const auto& a : argv) line += a + " ";
  GWERR("wireguard: command failed: %s", line.c_str());
  return false;
}

// The first executable ip among the usual places. If none is found, the first path is returned and
// the later run of the command fails and is logged.
const char* ip_command() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return "/usr/sbin/ip";
}

}  // namespace

// Creates the peer's key pair, starts wireguard-go, waits for its control socket, then configures
// the interface with wg and ip. Every failure after the fork stops the child again before
// returning false.
bool GwServer::start_wireguard(std::string& err) {
  // The peer's own key pair.
  unsigned char pri[32];
  if (RAND_bytes(pri, sizeof pri) != 1) {
    err = "wireguard: no random bytes";
    return false;
  }
  // X25519 clamping of the random scalar: the low three bits are cleared, the top bit is cleared
  // and bit 254 is set.
  pri[0] &= 248;
  pri[31] = static_cast<unsigned char>((pri[31] & 127) | 64);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, pri, sizeof pri);
  unsigned char pub[32];
  size_t publen = sizeof pub;
  // ok holds only when the key object exists and yields exactly 32 public-key bytes.
  const bool ok = key && EVP_PKEY_get_raw_public_key(key, pub, &publen) == 1 && publen == sizeof pub;
  EVP_PKEY_free(key);
  if (!ok) {
    err = "wireguard: cannot make a key pair";
    return false;
  }
  wg_pub_ = base64(pub, 32);

  const pid_t pid = fork();
  if (pid < 0) {
    err = std::string("wireguard: fork: ") + strerror(errno);
    return false;
  }
  if (pid == 0) {
    // If gwsim dies, the kernel sends wireguard-go SIGTERM, so the interface does not outlive the
    // simulator.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    // -f keeps wireguard-go in the foreground, so this pid is the daemon itself and stop_wireguard
    // can kill and reap it.
    execl(kWireguardGo, "wireguard-go", "-f", cfg_.wg_name.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the parent's atexit handlers and stdio buffers
    // that the fork copied.
    _exit(127);
  }
  wg_pid_ = pid;
  const std::string sock = "/var/run/wireguard/" + cfg_.wg_name + ".sock";
  bool up = false;
  // Polls for up to 200 × 25 ms = 5 s for the UAPI socket, which shows that wireguard-go is ready
  // to take wg commands.
  for (int i = 0; i < 200 && !up; ++i) {
    up = access(sock.c_str(), F_OK) == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!up) {
    err = "wireguard: " + cfg_.wg_name + " did not come up";
    stop_wireguard();
    return false;
  }
  // The private key goes to wg through a file only we may read.
  char tmpl[] = "/tmp/gwsim-wgkey-XXXXXX";
  // mkstemp creates the file with mode 0600 and replaces the X's in tmpl, so tmpl then names the
  // real file handed to wg.
  Corvane::IPC::UniqueFd kf(mkstemp(tmpl));
  const std::string text = base64(pri, 32) + "\n";
  const bool written = kf && write(kf.get(), text.data(), text.size()) == ssize_t(text.size());
  // Closed before wg runs, so the key text is fully written and the descriptor does not linger.
  kf.reset();
  // With no configured address, the default is 10.199.0.1.
  const std::uint32_t addr = cfg_.wg_addr ? cfg_.wg_addr : (10u << 24 | 199u << 16 | 1u);
  const char* ip = ip_command();
  const bool set =
      written && run({kWg, "set", cfg_.wg_name, "private-key", tmpl, "listen-port", std::to_string(cfg_.wg_port)});
  // Removed right after the wg call, whether it succeeded or not. The key file is never left
  // behind on any path past this point.
  unlink(tmpl);
  if (!set ||
      !run({ip, "addr", "add", ipv4_text(addr) + "/" + std::to_string(cfg_.wg_prefix), "dev", cfg_.wg_name}) ||
      !run({ip, "link", "set", "dev", cfg_.wg_name, "up"})) {
    err = "wireguard: cannot configure " + cfg_.wg_name;
    stop_wireguard();
    return false;
  }
  GWLOG("wireguard peer %s on %s:%d, public key %s", cfg_.wg_name.c_str(), cfg_.listen_addr.c_str(), cfg_.wg_port,
        wg_pub_.c_str());
  return true;
}

void GwServer::stop_wireguard() {
  // pid 0 or -1 given to kill would signal the whole process group or every process, so only a
  // real child pid is signalled. -1 also marks "not running".
  if (wg_pid_ <= 1) return;
  kill(wg_pid_, SIGTERM);
  waitpid(wg_pid_, nullptr, 0);
  wg_pid_ = -1;
  std::lock_guard<std::mutex> lk(wg_mu_);
  // The peer list is emptied together with the daemon, because the peers lived only in that
  // interface.
  wg_peers_.clear();
}

// Serves both the connect and the disconnect request. Every answer is HTTP 200; success or refusal
// is carried in the JSON "status" field (0 or 1) and its "message".
void GwServer::handle_wg_request(Conn& c, const HttpRequest& req, bool connect) {
  auto reply = [&](const std::string& status, const Json::Value& body) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    answer(c, http_answer(status, {}, Json::writeString(w, body), "application/json"));
  };
  Json::Value refusal(Json::objectValue);
  refusal["message"] = "refused";
  refusal["status"] = 1;
  const Session* s = find_session(req, nullptr);
  if (!s || !s->valid) {
    GWLOG("%s: wireguard request without a valid session", c.peer.c_str());
    refusal["message"] = "session invalid";
    reply("200 OK", refusal);
    return;
  }
  Json::Value body;
  Json::CharReaderBuilder rb;
  std::string errs;
  std::unique_ptr<Json::CharReader> rd(rb.newCharReader());
  const bool parsed =
      rd->parse(req.body.data(), req.body.data() + req.body.size(), &body, &errs) && body.isObject();
  // A missing field, a non-string field or an unparsable body gives an empty string, which is_key
  // or parse_net4 then rejects.
  auto text = [&](const char* k) { return parsed && body[k].isString() ? body[k].asString() : std::string(); };
  const std::string client_key = text("client_pub_key");
  std::string client_ip = text("client_ip");
  std::uint32_t a = 0, m = 0;
  if (wg_pid_ <= 1 || !is_key(client_key) || !parse_net4(client_ip, a, m)) {
    GWLOG("%s: wireguard %s refused: no peer, or a bad key or address", c.peer.c_str(),
          connect ? "connect" : "disconnect");
    refusal["message"] = "bad request";
    reply("200 OK", refusal);
    return;
  }
  // Whatever prefix the client sent is replaced by /32, so both allowed-ips and the route cover
  // only this one host.
  client_ip = ipv4_text(a) + "/32";
  const char* ip = ip_command();
  if (connect) {
    int left = refuse_wg_.load();
    // Atomically takes one refusal from the counter if any are left. When compare_exchange_weak
    // fails it reloads left, so after the loop left is the value before this request's decrement.
    // For example, a counter of 2 refuses this request and leaves 1.
    while (left > 0 && !refuse_wg_.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
      GWLOG("%s: wireguard connect refused on demand", c.peer.c_str());
      reply("200 OK", refusal);
      return;
    }
    // The peer is added first, then its route; route replace keeps a repeated connect from failing
    // on an existing route. The peer is recorded below only when both steps succeed.
    if (!run({kWg, "set", cfg_.wg_name, "peer", client_key, "allowed-ips", client_ip}) ||
        !run({ip, "route", "replace", client_ip, "dev", cfg_.wg_name})) {
      refusal["message"] = "peer not set";
      reply("200 OK", refusal);
      return;
    }
    {
      std::lock_guard<std::mutex> lk(wg_mu_);
      wg_peers_[client_key] = client_ip;
    }
    GWLOG("%s: wireguard peer %s for %s", c.peer.c_str(), client_key.c_str(), client_ip.c_str());
    Json::Value ok(Json::objectValue);
    ok["pub_key"] = wg_pub_;
    ok["endpoint"] = cfg_.listen_addr + ":" + std::to_string(cfg_.wg_port);
    ok["status"] = 0;
    reply("200 OK", ok);
    return;
  }
  bool known = false;
  {
    std::lock_guard<std::mutex> lk(wg_mu_);
    known = wg_peers_.erase(client_key) > 0;
  }
  // Only a key this server recorded is removed from the interface and routing. Failures of either
  // command are ignored, and the answer is status 0 even for an unknown key.
  if (known) {
    (void)run({kWg, "set", cfg_.wg_name, "peer", client_key, "remove"});
    (void)run({ip, "route", "del", client_ip, "dev", cfg_.wg_name});
  }
  GWLOG("%s: wireguard peer %s removed%s", c.peer.c_str(), client_key.c_str(), known ? "" : " (unknown)");
  Json::Value ok(Json::objectValue);
  ok["status"] = 0;
  reply("200 OK", ok);
}

}  // namespace gwsim
