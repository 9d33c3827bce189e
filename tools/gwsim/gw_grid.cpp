// gwsim's grid-card server: the pages of the nine-step grid-card login
// (redirects, the logon form, the credentials, the grid, the grid answer,
// the secgrid value) and the gateway's login with the value it gave.
#include <openssl/evp.h>

#include "gw_conn.h"
#include "gw_log.h"
#include "gw_server.h"
#include "gw_text.h"

namespace gwsim {

namespace {

// The secgrid page answers at this fixed path, in the same branch as /grid/card and under the same
// JSESSIONID lookup.
constexpr std::string_view kSecgridPath =
    "/cqv/82/88qee/LHdvWmrV9qvswxvgD51i7m1~z0gG/mxyfY6y1t/aq.9/Ef0rvkk_,_VODesc=xml,";

std::string base64(std::string_view in) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL. For
  // 5 input bytes the buffer is 4 * 2 + 1 = 9, and the resize leaves the 8 characters without the
  // NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string grid_table(int digits) {
  std::string p = "<table summary=\"Grid layout with symbols and cryptograms\"><tr><th></th>";
  for (const char* h : {"Top Left", "Top<br />Center", "Top Right", "Middle Left", "Middle Right", "Bottom Left",
                        "Bottom<br />Center", "Bottom Right"})
    p += std::string("<th>") + h + "</th>";
  p += "</tr>";
  for (int i = 0; i < digits; ++i) {
    if (i % 8 == 0) p += "<tr>";
    // Cells run eight to a row, each holding the digit (i * 7) % 10, so the first four cells read
    // 0, 7, 4, 1.
    p += "<td>" + std::to_string((i * 7) % 10) + "</td>";
    if (i % 8 == 7) p += "</tr>";
  }
  return p + "</table>";
}

}  // namespace

bool GwServer::handle_grid(Conn& c, const HttpRequest& req, std::string_view path) {
  const GridSite& g = cfg_.grid;
  // false hands the request back to the caller: either the grid site is off or the path is not one
  // of its pages.
  if (!g.enabled) return false;
  const std::string base = "https://" + host_for_links(req);
  // Steps 5 to 8 may answer with HTTP/1.0 status lines.
  auto old = [&](std::string a) {
    if (g.http10 && a.starts_with("HTTP/1.1")) a[7] = '0';
    return a;
  };
  auto jsession = [&]() -> std::string {
    // The first JSESSIONID value in the Cookie header, or empty when none is sent.
    auto v = cookie_values(req.header("Cookie"), "JSESSIONID");
    return v.empty() ? std::string() : v.front();
  };
  // The first steps are plain redirects: / goes to /grid/a, then /grid/b, then /grid/logon. The
  // gridpre cookie is only set here.
  if (path == "/" && req.method == "GET") {
    answer(c, http_answer("302 Found",
                          {"Location: " + base + "/grid/a", "Set-Cookie: gridpre=" + new_cookie(false)}, ""));
    return true;
  }
  if (path == "/grid/a" || path == "/grid/b") {
    answer(c, http_answer("302 Found", {"Location: " + std::string(path == "/grid/a" ? "/grid/b" : "/grid/logon")},
                          ""));
    return true;
  }
  if (path == "/grid/logon") {
    answer(c, http_answer("200 OK", {},
                          "<html><form name=\"form\" method=\"post\" action=\"" + base +
                              "/grid/auth\"><input type=\"hidden\" name=\"realm\" value=\"" + g.realm +
                              "\"></form></html>\n"));
    return true;
  }
  std::map<std::string, std::string> form;
  // Every POST body is parsed before the paths below are matched, so a bad form gets 400 and true
  // even at a path this site does not serve.
  if (req.method == "POST" && !parse_form(req.body, form)) {
    answer(c, http_answer("400 Bad Request", {}, "bad form\n", "text/plain"));
    return true;
  }
  if (path == "/grid/auth" && req.method == "POST") {
    const User* u = nullptr;
    // form[...] inserts an empty entry for a missing field; with several users of one name, the
    // last one wins.
    for (const auto& x : cfg_.users)
      if (x.name == form["uname"]) u = &x;
    // With a further step the password comes here too.
    if (!u || form["realm"] != g.realm || (!form["pwd"].empty() && form["pwd"] != u->password)) {
      GWLOG("%s: grid credentials refused", c.peer.c_str());
      answer(c, old(http_answer("200 OK", {}, "<html>refused</html>")));
      return true;
    }
    std::string js = new_cookie(false);
    {
      std::lock_guard<std::mutex> lk(sessions_mu_);
      // A new grid state is keyed by the new JSESSIONID. It holds the user, two fresh cookie
      // values and code_ok set to false.
      grids_[js] = GridState{u->name, new_cookie(false), new_cookie(false), false};
    }
    answer(c, old(http_answer("302 Found",
                              {"Location: " + base + "/grid/card", "Set-Cookie: JSESSIONID=" + js + "; path=/"},
                              "")));
    return true;
  }
  if (path == "/grid/card" || path == kSecgridPath) {
    // sessions_mu_ is held for the rest of this branch, the answer included, since st points into
    // grids_.
    std::lock_guard<std::mutex> lk(sessions_mu_);
    auto it = grids_.find(jsession());
    if (it == grids_.end()) {
      answer(c, old(http_answer("403 Forbidden", {}, "no grid session\n", "text/plain")));
      return true;
    }
    GridState& st = it->second;
    if (path == "/grid/card" && req.method == "GET") {
      answer(c, old(http_answer("200 OK", {},
                                "<html><input type=\"hidden\" name=\"CSRF\" value=\"" + st.csrf + "\">" +
                                    grid_table(g.digits) + "</html>\n")));
    } else if (path == "/grid/card") {
      // Each POST resets code_ok, so a wrong code after a right one withdraws the secgrid value.
      st.code_ok = form["CSRF"] == st.csrf && form["grid.gridcode"] == g.code;
      GWLOG("%s: grid code of \"%s\" %s", c.peer.c_str(), st.user.c_str(), st.code_ok ? "accepted" : "refused");
      answer(c, old(http_answer(st.code_ok ? "200 OK" : "403 Forbidden", {}, "<html>grid</html>\n")));
    } else if (st.code_ok && form["CSRF"] == st.csrf) {
      answer(c, old(http_answer("200 OK", {}, "secgrid:x/" + base64(st.token) + "\n", "text/plain")));
    } else {
      answer(c, old(http_answer("403 Forbidden", {}, "no\n", "text/plain")));
    }
    return true;
  }
  // The gateway login with the grid value is recognised by a tzHolder field. A state matches on
  // code_ok, CSRF, user name and the token in pwd or pwd1, and it is erased on use, so each value
  // logs in once.
  if (path == std::string(kBase) + "/login" && req.method == "POST" && form.count("tzHolder")) {
    std::string user;
    {
      std::lock_guard<std::mutex> lk(sessions_mu_);
      for (auto it = grids_.begin(); it != grids_.end(); ++it) {
        const GridState& st = it->second;
        if (st.code_ok && st.csrf == form["CSRF"] && st.user == form["uname"] &&
            (form["pwd"] == st.token || form["pwd1"] == st.token)) {
          user = st.user;
          grids_.erase(it);
          break;
        }
      }
    }
    if (user.empty()) {
      ++n_login_fail_;
      GWLOG("%s: grid login refused", c.peer.c_str());
      answer(c, http_answer("200 OK", {}, "var _VO_msg_id = 301;\n", "application/javascript"));
      return true;
    }
    // The grid user is granted a session with a fresh cookie from new_cookie(true).
    grant_session(c, req, user, new_cookie(true));
    return true;
  }
  return false;
}

}  // namespace gwsim
