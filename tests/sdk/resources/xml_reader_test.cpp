// The resource document reader: each handler from a table of small
// documents, and hostile documents (external entities, entity expansion,
// size, depth, malformed and truncated text).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "resources/xml_reader.h"
#include "unique_fd.h"
#include "vpn_errors.h"

using namespace velmora;
using Corvane::IPC::UniqueFd;

namespace {

// Joins the sso findings in the order found as "id=sso;" per entry, so a whole list compares as
// one string. An empty list gives "".
std::string sso_text(const XmlFindings& f) {
  std::string s;
  for (const auto& e : f.sso) s += e.id + "=" + e.sso + ";";
  return s;
}
// Joins the web ACL texts as "text;" each, in document order.
std::string acl_text(const XmlFindings& f) {
  std::string s;
  for (const auto& a : f.web_acls) s += a + ";";
  return s;
}

// One table row. doc is parsed with the sections mask, and result starts at preset. rc, result and
// the joined sso and acl texts are the values expected afterwards.
struct Case {
  const char* name;
  const char* doc;
  // The rows show which bit selects which section. For example, webapps_and_settings_selection_3
  // passes 3 and gets its WebApp, but keepalive 30 is not read and result stays at its preset -1.
  // unselected_sections_ignored passes 1 and finds neither the Instance nor the WebAcl.
  unsigned sections;
  int preset;
  // result is written only by the vdiauth and keepalive handlers. vdiauth 1 gives 1 and an empty
  // vdiauth gives 0 from a preset of 9. Settings without keepalive give -1 from 7, and an empty
  // keepalive followed by 8 gives 8.
  int rc;
  int result;
  const char* sso;
  const char* acls;
  const char* instance;  // null: none found
};

// Rows with rc 1 are rejected documents: their preset 3 comes back unchanged and nothing is found.
// Among accepted rows, ID wins over id, a WebApp needs both an id and an SSO, and only WebApp
// elements count. A WebAcl's ID attribute is taken before its text, and an empty WebAcl adds
// nothing. An empty Instance or one made of an internal entity sets no instance, and element names
// are case-sensitive.
const Case kCases[] = {
    {"webapp_id_and_sso", "<r><WebApps><WebApp ID=\"1\" SSO=\"form\"/></WebApps></r>", 3, 5, 0, 5, "1=form;", "",
     nullptr},
    {"webapp_lower_case_id", "<r><WebApps><WebApp id=\"7\" SSO=\"basic\"/></WebApps></r>", 1, 5, 0, 5, "7=basic;",
     "", nullptr},
    {"webapp_ID_wins_over_id", "<r><WebApps><WebApp id=\"2\" ID=\"3\" SSO=\"s\"/></WebApps></r>", 1, 0, 0, 0,
     "3=s;", "", nullptr},
    {"webapp_without_sso_or_id",
     "<r><WebApps><WebApp ID=\"1\"/><WebApp SSO=\"x\"/><Other ID=\"4\" SSO=\"y\"/></WebApps></r>", 1, 0, 0, 0, "",
     "", nullptr},
    {"webacl_id_text_empty",
     "<r><WebAcls><WebAcl ID=\"a1\">ignored</WebAcl><WebAcl>acl-text</WebAcl><WebAcl/></WebAcls></r>", 2, 0, 0, 0,
     "", "a1;acl-text;", nullptr},
    {"instance_text", "<r><Instance>inst-9</Instance></r>", 12, 0, 0, 0, "", "", "inst-9"},
    {"instance_cdata", "<r><Instance><![CDATA[a<b]]></Instance></r>", 4, 0, 0, 0, "", "", "a<b"},
    {"instance_empty", "<r><Instance/></r>", 4, 0, 0, 0, "", "", nullptr},
    {"vdiauth_one", "<r><Instance>i</Instance><vdiauth>1</vdiauth></r>", 12, 0, 0, 1, "", "", "i"},
    {"vdiauth_empty", "<r><vdiauth/></r>", 8, 9, 0, 0, "", "", nullptr},
    {"keepalive_30", "<r><Settings><keepalive>30</keepalive></Settings></r>", 19, -1, 0, 30, "", "", nullptr},
    {"settings_without_keepalive", "<r><Settings><other>5</other></Settings></r>", 19, 7, 0, -1, "", "", nullptr},
    {"keepalive_empty_then_set", "<r><Settings><keepalive/><keepalive>8</keepalive></Settings></r>", 16, 7, 0, 8,
     "", "", nullptr},
    {"webapps_and_settings_selection_3",
     "<r><WebApps><WebApp ID=\"1\" SSO=\"s\"/></WebApps><Settings><keepalive>30</keepalive></Settings></r>", 3, -1,
     0, -1, "1=s;", "", nullptr},
    {"sections_repeat", "<r><WebAcls><WebAcl>x</WebAcl></WebAcls><WebAcls><WebAcl>y</WebAcl></WebAcls></r>", 2, 0,
     0, 0, "", "x;y;", nullptr},
    {"names_are_case_sensitive", "<r><webapps><WebApp ID=\"1\" SSO=\"s\"/></webapps><INSTANCE>i</INSTANCE></r>",
     31, 4, 0, 4, "", "", nullptr},
    {"unselected_sections_ignored", "<r><Instance>i</Instance><WebAcls><WebAcl>x</WebAcl></WebAcls></r>", 1, 0, 0,
     0, "", "", nullptr},
    {"internal_entity_text_not_read", "<!DOCTYPE r [<!ENTITY e \"zzz\">]><r><Instance>&e;</Instance></r>", 4, 0, 0,
     0, "", "", nullptr},
    {"no_root", "<?xml version=\"1.0\"?>", 31, 3, 1, 3, "", "", nullptr},
    {"not_xml", "this is not xml", 31, 3, 1, 3, "", "", nullptr},
    {"truncated", "<r><WebApps><WebApp ID=\"1\" SSO=\"s\"/></WebA", 31, 3, 1, 3, "", "", nullptr},
    {"mismatched", "<r><Instance>i</Settings></r>", 31, 3, 1, 3, "", "", nullptr},
    {"empty", "", 31, 3, 1, 3, "", "", nullptr},
};

// PrintTo makes gtest print a failing row by its name instead of by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class XmlCase : public ::testing::TestWithParam<Case> {};

// result is seeded from preset so that a row can tell a value left alone from one written. The
// instance text is compared only when the row expects one.
TEST_P(XmlCase, HandsOnWhatTheSectionsName) {
  const Case& c = GetParam();
  XmlFindings f;
  int result = c.preset;
  // For the "empty" row this is a zero-length view, not a null pointer, so it reaches the parser
  // and is rejected there with rc 1.
  EXPECT_EQ(xml_parse_resources(std::string_view(c.doc), c.sections, &result, &f), c.rc);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(sso_text(f), c.sso);
  EXPECT_EQ(acl_text(f), c.acls);
  EXPECT_EQ(f.has_instance, c.instance != nullptr);
  if (c.instance) {
    EXPECT_EQ(f.instance, c.instance);
  }
}

// Each row's name becomes its test name, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Documents, XmlCase, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(XmlReader, NullTextIsInvalidParam) {
  int r = 0;
  // The pointer-and-length form refuses a null text before parsing, even though result and
  // sections are valid.
  EXPECT_EQ(xml_parse_resources(nullptr, 0, 31, &r, nullptr), ERR_INVALID_PARAM);
}

// A 300-character instance is accepted with rc 0 and kept as its first 255 characters, unlike the
// oversized document below, which fails as a whole.
TEST(XmlReader, InstanceIsCutTo255) {
  std::string doc = "<r><Instance>" + std::string(300, 'n') + "</Instance></r>";
  XmlFindings f;
  ASSERT_EQ(xml_parse_resources(doc, XML_INSTANCE, nullptr, &f), 0);
  EXPECT_EQ(f.instance, std::string(255, 'n'));
}

TEST(XmlReader, ExternalEntitiesReadNoFileAndOpenNoConnection) {
  // A file the document names, and a listener it names: neither is touched.
  const char* secret = "/tmp/xxe_secret";
  FILE* fp = std::fopen(secret, "w");
  ASSERT_NE(fp, nullptr);
  std::fputs("SECRET-CONTENT", fp);
  std::fclose(fp);
  UniqueFd ls(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Binding to port 0 gets a free port, read back with getsockname so the documents can name the
  // listener's URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls.get(), 4), 0);
  socklen_t al = sizeof a;
  ASSERT_EQ(getsockname(ls.get(), reinterpret_cast<sockaddr*>(&a), &al), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x.dtd";

  // The five documents name the written file in element text, a system file, the listener as an
  // external DTD, the listener as an external parameter entity, and the listener from attribute
  // values.
  const std::string docs[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///tmp/xxe_secret\">]>"
      "<r><Instance>&x;</Instance><WebAcls><WebAcl>&x;</WebAcl></WebAcls></r>",
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
      "<r><Instance>&x;</Instance></r>",
      "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"" + url + "\"><r><Instance>i</Instance></r>",
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url +
          "\"> %p;]><r><Instance>i</Instance></r>",
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"" + url +
          "\">]><r><WebApps><WebApp ID=\"&x;\" SSO=\"&x;\"/></WebApps></r>",
  };
  for (const auto& d : docs) {
    XmlFindings f;
    int r = -1;
    int rc = xml_parse_resources(d, 31, &r, &f);
    // Either return code is accepted. What matters is that no finding contains the file's text.
    EXPECT_TRUE(rc == 0 || rc == 1) << d;
    EXPECT_EQ(f.instance.find("SECRET"), std::string::npos) << d;
    for (const auto& acl : f.web_acls) EXPECT_EQ(acl.find("SECRET"), std::string::npos) << d;
    for (const auto& e : f.sso) EXPECT_EQ(e.sso.find("SECRET"), std::string::npos) << d;
  }
  // After every document is parsed, 200 ms of poll on the listener must see no pending connection.
  pollfd p{ls.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "the reader connected to the listener a document named";
  unlink(secret);
}

// l0 is 30 characters and each later level refers to the one before ten times, so level n stands
// for 30 × 10^n characters. laughs(10) uses l9 twice, each standing for 30,000,000,000 characters.
std::string laughs(int levels) {
  std::string d = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int i = 1; i < levels; ++i) {
    d += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) d += "&l" + std::to_string(i - 1) + ";";
    d += "\">";
  }
  d += "]><r><Instance>&l" + std::to_string(levels - 1) + ";</Instance><WebAcls><WebAcl>&l" +
       std::to_string(levels - 1) + ";</WebAcl></WebAcls></r>";
  return d;
}

#if defined(__SANITIZE_ADDRESS__)
// kAsan is true under AddressSanitizer, whether GCC's macro or Clang's __has_feature reports it.
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

TEST(XmlReader, EntityExpansionIsRefusedInBoundedTimeAndMemory) {
  const std::string doc = laughs(10);
  // In a child with an address-space limit (not under ASan, whose shadow
  // memory needs more), so a runaway expansion ends the child, not the suite.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!kAsan) {
      // The cap is 512 MiB (512 << 20 bytes), applied as both the soft and the hard address-space
      // limit.
      rlimit lim{512ull << 20, 512ull << 20};
      setrlimit(RLIMIT_AS, &lim);
    }
    // alarm(10) ends a parse that hangs with SIGALRM. The parent then sees a signal instead of an
    // exit and fails the WIFEXITED check.
    alarm(10);
    XmlFindings f;
    int r = 0;
    int rc = xml_parse_resources(doc, 31, &r, &f);
    // The child exits 0 only if the document was refused and any partial texts stay within
    // XML_INSTANCE_MAX and XML_TEXT_MAX; otherwise it exits 3. _exit skips the exit handlers the
    // child inherited from the test runner.
    bool small = f.instance.size() <= XML_INSTANCE_MAX;
    for (const auto& a : f.web_acls) small = small && a.size() <= XML_TEXT_MAX;
    _exit(rc == 1 && small ? 0 : 3);
  }
  auto t0 = std::chrono::steady_clock::now();
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st)) << "the child died of signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  if (WIFEXITED(st)) {
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the expansion was not refused";
  }
  // The whole wait must end within the same 10 seconds that the child's alarm allows.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(XmlReader, OversizedAndDeepDocumentsAreRefused) {
  std::string big = "<r><Instance>";
  // A 16 MiB text (16u << 20) makes the whole document fail with no instance kept. It is not cut
  // down the way a 300-character instance is.
  big.append(16u << 20, 'a');
  big += "</Instance></r>";
  XmlFindings f;
  EXPECT_EQ(xml_parse_resources(big, 31, nullptr, &f), 1);
  EXPECT_FALSE(f.has_instance);

  std::string deep = "<r>";
  for (int i = 0; i < 10000; ++i) deep += "<a>";
  for (int i = 0; i < 10000; ++i) deep += "</a>";
  deep += "<Instance>i</Instance></r>";
  EXPECT_EQ(xml_parse_resources(deep, 31, nullptr, &f), 1);

  // Within the limits the same shapes are read.
  std::string ok = "<r>";
  // r with XML_DEPTH_MAX - 2 levels of a under it stays within the limit and the instance is read.
  // r with XML_DEPTH_MAX levels is refused, even with null result and findings.
  for (int i = 0; i < XML_DEPTH_MAX - 2; ++i) ok += "<a>";
  for (int i = 0; i < XML_DEPTH_MAX - 2; ++i) ok += "</a>";
  ok += "<Instance>i</Instance></r>";
  EXPECT_EQ(xml_parse_resources(ok, XML_INSTANCE, nullptr, &f), 0);
  EXPECT_EQ(f.instance, "i");
  std::string too = "<r>";
  for (int i = 0; i < XML_DEPTH_MAX; ++i) too += "<a>";
  for (int i = 0; i < XML_DEPTH_MAX; ++i) too += "</a>";
  too += "</r>";
  EXPECT_EQ(xml_parse_resources(too, XML_INSTANCE, nullptr, nullptr), 1);
}

TEST(XmlReader, EveryTruncationOfADocumentIsSafe) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r><WebApps><WebApp ID=\"1\" SSO=\"s\"/></WebApps>"
      "<WebAcls><WebAcl>x</WebAcl></WebAcls><Instance>i</Instance><vdiauth>1</vdiauth>"
      "<Settings><keepalive>30</keepalive></Settings></r>";
  // Every strict prefix fails with rc 1, from the empty one to the one missing only the final '>'.
  // The full document parses with rc 0, and its keepalive gives r = 30.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    XmlFindings f;
    int r = -1;
    EXPECT_EQ(xml_parse_resources(std::string_view(doc).substr(0, n), 31, &r, &f), 1) << n;
  }
  XmlFindings f;
  int r = -1;
  EXPECT_EQ(xml_parse_resources(doc, 31, &r, &f), 0);
  EXPECT_EQ(r, 30);
}

}  // namespace
