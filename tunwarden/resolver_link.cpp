// Resolver managers: finding out which one owns resolv.conf, and handing the
// tunnel's DNS settings to systemd-resolved or resolvconf and back.
#include "resolver_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "dns_files.h"
#include "host_command.h"
#include "log.h"
#include "rt_protector.h"

namespace {

// Counts each domain's bytes plus one separator between neighbours; SearchDomains stops adding at
// the first domain that would pass this, so every later domain is dropped as well.
constexpr std::size_t kSearchRoom = 1023;
// The most RevertLinkDns asks ReadOwnRecord to read; the record ApplyLinkDns writes is a mode
// name, one space, the interface name and a newline.
constexpr std::size_t kRecordMax = 64;
// resolvconf's record for our link: "<ifname>.tunwarden".
constexpr std::string_view kResolvconfSuffix = ".tunwarden";

// True only for a non-empty path naming a regular file this process may execute; a missing file or
// a directory with execute permission gives false.
bool Executable(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// substr clamps to the string's length, so a prefix longer than `s` compares unequal instead of
// throwing.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Where the link `path` points, as an absolute, lexically normal path with
// "/var/run" read as "/run"; "" when `path` is not a symbolic link.
std::string LinkTarget(const std::string& path) {
  // Errors land in `ec` instead of throwing; a missing path yields a status that is not a symlink,
  // so the result is "".
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return {};
  std::filesystem::path t = std::filesystem::read_symlink(path, ec);
  if (ec) return {};
  // A relative target is taken from the link's own directory: "/etc/resolv.conf" pointing at
  // "../run/x/resolv.conf" gives "/etc/../run/x/resolv.conf", which lexically_normal turns into
  // "/run/x/resolv.conf". Only one level of link is followed.
  if (t.is_relative()) t = std::filesystem::path(path).parent_path() / t;
  std::string s = t.lexically_normal().string();
  // Dropping the first four characters turns "/var/run/x" into "/run/x", so both spellings match
  // the run-directory prefixes.
  if (HasPrefix(s, "/var/run/")) s.erase(0, 4);
  return s;
}

// Trailing slashes are stripped and exactly one is added, so "/run/a//" and "/run/a" both give
// "/run/a/", and a prefix test cannot match a sibling such as "/run/ab".
std::string DirPrefix(std::string dir) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/";
}

// Every server of the record as text: IPv4, then IPv6 (normalised).
std::vector<std::string> ServerTexts(const HostNetConfig& cfg) {
  std::vector<std::string> out;
  // A zero IPv4 entry is an empty slot and is left out.
  for (auto a : cfg.dns4)
    if (a != 0) out.push_back(Ipv4Text(a));
  for (const auto& s6 : cfg.dns6) {
    std::string norm;
    // An IPv6 text that does not parse is dropped with a warning; the other servers still go.
    if (NormalizeIpv6(s6, norm)) out.push_back(norm);
    else LOGW("ipv6 dns server skipped: not an address.\n");
  }
  return out;
}

// A command counts as done only when it could be run and exited with status 0; the logged status
// stays -1 when RunCommand gave none.
bool RunLogged(const CommandLine& cmd) {
  int status = -1;
  if (RunCommand(cmd, &status) != 0 || status != 0) {
    LOGE("resolver command failed (status %d): %s\n", status, cmd.Text().c_str());
    return false;
  }
  LOGI("resolver: %s\n", cmd.Text().c_str());
  return true;
}

// "tun0" gives "tun0.tunwarden"; apply (-a) and revert (-d) use this same name, so the revert
// removes exactly the record the apply added.
std::string ResolvconfName(const std::string& ifname) { return ifname + std::string(kResolvconfSuffix); }

bool RevertResolved(const HostPaths& paths, const std::string& ifname) {
  CommandLine cmd(paths.resolvectl);
  cmd.Args({"revert", ifname});
  return RunLogged(cmd);
}

bool RevertResolvconf(const HostPaths& paths, const std::string& ifname) {
  CommandLine cmd(paths.resolvconf);
  cmd.Args({"-d", ResolvconfName(ifname)});
  return RunLogged(cmd);
}

// Runs up to three resolvectl calls in order (dns, domain, default-route) and returns 1 at the
// first failure, leaving earlier calls in place for ApplyLinkDns to revert. With no servers only
// the domain call can run.
int ApplyResolved(const HostNetConfig& cfg, const std::string& ifname, const HostPaths& paths,
                  const std::vector<std::string>& servers, const std::vector<std::string>& domains) {
  if (!servers.empty()) {
    CommandLine dns(paths.resolvectl);
    dns.Args({"dns", ifname});
    for (const auto& s : servers) dns.Arg(s);
    if (!RunLogged(dns)) return 1;
  }
  // A full tunnel takes every name ("~."); a split tunnel its search
  // domains, and the names no other link claims.
  std::vector<std::string> all = domains;
  if (cfg.full_tunnel && !servers.empty()) all.emplace_back("~.");
  if (!all.empty()) {
    CommandLine dom(paths.resolvectl);
    dom.Args({"domain", ifname});
    for (const auto& d : all) dom.Arg(d);
    if (!RunLogged(dom)) return 1;
  }
  // Sets the link as a default route for queries that no routing domain claims; only done when the
  // link has servers to answer them.
  if (!servers.empty()) {
    CommandLine route(paths.resolvectl);
    route.Args({"default-route", ifname, "yes"});
    if (!RunLogged(route)) return 1;
  }
  return 0;
}

// Builds the record in resolv.conf syntax: one "search" line listing every domain, then one
// "nameserver" line per server.
int ApplyResolvconf(const std::string& ifname, const HostPaths& paths, const std::vector<std::string>& servers,
                    const std::vector<std::string>& domains) {
  std::string text;
  if (!domains.empty()) {
    text += "search";
    for (const auto& d : domains) text += " " + d;
    text += "\n";
  }
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  // The file is written before anything is run; a write failure returns 1 with no resolvconf call
  // made.
  if (WriteTextFile(text, paths.resolvconf_input, 0600) != 0) return 1;
  // resolvconf reads the record on its standard input: a constant shell line
  // redirects it from our file; the program, record name and file are
  // positional parameters the shell never parses.
  CommandLine cmd("/bin/sh");
  cmd.Args(
      {"-c", "exec \"$0\" -a \"$1\" < \"$2\"", paths.resolvconf, ResolvconfName(ifname), paths.resolvconf_input});
  const bool ok = RunLogged(cmd);
  // The input file is removed whatever the outcome; the command has finished reading it once the
  // shell has exited.
  unlink(paths.resolvconf_input.c_str());
  return ok ? 0 : 1;
}

}  // namespace

// These names are both the configuration words and the first word of the resolver record, so
// ParseResolverMode and records already on disk depend on them. "auto" covers a value outside the
// enumerators.
const char* ResolverModeName(ResolverMode mode) {
  switch (mode) {
    case ResolverMode::kAuto:
      return "auto";
    case ResolverMode::kFiles:
      return "files";
    case ResolverMode::kResolved:
      return "resolved";
    case ResolverMode::kResolvconf:
      return "resolvconf";
  }
  return "auto";
}

// Exact, case-sensitive match against the four names; `out` is left untouched when nothing
// matches.
bool ParseResolverMode(std::string_view text, ResolverMode& out) {
  for (auto m : {ResolverMode::kAuto, ResolverMode::kFiles, ResolverMode::kResolved, ResolverMode::kResolvconf}) {
    if (text == ResolverModeName(m)) {
      out = m;
      return true;
    }
  }
  return false;
}

// Only a symbolic link is examined; a regular resolv.conf or an unreadable link gives kFiles at
// once.
ResolverMode DetectResolverMode(const HostPaths& paths) {
  const std::string target = LinkTarget(paths.resolv);
  if (target.empty()) return ResolverMode::kFiles;
  // The systemd-resolved test is checked first, so a target matching both directories counts as
  // resolved.
  const bool resolved = HasPrefix(target, DirPrefix(paths.resolved_dir)) ||
                        target == "/usr/lib/systemd/resolv.conf" || target == "/lib/systemd/resolv.conf";
  const bool resolvconf =
      HasPrefix(target, DirPrefix(paths.resolvconf_dir)) || HasPrefix(target, "/etc/resolvconf/run/");
  // When the matching manager's program is not executable, a warning is logged and the mode falls
  // through to kFiles.
  if (resolved) {
    if (Executable(paths.resolvectl)) return ResolverMode::kResolved;
    LOGW("resolv.conf is systemd-resolved's but %s is missing; the file is written instead.\n",
         paths.resolvectl.c_str());
  } else if (resolvconf) {
    if (Executable(paths.resolvconf)) return ResolverMode::kResolvconf;
    LOGW("resolv.conf is resolvconf's but %s is missing; the file is written instead.\n",
         paths.resolvconf.c_str());
  }
  return ResolverMode::kFiles;
}

// For kAuto detection runs anew at every call, so a change of resolv.conf's link between set-ups
// is picked up.
ResolverMode EffectiveResolverMode(const HostPaths& paths) {
  return paths.resolver_mode == ResolverMode::kAuto ? DetectResolverMode(paths) : paths.resolver_mode;
}

// Splits on comma, blank or tab. "a.example, b.example" cuts at ',' giving "a.example", then "
// b.example" cuts at ' ' giving an empty piece that is skipped, then "b.example".
std::vector<std::string> SearchDomains(const HostNetConfig& cfg) {
  std::vector<std::string> out;
  std::size_t used = 0;
  std::string_view s = cfg.search_domain;
  while (!s.empty()) {
    const std::size_t cut = s.find_first_of(", \t");
    const std::string_view d = s.substr(0, cut);
    s = cut == std::string_view::npos ? std::string_view() : s.substr(cut + 1);
    if (d.empty()) continue;
    if (!IsValidDnsName(d)) {
      LOGW("search domain skipped: not a valid DNS name (%zu bytes).\n", d.size());
      continue;
    }
    // Domains of 600 and 500 bytes: the first needs 600 and fits; the second needs 501, and 600 +
    // 501 = 1101 > 1023, so the loop stops there.
    const std::size_t need = d.size() + (out.empty() ? 0 : 1);
    if (used + need > kSearchRoom) break;
    used += need;
    out.emplace_back(d);
  }
  return out;
}

int ApplyLinkDns(ResolverMode mode, const HostNetConfig& cfg, const std::string& ifname, const HostPaths& paths) {
  // Only the two per-link managers are handled and the interface name must be valid; anything else
  // returns 1, leaving the caller to write the file itself.
  if ((mode != ResolverMode::kResolved && mode != ResolverMode::kResolvconf) || !IsValidIfName(ifname)) return 1;
  const std::vector<std::string> servers = ServerTexts(cfg);
  const std::vector<std::string> domains = SearchDomains(cfg);
  // With nothing to hand over, success is returned without writing a record, so a later revert
  // finds none.
  if (servers.empty() && domains.empty()) return 0;
  // On record before the first change, so that a crash half-way is undone.
  if (WriteTextFile(std::string(ResolverModeName(mode)) + " " + ifname + "\n", paths.resolver_record, 0600) != 0)
    return 1;
  LOGI("dns for %s goes to %s: %zu servers, %zu search domains\n", ifname.c_str(), ResolverModeName(mode),
       servers.size(), domains.size());
  const int rc = mode == ResolverMode::kResolved ? ApplyResolved(cfg, ifname, paths, servers, domains)
                                                 : ApplyResolvconf(ifname, paths, servers, domains);
  // RevertLinkDns reads the record just written, undoes what it can and drops the record; its own
  // result is discarded, and rc stays 1.
  if (rc != 0) {
    LOGE("handing dns to %s failed; taking it back.\n", ResolverModeName(mode));
    (void)RevertLinkDns(paths);
  }
  return rc;
}

int RevertLinkDns(const HostPaths& paths) {
  std::string text;
  // Reads at most kRecordMax bytes; any result other than Missing or Read means the file is not
  // accepted as ours.
  const OwnRecord got = ReadOwnRecord(paths.resolver_record, kRecordMax, text);
  if (got == OwnRecord::Missing) return 0;
  // The record is removed before its contents are acted upon, so a revert that fails now is not
  // tried again from it at the next start.
  unlink(paths.resolver_record.c_str());
  if (got != OwnRecord::Read) {
    LOGW("resolver record %s is not ours; ignored.\n", paths.resolver_record.c_str());
    return 0;
  }
  // The newline is stripped so it does not end up in the interface name: "resolved tun0\n" gives
  // mode "resolved" and ifname "tun0".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t sp = text.find(' ');
  ResolverMode mode = ResolverMode::kAuto;
  const std::string ifname = sp == std::string::npos ? std::string() : text.substr(sp + 1);
  // A record naming kAuto or kFiles, lacking a space or holding a bad name is ignored with 0,
  // since there is nothing it can be used to undo.
  if (sp == std::string::npos || !ParseResolverMode(std::string_view(text).substr(0, sp), mode) ||
      !IsValidIfName(ifname) || (mode != ResolverMode::kResolved && mode != ResolverMode::kResolvconf)) {
    LOGW("resolver record %s is not readable; ignored.\n", paths.resolver_record.c_str());
    return 0;
  }
  bool ok = true;
  if (mode == ResolverMode::kResolved) {
    // A link that is gone took its settings with it.
    const bool link_there = access(("/sys/class/net/" + ifname).c_str(), F_OK) == 0;
    if (link_there) ok = RevertResolved(paths, ifname);
  } else {
    // The resolvconf record is removed whether or not the link still exists.
    ok = RevertResolvconf(paths, ifname);
  }
  if (ok) LOGI("dns handed to %s for %s taken back.\n", ResolverModeName(mode), ifname.c_str());
  return ok ? 0 : 1;
}
