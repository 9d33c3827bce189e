// Single sign-on to the web applications the gateway lists with the user's
// resources: the entries, and the thread that logs the user in to each
// application (login page, form post) and hands the cookies it collected to
// the application with VPN_CB_SSO, so that a browser behind the local HTTP
// proxy finds the applications' sessions ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One application, parsed from an SSO value: fields separated by ';' in this
// order (a missing later field stays empty).
struct sso_entry {
  std::string login_host;  // "https://h:8443" (scheme, host, port when given); empty when refused
  std::string login_path;  // "/login"; "/" when the URL has no path
  std::string user_field;
  std::string pass_field;
  std::string post_host;
  std::string post_path;
  std::string extra;           // extra form data, appended as given
  std::string custom_cookies;  // sent with the form, reported as cookies of the post host
};

// The application named by a host text.
struct sso_target {
  bool tls = false;
  std::string name;  // host name or dotted address
  std::uint16_t port = 0;
};

// A collected cookie: the host text it belongs to and the Set-Cookie value.
struct sso_cookie_record {
  std::string host;
  std::string cookie;
};

// The host ("scheme://host[:port]") and path of an application URL. False
// (both left empty) unless the URL begins with "http://" or "https://" (any
// case) and holds no blank or control character.
[[nodiscard]] bool sso_split_url(std::string_view url, std::string& host, std::string& path);

// Parses one SSO value (refused URLs are logged and leave their host and
// path empty).
sso_entry sso_parse_entry(std::string_view value);

// Scheme, name and port of a host text. False unless it reads
// "http(s)://name[:port]" with a host name of letters, digits, '-', '.' and
// '_' and, when given, a port of 1 to 65535. Without a port: 443 for https,
// 80 for http.
[[nodiscard]] bool sso_parse_target(std::string_view host_text, sso_target& out);

// The form body: "user_field=USER&pass_field=PASS[&extra]" with the user
// name and password URL-encoded; the field names and the extra data as the
// gateway gave them.
std::string sso_form(const sso_entry& e, std::string_view user, std::string_view password);

// The Cookie header value: each page cookie cut after its first ';' (or
// followed by "; " without one), then the custom cookies, separated by "; "
// unless the text already ends with a ';'. CR, LF and NUL are removed.
std::string sso_cookie_text(const std::vector<sso_cookie_record>& page, std::string_view custom);

// The values of every "Set-Cookie:" header of a response head (name matched
// without case, leading blanks skipped, up to the line end), in order.
std::vector<std::string> sso_set_cookies(std::string_view response);

// ---------------------------------------------------------------- entry list

// Adds one SSO value to the list the next start takes (an identical value
// already waiting is not added twice). Safe from any thread.
void sso_add_entry(std::string_view value);
// Empties the waiting list.
void sso_clear_entries();
// Values waiting for the next start.
std::size_t sso_entry_count();

// ---------------------------------------------------------------- thread

// Starts the thread with the whole waiting list and the session's user name
// and password. 0; ERR_ALREADY_RUNNING; ERR_THREAD_CREATE when the thread
// cannot be created. An empty list raises VPN_CB_SSO without input at once.
[[nodiscard]] int sso_start();
// Stops the thread (sockets shut down so a blocked read returns) and joins
// it. 0, ERR_NOT_RUNNING or ERR_THREAD_JOIN.
[[nodiscard]] int sso_stop();
// True while the thread runs.
bool sso_running();

}  // namespace velmora
