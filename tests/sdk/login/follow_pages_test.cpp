// The follow-up login pages, the grid reader and the device identity: the
// readers on fixture pages, the identity on fixture interface directories,
// and each page's conversation against the simulated gateway over real TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gw_server.h"
#include "http/common.h"
#include "login/aaa.h"
#include "login/devid.h"
#include "login/page_readers.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "tls_peer.h"

using velmora::AaaInfo;
using velmora::copy_field;
using velmora::field_view;
using velmora::PAGE_LOGIN;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- fixtures

std::string grid_page(int digits, std::vector<std::string> headers = {}) {
  // With no headers given, the eight default labels are used in the order the reader is expected
  // to accept; two contain an embedded "<br />" so the reader must handle a split label. The
  // header row starts with an empty cell before them.
  if (headers.empty())
    headers = {"Top Left",     "Top<br />Center", "Top Right",          "Middle Left",
               "Middle Right", "Bottom Left",     "Bottom<br />Center", "Bottom Right"};
  std::string p = "<html><table summary=\"Grid layout with symbols and cryptograms\"><tr><th></th>";
  for (const auto& h : headers) p += "<th>" + h + "</th>";
  p += "</tr>";
  // Cells are laid out eight to a row and cell i holds i % 10, so 96 digits give 12 closed rows
  // and cell 8 (the first of row 2) is '8'. For 95 or 97 digits the last row is left open or holds
  // a single cell.
  for (int i = 0; i < digits; ++i) {
    if (i % 8 == 0) p += "<tr>";
    p += "<td>" + std::to_string(i % 10) + "</td>";
    if (i % 8 == 7) p += "</tr>";
  }
  return p + "</table></html>";
}

}  // namespace

// The error text is taken only when an opening quote follows on the same line and a closing quote
// ends it; any other shape yields an empty string. Text longer than 255 characters is cut to 255.
TEST(PageReaders, PasschangeErrorText) {
  struct Case {
    const char* what;
    std::string page;
    std::string want;
  } cases[] = {
      {"quoted text", "x\nvar _VO_str_errormsg = \"Too short\";\nmore", "Too short"},
      {"carriage return", "var _VO_str_errormsg = \"Too short\";\r\n", "Too short"},
      {"unterminated at the end", "var _VO_str_errormsg =\"", ""},
      {"one character", "var _VO_str_errormsg =\"a", ""},
      {"no quote", "var _VO_str_errormsg = 5;\n", ""},
      {"quote on the next line", "var _VO_str_errormsg =\n\"text\";", ""},
      {"absent", "var _VO_other = \"x\";", ""},
      {"long text cut to 255", "var _VO_str_errormsg = \"" + std::string(400, 'e') + "\";", std::string(255, 'e')},
  };
  // Each case's label is streamed into the failure message so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(velmora::passchange_error_text(c.page), c.want) << c.what;
}

// The grid must have exactly 96 digit cells, exactly eight headers each shorter than 32
// characters, and only digits in the cells. Any other shape makes read_grid return false.
TEST(PageReaders, GridDigitsAndHeaders) {
  struct Case {
    const char* what;
    std::string page;
    bool ok;
  } cases[] = {
      {"96 digits", grid_page(96), true},
      {"95 digits", grid_page(95), false},
      {"97 digits", grid_page(97), false},
      {"7 headers",
       grid_page(96, {"Top Left", "Top Right", "Bottom Left", "Bottom Right", "Top<br />Center",
                      "Bottom<br />Center", "Middle Left"}),
       false},
      {"header of 32 characters",
       grid_page(96, {"Top Left" + std::string(24, 'x'), "Top<br />Center", "Top Right", "Middle Left",
                      "Middle Right", "Bottom Left", "Bottom<br />Center", "Bottom Right"}),
       false},
      {"header of 31 characters",
       grid_page(96, {"Top Left" + std::string(23, 'x'), "Top<br />Center", "Top Right", "Middle Left",
                      "Middle Right", "Bottom Left", "Bottom<br />Center", "Bottom Right"}),
       true},
      {"a letter cell",
       [] {
         std::string p = grid_page(96);
         // rfind finds the last "<td>", and +4 lands on its single digit (cell 95, digit 5), which
         // is replaced by a letter.
         p.replace(p.rfind("<td>") + 4, 1, "x");
         return p;
       }(),
       false},
      {"no grid", "<html></html>", false},
  };
  for (const auto& c : cases) {
    std::string grid;
    EXPECT_EQ(velmora::read_grid(c.page, grid), c.ok) << c.what;
    if (c.ok) {
      // kGridTextLen is checked only when the read succeeds, since the output length on failure is
      // not part of the contract tested here.
      EXPECT_EQ(grid.size(), velmora::kGridTextLen) << c.what;
    }
  }
  std::string grid;
  ASSERT_TRUE(velmora::read_grid(grid_page(96), grid));
  // Row 1: cells 0..7 in the header order, the row symbol in the middle.
  EXPECT_EQ(grid.substr(0, 9), "012314567");
  // The grid text is 9 characters per row (8 cells plus the row symbol in the middle), so row r
  // starts at r * 9 and its symbol sits at r * 9 + 4. Row 9 holds cells 72..79, which give 2345,
  // then the symbol, then 6789.
  EXPECT_EQ(grid.substr(9 * 9, 9), "2345*6789");
  // Rows 10 and 11 check only the middle symbol each row is expected to carry.
  EXPECT_EQ(grid[10 * 9 + 4], '0');
  EXPECT_EQ(grid[11 * 9 + 4], '#');
}

// In the chunked case the extension ";x=1" on the second size line is ignored, so the chunks "var"
// and " a" join into "var a". A size larger than the remaining data, or a negative size, fails. A
// gzip body is refused while identity passes through. A response without the blank line that ends
// the head also fails.
TEST(PageReaders, BodiesChunkedAndCompressed) {
  struct Case {
    const char* what;
    std::string response;
    bool ok;
    std::string body;
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, "abc"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nvar\r\n2;x=1\r\n a\r\n0\r\n\r\n",
       true, "var a"},
      {"chunk longer than the body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nff\r\nvar\r\n", false,
       ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-3\r\nvar\r\n0\r\n\r\n", false, ""},
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b", false, ""},
      {"identity", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\n\r\nx", true, "x"},
      {"no head end", "HTTP/1.1 200 OK\r\n", false, ""},
  };
  for (const auto& c : cases) {
    std::string body;
    EXPECT_EQ(velmora::page_body(c.response, body), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(body, c.body) << c.what;
    }
  }
}

TEST(PageReaders, PageRecords) {
  SmxPage smx{};
  // A return of 0 means the page parsed. DECIDE_PASSWORD is expected to map to action 4, and each
  // quoted value lands in its own fixed field.
  ASSERT_EQ(velmora::parse_smx_page("var _VO_action = \"DECIDE_PASSWORD\";\nvar _vo_smxrecpno = \"0042\";\n"
                                    "var _VO_boxCount = \"123456789\";\nvar _VO_str_title = \"Card\";\n",
                                    smx),
            0);
  EXPECT_EQ(smx.action, 4u);
  EXPECT_STREQ(smx.recp_no, "0042");
  EXPECT_STREQ(smx.box_count, "1234567");  // 7 characters kept
  EXPECT_STREQ(smx.title, "Card");
  ChallengePage ch{};
  ASSERT_EQ(velmora::parse_challenge_page("var _VO_str_info_chal = \"Mother's maiden name?\";", ch), 0);
  EXPECT_STREQ(ch.info, "Mother's maiden name?");
  SmsPage sms{};
  ASSERT_EQ(velmora::parse_sms_page("var _VO_str_otp_result = \"" + std::string(300, 'r') + "\";", sms), 0);
  EXPECT_EQ(std::strlen(sms.result), 255u);
  // Without the '=' the record is not recognised, so the parse returns nonzero.
  EXPECT_NE(velmora::parse_sms_page("var _VO_str_otp_result \"x\";", sms), 0);
}

// ---------------------------------------------------------------- device identity

namespace {

// NetDir is a throwaway directory shaped like a per-interface listing, with one subdirectory per
// interface holding a "flags" and an "address" file. mkdtemp rewrites tmpl in place with the
// unique name.
struct NetDir {
  fs::path root;
  NetDir() {
    char tmpl[] = "/tmp/netdir.XXXXXX";
    root = mkdtemp(tmpl);
  }
  ~NetDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(root, ec);
  }
  void add(const std::string& name, const std::string& flags, const std::string& address) {
    fs::create_directories(root / name);
    std::ofstream(root / name / "flags") << flags;
    std::ofstream(root / name / "address") << address;
  }
};

}  // namespace

// Only eth0 and eth1 can contribute. Both expected answers depend on nothing but their relative
// order, so the loopback, tunnel, all-zero and short-address entries must be skipped for either
// answer to match.
TEST(DeviceId, KnownAnswerAndSkippedInterfaces) {
  NetDir d;
  // The addresses count in the directory's listing order, whatever it is
  // on the file system under the test.
  d.add("eth0", "0x1003\n", "52:54:00:12:34:56\n");
  d.add("eth1", "0x1003\n", "52:54:00:ab:cd:ef\n");
  d.add("lo", "0x9\n", "00:00:00:00:00:00\n");
  d.add("tun0", "0x1090\n", "");
  d.add("zero", "0x1003\n", "00:00:00:00:00:00\n");
  d.add("short", "0x1003\n", "52:54:00:99\n");
  const std::string id = velmora::device_id_from(d.root);
  // The id is the digest of the addresses in listing order.
  std::vector<std::string> order;
  // The same directory is listed again here to learn which of eth0 and eth1 the identity code met
  // first.
  for (const auto& e : fs::directory_iterator(d.root)) order.push_back(e.path().filename());
  auto pos = [&](const char* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_EQ(id, pos("eth0") < pos("eth1") ? "QTLSVJJ6RDMM24OBQQUQEYKKKCU/PFJ+HFNRQCF46BY="
                                          : "MXF+SYK9SSOFT48EZQTTG8RZK4S9XGD7DVYZNFIVLA0=");
  // The id is 44 characters ending in '=' with no lowercase letters, whichever order applied.
  EXPECT_EQ(id.size(), 44u);
  EXPECT_EQ(id.back(), '=');
  for (char c : id) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << id;
}

TEST(DeviceId, OnlyLoopbackAndTunnelGiveARandomId) {
  NetDir d;
  d.add("lo", "0x9\n", "00:00:00:00:00:00\n");
  d.add("tun0", "0x1090\n", "");
  // With no usable interface the id text is empty, and compute_device_id below reports this with
  // 1.
  EXPECT_EQ(velmora::device_id_from(d.root), "");
  // The seam points the identity code at the fixture directory. The forget call drops any id
  // cached by an earlier test, which would otherwise be returned unchanged.
  velmora::seams().login.sysfs_net = d.root;
  velmora::forget_device_id_for_test();
  char out[256];
  EXPECT_EQ(compute_device_id(out, sizeof out), 1);
  // The start then draws a random 36-character id.
  ASSERT_TRUE(l3vpn_hooks().compute_devid);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    char id[37];
    // A buffer of 37 holds the 36 characters plus the terminating NUL. Twenty distinct results out
    // of twenty draws show the text is not fixed.
    ASSERT_TRUE(velmora::random_alnum_text(id, sizeof id, 36));
    ASSERT_EQ(std::strlen(id), 36u);
    for (char c : std::string(id)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
  // Both the seams and the cache are reset so later tests read the real directory and compute
  // afresh.
  velmora::reset_seams();
  velmora::forget_device_id_for_test();
}

TEST(DeviceId, CachedAfterFirstSuccess) {
  NetDir d;
  d.add("eth0", "0x1003\n", "52:54:00:12:34:56\n");
  velmora::seams().login.sysfs_net = d.root;
  velmora::forget_device_id_for_test();
  // small has room for 7 characters plus NUL, so a short buffer is expected to get the cached id
  // cut to its first 7 characters rather than an error.
  char first[256], again[256], small[8];
  ASSERT_EQ(compute_device_id(first, sizeof first), 0);
  // An interface added after the first success does not change the result, because the first id is
  // cached.
  d.add("eth1", "0x1003\n", "52:54:00:ab:cd:ef\n");
  ASSERT_EQ(compute_device_id(again, sizeof again), 0);
  EXPECT_STREQ(first, again);
  ASSERT_EQ(compute_device_id(small, sizeof small), 0);
  EXPECT_EQ(std::string(small), std::string(first).substr(0, 7));
  velmora::reset_seams();
  velmora::forget_device_id_for_test();
}

// The value is read from the last line of the tools file, up to the first '|' if there is one. A
// missing final newline still counts the last line, and an empty file gives an empty value with
// success.
TEST(DeviceId, HardwareValueFromTheToolsFile) {
  char tmpl[] = "/tmp/fingerpost.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  velmora::seams().login.fingerpost_dat = tmpl;
  struct Case {
    const char* what;
    std::string content;
    std::string want;
  } cases[] = {
      {"two lines, a bar", "first|x\nA|B\n", "A"},
      {"no final newline", "first\nsecond|tail", "second"},
      {"no bar", "only\n", "only"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(tmpl, std::ios::trunc) << c.content;
    // out starts as "junk" so the empty-file case proves the buffer is overwritten rather than
    // left as it was.
    char out[256] = "junk";
    EXPECT_EQ(velmora::read_hardware_value(out, sizeof out), 0) << c.what;
    EXPECT_EQ(std::string(out), c.want) << c.what;
  }
  unlink(tmpl);
  char out[16];
  // Once the file is removed the read fails with -1.
  EXPECT_EQ(velmora::read_hardware_value(out, sizeof out), -1);
  velmora::reset_seams();
}

// ---------------------------------------------------------------- conversations

namespace {

// Gateway runs the simulated gateway over TLS with the shared test certificate for the lifetime of
// one scope. Port 0 leaves the choice of port to the server, and tests read it back through
// srv->port(). The destructor stops the server.
struct Gateway {
  std::unique_ptr<gwsim::GwServer> srv;
  explicit Gateway(gwsim::GwConfig cfg) {
    cfg.port = 0;
    cfg.cert_file = testtls::shared_pki().path("server.pem");
    cfg.key_file = testtls::shared_pki().path("server.key");
    srv = std::make_unique<gwsim::GwServer>(std::move(cfg));
    std::string err;
    EXPECT_TRUE(srv->start(err)) << err;
  }
  ~Gateway() { srv->stop(); }
};

// site keeps a single login method from the default configuration and installs the given follow-up
// pages in order.
gwsim::GwConfig site(std::vector<gwsim::FollowPage> pages) {
  gwsim::GwConfig c = gwsim::default_config();
  c.methods.resize(1);
  c.pages = std::move(pages);
  return c;
}

// answer and answer2 are what the simulated page expects back, and action is the matrix page's
// action name.
gwsim::FollowPage page(const char* kind, const char* answer, const char* answer2 = "", const char* action = "") {
  gwsim::FollowPage p;
  p.kind = kind;
  p.answer = answer;
  p.answer2 = answer2;
  p.action = action;
  return p;
}

// The application callback of these tests: one function per code.
std::mutex g_mu;
// g_answer is the per-test reply logic, and g_calls records every callback code with the first
// text field of its input. g_mu guards both because helper threads and the login code can touch
// them while a test inspects them.
std::function<int(int, const void*, int, void*, int*)> g_answer;
std::vector<std::pair<int, std::string>> g_calls;  // code, the input's first text

// The answer function is copied under the lock and run after releasing it, because std::mutex is
// not recursive and an answer that touched g_calls would otherwise deadlock. Input text is read
// through field_view bounded by in_len. When no answer is set, the callback returns 0 without
// writing to out.
int test_callback(int code, int, const void* in, int in_len, void* out, int* out_len) {
  std::function<int(int, const void*, int, void*, int*)> f;
  {
    std::lock_guard<std::mutex> l(g_mu);
    std::string text =
        in && in_len > 0 ? std::string(field_view(static_cast<const char*>(in), static_cast<std::size_t>(in_len)))
                         : std::string();
    g_calls.emplace_back(code, text);
    f = g_answer;
  }
  return f ? f(code, in, in_len, out, out_len) : 0;
}

// out is treated as a LoginInput; both password fields are filled and out_len is set to the whole
// structure's size before returning success.
int answer_password(void* out, int* out_len, const std::string& pw, const std::string& pw2 = "") {
  auto* li = static_cast<LoginInput*>(out);
  copy_field(li->password, pw);
  copy_field(li->password2, pw2);
  *out_len = sizeof(LoginInput);
  return 0;
}

// The fixture installs the test callback on the shared instance and clears records before each
// test. TearDown removes it, zeroes the flags and resets the seams so the next test starts from
// defaults.
struct Conversation : ::testing::Test {
  void SetUp() override {
    l3vpn_instance().sess.callback = test_callback;
    std::lock_guard<std::mutex> l(g_mu);
    g_calls.clear();
    g_answer = nullptr;
  }
  void TearDown() override {
    l3vpn_instance().sess.callback = nullptr;
    l3vpn_instance().sess.flags = 0;
    std::lock_guard<std::mutex> l(g_mu);
    g_answer = nullptr;
    velmora::reset_seams();
  }
  // Each session targets the local gateway's chosen port with fixed demo credentials and identity
  // fields, and carries the test callback.
  std::unique_ptr<l3vpn_session> session(const Gateway& gw) {
    auto s = std::make_unique<l3vpn_session>();
    copy_field(s->host, "127.0.0.1");
    s->port = gw.srv->port();
    copy_field(s->user, "demo");
    copy_field(s->password, "demo123");
    copy_field(s->devid, "DEV-1");
    copy_field(s->devname, "box");
    copy_field(s->user_agent, "test");
    s->callback = test_callback;
    return s;
  }
  int count(int code) {
    std::lock_guard<std::mutex> l(g_mu);
    int n = 0;
    for (auto& c : g_calls) n += c.first == code;
    return n;
  }
};

}  // namespace

// Each case runs a login through its follow-up pages and expects the page's callback to be raised
// exactly once, a session cookie, and one successful login counted by the gateway.
TEST_F(Conversation, EachPageKindCompletes) {
  struct Case {
    const char* what;
    std::vector<gwsim::FollowPage> pages;
    int code;  // the callback the page raises
  } cases[] = {
      {"password change, typed as is", {page("passchange", "p&w+1=%")}, VPN_CB_CHANGE_PASSWORD},
      {"ldap password change", {page("ldappasschange", "n3w")}, VPN_CB_CHANGE_PASSWORD},
      {"challenge", {page("challenge", "blue")}, VPN_CB_CHALLENGE},
      {"sms", {page("sms", "123456")}, VPN_CB_SMS_CODE},
      {"matrix confirm", {page("smx", "m&x", "", "CONFIRM_PASSWORD")}, VPN_CB_SMX},
      {"matrix commit", {page("smx", "one", "two", "COMMIT_PASSWORD")}, VPN_CB_SMX},
      {"matrix decide: name, recipient and position only",
       {page("smx", "", "B2D4", "DECIDE_PASSWORD")},
       VPN_CB_SMX},
      {"password then sms", {page("passchange", "n3w"), page("sms", "123456")}, VPN_CB_SMS_CODE},
  };
  for (const auto& c : cases) {
    // A new gateway per case keeps the login statistics specific to that case.
    Gateway gw(site(c.pages));
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_calls.clear();
      std::vector<gwsim::FollowPage> pages = c.pages;
      g_answer = [pages](int code, const void*, int, void* out, int* out_len) {
        for (const auto& p : pages) {
          // The match uses find for "passchange" so both the plain and the ldap password-change
          // pages answer the same callback code.
          bool mine = (code == VPN_CB_CHANGE_PASSWORD && p.kind.find("passchange") != std::string::npos) ||
                      (code == VPN_CB_CHALLENGE && p.kind == "challenge") ||
                      (code == VPN_CB_SMS_CODE && p.kind == "sms") || (code == VPN_CB_SMX && p.kind == "smx");
          if (mine) return answer_password(out, out_len, p.answer, p.answer2);
        }
        return 0;
      };
    }
    auto s = session(gw);
    EXPECT_EQ(gw_connect_and_login(*s), 0) << c.what;
    EXPECT_TRUE(velmora::cookie_has_session(s->cookie)) << c.what;
    EXPECT_EQ(count(c.code), 1) << c.what;
    EXPECT_EQ(gw.srv->stats().logins_ok, 1u) << c.what;
    close_connection(*s);
  }
}

// The gateway refuses far more changes than the client will try, so the client gives up after ten
// prompts with ERR_CHANGE_PASSWORD.
TEST_F(Conversation, TenRefusedPasswordChangesThen79) {
  gwsim::FollowPage p = page("passchange", "n3w");
  p.refuse = 100;
  p.error_text = "Too similar to the old one";
  Gateway gw(site({p}));
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_answer = [](int code, const void*, int, void* out, int* out_len) {
      return code == VPN_CB_CHANGE_PASSWORD ? answer_password(out, out_len, "n3w") : 0;
    };
  }
  auto s = session(gw);
  EXPECT_EQ(gw_connect_and_login(*s), ERR_CHANGE_PASSWORD);
  std::vector<std::string> texts;
  {
    std::lock_guard<std::mutex> l(g_mu);
    for (auto& c : g_calls)
      if (c.first == VPN_CB_CHANGE_PASSWORD) texts.push_back(c.second);
  }
  ASSERT_EQ(texts.size(), 10u);
  // The first prompt carries no text; each later prompt carries the gateway's refusal text read
  // from the page.
  EXPECT_EQ(texts[0], "");
  for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_EQ(texts[i], "Too similar to the old one") << i;
  close_connection(*s);
}

TEST_F(Conversation, UnansweredPagesGive60AndWrongAnswersTheMessage) {
  struct Case {
    const char* what;
    gwsim::FollowPage page;
    bool answer;
    int want;
  } cases[] = {
      {"challenge not answered", page("challenge", "blue"), false, ERR_LOGIN_INPUT},
      {"sms not answered", page("sms", "1"), false, ERR_LOGIN_INPUT},
      {"matrix cancelled", page("smx", "x", "", "CONFIRM_PASSWORD"), false, ERR_LOGIN_INPUT},
      {"password change not answered", page("passchange", "x"), false, ERR_LOGIN_INPUT},
      {"wrong challenge answer", page("challenge", "blue"), true, ERR_LOGIN_FAILED},
  };
  for (const auto& c : cases) {
    Gateway gw(site({c.page}));
    {
      std::lock_guard<std::mutex> l(g_mu);
      bool answer = c.answer;
      // Returning 1 with out_len 0 declines the page, which is expected to end the login with
      // ERR_LOGIN_INPUT. Answering "wrong" is expected to give ERR_LOGIN_FAILED instead.
      g_answer = [answer](int code, const void*, int, void* out, int* out_len) {
        if (code == VPN_CB_LOGIN_INPUT) return 0;
        if (!answer) {
          *out_len = 0;
          return 1;
        }
        return answer_password(out, out_len, "wrong");
      };
    }
    auto s = session(gw);
    s->callback = nullptr;  // no retry of the login form
    EXPECT_EQ(gw_connect_and_login(*s), c.want) << c.what;
    EXPECT_EQ(gw.srv->stats().logins_ok, 0u) << c.what;
    close_connection(*s);
  }
}

// In single-step mode the answer arrives through varlo_vpn_set_authinfo rather than the callback,
// so a wait callback is raised and the code callback never is. The host address and connection
// must be set up before login_gw.
TEST_F(Conversation, SingleStepSmsWaitTakesTheInputOrAStop) {
  Gateway gw(site({page("sms", "777")}));
  // The single-step input: the host hands the code in while the login waits.
  {
    auto s = session(gw);
    set_single_step_mark(true);
    AaaInfo info;
    velmora::aaa_info_reset(info);
    ASSERT_EQ(set_host_ip(*s, 0), 0);
    ASSERT_EQ(connect_to_server(*s), 0);
    // Log in far enough for the SMS page: the login form itself.
    std::thread feeder([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      LoginInput in{};
      copy_field(in.password, "777");
      varlo_vpn_set_authinfo(&in, 1);
    });
    int rc = login_gw(*s, info, PAGE_LOGIN);
    feeder.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(count(VPN_CB_SMS_WAIT), 1);
    EXPECT_EQ(count(VPN_CB_SMS_CODE), 0);
    // The mark is cleared before the next block so later logins use the callback path again.
    set_single_step_mark(false);
    close_connection(*s);
  }
  // A stop during the wait ends it within a second.
  {
    auto s = session(gw);
    set_single_step_mark(true);
    AaaInfo info;
    velmora::aaa_info_reset(info);
    ASSERT_EQ(set_host_ip(*s, 0), 0);
    ASSERT_EQ(connect_to_server(*s), 0);
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point stopped_at;
    // stopped_at is written by the thread and read only after join, which orders the two accesses.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stopped_at = std::chrono::steady_clock::now();
      s->manually_stop = 1;
    });
    int rc = login_gw(*s, info, PAGE_LOGIN);
    auto end = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_EQ(rc, ERR_INTERRUPTED);
    // The wait must notice manually_stop within a second of it being set, and the whole login must
    // end within five seconds.
    EXPECT_LT(end - stopped_at, std::chrono::seconds(1));
    EXPECT_LT(end - start, std::chrono::seconds(5));
    set_single_step_mark(false);
    close_connection(*s);
  }
  // A cancel record ends it with 60.
  {
    auto s = session(gw);
    set_single_step_mark(true);
    AaaInfo info;
    velmora::aaa_info_reset(info);
    ASSERT_EQ(set_host_ip(*s, 0), 0);
    ASSERT_EQ(connect_to_server(*s), 0);
    std::thread feeder([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      LoginInput in{};
      // The cancel marker goes in the method field instead of an answer.
      copy_field(in.method, kUserCancelAaa);
      varlo_vpn_set_authinfo(&in, 1);
    });
    EXPECT_EQ(login_gw(*s, info, PAGE_LOGIN), ERR_LOGIN_INPUT);
    feeder.join();
    set_single_step_mark(false);
    close_connection(*s);
  }
}

// The gateway registers devices, so the first device-id login fails and the login falls back to
// the normal form. The login-page callback supplies the credentials that register DEV-1.
TEST_F(Conversation, RegistrationThenDeviceIdLogin) {
  gwsim::GwConfig cfg = site({});
  cfg.register_devices = true;
  Gateway gw(cfg);
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_answer = [](int code, const void*, int, void* out, int* out_len) {
      if (code != VPN_CB_LOGIN_PAGE) return 0;
      auto* li = static_cast<LoginInput*>(out);
      copy_field(li->user, "demo");
      copy_field(li->password, "demo123");
      *out_len = sizeof(LoginInput);
      return 0;
    };
  }
  // Unknown device: the device-id login fails, the normal login leads to
  // the registration page, whose form registers the device.
  auto s = session(gw);
  s->flags = VPN_FLAG_DEVID_LOGIN;
  EXPECT_EQ(gw_connect_and_login(*s), 0);
  EXPECT_EQ(count(VPN_CB_LOGIN_PAGE), 1);
  EXPECT_TRUE(velmora::cookie_has_session(s->cookie));
  close_connection(*s);
  // The registered device now logs in by its id alone.
  auto again = session(gw);
  again->flags = VPN_FLAG_DEVID_LOGIN;
  // An empty password shows the second login succeeds on the device id alone.
  copy_field(again->password, "");
  ASSERT_EQ(set_host_ip(*again, 0), 0);
  ASSERT_EQ(connect_to_server(*again), 0);
  EXPECT_EQ(device_id_login(*again), 0);
  EXPECT_TRUE(velmora::cookie_has_session(again->cookie));
  close_connection(*again);
  // Another id is not granted, and its cookie is not kept.
  auto other = session(gw);
  copy_field(other->devid, "DEV-2");
  ASSERT_EQ(set_host_ip(*other, 0), 0);
  ASSERT_EQ(connect_to_server(*other), 0);
  EXPECT_EQ(device_id_login(*other), 1);
  // A refused device-id login returns 1 and leaves the cookie empty.
  EXPECT_EQ(other->cookie[0], '\0');
  close_connection(*other);
}

// Grid login must succeed whether the gateway answers with HTTP/1.1 or HTTP/1.0 status lines. A
// grid of 95 or 97 digits ends with ERR_SL_GRID, and a wrong typed code with ERR_SL_STEP7.
TEST_F(Conversation, GridCardConversation) {
  struct Case {
    const char* what;
    bool http10;
    int digits;
    const char* typed;
    int want;
  } cases[] = {
      {"HTTP/1.1 status lines", false, 96, "2468", 0},      {"HTTP/1.0 status lines", true, 96, "2468", 0},
      {"95 digits", false, 95, "2468", ERR_SL_GRID},        {"97 digits", true, 97, "2468", ERR_SL_GRID},
      {"wrong grid code", false, 96, "1111", ERR_SL_STEP7},
  };
  for (const auto& c : cases) {
    gwsim::GwConfig cfg = site({});
    cfg.methods[0].name = "syferlock";
    cfg.grid.enabled = true;
    cfg.grid.http10 = c.http10;
    cfg.grid.digits = c.digits;
    Gateway gw(cfg);
    std::string shown;
    {
      std::lock_guard<std::mutex> l(g_mu);
      std::string typed = c.typed;
      // shown is captured by reference and lives only for this iteration, so g_answer is cleared
      // at the end of each iteration before the next reply is installed.
      g_answer = [typed, &shown](int code, const void* in, int, void* out, int* out_len) {
        if (code == VPN_CB_GRID_AUTH) {
          auto* li = static_cast<LoginInput*>(out);
          copy_field(li->user, "demo");
          *out_len = sizeof(LoginInput);
          return 0;
        }
        if (code == VPN_CB_GRID_NUMBER) {
          // The grid callback's input is read as NUL-terminated text whose length should equal
          // kGridTextLen.
          shown = static_cast<const char*>(in);
          return answer_password(out, out_len, typed);
        }
        return 0;
      };
    }
    auto s = session(gw);
    // The user starts empty and is filled by the grid-auth callback, so the later check of "demo"
    // shows the callback's answer was used.
    copy_field(s->user, "");
    copy_field(s->method, "syferlock");
    s->flags = VPN_FLAG_GRID_LOGIN;
    EXPECT_EQ(gw_connect_and_login(*s), c.want) << c.what;
    if (c.want == 0) {
      EXPECT_TRUE(velmora::cookie_has_session(s->cookie)) << c.what;
      EXPECT_STREQ(s->user, "demo") << c.what;
      EXPECT_EQ(count(VPN_CB_GRID_AUTH), 1) << c.what;
      EXPECT_EQ(shown.size(), velmora::kGridTextLen) << c.what;
      EXPECT_EQ(gw.srv->stats().logins_ok, 1u) << c.what;
    }
    close_connection(*s);
    std::lock_guard<std::mutex> l(g_mu);
    g_answer = nullptr;
    g_calls.clear();
  }
}
