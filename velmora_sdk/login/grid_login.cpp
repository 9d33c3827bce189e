// The grid-card login: the nine-step conversation with the grid-card
// server behind the gateway that replaces the normal login form.
#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "http/common.h"
#include "log.h"
#include "login/aaa.h"
#include "login/page_readers.h"
#include "text_util.h"

using namespace velmora;

namespace {

// Each Location or form action kept as the next request path is cut to this many characters.
constexpr std::size_t kUrlMax = 127;
constexpr std::size_t kCookieMax = 8191;
// The cap for the realm, the CSRF token and both answers (the typed grid answer and the decoded
// secgrid value).
constexpr std::size_t kShortMax = 63;
constexpr std::size_t kLocationMax = 63;
// The fixed path posted to in step 8.
constexpr const char* kSecgridUrl =
    "/cqv/82/88qee/LHdvWmrV9qvswxvgD51i7m1~z0gG/mxyfY6y1t/aq.9/Ef0rvkk_,_VODesc=xml,";
// Sent with the requests of steps 5, 6, 7 and 9.
constexpr const char* kAccept =
    "Accept: image/gif, image/jpeg, image/pjpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/xaml+xml, application/x-ms-xbap, application/x-ms-application, application/vnd.ms-excel, "
    "application/vnd.ms-powerpoint, application/msword, application/vnd.ms-xpsdocument, */*\r\n";
// Pages are asked for uncompressed: they are searched as text.
constexpr const char* kExtraHeaders =
    "Accept-Language: zh-cn\r\nUser-Agent: Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko\r\n"
    "Accept-Encoding: identity\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\n";
constexpr const char* kFormType = "Content-Type: application/x-www-form-urlencoded\r\n";

// The conversation's state, for one login.
struct Grid {
  // url is the next request path and is rewritten by each redirect. cookie comes from step 1 and
  // is replaced by JSESSIONID in step 5. answer holds the typed grid answer, then the decoded
  // secgrid value.
  std::string url, cookie, realm, csrf, answer, referer, host;
  // The time the grid page arrived; step 7 sends it as grid.starttime.
  std::time_t stamp = 0;
};

std::string cap(std::string_view v, std::size_t n) { return std::string(v.substr(0, n)); }

// Prefix test on the status line for either HTTP version; for example, rest "302 Found" matches
// "HTTP/1.1 302 Found\r\n...".
bool status_is(std::string_view r, std::string_view rest) {
  return r.starts_with("HTTP/1.0 " + std::string(rest)) || r.starts_with("HTTP/1.1 " + std::string(rest));
}

// The text between `open` and the next double quote, after `after`.
bool quoted_after(std::string_view page, std::string_view after, std::string_view open, std::string& out,
                  std::size_t max) {
  // The search for `open` starts after `after`, so the value may come from a later tag. With page
  // `<form name="form" action="/logon">`, after `form name="form"` and open `action="`, out
  // becomes "/logon".
  std::size_t p = page.find(after);
  if (p == std::string_view::npos) return false;
  std::size_t v = page.find(open, p + after.size());
  if (v == std::string_view::npos) return false;
  v += open.size();
  std::size_t q = page.find('"', v);
  if (q == std::string_view::npos) return false;
  out = header_safe(cap(page.substr(v, q - v), max));
  return true;
}

// The first Set-Cookie value of the head, up to its line end.
std::string first_set_cookie(std::string_view r) {
  // Only the head is searched and only the first Set-Cookie line is used, attributes included. 12
  // is the length of "Set-Cookie: ".
  std::string_view head = http_head(r);
  std::size_t p = head.find("Set-Cookie: ");
  if (p == std::string_view::npos) return {};
  std::string_view v = head.substr(p + 12);
  v = v.substr(0, v.find("\r\n"));
  return header_safe(cap(v, kCookieMax));
}

bool take_location(std::string_view r, std::string& url, std::size_t max) {
  char loc[4096];
  std::size_t n = sizeof loc;
  // n is passed as the buffer size; the value is read back with field_view bounded by the buffer,
  // then cut to max.
  if (get_page_location(r, loc, &n) != 0) return false;
  url = header_safe(cap(field_view(loc, sizeof loc), max));
  return true;
}

// Logs a failed check of a step and gives its error.
int fail(int step, const char* what, int code) {
  // Logs the step number and the text, then returns code unchanged so callers can return it
  // directly.
  if (step == 5) LOGE("process_syferlock_reuqest: process[%d] - %s\n", step, what);
  else LOGE("process_syferlock_request: process[%d] - %s\n", step, what);
  return code;
}

// Trailing CR, LF and spaces are stripped, and the rest must be a non-empty multiple of 4
// characters. EVP_DecodeBlock counts padding as zero bytes, so one byte is removed per '='. "YWJj"
// gives "abc" (3 bytes); "YWI=" decodes to 3 and is trimmed to "ab".
std::string base64_decode(std::string_view in, bool& ok) {
  ok = false;
  std::string t(in);
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (t.empty() || t.size() % 4 != 0) return {};
  std::string out(t.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  if (t.ends_with("==")) len -= 2;
  else if (t.ends_with("=")) len -= 1;
  out.resize(len);
  ok = true;
  return out;
}

int exchange(l3vpn_session& s, const std::string& req, std::string& resp) {
  // Request and response bodies appear in the log only when request printing is enabled; otherwise
  // asterisks are logged.
  LOGD("*******request message: \n%s\n", request_printing_enabled() ? req.c_str() : "******");
  resp.clear();
  int rc = ssl_get_page_auto_malloc(s, req, resp);
  if (rc != 0) {
    LOGE("process_syferlock_request: get response failed\n");
    // errno is read right after the failed call, so an interrupted transfer is reported as
    // ERR_INTERRUPTED and any other failure keeps its own code.
    return errno == EINTR ? ERR_INTERRUPTED : rc;
  }
  LOGD("********response message: \n%s\n", request_printing_enabled() ? resp.c_str() : "******");
  return 0;
}

// Every header in `headers` must end with CRLF, because the Content-Length line and the blank line
// follow directly.
std::string post(std::string_view url, const std::string& headers, const std::string& body) {
  return "POST " + std::string(url) + " HTTP/1.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int do_syferlock_login(l3vpn_session& s, AaaInfo& info) {
  LOGI("do_syferlock_login: begin\n");
  const AaaMethod* m = choose_method(field_view(s.method), info);
  if (!m) {
    LOGE("do_syferlock_login: choose methods failed\n");
    return ERR_CHOOSE_METHOD;
  }
  Grid g;
  g.host = header_safe(field_view(s.host));
  // A port other than 443 goes into Host; port 8443 gives "host:8443".
  if (s.port != 443) g.host += ":" + std::to_string(s.port);
  // With steps, step 5 sends the typed password and step 9 sends it with the decoded answer in
  // pwd1. Without steps, step 5 sends empty passwords and step 9 puts the answer in pwd.
  const bool steps = m->multisteps > 0;
  std::string resp;
  int rc = 0;

  // 1: the server's first page.
  if ((rc = exchange(s, "GET / HTTP/1.1\r\nHost: " + g.host + "\r\nCookie:\r\n\r\n", resp)) != 0) return rc;
  if (!is_http_redirect(resp)) return fail(1, "uncorrect http response", ERR_HTTP_REDIRECT);
  if (!take_location(resp, g.url, kUrlMax)) return fail(1, "get location failed", ERR_NO_LOCATION);
  g.cookie = first_set_cookie(resp);

  // 2, 3: redirects; 4: the logon form.
  for (int step = 2; step <= 4; ++step) {
    std::string req = "GET " + g.url + " HTTP/1.1\r\nHost: " + g.host + "\r\nCookie: " + g.cookie + "\r\n\r\n";
    // The referer is set before each request, so after the loop it names the step-4 form page used
    // by step 5.
    g.referer = "https://" + g.host + g.url;
    if ((rc = exchange(s, req, resp)) != 0) return rc;
    if (step < 4) {
      if (!is_http_redirect(resp)) return fail(step, "uncorrect http response", ERR_SL_STEP2);
      if (!take_location(resp, g.url, kUrlMax)) return fail(step, "get location failed", ERR_NO_LOCATION);
      continue;
    }
    // Unlike status_is, only HTTP/1.1 is accepted here.
    if (!resp.starts_with("HTTP/1.1 200 OK")) return fail(4, "uncorrect http response", ERR_SL_STEP4);
    std::string page;
    // page_body removes chunked framing and fails on a compressed body, so the form is always
    // searched as plain text.
    if (!page_body(resp, page)) return fail(4, "get post url failed", ERR_SL_POST_URL);
    std::string action;
    if (!quoted_after(page, "form name=\"form\"", "action=\"", action, 4096))
      return fail(4, "get post url failed", ERR_SL_POST_URL);
    if (std::size_t scheme = action.find("://"); scheme != std::string::npos) {
      std::size_t slash = action.find('/', scheme + 3);
      action = slash == std::string::npos ? "/" : action.substr(slash);
    }
    g.url = cap(action, kUrlMax);
    if (!quoted_after(page, "name=\"realm\"", "value=\"", g.realm, kShortMax))
      return fail(4, "get realm failed", ERR_SL_REALM);
  }

  // 5: the credentials.
  if (!s.user[0] || (steps && !s.password[0])) {
    LoginInput in{};
    fill_login_input(s, in);
    int len = sizeof in;
    // len goes in as the buffer size and comes back as the size filled; zero or less counts as not
    // handled.
    int cb = vpncallback(VPN_CB_GRID_AUTH, 0, &info, sizeof info, &in, &len);
    if (cb != 0 || len <= 0) {
      LOGE("syferlock auth callback isn't prcessed by upper layer.\n");
      return ERR_LOGIN_INPUT;
    }
    // The reply is forced to be terminated before it is copied into the session.
    in.user[sizeof in.user - 1] = '\0';
    in.password[sizeof in.password - 1] = '\0';
    copy_field(s.user, field_view(in.user));
    copy_field(s.password, field_view(in.password));
  }
  const std::string method = url_encode(field_view(m->name));
  const std::string uname = url_encode(field_view(s.user));
  const std::string pwd = url_encode(field_view(s.password));
  std::string body = "realm=" + g.realm + "&method=" + method + "&uname=" + uname +
                     (steps ? "&pwd=" + pwd + "&pwd1=xXyYzZ&pwd2=&submitbutton=Sign+In"
                            : "&pwd=&pwd1=&pwd2=&submitbutton=Sign+In");
  if ((rc = exchange(s,
                     post(g.url,
                          kAccept + ("Referer: " + g.referer + "\r\n") + kFormType + "Host: " + g.host + "\r\n" +
                              kExtraHeaders,
                          body),
                     resp)) != 0)
    return rc;
  // Exactly "302 Found" is required; another redirect code fails the step.
  if (!status_is(resp, "302 Found")) return fail(5, "uncorrect http response", ERR_SL_STEP5);
  if (!take_location(resp, g.url, kUrlMax)) return fail(5, "get location failed", ERR_NO_LOCATION);
  {
    char c[kCookieMax + 1];
    if (get_cookie(resp, "JSESSIONID", c, sizeof c, true) != 0) return fail(5, "get cookie failed", ERR_SL_STEP5);
    // The JSESSIONID value replaces the step-1 cookie for steps 6 to 8.
    g.cookie = header_safe(field_view(c, sizeof c));
  }

  // 6: the grid.
  g.referer = "https://" + g.host + g.url;
  std::string req = "GET " + g.url + " HTTP/1.1\r\n" + kAccept + "Referer: " + g.referer +
                    "\r\nCookie: " + g.cookie + "\r\nHost: " + g.host + "\r\n" + kExtraHeaders + "\r\n";
  if ((rc = exchange(s, req, resp)) != 0) return rc;
  if (!status_is(resp, "200 OK")) return fail(6, "uncorrect http response", ERR_SL_STEP6);
  std::string page;
  if (!page_body(resp, page) || !quoted_after(page, "name=\"CSRF\"", "value=\"", g.csrf, kShortMax))
    return fail(6, "get CSRF failed", ERR_SL_CSRF);
  std::string grid;
  // On success the grid holds 108 characters, 12 rows of 9 each, which the host shows to the user.
  if (!read_grid(page, grid)) {
    LOGE("get_dynamic_number: incorrect response\n");
    return fail(6, "get dynamic number failed", ERR_SL_GRID);
  }
  LOGI("dynamic num is: %s\n", grid.c_str());
  g.stamp = std::time(nullptr);
  {
    LoginInput in{};
    int len = sizeof in;
    // The grid text is passed with its terminator; the host's answer comes back in the password
    // field.
    int cb = vpncallback(VPN_CB_GRID_NUMBER, 0, grid.c_str(), static_cast<int>(grid.size() + 1), &in, &len);
    if (cb != 0 || len <= 0) {
      LOGE("syferlock grid callback isn't prcessed by upper layer.\n");
      return ERR_LOGIN_INPUT;
    }
    in.password[sizeof in.password - 1] = '\0';
    g.answer = cap(field_view(in.password), kShortMax);
    LOGD("dynamic mima: %s\n", request_printing_enabled() ? g.answer.c_str() : "******");
  }

  // 7: a new connection, then the grid answer.
  close_connection(s);
  // Connection failures are also stored in s.error before the function returns.
  if ((rc = connect_to_server(s)) != 0) {
    LOGE("connect to VPN server failed, error: %d", rc);
    s.error = rc;
    return rc;
  }
  // Fixed digits are appended to each time value; a stamp of 1000 is sent as "1000980".
  body = "CSRF=" + url_encode(g.csrf) + "&tzHolder=GMT8&grid.gridcode=" + url_encode(g.answer) +
         "&grid.doLogon=Wait...&grid.starttime=" + std::to_string(static_cast<unsigned>(g.stamp)) +
         "980&grid.keytime=" + std::to_string(static_cast<unsigned>(std::time(nullptr))) + "136";
  if ((rc = exchange(s,
                     post(g.url,
                          kAccept + ("Referer: " + g.referer + "\r\n") + kExtraHeaders + "Host: " + g.host +
                              "\r\nCookie: " + g.cookie + "\r\n" + kFormType,
                          body),
                     resp)) != 0)
    return rc;
  // Only the status line of the step-7 response is checked.
  if (!status_is(resp, "200 OK")) return fail(7, "uncorrect http response", ERR_SL_STEP7);

  // 8: the server's answer for the gateway.
  g.url = kSecgridUrl;
  body = "CSRF=" + url_encode(g.csrf);
  if ((rc = exchange(s,
                     post(g.url,
                          std::string("Accept: text/plain\r\n") + kFormType + kExtraHeaders +
                              "Referer: " + g.referer + "\r\nHost: " + g.host + "\r\nCookie: " + g.cookie + "\r\n",
                          body),
                     resp)) != 0)
    return rc;
  if (!status_is(resp, "200 OK")) return fail(8, "uncorrect http response", ERR_SL_STEP8);
  {
    // The value starts after the first '/' following "secgrid:". At most 63 characters are taken,
    // ending at a quote, an angle bracket or whitespace: `secgrid:x/YWJj"` gives "YWJj", which
    // decodes to "abc".
    std::size_t p = resp.find("secgrid:");
    std::size_t slash = p == std::string::npos ? p : resp.find('/', p);
    if (slash == std::string::npos) return fail(8, "get secgrid failed", ERR_SL_SECGRID);
    std::string_view v = std::string_view(resp).substr(slash + 1, kShortMax);
    v = v.substr(0, v.find_first_of("\"'<\r\n \t"));
    bool ok = false;
    std::string decoded = base64_decode(v, ok);
    if (!ok || decoded.empty()) return fail(8, "decode secgrid failed", ERR_SL_SECGRID_DECODE);
    g.answer = cap(decoded, kShortMax);
    LOGD("decode secgrid: %s\n", request_printing_enabled() ? g.answer.c_str() : "******");
  }

  // 9: the gateway's login with the grid answer.
  g.url = "/prx/000/http/localhost/login";
  const std::string realm = url_encode(g.realm), csrf = url_encode(g.csrf), code = url_encode(g.answer);
  body = steps ? "uname=" + uname + "&pwd=" + pwd + "&pwd1=" + code + "&pwd2=&CSRF=" + csrf + "&method=" + method +
                     "&realm=" + realm + "&submitbutton=Sign+In&tzHolder=GMT8&signIn=Sign+in"
               : "uname=" + uname + "&pwd=" + code + "&pwd1=&pwd2=&CSRF=" + csrf + "&method=" + method +
                     "&realm=" + realm + "&submitbutton=Sign+In&tzHolder=GMT8&signIn=Sign+in";
  if ((rc = exchange(s,
                     post(g.url,
                          kAccept + ("Referer: " + g.referer + "\r\n") + kFormType + kExtraHeaders +
                              "Host: " + g.host + "\r\n",
                          body),
                     resp)) != 0)
    return rc;
  // Success is a redirect whose Location, cut to 63 characters, contains the welcome path;
  // anything else is ERR_LOGIN_FAILED.
  if (!is_http_redirect(resp)) {
    LOGE("uncorrect response message\n");
    return ERR_LOGIN_FAILED;
  }
  std::string loc;
  if (!take_location(resp, loc, kLocationMax)) {
    LOGE("get location failed\n");
    return ERR_NO_LOCATION;
  }
  if (loc.find("/prx/000/http/localhost/welcome") == std::string::npos) {
    LOGE("location url is not welcome\n");
    return ERR_LOGIN_FAILED;
  }
  // The welcome page state carries the chosen method, the info and the last response into
  // do_after_session_create.
  PageState st;
  st.kind = PAGE_WELCOME;
  st.method = m;
  st.info = &info;
  st.response = std::move(resp);
  do_after_session_create(s, st);
  LOGI("do_syferlock_login: end\n");
  return 0;
}
