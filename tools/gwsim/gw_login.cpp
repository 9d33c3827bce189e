// The HTTP side: login pages, sessions and cookies, logout, and the routing
// of requests.
#include "gw_server.h"

#include <openssl/rand.h>

#include <cstring>
#include <sstream>

#include "gw_conn.h"
#include "gw_log.h"
#include "gw_text.h"

namespace gwsim {

// Redirect links use the request's Host header only when it is 1 to 255 characters, each a letter,
// a digit or one of ".-:[]". That covers names, IPv4 and bracketed IPv6 with a port. A missing,
// over-long or otherwise odd header falls back to the configured server name, so no other header
// text reaches a Location line.
std::string GwServer::host_for_links(const HttpRequest& req) const {
  std::string_view h = req.header("Host");
  if (h.empty() || h.size() > 255) return cfg_.server_name;
  for (char ch : h)
    if (!std::isalnum(static_cast<unsigned char>(ch)) &&
        std::string_view(".-:[]").find(ch) == std::string_view::npos)
      return cfg_.server_name;
  return std::string(h);
}

// Draws 24 random bytes and hex-encodes the first 12 as the cookie. With the session part, a '+'
// and the hex of the other 12 follow. If RAND_bytes fails, a process-wide counter is copied over
// the first bytes so that successive cookies still differ in their first part.
std::string GwServer::new_cookie(bool with_session_part) {
  unsigned char r[24];
  if (RAND_bytes(r, sizeof r) != 1) {
    static std::atomic<unsigned> counter{0};
    unsigned v = ++counter;
    std::memcpy(r, &v, sizeof v);
  }
  std::string s = hex(r, 12);
  if (with_session_part) s += "+" + hex(r + 12, 12);
  return s;
}

// Tries each VOsession value in the Cookie header in order and returns the first that names a
// known session, whether valid or ended. The lock is released on return, and the pointer refers
// into sessions_. cookie_out receives the matching value and is left untouched when nothing
// matches.
const GwServer::Session* GwServer::find_session(const HttpRequest& req, std::string* cookie_out) {
  std::lock_guard<std::mutex> lk(sessions_mu_);
  for (const auto& v : cookie_values(req.header("Cookie"), "VOsession")) {
    auto it = sessions_.find(v);
    if (it != sessions_.end()) {
      if (cookie_out) *cookie_out = v;
      return &it->second;
    }
  }
  return nullptr;
}

// Builds the settings script the login page reads: fixed _VO_ variables, the rank flag from the
// config, the config's extra variables, and then _VO_aaa_method as an array of method objects,
// each with its multisteps list.
std::string GwServer::login_script() const {
  std::ostringstream s;
  s << "// gwsim virtual site login settings\n";
  auto var = [&](const char* name, const std::string& value) { s << "var " << name << " = " << value << ";\n"; };
  var("_VO_hardwareid_on", "\"false\"");
  var("_VO_vl_hardwareid_type", "0");
  var("_VO_clientsecurity_on", "\"false\"");
  var("_VO_aaa_rank_on", cfg_.rank_on ? "\"true\"" : "\"false\"");
  var("_VO_vl_senddevid", "0");
  var("_VO_vl_flag", "0");
  var("_VO_aaa_rank_method_idx", "0");
  var("_VO_aaa_defmethod_idx", "0");
  var("_VO_msg_id", "0");
  var("_VO_str_errormsg_login", "\"\"");
  var("_VO_favorite_name", "\"gwsim\"");
  var("_VO_vl_client_certverify", "0");
  var("_VO_str_portal_language", "\"en\"");
  var("_VO_vl_client_updateoem", "0");
  // Extra values go out exactly as configured, without js_quote, so each must already be a
  // JavaScript expression, such as a quoted string.
  for (const auto& [k, v] : cfg_.extra_vars) var(k.c_str(), v);
  // Each object ends with a quoted text or a list, so an unquoted number is
  // always followed by a comma.
  s << "var _VO_aaa_method = [";
  for (std::size_t i = 0; i < cfg_.methods.size(); ++i) {
    const AaaMethod& m = cfg_.methods[i];
    if (i) s << ",";
    s << "{\"authtype\":" << m.authtype << ",\"authaction\":" << m.authaction << ",\"name\":" << js_quote(m.name)
      << ",\"method_disp\":" << js_quote(m.method_disp) << ",\"authserver\":" << js_quote(m.authserver)
      << ",\"server_disp\":" << js_quote(m.server_disp) << ",\"cert_id_type\":" << js_quote(m.cert_id_type)
      << ",\"cert_id_value\":" << js_quote(m.cert_id_value) << ",\"multisteps\":[";
    for (std::size_t j = 0; j < m.steps.size(); ++j) {
      const AaaStep& st = m.steps[j];
      if (j) s << ",";
      s << "{\"authtype\":" << st.authtype << ",\"action\":" << st.action
        << ",\"authserver\":" << js_quote(st.authserver) << ",\"server_disp\":" << js_quote(st.server_disp) << "}";
    }
    s << "]}";
  }
  s << "];\n";
  return s.str();
}

// An HTML page carrying "ErrorCode: N" in place of the script. It is used for the configured code
// and for code 90 on the welcome script.
static std::string ssl_error_page(int code) {
  return "<HTML><HEAD><TITLE>SSL Error pages</TITLE></HEAD><BODY><H1>SSL Error</H1><p>ErrorCode: " +
         std::to_string(code) + "</p></BODY></HTML>\n";
}

// Routes one request. The checks run in the order below and the first match answers. Returning
// false sends nothing more and ends the connection, as in the Kestrel case. tunnel is set only by
// the /vpntunnel branch.
bool GwServer::handle_request(Conn& c, const HttpRequest& req, bool& tunnel) {
  std::string path(req.path());
  GWLOG("%s: %s %s", c.peer.c_str(), req.method.c_str(), printable(req.target).c_str());
  // Exact match with kBase plus the suffix, so longer paths such as kBase + "/login/x" do not
  // match.
  auto under = [&](std::string_view rest) { return path == std::string(kBase) + std::string(rest); };

  if (req.method != "GET" && req.method != "POST") {
    answer(c, http_answer("405 Method Not Allowed", {"Allow: GET, POST"}, "method not allowed\n", "text/plain"));
    return true;
  }
  if (handle_grid(c, req, path)) return true;
  // A GET or POST of "/alias" hands out a cookie with no session part and no sessions_ entry, then
  // redirects to the login page on the same host.
  if (!cfg_.alias.empty() && path == "/" + cfg_.alias) {
    std::string pre = new_cookie(false);
    GWLOG("%s: site alias page, redirect to the login page", c.peer.c_str());
    answer(c, http_answer("302 Found",
                          {"Location: https://" + host_for_links(req) + std::string(kBase) + "/login",
                           "Set-Cookie: VOsession=" + pre + "; path=/; secure"},
                          ""));
    return true;
  }
  if (under("/vo_login.js")) {
    // Kestrel mode writes nothing and returns false.
    if (cfg_.kestrel) {
      GWLOG("%s: closing on vo_login.js (Kestrel behaviour)", c.peer.c_str());
      return false;
    }
    if (cfg_.ssl_error_code) {
      GWLOG("%s: answering with SSL error page %d", c.peer.c_str(), cfg_.ssl_error_code);
      answer(c, http_answer("200 OK", {}, ssl_error_page(cfg_.ssl_error_code)));
      return true;
    }
    answer(c, http_answer("200 OK", {"Cache-Control: no-cache"}, login_script(), "application/javascript"));
    return true;
  }
  if (under("/vo_welcome.js")) {
    // With need_ffff set, the welcome script is served only when this connection's hello carried
    // the marker. Otherwise the client gets error page 90 with status 200.
    if (cfg_.need_ffff && !c.marker_hello) {
      GWLOG("%s: no marker hello on this connection: ErrorCode 90", c.peer.c_str());
      answer(c, http_answer("200 OK", {}, ssl_error_page(90)));
    } else {
      answer(c, http_answer("200 OK", {}, welcome_script(), "application/javascript"));
    }
    return true;
  }
  // Only a GET of /register is the script. A POST of /register falls through to the login branch,
  // where handle_login passes registering as true because the path ends in /register.
  if (under("/register") && req.method == "GET") {
    // The registration page is a login script of its own.
    answer(c, http_answer("200 OK", {"Cache-Control: no-cache"}, login_script(), "application/javascript"));
    return true;
  }
  if (under("/app_login") && req.method == "POST") {
    handle_app_login(c, req);
    return true;
  }
  // Follow-up pages are tried before the login form, after the scripts and the device-id login.
  if (handle_page(c, req, path)) return true;
  if (under("/login") || under("/register")) {
    if (req.method == "POST") {
      handle_login(c, req);
    } else {
      answer(c,
             http_answer("200 OK", {},
                         "<html><head><title>gwsim login</title></head><body><form method=\"post\">"
                         "<input name=\"uname\"><input name=\"pwd\" type=\"password\"></form></body></html>\n"));
    }
    return true;
  }
  if (under("/welcome")) {
    // A session that is still pending on follow-up pages has valid false, as does one that was
    // logged out, so both are sent back to the login page.
    const Session* s = find_session(req, nullptr);
    if (!s || !s->valid) {
      answer(c, http_answer("302 Found",
                            {"Location: https://" + host_for_links(req) + std::string(kBase) + "/login"}, ""));
    } else {
      answer(c, http_answer("200 OK", {},
                            "<html><head><title>Welcome</title></head><body>Welcome, " + html_escape(s->user) +
                                ".</body></html>\n"));
    }
    return true;
  }
  // Any version.xml or setup.xml under client_sec gets the same fixed version list.
  if (path.starts_with(std::string(kBase) + "/client_sec/") &&
      (path.ends_with("/version.xml") || path.ends_with("/setup.xml"))) {
    answer(c,
           http_answer("200 OK", {},
                       "<?xml version=\"1.0\"?>\n<versions><file name=\"l3vpn\" version=\"1.1.1\"/></versions>\n",
                       "text/xml"));
    return true;
  }
  if (under("/logout")) {
    std::string cookie;
    {
      // Only the cookie value from find_session is kept. The entry is looked up again under
      // sessions_mu_ because the pointer is not safe to use once that lock is released. A session
      // is marked ended rather than erased, so later requests with its cookie see valid false.
      find_session(req, &cookie);
      std::lock_guard<std::mutex> lk(sessions_mu_);
      auto it = sessions_.find(cookie);
      if (it != sessions_.end() && it->second.valid) {
        it->second.valid = false;
        GWLOG("%s: user \"%s\" logged out", c.peer.c_str(), it->second.user.c_str());
      } else {
        GWLOG("%s: logout of an unknown or ended session", c.peer.c_str());
      }
    }
    // Counted for every logout request, whether or not a session matched.
    ++n_logout_;
    answer(c, http_answer("200 OK", {}, "<html><body>You have been logged out.</body></html>\n"));
    return true;
  }
  // Two fixed proxied addresses; the last path segment picks connect or disconnect.
  if (path == "/prx/000/http/localhost:54323/wg/v1/connect" ||
      path == "/prx/000/http/localhost:54323/wg/v1/disconnect") {
    handle_wg_request(c, req, path.ends_with("/connect"));
    return true;
  }
  if (under("/vpntunnel")) {
    // The connection is kept if it became a tunnel, or if it stayed plain HTTP and the client did
    // not ask to close.
    tunnel = handle_tunnel_request(c, req);
    return tunnel || !c.close_req;
  }
  // Post-login addresses come last; everything unmatched gets 404.
  if (handle_postlogin(c, req)) return true;
  answer(c, http_answer("404 Not Found", {}, "<html><body>Not found.</body></html>\n"));
  return true;
}

void GwServer::handle_login(Conn& c, const HttpRequest& req) {
  std::map<std::string, std::string> form;
  if (!parse_form(req.body, form)) {
    GWLOG("%s: login form with a bad escape", c.peer.c_str());
    answer(c, http_answer("400 Bad Request", {}, "bad form\n", "text/plain"));
    return;
  }
  const std::string& uname = form["uname"];
  const std::string& method = form["method"];
  int msg_id = 0;
  std::string why;

  // refuse_login_ counts the logins still to refuse. The compare-exchange loop takes one off
  // atomically, so concurrent logins each use up a different one. left keeps the value from before
  // the decrement. Example: with the counter at 2, the next two logins see 2 and 1 and are
  // refused, and the third sees 0.
  int left = refuse_login_.load();
  while (left > 0 && !refuse_login_.compare_exchange_weak(left, left - 1)) {
  }
  // If several methods share a name, the last one wins. With no method given and exactly one
  // configured, that method is used.
  const AaaMethod* m = nullptr;
  for (const auto& x : cfg_.methods)
    if (x.name == method) m = &x;
  if (!m && method.empty() && cfg_.methods.size() == 1) m = &cfg_.methods[0];
  // If several users share a name, the last one wins.
  const User* u = nullptr;
  for (const auto& x : cfg_.users)
    if (x.name == uname) u = &x;

  // The first failing check gives the reason: refusal on demand (with the configured message id),
  // an unknown method name, no method while ranking is off and methods exist, a wrong user or
  // password, then a wrong second password. The second password is checked only when the method
  // has steps and the user has a password2.
  if (left > 0) {
    why = "refused on demand";
    msg_id = refuse_login_msg_.load();
  } else if (!method.empty() && !m) {
    why = "unknown method \"" + printable(method, 64) + "\"";
  } else if (!m && !cfg_.rank_on && !cfg_.methods.empty()) {
    why = "no method chosen";
  } else if (!u || u->password != form["pwd"]) {
    why = "wrong user name or password";
  } else if (m && !m->steps.empty() && !u->password2.empty() && u->password2 != form["pwd1"]) {
    why = "wrong second password";
  }
  if (!why.empty()) {
    ++n_login_fail_;
    // 301 is the default id, also used when the on-demand id is 0.
    if (msg_id == 0) msg_id = 301;
    GWLOG("%s: login of \"%s\" rejected: %s (message %d)", c.peer.c_str(), printable(uname, 64).c_str(),
          why.c_str(), msg_id);
    // The refusal is a 200 script carrying the id and its text. Example: "301 Login failed: wrong
    // user name or password".
    std::string text = std::to_string(msg_id) + " Login failed: " + why;
    answer(c, http_answer("200 OK", {"Cache-Control: no-cache"},
                          "var _VO_msg_id = " + std::to_string(msg_id) +
                              ";\nvar _VO_str_errormsg_login = " + js_quote(text) + ";\n",
                          "application/javascript"));
    return;
  }
  GWLOG("%s: user \"%s\" accepted (method \"%s\")", c.peer.c_str(), u->name.c_str(), m ? m->name.c_str() : "");
  finish_login(c, req, u->name, m ? m->name : "", form["deviceid"], req.path().ends_with("/register"));
}

// Stores a valid session under the cookie, replacing any pending entry the follow-up pages made
// under that cookie. It then counts the login and redirects to the welcome page with the session,
// role_names and username cookies.
void GwServer::grant_session(Conn& c, const HttpRequest& req, const std::string& user, const std::string& cookie) {
  {
    std::lock_guard<std::mutex> lk(sessions_mu_);
    sessions_[cookie] = Session{user, true};
  }
  ++n_login_ok_;
  GWLOG("%s: user \"%s\" logged in, session VOsession=%s", c.peer.c_str(), user.c_str(), cookie.c_str());
  std::string enc_user;
  // Percent-encodes every byte except letters, digits, '.', '_' and '-'. Example: "a b" becomes
  // "a%20b".
  for (unsigned char ch : user) {
    if (std::isalnum(ch) || ch == '.' || ch == '_' || ch == '-') enc_user += char(ch);
    else {
      char b[4];
      // Four bytes hold '%', two hex digits and the terminator.
      snprintf(b, sizeof b, "%%%02X", ch);
      enc_user += b;
    }
  }
  answer(c, http_answer("302 Found",
                        {"Set-Cookie: VOsession=" + cookie + "; path=/; secure",
                         "Location: https://" + host_for_links(req) + std::string(kBase) + "/welcome",
                         "Set-Cookie: role_names=users; path=/", "Set-Cookie: username=" + enc_user + "; path=/"},
                        ""));
}

}  // namespace gwsim
