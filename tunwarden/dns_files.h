// DNS servers, search domains and static host names while the tunnel is up:
// /etc/resolv.conf and /etc/hosts are replaced by files built from the
// tunnel's configuration, the host's own files are kept under ".bak" and moved
// back at the end. With the local DNS proxy, resolv.conf points at 127.0.0.1
// and the proxy gets its upstream servers and static names in two files.
//
// Files are replaced by rename(2), never through a shell: the new file is
// built as "<file>.varlo", the host's file is kept as "<file>.bak" (a hard
// link, so the host's file never goes missing in between), then the new file
// is renamed over the old name. The new file takes the mode and owner of the
// file it replaces. Names from the gateway reach these files only when they
// are valid DNS names.
//
// The digest of what was put in place is kept in "<file>.varlo.sum" (mode
// 0600) until the restore. A file found changed at the restore, also by the
// first start after a crash, is kept as "<file>.edited" before the backup
// goes back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct HostNetConfig;

struct HostPaths {
  std::string resolv = "/etc/resolv.conf";
  std::string hosts = "/etc/hosts";
  std::string proxy_dns = "/var/log/Velmora/dns";
  std::string proxy_hostmap = "/var/log/Velmora/hostmap";
  std::string nmcli_list = "/var/crash/dns";
  std::string nmcli_show = "/var/crash/dns1";
  std::string proxy_program = "/opt/Velmora/varlodnsproxy";
  // The routes a connection changed, while it is up: what the next start
  // undoes when the daemon ended without cleaning up.
  std::string route_undo = "/var/run/com.varlo.vpn.routes";
  // The machine's name, which a host map never redirects; empty: the
  // system's host name.
  std::string host_name;
};

// Letters, digits, hyphens and dots; labels of 1 to 63 characters, at most
// 253 in all. With `allow_wildcard`, a leading "*." is accepted as well.
bool IsValidDnsName(std::string_view name, bool allow_wildcard = false);

// Rewrites resolv.conf (see above): 0 or 1. Nothing to write leaves the file
// alone.
[[nodiscard]] int WriteDnsConfig(const HostNetConfig& cfg, bool proxy, const HostPaths& paths);
// Rewrites /etc/hosts from the host map: 0 or 1.
[[nodiscard]] int WriteHostsConfig(const HostNetConfig& cfg, bool proxy, const HostPaths& paths);
// Both of the above, then the DNS proxy when `proxy` is set (its pid goes to
// `proxy_pid`, -1 when it could not be started). 0 or 1.
[[nodiscard]] int ConfigDNS(const HostNetConfig& cfg, bool proxy, const HostPaths& paths, pid_t* proxy_pid);

// Moves the ".bak" file back, keeping an edited file as ".edited" first. 0
// (also when there was nothing to restore) or 1.
[[nodiscard]] int RestoreDNS(const HostPaths& paths);
[[nodiscard]] int RestoreHosts(const HostPaths& paths);

// At daemon start: moves back backups left by a daemon that died, removes
// stale ".varlo" files and proxy files, and ends a proxy left running.
void RestoreHostFilesAtStart(const HostPaths& paths);

// The host's own IPv4 DNS servers (at most three, file order) from resolv.conf,
// or from its backup while ours is in place.
std::vector<std::string> GetLocalDNS(const HostPaths& paths);
// Same, read for the DNS proxy's upstream list.
std::vector<std::string> ReadLocalDnsForProxy(const HostPaths& paths);
// The IPv4 DNS servers listed on "IP4.DNS" lines of a saved nmcli output
// (at most three). Only a regular file owned by root is read.
std::vector<std::string> GetLocalDNSbyNMCLIShow(const std::string& path);
