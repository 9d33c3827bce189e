// The device id, the ext1 value and random identifiers.
#include "login/devid.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "log.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "unique_fd.h"

namespace velmora {

namespace {

// The interface directory used when the login seam's sysfs_net value is empty; net_dir makes that
// choice on every call.
constexpr const char* kNetDir = "/sys/class/net";
// The tool's file read by read_hardware_value when the login seam's fingerpost_dat value is empty.
constexpr const char* kFingerpostDat = "/usr/local/velmora/fingerpost.dat";
constexpr std::size_t kSysRead = 31;       // bytes read of a flags or address file
constexpr std::size_t kAddressMin = 18;    // "xx:xx:xx:xx:xx:xx\n"
constexpr std::size_t kAddressLen = 17;    // what is appended of it
constexpr std::size_t kOriginalMax = 255;  // the concatenated addresses
constexpr unsigned long kNoArp = 0x80;     // IFF_NOARP: tunnels and the like never count
constexpr std::size_t kLineMax = 2047;     // a line of the tool's file

// Guards g_devid. compute_device_id holds it across the whole computation, so callers racing on
// the first call compute the id only once, and forget_device_id_for_test takes it as well.
std::mutex g_devid_mu;
std::string g_devid;  // the cached value, empty until a success

// Up to kSysRead bytes of a small file. -1 when it cannot be opened or read.
ssize_t read_small(const std::string& path, char (&buf)[kSysRead + 1]) {
  // O_NOFOLLOW makes the open fail when the final path component is a symbolic link, which gives
  // -1 like any other open failure.
  Corvane::IPC::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    std::printf("failed to open file %s, error %d\n", path.c_str(), errno);
    return -1;
  }
  // A single read, so at most 31 bytes. An address line "xx:xx:xx:xx:xx:xx\n" is 18 bytes and
  // fits; buf holds 32 bytes, so the terminator at buf[n] always fits.
  ssize_t n = read(fd.get(), buf, kSysRead);
  if (n < 0) {
    std::printf("failed to read file %s, error %d\n", path.c_str(), errno);
    return -1;
  }
  buf[n] = '\0';
  return n;
}

std::string net_dir() {
  const std::string& d = seams().login.sysfs_net;
  return d.empty() ? kNetDir : d;
}

}  // namespace

// Joins the 17-character addresses of the interfaces that count, hashes them with SHA-256,
// base64-encodes the 32-byte digest into 44 characters (the last one '=') and upper-cases the
// result. Two interfaces give a 34-character input; an empty result means failure to every caller.
std::string device_id_from(const std::string& dir) {
  // The deleter closes the directory on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) {
    LOGE("cannot open %s, error %u\n", dir.c_str(), static_cast<unsigned>(errno));
    return {};
  }
  std::string original;
  while (dirent* e = readdir(d.get())) {
    std::string_view name(e->d_name);
    // Loopback is skipped by name; other interfaces are filtered by their flags and address below.
    if (name == "." || name == ".." || name == "lo") continue;
    char buf[kSysRead + 1];
    std::string base = dir + "/" + std::string(name);
    // When the flags file cannot be read the interface is not skipped; only its address decides.
    if (read_small(base + "/flags", buf) > 0) {
      // Flags are hexadecimal text such as "0x1003", and base 16 accepts the 0x prefix. 0x1003 &
      // 0x80 is 0, so that interface counts; 0x10d1 & 0x80 is 0x80, so it is skipped.
      unsigned long flags = std::strtoul(buf, nullptr, 16);
      if (flags & kNoArp) continue;
    }
    ssize_t n = read_small(base + "/address", buf);
    // A failed read (-1) or text shorter than an address line skips the interface. Longer address
    // text contributes only its first 17 characters.
    if (n < static_cast<ssize_t>(kAddressMin)) continue;
    if (std::strncmp(buf, "00:00:00:00:00:00", kAddressLen) == 0) continue;
    // 15 addresses fill exactly 255 characters (15 * 17). The 16th would make 272, so the scan
    // stops there and any later interfaces are ignored.
    if (original.size() + kAddressLen > kOriginalMax) break;
    original.append(buf, kAddressLen);
  }
  if (original.empty()) return {};
  LOGD("devid original value: [%s]\n", original.c_str());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(original.data()), original.size(), digest);
  // 4 * ((32 + 2) / 3) + 1 = 45 bytes: the 44 encoded characters plus the NUL that EVP_EncodeBlock
  // writes.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int len = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  if (len <= 0) {
    LOGW("devid base64 failed\n");
    return {};
  }
  std::string id(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(len));
  // Only letters change; digits, '+', '/' and '=' pass through unchanged.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

void forget_device_id_for_test() {
  std::lock_guard<std::mutex> l(g_devid_mu);
  g_devid.clear();
}

// Returns -1 on a null or zero-size buffer or when the file cannot be opened. Otherwise it returns
// 0, even when the value comes out empty. For example, "a|b\nc|d\n" gives "c".
int read_hardware_value(char* out, std::size_t size) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  const std::string& seam = seams().login.fingerpost_dat;
  const std::string path = seam.empty() ? kFingerpostDat : seam;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), std::fclose);
  if (!f) {
    LOGD("get hardware id failed!\n");
    return -1;
  }
  std::string last, line;
  int c;
  // Becomes true for each character after the last newline, so a final line with no newline is
  // still taken. A file that ends with a blank line leaves `last` empty.
  bool any = false;
  while ((c = std::fgetc(f.get())) != EOF) {
    any = true;
    if (c == '\n') {
      last = line;
      line.clear();
      any = false;
    } else if (line.size() < kLineMax) {
      line.push_back(static_cast<char>(c));
    }
  }
  if (any) last = line;
  std::string_view v = last;
  // With no vertical bar, find gives npos and the whole line is kept.
  v = v.substr(0, v.find('|'));
  copy_field(out, size, v);
  return 0;
}

// Draws 64 kernel random bytes per call and keeps only the bytes below 248. Byte 200 maps to 200 %
// 62 = 14, which is 'O'.
bool random_alnum_text(char* out, std::size_t cap, std::size_t n) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (!out || cap == 0) return false;
  out[0] = '\0';
  std::size_t i = 0;
  unsigned char pool[64];
  while (i < n && i + 1 < cap) {
    ssize_t got = getrandom(pool, sizeof pool, 0);
    if (got <= 0) {
      // An interrupted call is retried. Any other error, or a call that returns no bytes, empties
      // out and gives false.
      if (got < 0 && errno == EINTR) continue;
      out[0] = '\0';
      return false;
    }
    for (ssize_t k = 0; k < got && i < n && i + 1 < cap; ++k) {
      // 248 = 4 * 62: bytes above it would favour the first characters.
      if (pool[k] >= 248) continue;
      out[i++] = kChars[pool[k] % kChars.size()];
    }
  }
  out[i] = '\0';
  return true;
}

}  // namespace velmora

// Returns 0 with the cached or freshly computed id copied into out, or 1 with out emptied. A
// failure leaves the cache empty, so the next call computes again.
int compute_device_id(char* out, std::size_t size) {
  if (!out || size == 0) return 1;
  std::lock_guard<std::mutex> l(velmora::g_devid_mu);
  if (velmora::g_devid.empty()) {
    velmora::g_devid = velmora::device_id_from(velmora::net_dir());
    if (velmora::g_devid.empty()) {
      LOGE("failed to get devid.\n");
      out[0] = '\0';
      return 1;
    }
  }
  LOGI("devid value: [%s]\n", velmora::g_devid.c_str());
  velmora::copy_field(out, size, velmora::g_devid);
  return 0;
}

namespace velmora {

// The identity parts of the SDK core's hook table.
void install_devid_hooks(l3vpn_hook_table& h) {
  // Both hooks are capture-less lambdas, so they convert to the table's plain function pointers.
  h.compute_devid = [](char* out, std::size_t cap) { return compute_device_id(out, cap); };
  h.read_hardware_id = [](l3vpn_session* s) {
    // A null session is ignored. The result is discarded, but read_hardware_value empties ext1
    // before it tries the file, so a failure leaves ext1 empty.
    if (s) (void)read_hardware_value(s->login.ext1, sizeof s->login.ext1);
  };
}

}  // namespace velmora
