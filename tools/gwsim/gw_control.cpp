// The control language (status, faults, kills) and its socket.
#include "gw_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <sstream>
#include <vector>

#include "gw_conn.h"
#include "gw_log.h"
#include "text_util.h"

namespace gwsim {

// Splits the line into words and answers with one line that begins "ok" or "error". Words are
// split on single spaces only, and the empty words that repeated spaces leave are dropped, so
// "silent  on" gives the words "silent" and "on". When a command's own argument test fails, the
// chain falls through to the final generic error, except where a branch returns its own error
// text.
std::string GwServer::command(std::string_view line) {
  line = velmora::trim(line);
  std::vector<std::string_view> w;
  while (!line.empty()) {
    auto sp = line.find(' ');
    if (sp != 0) w.push_back(line.substr(0, sp));
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  if (w.empty()) return "error empty command";
  // Parses word i as an integer in [lo, hi] and writes out only on success. A missing word or a
  // value out of range gives false; for example "delay 700000" falls through to the generic error
  // because its limit is 600000.
  auto num = [&](std::size_t i, std::int64_t lo, std::int64_t hi, int& out) {
    std::int64_t v;
    if (i >= w.size() || !velmora::parse_int(w[i], lo, hi, v)) return false;
    out = int(v);
    return true;
  };
  // Accepts exactly "on" or "off" as the second word. Any other spelling, or no second word,
  // leaves out unchanged and fails the command's test.
  auto onoff = [&](bool& out) {
    if (w.size() < 2) return false;
    if (w[1] == "on") out = true;
    else if (w[1] == "off") out = false;
    else return false;
    return true;
  };
  std::string_view cmd = w[0];
  bool b;
  int n, m;
  if (cmd == "help") {
    return "ok commands: status | silent on|off | keepalive-reply on|off | kill [REASON] | close | "
           "refuse-connect N | refuse-login N [MSGID] | refuse-tunnel N [302|404|close] | "
           "malformed none|netpool|type|json|truncate | delay MS | form packed|json | verbose on|off | "
           "wg-refuse N | speed-answer ok|none|bad|other | speed-silent on|off | refuse-dtls on|off | speed-close "
           "| "
           "l4 timeout|invalid|killed|unknown|too-long|stray-data|stray-ready";
  }
  // Takes one snapshot from stats() and prints every counter as key=value pairs on a single reply
  // line.
  if (cmd == "status") {
    GwStats s = stats();
    std::ostringstream o;
    o << "ok connections=" << s.connections << " logins=" << s.logins_ok << " failed_logins=" << s.logins_failed
      << " logouts=" << s.logouts << " tunnel_requests=" << s.tunnel_requests << " tunnels=" << s.tunnels_up
      << " active=" << s.tunnels_active << " keepalives=" << s.keepalives << " kills=" << s.kills_sent
      << " packets_in=" << s.packets_in << " packets_out=" << s.packets_out << " dropped=" << s.packets_dropped
      << " postlogin=" << s.postlogin_requests << " tcs=" << s.tcs_channels << " resolves=" << s.tcs_resolves
      << " speed_opened=" << s.speed_opened << " speed_packets_in=" << s.speed_packets_in
      << " speed_packets_out=" << s.speed_packets_out << " speed_keepalives=" << s.speed_keepalives
      << " speed_dropped=" << s.speed_dropped << " switches=" << s.switches << " l4_sessions=" << s.l4_sessions
      << " l4_flows=" << s.l4_flows << " l4_keepalives=" << s.l4_keepalives << " l4_bytes_in=" << s.l4_bytes_in
      << " l4_bytes_out=" << s.l4_bytes_out;
    return o.str();
  }
  if (cmd == "wg-refuse" && num(1, 0, 1000000, n)) {
    refuse_wg(n);
    GWLOG("control: refuse the next %d wireguard connects", n);
    return "ok";
  }
  // The name is looked up in a fixed table. An unknown name gets its own error here instead of the
  // generic one, because this branch only needs a second word to be present.
  if (cmd == "speed-answer" && w.size() >= 2) {
    static const std::pair<std::string_view, SpeedAnswer> kinds[] = {{"ok", SpeedAnswer::Ok},
                                                                     {"none", SpeedAnswer::None},
                                                                     {"bad", SpeedAnswer::Bad},
                                                                     {"other", SpeedAnswer::Other}};
    for (const auto& [name, kind] : kinds) {
      if (w[1] != name) continue;
      set_speed_answer(kind);
      GWLOG("control: speed tunnel open requests answered: %s", std::string(name).c_str());
      return "ok";
    }
    return "error unknown speed answer";
  }
  if (cmd == "speed-silent" && onoff(b)) {
    set_speed_silent(b);
    GWLOG("control: speed tunnel silent %s", b ? "on" : "off");
    return "ok";
  }
  if (cmd == "refuse-dtls" && onoff(b)) {
    set_refuse_dtls(b);
    GWLOG("control: DTLS handshakes %s", b ? "refused" : "accepted");
    return "ok";
  }
  // The reply carries how many L4 sessions l4_inject reached, so "ok 0" means no session took the
  // frame.
  if (cmd == "l4" && w.size() >= 2) {
    static const std::pair<std::string_view, L4Inject> kinds[] = {
        {"timeout", L4Inject::Timeout},       {"invalid", L4Inject::Invalid},  {"killed", L4Inject::Killed},
        {"unknown", L4Inject::Unknown},       {"too-long", L4Inject::TooLong}, {"stray-data", L4Inject::StrayData},
        {"stray-ready", L4Inject::StrayReady}};
    for (const auto& [name, kind] : kinds) {
      if (w[1] != name) continue;
      int k = l4_inject(kind);
      GWLOG("control: L4 frame \"%s\" on %d session(s)", std::string(name).c_str(), k);
      return "ok " + std::to_string(k);
    }
    return "error l4 timeout|invalid|killed|unknown|too-long|stray-data|stray-ready";
  }
  // Takes no argument; the reply counts the speed tunnels that close_speed_tunnels closed.
  if (cmd == "speed-close") return "ok " + std::to_string(close_speed_tunnels());
  if (cmd == "silent" && onoff(b)) {
    set_silent(b);
    GWLOG("control: silent %s", b ? "on" : "off");
    return "ok";
  }
  if (cmd == "keepalive-reply" && onoff(b)) {
    set_keepalive_reply(b);
    GWLOG("control: keep-alive answers %s", b ? "on" : "off");
    return "ok";
  }
  // Changes only the global log level (2 verbose, 1 normal), not the fault settings.
  if (cmd == "verbose" && onoff(b)) {
    g_log_level = b ? 2 : 1;
    return "ok";
  }
  // The reason defaults to 8, the same default as FaultConfig::kill_reason. A reason that is given
  // but does not parse returns an error here instead of falling through to the generic one.
  if (cmd == "kill") {
    n = 8;
    if (w.size() > 1 && !num(1, 0, INT32_MAX, n)) return "error kill REASON";
    int k = kill_tunnels(n);
    GWLOG("control: kill reason %d on %d tunnel(s)", n, k);
    return "ok " + std::to_string(k);
  }
  if (cmd == "close") {
    int k = close_tunnels();
    GWLOG("control: abrupt close of %d tunnel(s)", k);
    return "ok " + std::to_string(k);
  }
  if (cmd == "refuse-connect" && num(1, 0, 1000000, n)) {
    refuse_connects(n);
    GWLOG("control: refusing the next %d connection(s)", n);
    return "ok";
  }
  // The optional message id is limited to 0..100000. Message id 0 is the wrong-password refusal
  // described in FaultConfig.
  if (cmd == "refuse-login" && num(1, 0, 1000000, n)) {
    m = 0;
    if (w.size() > 2 && !num(2, 0, 100000, m)) return "error refuse-login N [MSGID]";
    refuse_logins(n, m);
    GWLOG("control: refusing the next %d login(s)", n);
    return "ok";
  }
  // The kind defaults to a 302 redirect; "302" may also be written explicitly, while any third
  // word other than 302, 404 or close is refused.
  if (cmd == "refuse-tunnel" && num(1, 0, 1000000, n)) {
    RefuseKind k = RefuseKind::Redirect302;
    if (w.size() > 2) {
      if (w[2] == "404") k = RefuseKind::NotFound404;
      else if (w[2] == "close") k = RefuseKind::Close;
      else if (w[2] != "302") return "error refuse-tunnel N [302|404|close]";
    }
    refuse_tunnels(n, k);
    GWLOG("control: refusing the next %d tunnel request(s)", n);
    return "ok";
  }
  if (cmd == "malformed" && w.size() > 1) {
    Malformed mm;
    if (!parse_malformed(w[1], mm)) return "error malformed none|netpool|type|json|truncate";
    set_malformed(mm);
    GWLOG("control: malformed configuration %.*s", int(w[1].size()), w[1].data());
    return "ok";
  }
  if (cmd == "delay" && num(1, 0, 600000, n)) {
    set_delay_ms(n);
    GWLOG("control: answers delayed by %d ms", n);
    return "ok";
  }
  if (cmd == "form" && w.size() > 1 && (w[1] == "packed" || w[1] == "json")) {
    set_form(w[1] == "json" ? BodyForm::Json : BodyForm::Packed);
    GWLOG("control: %s configuration bodies", w[1] == "json" ? "JSON" : "packed");
    return "ok";
  }
  return "error unknown command or bad argument (try help)";
}

// Serves one control client at a time: while a client is connected, the next one waits in the
// listen backlog. Polling with a one-second timeout, together with stop_fd_, makes the loop
// recheck stopping_ even when nobody connects.
void GwServer::control_loop() {
  while (!stopping_) {
    pollfd p[2] = {{control_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    int r = poll(p, 2, 1000);
    if (stopping_) break;
    // A timeout, a poll error, or a wake-up from stop_fd_ alone brings the loop back to its
    // stopping_ test without accepting anything.
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    UniqueFd fd(accept4(control_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    std::string in;
    char tmp[512];
    auto idle_until = Clock::now() + std::chrono::seconds(30);
    while (!stopping_ && Clock::now() < idle_until) {
      pollfd q[2] = {{fd.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      // POLLHUP counts as readable so that a client that hung up is read, gets 0 bytes and ends
      // the session.
      if (poll(q, 2, 200) <= 0 || !(q[0].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fd.get(), tmp, sizeof tmp);
      if (n <= 0) break;
      in.append(tmp, std::size_t(n));
      // Buffered bytes that no newline has consumed are limited: once a partial line plus the new
      // read passes 4096 bytes, the client is dropped.
      if (in.size() > 4096) break;
      std::size_t nl;
      while ((nl = in.find('\n')) != std::string::npos) {
        // Each complete line is executed and answered in turn, so several commands sent in one
        // write get one reply line each, in order.
        std::string reply = command(std::string_view(in).substr(0, nl)) + "\n";
        in.erase(0, nl + 1);
        if (write(fd.get(), reply.data(), reply.size()) < 0) break;
      }
      // The 30-second idle limit restarts after every read that brought data.
      idle_until = Clock::now() + std::chrono::seconds(30);
    }
  }
}

}  // namespace gwsim
