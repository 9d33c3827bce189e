// gwsim's follow-up login pages (password change, matrix card, challenge,
// SMS code) scripted from the site's "pages" list, the device registration
// page and the device-id login.
#include <algorithm>

#include "gw_conn.h"
#include "gw_log.h"
#include "gw_server.h"
#include "gw_text.h"

namespace gwsim {

namespace {

// Each follow-up page lives at kBase/kind, so two pages of the same kind share one address.
std::string page_path(const std::string& kind) { return std::string(kBase) + "/" + kind; }

std::string script_answer(const std::string& script) {
  return http_answer("200 OK", {"Cache-Control: no-cache"}, script, "application/javascript");
}

// A refused form: the message id and text the login pages read.
std::string refusal(int msg_id, const std::string& text) {
  // The text is prefixed with the id. Example: refusal(200, "Session timed out") gives "200
  // Session timed out".
  return script_answer("var _VO_msg_id = " + std::to_string(msg_id) +
                       ";\nvar _VO_str_errormsg_login = " + js_quote(std::to_string(msg_id) + " " + text) + ";\n");
}

// The page script a GET of the page's own address returns.
std::string page_script(const FollowPage& p) {
  // Every value goes through js_quote. The smx page has fixed box count, matrix resource and
  // positions, and empty config fields fall back to defaults. Kinds other than smx, challenge and
  // sms get an empty script.
  std::string s;
  auto var = [&](const char* name, const std::string& v) {
    s += "var " + std::string(name) + " = " + js_quote(v) + ";\n";
  };
  if (p.kind == "smx") {
    var("_VO_action", p.action.empty() ? "CONFIRM_PASSWORD" : p.action);
    var("_VO_boxCount", "4");
    var("_VO_charcheck", "1");
    var("_VO_smxRecpNo", p.recp_no.empty() ? "0042" : p.recp_no);
    var("_VO_matrixResource", "A1-B2-C3-D4");
    var("_VO_posPassword", "B2 D4");
    var("_VO_str_title", p.info.empty() ? "Matrix card" : p.info);
    var("_VO_error_msg", "");
  } else if (p.kind == "challenge") {
    var("_VO_str_info_chal", p.info.empty() ? "Answer the challenge: " : p.info);
    var("_VO_str_errmsg_chal", "");
  } else if (p.kind == "sms") {
    var("_VO_str_otp_result", p.info.empty() ? "A code was sent to your phone" : p.info);
    var("_VO_str_otp_message", "");
  }
  return s;
}

// Whether the form carries the page's answer.
bool answered(const FollowPage& p, std::map<std::string, std::string>& form) {
  // form is not const because operator[] inserts missing fields, so a missing field compares as an
  // empty string. An sms answer also needs resend "false", so a resend request is refused. An smx
  // answer is refused when cancel is present, and the check then depends on the action. Unknown
  // kinds are never answered.
  if (p.kind == "passchange" || p.kind == "ldappasschange")
    return form["new_pass"] == p.answer && form["confirm"] == p.answer;
  if (p.kind == "challenge") return form["pwd"] == p.answer;
  if (p.kind == "sms") return form["vcode"] == p.answer && form["resend"] == "false";
  if (p.kind == "smx") {
    if (form.count("cancel")) return false;
    const std::string action = p.action.empty() ? "CONFIRM_PASSWORD" : p.action;
    if (action == "COMMIT_PASSWORD") return form["pwd1"] == p.answer && form["pwd2"] == p.answer2;
    // DECIDE_PASSWORD checks the positions against answer2 and refuses a form that still carries
    // _VO_matrixResource.
    if (action == "DECIDE_PASSWORD")
      return form["_VO_posPassword"] == p.answer2 && form.count("_VO_matrixResource") == 0;
    return form["pwd"] == p.answer;
  }
  return false;
}

}  // namespace

// With device registration on, an unknown device is added only by a registering login with a
// non-empty id. Otherwise an unknown device is sent to /register and no session is made. After
// that, the login either gets a valid session at once (no pages) or a pending session whose first
// step is pages[0].
void GwServer::finish_login(Conn& c, const HttpRequest& req, const std::string& user, const std::string& method,
                            const std::string& deviceid, bool registering) {
  (void)method;
  if (cfg_.register_devices) {
    // devices_ shares sessions_mu_ with the sessions; handle_app_login locks the same mutex to
    // read it.
    std::lock_guard<std::mutex> lk(sessions_mu_);
    // A device counts as known if it was registered at run time or is listed in the config.
    bool known = std::find(devices_.begin(), devices_.end(), deviceid) != devices_.end() ||
                 std::find(cfg_.devices.begin(), cfg_.devices.end(), deviceid) != cfg_.devices.end();
    if (registering && !deviceid.empty() && !known) {
      devices_.push_back(deviceid);
      GWLOG("%s: device \"%s\" registered for \"%s\"", c.peer.c_str(), printable(deviceid, 64).c_str(),
            user.c_str());
    } else if (!known) {
      GWLOG("%s: device \"%s\" is not registered: registration page", c.peer.c_str(),
            printable(deviceid, 64).c_str());
      answer(c, http_answer("302 Found",
                            {"Location: https://" + host_for_links(req) + std::string(kBase) + "/register"}, ""));
      return;
    }
  }
  std::string cookie = new_cookie(true);
  if (cfg_.pages.empty()) {
    grant_session(c, req, user, cookie);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(sessions_mu_);
    // The pending session stays invalid, so welcome and post-login requests redirect to login
    // until the last page is answered.
    Session s;
    s.user = user;
    s.valid = false;
    sessions_[cookie] = s;
  }
  GWLOG("%s: \"%s\" goes on to the %s page", c.peer.c_str(), user.c_str(), cfg_.pages[0].kind.c_str());
  answer(c, http_answer("302 Found",
                        {"Set-Cookie: VOsession=" + cookie + "; path=/; secure",
                         "Location: https://" + host_for_links(req) + page_path(cfg_.pages[0].kind)},
                        ""));
}

// Returns false for any path that is not a page address, so routing goes on. For a page address, a
// GET returns the page script and a POST checks the form. kBase/vo_smx.js always serves the smx
// script, whatever the method.
bool GwServer::handle_page(Conn& c, const HttpRequest& req, std::string_view path) {
  if (cfg_.pages.empty()) return false;
  // Which page this address serves: its script (GET) or its form (POST).
  std::string kind;
  bool script = false;
  for (const FollowPage& p : cfg_.pages) {
    if (path == page_path(p.kind)) kind = p.kind;
  }
  if (path == std::string(kBase) + "/vo_smx.js") {
    kind = "smx";
    script = true;
  }
  if (kind.empty()) return false;
  // A GET of the page's own address is a script request too.
  if (!script && req.method == "GET") script = true;

  std::string cookie;
  std::size_t page = 0;
  int refused = 0;
  std::string user;
  {
    std::lock_guard<std::mutex> lk(sessions_mu_);
    // Only pending (invalid) sessions count. If several cookie values match, the last one is used.
    for (const auto& v : cookie_values(req.header("Cookie"), "VOsession")) {
      auto it = sessions_.find(v);
      if (it != sessions_.end() && !it->second.valid) {
        cookie = v;
        page = it->second.page;
        refused = it->second.refused;
        user = it->second.user;
      }
    }
  }
  // A page is served only to a session whose current step is this kind. Example: with pages
  // [passchange, sms], a session at step 0 asking for the sms page gets "200 Session timed out".
  if (cookie.empty() || page >= cfg_.pages.size() || cfg_.pages[page].kind != kind) {
    GWLOG("%s: %s page without a session waiting for it", c.peer.c_str(), kind.c_str());
    answer(c, refusal(200, "Session timed out"));
    return true;
  }
  const FollowPage& p = cfg_.pages[page];
  if (script) {
    answer(c, script_answer(page_script(p)));
    return true;
  }
  std::map<std::string, std::string> form;
  if (!parse_form(req.body, form)) {
    answer(c, http_answer("400 Bad Request", {}, "bad form\n", "text/plain"));
    return true;
  }
  bool ok = answered(p, form);
  // p.refuse forces refusals. While the step's refusal count, wrong answers included, is below
  // p.refuse, even a correct answer is refused. Example: refuse 1 refuses a correct first answer
  // and accepts the next.
  if (ok && refused < p.refuse) ok = false;
  if (!ok) {
    {
      std::lock_guard<std::mutex> lk(sessions_mu_);
      sessions_[cookie].refused++;
    }
    GWLOG("%s: %s answer of \"%s\" refused", c.peer.c_str(), kind.c_str(), user.c_str());
    // Password change pages report through _VO_str_errormsg with the page's error_text. The other
    // kinds use message 301.
    if (kind == "passchange" || kind == "ldappasschange")
      answer(c, script_answer("var _VO_str_errormsg = " + js_quote(p.error_text) + ";\n"));
    else answer(c, refusal(301, kind + " answer refused"));
    return true;
  }
  ++page;
  GWLOG("%s: %s answer of \"%s\" accepted", c.peer.c_str(), kind.c_str(), user.c_str());
  // After the last page, the pending entry under the same cookie becomes a valid session.
  if (page == cfg_.pages.size()) {
    grant_session(c, req, user, cookie);
    return true;
  }
  {
    std::lock_guard<std::mutex> lk(sessions_mu_);
    // Moves to the next step and resets its refusal count.
    sessions_[cookie].page = page;
    sessions_[cookie].refused = 0;
  }
  answer(c, http_answer("302 Found",
                        {"Set-Cookie: VOsession=" + cookie + "; path=/; secure",
                         "Location: https://" + host_for_links(req) + page_path(cfg_.pages[page].kind)},
                        ""));
  return true;
}

// Logs in by device id alone, with no password. A known device, whether registered at run time or
// configured, gets a new valid session under the fixed user "device-user". An unknown or empty id,
// or a bad form, gets a throwaway cookie and a redirect to the login page.
void GwServer::handle_app_login(Conn& c, const HttpRequest& req) {
  std::map<std::string, std::string> form;
  const std::string id = parse_form(req.body, form) ? form["deviceid"] : "";
  bool known = false;
  {
    std::lock_guard<std::mutex> lk(sessions_mu_);
    known = !id.empty() && (std::find(devices_.begin(), devices_.end(), id) != devices_.end() ||
                            std::find(cfg_.devices.begin(), cfg_.devices.end(), id) != cfg_.devices.end());
  }
  if (!known) {
    GWLOG("%s: device-id login of unknown device \"%s\"", c.peer.c_str(), printable(id, 64).c_str());
    answer(c, http_answer("302 Found",
                          {"Set-Cookie: VOsession=" + new_cookie(false) + "; path=/; secure",
                           "Location: https://" + host_for_links(req) + std::string(kBase) + "/login"},
                          ""));
    return;
  }
  GWLOG("%s: device-id login of \"%s\"", c.peer.c_str(), printable(id, 64).c_str());
  grant_session(c, req, "device-user", new_cookie(true));
}

}  // namespace gwsim
