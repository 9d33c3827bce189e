// tunpilot's command line: the options record, the option parser and the
// checks made before anything is sent to the daemon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tunpilot {

// CommandlineOptions::proxy_type of -e: the outside HTTP proxy is used.
inline constexpr int kProxyTypeOutside = 2;

// Field capacities include the terminating NUL.
struct CommandlineOptions {
  char site_name[256] = {};
  char host[256] = {};
  std::uint16_t port = 443;
  char alias[128] = {};
  char method[32] = {};
  char user[64] = {};
  char password[64] = {};
  char password2[64] = {};
  char password3[64] = {};
  char valid_code[1024] = {};
  char cert_path[4096] = {};
  char cert_password[512] = {};
  char ca_path[4096] = {};
  int proxy_type = 0;  // kProxyTypeOutside: outside HTTP proxy enabled
  char proxy_host[256] = {};
  std::uint16_t proxy_port = 0;
  char proxy_domain[64] = {};
  char proxy_user[64] = {};
  char proxy_password[64] = {};
  int reconnect_interval = 0;
  int reconnect_count = 0;
  int reconnect_time = 0;
  char cookie[1024] = {};
  int callback_flags = 0x200;  // interactive login callback
  int browser_pid = 0;
  // --block-while-reconnecting: a full tunnel's traffic stays blocked while
  // the tunnel is down and reconnecting (off: the host's routes come back).
  bool block_while_reconnecting = false;
};

// A socket proxy entry asked for with --forward: a local port on 127.0.0.1
// that stands for host:port in the VPN.
struct ForwardSpec {
  std::string host;        // host-name characters only, at most 63
  std::uint16_t port = 0;  // 1..65535
  bool udp = false;
  bool operator==(const ForwardSpec&) const = default;
};
inline constexpr std::size_t kForwardMax = 32;

// Settings beside the record.
struct RunSettings {
  int log_level = 1;  // info
  bool quiet = false;
  bool syslog = false;
  bool cookie_flow = false;  // -k given
  bool bandwidth = false;    // -b given
  char download_limit[31] = {};
  char upload_limit[31] = {};
  // --user-mode: the SDK runs inside tunpilot on its user-space stack,
  // without the daemon and without touching the host.
  bool user_mode = false;
  std::vector<ForwardSpec> forwards;  // --forward, user mode only
};

enum class Command {
  Connect,  // no action option: log in and start the tunnel
  Status,   // -a
  Stop,     // -s
  Break,    // -z
  Exit,     // usage or a failed check: exit with ParseResult::exit_code
};

struct ParseResult {
  Command command = Command::Exit;
  int exit_code = 0;
};

// Parses argv (long-only mode). Messages meant for standard output are
// appended to `out`. Resets getopt's state, so it may be called repeatedly.
ParseResult ParseCommandLine(int argc, char** argv, CommandlineOptions& opts, RunSettings& settings,
                             std::string& out);

// The usage text for the program name.
std::string UsageText(const char* program);

// "[scheme://]host[:port][/alias]". False (after logging why) on a bad text.
[[nodiscard]] bool parseHostString(std::string_view text, CommandlineOptions& opts);
// "host[:port]"; false on a bad text.
[[nodiscard]] bool parseProxyHost(std::string_view text, CommandlineOptions& opts);
// "[domain\\]user"; false on a bad text.
[[nodiscard]] bool parseProxyUser(std::string_view text, CommandlineOptions& opts);
// Plain password, or the compound "pwd=a@@@pwd1=b@@@pwd2=c". False when a
// password does not fit its field.
[[nodiscard]] bool ParsePassword(std::string_view text, CommandlineOptions& opts);
// --forward's "host:port[/tcp|/udp]"; false on a bad text.
[[nodiscard]] bool ParseForward(std::string_view text, ForwardSpec& out);
// "download[,upload]" in kbps; messages go to `out`.
void ParseBandwidth(std::string_view text, RunSettings& settings, std::string& out);

// Decodes a -k text (groups of four hex digits, each XOR-ed with the
// program's table). False on a text that is not whole hex groups or does not
// fit the cookie field.
[[nodiscard]] bool DecodeCookie(std::string_view hex, char* out, std::size_t cap);
// The inverse, for the tool that produces -k texts (and tests).
std::string EncodeCookie(std::string_view cookie);

}  // namespace tunpilot
