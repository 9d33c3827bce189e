// The login flow against a scripted gateway over real TLS: method choice,
// the form, success and failure mapping, page kinds, Kestrel gateways, the
// existing-session shortcut, the marker hello and the logout.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>

#include "aaa.h"
#include "common.h"
#include "http_text.h"
#include "text_util.h"
#include "tls_fixture.h"

using namespace testtls;
using velmora::copy_field;

namespace {

// All gateways and certificate files in this file come from the one PKI that shared_pki returns.
const Pki& pki() { return shared_pki(); }

// method_obj writes one entry of the login script's method list as JSON text; method_obj("a")
// gives {"name":"a","method_disp":"a","authserver":"srv","authtype":1,"authaction":0}, and
// non-empty steps add a multisteps array. Names are pasted unescaped, so they must hold no quotes.
std::string method_obj(const std::string& name, int type = 1, const std::string& steps = "") {
  std::string o = "{\"name\":\"" + name + "\",\"method_disp\":\"" + name + "\",\"authserver\":\"srv\",\"authtype\":" +
                  std::to_string(type) + ",\"authaction\":0";
  if (!steps.empty()) o += ",\"multisteps\":[" + steps + "]";
  return o + "}";
}

// The script sets _VO_msg_id to 0, then the extra lines, then _VO_aaa_method; extra is pasted as
// is, so each of its statements must end in a newline, as the callers' do.
std::string login_js(const std::string& methods, const std::string& extra = "") {
  return "// site settings\nvar _VO_msg_id = 0;\n" + extra + "var _VO_aaa_method = [" + methods + "];\n";
}

// The answer to a successful login: a 302 to the welcome page that sets the session, role and user
// cookies the tests check.
const std::string kWelcome =
    "HTTP/1.1 302 Found\r\nSet-Cookie: VOsession=abc+def; path=/\r\nSet-Cookie: role_names=staff\r\n"
    "Set-Cookie: username=someone\r\nLocation: https://gw/prx/000/http/localhost/welcome\r\nContent-Length: 0\r\n\r\n";

// A 302 to a page under the gateway's proxy prefix; the login flow decides the outcome from the
// page name, as RejectedFormsMapToErrors shows.
std::string redirect_to(const std::string& page) {
  return "HTTP/1.1 302 Found\r\nLocation: /prx/000/http/localhost/" + page + "\r\nContent-Length: 0\r\n\r\n";
}

// A gateway that answers by path: vo_login.js, the login POST, the logout.
struct Gw {
  std::string js;                      // empty: close on vo_login.js once (Kestrel)
  std::string login_answer = kWelcome;
  std::string welcome_js = http_ok("var _VO_welcome = 1;");
  // The close happens on the first request for the script only, so the client's retry on a new
  // connection gets an empty script instead of another close.
  bool kestrel_closed = false;
  std::unique_ptr<Server> srv;
  // mu guards forms and paths, which serve fills while the test reads them.
  std::mutex mu;
  std::vector<std::string> forms, paths;

  // Each accepted connection is handed to serve; js, login_answer and welcome_js are read per
  // request, so they must be set before the session connects.
  void start(ServerOptions opt = {}) {
    srv = std::make_unique<Server>(pki(), opt, [this](Conn& c) { serve(c); });
  }
  void serve(Conn& c) {
    for (;;) {
      std::string req = c.read_request();
      if (req.empty()) return;
      // The path is the text between the first two spaces of the request line: "GET /x/vo_login.js
      // HTTP/1.1" gives "/x/vo_login.js".
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      {
        std::lock_guard<std::mutex> l(mu);
        paths.push_back(path);
      }
      if (path.find("vo_login.js") != std::string::npos) {
        if (js.empty() && !kestrel_closed) {
          kestrel_closed = true;
          return;
        }
        c.write(http_ok(js.empty() ? "" : js));
      } else if (path == "/prx/000/http/localhost/login") {
        std::lock_guard<std::mutex> l(mu);
        // The body after the blank line is the URL-encoded login form.
        forms.push_back(req.substr(req.find("\r\n\r\n") + 4));
        c.write(login_answer);
      } else if (path.find("vo_welcome.js") != std::string::npos) {
        c.write(welcome_js);
      } else {
        // Any other path, the logout among them, gets a plain 200 answer.
        c.write(http_ok("ok"));
      }
    }
  }
  std::string form(std::size_t i = 0) {
    std::lock_guard<std::mutex> l(mu);
    // A form that was never posted reads as empty text, so checks on it fail by content instead of
    // indexing past the end.
    return i < forms.size() ? forms[i] : std::string();
  }
  std::size_t form_count() {
    std::lock_guard<std::mutex> l(mu);
    return forms.size();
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

bool has(const std::string& form, const std::string& part) {
  // Wrapping both sides in & matches whole pairs only: has("a=1&b=2", "b=2") looks for "&b=2&" in
  // "&a=1&b=2&", and "pwd=p" does not match inside "pwd=pw". A bare "method=" therefore matches
  // only an empty method value.
  return ("&" + form + "&").find("&" + part + "&") != std::string::npos;
}

}  // namespace

// The rank-on case asks for a method name no entry has; the form then carries an empty method,
// which has("method=") accepts only when the value is empty.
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
  for (const auto& c : cases) {
    Gw gw;
    gw.js = login_js(c.methods, c.extra);
    gw.start();
    auto s = session(gw.srv->port());
    copy_field(s->method, c.session_method);
    ASSERT_EQ(gw_connect_and_login(*s), 0) << c.what;
    EXPECT_EQ(std::string(s->cookie), "VOsession=abc+def") << c.what;
    // Server type 2 follows a gateway that served the login script; the gateway that closes on it
    // gives type 1 below.
    EXPECT_EQ(s->server_type, 2u) << c.what;
    EXPECT_STREQ(s->login.role_names, "staff") << c.what;
    EXPECT_STREQ(s->user, "u") << c.what;  // a user name given stays
    std::string f = gw.form();
    EXPECT_TRUE(has(f, c.want_method)) << c.what << ": " << f;
    EXPECT_TRUE(has(f, "uname=u")) << f;
    EXPECT_TRUE(has(f, "pwd=p")) << f;
    EXPECT_TRUE(has(f, "device_name=box")) << f;
    close_connection(*s);
  }
}

// Each gateway answer to the login form maps to one error code: script messages and redirects to
// known pages each have their own, while anything unknown, a redirect back to the login page
// included, gives ERR_LOGIN_FAILED.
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
      {"registration page", redirect_to("register"), ERR_DEVICE_NOT_REGISTERED},
      {"password change page", redirect_to("passchange"), ERR_CHANGE_PASSWORD},
      {"challenge page", redirect_to("challenge"), ERR_METHOD_UNSUPPORTED},
      {"unknown page", redirect_to("elsewhere"), ERR_LOGIN_FAILED},
      {"login page forever", redirect_to("login"), ERR_LOGIN_FAILED},
  };
  for (const auto& c : cases) {
    Gw gw;
    gw.js = login_js(method_obj("local"));
    gw.login_answer = c.answer;
    gw.start();
    auto s = session(gw.srv->port());
    EXPECT_EQ(gw_connect_and_login(*s), c.want) << c.what;
    // The same code is left in s->error for the caller.
    EXPECT_EQ(s->error, c.want) << c.what;
    close_connection(*s);
  }
}

TEST(LoginFlow, KestrelCommentsAndExistingSession) {
  {
    // Kestrel: the gateway closes on the login script; the form goes on a
    // new connection with an empty method.
    Gw gw;
    // js stays empty, so Gw closes on the first script request.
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
    copy_field(s->cookie, "VOsession=a+b");
    ASSERT_EQ(gw_connect_and_login(*s), 0);
    EXPECT_EQ(gw.form_count(), 0u);
    close_connection(*s);
  }
  {
    // A broken login script: the method cannot be obtained.
    Gw gw;
    // The method array is cut off, so the flow stops with ERR_AAA_METHOD.
    gw.js = "var _VO_aaa_method = [{\"name\":\"x\"";
    gw.start();
    auto s = session(gw.srv->port());
    EXPECT_EQ(gw_connect_and_login(*s), ERR_AAA_METHOD);
    close_connection(*s);
  }
}

TEST(LoginFlow, DeviceStepTakesPlaceholder) {
  Gw gw;
  // authtype 8 with one multistep entry: the typed password moves to password2, password becomes
  // DEVICE_PLACEHOLDER, and the form still sends the typed text as both pwd and pwd1.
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

TEST(LoginFlow, FormValuesCannotSplitTheRequest) {
  Gw gw;
  gw.js = login_js(method_obj("local"));
  gw.start();
  auto s = session(gw.srv->port(), "u&x=1", "p w");
  copy_field(s->user_agent, "agent\r\nX-Injected: 1");
  copy_field(s->cookie, "c\r\nX-Injected: 2");
  // build_login_request returns the request text without sending it. CR LF in the user agent and
  // cookie must not start a new header, form values are percent-encoded (& as %26, = as %3D, space
  // as %20), and Content-Length must equal the bytes after the header end.
  std::string req = build_login_request(*s, nullptr, false);
  EXPECT_EQ(req.find("\r\nX-Injected"), std::string::npos);
  EXPECT_NE(req.find("uname=u%26x%3D1&pwd=p%20w"), std::string::npos);
  std::size_t body = req.find("\r\n\r\n") + 4;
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
  // With client_flag 2 the request carries the ext2 client description.
  s->login.client_flag = 2;
  std::string req = build_login_request(*s, nullptr, false);
  // Lines are read with room for 99 characters: the text after the label is
  // what fits of them, and never more than 100.
  const std::string line2 = ("Description:\t  " + desc).substr(0, 99);
  const std::string os(velmora::trim(std::string_view(line2).substr(12)));
  EXPECT_NE(req.find("&ext2=" + velmora::url_encode("vlversion=1.1.1@ostype=6@osversion=" + os + "@msmodel=")),
            std::string::npos)
      << req;
  ::unlink("/var/crash/osinfo");
  // With the file gone the description is still sent, with an empty osversion.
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
  ASSERT_EQ(set_host_ip(*s, 0), 0);
  ASSERT_EQ(connect_to_server(*s), 0);
  // The server counts handshakes that carried the marker hello; one means the client redid the
  // handshake with it exactly once after the error page.
  EXPECT_EQ(gw.srv->ffff_hellos(), 1);
  close_connection(*s);
}

TEST(LoginFlow, LogoutOnNewConnection) {
  // Both server types are logged out with the preset cookie; type 1 makes the gateway see two
  // logout requests, type 2 one, and either way the connection is gone afterwards.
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
  // Port 1 on localhost is expected to refuse; the logout still returns 0 and only s->error
  // records the failure.
  EXPECT_EQ(logout_vpn_server(*s), 0);
  EXPECT_NE(s->error, 0);
}

// The href of the entry described as sm2ca wins; failing that, an entry with no description is
// taken, one with another description is not, and text that is not JSON gives empty.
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
  std::mutex mu;
  std::vector<std::pair<int, int>> calls;  // code, error
  std::string cert_answer = "secret";
  std::string password_answer = "p";
  std::string hwid_answer;
  int update_answer = 0;
  int ca_answer = 0;
  std::string ca_url;
  int count(int code) {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (auto& c : calls) n += c.first == code;
    return n;
  }
};
// The callback is a plain function with no context pointer, so it finds its log through this
// global, which CallbackFixture sets and clears.
CallbackLog* g_log = nullptr;

// Each call is recorded first, then answered by code from the log's fields; codes not listed
// answer 0.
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
      // For login input, out is a LoginInput and only its password is filled.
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
      // The URL arrives as in_len bytes, so it is copied by length, not up to a terminator.
      log.ca_url.assign(static_cast<const char*>(in), static_cast<std::size_t>(in_len));
      return log.ca_answer;
    default:
      return 0;
  }
}

// SetUp installs the recorder on the shared instance's session and TearDown removes it, so no
// later test calls into a log that no longer exists.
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

// The cases trace the retry rule: a right stored password asks nothing, a wrong one asks once and
// then loads, an answer that stays wrong is asked 9 times before ERR_CERT_PASSWORD, and an empty
// answer after one ask gives ERR_CERT_PARSE.
TEST_F(LoginCallbacks, CertificatePasswordAsked) {
  struct Case {
    const char* what;
    const char* stored;
    std::string answer;
    int want;
    int asked;
  };
  const Case cases[] = {
      {"stored password right", "secret", "", 0, 0},
      {"asked once", "wrong", "secret", 0, 1},
      {"always wrong", "wrong", "still wrong", ERR_CERT_PASSWORD, 9},
      {"no answer", "wrong", "", ERR_CERT_PARSE, 1},
  };
  for (const auto& c : cases) {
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

TEST_F(LoginCallbacks, LockedAccountAskedAgainUpToTenAttempts) {
  Gw gw;
  gw.js = login_js(method_obj("local"));
  gw.login_answer = http_ok("var _VO_msg_id = 560;");
  gw.start();
  auto s = session(gw.srv->port());
  // Here the callback is also set on this session itself, not only on the shared instance.
  s->callback = recording_callback;
  EXPECT_EQ(gw_connect_and_login(*s), ERR_ACCOUNT_LOCKED);
  // 10 forms with 9 asks means the user is asked again between attempts, not after the last, and
  // each ask carries ERR_ACCOUNT_LOCKED.
  EXPECT_EQ(gw.form_count(), 10u);
  EXPECT_EQ(log.count(VPN_CB_LOGIN_INPUT), 9);
  for (auto& c : log.calls) {
    if (c.first == VPN_CB_LOGIN_INPUT) {
      EXPECT_EQ(c.second, ERR_ACCOUNT_LOCKED);
    }
  }
  close_connection(*s);
}

// Script variables turn on checks before the form: hardware id, client update and server CA
// verification. A nonzero answer from the update or CA callback becomes the login result
// unchanged, so 95 and 75 come back as given.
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
      // The callback fills all the room it is given with no terminator and claims 100 bytes more;
      // the stored id and the form still hold exactly 255 of them.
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
  // A 1 ms pause keeps the 60 polls quick; it is set back to 0 at the end.
  velmora::test::set_login_pause_ms(1);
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
      // While the gateway keeps answering waiting, the client polls: 60 scanning reports and one
      // failure after 61 posted forms, whereas a scanned answer ends at the first form.
      EXPECT_EQ(log.count(VPN_QRCODE_SCANNING), 60);
      EXPECT_EQ(log.count(VPN_QRCODE_FAILED), 1);
      EXPECT_EQ(gw.form_count(), 61u);
    }
    close_connection(*s);
  }
  velmora::test::set_login_pause_ms(0);
}
