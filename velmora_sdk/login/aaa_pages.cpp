// The follow-up login pages (password change, matrix card, challenge, SMS
// code), the device registration page, the device-id login and the
// single-step input a host hands credentials or a code in through.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/common.h"
#include "log.h"
#include "login/aaa.h"
#include "login/page_readers.h"
#include "session/seams.h"
#include "text_util.h"

using namespace velmora;

namespace {

// Upper bound on password-change rounds; each refused round asks the host again, showing the
// gateway's error text.
constexpr int kMaxPasswordChanges = 10;
constexpr int kStepPolls = 1800;  // 100 ms each: three minutes
constexpr auto kStepPoll = std::chrono::milliseconds(100);
// cut() keeps only this many leading bytes of a response for logging.
constexpr std::size_t kLogCut = 4096;
constexpr std::size_t kShortLocation = 63;
// Prefix of every page path fetched or posted here; page_kind_of recognises the same prefix in
// Location values.
constexpr const char* kBase = "/prx/000/http/localhost";

// ---------------------------------------------------------------- single-step input

std::mutex g_step_mu;
// One slot shared by the host's thread, which fills it through varlo_vpn_set_authinfo or the
// cancel hook, and the login thread polling in wait_single_step; g_step and g_step_filled are
// touched only under g_step_mu. Reading does not clear the flag: only single_step_clear empties
// the slot.
LoginInput g_step{};
bool g_step_filled = false;

bool stopped(const l3vpn_session& s) { return s.manually_stop.load() != 0; }

// Matches exactly what fill_cancel writes, so a host record naming that method with no user and no
// password is also taken as a cancel.
bool is_cancel(const LoginInput& in) {
  return std::strstr(in.method, kUserCancelAaa) != nullptr && !in.user[0] && !in.password[0];
}

void fill_cancel() {
  std::lock_guard<std::mutex> l(g_step_mu);
  g_step = LoginInput{};
  copy_field(g_step.method, kUserCancelAaa);
  g_step_filled = true;
}

// ---------------------------------------------------------------- shared

std::string cut(const std::string& r) { return r.substr(0, kLogCut); }

// Raises a callback whose answer is a LoginInput. False when not processed.
bool ask_record(int code, const void* in, int in_len, LoginInput& out) {
  // len carries the answer's capacity in and the written size out; a nonzero result or nothing
  // written means not processed. Every text field is then terminated in its last byte, so later
  // reads stay inside the arrays even if the host filled one completely.
  int len = sizeof out;
  int rc = vpncallback(code, 0, in, in_len, &out, &len);
  if (rc != 0 || len <= 0) return false;
  out.method[sizeof out.method - 1] = '\0';
  out.user[sizeof out.user - 1] = '\0';
  out.password[sizeof out.password - 1] = '\0';
  out.password2[sizeof out.password2 - 1] = '\0';
  out.password3[sizeof out.password3 - 1] = '\0';
  out.devid[sizeof out.devid - 1] = '\0';
  out.devname[sizeof out.devname - 1] = '\0';
  return true;
}

// host_header supplies the Host line without its line break; cookie_line must carry its own
// "\r\n", as plain_cookie_line and the matrix-card line do. Content-Length is the byte size of the
// already encoded body.
std::string form_post(const l3vpn_session& s, std::string_view path, const std::string& cookie_line,
                      const std::string& body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\n" + host_header(s) + "\r\n" + cookie_line +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string plain_cookie_line(const l3vpn_session& s) {
  return "Cookie: VOStandalone=true;" + header_safe(field_view(s.cookie)) + "\r\n";
}

// The answer to a page's form: a Location leads on, anything else is the
// gateway's refusal (its message id noted in the login's AaaInfo).
int page_result(PageState& st, std::string&& resp, const char* fail_fmt, const char* next_fmt) {
  // A Location sends the flow on: its page kind, whether the status was a redirect and the
  // response itself go into st for the next step. Without one, the page's variables are parsed
  // into a scratch record only for its message: a parse error gives ERR_LOGIN_FAILED, otherwise
  // the id is mapped, and an absent id, left at all ones, maps to the default failure.
  char loc[4096] = "";
  std::size_t n = sizeof loc;
  if (get_page_location(resp, loc, &n) == 0) {
    LOGI(next_fmt, loc);
    st.kind = page_kind_of(loc);
    st.redirected = is_http_redirect(resp);
    st.response = std::move(resp);
    return 0;
  }
  st.redirected = false;
  AaaInfo page;
  aaa_info_reset(page);
  int rc = parse_page_variables(resp, page) != 0 ? ERR_LOGIN_FAILED : map_gateway_message(page.msg_id);
  // The id and text are copied into the login's record, when there is one, so the host can show
  // why the gateway refused.
  if (st.info) {
    st.info->msg_id = page.msg_id;
    std::memcpy(st.info->errormsg, page.errormsg, sizeof page.errormsg);
  }
  LOGE(fail_fmt, rc, cut(resp).c_str());
  return rc;
}

// The script of a page, ready for its reader.
bool fetch_script(l3vpn_session& s, std::string_view path, const char* log_fmt, std::string& script, int& rc) {
  std::string resp;
  // rc carries the download error, or ERR_GENERIC when the response yields no body for the page
  // reader.
  rc = download_page(s, path, resp);
  if (rc != 0) return false;
  LOGD(log_fmt, resp.c_str());
  if (!page_body(resp, script)) {
    LOGE("failed to parse vo_smx.js:\n[%s]\n", cut(resp).c_str());
    rc = ERR_GENERIC;
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- single-step input

void single_step_clear() {
  // do_sms calls this before each code prompt, so a record left from an earlier step is not taken
  // as the new answer.
  std::lock_guard<std::mutex> l(g_step_mu);
  g_step = LoginInput{};
  g_step_filled = false;
}

StepWait wait_single_step(const l3vpn_session& s, bool for_login, LoginInput& out) {
  LOGI("waitting input data....\n");
  // A non-positive count set through seams falls back to kStepPolls.
  int polls = seams().login.sms_wait_polls.load();
  if (polls <= 0) polls = kStepPolls;
  // Each round checks the stop flag first, then the slot under the lock; the sleep comes after the
  // lock is released so the host can fill the slot meanwhile. A cancel record wins over any
  // content.
  for (int i = 0; i < polls; ++i) {
    if (stopped(s)) return StepWait::stopped;
    {
      std::lock_guard<std::mutex> l(g_step_mu);
      if (g_step_filled) {
        if (is_cancel(g_step)) {
          LOGI("do_sms: sdk received user cancel request\n");
          return StepWait::cancelled;
        }
        // For a code only the password counts; a login also accepts a method or user alone.
        // Example: an SMS wait finding a record with just a user keeps polling, and as the flag
        // stays set, only a later record or the time limit ends it.
        bool counts = g_step.password[0] || (for_login && (g_step.method[0] || g_step.user[0]));
        if (counts) {
          out = g_step;
          LOGI("received input data\n");
          return StepWait::got;
        }
      }
    }
    std::this_thread::sleep_for(kStepPoll);
  }
  return StepWait::timed_out;
}

// Only flag 1 with a record stores anything, and every call returns 1. The whole record is copied,
// so the caller must pass a full LoginInput; fields are then terminated as in ask_record, and the
// log shows only the password's length.
int varlo_vpn_set_authinfo(const LoginInput* record, int flag) {
  if (record && flag == 1) {
    std::lock_guard<std::mutex> l(g_step_mu);
    std::memcpy(&g_step, record, sizeof g_step);
    g_step.method[sizeof g_step.method - 1] = '\0';
    g_step.user[sizeof g_step.user - 1] = '\0';
    g_step.password[sizeof g_step.password - 1] = '\0';
    g_step.password2[sizeof g_step.password2 - 1] = '\0';
    g_step.password3[sizeof g_step.password3 - 1] = '\0';
    g_step.devid[sizeof g_step.devid - 1] = '\0';
    g_step.devname[sizeof g_step.devname - 1] = '\0';
    g_step_filled = true;
    LOGI("varlo_vpn_set_authinfo: method: %s, user:%s, *** len is %d\n", g_step.method, g_step.user,
         static_cast<int>(std::strlen(g_step.password)));
  }
  return 1;
}

// ---------------------------------------------------------------- password change

int change_password(l3vpn_session& s, PageState& st) {
  LOGI("do change mima\n");
  // The form path follows the page kind the gateway redirected to: the LDAP form for
  // PAGE_LDAPPASSCHANGE, the plain one otherwise.
  const std::string path =
      std::string(kBase) + (st.kind == PAGE_LDAPPASSCHANGE ? "/ldappasschange" : "/passchange");
  std::string last_error, resp;
  int rc = ERR_CHANGE_PASSWORD;
  for (int attempt = 0; attempt < kMaxPasswordChanges; ++attempt) {
    LoginInput in{};
    fill_login_input(s, in);
    // The first round sends an empty text (length 1, its terminator); later rounds send the error
    // read from the last refusal. A host that does not answer ends the change with
    // ERR_LOGIN_INPUT.
    if (!ask_record(VPN_CB_CHANGE_PASSWORD, last_error.c_str(), static_cast<int>(last_error.size() + 1), in)) {
      LOGE("change mima callback isn't prcessed by upper layer.\n");
      return ERR_LOGIN_INPUT;
    }
    std::string pw = url_encode(field_view(in.password));
    // The one typed value goes into both new_pass and confirm.
    std::string body = "new_pass=" + pw + "&confirm=" + pw;
    resp.clear();
    rc = ssl_get_page_auto_malloc(s, form_post(s, path, download_cookie_line(s), body), resp);
    if (rc != 0) {
      LOGE("login to vpn server failed, failed to change mima\n");
      return rc;
    }
    // A redirect means the gateway accepted the new password; any other answer is a refusal and
    // the loop asks again.
    if (is_http_redirect(resp)) {
      LOGI("mima is changed.\n");
      rc = 0;
      break;
    }
    LOGW("mima change failed.\n");
    rc = ERR_CHANGE_PASSWORD;
    last_error = passchange_error_text(resp);
  }
  if (rc != 0) {
    // After the last refused round, the gateway's text becomes the login's error message.
    if (st.info) copy_field(st.info->errormsg, last_error);
    return rc;
  }
  char loc[kShortLocation + 1] = "";
  std::size_t n = sizeof loc;
  if (get_page_location(resp, loc, &n) != 0) {
    LOGE("change mima success, but location not found, buf:\n[%s]\n", cut(resp).c_str());
    return ERR_GENERIC;
  }
  LOGI("change mima next url [%s]\n", loc);
  // st.redirected is set outright because the loop only breaks on a redirect.
  st.kind = page_kind_of(loc);
  st.redirected = true;
  st.response = std::move(resp);
  return 0;
}

// ---------------------------------------------------------------- matrix card

int do_smx(l3vpn_session& s, PageState& st) {
  // Reads the matrix card page, asks the host for the answer and posts it to /smx. A host that
  // does not answer is treated as a cancel: the form is still posted, with empty passwords and
  // "&cancel=Cancel", and ERR_LOGIN_INPUT is returned whatever the gateway replies.
  LOGI("do smx login\n");
  std::string script;
  int rc = 0;
  if (!fetch_script(s, std::string(kBase) + "/vo_smx.js", "do_smx, resp: \n%s\n", script, rc)) return rc;
  SmxPage page{};
  if (parse_smx_page(script, page) != 0) {
    LOGE("failed to parse vo_smx.js:\n[%s]\n", cut(script).c_str());
    return ERR_GENERIC;
  }
  LOGI("do_smx: action:    %d\n", static_cast<int>(page.action));
  LOGI("do_smx: boxcount:  %s\n", page.box_count);
  LOGI("do_smx: charcheck: %s\n", page.charcheck);
  LOGI("do_smx: recpno:    %s\n", page.recp_no);
  LOGI("do_smx: matrixres: %s\n", page.matrix_resource);
  LOGI("do_smx: pospass:   %s\n", page.pos_password);
  LOGI("do_smx: title:     %s\n", page.title);
  LOGI("do_smx: errmsg:    %s\n", page.error_msg);
  LoginInput in{};
  bool cancel = !ask_record(VPN_CB_SMX, &page, sizeof page, in);
  if (cancel) {
    LOGE("smx callback isn't prcessed by upper layer.\n");
    in = LoginInput{};
  }
  // Page values go back as the gateway sent them; typed answers are encoded
  // so that '&', '+', '=' and '%' reach the gateway as typed.
  const std::string user = url_encode(field_view(s.user));
  const std::string res = header_safe(field_view(page.matrix_resource));
  const std::string boxes = header_safe(field_view(page.box_count));
  const std::string check = header_safe(field_view(page.charcheck));
  const std::string recp = header_safe(field_view(page.recp_no));
  const std::string pw = url_encode(field_view(in.password));
  const std::string pw2 = url_encode(field_view(in.password2));
  const std::string tail = cancel ? "&cancel=Cancel" : "";
  std::string body;
  // The page's action picks the form: 1 sends the recipient number and one password, 2 leaves out
  // the recipient, 3 sends two passwords as pwd1 and pwd2, and 4 sends only user, recipient and
  // the second typed value as the position password. Any other action returns ERR_GENERIC without
  // posting.
  switch (page.action) {
    case 1:
      body = "username=" + user + "&_VO_matrixResource=" + res + "&_VO_boxCount=" + boxes +
             "&_VO_charcheck=" + check + "&_VO_smxRecpNo=" + recp + "&pwd=" + pw + tail;
      break;
    case 2:
      body = "username=" + user + "&_VO_matrixResource=" + res + "&_VO_boxCount=" + boxes +
             "&_VO_charcheck=" + check + "&pwd=" + pw + tail;
      break;
    case 3:
      body = "username=" + user + "&_VO_matrixResource=" + res + "&_VO_boxCount=" + boxes +
             "&_VO_charcheck=" + check + "&_VO_smxRecpNo=" + recp + "&pwd1=" + pw + "&pwd2=" + pw2 + tail;
      break;
    case 4:
      body = "username=" + user + "&_VO_smxRecpNo=" + recp + "&_VO_posPassword=" + pw2 + tail;
      break;
    default:
      return ERR_GENERIC;
  }
  // The body holds typed passwords, so it is masked unless request printing is enabled.
  LOGD("post: [%s]\n", request_printing_enabled() ? body.c_str() : "******");
  // The navigation cookie comes first and is joined directly to "VOStandalone=true;"; the client
  // security value, when set, follows behind a prefix whose separators are percent-encoded.
  std::string cookie_line = "Cookie: " + header_safe(field_view(s.login.nav_cookie)) + "VOStandalone=true;" +
                            header_safe(field_view(s.cookie));
  if (s.login.client_security[0])
    cookie_line +=
        ";NSCOOKIE%3Blocalhost%3B%2F%3BVO_CLIENTSEC=" + header_safe(field_view(s.login.client_security));
  cookie_line += "\r\n";
  std::string resp;
  rc = ssl_get_page_auto_malloc(s, form_post(s, std::string(kBase) + "/smx", cookie_line, body), resp);
  if (rc != 0) {
    LOGE("login to vpn server, failed to download page, error %d\n", rc);
    return rc;
  }
  if (cancel) return ERR_LOGIN_INPUT;
  return page_result(st, std::move(resp), "smx failed, location not found, error %d, buf:\n[%s]\n",
                     "do smx, next url %s\n");
}

// ---------------------------------------------------------------- challenge

int do_challenge(l3vpn_session& s, PageState& st) {
  LOGI("do challenge\n");
  const std::string path = std::string(kBase) + "/challenge";
  std::string script;
  int rc = 0;
  // The challenge form is fetched from and posted back to the same path.
  if (!fetch_script(s, path, "do challenge, resp: \n%s\n", script, rc)) return rc;
  ChallengePage page{};
  if (parse_challenge_page(script, page) != 0) {
    LOGE("failed to parse vo_smx.js:\n[%s]\n", cut(script).c_str());
    return ERR_GENERIC;
  }
  LOGI("do challenge, information: %s\n", page.info);
  LOGI("do challenge, error msg:   %s\n", page.errmsg);
  LoginInput in{};
  if (!ask_record(VPN_CB_CHALLENGE, &page, sizeof page, in)) {
    LOGE("challenge callback isn't prcessed by upper layer.\n");
    return ERR_LOGIN_INPUT;
  }
  std::string body = "pwd=" + url_encode(field_view(in.password));
  LOGI(
      "POST %s HTTP/1.1\r\n%s\r\nCookie: ******\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: %u\r\n\r\n%s\n",
      path.c_str(), host_header(s).c_str(), static_cast<unsigned>(body.size()), "pwd=******");
  std::string resp;
  rc = ssl_get_page_auto_malloc(s, form_post(s, path, download_cookie_line(s), body), resp);
  if (rc != 0) {
    LOGE("login to vpn server, failed to download page, error %d\n", rc);
    return rc;
  }
  char loc[4096] = "";
  std::size_t n = sizeof loc;
  // A refusal is handled here rather than in page_result so the challenge page's own error text is
  // kept: the response is read again as a challenge page, and a non-empty errmsg replaces the
  // login's error message. The message id still comes from the page variables, mapped as in
  // page_result.
  if (get_page_location(resp, loc, &n) != 0) {
    // The refusal page may say why in the challenge's own error text.
    std::string again;
    ChallengePage refused{};
    if (page_body(resp, again) && parse_challenge_page(again, refused) == 0 && refused.errmsg[0] && st.info)
      copy_field(st.info->errormsg, field_view(refused.errmsg));
    AaaInfo tmp;
    aaa_info_reset(tmp);
    int prc = parse_page_variables(resp, tmp) != 0 ? ERR_LOGIN_FAILED : map_gateway_message(tmp.msg_id);
    if (st.info) st.info->msg_id = tmp.msg_id;
    LOGE("challenge failed, location not found, error %d, error_msg:%s, buf:\n[%s]\n", prc, refused.errmsg,
         cut(resp).c_str());
    return prc;
  }
  // A Location was found; page_result reads it again to record the next page.
  return page_result(st, std::move(resp), "challenge failed, location not found, error %d, buf:\n[%s]\n",
                     "challenge auth url [%s]\n");
}

// ---------------------------------------------------------------- SMS code

namespace {
// Set by the host through set_single_step_mark; it chooses how do_sms gets its code: by polling
// the single-step slot when on, or from a callback answer when off.
std::atomic<bool> g_single_step_mark{false};
}  // namespace

void set_single_step_mark(bool on) { g_single_step_mark = on; }

int do_sms(l3vpn_session& s, PageState& st) {
  LOGI("sms aaa start...\n");
  const std::string path = std::string(kBase) + "/sms";
  std::string script;
  int rc = 0;
  if (!fetch_script(s, path, "do sms, resp: \n%s\n", script, rc)) return rc;
  SmsPage page{};
  if (parse_sms_page(script, page) != 0) {
    LOGE("failed to parse vo_smx.js:\n[%s]\n", cut(script).c_str());
    return ERR_GENERIC;
  }
  LOGI("do challenge, result: %s\n", page.result);
  LOGI("do challenge, msg:    %s, new sms flag:%d\n", page.message, g_single_step_mark.load() ? 1 : 0);
  LoginInput in{};
  // Emptied before the host is told, so only an answer given for this prompt is read.
  single_step_clear();
  if (g_single_step_mark.load()) {
    // This callback only announces the prompt and takes no answer buffer; the code arrives later
    // through varlo_vpn_set_authinfo.
    vpncallback(VPN_CB_SMS_WAIT, 0, &page, sizeof page, nullptr, nullptr);
    switch (wait_single_step(s, false, in)) {
      case StepWait::cancelled:
        return ERR_LOGIN_INPUT;
      case StepWait::stopped:
        return ERR_INTERRUPTED;
      case StepWait::timed_out:  // goes on with an empty code
      case StepWait::got:
        break;
    }
  } else if (!ask_record(VPN_CB_SMS_CODE, &page, sizeof page, in)) {
    LOGE("sms callback isn't prcessed by upper layer.\n");
    return ERR_LOGIN_INPUT;
  }
  std::string body = "vcode=" + url_encode(field_view(in.password)) + "&resend=false";
  LOGI(
      "download_page: req: \n[POST %s HTTP / 1.1\r\n%s\r\nCookie: VOStandalone = true; ******\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %u\r\n\r\n]\n",
      path.c_str(), host_header(s).c_str(), static_cast<unsigned>(body.size()));
  std::string resp;
  rc = ssl_get_page_auto_malloc(s, form_post(s, path, plain_cookie_line(s), body), resp);
  if (rc != 0) {
    LOGE("login to vpn server, failed to download page, error %d\n", rc);
    return rc;
  }
  return page_result(st, std::move(resp), "sms failed, location not found, error %d, buf:\n[%s]\n",
                     "sms response url [%s]\n");
}

// ---------------------------------------------------------------- device registration

int do_devid_register(l3vpn_session& s, PageState& st) {
  LOGI("do devid register\n");
  // Cleared first so that an early error return leaves no stale next page in st.
  st.kind = PAGE_NONE;
  std::string resp;
  int rc = download_page(s, std::string(kBase) + "/register", resp);
  if (rc != 0) {
    LOGE("login to vpn server failed, failed to get register page\n");
    return rc;
  }
  // The register page carries its own variables and method list; they fill a fresh record that
  // goes to the host as the login page callback's input.
  auto reg = std::make_unique<AaaInfo>();
  aaa_info_reset(*reg);
  std::string script;
  if (!page_body(resp, script) || parse_page_variables(script, *reg) != 0) {
    LOGE("login to vpn server failed, failed to parse register page\n");
    return ERR_GENERIC;
  }
  LoginInput in{};
  fill_login_input(s, in);
  if (!ask_record(VPN_CB_LOGIN_PAGE, reg.get(), sizeof *reg, in)) {
    LOGE("login callback isn't prcessed by upper layer.\n");
    return ERR_LOGIN_INPUT;
  }
  store_login_input(s, in);
  // choose_method reads the method name the host's answer stored in the session.
  const AaaMethod* m = choose_method(field_view(s.method), *reg);
  // The request is built for a matched method or, with ranking on and at least one method listed,
  // with no method. Example: ranking off, three methods, no name typed and none containing
  // "syferlock" gives ERR_CHOOSE_METHOD.
  if (!m && !(reg->rank_on && reg->method_count > 0)) {
    LOGE("login to vpn server: choose methods failed\n");
    return ERR_CHOOSE_METHOD;
  }
  std::string req = build_login_request(s, m, true);
  // An empty request is reported as ERR_NO_MEMORY.
  if (req.empty()) {
    LOGE("login to vpn server, failed to build login request, error %d\n", ERR_NO_MEMORY);
    return ERR_NO_MEMORY;
  }
  resp.clear();
  rc = ssl_get_page_auto_malloc(s, req, resp);
  if (rc != 0) {
    LOGE("login to vpn server, failed to download page, error %d\n", rc);
    return rc;
  }
  LOGD("do_devid_register: resp: \n[%s]\n", request_printing_enabled() ? resp.c_str() : cut(resp).c_str());
  return page_result(st, std::move(resp), "login failed, location not found, error %d, buf:\n[%s]\n",
                     "login to vpn server, %s\n");
}

// ---------------------------------------------------------------- device-id login

int device_id_login(l3vpn_session& s) {
  // Returns 0 or 1 rather than an error code. Only the device id is posted, with no cookie;
  // success needs a redirect whose session cookie contains '+'.
  LOGI("app devid login begin\n");
  std::string body = "deviceid=" + url_encode(field_view(s.devid));
  std::string req =
      "POST " + std::string(kBase) + "/app_login HTTP/1.1\r\n" + host_header(s) +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::string resp;
  int rc = ssl_get_page_auto_malloc(s, req, resp);
  if (rc != 0) {
    LOGE("app devid login failed, error %d\n", rc);
    return 1;
  }
  if (!is_http_redirect(resp)) {
    LOGI("app devid login, is not http redirect, response [%s]\n", cut(resp).c_str());
    return 1;
  }
  {
    // The session text is rewritten under l3vpn_text_mutex; the old cookie is cleared first, then
    // filled from the response.
    std::lock_guard<std::mutex> l(l3vpn_text_mutex());
    s.cookie[0] = '\0';
    get_session_cookie(resp, s.cookie, sizeof s.cookie);
  }
  if (std::strchr(s.cookie, '+')) {
    char buf[4200];
    // The role names and user name are taken from the text after the first '=' of each cookie read
    // back.
    if (get_cookie(resp, "role_names", buf, sizeof buf, true) == 0)
      if (const char* eq = std::strchr(buf, '=')) copy_field(s.login.role_names, header_safe(eq + 1));
    if (get_cookie(resp, "username", buf, sizeof buf, true) == 0)
      if (const char* eq = std::strchr(buf, '=')) copy_field(s.user, header_safe(eq + 1));
    LOGI("app devid login success\n");
    return 0;
  }
  LOGI("app devid login, response [%s]\n", cut(resp).c_str());
  std::lock_guard<std::mutex> l(l3vpn_text_mutex());
  // Without a '+' the cookie just read is discarded.
  s.cookie[0] = '\0';
  return 1;
}

namespace velmora {

// This unit's members of the SDK core's hook table.
void install_login_pages_hooks(l3vpn_hook_table& h) {
  // A cancel record placed in the slot makes a wait in progress return StepWait::cancelled.
  h.cancel_login_wait = [] { fill_cancel(); };
}

}  // namespace velmora
