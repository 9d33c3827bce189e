// Single sign-on: the entry list, the pure text steps (URL split, form,
// cookie text, Set-Cookie lines) and the thread that runs the entries
// through the socket proxy's TCP entries and reports the cookies.
#include "login/sso.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>

#include "http/client_parts.h"
#include "http/common.h"
#include "log.h"
#include "login/aaa_rules.h"
#include "login_records.h"
#include "proxy/sock_proxy.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "unique_fd.h"
#include "vpn_errors.h"

namespace velmora {

namespace {

// A fixed mobile-browser User-Agent, sent with both the login-page GET and the form POST of every
// entry.
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Linux; U; Android 4.1.1; zh-cn; Galaxy Nexus Build/JRO03C) AppleWebKit/534.30 (KHTML, like "
    "Gecko) Version/4.0 Mobile Safari/534.30";
// The plain read stops at this many bytes or at the first blank line, whichever comes first; only
// the head is read, since the cookies arrive in Set-Cookie headers.
constexpr std::size_t kPlainHeadMax = 8191;  // bytes read from a plain application
constexpr int kPlainReadMs = 90000;          // one plain exchange at most
// Bounds the waiting list in sso_add_entry; a value past this count is logged and dropped, not
// queued.
constexpr std::size_t kMaxEntries = 256;     // values kept waiting for a start

// Case-blind prefix test; the casts to unsigned char keep tolower defined for bytes above 0x7f. A
// string shorter than the prefix never matches.
bool iequal_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// The only characters sso_parse_target accepts in a host name; any other, such as '/', '@' or a
// blank, refuses the target.
bool host_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// Removing CR, LF and NUL keeps a value given by the gateway inside one header line of the
// request.
std::string strip_line_breaks(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  return out;
}

// ---------------------------------------------------------------- state

// What one run of the thread works on, handed over by the start.
struct sso_job {
  std::vector<sso_entry> entries;  // in running order
  std::string user;
  std::string password;
  // Stays false when the session's password is empty or the device placeholder; the thread then
  // skips every entry but still reports.
  bool has_password = false;
};

// Shared by start, stop and the thread: list_mu guards only values, ctl serializes start and stop,
// and stop plus tls.manually_stop are the signals that make the thread finish.
struct sso_state {
  std::mutex list_mu;               // the waiting list
  std::vector<std::string> values;  // document order
  std::mutex ctl;                   // start and stop
  osal_thread thread;               // joinable; never detaches itself
  std::atomic<bool> stop{false};
  locked_fd plain;    // the connection to a plain application
  l3vpn_session tls;  // the connection to a TLS application
  sso_job job;        // written by the start before the thread exists
};

sso_state& state() {
  static sso_state* s = new sso_state;  // never destroyed: the thread may outlive main
  return *s;
}

bool stopping() { return state().stop.load(); }

// OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop, then the string is
// emptied; used on credentials and on the request that carries them.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// ---------------------------------------------------------------- connections

// The socket proxy's TCP entry standing for host:port (address in network
// order, port in host order).
int entry_create(const std::string& host, std::uint16_t port, std::uint32_t* addr, std::uint16_t* local_port) {
  // A hook installed in the seams table takes the place of the socket proxy call.
  if (const auto& f = seams().sso.tcp_entry_create) return f(host, port, addr, local_port);
  return sock_proxy_tcp_entry_create(host.c_str(), port, addr, local_port);
}

void entry_close(std::uint32_t addr, std::uint16_t local_port) {
  if (const auto& f = seams().sso.tcp_entry_close) {
    (void)f(addr, local_port);
    return;
  }
  (void)sock_proxy_tcp_entry_close(addr, local_port);
}

// connect_host returns one of these or an error code: OK goes on, END gives the entry up, SKIP
// means this host cannot be used; run_entry lets only the login step be skipped.
enum : int { CONN_OK = 1, CONN_END = 2, CONN_SKIP = 3 };

struct sso_conn {
  bool tls = false;
  bool entry = false;  // a socket proxy entry is held
  std::uint32_t addr = 0;
  std::uint16_t local_port = 0;
  sso_target target;
};

// Closes any TLS connection and clears the target fields, so each connect_host fills a fresh
// record.
void reset_tls_session() {
  l3vpn_session& s = state().tls;
  close_connection(s);
  s.server_type = static_cast<std::uint32_t>(SERVER_TYPE_DUMMY);
  // The application is reached through the tunnel (a local entry of the
  // socket proxy), never through the outside proxy.
  s.direct = true;
  s.gw_address = sockaddr_in{};
  s.gw_address6 = sockaddr_in6{};
  s.host[0] = '\0';
  s.port = 0;
  s.error = 0;
}

// Releases the connection and the socket proxy's entry.
void close_conn(sso_conn& c) {
  // entry is cleared so a repeated call releases the proxy entry only once; the socket side may be
  // closed again harmlessly.
  sso_state& st = state();
  if (c.tls) reset_tls_session();
  else st.plain.close();
  if (c.entry) entry_close(c.addr, c.local_port);
  c.entry = false;
}

int connect_host(const std::string& host_text, sso_conn& c) {
  sso_state& st = state();
  // Resetting c first means a failure before the entry exists leaves entry false, and close_conn
  // then releases no proxy entry.
  c = sso_conn{};
  if (!sso_parse_target(host_text, c.target)) {
    LOGW("do sso, failed to parse post host [%s]\n", host_text.c_str());
    return CONN_SKIP;
  }
  c.tls = c.target.tls;
  if (int rc = entry_create(c.target.name, c.target.port, &c.addr, &c.local_port); rc != 0) {
    LOGW("do sso, failed to call tcp proxy, error %d\n", rc);
    return CONN_SKIP;
  }
  c.entry = true;
  // A stop is checked only once the entry is held; returning END leaves it for the caller's
  // close_conn.
  if (stopping()) return CONN_END;
  // A zero address or port means the proxy gave no usable local entry for the name.
  if (c.addr == 0 || c.local_port == 0) {
    LOGW("failed to get ip of [%s]\n", c.target.name.c_str());
    return ERR_UNKNOWN_HOST;
  }
  // The socket goes to the proxy's local entry, while s.host and s.port keep the application's own
  // name and port.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = c.addr;
  sa.sin_port = htons(c.local_port);
  if (c.tls) {
    reset_tls_session();
    l3vpn_session& s = st.tls;
    s.gw_address = sa;
    copy_field(s.host, c.target.name);
    s.port = c.target.port;
    if (int rc = connect_to_server(s); rc != 0) {
      LOGW("do sso, failed to connect to %s, error %d\n", host_text.c_str(), rc);
      return CONN_END;
    }
    return CONN_OK;
  }
  Corvane::IPC::UniqueFd fd = https::new_tcp_socket(AF_INET);
  if (!fd) {
    LOGW("do sso, failed to create socket, error %d\n", errno);
    return CONN_SKIP;
  }
  const int raw = fd.get();
  // Ownership moves to st.plain before the connect, so sso_stop can shut the socket down even
  // while the connect waits.
  st.plain = fd.release();  // the state's holder owns it from here; a stop may shut it down
  if (int rc = https::timed_connect(&st.tls, nullptr, raw, reinterpret_cast<const sockaddr*>(&sa), sizeof sa,
                                    kPlainReadMs, nullptr);
      rc != 0) {
    LOGW("do sso, failed to connect %s, error %d\n", host_text.c_str(), rc);
    return CONN_END;
  }
  return CONN_OK;
}

// Sends the request on a plain connection and reads the answer until the end
// of its head (kPlainHeadMax bytes at most). 0 or an error.
int plain_exchange(const std::string& host_text, std::string_view request, std::string& out) {
  sso_state& st = state();
  const int fd = st.plain.get();
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; short sends are continued
    // from the byte reached.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOGW("do sso, failed to connect %s, error %d\n", host_text.c_str(), errno);
      return ERR_SOCKET_SEND;
    }
    sent += static_cast<std::size_t>(n);
  }
  out.clear();
  char buf[2048];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPlainReadMs);
  // Example: a 3000-byte head arriving as 2048 then 952 bytes ends the loop after the second read,
  // when "\r\n\r\n" is found.
  while (out.size() < kPlainHeadMax && out.find("\r\n\r\n") == std::string::npos) {
    const int left = https::ms_left(deadline);
    if (left == 0) return ERR_SOCKET_READ;
    short rev = 0;
    const int w = https::wait_fd(&st.tls, nullptr, fd, POLLIN, left, &rev);
    if (w == -2) return ERR_INTERRUPTED;
    if (w <= 0) return ERR_SOCKET_READ;
    // The cap keeps out within kPlainHeadMax: with 8000 bytes held, at most 191 more are asked
    // for.
    const std::size_t want = std::min(sizeof buf, kPlainHeadMax - out.size());
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    // Peer closed or read failed: whatever arrived so far is kept and judged below.
    if (n <= 0) break;  // the answer ends here
    out.append(buf, static_cast<std::size_t>(n));
  }
  // A stop shuts the socket down, which ends the loop through recv; this reports that as
  // ERR_INTERRUPTED rather than passing on a partial head.
  if (stopping()) return ERR_INTERRUPTED;
  return out.empty() ? ERR_SOCKET_READ : 0;
}

int exchange(const sso_conn& c, const std::string& host_text, std::string_view request, std::string& out) {
  // The TLS path reads the whole page, the plain path only its head; either way out holds the
  // Set-Cookie headers.
  if (c.tls) return ssl_get_page_auto_malloc(state().tls, request, out);
  return plain_exchange(host_text, request, out);
}

// The port is always written, for example "h:443" even when it is the default.
std::string host_header_value(const sso_target& t) { return t.name + ":" + std::to_string(t.port); }

// Logs the user in to one application; cookies go to result (head first).
void run_entry(const sso_entry& e, const sso_job& job, std::deque<sso_cookie_record>& result) {
  auto manual_stop = [] {
    if (!stopping()) return false;
    LOGI("do sso, manually stop\n");
    return true;
  };
  // Page cookies are pushed to the front, so page holds them newest first.
  std::deque<sso_cookie_record> page;  // head first
  sso_conn c;

  // The login page, for the cookies it sets.
  int rc = connect_host(e.login_host, c);
  if (rc == CONN_OK) {
    if (manual_stop()) return close_conn(c);
    const std::string request = "GET " + e.login_path + " HTTP/1.1\r\nHost: " + host_header_value(c.target) +
                                "\r\nUser-Agent: " + std::string(kUserAgent) + "\r\n\r\n";
    std::string answer;
    // A failed exchange only leaves page empty; the form is still posted.
    if (exchange(c, e.login_host, request, answer) == 0)
      for (std::string& v : sso_set_cookies(answer)) page.push_front({e.login_host, std::move(v)});
  } else if (rc != CONN_SKIP) {
    return close_conn(c);
  }
  close_conn(c);
  if (manual_stop()) return;

  // The form.
  if (connect_host(e.post_host, c) != CONN_OK) return close_conn(c);
  if (manual_stop()) return close_conn(c);
  std::string body = sso_form(e, job.user, job.password);
  // The page cookies go into the Cookie header in page's order, newest first.
  const std::vector<sso_cookie_record> page_list(page.begin(), page.end());
  const std::string cookie = sso_cookie_text(page_list, e.custom_cookies);
  std::string request =
      "POST " + e.post_path +
      " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nUser-Agent: " + std::string(kUserAgent) +
      "\r\nHost: " + host_header_value(c.target) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  request += "\r\n";
  request += body;
  if (request_printing_enabled()) LOGI("do sso, post [%s]\n", request.c_str());
  std::string answer;
  // Cookies are kept only when the post exchange succeeded and no stop arrived; otherwise this
  // entry's login-page cookies are dropped as well.
  if (exchange(c, e.post_host, request, answer) == 0 && !stopping()) {
    // Trace: page [B, A] puts A, B at the front of result; then the custom cookies, then
    // Set-Cookie values C, D, giving [D, C, custom, A, B, earlier entries].
    for (sso_cookie_record& r : page) result.push_front(std::move(r));
    if (!e.custom_cookies.empty()) result.push_front({e.post_host, strip_line_breaks(e.custom_cookies)});
    std::vector<std::string> set = sso_set_cookies(answer);
    if (set.empty()) LOGI("do sso for %s: cookie not found\n", e.post_host.c_str());
    for (std::string& v : set) result.push_front({e.post_host, std::move(v)});
  }
  // body and request hold the password; the early returns above all happen before either exists.
  wipe(body);
  wipe(request);
  close_conn(c);
}

// An empty result still raises VPN_CB_SSO with no list, so the application learns that the run
// ended.
void report(const std::deque<sso_cookie_record>& result) {
  if (result.empty()) {
    vpncallback(VPN_CB_SSO, 0, nullptr, 0, nullptr, nullptr);
    return;
  }
  std::vector<vpn_sso_cookie> list;
  list.reserve(result.size());
  // The records point into result's strings and stay valid only while result lives, that is,
  // during the callback; the length is in bytes, for example 3 records give 3 *
  // sizeof(vpn_sso_cookie).
  for (const sso_cookie_record& r : result) list.push_back({r.host.c_str(), r.cookie.c_str()});
  vpncallback(VPN_CB_SSO, 0, list.data(), static_cast<int>(list.size() * sizeof(vpn_sso_cookie)), nullptr,
              nullptr);
}

void* sso_thread(void*) {
  osal_thread_name("sso_thread");
  LOGI("sso thread start\n");
  sso_state& st = state();
  // Moving out and resetting leaves st.job empty, so the credentials live only in the thread's
  // copy.
  sso_job job = std::move(st.job);
  st.job = sso_job{};
  std::deque<sso_cookie_record> result;
  for (const sso_entry& e : job.entries) {
    if (stopping()) break;
    // Without a password every entry is skipped, and the loop still ends in report with an empty
    // result.
    if (!job.has_password) continue;
    run_entry(e, job, result);
  }
  for (const sso_cookie_record& r : result) LOGD("%s: [%s]\n", r.host.c_str(), r.cookie.c_str());
  // After a stop nothing is reported, not even an empty list.
  if (!stopping()) report(result);
  wipe(job.user);
  wipe(job.password);
  // Both connections are released before exit, so the next start finds them closed.
  reset_tls_session();
  st.plain.close();
  LOGI("sso thread exit\n");
  return nullptr;
}

// Joins a thread that ended by itself and was not joined yet (under ctl).
void reap_ended() {
  sso_state& st = state();
  // A thread that has ended but still has a nonzero id is joined here, so that st.thread can take
  // the next thread.
  if (!osal_thread_alive(&st.thread) && st.thread.id.load() != 0) (void)osal_thread_join(&st.thread);
}

}  // namespace

// ---------------------------------------------------------------- text steps

bool sso_split_url(std::string_view url, std::string& host, std::string& path) {
  host.clear();
  path.clear();
  // The scheme test comes first; after it, any byte at or below 0x20, or DEL, refuses the whole
  // URL.
  if (!iequal_prefix(url, "http://") && !iequal_prefix(url, "https://")) return false;
  for (char ch : url)
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return false;
  const std::size_t after = url.find("://") + 3;
  const std::size_t slash = url.find('/', after);
  if (slash == std::string_view::npos) {
    host = url;
    path = "/";
  } else {
    host = url.substr(0, slash);
    path = url.substr(slash);
  }
  return true;
}

sso_entry sso_parse_entry(std::string_view value) {
  std::vector<std::string_view> f;
  std::size_t b = 0;
  // Only five separators are honoured: "a;b;c;d;e;f;g" gives a sixth field "f;g". A value with
  // fewer fields leaves the later ones empty through field().
  while (f.size() < 6) {
    const std::size_t semi = value.find(';', b);
    if (f.size() == 5 || semi == std::string_view::npos) {
      // The custom cookies (last field) may hold semicolons of their own.
      if (b <= value.size()) f.push_back(value.substr(b));
      break;
    }
    f.push_back(value.substr(b, semi - b));
    b = semi + 1;
  }
  auto field = [&](std::size_t i) { return i < f.size() ? std::string(f[i]) : std::string(); };
  sso_entry e;
  auto url = [&](std::size_t i, std::string& host, std::string& path) {
    // An empty URL field leaves host and path empty without a log line; only a refused one is
    // logged.
    if (i >= f.size() || f[i].empty()) return;
    if (!sso_split_url(f[i], host, path))
      LOGW("invalid web sso url: [%.*s]\n", static_cast<int>(f[i].size()), f[i].data());
  };
  url(0, e.login_host, e.login_path);
  e.user_field = field(1);
  e.pass_field = field(2);
  url(3, e.post_host, e.post_path);
  e.extra = field(4);
  e.custom_cookies = field(5);
  LOGD(
      "web sso add, login host: [%s], login url: [%s]\nuser field: [%s], pass field: [%s], post field: [%s]\npost "
      "host: [%s], post url: [%s], custom cookies: [%s]\n\n",
      e.login_host.c_str(), e.login_path.c_str(), e.user_field.c_str(), e.pass_field.c_str(), e.extra.c_str(),
      e.post_host.c_str(), e.post_path.c_str(), e.custom_cookies.c_str());
  return e;
}

bool sso_parse_target(std::string_view host_text, sso_target& out) {
  out = sso_target{};
  const std::size_t sep = host_text.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = host_text.substr(0, sep);
  // The scheme is compared whole through its size, so "httpsx" or "htt" is refused.
  if (scheme.size() == 5 && iequal_prefix(scheme, "https")) out.tls = true;
  else if (!(scheme.size() == 4 && iequal_prefix(scheme, "http"))) return false;
  std::string_view rest = host_text.substr(sep + 3);
  const std::size_t colon = rest.find(':');
  const std::string_view name = rest.substr(0, colon);
  // The name runs up to the first ':'; a path or any character outside host_name_char refuses it.
  if (name.empty() || name.size() > 253 || !std::all_of(name.begin(), name.end(), host_name_char)) return false;
  out.name = std::string(name);
  if (colon == std::string_view::npos) {
    out.port = out.tls ? 443 : 80;
    return true;
  }
  const std::string_view digits = rest.substr(colon + 1);
  // Length is checked before parse_uint: "08080" passes as 8080, "65536" fails the 65535 limit and
  // "0" is refused after it.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  std::uint64_t port = 0;
  if (!parse_uint(digits, 65535, port) || port == 0) return false;
  out.port = static_cast<std::uint16_t>(port);
  return true;
}

std::string sso_form(const sso_entry& e, std::string_view user, std::string_view password) {
  // Only the user name and password are encoded; field names and extra go in byte for byte.
  std::string body = e.user_field + "=" + url_encode(user) + "&" + e.pass_field + "=" + url_encode(password);
  if (!e.extra.empty()) body += "&" + e.extra;
  return body;
}

std::string sso_cookie_text(const std::vector<sso_cookie_record>& page, std::string_view custom) {
  std::string text;
  for (const sso_cookie_record& r : page) {
    // Example: "a=1; Path=/" and "b=2" with custom "c=3" give "a=1;b=2; ", and since that ends in
    // ';' once blanks are trimmed, the final text is "a=1;b=2; c=3".
    const std::size_t semi = r.cookie.find(';');
    if (semi == std::string::npos) text += r.cookie + "; ";
    else text += r.cookie.substr(0, semi + 1);
  }
  if (!custom.empty()) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == ' ') --end;
    if (end > 0 && text[end - 1] != ';') text += "; ";
    text += custom;
  }
  return strip_line_breaks(text);
}

std::vector<std::string> sso_set_cookies(std::string_view response) {
  std::vector<std::string> out;
  // Without a blank line the whole response is treated as head.
  std::size_t head_end = response.find("\r\n\r\n");
  const std::string_view head = response.substr(0, head_end);
  std::size_t b = 0;
  while (b < head.size()) {
    std::size_t e = head.find('\n', b);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(b, e - b);
    b = e + 1;
    // Lines are split at '\n' and a trailing CR is dropped, so both CRLF and bare LF heads work.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view name = "Set-Cookie:";
    if (!iequal_prefix(line, name)) continue;
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// ---------------------------------------------------------------- entry list

void sso_add_entry(std::string_view value) {
  sso_state& st = state();
  std::lock_guard<std::mutex> g(st.list_mu);
  // The duplicate test comes before the size test, so a repeated value is dropped silently even
  // when the list is full.
  if (std::find(st.values.begin(), st.values.end(), value) != st.values.end()) return;
  if (st.values.size() >= kMaxEntries) {
    LOGW("web sso list is full, entry dropped\n");
    return;
  }
  st.values.emplace_back(value);
}

void sso_clear_entries() {
  sso_state& st = state();
  std::lock_guard<std::mutex> g(st.list_mu);
  st.values.clear();
}

std::size_t sso_entry_count() {
  sso_state& st = state();
  std::lock_guard<std::mutex> g(st.list_mu);
  return st.values.size();
}

// ---------------------------------------------------------------- thread

int sso_start() {
  LOGD("start sso thread\n");
  sso_state& st = state();
  // ctl is held for the whole start, so a concurrent stop never sees the state half prepared.
  std::lock_guard<std::mutex> ctl(st.ctl);
  reap_ended();
  if (osal_thread_alive(&st.thread)) {
    LOGI("sso thread is running, do nothing\n");
    return ERR_ALREADY_RUNNING;
  }
  std::vector<std::string> values;
  {
    std::lock_guard<std::mutex> g(st.list_mu);
    // The swap empties the list: values added from now wait for the next start, and if thread
    // creation fails these taken values are lost.
    values.swap(st.values);
  }
  if (values.empty()) {
    LOGI("sso list is empty, not need to do sso\n");
    vpncallback(VPN_CB_SSO, 0, nullptr, 0, nullptr, nullptr);
    return 0;
  }

  sso_job job;
  // The list runs newest first, as the gateway's entries were always taken.
  for (auto it = values.rbegin(); it != values.rend(); ++it) job.entries.push_back(sso_parse_entry(*it));
  {
    const l3vpn_session& s = l3vpn_instance().sess;
    job.user = std::string(field_view(s.user));
    const std::string_view pw = field_view(s.password);
    // An empty password or the placeholder leaves has_password false.
    if (pw != DEVICE_PLACEHOLDER) {
      job.password = std::string(pw);
      job.has_password = !pw.empty();
    }
  }

  // Leftover connections are closed and the stop flags cleared before the thread can run.
  st.plain.close();
  reset_tls_session();
  st.stop = false;
  st.tls.manually_stop = 0;
  // The job is handed over while no thread exists, so the thread reads it without a lock.
  st.job = std::move(job);
  // The seam flag forces the failure path without trying to create a thread.
  if (seams().sso.fail_thread_create.load() ||
      osal_thread_create(&st.thread, sso_thread, nullptr, OSAL_THREAD_JOINABLE) != OSAL_OK) {
    LOGE("create sso thread failed.\n");
    wipe(st.job.user);
    wipe(st.job.password);
    st.job = sso_job{};
    return ERR_THREAD_CREATE;
  }
  LOGD("start sso thread end\n");
  return 0;
}

int sso_stop() {
  LOGI("stop sso thread\n");
  sso_state& st = state();
  std::lock_guard<std::mutex> ctl(st.ctl);
  if (!osal_thread_alive(&st.thread)) {
    reap_ended();
    LOGI("sso thread is not running, do nothing\n");
    return ERR_NOT_RUNNING;
  }
  // The flags are set before the shutdowns, so the thread sees the stop once its blocked read
  // returns.
  st.stop = true;
  st.tls.manually_stop = 1;
  LOGI("shutdown sso socket %d, %d\n", st.plain.get(), st.tls.tls_socket.get());
  (void)st.plain.shutdown_if_open();
  (void)st.tls.tls_socket.shutdown_if_open();
  LOGI("stop sso thread, join thread\n");
  // ctl stays held through the join, so a start waits until the thread has ended.
  if (osal_thread_join(&st.thread) != OSAL_OK) {
    LOGE("join sso thread failed, return %d\n", ERR_THREAD_JOIN);
    return ERR_THREAD_JOIN;
  }
  LOGI("joined sso thread\n");
  LOGI("stop sso thread end\n");
  return 0;
}

// False for a thread that ended but is not yet joined.
bool sso_running() { return osal_thread_alive(&state().thread); }

// This unit's members of the SDK core's hook table.
void install_sso_hooks(l3vpn_hook_table& h) {
  // The lambdas adapt sso_start and sso_stop to the hook table's members.
  h.sso_start = [] { return sso_start(); };
  h.sso_stop = [] { return sso_stop(); };
}

}  // namespace velmora
