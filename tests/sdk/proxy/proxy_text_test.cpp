// The local HTTP proxy's texts without sockets: when a request can be judged,
// how it is read and rewritten, the web access list's matcher, and the PAC
// file, evaluated by node with a stand-in for the browser's isInNet.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pac_eval.h"
#include "proxy/access_list.h"
#include "proxy/pac_file.h"
#include "proxy/proxy_request.h"
#include "vpn_errors.h"

using namespace velmora;
using namespace velmora::proxy;

namespace {

// ---------------------------------------------------------------- gathering

TEST(ProxyGather, FirstRequestWaitsForItsLineAndConnectForItsHead) {
  // Each buffer is the start of a connection, paired with the verdict gather_first must give. A
  // plain request is ready as soon as its first line ends, even without the blank line that ends
  // the head. CONNECT waits for that blank line. A bare LF ends a line, and the method is matched
  // without regard to case. kRequestCap - 1 bytes with no line end still wait, while kRequestCap
  // bytes are too_long, even after a finished CONNECT line.
  struct Case {
    std::string buf;
    Gather want;
  };
  // Worked case: "GET / HTTP/1.1\r\nHost: x" is ready because its request line is complete. The
  // CONNECT with a Host header but no blank line still needs more. "connect h HTTP/1.1\n\n" is
  // ready with lowercase and LF-only line ends.
  const std::vector<Case> cases = {
      {"GET http://intra", Gather::need_more},
      {"GET http://intranet.test/ HTTP/1.1\r\n", Gather::ready},
      {"GET / HTTP/1.1\r\nHost: x", Gather::ready},
      {"CONNECT h:443 HTTP/1.1\r\n", Gather::need_more},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n", Gather::need_more},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", Gather::ready},
      {"connect h HTTP/1.1\n\n", Gather::ready},
      {"junk without a line end", Gather::need_more},
      {std::string(kRequestCap - 1, 'a'), Gather::need_more},
      {std::string(kRequestCap, 'a'), Gather::too_long},
      {"CONNECT h:443 HTTP/1.1\r\n" + std::string(kRequestCap, 'a'), Gather::too_long},
  };
  // The message is cut to 60 bytes so the kRequestCap-sized cases do not flood a failure report.
  for (const Case& c : cases) EXPECT_EQ(gather_first(c.buf), c.want) << c.buf.substr(0, 60);
}

// gather_followup judges bytes that arrive after the first request on the same connection.
TEST(ProxyGather, FollowUpHoldsOnlyWhatMayBecomeAnAbsoluteRequestLine) {
  struct Case {
    std::string buf;
    Gather want;
  };
  const std::vector<Case> cases = {
      {"GE", Gather::need_more},
      {"options ht", Gather::need_more},
      {"GET http://h/ HTTP/1.1", Gather::need_more},
      {"GET http://h/ HTTP/1.1\r\n", Gather::ready},
      {"GET /x HTTP/1.1\r\n", Gather::pass},  // origin form: data for the backend
      {"Accept: */*\r\n\r\n", Gather::pass},
      {"GE\r\n", Gather::pass},
      {"\x16\x03\x01", Gather::pass},
      {"GET http://" + std::string(kRequestCap, 'a'), Gather::pass},
  };
  for (const Case& c : cases) EXPECT_EQ(gather_followup(c.buf), c.want) << c.buf.substr(0, 60);
}

// ---------------------------------------------------------------- reading

TEST(ProxyRequestParse, TypesTargetsAndUrls) {
  // Each case gives the request type, host, port and URL that parse_request must set.
  struct Case {
    std::string data;
    int type;
    std::string host;
    int port;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", REQ_SELF, "", 0, ""},
      {"CONNECT h HTTP/1.1\r\n\r\n", REQ_CONNECT, "h", 443, "https://h"},
      {"CONNECT h:443 HTTP/1.1\r\n\r\n", REQ_CONNECT, "h", 443, "https://h"},
      {"connect web.corp.test:8443 HTTP/1.1\r\n\r\n", REQ_CONNECT, "web.corp.test", 8443,
       "https://web.corp.test:8443"},
      {"GET http://h HTTP/1.1\r\n\r\n", REQ_HTTP, "h", 80, "http://h/"},
      {"get http://h:8081/a/b?x=1 HTTP/1.1\r\n\r\n", REQ_HTTP, "h", 8081, "http://h:8081/a/b?x=1"},
      {"HEAD http://h?q HTTP/1.1\r\n\r\n", REQ_HTTP, "h", 80, "http://h/?q"},
      {"DELETE http://10.1.2.3/r HTTP/1.1\r\n\r\n", REQ_HTTP, "10.1.2.3", 80, "http://10.1.2.3/r"},
      {"GET / HTTP", REQ_INVALID, "", 0, ""},  // 10 bytes: too short to judge
      {"PATCH http://h/ HTTP/1.1\r\n\r\n", REQ_INVALID, "", 0, ""},
      {"GET ftp://h/ HTTP/1.1\r\n\r\n", REQ_INVALID, "", 0, ""},
  };
  for (const Case& c : cases) {
    ProxyRequest r;
    // Every case here returns 0. An unusable request is reported through r.type, not through the
    // return code.
    ASSERT_EQ(parse_request(c.data, r), 0) << c.data;
    EXPECT_EQ(r.type, c.type) << c.data;
    EXPECT_EQ(r.host, c.host) << c.data;
    EXPECT_EQ(r.port, c.port) << c.data;
    EXPECT_EQ(r.url, c.url) << c.data;
  }
}

TEST(ProxyRequestParse, RewritesToOriginFormAndProxyConnectionToConnection) {
  // r.data must hold the request rewritten for the backend. The absolute URL becomes origin form,
  // with "/" added when the path is empty. Proxy-Connection is renamed to Connection, and
  // "proxy-connection" becomes "connection", so the case of the remaining text is kept. Only the
  // head is rewritten, and a head with no blank line is rewritten as far as it goes.
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"GET http://h HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"},
      {"GET http://h:8081/p?a=b HTTP/1.1\r\nproxy-connection: close\r\n\r\n",
       "GET /p?a=b HTTP/1.1\r\nconnection: close\r\n\r\n"},
      {"GET http://h?q HTTP/1.0\r\n\r\n", "GET /?q HTTP/1.0\r\n\r\n"},
      // A body that looks like the header stays as it is.
      {"POST http://h/f HTTP/1.1\r\nContent-Length: 24\r\n\r\n\nProxy-Connection: stays",
       "POST /f HTTP/1.1\r\nContent-Length: 24\r\n\r\n\nProxy-Connection: stays"},
      // A head cut short: what is there is rewritten.
      {"PUT http://h/x HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: h",
       "PUT /x HTTP/1.1\r\nConnection: keep-alive\r\nHost: h"},
  };
  for (const Case& c : cases) {
    ProxyRequest r;
    ASSERT_EQ(parse_request(c.in, r), 0) << c.in;
    EXPECT_EQ(r.data, c.out);
  }
  // For CONNECT the head is consumed, and r.data keeps only what followed the blank line.
  ProxyRequest r;
  ASSERT_EQ(parse_request("CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n\x16\x03\x01", r), 0);
  EXPECT_EQ(r.data, "\x16\x03\x01");  // bytes after the head belong to the tunnel
}

TEST(ProxyRequestParse, RefusesBadTargets) {
  // 255 and 256 characters sit on either side of the host length limit. Hosts of 255 characters
  // are accepted, for CONNECT and for absolute URLs alike, while 256 gives ERR_BUFFER_TOO_SMALL.
  const std::string host255(255, 'a');
  const std::string host256(256, 'a');
  struct Case {
    std::string data;
    int want;
  };
  // The port must be plain digits from 1 to 65535, with no sign, no leading zeros and no empty
  // value. Bracketed IPv6 hosts are refused. So are URLs with user info, even an empty one before
  // '@', and URLs with an empty host. Control bytes, tab, NUL, DEL and a double quote anywhere in
  // the target are refused too. All of these give ERR_INVALID_PARAM.
  const std::vector<Case> cases = {
      {"CONNECT host:abc HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"CONNECT :99999 HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"CONNECT host:99999 HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"CONNECT host:0 HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"CONNECT host:+443 HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"CONNECT host:000443 HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"CONNECT host: HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"GET http://h:abc/ HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"GET http://h:65536/ HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"GET http://user:pw@h/ HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"GET http://@h/ HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"GET http:///path HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"GET http://h/a\x01z HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"GET http://h/a\tb HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {std::string("GET http://h/a") + '\0' + "b HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"GET http://h/\x7f HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"GET http://h\"x/ HTTP/1.1\r\n\r\n", ERR_INVALID_PARAM},
      {"CONNECT " + host256 + " HTTP/1.1\r\n\r\n", ERR_BUFFER_TOO_SMALL},
      {"CONNECT " + host256 + ":443 HTTP/1.1\r\n\r\n", ERR_BUFFER_TOO_SMALL},
      {"GET http://" + host256 + "/ HTTP/1.1\r\n\r\n", ERR_BUFFER_TOO_SMALL},
      {"CONNECT " + host255 + ":443 HTTP/1.1\r\n\r\n", 0},
      {"GET http://" + host255 + ":80/ HTTP/1.1\r\n\r\n", 0},
      {"CONNECT host:65535 HTTP/1.1\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    ProxyRequest r;
    // EXPECT rather than ASSERT, since a nonzero return is the expected outcome in most cases
    // here.
    EXPECT_EQ(parse_request(c.data, r), c.want) << c.data.substr(0, 60);
  }
}

TEST(ProxyRequestParse, LongUrlIsCutForTheAccessList) {
  // With a 5000-byte path, r.url is cut to exactly kUrlMax characters for matching against the
  // access list.
  ProxyRequest r;
  const std::string path(5000, 'p');
  ASSERT_EQ(parse_request("GET http://h/" + path + " HTTP/1.1\r\n\r\n", r), 0);
  EXPECT_EQ(r.url.size(), kUrlMax);
  EXPECT_EQ(r.data, "GET /" + path + " HTTP/1.1\r\n\r\n");  // the backend gets all of it
}

TEST(ProxyReplies, FixedTexts) {
  // The fixed replies are checked by size. The denied reply's Content-Length of 339 must equal the
  // length of the page that follows its head.
  EXPECT_EQ(kReplyNoContent.size(), 90u);
  const std::string_view denied = reply_denied();
  const std::string_view head = "HTTP/1.1 403 Forbidden\r\nContent-Length: 339\r\nContent-Type: text/html\r\n\r\n";
  ASSERT_TRUE(denied.starts_with(head));
  const std::string_view page = denied.substr(head.size());
  EXPECT_EQ(page.size(), 339u);
  EXPECT_NE(page.find("<title>Access Denied</title>"), std::string_view::npos);
  EXPECT_NE(page.find("Access denied by security policy, please contact your administrator."),
            std::string_view::npos);
}

// ---------------------------------------------------------------- access list

TEST(WebAccessList, WildcardsAndLiteralCharacters) {
  // wildcard_contains treats '*' as "any run of characters" and every other character literally,
  // regex signs included. It matches anywhere in the URL and is case-sensitive.
  struct Case {
    std::string pattern;
    std::string url;
    bool match;
  };
  const std::vector<Case> cases = {
      {"a?b*", "http://h/a?bc", true},
      {"a?b*", "http://h/ab", false},  // '?' is a literal, not "optional a"
      {"a?b*", "http://h/xb", false},
      {"intranet.test", "http://www.intranet.test/x", true},
      {"intranet.test", "http://www.intranetxtest/x", false},  // the dot is literal
      {"*.corp.test/*", "http://web.corp.test/a", true},
      {"*.corp.test/*", "http://corp.test/a", false},
      {"http://a*/x", "http://abc/y/x/z", true},
      {"a+b", "http://h/aab", false},
      {"a+b", "http://h/a+b", true},
      {"(a|b)", "http://h/a", false},
      {"(a|b)", "http://h/(a|b)", true},
      {"[ab]", "http://h/a", false},
      {"^http", "http://h/", false},
      {"/$", "http://h/", false},
      {"\\d", "http://h/1", false},
      {"\\d", "http://h/\\d", true},
      {"x{2}", "http://h/xx", false},
      {"*", "http://anything/", true},
      {"**a**", "http://h/a", true},
      {"Intranet", "http://intranet/", false},  // case counts
      {"*a*a*a*a*b", "http://h/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wildcard_contains(c.pattern, c.url), c.match) << c.pattern << " " << c.url;
}

TEST(WebAccessList, EmptyAllowsARefusedPatternDenies) {
  // The web_acl_* functions take no list object, so the list is shared state. Clearing it first
  // and last keeps the other tests from seeing it.
  web_acl_clear();
  EXPECT_TRUE(web_acl_allows("http://any/"));
  EXPECT_FALSE(web_acl_add(""));
  EXPECT_FALSE(web_acl_allows("http://any/"));  // a refused pattern does not leave the list open
  web_acl_set({"bad\x01pattern", std::string(kPatternMax + 1, 'a')});
  EXPECT_EQ(web_acl_size(), 2u);
  EXPECT_FALSE(web_acl_allows("http://any/"));
  EXPECT_FALSE(web_acl_allows("bad\x01pattern"));
  EXPECT_TRUE(web_acl_add("allowed.test"));
  EXPECT_TRUE(web_acl_allows("http://allowed.test/"));
  EXPECT_FALSE(web_acl_allows("http://other.test/"));
  web_acl_clear();
  EXPECT_EQ(web_acl_size(), 0u);
}

// ---------------------------------------------------------------- PAC file

std::uint32_t ip(const char* s) {
  // Returns the address in network byte order, the form l3vpn_ipv4_net uses here. The result of
  // inet_pton is not checked, so only valid dotted quads may be passed.
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a.s_addr;
}

class PacFile : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = l3vpn_config{};
    cfg.include.count4 = 2;
    cfg.include.entries4 = include;
    cfg.exclude.count4 = 1;
    cfg.exclude.entries4 = exclude;
    in.gw_host = "gw.example.test";
    in.gw_addr = ip("10.1.0.1");
    in.port = 38123;
    in.config = &cfg;
  }
  l3vpn_ipv4_net include[2] = {{ip("10.1.0.0"), ip("255.255.0.0")}, {ip("192.168.5.0"), ip("255.255.255.0")}};
  l3vpn_ipv4_net exclude[1] = {{ip("10.1.9.0"), ip("255.255.255.0")}};
  l3vpn_config cfg{};
  PacInput in;
};

TEST_F(PacFile, IncludeExcludeAndGatewayEvaluatedByNode) {
  // test::eval_pac runs the script for each host in turn and returns one answer per host.
  const std::vector<std::string> got = test::eval_pac(
      pac_body(in),
      {"10.1.2.3", "192.168.5.77", "10.1.9.4", "10.1.0.1", "gw.example.test", "8.8.8.8", "www.outside.test"});
  const std::string proxy = "PROXY 127.0.0.1:38123";
  EXPECT_EQ(got, (std::vector<std::string>{proxy, proxy, "DIRECT", "DIRECT", "DIRECT", "DIRECT", "DIRECT"}));
}

TEST_F(PacFile, FullTunnelSendsEverythingButTheGatewayToTheProxy) {
  cfg.full_tunnel = 1;
  const std::vector<std::string> got =
      test::eval_pac(pac_body(in), {"8.8.8.8", "10.1.9.4", "gw.example.test", "10.1.0.1"});
  const std::string proxy = "PROXY 127.0.0.1:38123";
  EXPECT_EQ(got, (std::vector<std::string>{proxy, proxy, "DIRECT", "DIRECT"}));
}

TEST_F(PacFile, GatewayNameThatIsNoHostNameStaysOutOfTheScript) {
  // This name would close the script's string and add a return of its own. The body must not
  // contain it, and it must still evaluate as if no gateway name were given.
  in.gw_host = "x\") return \"PROXY evil:1\"; if (\"";
  const std::string body = pac_body(in);
  EXPECT_EQ(body.find("evil"), std::string::npos);
  EXPECT_EQ(test::eval_pac(body, {"10.1.2.3"}), (std::vector<std::string>{"PROXY 127.0.0.1:38123"}));
}

TEST_F(PacFile, ReplyHeadCarriesTheBodyLength) {
  const std::string reply = pac_reply(in);
  const std::string body = pac_body(in);
  // The head expected here has no space after "Content-Length:". After the first blank line, the
  // reply must be exactly the body from pac_body.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size());
  ASSERT_TRUE(reply.starts_with(head));
  const std::size_t end = reply.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(reply.substr(end + 4), body);
  EXPECT_NE(reply.find("Content-Type: text/plain\r\n"), std::string::npos);
}

}  // namespace
