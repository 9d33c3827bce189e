// gwsim: a simulated VPN gateway for tests and demos.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gw_config.h"
#include "gw_log.h"
#include "gw_server.h"
#include "text_util.h"

using namespace gwsim;

namespace {

// Set only by the signal handler and read by the serving loop; volatile sig_atomic_t is the type a
// handler may safely write.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void usage(FILE* out) {
  fputs(
      "Usage: gwsim [options]\n"
      "A simulated gateway: TLS login pages, the tunnel request and configuration\n"
      "exchange, and the tunnel itself. With no options it listens on 127.0.0.1:8443\n"
      "with a self-made certificate, the site alias demo and the user demo / demo123.\n"
      "\n"
      "Listener and TLS:\n"
      "  -l, --listen ADDR          address to listen on (default 127.0.0.1)\n"
      "  -p, --port N               port (default 8443; 0 = any free port)\n"
      "      --tls 1.2|1.0|any      protocol versions offered (default 1.2)\n"
      "      --cert FILE            certificate (PEM; default: a self-made one)\n"
      "      --key FILE             private key (PEM; default: in the --cert file)\n"
      "      --write-cert FILE      write the certificate in use to FILE\n"
      "      --client-cert          ask for a client certificate (any is accepted)\n"
      "      --client-ca FILE       ... and verify it against FILE\n"
      "Site and login:\n"
      "  -u, --user NAME:PASSWORD   a user (repeatable; replaces the demo user)\n"
      "      --alias NAME           virtual site alias (default demo; GET /NAME redirects\n"
      "                             to the login page; \"\" for none)\n"
      "      --methods A,B,...      login method names (default localdb)\n"
      "      --rank-on              the site ranks methods itself\n"
      "      --kestrel              close the connection on vo_login.js\n"
      "      --need-ffff            answer vo_welcome.js with ErrorCode 90 unless the\n"
      "                             connection began with the marker hello\n"
      "      --ssl-error CODE       answer vo_login.js with SSL error page CODE (901-906)\n"
      "Tunnel:\n"
      "      --form packed|json     configuration body form (default packed)\n"
      "      --client-ip A/LEN      client tunnel address (default 10.200.0.10/24)\n"
      "      --client-ip6 A/LEN     client tunnel IPv6 address (JSON form only)\n"
      "      --include NET          network through the tunnel (repeatable; replaces defaults)\n"
      "      --exclude NET          network kept off the tunnel (repeatable)\n"
      "      --full-tunnel          all traffic through the tunnel\n"
      "      --dns ADDR             DNS server (repeatable)\n"
      "      --search DOMAIN        search domain (repeatable)\n"
      "      --hostmap NAME=ADDR    static host entry (repeatable)\n"
      "      --keepalive S          keep-alive interval in seconds (default 30)\n"
      "      --speed-tunnel         allow the UDP speed tunnel and offer it when asked\n"
      "      --speed-core-id N      core id of the offer (default 0: no datagram prefix)\n"
      "      --speed-dtls           offer the speed tunnel as a DTLS 1.0 channel\n"
      "      --dtls-answer TEXT     answer to the DTLS open request (default \"200 OK\")\n"
      "      --tun NAME             forward tunnel packets to a TUN device NAME\n"
      "      --tun-addr A/LEN       the gateway's address on it (default 10.200.0.1/24)\n"
      "      --tun-addr6 A/LEN      also this IPv6 address on it (e.g. fd00:200::1/64)\n"
      "      --echo                 without --tun: answer ICMP echo requests itself\n"
      "      --webapps              web applications on 10.200.0.1 (http 8081, https 8444),\n"
      "                             listed in the user resources (turns on the post-login paths)\n"
      "      --wg NAME              a WireGuard peer on interface NAME (wireguard-go)\n"
      "      --wg-port P            its UDP port on the listening address (default 51820)\n"
      "      --wg-addr A/LEN        the gateway's address on it (default 10.199.0.1/32)\n"
      "Faults (also from the control socket):\n"
      "      --control PORT         control socket on 127.0.0.1:PORT (0 = any free port)\n"
      "      --silent               send nothing on tunnels\n"
      "      --no-keepalive-reply   leave keep-alives unanswered\n"
      "      --refuse-connect N     close the next N connections at once\n"
      "      --wg-refuse N          refuse the next N WireGuard connect requests\n"
      "      --refuse-login N       reject the next N logins\n"
      "      --refuse-tunnel N      refuse the next N tunnel requests\n"
      "      --refuse-kind 302|404|close  how to refuse them (default 302)\n"
      "      --malformed MODE       netpool | type | json | truncate\n"
      "      --delay MS             delay every answer by MS milliseconds\n"
      "      --kill-after S         send TNP_GW_KILL_TUNNEL S seconds after a tunnel is up\n"
      "      --kill-reason R        reason of that kill (default 8)\n"
      "      --close-after S        close each tunnel abruptly S seconds after it is up\n"
      "      --speed-answer KIND    open requests: ok | none | bad (\"200 OK\\r\\n\") | other (another socket)\n"
      "      --speed-other-addr A   source address of the \"other\" answer\n"
      "      --speed-silent         send nothing on the speed tunnel\n"
      "      --refuse-dtls          drop every DTLS handshake datagram\n"
      "Other:\n"
      "  -c, --config FILE          JSON configuration file (options given later override it)\n"
      "  -v, --verbose              one line per tunnelled packet\n"
      "  -q, --quiet                errors only\n"
      "  -h, --help                 this text\n",
      out);
}

// Range-checked parse into an int. Every caller's bounds fit in int, so the narrowing keeps the
// value.
bool to_int(const char* s, std::int64_t lo, std::int64_t hi, int& out) {
  std::int64_t v;
  if (!velmora::parse_int(velmora::sv(s), lo, hi, v)) return false;
  out = int(v);
  return true;
}

// Values start at 1000 so that long-only options never collide with the short option letters that
// getopt_long returns as plain characters.
enum Opt {
  O_TLS = 1000,
  O_CERT,
  O_KEY,
  O_WRITE_CERT,
  O_CLIENT_CERT,
  O_CLIENT_CA,
  O_ALIAS,
  O_METHODS,
  O_RANK_ON,
  O_KESTREL,
  O_NEED_FFFF,
  O_SSL_ERROR,
  O_FORM,
  O_CLIENT_IP,
  O_CLIENT_IP6,
  O_INCLUDE,
  O_EXCLUDE,
  O_FULL,
  O_DNS,
  O_SEARCH,
  O_HOSTMAP,
  O_KEEPALIVE,
  O_SPEED,
  O_TUN,
  O_TUN_ADDR,
  O_ECHO,
  O_WEBAPPS,
  O_WG,
  O_WG_PORT,
  O_WG_ADDR,
  O_WG_REFUSE,
  O_CONTROL,
  O_SILENT,
  O_NO_KA,
  O_REF_CONN,
  O_REF_LOGIN,
  O_REF_TUN,
  O_REF_KIND,
  O_MALFORMED,
  O_DELAY,
  O_KILL_AFTER,
  O_KILL_REASON,
  O_CLOSE_AFTER,
  O_CORE_ID,
  O_TUN_ADDR6,
  O_SPEED_DTLS,
  O_DTLS_ANSWER,
  O_SPEED_ANSWER,
  O_SPEED_OTHER,
  O_SPEED_SILENT,
  O_REFUSE_DTLS
};

// getopt_long needs the all-zero entry at the end to find the end of the table. The short letters
// here must match the "l:p:u:c:vqh" string in parse_options.
const option kOptions[] = {{"listen", required_argument, nullptr, 'l'},
                           {"port", required_argument, nullptr, 'p'},
                           {"tls", required_argument, nullptr, O_TLS},
                           {"cert", required_argument, nullptr, O_CERT},
                           {"key", required_argument, nullptr, O_KEY},
                           {"write-cert", required_argument, nullptr, O_WRITE_CERT},
                           {"client-cert", no_argument, nullptr, O_CLIENT_CERT},
                           {"client-ca", required_argument, nullptr, O_CLIENT_CA},
                           {"user", required_argument, nullptr, 'u'},
                           {"alias", required_argument, nullptr, O_ALIAS},
                           {"methods", required_argument, nullptr, O_METHODS},
                           {"rank-on", no_argument, nullptr, O_RANK_ON},
                           {"kestrel", no_argument, nullptr, O_KESTREL},
                           {"need-ffff", no_argument, nullptr, O_NEED_FFFF},
                           {"ssl-error", required_argument, nullptr, O_SSL_ERROR},
                           {"form", required_argument, nullptr, O_FORM},
                           {"client-ip", required_argument, nullptr, O_CLIENT_IP},
                           {"client-ip6", required_argument, nullptr, O_CLIENT_IP6},
                           {"include", required_argument, nullptr, O_INCLUDE},
                           {"exclude", required_argument, nullptr, O_EXCLUDE},
                           {"full-tunnel", no_argument, nullptr, O_FULL},
                           {"dns", required_argument, nullptr, O_DNS},
                           {"search", required_argument, nullptr, O_SEARCH},
                           {"hostmap", required_argument, nullptr, O_HOSTMAP},
                           {"keepalive", required_argument, nullptr, O_KEEPALIVE},
                           {"speed-tunnel", no_argument, nullptr, O_SPEED},
                           {"tun", required_argument, nullptr, O_TUN},
                           {"tun-addr", required_argument, nullptr, O_TUN_ADDR},
                           {"echo", no_argument, nullptr, O_ECHO},
                           {"webapps", no_argument, nullptr, O_WEBAPPS},
                           {"wg", required_argument, nullptr, O_WG},
                           {"wg-port", required_argument, nullptr, O_WG_PORT},
                           {"wg-addr", required_argument, nullptr, O_WG_ADDR},
                           {"wg-refuse", required_argument, nullptr, O_WG_REFUSE},
                           {"control", required_argument, nullptr, O_CONTROL},
                           {"silent", no_argument, nullptr, O_SILENT},
                           {"no-keepalive-reply", no_argument, nullptr, O_NO_KA},
                           {"refuse-connect", required_argument, nullptr, O_REF_CONN},
                           {"refuse-login", required_argument, nullptr, O_REF_LOGIN},
                           {"refuse-tunnel", required_argument, nullptr, O_REF_TUN},
                           {"refuse-kind", required_argument, nullptr, O_REF_KIND},
                           {"malformed", required_argument, nullptr, O_MALFORMED},
                           {"delay", required_argument, nullptr, O_DELAY},
                           {"kill-after", required_argument, nullptr, O_KILL_AFTER},
                           {"kill-reason", required_argument, nullptr, O_KILL_REASON},
                           {"close-after", required_argument, nullptr, O_CLOSE_AFTER},
                           {"speed-core-id", required_argument, nullptr, O_CORE_ID},
                           {"tun-addr6", required_argument, nullptr, O_TUN_ADDR6},
                           {"speed-dtls", no_argument, nullptr, O_SPEED_DTLS},
                           {"dtls-answer", required_argument, nullptr, O_DTLS_ANSWER},
                           {"speed-answer", required_argument, nullptr, O_SPEED_ANSWER},
                           {"speed-other-addr", required_argument, nullptr, O_SPEED_OTHER},
                           {"speed-silent", no_argument, nullptr, O_SPEED_SILENT},
                           {"refuse-dtls", no_argument, nullptr, O_REFUSE_DTLS},
                           {"config", required_argument, nullptr, 'c'},
                           {"verbose", no_argument, nullptr, 'v'},
                           {"quiet", no_argument, nullptr, 'q'},
                           {"help", no_argument, nullptr, 'h'},
                           {nullptr, 0, nullptr, 0}};

// How one option was taken.
enum class Parsed { Ok, Bad, NotMine };

// The first use of a repeatable option replaces the defaults (or the
// configuration file's list); later uses add to it.
struct Replaced {
  // One flag per repeatable list. A flag is set on that option's first use, so only the first use
  // clears what the defaults or the configuration file put there.
  bool users = false, methods = false, include = false, dns = false, search = false, hostmap = false;
};

// Prints the complaint on stderr. Its Bad result makes parse_options exit with status 2.
Parsed bad(const char* what, const char* v) {
  fprintf(stderr, "gwsim: bad %s: %s (see --help)\n", what, v ? v : "");
  return Parsed::Bad;
}

// Listener and TLS options.
Parsed apply_listener_option(int opt, const char* arg, GwConfig& cfg, Replaced& /*given*/) {
  switch (opt) {
    case 'l':
      cfg.listen_addr = arg;
      break;
    case 'p':
      // 0 is accepted and means any free port.
      if (!to_int(arg, 0, 65535, cfg.port)) return bad("port", arg);
      break;
    case O_TLS:
      if (!strcmp(arg, "1.2")) cfg.tls = TlsMode::V12;
      else if (!strcmp(arg, "1.0")) cfg.tls = TlsMode::V10;
      else if (!strcmp(arg, "any")) cfg.tls = TlsMode::Any;
      else return bad("--tls", arg);
      break;
    case O_CERT:
      cfg.cert_file = arg;
      break;
    case O_KEY:
      cfg.key_file = arg;
      break;
    case O_WRITE_CERT:
      cfg.write_cert_file = arg;
      break;
    case O_CLIENT_CERT:
      cfg.request_client_cert = true;
      break;
    case O_CLIENT_CA:
      // Naming a CA also turns on the certificate request, so --client-ca alone is enough.
      cfg.request_client_cert = true;
      cfg.client_ca_file = arg;
      break;
    default:
      return Parsed::NotMine;
  }
  return Parsed::Ok;
}

// Site and login options.
Parsed apply_site_option(int opt, const char* arg, GwConfig& cfg, Replaced& given) {
  switch (opt) {
    case 'u': {
      const char* colon = strchr(arg, ':');
      // Splits at the first colon, so the password may itself contain colons. An empty name is
      // refused, an empty password is not: "bob:" gives user bob with an empty password.
      if (!colon || colon == arg) return bad("--user (NAME:PASSWORD)", arg);
      if (!given.users) cfg.users.clear();
      given.users = true;
      // The name is the text before the colon; the password is everything after it.
      cfg.users.push_back({std::string(arg, std::size_t(colon - arg)), colon + 1, ""});
      break;
    }
    case O_ALIAS:
      cfg.alias = arg;
      break;
    case O_METHODS: {
      if (!given.methods) cfg.methods.clear();
      given.methods = true;
      std::string_view s = arg;
      // Walks the comma list. Empty names are skipped, so "a,,b" gives two methods, a and b, and a
      // lone "," leaves an empty method list.
      while (!s.empty()) {
        auto comma = s.find(',');
        std::string name(s.substr(0, comma));
        s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
        if (name.empty()) continue;
        AaaMethod m;
        // Every display and server field of the method gets the same name.
        m.name = m.method_disp = m.authserver = m.server_disp = name;
        cfg.methods.push_back(m);
      }
      break;
    }
    case O_RANK_ON:
      cfg.rank_on = true;
      break;
    case O_KESTREL:
      cfg.kestrel = true;
      break;
    case O_NEED_FFFF:
      cfg.need_ffff = true;
      break;
    case O_SSL_ERROR:
      // Only 1 to 999 is checked here, wider than the 901-906 the help text names.
      if (!to_int(arg, 1, 999, cfg.ssl_error_code)) return bad("--ssl-error", arg);
      break;
    default:
      return Parsed::NotMine;
  }
  return Parsed::Ok;
}

// Tunnel options: the configuration the exchange sends, the TUN device.
Parsed apply_tunnel_option(int opt, const char* arg, GwConfig& cfg, Replaced& given) {
  TunnelConfig& t = cfg.tunnel;
  switch (opt) {
    case O_FORM:
      if (!strcmp(arg, "packed")) cfg.form = BodyForm::Packed;
      else if (!strcmp(arg, "json")) cfg.form = BodyForm::Json;
      else return bad("--form", arg);
      break;
    case O_CLIENT_IP:
      if (!parse_net4(arg, t.client_ipv4, t.client_ipv4_mask)) return bad("--client-ip", arg);
      break;
    case O_CLIENT_IP6: {
      std::string err;
      // Wraps the argument in a one-field JSON document and feeds it to the configuration-file
      // loader, so the command line and the file parse addresses the same way.
      std::string js = std::string("{\"tunnel\":{\"client_ipv6\":\"") + arg + "\"}}";
      // An argument containing a double quote would break out of the JSON string, so it is refused
      // before parsing.
      if (strchr(arg, '"') || !load_config_text(js, cfg, err)) return bad("--client-ip6", arg);
      break;
    }
    case O_INCLUDE:
    case O_EXCLUDE: {
      // Only --include resets the list on first use; exclusions always add to whatever is already
      // there.
      bool inc = opt == O_INCLUDE;
      if (inc && !given.include) {
        t.include4.clear();
        t.include6.clear();
        given.include = true;
      }
      std::string err;
      GwConfig tmp;
      std::string js = std::string("{\"tunnel\":{\"include\":[\"") + arg + "\"]}}";
      // Both forms parse through a scratch configuration under the "include" key. The IPv4 and
      // IPv6 results are then appended to either the include or the exclude lists of the real
      // configuration.
      if (strchr(arg, '"') || !load_config_text(js, tmp, err)) return bad(inc ? "--include" : "--exclude", arg);
      auto& n4 = inc ? t.include4 : t.exclude4;
      auto& n6 = inc ? t.include6 : t.exclude6;
      n4.insert(n4.end(), tmp.tunnel.include4.begin(), tmp.tunnel.include4.end());
      n6.insert(n6.end(), tmp.tunnel.include6.begin(), tmp.tunnel.include6.end());
      break;
    }
    case O_FULL:
      // Bit 0 of the resource group flag is what selects full tunnelling; any other bits are left
      // as they were.
      t.resource_group_flag |= 1;
      break;
    case O_DNS: {
      if (!given.dns) {
        t.dns4.clear();
        t.dns6.clear();
        given.dns = true;
      }
      std::uint32_t a;
      // Any text containing a colon is kept as an IPv6 string without parsing. Anything else must
      // be an IPv4 address.
      if (strchr(arg, ':')) t.dns6.push_back(arg);
      else if (parse_ipv4(arg, a)) t.dns4.push_back(a);
      else return bad("--dns", arg);
      break;
    }
    case O_SEARCH:
      if (!given.search) t.search_domains.clear();
      given.search = true;
      t.search_domains.push_back(arg);
      break;
    case O_HOSTMAP: {
      if (!given.hostmap) {
        t.hostmap4.clear();
        t.hostmap6.clear();
        given.hostmap = true;
      }
      const char* eq = strchr(arg, '=');
      if (!eq || eq == arg) return bad("--hostmap (NAME=ADDR)", arg);
      std::string name(arg, std::size_t(eq - arg));
      std::uint32_t a;
      if (strchr(eq + 1, ':')) t.hostmap6.push_back({name, eq + 1});
      else if (parse_ipv4(eq + 1, a)) t.hostmap4.push_back({name, a});
      else return bad("--hostmap address", eq + 1);
      break;
    }
    case O_KEEPALIVE:
      // Negative intervals are accepted, within ±100000.
      if (!to_int(arg, -100000, 100000, t.keepalive_interval)) return bad("--keepalive", arg);
      break;
    case O_SPEED:
      t.allow_speed_tunnel = 1;
      break;
    case O_TUN:
      cfg.tun_name = arg;
      break;
    case O_TUN_ADDR: {
      std::uint32_t mask;
      if (!parse_net4(arg, cfg.tun_addr, mask)) return bad("--tun-addr", arg);
      // The prefix length is the number of set bits in the mask: /24 gives 0xFFFFFF00, which has
      // 24.
      cfg.tun_prefix = __builtin_popcount(mask);
      break;
    }
    case O_TUN_ADDR6: {
      std::string err;
      std::string js = std::string("{\"tun_addr6\":\"") + arg + "\"}";
      if (strchr(arg, '"') || !load_config_text(js, cfg, err)) return bad("--tun-addr6", arg);
      break;
    }
    case O_ECHO:
      cfg.echo = true;
      break;
    case O_WEBAPPS:
      cfg.webapps.enabled = true;
      cfg.portal.enabled = true;
      break;
    case O_WG:
      cfg.wg_name = arg;
      break;
    case O_WG_REFUSE:
      // Seeds the WireGuard refusal counter that handle_wg_request counts down.
      if (!to_int(arg, 0, 1000000, cfg.faults.refuse_wg)) return bad("--wg-refuse", arg);
      break;
    case O_WG_PORT:
      if (!to_int(arg, 1, 65535, cfg.wg_port)) return bad("--wg-port", arg);
      break;
    case O_WG_ADDR: {
      std::uint32_t mask;
      if (!parse_net4(arg, cfg.wg_addr, mask)) return bad("--wg-addr", arg);
      cfg.wg_prefix = __builtin_popcount(mask);
      break;
    }
    case O_CORE_ID:
      if (!to_int(arg, 0, 255, cfg.speed_core_id)) return bad("--speed-core-id", arg);
      break;
    case O_SPEED_DTLS:
      cfg.speed_dtls = true;
      break;
    case O_DTLS_ANSWER:
      // Answers longer than 200 characters are refused.
      if (strlen(arg) > 200) return bad("--dtls-answer", arg);
      cfg.dtls_answer = arg;
      break;
    default:
      return Parsed::NotMine;
  }
  return Parsed::Ok;
}

// Fault options and the control socket.
Parsed apply_fault_option(int opt, const char* arg, GwConfig& cfg, Replaced& /*given*/) {
  switch (opt) {
    case O_CONTROL:
      if (!to_int(arg, 0, 65535, cfg.control_port)) return bad("--control", arg);
      break;
    case O_SILENT:
      cfg.faults.silent = true;
      break;
    case O_NO_KA:
      cfg.faults.no_keepalive_reply = true;
      break;
    case O_REF_CONN:
      if (!to_int(arg, 0, 1000000, cfg.faults.refuse_connect)) return bad("--refuse-connect", arg);
      break;
    case O_REF_LOGIN:
      if (!to_int(arg, 0, 1000000, cfg.faults.refuse_login)) return bad("--refuse-login", arg);
      break;
    case O_REF_TUN:
      if (!to_int(arg, 0, 1000000, cfg.faults.refuse_tunnel)) return bad("--refuse-tunnel", arg);
      break;
    case O_REF_KIND:
      if (!strcmp(arg, "302")) cfg.faults.refuse_kind = RefuseKind::Redirect302;
      else if (!strcmp(arg, "404")) cfg.faults.refuse_kind = RefuseKind::NotFound404;
      else if (!strcmp(arg, "close")) cfg.faults.refuse_kind = RefuseKind::Close;
      else return bad("--refuse-kind", arg);
      break;
    case O_MALFORMED:
      if (!parse_malformed(arg, cfg.faults.malformed)) return bad("--malformed", arg);
      break;
    case O_DELAY:
      if (!to_int(arg, 0, 600000, cfg.faults.delay_ms)) return bad("--delay", arg);
      break;
    case O_KILL_AFTER:
      if (!to_int(arg, 0, 1000000, cfg.faults.kill_after_s)) return bad("--kill-after", arg);
      break;
    case O_KILL_REASON:
      if (!to_int(arg, 0, INT32_MAX, cfg.faults.kill_reason)) return bad("--kill-reason", arg);
      break;
    case O_CLOSE_AFTER:
      if (!to_int(arg, 0, 1000000, cfg.faults.close_after_s)) return bad("--close-after", arg);
      break;
    case O_SPEED_ANSWER:
      if (!strcmp(arg, "ok")) cfg.faults.speed_answer = SpeedAnswer::Ok;
      else if (!strcmp(arg, "none")) cfg.faults.speed_answer = SpeedAnswer::None;
      else if (!strcmp(arg, "bad")) cfg.faults.speed_answer = SpeedAnswer::Bad;
      else if (!strcmp(arg, "other")) cfg.faults.speed_answer = SpeedAnswer::Other;
      else return bad("--speed-answer", arg);
      break;
    case O_SPEED_OTHER: {
      std::uint32_t a;
      // Checked as an IPv4 address but stored as the text given.
      if (!parse_ipv4(arg, a)) return bad("--speed-other-addr", arg);
      cfg.speed_other_addr = arg;
      break;
    }
    case O_SPEED_SILENT:
      cfg.faults.speed_silent = true;
      break;
    case O_REFUSE_DTLS:
      cfg.faults.refuse_dtls = true;
      break;
    default:
      return Parsed::NotMine;
  }
  return Parsed::Ok;
}

// The configuration file first, so that options override it. 0, or the
// exit status.
int load_config_files(int argc, char** argv, GwConfig& cfg) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string path;
    // The space-separated form takes the next argument as the path; the "--config=" form takes the
    // text after the 9-character prefix.
    if ((a == "-c" || a == "--config") && i + 1 < argc) path = argv[i + 1];
    else if (a.rfind("--config=", 0) == 0) path = a.substr(9);
    if (!path.empty()) {
      std::string err;
      if (!load_config_file(path, cfg, err)) {
        fprintf(stderr, "gwsim: %s: %s\n", path.c_str(), err.c_str());
        return 2;
      }
    }
  }
  return 0;
}

// The command line over cfg. -1 to go on and serve, else the exit status.
int parse_options(int argc, char** argv, GwConfig& cfg) {
  Replaced given;
  int ch;
  while ((ch = getopt_long(argc, argv, "l:p:u:c:vqh", kOptions, nullptr)) != -1) {
    Parsed p = Parsed::NotMine;
    // Each option goes to the option groups in turn; the first group that does not answer NotMine
    // decides the result.
    for (auto apply : {apply_listener_option, apply_site_option, apply_tunnel_option, apply_fault_option}) {
      p = apply(ch, optarg, cfg, given);
      if (p != Parsed::NotMine) break;
    }
    if (p == Parsed::Bad) return 2;
    if (p == Parsed::Ok) continue;
    switch (ch) {
      case 'c':
        // The file was already loaded by load_config_files; here only its argument is consumed.
        break;  // read above
      case 'v':
        g_log_level = 2;
        break;
      case 'q':
        g_log_level = 0;
        break;
      case 'h':
        usage(stdout);
        return 0;
      // Includes the '?' that getopt_long returns for an unknown option or a missing argument;
      // getopt_long has already printed its own message.
      default:
        usage(stderr);
        return 2;
    }
  }
  // Any argument getopt_long did not consume as an option or option argument is an error.
  if (optind < argc) {
    fprintf(stderr, "gwsim: unexpected argument %s (see --help)\n", argv[optind]);
    return 2;
  }
  return -1;
}

void install_signal_handlers() {
  // sa_flags stays zero, so there is no SA_RESTART and pause() returns when SIGINT or SIGTERM
  // arrives.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, a write to a peer that has closed its connection fails with EPIPE
  // instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
}

// Serves until SIGINT or SIGTERM. The exit status.
int run(const GwConfig& cfg) {
  // A startup failure exits with status 1, unlike the usage errors, which exit with 2.
  GwServer server(cfg);
  std::string err;
  if (!server.start(err)) {
    fprintf(stderr, "gwsim: %s\n", err.c_str());
    return 1;
  }
  while (!g_stop) pause();
  // pause() returns after any handled signal. The loop sleeps again until one of the two stop
  // signals has set g_stop.
  GWLOG("signal received, stopping");
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Order of precedence: built-in defaults, then configuration files, then the other command-line
  // options.
  GwConfig cfg = default_config();
  if (int rc = load_config_files(argc, argv, cfg)) return rc;
  // rc >= 0 means exit now: 0 after --help, 2 on error. -1 means go on and serve.
  if (int rc = parse_options(argc, argv, cfg); rc >= 0) return rc;
  // Handlers are installed only after parsing, so --help and option errors exit without them.
  install_signal_handlers();
  return run(cfg);
}
