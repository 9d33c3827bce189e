// Response framing, cookies, Location and the other helpers over HTTP texts.
#include <gtest/gtest.h>

#include <string>

#include "http/http_text.h"

using namespace velmora;

// A 200 response whose Content-Length matches its body exactly.
static std::string http_ok_for_test(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// total counts the head plus the body only. For "lower-case name" that is 17+19+2 bytes of head
// and 2 of body, 40 in all; bytes past the body, as in "extra after body", are left out.
TEST(HttpFrame, TableOfResponses) {
  struct Case {
    const char* what;
    std::string got;
    HttpFrame::State state;
    std::size_t total;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string ch = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunked totals: "chunked whole" adds 3\r\n, abc\r\n and 0\r\n\r\n, 13 bytes; the
  // extension-and-trailer case adds 7+4+3+6+2 = 22. In "chunked terminator in data" the size-5
  // chunk holds 0\r\n\r\n as data, so no terminator has come yet.
  const Case cases[] = {
      {"no head yet", "HTTP/1.1 200 OK\r\nContent-Le", HttpFrame::NEED_MORE, 0},
      {"body missing", ok + "abc", HttpFrame::NEED_MORE, 0},
      {"whole", ok + "abcde", HttpFrame::COMPLETE, ok.size() + 5},
      {"extra after body", ok + "abcdeXYZ", HttpFrame::COMPLETE, ok.size() + 5},
      {"lower-case name", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nab", HttpFrame::COMPLETE, 40},
      {"no length ends with head", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", HttpFrame::COMPLETE, 36},
      {"length only in body ignored", "HTTP/1.1 200 OK\r\n\r\nContent-Length: 99\r\n", HttpFrame::COMPLETE, 19},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", HttpFrame::BAD, 0},
      {"non-numeric length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", HttpFrame::BAD, 0},
      {"u32 max length", "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n", HttpFrame::BAD, 0},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", HttpFrame::BAD, 0},
      {"head without end", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'h'), HttpFrame::BAD, 0},
      {"chunked whole", ch + "3\r\nabc\r\n0\r\n\r\n", HttpFrame::COMPLETE, ch.size() + 13},
      {"chunked with ext and trailer", ch + "2;x=y\r\nab\r\n0\r\nT: 1\r\n\r\n", HttpFrame::COMPLETE,
       ch.size() + 22},
      {"chunked terminator in data", ch + "5\r\n0\r\n\r\n\r\n", HttpFrame::NEED_MORE, 0},
      {"chunked partial", ch + "a\r\nabc", HttpFrame::NEED_MORE, 0},
      {"chunked bad size", ch + "zz\r\nabc\r\n", HttpFrame::BAD, 0},
      {"chunked too large", ch + "ffffffff\r\n", HttpFrame::BAD, 0},
  };
  for (const auto& c : cases) {
    HttpFrame f = http_frame(c.got);
    EXPECT_EQ(f.state, c.state) << c.what;
    // NEED_MORE and BAD cases carry a total of 0 that is not checked.
    if (c.state == HttpFrame::COMPLETE) {
      EXPECT_EQ(f.total, c.total) << c.what;
    }
  }
  // 300 header lines make a head of only 17+300*6+2 = 1819 bytes, far below the 70000-byte case
  // above, yet framing still calls it BAD.
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 300; ++i) many += "X: y\r\n";
  EXPECT_EQ(http_frame(many + "\r\n").state, HttpFrame::BAD);
}

// Feeds the text one byte at a time and passes the previous frame back in, so framing resumes
// where it stopped. It must report COMPLETE on exactly the last byte, with the same total as one
// reading of the whole text.
TEST(HttpFrame, GrowingBufferMatchesWholeReading) {
  std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Fifty one-byte chunks, then a 10-byte chunk with an extension, then a trailer line.
  for (int i = 0; i < 50; ++i) r += "1\r\nx\r\n";
  r += "a;ext\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n";
  for (const std::string& resp : {r, http_ok_for_test("abcdef")}) {
    std::string got;
    HttpFrame f;
    std::size_t i = 0;
    for (; i < resp.size(); ++i) {
      got.push_back(resp[i]);
      f = http_frame(got, f);
      ASSERT_NE(f.state, HttpFrame::BAD) << i;
      if (f.state == HttpFrame::COMPLETE) break;
    }
    // i+1 equal to the size shows completion was not reported early on a partial terminator.
    EXPECT_EQ(i + 1, resp.size());
    EXPECT_EQ(f.total, resp.size());
    EXPECT_EQ(http_frame(resp).total, resp.size());
  }
}

TEST(HttpText, Cookies) {
  const std::string r =
      "HTTP/1.1 302 Found\r\nSet-Cookie: VOsession=abc+def_1; path=/\r\n"
      "Set-Cookie: role_names=admin\r\nLocation: /x\r\n\r\nVOsession=body";
  char out[64];
  // Called with the '=' in the name and false, it returns only the value, cut at the ';'.
  ASSERT_EQ(get_cookie(r, "VOsession=", out, sizeof out, false), 0);
  EXPECT_STREQ(out, "abc+def_1");
  // With true the result is name=value.
  ASSERT_EQ(get_cookie(r, "role_names", out, sizeof out, true), 0);
  EXPECT_STREQ(out, "role_names=admin");
  // 18 when the name does not appear in the head.
  EXPECT_EQ(get_cookie(r, "missing", out, sizeof out, true), 18);
  char small[8];
  // 23 when the cookie does not fit in the 8 bytes.
  EXPECT_EQ(get_cookie(r, "VOsession", small, sizeof small, true), 23);
  // A session cookie that does not fit leaves the one held unchanged.
  char held[8] = "old";
  // "VOsession=abc+def_1" is 19 characters, more than 8 bytes, yet the call still returns 0.
  EXPECT_EQ(get_session_cookie(r, held, sizeof held), 0);
  EXPECT_STREQ(held, "old");
  char sess[64] = "";
  get_session_cookie(r, sess, sizeof sess);
  EXPECT_STREQ(sess, "VOsession=abc+def_1");
  // Only the head is searched.
  EXPECT_EQ(get_cookie("HTTP/1.1 200 OK\r\n\r\nVOsession=x\r\n", "VOsession", out, sizeof out, true), 18);
}

// n goes in as the buffer's capacity and comes back as the length written. An absolute URL is
// reduced to its path, spaces after the colon are skipped, and a URL with no path gives "/". A cap
// of 4 keeps 3 characters plus the terminator, and a head without Location gives 1 with an empty
// result.
TEST(HttpText, Location) {
  struct Case {
    const char* what;
    std::string r;
    std::size_t cap;
    int rc;
    const char* want;
  };
  const Case cases[] = {
      {"absolute", "HTTP/1.1 302 F\r\nLocation: https://gw.example:443/prx/000/http/localhost/welcome\r\n\r\n",
       256, 0, "/prx/000/http/localhost/welcome"},
      {"relative", "HTTP/1.1 302 F\r\nLocation:    /prx/000/http/localhost/login\r\n\r\n", 256, 0,
       "/prx/000/http/localhost/login"},
      {"lower-case, url in body", "HTTP/1.1 302 F\r\nlocation: /a\r\n\r\nsee https://x/y", 256, 0, "/a"},
      {"no path", "HTTP/1.1 302 F\r\nLocation: https://host\r\n\r\n", 256, 0, "/"},
      {"truncated", "HTTP/1.1 302 F\r\nLocation: /abcdef\r\n\r\n", 4, 0, "/ab"},
      {"missing", "HTTP/1.1 200 OK\r\n\r\nLocation: /x\r\n", 256, 1, ""},
  };
  for (const auto& c : cases) {
    char out[256] = "";
    std::size_t n = c.cap;
    EXPECT_EQ(get_page_location(c.r, out, &n), c.rc) << c.what;
    EXPECT_STREQ(out, c.want) << c.what;
    // The returned length matches the text in out in every case, 0 when Location is missing.
    EXPECT_EQ(n, std::string(c.want).size()) << c.what;
  }
}

TEST(HttpText, ErrorPagesStatusAndEncoding) {
  // An error page whose code sits between "ErrorCode: " and "</p>".
  auto page = [](const char* code) {
    return std::string("HTTP/1.1 200 OK\r\n\r\n<TITLE>SSL Error pages</TITLE><p>ErrorCode: ") + code + "</p>";
  };
  // The result rises with the code: 901 gives 67, 902 gives 68 and 906 gives 72. Spaces around the
  // code are accepted, while a two-digit or nine-digit code gives 0.
  EXPECT_EQ(check_ssl_error_page(page("901")), 67);
  EXPECT_EQ(check_ssl_error_page(page(" 906 ")), 72);
  EXPECT_EQ(check_ssl_error_page(page("90")), 0);
  EXPECT_EQ(check_ssl_error_page(page("123456789")), 0);
  // Title and label match in any case of letters, but a code counts only when a "</p>" closes it.
  EXPECT_EQ(check_ssl_error_page("<title>ssl error PAGES</title> errorcode:902"), 0);  // no </p>
  EXPECT_EQ(check_ssl_error_page("<title>ssl error PAGES</title> errorcode:902</p>"), 68);
  EXPECT_TRUE(is_http_redirect("HTTP/1.1 301 Moved"));
  EXPECT_FALSE(is_http_redirect("HTTP/1.1 200 OK"));
  EXPECT_TRUE(is_http_ok("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(is_http_ok("HTTP/1.1 20"));
  // Letters, digits and ~-._ stay as they are; every other byte, including those above 0x7f,
  // becomes %XX with upper-case hex.
  EXPECT_EQ(url_encode("a b&c=d~-._\xff"), "a%20b%26c%3Dd~-._%FF");
  // + becomes a space and lower-case hex decodes. A cut or non-hex escape makes the whole result
  // empty.
  EXPECT_EQ(url_decode("a%20b+c%3d"), "a b c=");
  EXPECT_EQ(url_decode("bad%2"), "");
  EXPECT_EQ(url_decode("bad%zz"), "");
  // CR, LF and NUL are removed: the 6 bytes a\r\nb\0c leave abc.
  EXPECT_EQ(header_safe(std::string("a\r\nb\0c", 6)), "abc");
}
