// A stand-in for the external WireGuard client program, for tests only.
//
//   PROGRAM --createkey   writes a fresh key pair: client_pri (0600) and
//                         client_pub in $VWG_STANDIN_DIR (default
//                         /var/log/Velmora).
//   PROGRAM CONF          reads the configuration file the daemon wrote,
//                         brings up a real WireGuard interface with
//                         wireguard-go (user space) configured by wg, adds
//                         the routes of its AllowedIPs, writes 10 to
//                         wg_status beside CONF, and runs until SIGTERM.
//
// Test knobs (environment): VWG_STANDIN_STATUS=N writes N instead and sets
// nothing up; VWG_STANDIN_KEYS=bad writes keys that are not keys;
// VWG_STANDIN_IFACE names the interface (default vwgc0).
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns the environment value, falling back to `def` when the variable is unset or empty, so an
// empty knob behaves like an absent one.
std::string Env(const char* name, const char* def) {
  const char* v = getenv(name);
  return v && *v ? v : def;
}

// Writes to the sibling path + ".standin" and renames it into place, so a reader of `path` sees
// either the old file or the whole new one. O_EXCL with O_NOFOLLOW refuses to write through a link
// left at the temporary name, and the explicit fchmod gives the exact mode even when the umask
// trimmed it at creation.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  const std::string tmp = path + ".standin";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL into the 64-byte buffer: the 32
// bytes passed here give 44 characters. At most 45 input bytes (60 characters and the NUL) fit.
std::string Base64(const unsigned char* p, int n) {
  unsigned char out[64] = {};
  const int len = EVP_EncodeBlock(out, p, n);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
}

// With VWG_STANDIN_KEYS=bad both files get fixed text that is not a key. Otherwise a random X25519
// pair is written, the private key first.
int CreateKey() {
  const std::string dir = Env("VWG_STANDIN_DIR", "/var/log/Velmora");
  if (Env("VWG_STANDIN_KEYS", "") == "bad") {
    return WriteFile(dir + "/client_pri", "not-a-key\n", 0600) && WriteFile(dir + "/client_pub", "x\n", 0644) ? 0
                                                                                                              : 1;
  }
  unsigned char pri[32];
  if (RAND_bytes(pri, sizeof pri) != 1) return 1;
  // Clears the three low bits and the top bit, and sets the second-highest bit. This is the usual
  // X25519 scalar clamping, so the stored private key is the scalar the public key is derived
  // from.
  pri[0] &= 248;
  pri[31] = static_cast<unsigned char>((pri[31] & 127) | 64);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, pri, sizeof pri);
  unsigned char pub[32];
  size_t publen = sizeof pub;
  // Any OpenSSL failure, or a public key that is not 32 bytes, returns 1 before either file is
  // written.
  const bool ok = key && EVP_PKEY_get_raw_public_key(key, pub, &publen) == 1 && publen == sizeof pub;
  EVP_PKEY_free(key);
  if (!ok) return 1;
  return WriteFile(dir + "/client_pri", Base64(pri, 32) + "\n", 0600) &&
                 WriteFile(dir + "/client_pub", Base64(pub, 32) + "\n", 0644)
             ? 0
             : 1;
}

// execv does no PATH search, so argv[0] must be an absolute path. Returns 0 only on a normal exit
// with status 0, and 1 otherwise (an exec failure exits 127), after logging the command line.
// Returns -1 when fork fails.
int Run(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  // Repeats the wait while waitpid reports an error, such as an interruption by the signal
  // handlers RunTunnel installs.
  while (waitpid(pid, &st, 0) < 0) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string line;
    for (const auto& s : argv) line += s + " ";
    fprintf(stderr, "standin: failed: %s\n", line.c_str());
    return 1;
  }
  return 0;
}

// Splits each line at its first '=' and keeps key and value verbatim, so "Address = x" yields the
// key "Address ". Lines without '=' are skipped, a trailing CR is dropped, and a later duplicate
// key replaces an earlier one. An unreadable file gives an empty map.
std::map<std::string, std::string> ReadConf(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> List(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    const auto b = item.find_first_not_of(' ');
    if (b != std::string::npos) out.push_back(item.substr(b));
  }
  return out;
}

// Set only by OnSignal and polled by RunTunnel's wait loops.
volatile sig_atomic_t g_end = 0;
void OnSignal(int) { g_end = 1; }

int RunTunnel(const std::string& conf_path) {
  // Keeps the trailing slash, so "/etc/vwg/wg.conf" gives "/etc/vwg/". A name with no slash gives
  // "", and the files go to the current directory.
  const std::string dir = conf_path.substr(0, conf_path.rfind('/') + 1);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  const std::string fixed = Env("VWG_STANDIN_STATUS", "");
  // With the status knob set, the value is written and the process idles until a signal, without
  // reading the configuration.
  if (!fixed.empty()) {
    WriteFile(dir + "wg_status", fixed, 0644);
    while (!g_end) pause();
    return 0;
  }
  auto conf = ReadConf(conf_path);
  // operator[] inserts missing keys as empty, so absent and empty keys fail alike. MTU and
  // PersistentKeepalive are optional and get defaults below.
  for (const char* k : {"Address", "PrivateKey", "AllowedIPs", "Endpoint", "PublicKey"})
    if (conf[k].empty()) {
      fprintf(stderr, "standin: %s missing from %s\n", k, conf_path.c_str());
      return 1;
    }
  const std::string ifname = Env("VWG_STANDIN_IFACE", "vwgc0");
  // wireguard-go in the foreground, ended with us.
  const pid_t wg = fork();
  if (wg < 0) return 1;
  if (wg == 0) {
    // SIGTERM reaches wireguard-go if this process dies, so it does not outlive the tunnel.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    execl("/usr/bin/wireguard-go", "wireguard-go", "-f", ifname.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  bool up = false;
  // Waits up to 100 × 50 ms = 5 s for wireguard-go's control socket, stopping early on a signal.
  // Every wg and ip step is skipped if the socket never appears.
  for (int i = 0; i < 100 && !up && !g_end; ++i) {
    up = access(sock.c_str(), F_OK) == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int rc = up ? 0 : 1;
  const std::string keyfile = dir + "standin_key";
  std::string allowed;
  for (const auto& n : List(conf["AllowedIPs"])) allowed += (allowed.empty() ? "" : ",") + n;
  // wg takes the private key as a file path, so the key goes into a 0600 file. That file is
  // removed right after the wg call, whatever its outcome.
  if (rc == 0) rc = WriteFile(keyfile, conf["PrivateKey"] + "\n", 0600) ? 0 : 1;
  if (rc == 0)
    rc = Run({"/usr/bin/wg", "set", ifname, "private-key", keyfile, "peer", conf["PublicKey"], "endpoint",
              conf["Endpoint"], "allowed-ips", allowed, "persistent-keepalive",
              conf["PersistentKeepalive"].empty() ? "25" : conf["PersistentKeepalive"]});
  unlink(keyfile.c_str());
  const std::string ip = "/usr/sbin/ip";
  if (rc == 0) rc = Run({ip, "addr", "add", conf["Address"], "dev", ifname});
  if (rc == 0)
    rc = Run({ip, "link", "set", "dev", ifname, "mtu", conf["MTU"].empty() ? "1400" : conf["MTU"], "up"});
  for (const auto& n : List(conf["AllowedIPs"])) {
    if (rc != 0) break;
    if (n == "0.0.0.0/0") {
      rc = Run({ip, "route", "add", "0.0.0.0/1", "dev", ifname});
      if (rc == 0) rc = Run({ip, "route", "add", "128.0.0.0/1", "dev", ifname});
    } else {
      rc = Run({ip, "route", "add", n, "dev", ifname});
    }
  }
  // wg_status gets "10" only after every setup step succeeded. The loop then runs until a signal
  // arrives or wireguard-go exits on its own.
  if (rc == 0) {
    WriteFile(dir + "wg_status", "10", 0644);
    while (!g_end) {
      int st = 0;
      if (waitpid(wg, &st, WNOHANG) == wg) break;  // wireguard-go ended
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // wireguard-go is stopped and reaped on every path past the fork, including failed setup.
  kill(wg, SIGTERM);
  waitpid(wg, nullptr, 0);
  return rc;
}

}  // namespace

// Exactly one argument is accepted; anything else prints usage and exits 2.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--createkey") return CreateKey();
  if (argc == 2) return RunTunnel(argv[1]);
  fprintf(stderr, "usage: %s --createkey | CONF\n", argv[0]);
  return 2;
}
