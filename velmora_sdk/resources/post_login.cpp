// The post-login requests (see post_login.h).
#include "resources/post_login.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>

#include "http/common.h"
#include "l3vpn.h"
#include "log.h"
#include "login/sso.h"
#include "login_records.h"
#include "proxy/http_proxy.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "vpn_errors.h"

namespace velmora {

namespace {

constexpr const char* kWelcomePath = "/prx/000/http/localhost/vo_welcome.js";
constexpr const char* kBookmarkPath = "/prx/000/http/localhost:65200/velmora/postlogin/bookmark";
constexpr const char* kAppsPath = "/prx/000/http/localhost:65200/velmora/postlogin/apps";
constexpr const char* kHostsPath = "/prx/000/http/localhost:9090/query/hosts";
constexpr const char* kInfoPath = "/prx/000/http/localhost:9090/query/info?";
constexpr int kShown = 1024;    // response bytes shown in a log line
constexpr int kDeviceType = 6;  // the device type of this client
constexpr std::uint32_t kVdiPresent = 1;

// Gives the precision for the "%.*s" log lines, so a 300-byte text logs whole and a 5000-byte one
// logs its first 1024 bytes.
int shown(std::string_view t) { return static_cast<int>(t.size() < kShown ? t.size() : kShown); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Compares ASCII letters only, without the locale, and the lengths must match exactly, so callers
// trim first: "chunked " with a trailing blank would not equal "chunked".
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Leading blanks, an optional sign, digits; clamped to int.
int decimal(std::string_view t) {
  // Example: "  -42x" skips the blanks, takes the minus, reads 42 and stops at 'x', giving -42.
  // Text with no digits gives 0.
  std::size_t i = 0;
  while (i < t.size() && is_blank(t[i])) ++i;
  bool neg = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  long long v = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
    if ((v = v * 10 + (t[i] - '0')) > 2147483648LL) v = 2147483648LL;
  if (neg) v = -v;
  if (v > 2147483647LL) v = 2147483647LL;
  return static_cast<int>(v);
}

// Copies the cookie while holding the text mutex, so the lock is held only for the read and the
// caller works on its own string.
std::string cookie_of(const l3vpn_session& s) {
  std::lock_guard<std::mutex> g(l3vpn_text_mutex());
  return header_safe(field_view(s.cookie));
}

// Commas become colons before URL encoding, so "a,b" is sent as the encoded form of "a:b".
std::string roles_of(const l3vpn_session& s) {
  std::string r(field_view(s.login.role_names));
  for (char& c : r)
    if (c == ',') c = ':';
  return url_encode(r);
}

// The AD password chosen by the login's method.
std::string ad_password(const l3vpn_session& s) {
  // The index picks which stored password is sent as _pid. 255 and every unknown index give an
  // empty string; an unknown one is also logged.
  switch (s.login.ad_pwd_index) {
    case 0:
      return std::string(field_view(s.password));
    case 1:
      return std::string(field_view(s.password2));
    case 2:
      return std::string(field_view(s.password3));
    case 255:
      return {};
    default:
      LOGE("fatal error, invalid ad passoword index [%d]\n", s.login.ad_pwd_index);
      return {};
  }
}

// A callback set in the tunnel seams takes the place of vpncallback, with the same arguments
// passed through unchanged.
int raise(int code, int error, const void* in, int in_len, void* out, int* out_len) {
  auto& cb = seams().tunnel.callback;
  return cb ? cb(code, error, in, in_len, out, out_len) : vpncallback(code, error, in, in_len, out, out_len);
}

// A nonzero manually_stop is a stop request. run_post_login checks it between requests.
bool stopped(const l3vpn_session& s) { return s.manually_stop.load() != 0; }

// ---------------------------------------------------------------- bookmark answer

// A small cursor over the bookmark answer's statement.
struct Cursor {
  // t is the whole text and p the read position, which only moves forward. Every method except the
  // quoted path of value skips blanks before looking.
  std::string_view t;
  std::size_t p = 0;
  void blanks() {
    while (p < t.size() && is_blank(t[p])) ++p;
  }
  // Consumes c only when it is the next non-blank character; otherwise p is left just past the
  // blanks.
  bool eat(char c) {
    blanks();
    if (p < t.size() && t[p] == c) {
      ++p;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    blanks();
    return p < t.size() && t[p] == c;
  }
  // Returns an empty view when the next non-blank character cannot start an identifier.
  std::string_view ident() {
    blanks();
    std::size_t b = p;
    while (p < t.size() && (std::isalnum(static_cast<unsigned char>(t[p])) || t[p] == '_' || t[p] == '$')) ++p;
    return t.substr(b, p - b);
  }
  // A quoted text (escapes kept as the character they escape) or a bare one
  // that ends before any of `ends`. False on an unterminated quote.
  bool value(std::string& out, std::string_view ends) {
    out.clear();
    blanks();
    if (p < t.size() && (t[p] == '"' || t[p] == '\'')) {
      char q = t[p++];
      while (p < t.size() && t[p] != q) {
        // A backslash that is the last byte is kept as itself, and the loop then reaches the end,
        // which counts as an unterminated quote.
        if (t[p] == '\\' && p + 1 < t.size()) ++p;
        if (out.size() < 255) out.push_back(t[p]);
        ++p;
      }
      if (p >= t.size()) return false;
      ++p;
      return true;
    }
    std::size_t b = p;
    while (p < t.size() && ends.find(t[p]) == std::string_view::npos) ++p;
    // The end character is not consumed, so the caller's eat or peek sees it.
    out.assign(trim(t.substr(b, p - b)).substr(0, 255));
    return true;
  }
};

// Zeroing e first makes fields the object lacks read as 0 or as empty strings. Unknown keys are
// skipped. Because the loop condition checks '}' again, a trailing comma as in {url:"x", id: 7,}
// is accepted; here url becomes "x" and id 7.
bool parse_object(Cursor& c, bookmark_entry& e) {
  std::memset(&e, 0, sizeof e);
  if (!c.eat('{')) return false;
  std::string key, val;
  while (!c.eat('}')) {
    // A key ends at ':' or '}', so a key followed directly by '}' fails at eat(':').
    if (!c.value(key, ":}") || !c.eat(':') || !c.value(val, ",}")) return false;
    if (iequal(key, "url")) copy_field(e.url, val);
    else if (iequal(key, "description")) copy_field(e.description, val);
    else if (iequal(key, "user_name")) copy_field(e.user_name, val);
    else if (iequal(key, "id")) e.id = decimal(val);
    else if (iequal(key, "type")) e.type = decimal(val);
    // After each pair comes a comma or the closing brace. The brace is only peeked at, so the loop
    // condition consumes it.
    if (!c.eat(',') && !c.peek('}')) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- store

resource_store& resources() {
  static resource_store* r = new resource_store;  // never destroyed: SDK threads may outlive main
  return *r;
}

// Everything is reset under one hold of the store lock. l4_keepalive goes back to -1, meaning none
// given, and the SSO entries kept outside the store are cleared through sso_clear_entries.
void resources_clear() {
  resource_store& r = resources();
  std::lock_guard<std::mutex> g(r.lock);
  r.user_resources.clear();
  r.sso.clear();
  r.web_acls.clear();
  r.l4_keepalive = -1;
  sso_clear_entries();
}

// ---------------------------------------------------------------- pure helpers

portal_settings parse_portal_settings(std::string_view page) {
  // Matches the name followed by "=true" with or without a blank on either side. Other spacings,
  // or "= 1", do not count. Only presence in the page is tested.
  auto any_of = [&](std::string_view name) {
    const std::string n(name);
    for (const char* form : {" = true", "=true", "= true", " =true"})
      if (page.find(n + form) != std::string_view::npos) return true;
    return false;
  };
  portal_settings ps;
  ps.show_bookmark = any_of("var _VO_show_bookmark") ? 1 : 0;
  ps.cs_postlogin = any_of("var _VO_clientsecurity_postlogin_enable") ? 1 : 0;
  // The interval is the text after the first '=' that follows the name, up to ';' or the page end,
  // at most 255 bytes. "_VO_clientsecurity_postlogin_interval = 30;" gives 30; a missing name or
  // '=' leaves 0.
  std::size_t k = page.find("_VO_clientsecurity_postlogin_interval");
  if (k != std::string_view::npos) {
    std::size_t eq = page.find('=', k);
    if (eq != std::string_view::npos) {
      std::size_t b = eq + 1;
      while (b < page.size() && is_blank(page[b])) ++b;
      std::size_t e = page.find(';', b);
      if (e == std::string_view::npos) e = page.size();
      ps.cs_interval = decimal(page.substr(b, e - b < 255 ? e - b : 255));
    }
  }
  return ps;
}

bool parse_bookmark_answer(std::string_view answer, bookmark_table& t) {
  t.count = 0;
  // Only the first BOOKMARK_BODY_MAX bytes are read, so a list longer than that is cut off and
  // then fails to parse.
  if (answer.size() > BOOKMARK_BODY_MAX) answer = answer.substr(0, BOOKMARK_BODY_MAX);
  // Only the first "var _VO_" after the status line is looked at. If another _VO_ variable comes
  // before the list, the answer is rejected.
  std::size_t h = answer.find("HTTP/1.1");
  std::size_t v = h == std::string_view::npos ? h : answer.find("var _VO_", h);
  if (v == std::string_view::npos) {
    LOGW("get_token_var finished, ret is:%d, return.\n", 1);
    return false;
  }
  // v + 3 skips "var", and ident then skips the blank: in "var _VO_bookmarks_list = [", the
  // identifier read is _VO_bookmarks_list.
  Cursor c{answer, v + 3};
  if (!iequal(c.ident(), "_VO_bookmarks_list")) {
    LOGW("get_token_key finished, ret is:%d, return.\n", 1);
    return false;
  }
  if (!c.eat('=') || !c.eat('[')) {
    LOGW("get_bookmark_list_objects finished, ret is:%d, return.\n", 1);
    return false;
  }
  // One entry is reused for every object; parse_object zeroes it each time.
  bookmark_entry e;
  while (!c.eat(']')) {
    if (!parse_object(c, e)) {
      LOGW("get_bookmark_list_objects finished, ret is:%d, return.\n", 1);
      // Any syntax error sets count back to 0 and throws away the entries kept so far.
      t.count = 0;
      return false;
    }
    LOGI("get bookmark list finished. url=%s, desc=%s, usrname=%s, id=%d, type=%d.\n", e.url, e.description,
         e.user_name, e.id, e.type);
    // Entries past BOOKMARK_MAX are still parsed, so their syntax is still checked, but they are
    // dropped. count stays at BOOKMARK_MAX, so the warning is logged for each dropped entry.
    if (t.count < BOOKMARK_MAX) t.entries[t.count++] = e;
    else if (t.count == BOOKMARK_MAX)
      LOGW("bookmark list: more than %d entries, the rest are dropped\n", BOOKMARK_MAX);
    if (!c.eat(',') && !c.peek(']')) {
      LOGW("get_bookmark_list_objects finished, ret is:%d, return.\n", 1);
      t.count = 0;
      return false;
    }
  }
  return true;
}

// Each chunk is a hex size line, CRLF, the data, then CRLF. Anything after ';' in the size line is
// ignored. A zero size ends with true, and the trailer is not read. Example:
// "5\r\nhello\r\n0\r\n\r\n" gives "hello".
bool dechunk_body(std::string_view body, std::string& out) {
  out.clear();
  std::size_t p = 0;
  for (;;) {
    std::size_t eol = body.find("\r\n", p);
    if (eol == std::string_view::npos) return false;
    std::string_view line = body.substr(p, eol - p);
    std::size_t semi = line.find(';');
    if (semi != std::string_view::npos) line = line.substr(0, semi);
    line = trim(line);
    // At most 8 hex digits keeps n at or below 0xFFFFFFFF, so n * 16 cannot overflow.
    if (line.empty() || line.size() > 8) return false;
    std::uint64_t n = 0;
    for (char ch : line) {
      int d = ch >= '0' && ch <= '9'   ? ch - '0'
              : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
              : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      n = n * 16 + static_cast<std::uint64_t>(d);
    }
    p = eol + 2;
    if (n == 0) return true;
    // The order of tests avoids unsigned underflow: the data must fit in what remains, then two
    // more bytes must remain, and only then are they compared with CRLF.
    if (n > body.size() - p || body.size() - p - n < 2 || body.substr(p + n, 2) != "\r\n") return false;
    out.append(body.substr(p, n));
    p += n + 2;
  }
}

// The head includes the blank line that ends it. The raw body is used when the transfer is not
// chunked or when decoding fails.
bool resource_body(std::string_view response, std::string& out) {
  out.clear();
  std::size_t end = response.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = response.substr(0, end + 4);
  std::string_view body = response.substr(end + 4);
  std::string_view te;
  std::string decoded;
  if (http_header(head, "Transfer-Encoding", te) && iequal(trim(te), "chunked") && dechunk_body(body, decoded))
    out = std::move(decoded);
  else out.assign(body);
  // A declaration at offset 0, or no declaration at all, leaves the text as it is. Otherwise the
  // text from the declaration to the last '>' is kept. The function returns true even when this
  // cut fails.
  std::size_t x = out.find("<?xml version=");
  if (x != std::string::npos && x != 0) {
    LOGI("xml string is trunk coding, need parse first.\n[%.*s]\n", shown(out), out.c_str());
    std::size_t last = out.rfind('>');
    if (last == std::string::npos || last < x) LOGW("parse xml string failed.\n");
    else out = out.substr(x, last - x + 1);
  }
  return true;
}

// The credentials are sent only when get_art_instance has set the kVdiPresent bit.
std::string vdi_extras(const l3vpn_session& s) {
  if (!(s.vdi_flags & kVdiPresent)) return {};
  return "&_vdiuser=" + url_encode(field_view(s.vdi_user)) + "&_vdipwd=" + url_encode(field_view(s.vdi_password)) +
         "&_vdidomain=" + url_encode(field_view(s.vdi_domain));
}

// ---------------------------------------------------------------- requests

int get_settings_velmora(l3vpn_session& s, portal_settings& out) {
  // A page that is empty although the download succeeded becomes ERR_GENERIC. out is assigned only
  // on success.
  LOGI("do get_settings_velmora login\n");
  std::string page;
  int r = download_page(s, kWelcomePath, page);
  if (r != 0 || page.empty()) {
    LOGW("download_page vo_welcome.js, response is null or ret is not success\n");
    return r != 0 ? r : ERR_GENERIC;
  }
  if (request_printing_enabled())
    LOGI("get_settings_velmora, resp(len:%d): \n%s\n", static_cast<int>(page.size()), page.c_str());
  out = parse_portal_settings(page);
  LOGI(out.show_bookmark ? "bookmark is enabled.\n" : "bookmark is disabled.\n");
  LOGI(out.cs_postlogin ? "cs postlogin is enabled.\n" : "cs postlogin is disabled.\n");
  return 0;
}

// The Cookie header carries the session cookie followed by username and role_names. The log line
// shows a fixed placeholder instead of the session cookie.
int get_bookmark_list(l3vpn_session& s) {
  const std::string user = url_encode(field_view(s.user));
  const std::string roles = roles_of(s);
  const std::string host = host_header(s);
  const std::string req = std::string("GET ") + kBookmarkPath + "?action=list&id= HTTP/1.1\r\n" + host +
                          "\r\nCookie: " + cookie_of(s) + ";username=" + user + ";role_names=" + roles +
                          ";vpn_auto=true;\r\n\r\n";
  LOGI(
      "get_bookmark_list: GET %s?action=list&id= HTTP/1.1\r\n%s\r\nCookie: VOSession=validsession;username=%s;"
      "role_names=%s;vpn_auto=true;\n",
      kBookmarkPath, host.c_str(), user.c_str(), roles.c_str());
  std::string answer;
  int r = ssl_get_page_auto_malloc(s, req, answer);
  if (r != 0) {
    LOGW("get bookmark list failed(ssl_get_page_auto_malloc failed), error %d\n", r);
    return r;
  }
  if (answer.size() > BOOKMARK_BODY_MAX) answer.resize(BOOKMARK_BODY_MAX);
  if (request_printing_enabled()) LOGI("get bookmark list successfully, buf=%s\n", answer.c_str());
  // The table is about 397 KB (512 entries of 776 bytes each), so it goes on the heap and not on
  // the stack.
  auto table = std::make_unique<bookmark_table>();
  std::memset(table.get(), 0, sizeof *table);
  // An answer that does not parse is not an error to the caller: 0 is returned and no callback is
  // made.
  if (!parse_bookmark_answer(answer, *table)) return 0;
  // The length covers the count and only the filled entries. With 4-byte alignment, 3 entries give
  // 4 + 3 * 776 = 2332 bytes.
  const int len = static_cast<int>(offsetof(bookmark_table, entries) +
                                   static_cast<std::size_t>(table->count) * sizeof(bookmark_entry));
  if (raise(VPN_CB_BOOKMARKS, 0, table.get(), len, nullptr, nullptr) == 0) LOGI("vpncallback finihsed.\n");
  else LOGW("user user bookmark callback isn't prcessed by upper layer.\n");
  return 0;
}

// kind picks the path, and the portal bit wins over the query bits. With neither, nothing is sent
// and 0 is returned. A kind of 0 falls back to the session's flags.
int get_user_apps(l3vpn_session& s, std::uint32_t kind) {
  LOGI("get user resources enter\n");
  if (kind == 0) kind = s.flags;
  const char* path = (kind & VPN_FLAG_PORTAL_REQUESTS)                               ? kAppsPath
                     : (kind & (VPN_FLAG_QUERY_ADDRESSES | VPN_FLAG_QUERY_REQUESTS)) ? kHostsPath
                                                                                     : nullptr;
  if (!path) return 0;
  const std::string user = url_encode(field_view(s.user));
  const std::string roles = roles_of(s);
  const std::string pid = url_encode(ad_password(s));
  const std::string inst = url_encode(field_view(s.art_instance));
  std::string extras = vdi_extras(s);
  // shown_extras mirrors extras for the log, with the VDI password masked.
  std::string shown_extras;
  if (!extras.empty())
    shown_extras = "&_vdiuser=" + url_encode(field_view(s.vdi_user)) +
                   "&_vdipwd=***&_vdidomain=" + url_encode(field_view(s.vdi_domain));
  // _devtype is added only for the query-address kind, both to the request and to its log copy.
  if (kind & VPN_FLAG_QUERY_ADDRESSES) {
    const std::string dev = "&_devtype=" + std::to_string(kDeviceType);
    extras += dev;
    shown_extras += dev;
  }
  const std::string host = host_header(s);
  const std::string req = std::string("GET ") + path + "?_uname=" + user + "&_role=" + roles + "&_pid=" + pid +
                          "&_instid=" + inst + extras + " HTTP/1.1\r\n" + host + "\r\nCookie: " + cookie_of(s) +
                          "\r\n\r\n";
  LOGI("get_user_apps: GET %s?_uname=%s&_role=%s&_pid=***&_instid=%s%s HTTP/1.1\r\n%s\n", path, user.c_str(),
       roles.c_str(), inst.c_str(), shown_extras.c_str(), host.c_str());
  std::string resp;
  int r = ssl_get_page_auto_malloc(s, req, resp);
  if (r != 0) {
    LOGE("get user resources failed, error %d\n", r);
    return r;
  }
  // A non-OK status or an unreadable body still reaches the application, as a callback with error
  // 1 and no data.
  int result = 0;
  std::string body;
  if (!is_http_ok(resp)) {
    LOGW("get user resources failed, response [%.*s]\n", shown(resp), resp.c_str());
    result = 1;
  } else if (!resource_body(resp, body)) {
    LOGW("get user resources body failed, response [%.*s]\n", shown(resp), resp.c_str());
    result = 1;
  } else {
    LOGI("call back resources =[%.*s].\n", shown(body), body.c_str());
  }
  // On success the body goes out with its terminating NUL, hence size + 1.
  const int answer =
      result == 0 ? raise(VPN_CB_RESOURCES, 0, body.c_str(), static_cast<int>(body.size() + 1), nullptr, nullptr)
                  : raise(VPN_CB_RESOURCES, result, nullptr, 0, nullptr, nullptr);
  // A nonzero answer from the application marks the session with ERR_LOGIN_INPUT, and that answer
  // is returned, even when the request itself had already failed.
  if (answer != 0) {
    LOGW("user user resources callback isn't prcessed by upper layer.\n");
    s.error = ERR_LOGIN_INPUT;
    return answer;
  }
  if (result != 0) return result;

  XmlFindings found;
  // The keep-alive setting is read only for sessions with stack proxies. The parser's return value
  // is ignored, and whatever it found is used.
  const bool l4 = (s.flags & VPN_FLAG_STACK_PROXIES) != 0;
  int keepalive = -1;
  const unsigned sel = l4 ? (XML_WEBAPPS | XML_WEBACLS | XML_SETTINGS) : (XML_WEBAPPS | XML_WEBACLS);
  (void)xml_parse_resources(body, sel, l4 ? &keepalive : nullptr, &found);
  {
    // Body, SSO entries and access list are replaced under one lock hold, so readers see them
    // together. The proxy's access list is set from the stored vector.
    resource_store& st = resources();
    std::lock_guard<std::mutex> g(st.lock);
    st.user_resources = body;
    for (const XmlSsoEntry& e : found.sso) sso_add_entry(e.sso);
    st.sso = std::move(found.sso);
    st.web_acls = std::move(found.web_acls);
    proxy::http_proxy_set_access_list(st.web_acls);
    // Only values from 1 to 86400 are taken. -1 means none was found. An out-of-range value is
    // logged, and the store keeps its previous value, which resources_clear set to -1.
    if (keepalive >= L4_KEEPALIVE_MIN && keepalive <= L4_KEEPALIVE_MAX) st.l4_keepalive = keepalive;
    else if (keepalive != -1)
      LOGW("user resources: keepalive %d ignored (1 to %d)\n", keepalive, L4_KEEPALIVE_MAX);
  }
  LOGI("get user resources end\n");
  return 0;
}

// The session id is the cookie text after the first '=', at most 4095 bytes, with blanks and tabs
// removed, so "VOSession=ab cd" gives "abcd". A cookie with no '=' returns 1.
int get_art_instance(l3vpn_session& s) {
  LOGI("get art instance enter\n");
  const std::string cookie = cookie_of(s);
  const std::size_t eq = cookie.find('=');
  if (eq == std::string::npos) {
    LOGW("get art instance: cookie is invalid [%s].\n", cookie.c_str());
    return 1;
  }
  std::string sessid = cookie.substr(eq + 1, 4095);
  std::erase_if(sessid, [](char c) { return c == ' ' || c == '\t'; });
  const std::string user = url_encode(field_view(s.user));
  const std::string req = std::string("GET ") + kInfoPath + "_uname=" + user + "&_sessid=" + sessid +
                          " HTTP/1.1\r\n" + host_header(s) + "\r\nCookie: " + cookie + "\r\n\r\n";
  LOGI("get art instance: GET %s_uname=%s&_sessid=*** HTTP/1.1\n", kInfoPath, user.c_str());
  std::string resp;
  int r = ssl_get_page_auto_malloc(s, req, resp);
  if (r != 0) {
    LOGE("get art instance failed, error %d\n", r);
    return r;
  }
  std::string body;
  // A failed status or body here is not an error: 0 is returned and art_instance keeps its current
  // value.
  if (!is_http_ok(resp)) {
    LOGW("get art instance failed, response [%.*s]\n", shown(resp), resp.c_str());
    LOGI("art instance: use default.\n");
    return 0;
  }
  if (!resource_body(resp, body)) {
    LOGW("get art instance body failed, response [%.*s]\n", shown(resp), resp.c_str());
    LOGI("art instance: use default.\n");
    return 0;
  }
  XmlFindings found;
  int vdi = 0;
  (void)xml_parse_resources(body, XML_INSTANCE | XML_VDIAUTH, &vdi, &found);
  if (found.has_instance) {
    copy_field(s.art_instance, found.instance);
    LOGI("art instance: [%s]\n", s.art_instance);
  }
  if (vdi == 1) {
    LOGI("vdi auth is enabled\n");
    // The zeroed input and its size go to the application, which fills in credentials. A nonzero
    // answer or a returned length of 0 means none were given. password2 carries the domain.
    auto in = std::make_unique<LoginInput>();
    std::memset(in.get(), 0, sizeof *in);
    int len = static_cast<int>(sizeof *in);
    int answer = raise(VPN_CB_VDI_AUTH, 0, nullptr, 0, in.get(), &len);
    if (answer == 0 && len != 0) {
      copy_field(s.vdi_user, field_view(in->user));
      copy_field(s.vdi_password, field_view(in->password));
      copy_field(s.vdi_domain, field_view(in->password2));
      s.vdi_flags |= kVdiPresent;
      LOGI("get art instance end\n");
    } else {
      LOGW("vdi auth callback failed\n");
    }
    // The input is wiped again after copying, so the credentials do not stay in the freed block.
    std::memset(in.get(), 0, sizeof *in);
  }
  return 0;
}

// Portal-kind requests come first, then the query kind. Each stop check returns ERR_INTERRUPTED.
// Failures of the settings and bookmark requests are ignored, and a failed resource request ends
// the portal part with 0 without going on to the query kind.
int run_post_login(l3vpn_data& vpn) {
  l3vpn_session& s = vpn.sess;
  resources_clear();
  if (s.flags & VPN_FLAG_PORTAL_REQUESTS) {
    portal_settings ps;
    (void)get_settings_velmora(s, ps);
    if (stopped(s)) return ERR_INTERRUPTED;
    if (ps.show_bookmark) (void)get_bookmark_list(s);
    if (stopped(s)) return ERR_INTERRUPTED;
    s.bookmark_flag = ps.show_bookmark;
    s.cs_postlogin_flag = ps.cs_postlogin;
    s.cs_interval = ps.cs_interval;
    LOGI("get_settings_velmora: bookmark:%d, cs postlogin:%d, cs interval:%d\n", ps.show_bookmark, ps.cs_postlogin,
         ps.cs_interval);
    int r = get_user_apps(s, VPN_FLAG_PORTAL_REQUESTS);
    if (stopped(s)) return ERR_INTERRUPTED;
    if (r != 0) {
      LOGI("start vpn_tunnel: get user resource failed, ret=%d\n", r);
      return 0;
    }
  }
  if (!(s.flags & VPN_FLAG_QUERY_REQUESTS)) return 0;
  s.flags |= VPN_FLAG_LOGGED_IN;
  int r = get_art_instance(s);
  // Resources are requested only after the instance request succeeded, so they carry any instance
  // and VDI credentials it set.
  if (r == 0 && !stopped(s)) r = get_user_apps(s, VPN_FLAG_QUERY_ADDRESSES);
  if (stopped(s)) return ERR_INTERRUPTED;
  if (r == 0) return 0;
  // A failed query-kind request costs one reconnect; the session goes on
  // with the same cookie on the new connection.
  LOGW("post-login query request failed (%d), reconnect\n", r);
  close_connection(s);
  auto& connect = seams().tunnel.connect;
  // The connect seam replaces connect_to_server in the same way the callback seam replaces
  // vpncallback.
  r = connect ? connect(vpn) : connect_to_server(s);
  if (stopped(s)) return ERR_INTERRUPTED;
  return r;
}

}  // namespace velmora
