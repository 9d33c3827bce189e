// The login flow: turns a fresh TLS connection to the gateway into a
// logged-in session (the VOsession cookie in the session record), and the
// logout.
//
// gw_connect_and_login() is what the tunnel thread calls for a session: it
// loads the client certificate, resolves the gateway, connects and logs in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "login/aaa_js.h"
#include "login/aaa_rules.h"
#include "session/l3vpn_data.h"

// The state of the login page machine.
struct PageState {
  int kind = velmora::PAGE_NONE;
  std::string response;  // the answer that led here
  bool redirected = false;
  int loopnum = 0;  // QR-code polls
  int64_t qr_start_ms = 0;
  int64_t qr_now_ms = 0;
  bool ask_first = false;  // ask the host before the next post
  velmora::AaaInfo* info = nullptr;
  const velmora::AaaMethod* method = nullptr;
};

// The whole login of a connected session: 0 or an error code.
[[nodiscard]] int login_vpn_server(l3vpn_session& s);
// Logs the session out over a new connection; the outcome is stored in the
// session's error and 0 is returned.
int logout_vpn_server(l3vpn_session& s);

// Certificate, resolution, connection and login, in that order: what the
// tunnel thread runs for each new session. 0 or the first failure.
[[nodiscard]] int gw_connect_and_login(l3vpn_session& s);

// Steps of the login, exposed for the tunnel engine and the tests.
[[nodiscard]] int get_aaa_method(l3vpn_session& s, velmora::AaaInfo& info);
[[nodiscard]] int get_alias_site_cookie(l3vpn_session& s);
// The login POST (or the registration POST); empty when it cannot be built.
std::string build_login_request(l3vpn_session& s, const velmora::AaaMethod* method, bool register_flag);
[[nodiscard]] int login_gw(l3vpn_session& s, velmora::AaaInfo& info, int first_kind);
[[nodiscard]] int do_normal_login(l3vpn_session& s, PageState& st);
int do_after_session_create(l3vpn_session& s, PageState& st);
// The server CA URL named by a resource list text (JSON), or empty.
std::string get_serverca_url(std::string_view list);

// A LoginInput filled with the session's values, and its answer copied back
// into the session (each field terminated and cut to the session's field).
void fill_login_input(const l3vpn_session& s, LoginInput& in);
void store_login_input(l3vpn_session& s, LoginInput& in);

// The follow-up pages (kinds 2 and 5 to 9) and the logins that stand beside
// the normal one. Each handler returns 0 with st.kind and st.response set to
// the next page, or an error code.
[[nodiscard]] int do_devid_register(l3vpn_session& s, PageState& st);
[[nodiscard]] int change_password(l3vpn_session& s, PageState& st);
[[nodiscard]] int do_smx(l3vpn_session& s, PageState& st);
[[nodiscard]] int do_challenge(l3vpn_session& s, PageState& st);
[[nodiscard]] int do_sms(l3vpn_session& s, PageState& st);
// 0 when the gateway granted a session for the device id alone, else 1.
[[nodiscard]] int device_id_login(l3vpn_session& s);
// The grid-card login that replaces the normal one (flags 0x20000).
[[nodiscard]] int do_syferlock_login(l3vpn_session& s, velmora::AaaInfo& info);

// The single-step input through which a host hands in credentials or an SMS
// code while the login waits: cleared before each wait.
void single_step_clear();
enum class StepWait { got, cancelled, timed_out, stopped };
// Polls every 100 ms (1800 times at most) until a record arrives that counts
// (a non-empty password, or with for_login a non-empty method or user name),
// a cancel record, or a stop.
StepWait wait_single_step(const l3vpn_session& s, bool for_login, LoginInput& out);
// The single-step mark of the current login: SMS codes come through the
// single-step input instead of VPN_CB_SMS_CODE.
void set_single_step_mark(bool on);

// What set_auth_info() kept of the last successful login.
struct AuthInfo {
  char authserver[513];
  int authtype;
  char step_servers[velmora::AAA_MAX_STEPS][513];
  char password[256];
  char password2[256];
  char password3[256];
};
void set_auth_info(const l3vpn_session& s, const velmora::AaaMethod* method);
AuthInfo get_auth_info();
