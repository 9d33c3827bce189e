// The login flow against a scripted gateway over real TLS: method choice,
// the form, success and failure mapping, page kinds, Kestrel gateways, the
// existing-session shortcut, the marker hello and the logout.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>

#include "http/common.h"
#include "http/http_text.h"
#include "login/aaa.h"
#include "session/seams.h"
#include "text_util.h"
#include "tls_peer.h"

using namespace testtls;
using velmora::copy_field;

namespace {

const Pki& pki() { return shared_pki(); }

// Builds one method's JSON object; for example method_obj("a") gives
// {"name":"a","method_disp":"a","authserver":"srv","authtype":1,"authaction":0}, with a multisteps
// array appended only when steps is non-empty.
std::string method_obj(const std::string& name, int type = 1, const std::string& steps = "") {
  std::string o = "{\"name\":\"" + name + "\",\"method_disp\":\"" + name +
                  "\",\"authserver\":\"srv\",\"authtype\":" + std::to_string(type) + ",\"authaction\":0";
  if (!steps.empty()) o += ",\"multisteps\":[" + steps + "]";
  return o + "}";
}

// The login script: message id 0, then any extra variable lines, then the method array.
std::string login_js(const std::string& methods, const std::string& extra = "") {
  return "// site settings\nvar _VO_msg_id = 0;\n" + extra + "var _VO_aaa_method = [" + methods + "];\n";
}

// The successful login answer: a redirect whose cookies give the session "VOsession=abc+def" and
// role_names "staff", both checked by the success tests.
const std::string kWelcome =
    "HTTP/1.1 302 Found\r\nSet-Cookie: VOsession=abc+def; path=/\r\nSet-Cookie: role_names=staff\r\n"
    "Set-Cookie: username=someone\r\nLocation: https://gw/prx/000/http/localhost/welcome\r\nContent-Length: "
    "0\r\n\r\n";

// Relative redirect under the gateway's localhost prefix, which the login flow follows by page
// name.
std::string redirect_to(const std::string& page) {
  return "HTTP/1.1 302 Found\r\nLocation: /prx/000/http/localhost/" + page + "\r\nContent-Length: 0\r\n\r\n";
}

// A gateway that answers by path: vo_login.js, the login POST, the logout.
struct Gw {
  // With js empty, the first vo_login.js request closes the connection and sets kestrel_closed;
  // later requests get a 200 with an empty body.
  std::string js;  // empty: close on vo_login.js once (Kestrel)
  std::string login_answer = kWelcome;
  std::string welcome_js = http_ok("var _VO_welcome = 1;");
  bool kestrel_closed = false;
  // Pages are matched before the built-in routes, so an entry here overrides them for its exact
  // path.
  std::map<std::string, std::string> pages;  // by path; an empty reply closes the connection
  std::unique_ptr<Server> srv;
  // Guards forms, paths and login_heads, which serve appends to and the test reads through the
  // accessors.
  std::mutex mu;
  std::vector<std::string> forms, paths, login_heads;

  void start(ServerOptions opt = {}) {
    srv = std::make_unique<Server>(pki(), opt, [this](Conn& c) { serve(c); });
  }
  // Serves requests on one connection until read_request returns empty; the path is the request
  // line's second token, e.g. "GET /x/vo_login.js HTTP/1.1" gives "/x/vo_login.js".
  void serve(Conn& c) {
    for (;;) {
      std::string req = c.read_request();
      if (req.empty()) return;
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      {
        std::lock_guard<std::mutex> l(mu);
        paths.push_back(path);
      }
      if (auto page = pages.find(path); page != pages.end()) {
        if (page->second.empty()) return;
        c.write(page->second);
      } else if (path.find("vo_login.js") != std::string::npos) {
        if (js.empty() && !kestrel_closed) {
          kestrel_closed = true;
          return;
        }
        c.write(http_ok(js.empty() ? "" : js));
      } else if (path == "/prx/000/http/localhost/login") {
        std::lock_guard<std::mutex> l(mu);
        // The body follows the blank line; the head keeps everything up to and including the last
        // header's CRLF, which the cookie check in ClientSecurityStep matches against.
        forms.push_back(req.substr(req.find("\r\n\r\n") + 4));
        login_heads.push_back(req.substr(0, req.find("\r\n\r\n") + 2));
        c.write(login_answer);
      } else if (path.find("vo_welcome.js") != std::string::npos) {
        c.write(welcome_js);
      } else {
        c.write(http_ok("ok"));
      }
    }
  }
  // An index past the recorded forms gives an empty string, so a missing post reads as empty.
  std::string form(std::size_t i = 0) {
    std::lock_guard<std::mutex> l(mu);
    return i < forms.size() ? forms[i] : std::string();
  }
  std::size_t form_count() {
    std::lock_guard<std::mutex> l(mu);
    return forms.size();
  }
  std::string login_head(std::size_t i = 0) {
    std::lock_guard<std::mutex> l(mu);
    return i < login_heads.size() ? login_heads[i] : std::string();
  }
};

std::unique_ptr<l3vpn_session> session(int port, const char* user = "u", const char* pwd = "p") {
  auto s = std::make_unique<l3vpn_session>();
  copy_field(s->host, "127.0.0.1");
  s->port = port;
  copy_field(s->user, user);
  copy_field(s->password, pwd);
  copy_field(s->devname, "box");
  copy_field(s->user_agent, "tester");
  return s;
}

// Wraps the form in '&' so part must be a whole field: has("method=b&uname=u", "method=") is
// false, so "method=" checks for an empty method value.
bool has(const std::string& form, const std::string& part) {
  return ("&" + form + "&").find("&" + part + "&") != std::string::npos;
}

}  // namespace

TEST(LoginFlow, SuccessWithOneOrChosenMethod) {
  struct Case {
    const char* what;
    std::string methods;
    std::string extra;
    const char* session_method;
    const char* want_method;
  };
  const Case cases[] = {
      {"one method", method_obj("local"), "", "", "method=local"},
      {"chosen among several", method_obj("a") + "," + method_obj("b"), "", "b", "method=b"},
      {"rank on, no match", method_obj("a") + "," + method_obj("b"), "var _VO_aaa_rank_on = \"true\";\n", "zzz",
       "method="},
  };
  // A fresh gateway per case, so gw.form() is this case's only login post.
  for (const auto& c : cases) {
    Gw gw;
    gw.js = login_js(c.methods, c.extra);
    gw.start();
    auto s = session(gw.srv->port());
    copy_field(s->method, c.session_method);
    ASSERT_EQ(gw_connect_and_login(*s), 0) << c.what;
    EXPECT_EQ(std::string(s->cookie), "VOsession=abc+def") << c.what;
    EXPECT_EQ(s->server_type, 2u) << c.what;
    EXPECT_STREQ(s->login.role_names, "staff") << c.what;
    EXPECT_STREQ(s->user, "u") << c.what;  // a user name given stays
    std::string f = gw.form();
    // In the rank-on case the named method "zzz" matches nothing and the form is expected to carry
    // an empty method.
    EXPECT_TRUE(has(f, c.want_method)) << c.what << ": " << f;
    EXPECT_TRUE(has(f, "uname=u")) << f;
    EXPECT_TRUE(has(f, "pwd=p")) << f;
    EXPECT_TRUE(has(f, "device_name=box")) << f;
    close_connection(*s);
  }
}

TEST(LoginFlow, RejectedFormsMapToErrors) {
  struct Case {
    const char* what;
    std::string answer;
    int want;
  };
  const Case cases[] = {
      {"locked", http_ok("var _VO_msg_id = 560;\nvar _VO_str_errormsg_login = \"locked\";"), ERR_ACCOUNT_LOCKED},
      {"wrong password", http_ok("var _VO_msg_id = 4;"), ERR_LOGIN_FAILED},
      {"no message", http_ok("<html>no</html>"), ERR_LOGIN_FAILED},
      {"garbage script", http_ok("var _VO_msg_id = \"unterminated"), ERR_LOGIN_FAILED},
      {"authorization", http_ok("var _VO_str_errormsg_login = \"594 not allowed\";"), ERR_AUTHORIZATION},
      // This gateway serves no follow-up page: each ends as its handler says.
      {"registration page without methods", redirect_to("register"), ERR_CHOOSE_METHOD},
      {"password change refused ten times", redirect_to("passchange"), ERR_CHANGE_PASSWORD},
      {"challenge answered with a page", redirect_to("challenge"), ERR_LOGIN_FAILED},
      {"unknown page", redirect_to("elsewhere"), ERR_LOGIN_FAILED},
      {"login page forever", redirect_to("login"), ERR_LOGIN_FAILED},
  };
  // Each case checks the code both as the return value and as the one stored in s->error.
  for (const auto& c : cases) {
    Gw gw;
    gw.js = login_js(method_obj("local"));
    gw.login_answer = c.answer;
    gw.start();
    auto s = session(gw.srv->port());
    EXPECT_EQ(gw_connect_and_login(*s), c.want) << c.what;
    EXPECT_EQ(s->error, c.want) << c.what;
    close_connection(*s);
  }
}

// The certificate error page is served in place of the login script; the code is read even with
// surrounding spaces (" 904 "), and 907 lets the login go on to post one form.
TEST(LoginFlow, CertificateErrorPageOnTheLoginScriptEndsTheLogin) {
  struct Case {
    const char* code;
    int want;
  };
  const Case cases[] = {
      {"901", ERR_CERT_SELECT},
      {"902", ERR_CLIENT_CERT_SIGNATURE},
      {"903", ERR_CLIENT_CERT_UNTRUSTED},
      {" 904 ", ERR_CLIENT_CERT_EXPIRED},
      {"905", ERR_CLIENT_CERT_INVALID},
      {"906", ERR_CLIENT_CERT_REVOKED},
      {"907", 0},  // not a certificate error: the page is just a script without variables
  };
  for (const auto& c : cases) {
    Gw gw;
    gw.js = std::string("<html><TITLE>SSL Error pages</TITLE><p>ErrorCode: ") + c.code + "</p></html>";
    gw.start();
    auto s = session(gw.srv->port());
    EXPECT_EQ(gw_connect_and_login(*s), c.want) << c.code;
    EXPECT_EQ(s->error, c.want) << c.code;
    // A certificate error ends the login before the form, so no post is recorded; the non-error
    // case posts exactly one.
    EXPECT_EQ(gw.form_count(), c.want ? 0u : 1u) << c.code;
    close_connection(*s);
  }
}

TEST(LoginFlow, KestrelCommentsAndExistingSession) {
  {
    // Kestrel: the gateway closes on the login script; the form goes on a
    // new connection with an empty method.
    Gw gw;
    // js is left empty, so the first vo_login.js request closes the connection.
    gw.start();
    auto s = session(gw.srv->port());
    ASSERT_EQ(gw_connect_and_login(*s), 0);
    EXPECT_EQ(s->server_type, 1u);
    EXPECT_TRUE(has(gw.form(), "method=")) << gw.form();
    close_connection(*s);
  }
  {
    // A cookie that already holds a session: no login form at all.
    Gw gw;
    gw.js = login_js(method_obj("local"));
    gw.start();
    auto s = session(gw.srv->port());
    // A cookie already holding a session makes the login skip the form.
    copy_field(s->cookie, "VOsession=a+b");
    ASSERT_EQ(gw_connect_and_login(*s), 0);
    EXPECT_EQ(gw.form_count(), 0u);
    close_connection(*s);
  }
  {
    // A broken login script: the method cannot be obtained.
    Gw gw;
    // A truncated method array makes the login fail with ERR_AAA_METHOD.
    gw.js = "var _VO_aaa_method = [{\"name\":\"x\"";
    gw.start();
    auto s = session(gw.srv->port());
    EXPECT_EQ(gw_connect_and_login(*s), ERR_AAA_METHOD);
    close_connection(*s);
  }
}

// An authtype 8 method with a step: the stored password becomes the device placeholder, the typed
// one moves to password2, and the form sends it as both pwd and pwd1.
TEST(LoginFlow, DeviceStepTakesPlaceholder) {
  Gw gw;
  gw.js = login_js(method_obj("otp", 8, "{\"authserver\":\"r\",\"authtype\":1,\"action\":0}"));
  gw.start();
  auto s = session(gw.srv->port(), "u", "typed");
  ASSERT_EQ(gw_connect_and_login(*s), 0);
  EXPECT_EQ(std::string(s->password), std::string(velmora::DEVICE_PLACEHOLDER));
  EXPECT_STREQ(s->password2, "typed");
  std::string f = gw.form();
  EXPECT_TRUE(has(f, "pwd=typed")) << f;
  EXPECT_TRUE(has(f, "pwd1=typed")) << f;
  close_connection(*s);
}

// User name and password are URL-encoded ("&" to %26, "=" to %3D, space to %20), and CR LF in the
// user agent or cookie must not start a new header line.
TEST(LoginFlow, FormValuesCannotSplitTheRequest) {
  Gw gw;
  gw.js = login_js(method_obj("local"));
  gw.start();
  auto s = session(gw.srv->port(), "u&x=1", "p w");
  copy_field(s->user_agent, "agent\r\nX-Injected: 1");
  copy_field(s->cookie, "c\r\nX-Injected: 2");
  std::string req = build_login_request(*s, nullptr, false);
  EXPECT_EQ(req.find("\r\nX-Injected"), std::string::npos);
  EXPECT_NE(req.find("uname=u%26x%3D1&pwd=p%20w"), std::string::npos);
  std::size_t body = req.find("\r\n\r\n") + 4;
  // Content-Length must equal the body's byte count, measured from after the blank line.
  EXPECT_NE(req.find("Content-Length: " + std::to_string(req.size() - body) + "\r\n"), std::string::npos);
}

TEST(LoginFlow, ClientDescriptionExtraCarriesTheOsTextCutToOneHundred) {
  // The description file is the sandbox's own /var/crash.
  ::mkdir("/var/crash", 0755);
  const std::string desc(150, 'd');
  {
    std::ofstream f("/var/crash/osinfo");
    f << "Distributor ID:\tDebian\nDescription:\t  " << desc << "  \n";
  }
  Gw gw;
  gw.js = login_js(method_obj("local"));
  gw.start();
  auto s = session(gw.srv->port());
  // The ext2 field is checked with client_flag set to 2.
  s->login.client_flag = 2;
  std::string req = build_login_request(*s, nullptr, false);
  // Lines are read with room for 99 characters: the text after the label is
  // what fits of them, and never more than 100.
  const std::string line2 = ("Description:\t  " + desc).substr(0, 99);
  // "Description:" is 12 characters; the 99-character line holds "Description:\t  " (15) plus 84
  // 'd', so trimming the rest leaves 84 'd'.
  const std::string os(velmora::trim(std::string_view(line2).substr(12)));
  EXPECT_NE(req.find("&ext2=" + velmora::url_encode("vlversion=1.1.1@ostype=6@osversion=" + os + "@msmodel=")),
            std::string::npos)
      << req;
  ::unlink("/var/crash/osinfo");
  // Without the file the osversion part is empty but ext2 is still sent.
  req = build_login_request(*s, nullptr, false);
  EXPECT_NE(req.find("&ext2=" + velmora::url_encode("vlversion=1.1.1@ostype=6@osversion=@msmodel=")),
            std::string::npos)
      << req;
}

TEST(LoginFlow, MarkerHelloWhenTheGatewayAsks) {
  Gw gw;
  gw.js = login_js(method_obj("local"));
  gw.start();
  // The first connection's welcome script is the error page asking for the
  // marker hello; the handshake is then made again with it.
  gw.welcome_js = http_ok("<TITLE>SSL Error pages</TITLE><p>ErrorCode: 90</p>");
  auto s = session(gw.srv->port());
  copy_field(s->cookie, "VOsession=abcdefghijklmn");
  // connect_to_server is called directly here, so the host address is set first.
  ASSERT_EQ(set_host_ip(*s, 0), 0);
  ASSERT_EQ(connect_to_server(*s), 0);
  // Exactly one handshake carried the marker hello: the retry after the error page, not the first
  // connection.
  EXPECT_EQ(gw.srv->ffff_hellos(), 1);
  close_connection(*s);
}

// No prior connection: logout opens its own, sends one logout to a type 2 gateway and two to a
// type 1 (Kestrel) gateway, and leaves ssl null.
TEST(LoginFlow, LogoutOnNewConnection) {
  for (uint32_t type : {2u, 1u}) {
    Gw gw;
    gw.js = login_js(method_obj("local"));
    gw.start();
    auto s = session(gw.srv->port());
    ASSERT_EQ(set_host_ip(*s, 0), 0);
    copy_field(s->cookie, "VOsession=x+y");
    s->server_type = type;
    EXPECT_EQ(logout_vpn_server(*s), 0);
    EXPECT_EQ(s->error, 0);
    int logouts = 0;
    {
      std::lock_guard<std::mutex> l(gw.mu);
      for (const auto& p : gw.paths) logouts += p == "/prx/000/http/localhost/logout";
    }
    EXPECT_EQ(logouts, type == 1 ? 2 : 1);
    EXPECT_EQ(s->ssl, nullptr);
  }
  // An unreachable gateway: the error is kept, the result is still 0.
  auto s = session(1);
  ASSERT_EQ(set_host_ip(*s, 0), 0);
  EXPECT_EQ(logout_vpn_server(*s), 0);
  EXPECT_NE(s->error, 0);
}

// The href comes from the entry described as "sm2ca", or else from an entry with no description;
// otherwise, or on text that is not JSON, the result is empty.
TEST(LoginFlow, ServerCaUrlFromResourceList) {
  EXPECT_EQ(get_serverca_url(R"([{"href":"a","description":"x"},{"href":"b","description":"sm2ca"}])"), "b");
  EXPECT_EQ(get_serverca_url(R"([{"href":"a","description":"x"},{"href":"c"}])"), "c");
  EXPECT_EQ(get_serverca_url(R"([{"href":"a","description":"x"}])"), "");
  EXPECT_EQ(get_serverca_url("not json"), "");
}

// ---------------------------------------------------------------- callbacks

namespace {

// A recording application callback.
struct CallbackLog {
  // Guards calls, which the callback appends to and count reads.
  std::mutex mu;
  std::vector<std::pair<int, int>> calls;  // code, error
  std::string cert_answer = "secret";
  std::string password_answer = "p";
  std::string hwid_answer;
  int update_answer = 0;
  int ca_answer = 0;
  std::string ca_url;
  // An empty answer makes the callback report length 0, i.e. no answer.
  std::string security_answer, oauth_answer;  // empty: not answered
  std::string security_input, oauth_input;
  int count(int code) {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (auto& c : calls) n += c.first == code;
    return n;
  }
};
// The callback is a plain function pointer, so it reaches the fixture's log through this pointer,
// set in SetUp and cleared in TearDown.
CallbackLog* g_log = nullptr;

// Copies answer into out unterminated, cut to the capacity, and reports its
// whole length (past the capacity when it is longer). Empty: no answer.
int answer_text(const std::string& answer, void* out, int* out_len) {
  if (answer.empty()) {
    *out_len = 0;
    return 0;
  }
  // The copy stops at the capacity but the full length is reported; a 3000-character answer
  // reports 3000, leaving the cut to the caller.
  std::memcpy(out, answer.data(), std::min(answer.size(), static_cast<std::size_t>(*out_len)));
  *out_len = static_cast<int>(answer.size());
  return 0;
}

// Records every call as (code, error), then answers according to the code from the current log's
// settings.
int recording_callback(int code, int error, const void* in, int in_len, void* out, int* out_len) {
  CallbackLog& log = *g_log;
  {
    std::lock_guard<std::mutex> l(log.mu);
    log.calls.emplace_back(code, error);
  }
  switch (code) {
    case VPN_CB_CERT_PASSWORD:
      if (log.cert_answer.empty()) {
        *out_len = 0;
        return 0;
      }
      std::memcpy(out, log.cert_answer.data(), log.cert_answer.size());
      *out_len = static_cast<int>(log.cert_answer.size());
      return 0;
    case VPN_CB_LOGIN_INPUT: {
      // For a login prompt, out is a LoginInput and only its password is filled.
      auto* li = static_cast<LoginInput*>(out);
      copy_field(li->password, log.password_answer);
      return 0;
    }
    case VPN_CB_HARDWARE_ID:
      // No terminator, and a length past the capacity.
      std::memset(out, 'h', static_cast<std::size_t>(*out_len));
      *out_len += 100;
      return 0;
    case VPN_CB_CLIENT_UPDATE:
      return log.update_answer;
    case VPN_CB_VERIFY_SERVER_CA:
      // The CA URL arrives as bytes plus length, without a terminator.
      log.ca_url.assign(static_cast<const char*>(in), static_cast<std::size_t>(in_len));
      return log.ca_answer;
    case VPN_CB_CLIENT_SECURITY: {
      // The input is the address and the length of the version file's body.
      struct {
        const char* body;
        std::uint64_t len;
      } version{};
      // 16 bytes is the size of the pointer-and-length struct when pointers are 8 bytes.
      EXPECT_EQ(in_len, 16);
      std::memcpy(&version, in, sizeof version);
      log.security_input.assign(version.body, version.len);
      return answer_text(log.security_answer, out, out_len);
    }
    case VPN_OAUTH_SESSION:
      // The OAuth input is binary (a kind, then password fields), so it is copied by length.
      log.oauth_input.assign(static_cast<const char*>(in), static_cast<std::size_t>(in_len));
      return answer_text(log.oauth_answer, out, out_len);
    default:
      return 0;
  }
}

// Installs the recording callback on the global instance's session before each test and removes it
// afterwards, so no test leaves it behind.
struct CallbackFixture : ::testing::Test {
  CallbackLog log;
  void SetUp() override {
    g_log = &log;
    l3vpn_instance().sess.callback = recording_callback;
  }
  void TearDown() override {
    l3vpn_instance().sess.callback = nullptr;
    g_log = nullptr;
  }
};

using LoginCallbacks = CallbackFixture;

}  // namespace

TEST_F(LoginCallbacks, CertificatePasswordAsked) {
  struct Case {
    const char* what;
    const char* stored;
    std::string answer;
    int want;
    int asked;
  };
  // A wrong stored password leads to asking: "always wrong" gives up after 9 prompts with
  // ERR_CERT_PASSWORD, and no answer after one prompt gives ERR_CERT_PARSE.
  const Case cases[] = {
      {"stored password right", "secret", "", 0, 0},
      {"asked once", "wrong", "secret", 0, 1},
      {"always wrong", "wrong", "still wrong", ERR_CERT_PASSWORD, 9},
      {"no answer", "wrong", "", ERR_CERT_PARSE, 1},
  };
  for (const auto& c : cases) {
    // Calls are cleared per case, so counts cover only this case.
    log.calls.clear();
    log.cert_answer = c.answer;
    auto s = session(0);
    copy_field(s->cert_path, pki().path("client_pass.p12"));
    copy_field(s->cert_password, c.stored);
    EXPECT_EQ(load_client_certificate(*s), c.want) << c.what;
    EXPECT_EQ(log.count(VPN_CB_CERT_PASSWORD), c.asked) << c.what;
    free_client_certificate(*s);
  }
}

// The first form uses the stored password, each of the next nine follows a prompt with
// ERR_ACCOUNT_LOCKED: 10 posts, 9 prompts.
TEST_F(LoginCallbacks, LockedAccountAskedAgainUpToTenAttempts) {
  Gw gw;
  gw.js = login_js(method_obj("local"));
  gw.login_answer = http_ok("var _VO_msg_id = 560;");
  gw.start();
  auto s = session(gw.srv->port());
  // The callback is set on this session as well as on the global instance.
  s->callback = recording_callback;
  EXPECT_EQ(gw_connect_and_login(*s), ERR_ACCOUNT_LOCKED);
  EXPECT_EQ(gw.form_count(), 10u);
  EXPECT_EQ(log.count(VPN_CB_LOGIN_INPUT), 9);
  for (auto& c : log.calls) {
    if (c.first == VPN_CB_LOGIN_INPUT) {
      EXPECT_EQ(c.second, ERR_ACCOUNT_LOCKED);
    }
  }
  close_connection(*s);
}

// Variables in the login script trigger each check; a nonzero update or CA answer (95, 75) becomes
// the login's result.
TEST_F(LoginCallbacks, PreLoginChecksAskedByThePage) {
  struct Case {
    const char* what;
    std::string vars;
    int update_answer, ca_answer;
    int want;
  };
  const Case cases[] = {
      {"hardware id", "var _VO_hardwareid_on = \"true\";\nvar _VO_vl_hardwareid_type = 2;\n", 0, 0, 0},
      {"client update required", "var _VO_vl_client_updateoem = 1;\n", 95, 0, 95},
      {"client update not needed", "var _VO_vl_client_updateoem = 1;\n", 0, 0, 0},
      {"server ca refused",
       "var _VO_vl_client_certverify = 1;\nvar _VO_userresourcelinks_list = "
       "[{\"href\":\"https://ca/x\",\"description\":\"sm2ca\"}];\n",
       0, 75, 75},
  };
  for (const auto& c : cases) {
    log.calls.clear();
    log.update_answer = c.update_answer;
    log.ca_answer = c.ca_answer;
    Gw gw;
    gw.js = login_js(method_obj("local"), c.vars);
    gw.start();
    auto s = session(gw.srv->port());
    EXPECT_EQ(gw_connect_and_login(*s), c.want) << c.what;
    if (std::string(c.what) == "hardware id") {
      // The callback fills the whole buffer and claims 100 bytes more; the stored and posted
      // hardware id is expected to be 255 'h'.
      EXPECT_EQ(std::string(s->hardware_id), std::string(255, 'h'));
      EXPECT_TRUE(has(gw.form(), "hardwareid=" + std::string(255, 'h'))) << gw.form();
    }
    if (c.ca_answer) {
      EXPECT_EQ(log.ca_url, "https://ca/x");
    }
    close_connection(*s);
  }
}

TEST_F(LoginCallbacks, QrCodePollsThenGivesUpOrSucceeds) {
  // A 1 ms pause keeps the polling short; unscanned, 60 scanning polls end in one failure after 61
  // posts, scanned succeeds after one post.
  velmora::seams().login.pause_ms = 1;
  for (bool scanned : {false, true}) {
    log.calls.clear();
    Gw gw;
    gw.js = login_js("{\"name\":\"qr\",\"method_disp\":\"Scan QRcode\",\"authtype\":10}");
    gw.login_answer = scanned ? kWelcome : http_ok("var _VO_str_errormsg_login = \"RS waiting\";");
    gw.start();
    auto s = session(gw.srv->port());
    EXPECT_EQ(gw_connect_and_login(*s), scanned ? 0 : ERR_QRCODE_FAILED);
    if (scanned) {
      EXPECT_EQ(log.count(VPN_QRCODE_SUCCESS), 1);
      EXPECT_EQ(gw.form_count(), 1u);
    } else {
      EXPECT_EQ(log.count(VPN_QRCODE_SCANNING), 60);
      EXPECT_EQ(log.count(VPN_QRCODE_FAILED), 1);
      EXPECT_EQ(gw.form_count(), 61u);
    }
    close_connection(*s);
  }
  // Restores the default seams so later tests get the normal pause.
  velmora::reset_seams();
}

TEST_F(LoginCallbacks, ClientSecurityStep) {
  const std::string setup = "/prx/000/http/localhost/client_sec/fav/setup.xml";
  const std::string version = "/prx/000/http/localhost/client_sec/l3vpn/version.xml";
  struct Case {
    const char* what;
    std::string setup_reply;  // empty: the gateway closes
    std::string answer;       // empty: not answered
    int want;
    std::string stored;
  };
  // The answer is stored cut to 511 characters with CR and LF removed; no answer gives
  // ERR_CS_CALLBACK, an unserved setup page ERR_CS_DOWNLOAD.
  const Case cases[] = {
      {"answer cut to the field", http_ok("<setup/>"), std::string(3000, 'c'), 0, std::string(511, 'c')},
      {"line breaks taken out", http_ok("<setup/>"), "cs\r\nX-Injected: 1", 0, "csX-Injected: 1"},
      {"not answered", http_ok("<setup/>"), "", ERR_CS_CALLBACK, ""},
      {"settings not served", "", "cs", ERR_CS_DOWNLOAD, ""},
  };
  for (const auto& c : cases) {
    log.security_answer = c.answer;
    log.security_input.clear();
    Gw gw;
    gw.js =
        login_js(method_obj("local"), "var _VO_clientsecurity_on = \"true\";\nvar _VO_favorite_name = \"fav\";\n");
    // An empty reply makes the gateway close when the setup page is requested.
    gw.pages[setup] = c.setup_reply;
    gw.pages[version] = http_ok("<version>9</version>");
    gw.start();
    auto s = session(gw.srv->port());
    EXPECT_EQ(gw_connect_and_login(*s), c.want) << c.what;
    EXPECT_EQ(std::string(s->login.client_security), c.stored) << c.what;
    if (c.want != 0) {
      EXPECT_EQ(s->error, c.want) << c.what;
      EXPECT_EQ(gw.form_count(), 0u) << c.what;
    } else {
      // The callback receives the body of version.xml.
      EXPECT_EQ(log.security_input, "<version>9</version>") << c.what;
      // The login form carries the value in its cookie line.
      std::string head = gw.login_head();
      // %3B and %2F are ';' and '/', so this finds "NSCOOKIE;localhost;/;VO_CLIENTSEC=<value>"
      // ending its header line.
      EXPECT_NE(head.find("NSCOOKIE%3Blocalhost%3B%2F%3BVO_CLIENTSEC=" + c.stored + "\r\n"), std::string::npos)
          << c.what << ": " << head;
      EXPECT_EQ(head.find("\r\nX-Injected"), std::string::npos) << c.what;
    }
    close_connection(*s);
  }
}

TEST_F(LoginCallbacks, OAuthSessionFromTheHost) {
  const std::string long_answer = "VOsession=a+" + std::string(2000, 'b');
  struct Case {
    const char* what;
    const char* method;
    const char* devname;
    std::string answer;  // empty: not answered
    int want;
    int kind;
    std::string cookie;
  };
  // These method values select the OAuth path: device name "7" gives kind 7, "box" gives 0, and
  // the web app method gives 1; a long answer is cut to 1024 characters.
  const Case cases[] = {
      {"device name gives the kind", "oauth_get_session_callback_varlo_flag", "7", "VOsession=oa+uth", 0, 7,
       "VOsession=oa+uth"},
      {"web application", "oauth_get_session_for_web_app_flag", "7", "VOsession=oa+uth", 0, 1, "VOsession=oa+uth"},
      {"answer cut to the output size", "oauth_get_session_callback_varlo_flag", "box", long_answer, 0, 0,
       long_answer.substr(0, 1024)},
      {"not answered", "oauth_get_session_callback_varlo_flag", "7", "", ERR_LOGIN_ABORTED, 7, ""},
  };
  for (const auto& c : cases) {
    log.oauth_answer = c.answer;
    log.oauth_input.clear();
    Gw gw;
    gw.js = login_js(method_obj("local"));
    gw.start();
    auto s = session(gw.srv->port(), "u", "p1");
    copy_field(s->password2, "p2");
    copy_field(s->password3, "p3");
    copy_field(s->method, c.method);
    copy_field(s->devname, c.devname);
    EXPECT_EQ(gw_connect_and_login(*s), c.want) << c.what;
    EXPECT_EQ(std::string(s->cookie), c.cookie) << c.what;
    if (c.want != 0) {
      EXPECT_EQ(s->error, c.want) << c.what;
    }
    EXPECT_EQ(gw.form_count(), 0u) << c.what;  // the host's session stands for the login
    // The input: the kind, then the three passwords in 256-byte fields.
    ASSERT_EQ(log.oauth_input.size(), 772u) << c.what;
    int kind = -1;
    std::memcpy(&kind, log.oauth_input.data(), sizeof kind);
    EXPECT_EQ(kind, c.kind) << c.what;
    EXPECT_STREQ(log.oauth_input.c_str() + 4, "p1") << c.what;
    EXPECT_STREQ(log.oauth_input.c_str() + 260, "p2") << c.what;
    EXPECT_STREQ(log.oauth_input.c_str() + 516, "p3") << c.what;
    close_connection(*s);
  }
}
