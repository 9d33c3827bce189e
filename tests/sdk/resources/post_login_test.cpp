// The post-login requests: their text helpers from tables of cases, then the
// requests themselves over real TLS against the simulated gateway (portal
// kind, query kind with VDI credentials, a refused callback, a stop).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gw_server.h"
#include "http/common.h"
#include "login/aaa.h"
#include "login/sso.h"
#include "login_records.h"
#include "proxy/access_list.h"
#include "resources/post_login.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "tls_peer.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- text helpers

TEST(PortalSettings, StatementForms) {
  struct Case {
    const char* page;
    int bookmark, cs, interval;
  };
  const Case cases[] = {
      {"var _VO_show_bookmark=true;", 1, 0, 0},
      {"var _VO_show_bookmark = true;", 1, 0, 0},
      {"var _VO_show_bookmark= true;", 1, 0, 0},
      {"var _VO_show_bookmark =true;", 1, 0, 0},
      {"var _VO_show_bookmark  =true;", 0, 0, 0},
      {"var _VO_show_bookmark = false;", 0, 0, 0},
      {"var _VO_clientsecurity_postlogin_enable = true;\nvar _VO_clientsecurity_postlogin_interval=30;", 0, 1, 30},
      {"var _VO_clientsecurity_postlogin_interval = 30;", 0, 0, 30},
      {"var _VO_clientsecurity_postlogin_interval =   7 ;", 0, 0, 7},
      {"var _VO_clientsecurity_postlogin_interval = ;", 0, 0, 0},
      {"var _VO_clientsecurity_postlogin_interval", 0, 0, 0},
      {"", 0, 0, 0},
  };
  // Each case is parsed from scratch, and streaming c.page names the failing input in the report.
  for (const auto& c : cases) {
    portal_settings ps = parse_portal_settings(c.page);
    EXPECT_EQ(ps.show_bookmark, c.bookmark) << c.page;
    EXPECT_EQ(ps.cs_postlogin, c.cs) << c.page;
    EXPECT_EQ(ps.cs_interval, c.interval) << c.page;
  }
}

TEST(BookmarkAnswer, ReadsTheListStatement) {
  auto t = std::make_unique<bookmark_table>();
  // The answer mixes double-quoted, single-quoted with escaped quotes, and bare values, writes the
  // list name in capitals and the URL key as "URL", and claims Content-Length 1, yet the whole
  // list is expected to be read.
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nvar _VO_BOOKMARKS_LIST = [{\"URL\":\"https://a/\", "
      "'description':'say \\'hi\\'', user_name: bob, \"id\": 4, \"type\":\"2\"},{\"id\":5}];\n";
  // "URL" fills url, the escaped single quotes come back unescaped, and the quoted "2" becomes the
  // integer type 2.
  ASSERT_TRUE(parse_bookmark_answer(ok, *t));
  ASSERT_EQ(t->count, 2);
  EXPECT_STREQ(t->entries[0].url, "https://a/");
  EXPECT_STREQ(t->entries[0].description, "say 'hi'");
  EXPECT_STREQ(t->entries[0].user_name, "bob");
  EXPECT_EQ(t->entries[0].id, 4);
  EXPECT_EQ(t->entries[0].type, 2);
  EXPECT_EQ(t->entries[1].id, 5);
  // A key absent from an entry leaves its field empty, not carried over from the entry before.
  EXPECT_STREQ(t->entries[1].url, "");

  // Each of these is refused: no list statement, no status line, an unclosed list, an unterminated
  // string, and a value that is not a list.
  const char* refused[] = {
      "HTTP/1.1 200 OK\r\n\r\nvar _VO_other = 1;\nvar _VO_bookmarks_list = [];",
      "var _VO_bookmarks_list = [];",  // no status line
      "HTTP/1.1 200 OK\r\n\r\nvar _VO_bookmarks_list = [{\"id\":1}",
      "HTTP/1.1 200 OK\r\n\r\nvar _VO_bookmarks_list = [{\"url\":\"unterminated}];",
      "HTTP/1.1 200 OK\r\n\r\nvar _VO_bookmarks_list = 5;",
  };
  // The same table is reused for every refused answer; only the false result is checked, not what
  // the table holds afterwards.
  for (const char* r : refused) EXPECT_FALSE(parse_bookmark_answer(r, *t)) << r;
}

TEST(BookmarkAnswer, LongValuesAndLongListsStayInTheTable) {
  auto t = std::make_unique<bookmark_table>();
  // One entry with a 300-character url, then 600 id-only entries, 601 entries in all.
  std::string a = "HTTP/1.1 200 OK\r\n\r\nvar _VO_bookmarks_list = [{\"url\":\"" + std::string(300, 'u') + "\"}";
  for (int i = 0; i < 600; ++i) a += ",{\"id\":" + std::to_string(i) + "}";
  a += "];";
  // Beyond the 40960 bytes looked at the list is cut: refused, never overrun.
  ASSERT_LT(a.size(), BOOKMARK_BODY_MAX);
  ASSERT_TRUE(parse_bookmark_answer(a, *t));
  // 601 entries are cut to BOOKMARK_MAX.
  EXPECT_EQ(t->count, BOOKMARK_MAX);
  // The 300-character url is kept as its first 255 characters.
  EXPECT_EQ(std::strlen(t->entries[0].url), 255u);
  // Entry 0 is the url entry, so entry k carries id k-1 and the last kept entry has id
  // BOOKMARK_MAX-2.
  EXPECT_EQ(t->entries[BOOKMARK_MAX - 1].id, BOOKMARK_MAX - 2);
  // Drop the closing "];", pad with entries until the text passes the body limit by 100 bytes,
  // then close the list again.
  std::string huge = a.substr(0, a.size() - 2);
  while (huge.size() < BOOKMARK_BODY_MAX + 100) huge += ",{\"id\":1}";
  huge += "];";
  EXPECT_FALSE(parse_bookmark_answer(huge, *t));
}

// Builds a chunked body by cutting body into parts of size bytes, each after its hex length line
// and before CRLF, ending with the zero chunk; for example "abcde" with size 2 gives
// "2\r\nab\r\n2\r\ncd\r\n1\r\ne\r\n0\r\n\r\n".
std::string chunked(std::string_view body, std::size_t size) {
  std::string out;
  for (std::size_t p = 0; p < body.size(); p += size) {
    std::string_view part = body.substr(p, size);
    char len[16];
    // %zx writes the length in lowercase hex with no prefix, as the chunk size line needs.
    std::snprintf(len, sizeof len, "%zx\r\n", part.size());
    out += len;
    out.append(part);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(ChunkedBody, CutAtEveryBoundary) {
  const std::string doc = "<?xml version=\"1.0\"?><r><WebAcls><WebAcl>x</WebAcl></WebAcls></r>";
  // Every chunk size from 1 byte to the whole document, so each position in the body becomes a
  // chunk boundary in some run.
  for (std::size_t size = 1; size <= doc.size(); ++size) {
    std::string out;
    ASSERT_TRUE(dechunk_body(chunked(doc, size), out)) << size;
    EXPECT_EQ(out, doc) << size;
    // "Chunked" is capitalised here, so resource_body must match the Transfer-Encoding value
    // without regard to case.
    std::string resp = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunked(doc, size);
    ASSERT_TRUE(resource_body(resp, out));
    EXPECT_EQ(out, doc) << size;
  }
  // Every truncation of a chunked body is refused, never over-read.
  const std::string whole = chunked(doc, 7);
  // Every prefix of the chunked text up to the one that lacks its final empty line and the CRLF
  // before it.
  for (std::size_t n = 0; n < whole.size() - 2; ++n) {
    std::string out;
    EXPECT_FALSE(dechunk_body(std::string_view(whole).substr(0, n), out)) << n;
  }
  std::string out;
  // A chunk extension after ';' is skipped and the size 3 still read.
  EXPECT_TRUE(dechunk_body("3;ext=1\r\nabc\r\n0\r\n\r\n", out));
  EXPECT_EQ(out, "abc");
  // A size line that is not hex is refused.
  EXPECT_FALSE(dechunk_body("zz\r\nabc\r\n0\r\n\r\n", out));
  // A size of 0xffffffffff, 1099511627775 bytes, far beyond the data present, is refused instead
  // of read past the end.
  EXPECT_FALSE(dechunk_body("ffffffffff\r\nabc\r\n", out));
  // Four data bytes after a size of 3 leave no CRLF where one is due, so the body is refused.
  EXPECT_FALSE(dechunk_body("3\r\nabcd\r\n0\r\n\r\n", out));
}

TEST(ChunkedBody, ChunkLinesWithoutTheHeaderAreCutAway) {
  const std::string doc = "<?xml version=\"1.0\"?><r><Instance>i</Instance></r>";
  std::string out;
  // No Transfer-Encoding header, yet the body opens with a chunk line: the single 1000-byte chunk
  // still has its lines removed.
  ASSERT_TRUE(resource_body("HTTP/1.1 200 OK\r\n\r\n" + chunked(doc, 1000), out));
  EXPECT_EQ(out, doc);
  // Plain bodies, XML or not, come back unchanged.
  ASSERT_TRUE(resource_body("HTTP/1.1 200 OK\r\n\r\n" + doc, out));
  EXPECT_EQ(out, doc);
  ASSERT_TRUE(resource_body("HTTP/1.1 200 OK\r\n\r\nnot xml", out));
  EXPECT_EQ(out, "not xml");
  // Headers with no blank line to end them give no body, so the call fails.
  EXPECT_FALSE(resource_body("HTTP/1.1 200 OK\r\nno end", out));
}

TEST(VdiExtras, ValuesAreEncoded) {
  auto s = std::make_unique<l3vpn_session>();
  // A fresh session gives no extras at all.
  EXPECT_EQ(vdi_extras(*s), "");
  s->vdi_flags = 1;
  copy_field(s->vdi_user, "user1");
  copy_field(s->vdi_password, "a&b c");
  copy_field(s->vdi_domain, "dom\r\nX: y");
  // Each value is percent-encoded: '&' becomes %26, space %20, ':' %3A, and the CR LF in the
  // domain becomes %0D%0A, so it cannot split the query.
  EXPECT_EQ(vdi_extras(*s), "&_vdiuser=user1&_vdipwd=a%26b%20c&_vdidomain=dom%0D%0AX%3A%20y");
  // Full-length values are sent whole.
  std::string u(256, 'u');
  copy_field(s->vdi_user, u);
  copy_field(s->vdi_password, std::string(256, '&'));
  std::string e = vdi_extras(*s);
  EXPECT_NE(e.find("_vdiuser=" + u + "&"), std::string::npos);
  // The 256 '&' of the password each grow to three characters, so the length is the fixed text
  // plus 256 for the user plus 768 for the password.
  EXPECT_EQ(e.size(), std::string("&_vdiuser=&_vdipwd=&_vdidomain=dom%0D%0AX%3A%20y").size() + 256 + 256 * 3);
}

// ---------------------------------------------------------------- against gwsim

struct Calls {
  std::mutex mu;
  std::vector<int> codes;
  std::vector<bookmark_entry> bookmarks;
  std::string resources;
  int resources_answer = 0;
  bool answer_vdi = true;
};

class PostLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seams and the resource store are reset so nothing from an earlier test leaks into this one.
    reset_seams();
    resources_clear();
    seams().tunnel.callback = [this](int code, int, const void* in, int in_len, void* out, int* out_len) {
      std::lock_guard<std::mutex> g(calls.mu);
      calls.codes.push_back(code);
      if (code == VPN_CB_BOOKMARKS && in) {
        const auto* t = static_cast<const bookmark_table*>(in);
        // The bookmark table is passed trimmed: in_len must be the header plus only the count
        // entries used, so with 2 entries it is offsetof(entries) plus two entry sizes.
        EXPECT_EQ(in_len, static_cast<int>(offsetof(bookmark_table, entries) + t->count * sizeof(bookmark_entry)));
        calls.bookmarks.assign(t->entries, t->entries + t->count);
      }
      if (code == VPN_CB_RESOURCES && in && in_len > 0) {
        // The resources text arrives with its NUL counted in in_len; the copy drops it and the
        // next line checks it is there.
        calls.resources.assign(static_cast<const char*>(in), static_cast<std::size_t>(in_len - 1));
        EXPECT_EQ(static_cast<const char*>(in)[in_len - 1], '\0');
        return calls.resources_answer;
      }
      // Answers the VDI request by filling a LoginInput; password2 carries the domain, which the
      // query test expects to reappear as vdi_domain "CORP".
      if (code == VPN_CB_VDI_AUTH && out && out_len && calls.answer_vdi) {
        auto* li = static_cast<LoginInput*>(out);
        copy_field(li->user, "vdi user");
        copy_field(li->password, "a&b c");
        copy_field(li->password2, "CORP");
        *out_len = static_cast<int>(sizeof(LoginInput));
      }
      // Every other code, and the VDI code, are answered with 0.
      return 0;
    };
  }
  void TearDown() override {
    // The connection is closed before the gateway stops, then the shared seams and resource store
    // are cleared for the next test.
    if (vpn) close_connection(vpn->sess);
    if (srv) srv->stop();
    reset_seams();
    resources_clear();
  }

  void start_gateway(gwsim::GwConfig cfg) {
    // Port 0 lets the gateway take a free port, which login reads back through srv->port().
    cfg.port = 0;
    cfg.cert_file = testtls::shared_pki().path("server.pem");
    cfg.key_file = testtls::shared_pki().path("server.key");
    srv = std::make_unique<gwsim::GwServer>(std::move(cfg));
    std::string err;
    ASSERT_TRUE(srv->start(err)) << err;
  }
  void site(gwsim::GwConfig& cfg) {
    std::string err;
    ASSERT_TRUE(gwsim::load_config_file(VELMORA_SOURCE_DIR "/tools/gwsim/sites/portal.json", cfg, err)) << err;
  }
  // Logs in as demo with instance "default"; flags pick which post-login request kinds
  // run_post_login will make, and a non-empty cookie confirms the login.
  void login(std::uint32_t flags) {
    vpn = std::make_unique<l3vpn_data>();
    auto& s = vpn->sess;
    copy_field(s.host, "127.0.0.1");
    s.port = srv->port();
    copy_field(s.user, "demo");
    copy_field(s.password, "demo123");
    copy_field(s.art_instance, "default");
    s.login.ad_pwd_index = 0;
    s.flags = flags;
    ASSERT_EQ(gw_connect_and_login(s), 0);
    ASSERT_NE(s.cookie[0], '\0');
  }

  Calls calls;
  std::unique_ptr<gwsim::GwServer> srv;
  std::unique_ptr<l3vpn_data> vpn;
};

TEST_F(PostLogin, PortalKindRunsEveryRequestInOrder) {
  gwsim::GwConfig cfg = gwsim::default_config();
  site(cfg);
  start_gateway(cfg);
  login(VPN_FLAG_PORTAL_REQUESTS | VPN_FLAG_STACK_PROXIES);
  ASSERT_EQ(run_post_login(*vpn), 0);

  // The bookmark callback must come before the resources callback, and no VDI callback is raised
  // without the query kind.
  EXPECT_EQ(calls.codes, (std::vector<int>{VPN_CB_BOOKMARKS, VPN_CB_RESOURCES}));
  ASSERT_EQ(calls.bookmarks.size(), 2u);
  EXPECT_STREQ(calls.bookmarks[0].url, "https://intranet.gwsim.test/");
  EXPECT_STREQ(calls.bookmarks[1].description, "Desk \"west\"");
  EXPECT_EQ(calls.bookmarks[1].type, 3);
  // The resources callback receives apps_xml whole even though the gateway sent it chunked.
  EXPECT_EQ(calls.resources, srv->config().portal.apps_xml);  // the chunks put back together
  EXPECT_EQ(vpn->sess.bookmark_flag, 1);
  EXPECT_EQ(vpn->sess.cs_postlogin_flag, 1);
  EXPECT_EQ(vpn->sess.cs_interval, 30);
  {
    // The store's lock is held while its fields are read.
    resource_store& st = resources();
    std::lock_guard<std::mutex> g(st.lock);
    ASSERT_EQ(st.sso.size(), 2u);
    EXPECT_EQ(st.sso[0].id, "11");
    EXPECT_EQ(st.sso[1].id, "12");
    EXPECT_EQ(st.web_acls, (std::vector<std::string>{"acl-1", "acl-2"}));
    EXPECT_EQ(st.l4_keepalive, 45);
    EXPECT_EQ(st.user_resources, srv->config().portal.apps_xml);
  }
  // The gateway records the targets of the post-login requests in the order they arrived.
  auto targets = srv->postlogin_targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_NE(targets[0].find(":65200/velmora/postlogin/bookmark?action=list"), std::string::npos);
  // The apps request carries user, role, password as _pid, and instance in its query.
  EXPECT_NE(targets[1].find(":65200/velmora/postlogin/apps?_uname=demo&_role=users&_pid=demo123&_instid=default"),
            std::string::npos);
  // No query-kind request without its flag; the connection still serves.
  std::string page;
  EXPECT_EQ(download_page(vpn->sess, "/prx/000/http/localhost/vo_welcome.js", page), 0);
}

TEST_F(PostLogin, WebApplicationsOfTheResourcesWaitForSingleSignOn) {
  gwsim::GwConfig cfg = gwsim::default_config();
  std::string err;
  ASSERT_TRUE(gwsim::load_config_file(VELMORA_SOURCE_DIR "/tools/gwsim/sites/webapps.json", cfg, err)) << err;
  cfg.users = {{"demo", "demo123", ""}};
  cfg.tun_name.clear();
  cfg.webapps.listen = "127.0.0.1";
  cfg.webapps.http_port = 0;
  cfg.webapps.tls_port = 0;
  start_gateway(cfg);
  login(VPN_FLAG_PORTAL_REQUESTS);
  // A stale single sign-on entry, so the test can show run_post_login drops the earlier list.
  velmora::sso_add_entry("left over from an earlier tunnel");
  ASSERT_EQ(run_post_login(*vpn), 0);
  // The earlier list was dropped; both applications wait for the start.
  EXPECT_EQ(velmora::sso_entry_count(), 2u);
  {
    resource_store& st = resources();
    std::lock_guard<std::mutex> g(st.lock);
    ASSERT_EQ(st.sso.size(), 2u);
    EXPECT_EQ(st.sso[0].sso.rfind("http://10.200.0.1:", 0), std::string::npos);  // the listen address written
    EXPECT_EQ(st.sso[0].sso.rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(st.sso[1].sso.rfind("https://127.0.0.1:", 0), 0u);
    EXPECT_EQ(st.web_acls, (std::vector<std::string>{"10.200.0.1"}));
  }
  // Clearing the resource store also empties the single sign-on list.
  resources_clear();
  EXPECT_EQ(velmora::sso_entry_count(), 0u);
}

TEST_F(PostLogin, KeepaliveOutsideItsRangeIsIgnored) {
  gwsim::GwConfig cfg = gwsim::default_config();
  site(cfg);
  // With show_bookmark off only the resources callback fires, and a keepalive of 0 leaves
  // l4_keepalive at its -1.
  cfg.portal.show_bookmark = false;
  cfg.portal.apps_xml = "<r><Settings><keepalive>0</keepalive></Settings></r>";
  start_gateway(cfg);
  login(VPN_FLAG_PORTAL_REQUESTS | VPN_FLAG_STACK_PROXIES);
  ASSERT_EQ(run_post_login(*vpn), 0);
  EXPECT_EQ(calls.codes, (std::vector<int>{VPN_CB_RESOURCES}));
  std::lock_guard<std::mutex> g(resources().lock);
  EXPECT_EQ(resources().l4_keepalive, -1);
}

TEST_F(PostLogin, QueryKindWithVdiCredentials) {
  gwsim::GwConfig cfg = gwsim::default_config();
  site(cfg);
  // vdiauth set on the gateway makes the client ask the app for VDI credentials before the hosts
  // request.
  cfg.portal.vdiauth = 1;
  start_gateway(cfg);
  login(VPN_FLAG_QUERY_REQUESTS);
  ASSERT_EQ(run_post_login(*vpn), 0);
  EXPECT_EQ(calls.codes, (std::vector<int>{VPN_CB_VDI_AUTH, VPN_CB_RESOURCES}));
  // The query info answer replaces the instance "default" with "gwsim-east", which the hosts
  // request then carries.
  EXPECT_STREQ(vpn->sess.art_instance, "gwsim-east");
  EXPECT_EQ(vpn->sess.vdi_flags & 1u, 1u);
  EXPECT_STREQ(vpn->sess.vdi_domain, "CORP");
  EXPECT_TRUE(vpn->sess.flags & VPN_FLAG_LOGGED_IN);
  EXPECT_EQ(calls.resources, srv->config().portal.hosts_xml);
  auto targets = srv->postlogin_targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_NE(targets[0].find(":9090/query/info?_uname=demo&_sessid="), std::string::npos);
  // The request line stayed whole: gwsim parsed it and answered this path.
  EXPECT_NE(targets[1].find(":9090/query/hosts?_uname=demo&_role=users&_pid=demo123&_instid=gwsim-east"
                            "&_vdiuser=vdi%20user&_vdipwd=a%26b%20c&_vdidomain=CORP&_devtype=6"),
            std::string::npos)
      << targets[1];
  // The local HTTP proxy's access list has it too.
  EXPECT_EQ(proxy::web_acl_size(), 1u);
  // The entry "query-acl" admits a URL containing it and refuses one without it.
  EXPECT_TRUE(proxy::web_acl_allows("http://h/query-acl/x"));
  EXPECT_FALSE(proxy::web_acl_allows("http://h/other"));
  // The proxy access list is not cleared by TearDown, so it is cleared here.
  proxy::web_acl_clear();
  std::lock_guard<std::mutex> g(resources().lock);
  EXPECT_EQ(resources().web_acls, (std::vector<std::string>{"query-acl"}));
}

TEST_F(PostLogin, RefusedResourcesCallbackSetsLoginInput) {
  gwsim::GwConfig cfg = gwsim::default_config();
  site(cfg);
  start_gateway(cfg);
  login(VPN_FLAG_PORTAL_REQUESTS);
  // The resources callback now answers 7: get_user_apps passes that value back, sets
  // ERR_LOGIN_INPUT, and stores no user resources.
  calls.resources_answer = 7;
  EXPECT_EQ(get_user_apps(vpn->sess, VPN_FLAG_PORTAL_REQUESTS), 7);
  EXPECT_EQ(vpn->sess.error.load(), ERR_LOGIN_INPUT);
  std::lock_guard<std::mutex> g(resources().lock);
  EXPECT_TRUE(resources().user_resources.empty());
}

TEST_F(PostLogin, WithoutAPortalTheRequestsOnlyLog) {
  // A gateway without the post-login paths: every request fails, the login
  // stands and the connection still serves.
  start_gateway(gwsim::default_config());
  login(VPN_FLAG_PORTAL_REQUESTS);
  EXPECT_EQ(run_post_login(*vpn), 0);
  // Only the resources callback is raised, and bookmark_flag stays 0 with no portal settings read.
  EXPECT_TRUE(calls.codes == std::vector<int>{VPN_CB_RESOURCES});
  EXPECT_EQ(vpn->sess.bookmark_flag, 0);
}

TEST_F(PostLogin, FailedQueryRequestCostsOneReconnect) {
  // Without the query paths the resources request fails: the thread
  // reconnects once and goes on with the same cookie on the new connection.
  start_gateway(gwsim::default_config());
  login(VPN_FLAG_QUERY_REQUESTS);
  // The cookie is kept to show the reconnect reuses it.
  const std::string cookie(field_view(vpn->sess.cookie));
  const auto before = srv->stats().connections;
  EXPECT_EQ(run_post_login(*vpn), 0);
  EXPECT_STREQ(vpn->sess.art_instance, "default");
  // Exactly one new connection is opened for the retry.
  EXPECT_EQ(srv->stats().connections, before + 1);
  EXPECT_EQ(field_view(vpn->sess.cookie), cookie);
  std::string page;
  EXPECT_EQ(download_page(vpn->sess, "/prx/000/http/localhost/vo_welcome.js", page), 0);
  // A reconnect that fails ends the step with its error.
  srv->refuse_connects(5);
  EXPECT_NE(run_post_login(*vpn), 0);
}

TEST_F(PostLogin, StopDuringARequestEndsItWithinASecond) {
  gwsim::GwConfig cfg = gwsim::default_config();
  site(cfg);
  start_gateway(cfg);
  login(VPN_FLAG_PORTAL_REQUESTS | VPN_FLAG_QUERY_REQUESTS);
  // A 20-second answer delay keeps a request in flight when the stop flag is set.
  srv->set_delay_ms(20000);
  auto t0 = std::chrono::steady_clock::now();
  auto fut = std::async(std::launch::async, [this] { return run_post_login(*vpn); });
  // 300 ms lets the thread reach its first request before manually_stop is set.
  std::this_thread::sleep_for(300ms);
  vpn->sess.manually_stop = 1;
  auto t1 = std::chrono::steady_clock::now();
  // The future must be ready within 3 seconds, and the next check asks for under 1.5 seconds after
  // the stop.
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(fut.get(), ERR_INTERRUPTED);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1500ms);
  // Stopped mid-request, the run raises no callback at all.
  EXPECT_TRUE(calls.codes.empty());
  (void)t0;
  // The delay is removed before teardown talks to the gateway.
  srv->set_delay_ms(0);
}

}  // namespace
