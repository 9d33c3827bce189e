// The login flow: the site's login script, the checks before the form, the
// login pages and their attempts, the logout, and the connect-and-login the
// tunnel thread runs.
#include "login/aaa.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "config/client_description.h"
#include "http/common.h"
#include "log.h"
#include "session/seams.h"
#include "text_util.h"

using namespace velmora;

namespace {

constexpr int kErrClientUpdate = 95;  // the client must be updated
// Bound on the page hops login_gw follows in one login; reaching it ends the login with
// ERR_LOGIN_FAILED.
constexpr int kMaxPageTransitions = 64;
// Bound on login_attempts rounds that end in a retryable failure; after the tenth, that failure is
// returned as it is.
constexpr int kMaxLoginAttempts = 10;
// Sent as the appid header with the login script, the alias walk and the logout requests.
constexpr const char* kAppId = "RAZIRE";
// Also ends the alias redirect walk in get_alias_site_cookie: a location containing it is not
// fetched.
constexpr const char* kLoginPath = "/prx/000/http/localhost/login";
constexpr const char* kRegisterPath = "/prx/000/http/localhost/register";
// Bits of the site's client flag.
constexpr int kClientFlagSendsOsInfo = 2;  // the login form carries ext2 (version, OS)
// Copied into s.login.unresolved by take_site_settings as 0 or 1.
constexpr int kClientFlagUnresolved = 4;
// Room for a callback's text answer (hardware id, client security) and for
// the OAuth session cookie.
constexpr int kCallbackTextMax = 2310;
constexpr int kOauthCookieMax = 1024;
// QR-code logins: the page is polled at most this often, and for at most
// this long (past it the poll count is set past the limit).
constexpr int kQrPollsMax = 60;
// Set as loopnum once the scan window has passed, so poll_qr_code fails the QR login on the next
// unscanned answer instead of polling again.
constexpr int kQrPollsOver = 9999;
// Two minutes, measured from the clock started on the first poll (loopnum 1).
constexpr int64_t kQrScanWindowMs = 120000;

constexpr int kPauseMs = 1000;  // between QR-code polls

using Clock = std::chrono::steady_clock;

// The atomic stop request; the login flow checks it between network steps and turns it into
// ERR_INTERRUPTED.
bool stopped(const l3vpn_session& s) { return s.manually_stop.load() != 0; }

// The pause between QR-code polls (a test may shorten it through the seams).
int pause_ms() {
  // A value of zero or below means the seam is unset, so the default one-second pause applies.
  int ms = seams().login.pause_ms.load(std::memory_order_relaxed);
  return ms > 0 ? ms : kPauseMs;
}

// Milliseconds on the steady clock, so the QR window is not moved by wall-clock changes; only
// differences between two readings mean anything.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// A pause that a stop ends early.
void pause_once(const l3vpn_session& s) {
  // Sleeps in 20 ms slices, so a stop is seen within about 20 ms rather than after the whole
  // pause.
  auto end = Clock::now() + std::chrono::milliseconds(pause_ms());
  while (Clock::now() < end && !stopped(s)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// When true, requests and cookies are logged in full; otherwise the logs mask secrets.
bool printing() { return request_printing_enabled(); }

// Raises a callback whose answer is text: the output is zero-filled, the
// returned length clamped to the capacity and the answer terminated.
// Returns false when the callback did not answer.
bool ask_text(int code, int error, const void* in, int in_len, std::string& answer, int capacity) {
  // One byte past the capacity stays zero, so the text is terminated even when the callback fills
  // every byte it was offered.
  std::string buf(static_cast<std::size_t>(capacity) + 1, '\0');
  // Goes in as the room offered and comes back as the length of the answer.
  int len = capacity;
  int rc = vpncallback(code, error, in, in_len, buf.data(), &len);
  // A nonzero result or a length of zero or below both count as no answer, and the answer string
  // is left unchanged.
  if (rc != 0 || len <= 0) return false;
  if (len > capacity) len = capacity;
  // strnlen stops at the first zero byte, so with a length of 10 and a buffer holding "abc" and a
  // zero, the answer is "abc".
  answer.assign(buf.data(), strnlen(buf.data(), static_cast<std::size_t>(len)));
  return true;
}

template <std::size_t N>
void terminate_field(char (&f)[N]) {
  // Forces the last byte to zero, so a field the host filled to its end still reads as a
  // terminated string, losing its last character.
  f[N - 1] = '\0';
}

}  // namespace

void fill_login_input(const l3vpn_session& s, LoginInput& in) {
  // Zeroes the whole structure first, so every byte after each copied string is zero when the
  // structure goes to the host.
  std::memset(&in, 0, sizeof in);
  copy_field(in.method, field_view(s.method));
  copy_field(in.user, field_view(s.user));
  copy_field(in.password, field_view(s.password));
  copy_field(in.password2, field_view(s.password2));
  copy_field(in.password3, field_view(s.password3));
  copy_field(in.devid, field_view(s.devid));
  copy_field(in.devname, field_view(s.devname));
}

void store_login_input(l3vpn_session& s, LoginInput& in) {
  // The host may fill any field to its end, so each one is terminated before copy_field reads it
  // back as a string.
  terminate_field(in.method);
  terminate_field(in.user);
  terminate_field(in.password);
  terminate_field(in.password2);
  terminate_field(in.password3);
  terminate_field(in.devid);
  terminate_field(in.devname);
  copy_field(s.method, field_view(in.method));
  copy_field(s.user, field_view(in.user));
  copy_field(s.password, field_view(in.password));
  copy_field(s.password2, field_view(in.password2));
  copy_field(s.password3, field_view(in.password3));
  copy_field(s.devid, field_view(in.devid));
  copy_field(s.devname, field_view(in.devname));
}

namespace {

// Raises VPN_CB_LOGIN_INPUT with the session's current values filled in.
// Returns false when the host did not answer.
bool ask_login_input(l3vpn_session& s, const AaaInfo& info, int prev_error) {
  // The session's current values go out prefilled so the host can change them, and the AaaInfo
  // goes along as the callback input.
  LoginInput in;
  fill_login_input(s, in);
  int len = sizeof in;
  // prev_error tells the host why it is asked again; 0 on a first prompt.
  int rc = vpncallback(VPN_CB_LOGIN_INPUT, prev_error, &info, sizeof info, &in, &len);
  // On no answer the session's fields are left as they were.
  if (rc != 0 || len <= 0) return false;
  store_login_input(s, in);
  return true;
}

// GET of a gateway path on the session's connection.
int fetch(l3vpn_session& s, const std::string& req, std::string& out) {
  return ssl_get_page_auto_malloc(s, req, out);
}

std::string login_js_request(const l3vpn_session& s) {
  // Shared by get_user_resource_list and get_aaa_method, which both read the login script from
  // this one request.
  return "GET /prx/000/http/localhost/vo_login.js HTTP/1.1\r\n" + host_header(s) +
         "\r\nCookie: " + header_safe(field_view(s.cookie)) + "\r\nappid: " + kAppId + "\r\n\r\n";
}

// The body of a response, or empty when it has no head end.
bool response_body(std::string_view r, std::string_view& body) {
  // Splits at the first blank line; "HTTP/1.1 200 OK\r\n\r\nabc" gives the body "abc".
  std::size_t p = r.find("\r\n\r\n");
  if (p == std::string_view::npos) return false;
  body = r.substr(p + 4);
  return true;
}

// The client update check: 0, kErrClientUpdate, a certificate error, 89 or 41.
int check_client_update(l3vpn_session& s, std::uint8_t update_flag) {
  LOGI("get vpn file version\n");
  std::string req = "GET /prx/000/http/localhost/client_sec/l3vpn/version.xml HTTP/1.1\r\n" + host_header(s) +
                    "\r\nCookie: " + header_safe(field_view(s.cookie)) + "\r\n\r\n";
  std::string resp;
  int rc = fetch(s, req, resp);
  if (rc != 0) {
    LOGI("get vpn file version, error:%u\n", static_cast<unsigned>(rc));
    LOGE("failed to get vpn file version\n");
    // A stop keeps its own code so callers can tell it apart; any other fetch failure is reported
    // as a download failure.
    return rc == ERR_INTERRUPTED ? rc : ERR_CS_DOWNLOAD;
  }
  LOGD("get vpn file version, response:\n%s\n", resp.c_str());
  // A gateway page about a certificate error counts before the content and also becomes the
  // session error.
  if (int cert = check_ssl_error_page(resp)) {
    s.error = cert;
    return cert;
  }
  if (stopped(s)) return ERR_INTERRUPTED;
  std::string_view body;
  if (!response_body(resp, body)) {
    LOGE("failed to parse vpn file version response\n");
    return ERR_CS_DOWNLOAD;
  }
  // Nine bytes: the update flag in byte 0, then the bytes of the body's address, so the host reads
  // the version text in place while resp is still alive.
  unsigned char in[9];
  in[0] = update_flag;
  const char* addr = body.data();
  std::memcpy(in + 1, &addr, sizeof addr);
  // The host answers 0 when no update is needed; any other answer is returned, unless a stop came
  // in meanwhile.
  int answer = vpncallback(VPN_CB_CLIENT_UPDATE, 0, in, sizeof in, nullptr, nullptr);
  if (answer == 0) {
    LOGI("client don't need to update.\n");
    return 0;
  }
  return stopped(s) ? ERR_INTERRUPTED : answer;
}

// The client-security step: setup and version files, then the host's answer.
int run_client_security(l3vpn_session& s, const AaaInfo& info) {
  LOGI("client security is enabled\n");
  std::string fav = header_safe(field_view(info.favorite_name));
  std::string req = "GET /prx/000/http/localhost/client_sec/" + fav + "/setup.xml HTTP/1.1\r\n" + host_header(s) +
                    "\r\nCookie: " + header_safe(field_view(s.cookie)) + "\r\n\r\n";
  LOGD("get client security settings\n");
  std::string resp;
  int rc = fetch(s, req, resp);
  if (rc != 0) {
    LOGD("get client security settings, error:%u\n", static_cast<unsigned>(rc));
    // Sets the session error and returns the same code in one step; a stop keeps ERR_INTERRUPTED,
    // other failures become ERR_CS_DOWNLOAD.
    return s.error = (rc == ERR_INTERRUPTED ? rc : ERR_CS_DOWNLOAD);
  }
  std::string_view body;
  if (!response_body(resp, body)) {
    LOGE("failed to parse client security settings response\n");
    return s.error = ERR_CS_DOWNLOAD;
  }
  // The setup file is only checked for having a body; resp is reused here, so body below points
  // into the version file, which is what the host gets.
  req = "GET /prx/000/http/localhost/client_sec/l3vpn/version.xml HTTP/1.1\r\n" + host_header(s) +
        "\r\nCookie: " + header_safe(field_view(s.cookie)) + "\r\n\r\n";
  rc = fetch(s, req, resp);
  if (rc != 0) return s.error = (rc == ERR_INTERRUPTED ? rc : ERR_CS_DOWNLOAD);
  if (!response_body(resp, body)) {
    LOGE("failed to parse vpn file version response\n");
    return s.error = ERR_CS_DOWNLOAD;
  }
  if (stopped(s)) return s.error = ERR_INTERRUPTED;
  // A pointer into resp and a 64-bit length, handed to the host while resp is still alive.
  struct {
    const char* body;
    std::uint64_t len;
  } in{body.data(), body.size()};
  std::string answer;
  if (!ask_text(VPN_CB_CLIENT_SECURITY, 0, &in, sizeof in, answer, kCallbackTextMax)) {
    LOGE("client security callback isn't processed by upper layer.\n");
    return s.error = ERR_CS_CALLBACK;
  }
  // Later sent back in the login request's cookie line as VO_CLIENTSEC.
  copy_field(s.login.client_security, header_safe(answer));
  LOGI("client security is processed successfully.\n");
  return 0;
}

// The resource list of the login script, for the server CA check.
int get_user_resource_list(l3vpn_session& s, std::string& list) {
  list.clear();
  // An alias site needs its own session cookie before the login script can be requested.
  if (s.alias[0]) {
    int rc = get_alias_site_cookie(s);
    if (rc != 0) return rc;
  }
  LOGI("get user resource list: req:GET %s/vo_login.js HTTP/1.1\r\n%s\r\nappid: \r\n", "/prx/000/http/localhost",
       host_header(s).c_str());
  std::string resp;
  int rc = fetch(s, login_js_request(s), resp);
  // A gateway that closes the connection on the script simply has no list; the result is an empty
  // list and success.
  if (rc == ERR_SOCKET_CLOSE) return 0;
  if (rc != 0) return rc;
  LOGD("get user resource, response:\n%s\n", resp.c_str());
  static constexpr std::string_view marker = "var _VO_userresourcelinks_list = ";
  std::size_t p = resp.find(marker);
  if (p == std::string::npos) {
    LOGI("get_user_resource_list: there is no Location in page\n");
    return 0;
  }
  // The list is the text after the marker up to the first ';', at most 4095 bytes; "= [{...}];"
  // gives "[{...}]".
  std::string_view v = std::string_view(resp).substr(p + marker.size());
  std::size_t semi = v.find(';');
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  if (v.size() > 4095) {
    LOGW("get_page_location: buffer size is insufficient, truncate\n");
    v = v.substr(0, 4095);
  }
  list.assign(v);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- auth info

namespace {
// Guards g_auth: set_auth_info writes it after a successful login and get_auth_info copies it out
// under the same lock.
std::mutex g_auth_mu;
AuthInfo g_auth{};
}  // namespace

void set_auth_info(const l3vpn_session& s, const AaaMethod* m) {
  std::lock_guard<std::mutex> l(g_auth_mu);
  // Cleared first, so a null method leaves the server, type and step servers empty while the
  // passwords are still copied.
  std::memset(&g_auth, 0, sizeof g_auth);
  if (m) {
    copy_field(g_auth.authserver, field_view(m->authserver));
    g_auth.authtype = m->authtype;
    // Step servers past AAA_MAX_STEPS are dropped even when multisteps counts more.
    for (int i = 0; i < m->multisteps && i < AAA_MAX_STEPS; ++i)
      copy_field(g_auth.step_servers[i], field_view(m->steps[i].authserver));
  }
  copy_field(g_auth.password, field_view(s.password));
  copy_field(g_auth.password2, field_view(s.password2));
  copy_field(g_auth.password3, field_view(s.password3));
}

AuthInfo get_auth_info() {
  std::lock_guard<std::mutex> l(g_auth_mu);
  // Returns a copy, so no caller holds a reference into the locked state.
  return g_auth;
}

// ---------------------------------------------------------------- login page

int get_alias_site_cookie(l3vpn_session& s) {
  LOGI("get_alias_site_cookie enter\n");
  std::string alias = header_safe(field_view(s.alias));
  std::string req = "GET /" + alias + " HTTP/1.1\r\n" + host_header(s) +
                    "\r\nCookie: VOStandalone=true; \r\nappid: " + kAppId + "\r\n\r\n";
  std::string resp;
  int rc = fetch(s, req, resp);
  if (rc != 0) return rc;
  if (int cert = check_ssl_error_page(resp)) return cert;
  // Follows redirects, taking each answer's session cookie, until a location names the login path
  // or ten hops were made; alias to /x to the login path stops at the second location without
  // fetching it.
  for (int hops = 0; is_http_redirect(resp); ++hops) {
    char loc[4096];
    std::size_t n = sizeof loc;
    rc = get_page_location(resp, loc, &n);
    if (rc != 0) {
      // A missing location ends the walk without an error; the final answer's cookie is still
      // taken below.
      LOGE("get location failed, ret: %d", rc);
      break;
    }
    LOGI("location: %s\n", loc);
    {
      // s.cookie is written here and below only while holding l3vpn_text_mutex.
      std::lock_guard<std::mutex> l(l3vpn_text_mutex());
      get_session_cookie(resp, s.cookie, sizeof s.cookie);
    }
    if (std::strstr(loc, kLoginPath) || hops >= 10) break;
    req = "GET " + header_safe(loc) + " HTTP/1.1\r\n" + host_header(s) + "\r\nCookie: VOStandalone=true; " +
          header_safe(field_view(s.cookie)) + "\r\nappid: " + kAppId + "\r\n\r\n";
    rc = fetch(s, req, resp);
    if (rc != 0) {
      LOGE("get page %s failed, ret: %d", loc, rc);
      return rc;
    }
  }
  {
    std::lock_guard<std::mutex> l(l3vpn_text_mutex());
    get_session_cookie(resp, s.cookie, sizeof s.cookie);
    // Bounded append: a full field keeps its value unchanged.
    std::size_t len = strnlen(s.cookie, sizeof s.cookie);
    // "SID=1" becomes "SID=1;", so later cookie lines can follow it directly.
    if (len > 0 && len + 1 < sizeof s.cookie && s.cookie[len - 1] != ';') {
      s.cookie[len] = ';';
      s.cookie[len + 1] = '\0';
    }
  }
  LOGI("get_alias_site_cookie : %s\n", printing() ? s.cookie : "******");
  LOGI("get_alias_site_cookie end\n");
  return 0;
}

int get_aaa_method(l3vpn_session& s, AaaInfo& info) {
  // Reset before anything can fail, so every return leaves only what this call found in the info.
  aaa_info_reset(info);
  if (s.alias[0]) {
    int rc = get_alias_site_cookie(s);
    if (rc != 0) {
      LOGE("get alias site cookie failed, error %d", rc);
      return rc;
    }
  }
  LOGI("get aaa method: req:GET %s/vo_login.js HTTP/1.1\r\n%s\r\nappid: RAZIRE\r\n", "/prx/000/http/localhost",
       host_header(s).c_str());
  std::string resp;
  int rc = fetch(s, login_js_request(s), resp);
  if (rc == 0) {
    LOGD("get vo_login.js, response:\n%s\n", resp.c_str());
    if (int cert = check_ssl_error_page(resp)) rc = cert;
  }
  // A closed socket on the script marks a Kestrel device and counts as success; site_checks then
  // opens a new connection for the form.
  if (rc == ERR_SOCKET_CLOSE) {
    info.server_type = SERVER_TYPE_KESTREL;
    LOGI("server is Kestrel device\n");
    rc = 0;
  } else if (rc == 0) {
    LOGI("start to get_aaa_method_info\n");
    std::string_view body = resp;
    if (int prc = parse_page_variables(body, info); prc != 0) {
      LOGE("get_aaa_method: failed to parse login page\n");
      rc = ERR_AAA_METHOD;
    }
    info.server_type = SERVER_TYPE_GW;
    LOGI("get_aaa_method_info finished, server is GW_VPN_DEVICE\n");
  } else if (rc == ERR_INTERRUPTED || stopped(s)) {
    rc = ERR_INTERRUPTED;
    s.error = rc;
  }
  LOGI("get_aaa_method finished\n");
  return rc;
}

// Takes the href of the first item whose description contains "sm2ca"; a non-matching description
// clears the url, and an item without one keeps its href, so [{href:a,description:x},{href:b}]
// gives "b".
std::string get_serverca_url(std::string_view list) {
  std::string url;
  std::string text(list);
  cJSON* root = cJSON_Parse(text.c_str());
  if (!root || !cJSON_IsArray(root)) {
    LOGW("get_serverca_url: failed to parse json msg\n");
    cJSON_Delete(root);
    return url;
  }
  cJSON* item = nullptr;
  cJSON_ArrayForEach(item, root) {
    cJSON* href = cJSON_GetObjectItemCaseSensitive(item, "href");
    // Each href is cut to 511 characters.
    if (cJSON_IsString(href) && href->valuestring) url = std::string(href->valuestring).substr(0, 511);
    cJSON* desc = cJSON_GetObjectItemCaseSensitive(item, "description");
    if (cJSON_IsString(desc) && desc->valuestring) {
      if (std::strstr(desc->valuestring, "sm2ca")) break;
      url.clear();
    }
  }
  cJSON_Delete(root);
  return url;
}

// ---------------------------------------------------------------- the form

std::string build_login_request(l3vpn_session& s, const AaaMethod* m, bool register_flag) {
  // A null method posts an empty method name.
  std::string method = url_encode(m ? field_view(m->name) : std::string_view());
  std::string user = url_encode(field_view(s.user));
  // form_passwords maps the session's three passwords onto the pwd, pwd1 and pwd2 form fields.
  FormPasswords fp = form_passwords(field_view(s.password), field_view(s.password2), field_view(s.password3));
  std::string pwd = url_encode(fp.pwd), pwd1 = url_encode(fp.pwd1), pwd2 = url_encode(fp.pwd2);
  std::string devid = url_encode(field_view(s.devid));
  std::string devname = url_encode(field_view(s.devname));
  std::string hwid = url_encode(field_view(s.hardware_id));
  std::string valid = url_encode(field_view(s.login.valid_code));
  LOGI("Velmora client flag=%d\n", static_cast<int>(s.login.client_flag));
  std::string ext1, ext2;
  // send_devid comes from the site's senddevid setting, copied in take_site_settings.
  if (s.login.send_devid) {
    ext1 = "&ext1=" + url_encode(field_view(s.login.ext1));
    LOGI("post ext1=%s\n", s.login.ext1);
  }
  if (s.login.client_flag & kClientFlagSendsOsInfo) {
    char os[101] = "";                         // the description, at most 100 characters
    (void)read_os_description(os, sizeof os);  // without the file the description stays empty
    std::string raw = std::string("vlversion=") + VPN_CLIENT_VERSION +
                      "@ostype=" + std::to_string(VPN_DEVICE_TYPE) + "@osversion=" + os + "@msmodel=";
    LOGI("post ext2=%s\n", raw.c_str());
    ext2 = "&ext2=" + url_encode(raw);
  }
  std::string body = "method=" + method;
  // The valid field is posted only when a valid code was set.
  if (!valid.empty()) body += "&valid=" + valid;
  body += "&uname=" + user + "&pwd=" + pwd + "&pwd1=" + pwd1 + "&pwd2=" + pwd2 + "&deviceid=" + devid +
          "&device_name=" + devname + "&hardwareid=" + hwid + ext1 + ext2;
  LOGI("username=%s, validcode=%s, method=%s, ext1=%s, ext2=%s\n", s.user, s.login.valid_code, m ? m->name : "",
       ext1.c_str(), ext2.c_str());

  // nav_cookie, built by read_nav_state, ends in ';', so it sits directly before
  // VOStandalone=true; and s.cookie follows straight after.
  std::string cookie_line = "Cookie: " + header_safe(field_view(s.login.nav_cookie)) + "VOStandalone=true;" +
                            header_safe(field_view(s.cookie));
  // The client-security answer is added under a URL-encoded cookie name that names the host, the
  // path and VO_CLIENTSEC.
  if (s.login.client_security[0])
    cookie_line += "NSCOOKIE%3Blocalhost%3B%2F%3BVO_CLIENTSEC=" + header_safe(field_view(s.login.client_security));
  // Content-Length counts the body after URL encoding, since the body is built only from encoded
  // parts.
  std::string req =
      std::string("POST ") + (register_flag ? kRegisterPath : kLoginPath) + " HTTP/1.1\r\n" + host_header(s) +
      "\r\n" + cookie_line + "\r\nUser-Agent: " + header_safe(field_view(s.user_agent)) +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  if (printing()) {
    LOGI("login request:\n%s\n", req.c_str());
  } else {
    // Without full printing, only the non-secret fields are logged and the hardware id shows just
    // its length.
    LOGI(
        "login form: method=%s&uname=%s&mima=***&mima1=***&mima2=***&deviceid=%s&device_name=%s&hardwareid="
        "**********(hwid_len:%d)\n",
        method.c_str(), user.c_str(), devid.c_str(), devname.c_str(),
        static_cast<int>(std::strlen(s.hardware_id)));
  }
  return req;
}

// ---------------------------------------------------------------- pages

namespace {

// The value of a cookie of the answer ("name=value"), into out; empty when
// the cookie is missing or has no value.
void read_acs_cookie(const std::string& r, const char* name, char* out, std::size_t cap) {
  char buf[4200];
  out[0] = '\0';
  // The value is expected as "name=value" in buf; a missing cookie leaves out empty.
  if (get_cookie(r, name, buf, sizeof buf, true) != 0) {
    LOGI("get_acs_mode_msg: get_cookie failed, there is no %s\n", name);
    return;
  }
  std::size_t nl = std::strlen(name);
  // "acs_mode=" with nothing after the '=' has length name plus one and counts as missing.
  if (std::strlen(buf) <= nl + 1) {
    LOGI("get_acs_mode_msg: get_cookie success, there is no %s\n", name);
    return;
  }
  const char* eq = std::strchr(buf, '=');
  if (!eq) {
    LOGI("get_acs_mode_msg: find = failed\n");
    return;
  }
  copy_field(out, cap, eq + 1);
}

// The navigation bar state of the answer's VO_nav1 cookie, and the cookie
// the next requests send back with it.
void read_nav_state(l3vpn_session& s, const std::string& r) {
  char buf[4200];
  if (get_cookie(r, "VO_nav1", buf, sizeof buf, true) == 0) {
    std::string_view v(buf);
    // A VO_nav1 cookie holding "...%3dclosed%265%3dabc%26eoc" gives the nav value "abc", cut at
    // the next '%'.
    static constexpr std::string_view marker = "%3dclosed%265%3d";
    std::size_t p = v.find(marker);
    if (p != std::string_view::npos) {
      std::string_view nav = v.substr(p + marker.size());
      std::size_t pct = nav.find('%');
      if (pct != std::string_view::npos) nav = nav.substr(0, pct);
      // A value longer than 15 characters is ignored and the earlier one is kept.
      if (nav.size() <= 15) copy_field(s.login.nav_value, header_safe(nav));
    }
  }
  std::string_view nav = field_view(s.login.nav_value);
  // Rebuilt from whatever nav value the session holds, new or from an earlier page, but only when
  // it has 1 to 8 characters.
  if (!nav.empty() && nav.size() <= 8)
    copy_field(s.login.nav_cookie,
               "VO_nav1=1%3dopen%262%3dbuttons%263%3dright%264%3dclosed%265%3d" + std::string(nav) + "%26eoc;");
}

}  // namespace

int do_after_session_create(l3vpn_session& s, PageState& st) {
  // Skipped when the session page is not wanted or no answer was kept; it returns 0 on every path.
  if ((s.flags & VPN_FLAG_SKIP_SESSION_PAGE) || st.response.empty()) return 0;
  const std::string& r = st.response;
  {
    std::lock_guard<std::mutex> l(l3vpn_text_mutex());
    // The session cookie is taken first, under the text mutex, before the other cookies are read.
    get_session_cookie(r, s.cookie, sizeof s.cookie);
  }
  char buf[4200];
  if (get_cookie(r, "role_names", buf, sizeof buf, true) == 0) {
    const char* eq = std::strchr(buf, '=');
    if (eq) copy_field(s.login.role_names, header_safe(eq + 1));
    else LOGW("parse cookie of roles failed, cannot find '='\n");
  } else {
    LOGW("parse cookie of roles failed, cannot find '='\n");
  }
  read_acs_cookie(r, "acs_mode", s.login.acs_mode, sizeof s.login.acs_mode);
  read_acs_cookie(r, "acs_desc", s.login.acs_desc, sizeof s.login.acs_desc);
  // acs_desc arrives URL-encoded and is decoded into the same field.
  if (s.login.acs_desc[0]) copy_field(s.login.acs_desc, url_decode(field_view(s.login.acs_desc)));
  LOGI("do_after_session_create: get acs mode message finished, Name=%s, Desc=%s, roles=%s.\n", s.login.acs_mode,
       s.login.acs_desc, s.login.role_names);
  // The username cookie fills the user only when none was entered.
  if (!s.user[0] && get_cookie(r, "username", buf, sizeof buf, true) == 0) {
    const char* eq = std::strchr(buf, '=');
    if (eq) copy_field(s.user, header_safe(eq + 1));
  }
  // The AD password index follows the method chosen for this page.
  s.login.ad_pwd_index = ad_password_index(st.method);
  read_nav_state(s, r);
  return 0;
}

namespace {

// The QR-code poll clock, the input before a post, the method and its
// passwords. A value returned ends the page with it; qr tells whether the
// chosen method is a QR-code one.
std::optional<int> prepare_login_post(l3vpn_session& s, PageState& st, bool& qr) {
  // loopnum 1 is the first QR poll and starts the clock; each later poll updates the current time;
  // a fresh login at 0 zeroes both, so the logged interval reads 0.
  if (st.loopnum == 1) st.qr_start_ms = now_ms();
  if (st.loopnum >= 1) st.qr_now_ms = now_ms();
  if (st.loopnum == 0) st.qr_start_ms = st.qr_now_ms = 0;
  LOGI("do normal login: ctx->do_callback:%d, ctx->loopnum:%d, stop_flag:%d, interval:%d", st.ask_first ? 1 : 0,
       st.loopnum, s.manually_stop.load(), static_cast<int>(st.qr_now_ms - st.qr_start_ms));
  // A QR stop or a session stop ends the page, telling the host the QR login failed.
  if (s.login.qr_stop || stopped(s)) {
    LOGI("do_normal_login: but qr_stop_flag is 1, exit\n");
    vpncallback(VPN_QRCODE_FAILED, 0);
    return ERR_LOGIN_ABORTED;
  }
  // Once two minutes have passed, loopnum jumps past kQrPollsMax, so the next unscanned answer
  // fails the QR login.
  if (st.qr_now_ms - st.qr_start_ms >= kQrScanWindowMs) st.loopnum = kQrPollsOver;
  // The host is asked only when ask_first is set; a pass without it sets it for the next pass, and
  // a QR method clears it again so polls repost without asking.
  if (st.ask_first) {
    if (!ask_login_input(s, *st.info, 0)) {
      LOGE("login callback isn't prcessed by upper layer.\n");
      return ERR_LOGIN_INPUT;
    }
  } else {
    st.ask_first = true;
  }
  st.method = choose_method(field_view(s.method), *st.info);
  // Having no method is allowed only when the site ranks methods itself or lists none.
  if (!st.method && !st.info->rank_on && st.info->method_count > 0) {
    LOGE("do normal login: choose methods failed\n");
    return ERR_CHOOSE_METHOD;
  }
  if (st.method && is_qrcode_method(*st.method)) {
    LOGI("choose method finished, method_desc:%s, type:%d\n", st.method->method_disp, st.method->authtype);
    qr = true;
    st.ask_first = false;
  }
  if (st.method) {
    // assign_passwords gets the session's password and user buffers with their sizes, to write
    // into them for the chosen method.
    assign_passwords(*st.method, {s.password, sizeof s.password, s.password2, sizeof s.password2, s.password3,
                                  sizeof s.password3, s.user, sizeof s.user});
  }
  return std::nullopt;
}

// The error an answer without a location carries, noted in st.info.
int login_answer_error(PageState& st, const std::string& resp) {
  AaaInfo page;
  aaa_info_reset(page);
  // A page that fails to parse gives ERR_LOGIN_FAILED; otherwise the gateway's message id is
  // mapped to an error.
  int result = parse_page_variables(resp, page) != 0 ? ERR_LOGIN_FAILED : map_gateway_message(page.msg_id);
  st.info->msg_id = page.msg_id;
  // The whole errormsg array is copied, including any bytes past the string's end.
  std::memcpy(st.info->errormsg, page.errormsg, sizeof page.errormsg);
  LOGE("do normal login failed, location not found, error %d, buf:\n[%.4096s]\n", result, resp.c_str());
  return result;
}

// A QR code not scanned yet: the page is posted again after a pause, until
// the polls run out.
int poll_qr_code(l3vpn_session& s, PageState& st, std::string& resp) {
  // Up to 60 polls; the first unscanned answer raises loopnum from 0 to 1, which starts the scan
  // clock on the next pass.
  if (st.loopnum < kQrPollsMax) {
    st.kind = PAGE_LOGIN;
    st.loopnum++;
    st.response = std::move(resp);
    LOGI("do normal login: callback VPN_QRCODE_SCANNING....: loopnum:%d", st.loopnum);
    vpncallback(VPN_QRCODE_SCANNING, 0);
    // Returns 0 with the page set to login, so login_gw posts the form again after a pause that a
    // stop ends early.
    pause_once(s);
    return 0;
  }
  LOGI("do normal login: callback VPN_QRCODE_FAILED....: loopnum:%d", st.loopnum);
  vpncallback(VPN_QRCODE_FAILED, 0);
  return ERR_QRCODE_FAILED;
}

}  // namespace

int do_normal_login(l3vpn_session& s, PageState& st) {
  // Reset so only a successful answer names the next page.
  st.kind = PAGE_NONE;
  bool qr = false;
  if (auto end = prepare_login_post(s, st, qr)) return *end;
  std::string req = build_login_request(s, st.method, false);
  if (req.empty()) {
    LOGE("do normal login, failed to build login request, error %d\n", ERR_NO_MEMORY);
    return ERR_NO_MEMORY;
  }
  std::string resp;
  int rc = ssl_get_page_auto_malloc(s, req, resp);
  if (rc != 0) {
    LOGE("do normal login, failed to download page, error %d\n", rc);
    return rc;
  }
  if (printing()) LOGI("response buffer:\n%s\n", resp.c_str());
  // Recorded for the handlers of the pages that follow.
  st.redirected = is_http_redirect(resp);
  char loc[4096] = "";
  std::size_t loc_len = sizeof loc;
  // A location decides success; an answer without one is turned into an error by
  // login_answer_error.
  bool has_loc = get_page_location(resp, loc, &loc_len) == 0;
  int result = has_loc ? 0 : login_answer_error(st, resp);
  LOGI("do normal login, response location %s, retQRcode:%d, ctx->loopnum:%d\n", loc, qr ? 1 : 0, st.loopnum);
  // A QR login keeps polling while the answer carries an "RS" login error or has no location; this
  // runs before the result check, so a missing location polls rather than fails.
  bool still_scanning = resp.find("_VO_str_errormsg_login = \"RS") != std::string::npos || !has_loc;
  if (qr && still_scanning) return poll_qr_code(s, st, resp);
  if (result != 0) return result;
  // The location chooses the next page login_gw handles.
  st.kind = page_kind_of(loc);
  if (st.kind == PAGE_WELCOME && qr) {
    LOGI("do normal login: callback VPN_QRCODE_SUCCESS....: loopnum:%d", st.loopnum);
    vpncallback(VPN_QRCODE_SUCCESS, 0);
  }
  // Kept so the next page's handler and do_after_session_create can read its cookies.
  st.response = std::move(resp);
  return 0;
}

namespace {

// A follow-up page: the session page's cookies first, then the page's own
// handler. 0 with st.kind the next page, or an error.
int follow_up_page(l3vpn_session& s, PageState& st) {
  // The register page is the only follow-up that does not read the session page's cookies first.
  switch (st.kind) {
    case PAGE_REGISTER:
      return do_devid_register(s, st);
    case PAGE_PASSCHANGE:
    case PAGE_LDAPPASSCHANGE: {
      do_after_session_create(s, st);
      int rc = change_password(s, st);
      // When the session page is skipped, a changed password ends the login at the welcome page.
      if (rc == 0 && (s.flags & VPN_FLAG_SKIP_SESSION_PAGE)) st.kind = PAGE_WELCOME;
      return rc;
    }
    case PAGE_SMX:
      do_after_session_create(s, st);
      return do_smx(s, st);
    case PAGE_CHALLENGE:
      do_after_session_create(s, st);
      return do_challenge(s, st);
    case PAGE_SMS:
      do_after_session_create(s, st);
      return do_sms(s, st);
    default:
      return ERR_LOGIN_FAILED;
  }
}

}  // namespace

int login_gw(l3vpn_session& s, AaaInfo& info, int first_kind) {
  LOGI("Login to GW VPN server.\n");
  PageState st;
  st.kind = first_kind;
  st.info = &info;
  int rc = 0;
  // A gateway that sends us round in circles ends the login.
  for (int transitions = 0;; ++transitions) {
    if (transitions >= kMaxPageTransitions) {
      LOGE("login_gw: too many page transitions\n");
      rc = ERR_LOGIN_FAILED;
      break;
    }
    if (stopped(s)) {
      rc = ERR_INTERRUPTED;
      break;
    }
    LOGI("login_gw: process_url -> %d\n", st.kind);
    // A login post goes round again with the page kind its answer set.
    if (st.kind == PAGE_LOGIN) {
      rc = do_normal_login(s, st);
      if (rc != 0) break;
      continue;
    }
    // Welcome and autolaunch end the loop; a stored answer is needed, since its cookies hold the
    // session.
    if (st.kind == PAGE_AUTOLAUNCH || st.kind == PAGE_WELCOME) {
      if (st.response.empty()) {
        LOGE("login to gw, response is empty.\n");
        rc = ERR_GENERIC;
      } else {
        do_after_session_create(s, st);
        rc = 0;
      }
      break;
    }
    // PAGE_NONE and kinds numbered past PAGE_SMS have no handler.
    if (st.kind == PAGE_NONE || st.kind > PAGE_SMS) {
      rc = ERR_LOGIN_FAILED;
      break;
    }
    rc = follow_up_page(s, st);
    if (rc != 0) break;
  }
  LOGI("login_gw finished, ret:%d\n", rc);
  return rc;
}

// ---------------------------------------------------------------- login

namespace {

// The server CA check the site may ask for: the CA named by the user's
// resource list goes to the host, which must accept it. rc takes the
// resource list's result; a value returned ends the login.
std::optional<int> verify_server_ca(l3vpn_session& s, const AaaInfo& info, int& rc) {
  LOGI("aaa_info.server_cert_check_on is %d\n", info.server_cert_check_on);
  std::string list, url;
  // A failure of the list returns nothing here, and take_site_settings then ends the login with
  // ERR_AAA_METHOD.
  rc = get_user_resource_list(s, list);
  if (rc != 0) return std::nullopt;
  // An empty list leaves the url empty, and the empty url still goes to the host.
  if (!list.empty()) url = get_serverca_url(list);
  LOGI("server enable server ca check, url=%s.\n", url.c_str());
  int answer =
      vpncallback(VPN_CB_VERIFY_SERVER_CA, 0, url.c_str(), static_cast<int>(url.size()), nullptr, nullptr);
  // Any nonzero answer from the host ends the login with that code as the session error.
  if (answer != 0) {
    LOGE("verify server cert failed.\n");
    return s.error = answer;
  }
  return std::nullopt;
}

// The site's login script and the checks that come before any form: a new
// connection for gateways that close on the script, the client update, an
// existing session cookie, the server CA. rc carries the script's result
// on; a value returned ends the login.
std::optional<int> site_checks(l3vpn_session& s, AaaInfo& info, int& rc) {
  LOGI("begin to get virtual site's aaa method\n");
  rc = get_aaa_method(s, info);
  LOGI("login_vpn_server: get_aaa_method finished.\n");
  // Client certificate errors end the login at once, before any other check.
  if (is_client_certificate_error(rc)) {
    LOGE("client cert auth failed.\n");
    return s.error = rc;
  }
  if (rc == 0 && info.server_type == SERVER_TYPE_KESTREL) {
    // The gateway closed the connection on the login script: the form needs
    // a new one.
    LOGI("login_vpn_server: reconnect after the login script request was closed\n");
    // rc is 0 here only because get_aaa_method treated the closed socket as success.
    rc = connect_to_server(s);
    if (rc != 0) return s.error = rc;
  }
  // Only an answer of kErrClientUpdate ends the login here; other failures stay in rc and become
  // ERR_AAA_METHOD in take_site_settings.
  if (rc == 0 && info.client_updateoem) {
    rc = check_client_update(s, info.client_updateoem);
    if (rc == kErrClientUpdate) {
      LOGE("client need to update\n");
      return s.error = rc;
    }
  }
  // An existing session cookie ends the login with success before the server CA check, whatever rc
  // holds.
  if (cookie_has_session(field_view(s.cookie))) {
    LOGI("session cookie exist, don't need to login\n");
    return 0;
  }
  if (rc == 0 && info.server_cert_check_on) return verify_server_ca(s, info, rc);
  return std::nullopt;
}

// Asks the host for the hardware id the site wants, unless the session has
// one. A value returned ends the login.
std::optional<int> ask_hardware_id(l3vpn_session& s, const AaaInfo& info) {
  LOGI("hardware id is enabled, hardwareid type=%d.\n", info.hardwareid_type);
  // A hardware id the session already holds is used as it is, without asking.
  if (s.hardware_id[0]) return std::nullopt;
  LOGI("hardware id type=%d.\n", info.hardwareid_type);
  std::uint32_t type = info.hardwareid_type;
  std::string answer;
  // The hardware id type goes to the host as a 4-byte input.
  if (!ask_text(VPN_CB_HARDWARE_ID, 0, &type, sizeof type, answer, kCallbackTextMax)) {
    LOGE("hardware id callback isn't processed by upper layer.\n");
    return s.error = ERR_LOGIN_INPUT;
  }
  if (stopped(s)) return s.error = ERR_INTERRUPTED;
  copy_field(s.hardware_id, answer);
  LOGI("hardware id callback processed successfully.\n");
  return std::nullopt;
}

// Keeps what the login script said about the site, then runs the steps it
// enables (hardware id, client security). A value returned ends the login.
std::optional<int> take_site_settings(l3vpn_session& s, const AaaInfo& info, int rc) {
  if (stopped(s)) return s.error = ERR_INTERRUPTED;
  // A site of unknown type fails like a failed script fetch; only a stop keeps its own code.
  if (rc != 0 || info.server_type == SERVER_TYPE_UNKNOWN) {
    LOGE("failed to get aaa method.\n");
    return s.error = (rc == ERR_INTERRUPTED ? rc : ERR_AAA_METHOD);
  }
  s.server_type = static_cast<uint32_t>(info.server_type);
  s.login.send_devid = info.senddevid;
  s.login.client_flag = info.client_flag;
  LOGI("get Velmora client flag finished:%d.\n", static_cast<int>(info.client_flag));
  // Bit 4 of the client flag becomes 0 or 1.
  s.login.unresolved = (info.client_flag & kClientFlagUnresolved) ? 1 : 0;
  LOGI("get Velmora unresolved flag finished:%d.\n", s.login.unresolved);
  if (info.hardwareid_on)
    if (auto end = ask_hardware_id(s, info)) return end;
  if (info.clientsecurity_on) {
    if (int sec = run_client_security(s, info); sec != 0) return sec;  // the session error is set
  }
  return std::nullopt;
}

// Saved credentials of a RADIUS method that keeps passwords: the user must be
// asked again (the command line cannot answer that prompt, so not there).
bool radius_saves_password(const l3vpn_session& s, const AaaInfo& info) {
  // All four of method, user and both passwords must be saved before the RADIUS marker is looked
  // for.
  if (!(s.method[0] && s.user[0] && s.password[0] && s.password2[0])) return false;
  bool found = false;
  for (int i = 0; i < info.method_count; ++i) {
    const AaaMethod& m = info.methods[i];
    LOGI("Detect if new redius save mima behavior: method:%d, desc:%s, name:%s\n", i, m.method_disp, m.name);
    // The method must both carry the "(radius_save_pwd)" marker in its display text and match the
    // session's method by name.
    if (std::strstr(m.method_disp, "(radius_save_pwd)") && field_view(m.name) == field_view(s.method)) {
      LOGI("Detect it is new radius save mima behavior\n");
      found = true;
      break;
    }
  }
  if (found && (s.flags & VPN_FLAG_BY_TUNPILOT)) {
    LOGI("This is linux cmdline, can not support new radius, set new_radis_flag to 0\n");
    found = false;
  }
  return found;
}

// Method names that take the OAuth path instead of the login pages.
constexpr std::string_view kOauthCallbackMethod = "oauth_get_session_callback_varlo_flag";
constexpr std::string_view kOauthWebAppMethod = "oauth_get_session_for_web_app_flag";

// The OAuth pseudo-methods: the host hands over the session cookie itself.
// The request holds the kind (4 bytes) and the three password fields.
std::optional<int> fetch_oauth_session(l3vpn_session& s, std::string_view mname) {
  LOGI("oauth_flag is true, start to callback VPN_OAUTH_SESSION\n");
  constexpr std::size_t kField = 256;
  // Four bytes of kind, then three 256-byte fields, 772 bytes in all, zero-filled so each field
  // stays terminated.
  unsigned char in[4 + 3 * kField] = {};
  // The web-app method sends kind 1; the other reads the kind with leading_number from the device
  // name, within the int32 range.
  int kind = mname == kOauthWebAppMethod
                 ? 1
                 : static_cast<int>(leading_number(field_view(s.devname), INT32_MIN, INT32_MAX));
  std::memcpy(in, &kind, sizeof kind);
  copy_field(reinterpret_cast<char*>(in + 4), kField, field_view(s.password));
  copy_field(reinterpret_cast<char*>(in + 4 + kField), kField, field_view(s.password2));
  copy_field(reinterpret_cast<char*>(in + 4 + 2 * kField), kField, field_view(s.password3));
  std::string answer;
  if (!ask_text(VPN_OAUTH_SESSION, 0, in, sizeof in, answer, kOauthCookieMax)) {
    LOGE("login callback failed due to get oauth session failed.\n");
    return s.error = ERR_LOGIN_ABORTED;
  }
  // The cookie is replaced under the text mutex; login_attempts then finds it with
  // cookie_has_session and ends with success.
  std::lock_guard<std::mutex> l(l3vpn_text_mutex());
  copy_field(s.cookie, header_safe(answer));
  return std::nullopt;
}

// Forgets what the failed attempt used, so the next one asks again.
void forget_attempt(l3vpn_session& s, int rc, bool oauth) {
  if (rc == ERR_LOGIN_FAILED) LOGW("failed to login, wrong user or mima, try again\n");
  else if (rc == ERR_ACCOUNT_LOCKED) LOGW("failed to login, locked, try again\n");
  else LOGW("ERR_CHOOSE_METHOD, try again\n");
  // For OAuth the method and user are cleared too, so the next prompt starts without them.
  if (oauth) {
    s.method[0] = '\0';
    s.user[0] = '\0';
  }
  // Passwords and device fields are always cleared, so login_input_needed and prev_error force a
  // new prompt.
  s.password[0] = s.password2[0] = s.password3[0] = '\0';
  s.devid[0] = s.devname[0] = '\0';
}

// The login attempts: input asked for when needed, then the OAuth session
// or the login pages, again while the failure is one the user can mend.
// Returns the last attempt's result (used: the method it used); a value in
// ends ends the login as it is.
int login_attempts(l3vpn_session& s, AaaInfo& info, const AaaMethod*& used, std::optional<int>& ends) {
  // 0 on the first round; set to the last retryable error so the next round prompts and tells the
  // host why.
  int prev_error = 0;
  int rc = 0;
  for (int attempt = 0;;) {
    // A device id login is tried at the start of every round; success ends the login at once.
    if ((s.flags & VPN_FLAG_DEVID_LOGIN) && device_id_login(s) == 0) {
      ends = 0;
      return 0;
    }
    if (stopped(s)) {
      ends = s.error = ERR_INTERRUPTED;
      return rc;
    }
    // The single-step mark is cleared each round and set again only when this round prompts.
    set_single_step_mark(false);
    LOGI("Detect if user saved auth info: method:%s, uname:%s, mima_len:%d, mima1_len:%d, mima2_len:%d\n",
         s.method, s.user, static_cast<int>(std::strlen(s.password)), static_cast<int>(std::strlen(s.password2)),
         static_cast<int>(std::strlen(s.password3)));
    bool new_radius = radius_saves_password(s, info);
    // The host is asked when a RADIUS method saves passwords, when input is missing, or after a
    // failed round.
    if (new_radius || login_input_needed(info, field_view(s.method), field_view(s.user), field_view(s.password)) ||
        prev_error != 0) {
      bool single_step = false;
      if (s.flags & VPN_FLAG_BY_TUNPILOT) {
        LOGI("This is linux cmdline, can not support new sms, set g_new_sms_flag to 0\n");
      } else {
        // Single step applies when any listed method's display text has "(sms_single_step)"; never
        // on the command line.
        for (int i = 0; i < info.method_count && i < AAA_MAX_METHODS; ++i)
          if (std::strstr(info.methods[i].method_disp, "(sms_single_step)")) single_step = true;
      }
      set_single_step_mark(single_step);
      if (single_step) single_step_clear();
      if (!ask_login_input(s, info, prev_error)) {
        LOGE("login callback isn't prcessed by upper layer.\n");
        ends = s.error = ERR_LOGIN_INPUT;
        return rc;
      }
      if (single_step) {
        LoginInput in{};
        // The single-step answer is stored only when one arrived; any other outcome keeps what the
        // prompt stored.
        StepWait w = wait_single_step(s, true, in);
        if (w == StepWait::cancelled) {
          ends = s.error = ERR_LOGIN_INPUT;
          return rc;
        }
        if (w == StepWait::stopped) {
          ends = s.error = ERR_INTERRUPTED;
          return rc;
        }
        if (w == StepWait::got) store_login_input(s, in);
      }
    }
    LOGI("login with aaa method: %s, devName:%s\n", s.method, s.devname);
    std::string_view mname = field_view(s.method);
    bool oauth = mname == kOauthCallbackMethod || mname == kOauthWebAppMethod;
    if (oauth) {
      // A failed OAuth callback ends the login with ERR_LOGIN_ABORTED set by fetch_oauth_session.
      ends = fetch_oauth_session(s, mname);
      if (ends) return rc;
    }
    // A session cookie, including one OAuth just stored, ends the login with success without any
    // pages.
    if (cookie_has_session(field_view(s.cookie))) {
      LOGI("session cookie received, return success\n");
      ends = 0;
      return rc;
    }
    rc = login_gw(s, info, PAGE_LOGIN);
    // The method is looked up again from s.method after the pages ran; on success it is what
    // set_auth_info records.
    used = choose_method(field_view(s.method), info);
    if (stopped(s)) {
      ends = s.error = ERR_INTERRUPTED;
      return rc;
    }
    bool retry = rc == ERR_LOGIN_FAILED || rc == ERR_ACCOUNT_LOCKED || rc == ERR_CHOOSE_METHOD;
    // No retry for other errors, after ten attempts, or when there is no callback to ask the user
    // again.
    if (!retry || ++attempt >= kMaxLoginAttempts || !s.callback) return rc;
    forget_attempt(s, rc, oauth);
    prev_error = rc;
  }
}

}  // namespace

int login_vpn_server(l3vpn_session& s) {
  // Either no-login flag skips the whole login with success.
  if (s.flags & (VPN_FLAG_NO_LOGIN | VPN_FLAG_NO_LOGIN2)) {
    LOGI("This is tunwarden or Farview, no need login_vpn_server, break\n");
    return 0;
  }
  if (stopped(s)) return s.error = ERR_INTERRUPTED;
  AaaInfo info;
  int rc = 0;
  // The site checks must run first: take_site_settings reads the info and rc they leave.
  if (auto end = site_checks(s, info, rc)) return *end;
  if (auto end = take_site_settings(s, info, rc)) return *end;
  LOGI("begin to login virtual site\n");
  // The grid login takes its own path, without the attempt loop and without recording auth info.
  if (s.flags & VPN_FLAG_GRID_LOGIN) {
    rc = do_syferlock_login(s, info);
    if (rc != 0) {
      LOGE("failed to login, error %d\n", rc);
      s.error = rc;
    }
    return rc;
  }
  const AaaMethod* used = nullptr;
  std::optional<int> ends;
  rc = login_attempts(s, info, used, ends);
  // An ending set by the attempts wins over their result, with the session error already set where
  // it applies.
  if (ends) return *ends;
  if (rc == 0) {
    LOGI("login successfully, method name: %s\n", s.method);
    set_auth_info(s, used);
  } else {
    LOGE("failed to login, error %d\n", rc);
    s.error = rc;
  }
  return rc;
}

// Always returns 0; the outcome is left in s.error.
int logout_vpn_server(l3vpn_session& s) {
  LOGI("logout vpn server begin: sess_len:%d\n", static_cast<int>(sizeof s));
  // The logout runs on a new connection.
  int rc = connect_to_server(s);
  if (rc != 0) {
    LOGE("connect to VPN server failed, error: %d\n", rc);
    s.error = rc;
    return 0;
  }
  std::string req = "GET /prx/000/http/localhost/logout HTTP/1.1\r\n" + host_header(s, true) +
                    "\r\nCookie: VOStandalone=true;" + header_safe(field_view(s.cookie)) + "\r\nappid: " + kAppId +
                    "\r\n\r\n";
  if (printing()) LOGI("logout_vpn_server: logout request=%s.\n", req.c_str());
  else LOGI("logout_vpn_server: logout request=GET /prx/000/http/localhost/logout (session=******).\n");
  std::string resp;
  rc = ssl_get_page_auto_malloc(s, req, resp);
  if (rc != 0) LOGE("logout failed, error %d\n", rc);
  // A Kestrel device is sent the logout request a second time.
  if (rc == 0 && s.server_type == SERVER_TYPE_KESTREL) {
    rc = ssl_get_page_auto_malloc(s, req, resp);
    if (rc != 0) LOGE("logout again for kestrel failed, error %d\n", rc);
  }
  // The connection is closed whether or not the logout succeeded.
  close_connection(s);
  if (rc == 0) LOGI("logout successfully\n");
  s.error = rc;
  return 0;
}

int gw_connect_and_login(l3vpn_session& s) {
  bool no_login = s.flags & (VPN_FLAG_NO_LOGIN | VPN_FLAG_NO_LOGIN2);
  // A certificate is loaded only when a path or data is given and none is loaded yet.
  if ((s.cert_path[0] || (s.cert_data && s.cert_data_size)) && !s.client_cert) {
    int rc = load_client_certificate(s);
    // With a no-login flag, a failed certificate load is logged and ignored.
    if (no_login) {
      if (rc != 0) LOGI("l3vpn_tunnel_thread: no need check cert file info result.\n");
    } else if (stopped(s)) {
      return s.error = ERR_INTERRUPTED;
    } else if (rc != 0) {
      return s.error = rc;
    }
  }
  int rc = set_host_ip(s, 0);
  // After each step a stop is checked before the step's own error, so a stop always reports
  // ERR_INTERRUPTED.
  if (stopped(s)) return s.error = ERR_INTERRUPTED;
  if (rc != 0) return s.error = rc;
  rc = connect_to_server(s);
  if (stopped(s)) return s.error = ERR_INTERRUPTED;
  if (rc != 0) return rc;
  rc = login_vpn_server(s);
  if (stopped(s)) return s.error = ERR_INTERRUPTED;
  return rc;
}
