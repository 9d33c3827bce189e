#include "dns_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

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

// What this process last wrote to each host file, so that a restore can tell
// an edit made while the tunnel was up and keep it.
std::mutex g_written_mu;
std::map<std::string, std::string> g_written;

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

  bool made_bak = false;
  if (!have_bak) {
    // A hard link keeps the host's file in place until the final rename; a
    // file system without links gets the plain rename.
    if (link(path.c_str(), bak.c_str()) != 0 && rename(path.c_str(), bak.c_str()) != 0) {
      LOGE("backup original %s: %s, [%d]\n", what, strerror(errno), errno);
      unlink(varlo.c_str());
      return 1;
    }
    made_bak = true;
  }
  if (rename(varlo.c_str(), path.c_str()) != 0) {
    int e = errno;
    LOGE("create new %s: %s, [%d]\n", what, strerror(e), e);
    if (made_bak) {
      if (Exists(path))
        unlink(bak.c_str());  // the host's file is still there (linked backup)
      else if (rename(bak.c_str(), path.c_str()) != 0)
        LOGE("put back original %s: %s, [%d]\n", what, strerror(errno), errno);
    }
    unlink(varlo.c_str());
    return 1;
  }
  std::lock_guard<std::mutex> lk(g_written_mu);
  g_written[path] = content;
  return 0;
}

int RestoreFile(const std::string& path, const char* none_msg, const char* fail_fmt, const char* ok_msg) {
  const std::string bak = path + ".bak";
  unlink((path + ".varlo").c_str());
  if (!Exists(bak)) {
    LOGI("%s", none_msg);
    std::lock_guard<std::mutex> lk(g_written_mu);
    g_written.erase(path);
    return 0;
  }
  // An edit made to our file while the tunnel was up is kept beside the
  // restored file rather than lost.
  std::string wrote;
  bool known = false;
  {
    std::lock_guard<std::mutex> lk(g_written_mu);
    auto it = g_written.find(path);
    if (it != g_written.end()) {
      wrote = it->second;
      known = true;
    }
  }
  std::string now;
  if (known && ReadFile(path, kMaxHostFile + 1, now, O_NOFOLLOW) && now != wrote) {
    std::string kept = path + ".edited";
    if (rename(path.c_str(), kept.c_str()) == 0)
      LOGW("%s was changed while the tunnel was up; that version is kept as %s\n", path.c_str(), kept.c_str());
  }
  if (rename(bak.c_str(), path.c_str()) != 0) {
    LOGE(fail_fmt, strerror(errno), errno);
    return 1;
  }
  std::lock_guard<std::mutex> lk(g_written_mu);
  g_written.erase(path);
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
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c == '-' && label != 0);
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
    LOGI("dnsproxy is enabled, localdns1:%s, localdns2:%s, localdns3:%s\n", local.size() > 0 ? local[0].c_str() : "",
         local.size() > 1 ? local[1].c_str() : "", local.size() > 2 ? local[2].c_str() : "");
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
      if (a == 0 || n++ >= kProxyDnsServers) continue;
      if (AppendBounded(list, Ipv4Text(a) + "\r\n", kProxyDnsRoom))
        LOGI("save dns server %s to file %s\n", Ipv4Text(a).c_str(), paths.proxy_dns.c_str());
    }
    for (const auto& l : local)
      if (l.find("127.") != 0) AppendBounded(list, l + "\r\n", kProxyDnsRoom);
    if (!list.empty()) WriteTextFile(list, paths.proxy_dns, 0644);
  } else if (!proxy) {
    for (auto a : cfg.dns4) {
      if (a == 0) continue;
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
    // A wildcard name means nothing in /etc/hosts; only the proxy can use it.
    if (!wildcard) out += Ipv4Text(h.address) + "\t" + h.name + "\n";
    if (proxy && i < kProxyMapEntries) {
      if (AppendBounded(map, h.name + ":" + Ipv4Text(h.address) + "\r\n", kProxyMapRoom))
        LOGI("save host %s to file %s\n", Ipv4Text(h.address).c_str(), paths.proxy_hostmap.c_str());
    }
  }
  if (!map.empty()) WriteTextFile(map, paths.proxy_hostmap, 0644);
  for (const auto& h : cfg.hosts6) {
    std::string norm;
    if (!NormalizeIpv6(h.address, norm) || !IsValidDnsName(h.name)) {
      LOGW("ipv6 host map entry skipped: invalid address or name.\n");
      continue;
    }
    out += norm + "\t" + h.name + "\n";
  }
  if (out.empty()) {
    LOGD("empty hostmaps.");
    return 0;
  }
  std::string prev;
  std::string bak = paths.hosts + ".bak";
  if (ReadFile(Exists(bak) ? bak : paths.hosts, kMaxHostFile, prev)) out += prev;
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
  RestoreDNS(paths);
  RestoreHosts(paths);
  for (pid_t pid : FindPidsByExe(paths.proxy_program)) {
    LOGI("ending a dns proxy left running, pid %d\n", static_cast<int>(pid));
    kill(pid, SIGTERM);
  }
  unlink(paths.proxy_dns.c_str());
  unlink(paths.proxy_hostmap.c_str());
}
