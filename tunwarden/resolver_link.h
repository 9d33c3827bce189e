// Who manages the host's resolver, and handing the tunnel's DNS servers and
// search domains to that manager for the tunnel's link.
//
// Where /etc/resolv.conf is a link into systemd-resolved's run directory, the
// servers and domains go to systemd-resolved for the TUN link (resolvectl)
// and the file is left alone; where it is a link into resolvconf's run
// directory, they go to resolvconf as a record of their own. Otherwise (and
// with the local DNS proxy, which needs resolv.conf to point at it) the
// daemon rewrites the file itself (dns_files.h).
//
// What was handed over is remembered in a record file (mode and link name)
// until it is taken back, so that the first start after a crash takes it
// back too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct HostNetConfig;
struct HostPaths;

enum class ResolverMode {
  kAuto,        // find out from /etc/resolv.conf at each set-up
  kFiles,       // rewrite /etc/resolv.conf
  kResolved,    // systemd-resolved, per link
  kResolvconf,  // resolvconf, one record for the link
};

// "auto", "files", "resolved", "resolvconf".
const char* ResolverModeName(ResolverMode mode);
[[nodiscard]] bool ParseResolverMode(std::string_view text, ResolverMode& out);

// The manager of `paths.resolv` as its link target tells; kFiles when the
// file is not a link into a known manager's directory or the manager's
// program is missing (logged).
ResolverMode DetectResolverMode(const HostPaths& paths);

// The mode a set-up uses: the configured one, or the detected one for kAuto.
ResolverMode EffectiveResolverMode(const HostPaths& paths);

// The record's search domains that are valid DNS names (at most 1023
// characters in all, as on a resolv.conf search line).
std::vector<std::string> SearchDomains(const HostNetConfig& cfg);

// Hands the servers and search domains of `cfg` to the manager `mode`
// (kResolved or kResolvconf) for the link `ifname`. 0 on success; 1 when
// it failed, after whatever was handed over has been taken back (the
// caller then writes resolv.conf itself).
[[nodiscard]] int ApplyLinkDns(ResolverMode mode, const HostNetConfig& cfg, const std::string& ifname,
                               const HostPaths& paths);

// Takes back what the record says was handed over, and drops the record.
// Nothing to do without a record. 0, or 1 when the manager's command failed
// (logged; the record is dropped all the same: a link that is gone took its
// settings with it).
[[nodiscard]] int RevertLinkDns(const HostPaths& paths);
