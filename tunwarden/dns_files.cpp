// The host's resolver and hosts files while a tunnel is up, and their
// restore.
#include "dns_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "dns_values.h"
#include "host_command.h"
#include "log.h"
#include "rt_protector.h"
#include "text_util.h"
#include "unique_fd.h"

namespace {

using Corvane::IPC::UniqueFd;

constexpr std::size_t kMaxHostFile = 1024 * 1024;
constexpr std::size_t kMaxResolvRead = 64 * 1024;
constexpr std::size_t kProxyDnsRoom = 1024;
constexpr std::size_t kProxyMapRoom = 32768;
constexpr std::size_t kProxyMapEntries = 256;
constexpr std::size_t kProxyDnsServers = 128;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Reads at most `max` bytes of a file (following a symbolic link unless
// `flags` holds O_NOFOLLOW).
bool ReadFile(const std::string& path, std::size_t max, std::string& out, int flags = 0) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd) return false;
  return ReadFd(fd.get(), max, out);
}

// What we put in place of a host file is remembered beside it, in
// "<file>.varlo.sum": the SHA-256 of the content, in hex, readable by root
// alone. The file system keeps it across a crash, so the restore of a later
// run still tells our file from one the user edited meanwhile.
constexpr std::size_t kDigestHexLen = 64;

std::string WrittenRecordPath(const std::string& path) { return path + ".varlo.sum"; }

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

// The digest on record for `path`, or "" when there is none that counts.
std::string ReadWrittenRecord(const std::string& path) {
  std::string text;
  if (ReadOwnRecord(WrittenRecordPath(path), kDigestHexLen + 1, text) != OwnRecord::Read) return {};
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() != kDigestHexLen) return {};
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  return text;
}

// Before the backup goes back: the file now in place is kept as
// "<file>.edited" unless it is the one we wrote (its digest is on record) or
// holds the host's own content again. An edit made while the tunnel was up,
// in this run or in one that died, is so never lost; without a record (an
// earlier version's leftovers, or a record that does not count) whatever
// differs from the backup is kept. False when a version to keep could not be
// kept: the backup must then stay where it is.
bool KeepUserEdit(const std::string& path, const std::string& bak) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return true;  // nothing in place
  std::string now;
  if (S_ISREG(st.st_mode) && ReadFile(path, kMaxHostFile + 1, now, O_NOFOLLOW)) {
    const std::string wrote = ReadWrittenRecord(path);
    if (!wrote.empty() && Sha256Hex(now) == wrote) return true;
    std::string host;
    if (ReadFile(bak, kMaxHostFile + 1, host, O_NOFOLLOW) && host == now) return true;
  }
  const std::string kept = path + ".edited";
  if (rename(path.c_str(), kept.c_str()) != 0) {
    const int e = errno;
    LOGE("keep %s as %s: %s, [%d]\n", path.c_str(), kept.c_str(), strerror(e), e);
    errno = e;
    return false;
  }
  LOGW("%s was changed while the tunnel was up; that version is kept as %s\n", path.c_str(), kept.c_str());
  return true;
}

template <typename F>
void ForEachLine(std::string_view text, F&& fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!fn(line)) return;
  }
}

// The first word of a resolv.conf line, and the rest.
bool LineKeyword(std::string_view line, std::string_view key, std::string_view* rest) {
  std::string_view t = velmora::trim(line);
  if (t.substr(0, key.size()) != key) return false;
  std::string_view r = t.substr(key.size());
  if (!r.empty() && r.front() != ' ' && r.front() != '\t') return false;
  if (rest) *rest = velmora::trim(r);
  return true;
}

// The host's own resolv.conf: the backup while ours is in place.
std::string HostResolvPath(const HostPaths& paths) {
  std::string bak = paths.resolv + ".bak";
  return Exists(bak) ? bak : paths.resolv;
}

// Builds `<file>.varlo` with `content` and puts it in place of `<file>`,
// keeping the host's file as `<file>.bak` unless a backup already exists.
// The names in log lines are "resolv.conf" or "hosts".
int ReplaceHostFile(const std::string& path, const std::string& content, const char* what) {
  const std::string varlo = path + ".varlo";
  const std::string bak = path + ".bak";
  bool have_bak = Exists(bak);
  struct stat cur;
  bool have_cur = lstat(path.c_str(), &cur) == 0;
  if (!have_bak && !have_cur) {
    LOGW("%s is missing; it is left alone.\n", path.c_str());
    return 0;
  }
  // Mode and owner of the file being replaced (the target of a link).
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
  // A link (to a resolver's stub file, say) is replaced by a root-owned
  // 0644 file: its target's owner is not given our file.
  struct stat tgt;
  bool is_link = have_cur ? S_ISLNK(cur.st_mode) : (lstat(bak.c_str(), &tgt) == 0 && S_ISLNK(tgt.st_mode));
  if (!is_link && stat(have_cur ? path.c_str() : bak.c_str(), &tgt) == 0 && S_ISREG(tgt.st_mode)) {
    mode = tgt.st_mode & 0777 & ~static_cast<mode_t>(S_IWOTH);
    uid = tgt.st_uid;
    gid = tgt.st_gid;
  }

  unlink(varlo.c_str());
  UniqueFd fd(open(varlo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    LOGE("can not open \"%s.varlo\".\n", what);
    return 1;
  }
  bool ok = true;
  std::size_t off = 0;
  while (ok && off < content.size()) {
    ssize_t n = write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<std::size_t>(n);
  }
  if (ok && fchown(fd.get(), uid, gid) != 0) ok = false;
  if (ok && fchmod(fd.get(), mode) != 0) ok = false;
  // A failed close can lose the data: it fails the write.
  if (close(fd.release()) != 0) ok = false;
  if (!ok) {
    LOGE("write new %s: %s, [%d]\n", what, strerror(errno), errno);
    unlink(varlo.c_str());
    return 1;
  }

  // The record goes first: a file of ours in place is then always on record.
  // A failed replace puts back the record of the file still in place.
  const std::string record = WrittenRecordPath(path);
  const std::string previous = ReadWrittenRecord(path);
  auto drop_record = [&] {
    if (previous.empty() || WriteTextFile(previous + "\n", record, 0600) != 0) unlink(record.c_str());
  };
  if (WriteTextFile(Sha256Hex(content) + "\n", record, 0600) != 0) {
    LOGE("record new %s failed.\n", what);
    unlink(varlo.c_str());
    return 1;
  }

  bool made_bak = false;
  if (!have_bak) {
    // A hard link keeps the host's file in place until the final rename; a
    // file system without links gets the plain rename.
    if (link(path.c_str(), bak.c_str()) != 0 && rename(path.c_str(), bak.c_str()) != 0) {
      LOGE("backup original %s: %s, [%d]\n", what, strerror(errno), errno);
      unlink(varlo.c_str());
      drop_record();
      return 1;
    }
    made_bak = true;
  }
  if (rename(varlo.c_str(), path.c_str()) != 0) {
    int e = errno;
    LOGE("create new %s: %s, [%d]\n", what, strerror(e), e);
    if (made_bak) {
      if (Exists(path)) unlink(bak.c_str());  // the host's file is still there (linked backup)
      else if (rename(bak.c_str(), path.c_str()) != 0)
        LOGE("put back original %s: %s, [%d]\n", what, strerror(errno), errno);
    }
    unlink(varlo.c_str());
    drop_record();
    return 1;
  }
  return 0;
}

int RestoreFile(const std::string& path, const char* none_msg, const char* fail_fmt, const char* ok_msg) {
  const std::string bak = path + ".bak";
  const std::string record = WrittenRecordPath(path);
  unlink((path + ".varlo").c_str());
  unlink((record + ".tmp").c_str());  // a record write cut short
  if (!Exists(bak)) {
    LOGI("%s", none_msg);
    unlink(record.c_str());
    return 0;
  }
  // A backup that is still a link to the file in place (a set-up cut short
  // between its two steps): the host's file never left, and rename(2) would
  // do nothing here.
  struct stat st {
  }, bst{};
  const bool same = lstat(path.c_str(), &st) == 0 && lstat(bak.c_str(), &bst) == 0 && st.st_dev == bst.st_dev &&
                    st.st_ino == bst.st_ino;
  if (same ? unlink(bak.c_str()) != 0 : !KeepUserEdit(path, bak) || rename(bak.c_str(), path.c_str()) != 0) {
    LOGE(fail_fmt, strerror(errno), errno);
    return 1;
  }
  unlink(record.c_str());
  LOGI("%s", ok_msg);
  return 0;
}

bool IsIpv4Text(std::string_view s) {
  std::uint32_t a = 0;
  return ParseIpv4(s, a);
}

// Appends `line` when it still fits in `room` bytes (lists are cut at line
// boundaries, never inside an address).
bool AppendBounded(std::string& text, const std::string& line, std::size_t room) {
  if (text.size() + line.size() > room) return false;
  text += line;
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Names a host map from the gateway must never redirect: every name the
// host's own hosts file maps, the loopback names, and the machine's own name
// (whole and its first label).
std::set<std::string> HostOwnNames(std::string_view host_file, const std::string& host_name) {
  std::set<std::string> names = {"localhost",
                                 "localhost.localdomain",
                                 "localhost4",
                                 "localhost6",
                                 "localhost4.localdomain4",
                                 "localhost6.localdomain6",
                                 "ip6-localhost",
                                 "ip6-loopback"};
  ForEachLine(host_file, [&](std::string_view line) {
    line = line.substr(0, line.find('#'));
    bool first = true;  // the address
    while (!line.empty()) {
      const std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t end = line.find_first_of(" \t\r");
      if (!first) names.insert(Lower(line.substr(0, end)));
      first = false;
      line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    return true;
  });
  std::string own = host_name;
  if (own.empty()) {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) == 0) own = buf;
  }
  if (!own.empty()) {
    names.insert(Lower(own));
    names.insert(Lower(std::string_view(own).substr(0, own.find('.'))));
  }
  return names;
}

// True when a host map name (a valid DNS name, maybe "*." first) would
// redirect one of the host's own names.
bool RedirectsOwnName(std::string_view name, const std::set<std::string>& own) {
  const bool wildcard = name.substr(0, 2) == "*.";
  if (wildcard) name.remove_prefix(2);
  const std::string n = Lower(name);
  static constexpr std::string_view kLocal = "localhost";
  if (n == kLocal ||
      (n.size() > kLocal.size() && n.compare(n.size() - kLocal.size() - 1, std::string::npos, ".localhost") == 0))
    return true;
  return !wildcard && own.count(n) != 0;
}

}  // namespace

bool IsValidDnsName(std::string_view name, bool allow_wildcard) {
  if (allow_wildcard && name.substr(0, 2) == "*.") name.remove_prefix(2);
  if (name.empty() || name.size() > 253) return false;
  // Labels of letters, digits and inner hyphens: a name that begins with a
  // hyphen would read as an option to any program it reaches.
  std::size_t label = 0;
  char prev = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
      prev = c;
      continue;
    }
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c == '-' && label != 0);
    if (!ok || ++label > 63) return false;
    prev = c;
  }
  return label != 0 && prev != '-';
}

std::vector<std::string> ReadLocalDnsForProxy(const HostPaths& paths) {
  std::vector<std::string> out;
  std::string text;
  if (!ReadFile(HostResolvPath(paths), kMaxResolvRead, text)) return out;
  ForEachLine(text, [&](std::string_view line) {
    std::string_view rest;
    if (!LineKeyword(line, "nameserver", &rest) || rest.empty()) return true;
    if (IsIpv4Text(rest)) out.emplace_back(rest);
    return out.size() < 3;
  });
  return out;
}

std::vector<std::string> GetLocalDNS(const HostPaths& paths) {
  std::vector<std::string> out;
  std::string text;
  if (!ReadFile(HostResolvPath(paths), kMaxResolvRead, text)) {
    LOGE("failed open file resolv.conf\n");
    return out;
  }
  ForEachLine(text, [&](std::string_view line) {
    std::string_view rest;
    if (!LineKeyword(line, "nameserver", &rest)) return true;
    std::size_t sp = rest.find_first_of(" \t#;");
    rest = rest.substr(0, sp);
    if (!IsIpv4Text(rest)) return true;
    for (const auto& s : out)
      if (s == rest) return true;
    out.emplace_back(rest);
    return out.size() < 3;
  });
  return out;
}

std::vector<std::string> GetLocalDNSbyNMCLIShow(const std::string& path) {
  std::vector<std::string> out;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    LOGD("Can not open %s.\n", path.c_str());
    return out;
  }
  struct stat st;
  std::string text;
  bool ok = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
  if (!ok) LOGW("%s is not a root-owned regular file; ignored.\n", path.c_str());
  ok = ok && ReadFd(fd.get(), kMaxResolvRead, text);
  if (!ok) return out;
  ForEachLine(text, [&](std::string_view line) {
    std::size_t at = line.find("IP4.DNS");
    if (at == std::string_view::npos) return true;
    std::string_view rest = line.substr(at);
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view value = velmora::trim(rest.substr(colon + 1));
    LOGD("GetLocalDNSbyNMCLIShow:%.*s\n", static_cast<int>(value.size()), value.data());
    if (IsIpv4Text(value)) out.emplace_back(value);
    return out.size() < 3;
  });
  return out;
}

int WriteDnsConfig(const HostNetConfig& cfg, bool proxy, const HostPaths& paths) {
  LOGI("config dns begin\n");
  std::vector<std::string> local;
  if (proxy) {
    local = ReadLocalDnsForProxy(paths);
    LOGI("dnsproxy is enabled, localdns1:%s, localdns2:%s, localdns3:%s\n",
         local.size() > 0 ? local[0].c_str() : "", local.size() > 1 ? local[1].c_str() : "",
         local.size() > 2 ? local[2].c_str() : "");
  }
  std::string out;
  // Search line: only valid DNS names reach the file.
  std::string search;
  {
    std::string_view s = cfg.search_domain;
    while (!s.empty()) {
      std::size_t cut = s.find_first_of(", \t");
      std::string_view d = s.substr(0, cut);
      s = cut == std::string_view::npos ? std::string_view() : s.substr(cut + 1);
      if (d.empty()) continue;
      if (!IsValidDnsName(d)) {
        LOGW("search domain skipped: not a valid DNS name (%zu bytes).\n", d.size());
        continue;
      }
      if (search.size() + d.size() + 1 > 1023) break;
      if (!search.empty()) search += ' ';
      search += d;
    }
  }
  if (!search.empty()) {
    out += "search " + search + "\n";
    LOGI("add search domain %s\n", search.c_str());
  }
  bool servers = false;
  if (proxy && (!cfg.dns4.empty() || !cfg.dns6.empty())) {
    out += "nameserver 127.0.0.1\n";
    servers = true;
    std::string list;
    std::size_t n = 0;
    for (auto a : cfg.dns4) {
      if (!velmora::dns_server4_usable(a) || n++ >= kProxyDnsServers) continue;
      if (AppendBounded(list, Ipv4Text(a) + "\r\n", kProxyDnsRoom))
        LOGI("save dns server %s to file %s\n", Ipv4Text(a).c_str(), paths.proxy_dns.c_str());
    }
    for (const auto& l : local)
      if (l.find("127.") != 0) AppendBounded(list, l + "\r\n", kProxyDnsRoom);
    // A failed write is logged; the proxy then runs with its own servers.
    if (!list.empty()) (void)WriteTextFile(list, paths.proxy_dns, 0644);
  } else if (!proxy) {
    for (auto a : cfg.dns4) {
      if (!velmora::dns_server4_usable(a)) {
        LOGW("dns server %s skipped: not a usable server address.\n", Ipv4Text(a).c_str());
        continue;
      }
      out += "nameserver " + Ipv4Text(a) + "\n";
      servers = true;
      LOGI("add dns server %s\n", Ipv4Text(a).c_str());
    }
  }
  for (const auto& s6 : cfg.dns6) {
    std::string norm;
    if (!NormalizeIpv6(s6, norm)) {
      LOGW("ipv6 dns server skipped: not an address.\n");
      continue;
    }
    if (!velmora::dns_server6_usable(norm)) {
      LOGW("dns server %s skipped: not a usable server address.\n", norm.c_str());
      continue;
    }
    out += "nameserver " + norm + "\n";
    servers = true;
    LOGI("add dns server %s\n", norm.c_str());
  }
  if (search.empty() && !servers) {
    LOGD("dns and search domain are both empty.\n");
    return 0;
  }
  if (!proxy) {
    // The host's file follows ours, without its own search and domain lines
    // (the resolver uses the last one, which would hide ours).
    std::string prev;
    if (ReadFile(HostResolvPath(paths), kMaxHostFile, prev)) {
      ForEachLine(prev, [&](std::string_view line) {
        if (LineKeyword(line, "search", nullptr) || LineKeyword(line, "domain", nullptr)) return true;
        out.append(line);
        out += '\n';
        return true;
      });
    }
  }
  if (ReplaceHostFile(paths.resolv, out, "resolv.conf") != 0) return 1;
  LOGI("config dns end\n");
  return 0;
}

int WriteHostsConfig(const HostNetConfig& cfg, bool proxy, const HostPaths& paths) {
  LOGI("set hostmap begin\n");
  if (cfg.hosts4.empty() && cfg.hosts6.empty()) {
    LOGD("empty hostmaps.");
    return 0;
  }
  // The host's own file: its names stay the host's, and it follows ours.
  std::string prev;
  std::string bak = paths.hosts + ".bak";
  const bool have_prev = ReadFile(Exists(bak) ? bak : paths.hosts, kMaxHostFile, prev);
  const std::set<std::string> own = HostOwnNames(prev, paths.host_name);
  auto redirects = [&](const std::string& name) {
    if (!RedirectsOwnName(name, own)) return false;
    LOGW("host map entry %s skipped: the host maps this name itself.\n", name.c_str());
    return true;
  };
  std::string out;
  std::string map;
  std::size_t index = 0;
  for (const auto& h : cfg.hosts4) {
    std::size_t i = index++;
    if (ntohl(h.address) <= 65534) continue;  // markers such as 0.0.0.7
    bool wildcard = h.name.substr(0, 2) == "*.";
    if (!IsValidDnsName(h.name, true)) {
      LOGW("host map entry skipped: not a valid DNS name (%zu bytes).\n", h.name.size());
      continue;
    }
    if (redirects(h.name)) continue;
    // A wildcard name means nothing in /etc/hosts; only the proxy can use it.
    if (!wildcard) out += Ipv4Text(h.address) + "\t" + h.name + "\n";
    if (proxy && i < kProxyMapEntries) {
      if (AppendBounded(map, h.name + ":" + Ipv4Text(h.address) + "\r\n", kProxyMapRoom))
        LOGI("save host %s to file %s\n", Ipv4Text(h.address).c_str(), paths.proxy_hostmap.c_str());
    }
  }
  // A failed write is logged; the names then resolve without the map.
  if (!map.empty()) (void)WriteTextFile(map, paths.proxy_hostmap, 0644);
  for (const auto& h : cfg.hosts6) {
    std::string norm;
    if (!NormalizeIpv6(h.address, norm) || !IsValidDnsName(h.name)) {
      LOGW("ipv6 host map entry skipped: invalid address or name.\n");
      continue;
    }
    if (redirects(h.name)) continue;
    out += norm + "\t" + h.name + "\n";
  }
  if (out.empty()) {
    LOGD("empty hostmaps.");
    return 0;
  }
  if (have_prev) out += prev;
  if (ReplaceHostFile(paths.hosts, out, "hosts") != 0) return 1;
  LOGI("set hostmap end\n");
  return 0;
}

int ConfigDNS(const HostNetConfig& cfg, bool proxy, const HostPaths& paths, pid_t* proxy_pid) {
  if (proxy_pid) *proxy_pid = -1;
  if ((!cfg.dns4.empty() || !cfg.search_domain.empty()) && WriteDnsConfig(cfg, proxy, paths) != 0) return 1;
  if (!cfg.hosts4.empty() && WriteHostsConfig(cfg, proxy, paths) != 0) return 1;
  if (proxy) {
    LOGI("ConfigDNS: start dns proxy start...\n");
    pid_t pid = SpawnBackground({paths.proxy_program});
    if (proxy_pid) *proxy_pid = pid;
    LOGI("ConfigDNS: start dns proxy finished\n");
  } else {
    LOGI("ConfigDNS:  dnsproxy is disabled\n");
  }
  return 0;
}

int RestoreDNS(const HostPaths& paths) {
  return RestoreFile(paths.resolv, "no dns config needs to be restored.\n", "resotre dns: %s, [%d]\n",
                     "restore dns config succeeded.\n");
}

int RestoreHosts(const HostPaths& paths) {
  return RestoreFile(paths.hosts, "no hostmap config needs to be restored.\n", "resotre hostmap: %s, [%d]\n",
                     "restore hostmap config succeeded.\n");
}

void RestoreHostFilesAtStart(const HostPaths& paths) {
  // Best effort at start: each logs what it could not put back.
  (void)RestoreDNS(paths);
  (void)RestoreHosts(paths);
  for (pid_t pid : FindPidsByExe(paths.proxy_program)) {
    LOGI("ending a dns proxy left running, pid %d\n", static_cast<int>(pid));
    kill(pid, SIGTERM);
  }
  unlink(paths.proxy_dns.c_str());
  unlink(paths.proxy_hostmap.c_str());
}
