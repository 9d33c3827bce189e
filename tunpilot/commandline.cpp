// tunpilot's option parser and the checks of the texts it takes.
#include "commandline.h"

#include <getopt.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "log.h"
#include "text_util.h"

namespace tunpilot {

using velmora::copy_field;

namespace {

// parseHostString refuses a -h text longer than 255 characters; exactly 255 passes.
constexpr std::size_t kHostMax = 255;
constexpr std::size_t kProxyHostMax = 255;
// Proxy user and proxy password texts are refused only when longer than 63 characters.
constexpr std::size_t kProxyUserMax = 63;
constexpr std::size_t kProxyPasswordMax = 63;
// Each bandwidth limit is cut to its first 30 characters before it is stored.
constexpr std::size_t kBandwidthMax = 30;
// Separates the values of a compound password, as in "pwd=a@@@pwd1=b".
constexpr std::string_view kCompoundSep = "@@@";

// Long-only options have values beyond any option letter.
constexpr int kOptBlockWhileReconnecting = 0x100;
// getopt_long_only returns these values for the long-only options, and they select their switch
// cases.
constexpr int kOptUserMode = 0x101;
constexpr int kOptForward = 0x102;
// A socket proxy entry's host text holds at most 63 characters.
constexpr std::size_t kForwardHostMax = 63;

// A colon after a letter means that option takes a value.
const char* const kShortOptions = "sh:u:p:k:j:m:c:x:i:et:n:w:af:d:v:l:qg:z";

// The all-zero entry ends the table. "help" maps to '?', which lands in the switch's default case.
const struct option kLongOptions[] = {
    {"stop", no_argument, nullptr, 's'},
    {"host", required_argument, nullptr, 'h'},
    {"user", required_argument, nullptr, 'u'},
    {"passwd", required_argument, nullptr, 'p'},
    {"cookie", required_argument, nullptr, 'k'},
    {"pid", required_argument, nullptr, 'j'},
    {"method", required_argument, nullptr, 'm'},
    {"count", required_argument, nullptr, 'c'},
    {"validcode", required_argument, nullptr, 'x'},
    {"interval", required_argument, nullptr, 'i'},
    {"enable", no_argument, nullptr, 'e'},
    {"proxyhost", required_argument, nullptr, 't'},
    {"proxyuser", required_argument, nullptr, 'n'},
    {"proxypwd", required_argument, nullptr, 'w'},
    {"status", no_argument, nullptr, 'a'},
    {"certfile", required_argument, nullptr, 'f'},
    {"certpass", required_argument, nullptr, 'd'},
    {"ca_path", required_argument, nullptr, 'v'},
    // The spelling the usage text shows.
    {"capath", required_argument, nullptr, 'v'},
    {"loglevel", required_argument, nullptr, 'l'},
    {"quiet", no_argument, nullptr, 'q'},
    {"syslog", no_argument, nullptr, 'g'},
    {"bandwidth", required_argument, nullptr, 'b'},
    {"break", no_argument, nullptr, 'z'},
    {"block-while-reconnecting", no_argument, nullptr, kOptBlockWhileReconnecting},
    {"user-mode", no_argument, nullptr, kOptUserMode},
    {"forward", required_argument, nullptr, kOptForward},
    {"help", no_argument, nullptr, '?'},
    {nullptr, 0, nullptr, 0},
};

// UsageText prints these entries one per line, in this order.
const char* const kUsageLines[] = {
    "\t-s, --stop\tstop vpn",
    "\t-h, --host\tGW host (Required). If no port is given, the default port is 443. If "
    "referencing the shared virtual site, please add the alias name at the end. "
    "(i.e.hostname:port / alias)",
    "\t-u, --user\tusername for login (Required)",
    "\t-p, --passwd\tpassword for login (Required)",
    "\t-k, --cookie\tconnect to vpn with session cookie",
    "\t-m, --method\taaa method for login; if there is only one method, this will choose the "
    "default method",
    "\t-c, --count\tReconnect count, \"inf\" means reconnect all the time (Default: 0, means: no "
    "reconnect)",
    "\t-i, --interval\tinterval between l3vpn reconnect attempts (Default: 0 sec, means: "
    "immediately; max: 3600 sec)",
    "\t-e, --enable\tenable proxy",
    "\t-t, --proxyhost\tProxy host (Required if proxy enabled), if no port is given the default "
    "port is 0.(i.e.\tpost:port)",
    "\t-n, --proxyuser\tProxy username (Required if proxy enabled), if the user wants to assign a "
    "domain, please add the domain before the username. (i.e.domain\\username)",
    "\t-w, --proxypwd\tProxy password (Required if proxy enabled)",
    "\t-a, --status\tdisplay vpn status",
    "\t-x, --validcode\tconnect to vpn with session validcode",
    "\t-f, --certfile  certificate file path for login (pfx format)",
    "\t-d, --certpass  certificate file password",
    "\t-v, --capath    ca path, to verify server cert",
    "\t-l, --loglevel  log level: debug|info|warn|error",
    "\t-q, --quiet     quiet mode",
    "\t-g, --syslog    write log to syslog",
    "\t-b, --bandwidth download spped limit,upload speed limit(unit is kbps)",
    "\t-j, --pid \tbrowser pid",
    "    -z, --break\tdisconnect vpn but do not logout",
    "\t    --block-while-reconnecting\tfull tunnel only: while the tunnel is down and reconnecting, block all "
    "traffic except to the GW and the local network instead of letting it leave outside the tunnel "
    "(Default: off)",
    "\t    --user-mode\tno root and no tunwarden needed: run the VPN inside tunpilot on its own user-space "
    "TCP/IP stack, without a TUN device and without changing the host's routes, DNS or files; applications "
    "reach the VPN through the local HTTP proxy (and its PAC file) and the socket proxy entries that are printed "
    "once connected. Ctrl-C disconnects (and logs out). Log: $XDG_STATE_HOME/velmora/ (default "
    "~/.local/state/velmora/)",
    "\t    --forward\twith --user-mode: host:port[/tcp|/udp], a socket proxy entry, i.e. a local port on "
    "127.0.0.1 that stands for host:port in the VPN (Default: tcp; may be given up to 32 times)",
};

// The program's own table for -k texts; the tool that produces them uses the
// same one.
constexpr unsigned char kCookieTable[32] = {
    0x5a, 0x13, 0xc7, 0x2e, 0x91, 0x04, 0x6b, 0xf8, 0x3d, 0xa2, 0x57, 0x1c, 0xe9, 0x70, 0x8f, 0x26,
    0xb4, 0x49, 0x0d, 0xd3, 0x62, 0x9e, 0x35, 0xca, 0x18, 0x7b, 0xe0, 0x43, 0xad, 0x56, 0xf1, 0x8c,
};

// A decimal number that may carry a sign and may be far out of range: true
// with the value clamped into [lo, hi]; false for anything that is not a
// number at all.
bool ParseClampedInt(std::string_view s, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  // Examples with [0, 3600]: "5000" gives 3600, "-5" gives 0, and "+" or "12a" gives false.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  std::uint64_t mag = 0;
  // For example, twenty 9s after a '-' give lo, and the same digits without a sign give hi.
  if (!velmora::parse_uint(digits, UINT64_MAX, mag) || mag > static_cast<std::uint64_t>(INT64_MAX)) {
    out = negative ? lo : hi;  // beyond 64 bits: clamp by sign
    return true;
  }
  std::int64_t v = negative ? -static_cast<std::int64_t>(mag) : static_cast<std::int64_t>(mag);
  out = v < lo ? lo : (v > hi ? hi : v);
  return true;
}

// Digits only. The value must be nonzero and within the 65535 limit passed to parse_uint, so a
// sign, a space or "0" gives false.
bool ParsePort(std::string_view s, std::uint16_t& port) {
  std::uint64_t v = 0;
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (!velmora::parse_uint(s, 65535, v) || v == 0) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

// Accepts hex digits in either case.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Values recorded while the options are read; checked afterwards.
struct Recorded {
  // The raw texts are kept and checked after the loop, so the result does not depend on option
  // order (e.g. -t before -e). Optional separates "given empty" from "not given". A repeated
  // option keeps its last value.
  std::optional<std::string> host, user, password, cookie, method, valid_code, cert_path, cert_password, ca_path,
      proxy_host, proxy_user, proxy_password, log_word, bandwidth;
  int proxy_type = 0;
  int reconnect_count = 0;
  int reconnect_interval = 0;
  int browser_pid = 0;
  bool quiet = false, syslog = false;
  bool block_while_reconnecting = false;
  bool user_mode = false;
  std::vector<ForwardSpec> forwards;
};

// True when the value is absent or shorter than cap, which leaves room for the terminating NUL of
// the fixed field.
bool Fits(const std::optional<std::string>& v, std::size_t cap) { return !v || v->size() < cap; }

}  // namespace

std::string UsageText(const char* program) {
  std::string text = "Usage: ";
  text += program ? program : "tunpilot";
  text += "\n";
  for (const char* line : kUsageLines) {
    text += line;
    text += "\n";
  }
  return text;
}

bool parseHostString(std::string_view text, CommandlineOptions& opts) {
  if (text.size() > kHostMax) {
    LOGE("parseHostString: The input host is too long!\n");
    return false;
  }
  // Everything up to and including "://" is dropped first, so a scheme prefix is ignored.
  if (auto pos = text.find("://"); pos != std::string_view::npos) text.remove_prefix(pos + 3);
  // Only the first '/' splits: "gw:8443/a/b" gives the host part "gw:8443" and the alias "a/b".
  std::string_view host_part = text, alias;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    host_part = text.substr(0, slash);
    alias = text.substr(slash + 1);
  }
  // A colon after the slash is refused, so a port cannot follow the alias.
  if (alias.find(':') != std::string_view::npos) {
    LOGE("parseHostString: host format is invalid!\n");
    return false;
  }
  std::uint16_t port = 443;
  std::string_view host = host_part;
  if (auto colon = host_part.find(':'); colon != std::string_view::npos) {
    host = host_part.substr(0, colon);
    std::string_view port_text = host_part.substr(colon + 1);
    // "gw:" and "gw:44x" get the format message here. ParsePort then gives the range message for
    // cases like "gw:0".
    if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string_view::npos) {
      LOGE("parseHostString: host format is invalid!\n");
      return false;
    }
    if (!ParsePort(port_text, port)) {
      LOGE("parseHostString: port number should be 1 ~ 65535\n");
      return false;
    }
  }
  if (host.empty()) {
    LOGE("parseHostString: host format is invalid!\n");
    return false;
  }
  // The alias must leave room for its NUL in opts.alias.
  if (alias.size() >= sizeof opts.alias) {
    LOGE("parseHostString: The input alias is too long!\n");
    return false;
  }
  // opts is written only after every check has passed.
  copy_field(opts.host, host);
  copy_field(opts.alias, alias);
  opts.port = port;
  return true;
}

bool parseProxyHost(std::string_view text, CommandlineOptions& opts) {
  if (text.size() > kProxyHostMax) {
    LOGE("parseProxyHost: The input proxy host is too long!\n");
    return false;
  }
  std::string_view host = text;
  // The port stays 0 when there is no colon. A colon followed by nothing, or by a bad number, is
  // refused.
  std::uint16_t port = 0;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    if (!ParsePort(text.substr(colon + 1), port)) {
      LOGE("parseProxyHost: If assign proxy port, the port number should be 1 ~ 65535\n");
      return false;
    }
  }
  copy_field(opts.proxy_host, host);
  opts.proxy_port = port;
  return true;
}

bool parseProxyUser(std::string_view text, CommandlineOptions& opts) {
  if (text.size() > kProxyUserMax) {
    LOGE("parseProxyUser: The input proxy user is too long!\n");
    return false;
  }
  if (auto bs = text.find('\\'); bs != std::string_view::npos) {
    copy_field(opts.proxy_domain, text.substr(0, bs));
    copy_field(opts.proxy_user, text.substr(bs + 1));
  } else {
    // Without a backslash the domain is cleared, so an earlier value does not remain.
    opts.proxy_domain[0] = '\0';
    copy_field(opts.proxy_user, text);
  }
  return true;
}

bool ParsePassword(std::string_view text, CommandlineOptions& opts) {
  struct Key {
    std::string_view key;
    char* field;
    std::size_t cap;
  } keys[] = {
      {"pwd=", opts.password, sizeof opts.password},
      {"pwd1=", opts.password2, sizeof opts.password2},
      {"pwd2=", opts.password3, sizeof opts.password3},
  };
  // The text is compound when any of the three keys appears anywhere in it; otherwise it is stored
  // whole in opts.password.
  bool compound = false;
  for (const Key& k : keys) compound = compound || text.find(k.key) != std::string_view::npos;
  if (!compound) return copy_field(opts.password, sizeof opts.password, text);
  bool ok = true;
  for (const Key& k : keys) {
    auto at = text.find(k.key);
    if (at == std::string_view::npos) continue;
    // Positions count from the text after the key.
    std::string_view rest = text.substr(at + k.key.size());
    // Each value runs to the next "@@@" or to the end. For example, "pwd=a@@@pwd2=c" sets password
    // to "a" and password3 to "c", and leaves password2 untouched.
    auto sep = rest.find(kCompoundSep);
    std::string_view value = (sep == std::string_view::npos || sep == 0) ? rest : rest.substr(0, sep);
    // copy_field still runs for the later keys after a failure, and the result is false if any
    // call returned false.
    ok = copy_field(k.field, k.cap, value) && ok;
  }
  return ok;
}

bool ParseForward(std::string_view text, ForwardSpec& out) {
  bool udp = false;
  // The last '/' marks the protocol suffix, which must be "tcp" or "udp". Without a suffix the
  // entry is TCP.
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) {
    const std::string_view kind = text.substr(slash + 1);
    if (kind == "udp") {
      udp = true;
    } else if (kind != "tcp") {
      return false;
    }
    text = text.substr(0, slash);
  }
  // The last colon separates the port: "db:5432/udp" gives host "db", port 5432, UDP.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = text.substr(0, colon);
  std::uint16_t port = 0;
  if (!ParsePort(text.substr(colon + 1), port)) return false;
  // The host travels to the VPN's resolver and into log lines: host-name
  // characters only.
  if (host.empty() || host.size() > kForwardHostMax || host.front() == '-' || host.front() == '.' ||
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
          std::string_view::npos)
    return false;
  // out is written only when every check has passed.
  out = ForwardSpec{std::string(host), port, udp};
  return true;
}

void ParseBandwidth(std::string_view text, RunSettings& settings, std::string& out) {
  // Both limits are cleared first, so a rejected text leaves them empty.
  settings.download_limit[0] = settings.upload_limit[0] = '\0';
  auto positive = [](std::string_view s) {
    std::int64_t v = 0;
    // Digits only: the text is handed to the shaper script as typed.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // Values are clamped to INT64_MAX, so a very long digit string still counts as positive. The
    // stored text is then cut to 30 characters.
    return ParseClampedInt(s, 0, INT64_MAX, v) && v > 0;
  };
  auto cut = [](std::string_view s) { return s.substr(0, kBandwidthMax); };
  // "100,200" sets both limits; "100" or "100," sets only the download limit. A bad part appends a
  // message to out instead of failing the parse.
  auto comma = text.find(',');
  std::string_view down = text.substr(0, comma);
  if (!positive(down)) {
    out += "dwonload speed limit is invalid\n";
    return;
  }
  copy_field(settings.download_limit, cut(down));
  if (comma == std::string_view::npos) return;
  std::string_view up = text.substr(comma + 1);
  if (up.empty()) return;
  if (positive(up)) {
    copy_field(settings.upload_limit, cut(up));
  } else {
    out += "upload speed limit is invalid\n";
  }
}

bool DecodeCookie(std::string_view hex, char* out, std::size_t cap) {
  // Each output byte takes four hex digits, and the count must leave room for the NUL. 8 digits
  // need a cap of at least 3; 6 digits, or a cap of 0, give false.
  if (cap == 0 || hex.size() % 4 != 0 || hex.size() / 4 >= cap) return false;
  std::size_t n = 0;
  for (std::size_t i = 0; i + 4 <= hex.size(); i += 4, ++n) {
    unsigned v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int d = HexDigit(hex[i + j]);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    // Only the low 8 bits of each four-digit group are kept, XORed with the table byte at index n
    // modulo 32.
    out[n] = static_cast<char>((v & 0xff) ^ kCookieTable[n % 32]);
  }
  out[n] = '\0';
  return true;
}

// The inverse of DecodeCookie. Each byte is XORed with the table byte at its index modulo 32 and
// written as four lowercase hex digits, the first two always 0.
std::string EncodeCookie(std::string_view cookie) {
  std::string hex;
  for (std::size_t i = 0; i < cookie.size(); ++i) {
    char group[8];
    std::snprintf(group, sizeof group, "%04x",
                  static_cast<unsigned>(static_cast<unsigned char>(cookie[i]) ^ kCookieTable[i % 32]));
    hex += group;
  }
  return hex;
}

ParseResult ParseCommandLine(int argc, char** argv, CommandlineOptions& opts, RunSettings& settings,
                             std::string& out) {
  const char* program = argc > 0 && argv[0] ? argv[0] : "tunpilot";
  auto usage = [&](int code) {
    out += UsageText(program);
    return ParseResult{Command::Exit, code};
  };
  auto fail = [&](const char* message) {
    out += message;
    out += "\n";
    return ParseResult{Command::Exit, 1};
  };
  // With no arguments at all, it prints usage with code 1.
  if (argc < 2) return usage(1);

  Recorded rec;
  // This lets the parser be called more than once in one process.
  optind = 0;  // full reset of getopt's state
  int c;
  // The _only variant also accepts long names after a single dash.
  while ((c = getopt_long_only(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    // optarg is null for options without a value, and arg is then empty.
    std::string_view arg = optarg ? std::string_view(optarg) : std::string_view();
    std::int64_t v = 0;
    switch (c) {
      // These return at once and skip the host check. Options given earlier are dropped and later
      // ones are not read.
      case 'a':
        return {Command::Status, 0};
      case 's':
        return {Command::Stop, 0};
      case 'z':
        return {Command::Break, 0};
      case 'h':
        rec.host = std::string(arg);
        break;
      case 'u':
        rec.user = std::string(arg);
        break;
      case 'p':
        rec.password = std::string(arg);
        break;
      case 'k':
        rec.cookie = std::string(arg);
        break;
      case 'm':
        rec.method = std::string(arg);
        break;
      case 'x':
        rec.valid_code = std::string(arg);
        break;
      case 'f':
        rec.cert_path = std::string(arg);
        break;
      case 'd':
        rec.cert_password = std::string(arg);
        break;
      case 'v':
        rec.ca_path = std::string(arg);
        break;
      case 't':
        rec.proxy_host = std::string(arg);
        break;
      case 'n':
        rec.proxy_user = std::string(arg);
        break;
      case 'w':
        rec.proxy_password = std::string(arg);
        break;
      case 'l':
        rec.log_word = std::string(arg);
        break;
      case 'b':
        rec.bandwidth = std::string(arg);
        break;
      case 'e':
        rec.proxy_type = kProxyTypeOutside;
        break;
      case 'q':
        rec.quiet = true;
        break;
      case 'g':
        rec.syslog = true;
        break;
      case kOptBlockWhileReconnecting:
        rec.block_while_reconnecting = true;
        break;
      case kOptUserMode:
        rec.user_mode = true;
        break;
      case kOptForward: {
        ForwardSpec f;
        if (!ParseForward(arg, f)) return fail("The forward entry is invalid (host:port[/tcp|/udp])!");
        // The check runs before the push, so at most kForwardMax entries are kept.
        if (rec.forwards.size() >= kForwardMax) return fail("Too many forward entries!");
        rec.forwards.push_back(std::move(f));
        break;
      }
      case 'j':
        if (!ParseClampedInt(arg, 0, INT_MAX, v)) return fail("The browser pid is invalid!");
        rec.browser_pid = static_cast<int>(v);
        break;
      case 'c':
        // Any text starting with "inf" means INT_MAX retries. Negative numbers clamp to 0.
        if (arg.substr(0, 3) == "inf") {
          rec.reconnect_count = INT_MAX;
        } else if (ParseClampedInt(arg, 0, INT_MAX, v)) {
          rec.reconnect_count = static_cast<int>(v);
        } else {
          return fail("The reconnect count is invalid!");
        }
        break;
      case 'i':
        // Values are clamped, e.g. "7200" becomes 3600.
        if (!ParseClampedInt(arg, 0, 3600, v)) return fail("The reconnect interval is invalid!");
        rec.reconnect_interval = static_cast<int>(v);
        break;
      default:
        // Unknown options and --help both end here, with usage and code 0.
        return usage(0);  // unknown option or -?
    }
  }
  // -h is the only option this parser requires; user and password are not demanded here.
  if (!rec.host) return usage(1);
  if (!rec.forwards.empty() && !rec.user_mode) return fail("--forward needs --user-mode!");
  // The shaper works on a TUN device, which the user mode does not have.
  if (rec.user_mode && rec.bandwidth) return fail("--bandwidth cannot be used with --user-mode!");

  // Failures before this point leave opts and settings as they were. From here on both are rebuilt
  // from their defaults.
  opts = CommandlineOptions{};
  settings = RunSettings{};
  if (!parseHostString(*rec.host, opts)) return fail("parse server host failed!");

  if (rec.proxy_type == kProxyTypeOutside) {
    // -e without -t prints usage with code 1.
    if (!rec.proxy_host) return usage(1);
    if (!parseProxyHost(*rec.proxy_host, opts)) return fail("get proxy server failed!");
  }
  if (rec.proxy_user && !parseProxyUser(*rec.proxy_user, opts)) return fail("get proxy user failed!");
  if (rec.proxy_password) {
    if (rec.proxy_password->size() > kProxyPasswordMax)
      return fail("The input proxy password is too long!\nget proxy pwd failed!");
    copy_field(opts.proxy_password, *rec.proxy_password);
  }
  // A proxy host, user or password without -e is refused, whatever the order on the line.
  if (rec.proxy_type != kProxyTypeOutside && (rec.proxy_host || rec.proxy_user || rec.proxy_password))
    return fail("Please enable proxy first!");
  opts.proxy_type = rec.proxy_type;

  // Values without a check of their own: refused when they do not fit.
  if (!Fits(rec.method, sizeof opts.method)) return fail("The input method is too long!");
  if (!Fits(rec.user, sizeof opts.user)) return fail("The input user name is too long!");
  if (!Fits(rec.cert_password, sizeof opts.cert_password))
    return fail("The input certificate password is too long!");
  if (!Fits(rec.cert_path, sizeof opts.cert_path) || !Fits(rec.ca_path, sizeof opts.ca_path))
    return fail("The input certificate path is too long!");
  if (rec.password && !ParsePassword(*rec.password, opts)) return fail("The input password is too long!");
  // settings.cookie_flow is switched on only after the cookie decodes into opts.cookie.
  if (rec.cookie) {
    if (!DecodeCookie(*rec.cookie, opts.cookie, sizeof opts.cookie))
      return fail("The input session cookie is invalid!");
    settings.cookie_flow = true;
  }
  if (rec.method) copy_field(opts.method, *rec.method);
  if (rec.user) copy_field(opts.user, *rec.user);
  if (rec.cert_password) copy_field(opts.cert_password, *rec.cert_password);
  if (rec.valid_code) copy_field(opts.valid_code, *rec.valid_code);  // cut to 1023
  if (rec.cert_path) copy_field(opts.cert_path, *rec.cert_path);
  if (rec.ca_path) copy_field(opts.ca_path, *rec.ca_path);
  opts.reconnect_count = rec.reconnect_count;
  opts.reconnect_interval = rec.reconnect_interval;
  opts.browser_pid = rec.browser_pid;
  opts.block_while_reconnecting = rec.block_while_reconnecting;

  if (rec.log_word) {
    static const struct {
      const char* word;
      int level;
    } kLevels[] = {{"debug", 0}, {"info", 1}, {"warn", 2}, {"error", 3}};
    for (const auto& l : kLevels) {
      // An unknown word leaves the default level in settings.
      if (*rec.log_word == l.word) settings.log_level = l.level;
    }
  }
  settings.quiet = rec.quiet;
  settings.syslog = rec.syslog;
  settings.user_mode = rec.user_mode;
  settings.forwards = std::move(rec.forwards);
  // bandwidth is set even when ParseBandwidth rejects a part. The summary then shows empty
  // brackets for the unset limits, and the parse still ends in Connect.
  if (rec.bandwidth) {
    settings.bandwidth = true;
    ParseBandwidth(*rec.bandwidth, settings, out);
    // 160 bytes hold the fixed text plus two limits of at most 30 characters each.
    char line[160];
    std::snprintf(line, sizeof line, "download speed limit: [%s] kbps\nupload speed limit: [%s] kbps\n",
                  settings.download_limit, settings.upload_limit);
    out += line;
  }
  return {Command::Connect, 0};
}

}  // namespace tunpilot
