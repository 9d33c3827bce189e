// The outside proxy client against a small scripted proxy on loopback: what
// a real proxy cannot be made to do (Negotiate before NTLM, malformed
// challenges, refusing every attempt, closing mid-exchange, huge 407
// bodies), the credentials prompt, the settings, and the pure helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/ntlm.h"
#include "http/proxy_conn.h"
#include "http/proxy_text.h"
#include "l3vpn.h"
#include "log.h"
#include "login_records.h"
#include "scripted_proxy.h"
#include "session/l3vpn_data.h"
#include "session/seams.h"
#include "text_util.h"
#include "unique_fd.h"

using namespace velmora::proxy;
using velmora::ntlm::Bytes;
using vtest::Conn;
using vtest::ScriptedProxy;

namespace {

using vtest::header_value;

// The reply that opens the tunnel; scripts follow it with echo().
const std::string kOk = "HTTP/1.1 200 Connection established\r\n\r\n";
// Content-Length always matches the body, so the client can find where each 407 ends; `headers`
// must end each line with CRLF.
std::string r407(const std::string& headers, const std::string& body = "") {
  return "HTTP/1.1 407 Proxy Authentication Required\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A CHALLENGE message, base64: flags, challenge 0123456789abcdef, the given
// target information at the given offset.
std::string challenge_token(std::uint32_t flags, const Bytes& ti, std::uint32_t ti_offset = 48) {
  // Same layout as the reader tests' builder, but the default offset is 48 written literally, and
  // the target information is always appended at 48.
  Bytes m(48, 0);
  const char sig[] = "NTLMSSP";
  std::copy(sig, sig + 8, m.begin());
  m[8] = 2;
  for (int i = 0; i < 4; ++i) m[20 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(flags >> (8 * i));
  // 0x01 + 0x22 * i gives 01, 23, 45 ... ef, the challenge named above.
  for (int i = 0; i < 8; ++i) m[24 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x01 + 0x22 * i);
  // Only the low byte of the length is written, so the target information must stay under 256
  // bytes.
  m[40] = m[42] = static_cast<std::uint8_t>(ti.size());
  for (int i = 0; i < 4; ++i)
    m[44 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ti_offset >> (8 * i));
  m.insert(m.end(), ti.begin(), ti.end());
  return base64_encode(m);
}

// What the test's application answers to VPN_CB_PROXY_AUTH.
struct Answer {
  // domain is returned to the library in LoginInput::password2.
  std::string user, password, domain;
  bool answer = true;
  // `asked` counts prompt calls; `input` records "kind|host:port" from the request.
  int asked = 0;
  std::string input;  // "host:port" it was given
};
Answer g_answer;
// Every read and write of g_answer happens under this mutex.
std::mutex g_answer_mu;

int app_callback(int code, int, const void* in, int in_len, void* out, int* out_len) {
  // Other callback codes are ignored and answered with 0.
  if (code != VPN_CB_PROXY_AUTH) return 0;
  std::lock_guard<std::mutex> g(g_answer_mu);
  ++g_answer.asked;
  // The input is recorded only when its size is exactly a ProxyAuthInput.
  if (in && in_len == static_cast<int>(sizeof(ProxyAuthInput))) {
    const auto* pin = static_cast<const ProxyAuthInput*>(in);
    g_answer.input = std::to_string(pin->kind) + "|" + std::string(velmora::field_view(pin->host_port));
  }
  // Returning 1 means no answer: when told not to answer, or when the output buffer is missing or
  // too small for a LoginInput.
  if (!g_answer.answer || !out || !out_len || *out_len < static_cast<int>(sizeof(LoginInput))) return 1;
  auto* li = static_cast<LoginInput*>(out);
  velmora::copy_field(li->user, g_answer.user);
  velmora::copy_field(li->password, g_answer.password);
  velmora::copy_field(li->password2, g_answer.domain);
  *out_len = sizeof(LoginInput);
  return 0;
}

// Every log line is kept so tests can assert that no password or Basic token was ever logged.
std::vector<std::string> g_log;
std::mutex g_log_mu;
void log_sink(int, const char* line) {
  std::lock_guard<std::mutex> g(g_log_mu);
  g_log.emplace_back(line);
}

struct ProxyClient : ::testing::Test {
  // Each test starts from default seams, no outside proxy, a fresh answer, this callback and an
  // empty log.
  void SetUp() override {
    velmora::reset_seams();
    // Reads time out after 5000 ms, so a proxy that goes silent ends the exchange.
    velmora::seams().http.read_timeout_ms = 5000;
    reset_outside_proxy();
    {
      std::lock_guard<std::mutex> g(g_answer_mu);
      g_answer = Answer{};
    }
    l3vpn_instance().sess.callback = app_callback;
    {
      std::lock_guard<std::mutex> g(g_log_mu);
      g_log.clear();
    }
    varlo_vpn_set_log_level(0, 0);
    log_set_line_callback(log_sink);
  }
  void TearDown() override {
    // The callback is removed before the proxy settings are reset.
    l3vpn_instance().sess.callback = nullptr;
    reset_outside_proxy();
    velmora::reset_seams();
  }
  // proxy_connect to gw.example:443 through 127.0.0.1:port.
  int connect_through(int port, const char* user, const char* password, const char* domain = nullptr) {
    // enabled = 1 stores the proxy and credentials; a new session then runs the CONNECT exchange
    // and its result code is returned.
    EXPECT_EQ(varlo_vpn_set_outside_proxy(1, "127.0.0.1", port, user, password, domain), 0);
    sess = std::make_unique<l3vpn_session>();
    return proxy_connect(*sess, "gw.example", 443);
  }
  // The session's socket carries bytes to the proxy's echo.
  void expect_tunnel() {
    ASSERT_GE(sess->tls_socket.get(), 0);
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; MSG_WAITALL waits
    // for all four echoed bytes.
    ASSERT_EQ(send(sess->tls_socket.get(), "ping", 4, MSG_NOSIGNAL), 4);
    char b[4] = {};
    ASSERT_EQ(recv(sess->tls_socket.get(), b, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(b, 4), "ping");
    sess->tls_socket.close();
  }
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> g(g_log_mu);
    // Substring match over every captured line.
    for (const auto& l : g_log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::unique_ptr<l3vpn_session> sess;
};

// An NTLM proxy: 407 with `offer` to the bare CONNECT; a type-2 built by
// `challenge` for each type-1; 200 on the accept-th type-3 (0: never).
ScriptedProxy::Script ntlm_proxy(ScriptedProxy*& self, std::string offer, std::function<std::string()> challenge,
                                 int accept) {
  // The type-3 counter is shared through a shared_ptr, so it keeps counting across the fresh
  // connection each attempt uses.
  auto type3s = std::make_shared<std::atomic<int>>(0);
  // `self` is captured as a reference to the pointer because the proxy does not exist yet; the
  // caller must set it before the first connection.
  return [&self, offer, challenge, accept, type3s](Conn& c, int) {
    for (;;) {
      const std::string req = c.read_request();
      // An empty read means the client closed the connection, which ends the script for it.
      if (req.empty()) return;
      self->record(req);
      const std::string auth = header_value(req, "Proxy-Authorization");
      if (auth.empty()) {
        c.write(r407(offer, "<html>auth</html>"));
        continue;
      }
      Bytes raw;
      // Anything other than a decodable NTLM token of at least 12 bytes closes the connection
      // without a reply.
      if (auth.rfind("NTLM ", 0) != 0 || !base64_decode(auth.substr(5), raw) || raw.size() < 12) return;
      // Byte 8 is the message type: 1 gets the challenge, anything else counts as a type-3.
      if (raw[8] == 1) {
        c.write(r407("Proxy-Authenticate: NTLM " + challenge() + "\r\n", "x"));
        continue;
      }
      // With accept = 2, the first type-3 is refused and the second gets 200 plus the echo tunnel.
      if (accept && ++*type3s == accept) {
        c.write(kOk);
        c.echo();
        return;
      }
      // With accept = 0 the counter still advances, but every type-3 is refused.
      if (!accept) ++*type3s;
      // The refusal closes the connection, so the client must reconnect for its next attempt.
      c.write(r407("Proxy-Authenticate: NTLM\r\n"));
      return;
    }
  };
}

std::vector<Bytes> type3_messages(const ScriptedProxy& p) {
  std::vector<Bytes> out;
  for (const auto& r : p.requests()) {
    const std::string auth = header_value(r, "Proxy-Authorization");
    Bytes raw;
    // Only decoded NTLM tokens longer than 12 bytes with type 3 are kept, in the order the proxy
    // recorded them.
    if (auth.rfind("NTLM ", 0) == 0 && base64_decode(auth.substr(5), raw) && raw.size() > 12 && raw[8] == 3)
      out.push_back(raw);
  }
  return out;
}

std::string utf16_field(const Bytes& m, std::size_t at) {
  // Reads the field's 16-bit length and the low 16 bits of its offset.
  const std::size_t len = m[at] | (m[at + 1] << 8);
  const std::size_t off = m[at + 4] | (m[at + 5] << 8);
  std::string out;
  // Keeps the low byte of each UTF-16LE unit, which is enough for the ASCII names checked here;
  // reading stops at the message end.
  for (std::size_t i = off; i + 1 < off + len && i + 1 < m.size(); i += 2) out += static_cast<char>(m[i]);
  return out;
}

}  // namespace

TEST_F(ProxyClient, OpenProxySeesNoCredentials) {
  // The proxy opens the tunnel on the first CONNECT, so no Proxy-Authorization header should be
  // sent.
  ScriptedProxy p([&p](Conn& c, int) {
    p.record(c.read_request());
    c.write(kOk);
    c.echo();
  });
  ASSERT_EQ(connect_through(p.port(), "alice", "secret-pw"), 0);
  expect_tunnel();
  ASSERT_EQ(p.requests().size(), 1u);
  const std::string r = p.requests()[0];
  EXPECT_EQ(r,
            "CONNECT gw.example:443 HTTP/1.1\r\nHost: gw.example:443\r\nContent-Length: 0\r\n"
            "Proxy-Connection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(g_answer.asked, 0);
}

// Credentials of 256 + 256 characters travel whole; the callback is not
// asked while stored ones are there.
TEST_F(ProxyClient, BasicLongCredentialsAreNotCut) {
  // The last password character differs, so a password cut at 255 characters would fail the header
  // comparison.
  const std::string user(256, 'u'), pw = std::string(255, 'p') + "Z";
  ScriptedProxy p([&p](Conn& c, int) {
    const std::string req = c.read_request();
    p.record(req);
    if (header_value(req, "Proxy-Authorization").empty()) {
      c.write(r407("Proxy-Authenticate: Basic realm=\"x\"\r\n"));
      return;
    }
    c.write(kOk);
    c.echo();
  });
  ASSERT_EQ(connect_through(p.port(), user.c_str(), pw.c_str()), 0);
  expect_tunnel();
  // Two requests: the bare CONNECT, then one carrying the stored Basic credentials.
  ASSERT_EQ(p.requests().size(), 2u);
  EXPECT_EQ(header_value(p.requests()[1], "Proxy-Authorization"), "Basic " + base64_encode(user + ":" + pw));
  EXPECT_EQ(g_answer.asked, 0);
  EXPECT_FALSE(logged(pw));
  EXPECT_FALSE(logged(base64_encode(user + ":" + pw)));
}

// Stored credentials refused: the application is asked once, its answer is
// tried, a second refusal ends with 82.
TEST_F(ProxyClient, BasicRefusedAsksOnceThenFails) {
  g_answer.user = "bob";
  g_answer.password = "answer-pw";
  // Every request is refused with a Basic challenge.
  ScriptedProxy p([&p](Conn& c, int) {
    p.record(c.read_request());
    c.write(r407("Proxy-Authenticate: Basic realm=\"x\"\r\n"));
  });
  // ERR_PROXY_AUTH is the 82 named in the comment above.
  EXPECT_EQ(connect_through(p.port(), "alice", "stored-pw"), ERR_PROXY_AUTH);
  const auto reqs = p.requests();
  // The bare CONNECT, the stored credentials, then the application's answer; no further attempt.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(header_value(reqs[1], "Proxy-Authorization"), "Basic " + base64_encode("alice:stored-pw"));
  EXPECT_EQ(header_value(reqs[2], "Proxy-Authorization"), "Basic " + base64_encode("bob:answer-pw"));
  EXPECT_EQ(g_answer.asked, 1);
  // The prompt receives kind 2 and the proxy's host:port.
  EXPECT_EQ(g_answer.input, "2|127.0.0.1:" + std::to_string(p.port()));
  EXPECT_EQ(sess->tls_socket.get(), -1);
  EXPECT_FALSE(logged("answer-pw"));
  EXPECT_FALSE(logged("stored-pw"));
}

// No stored password and no answer from the application: 82, one CONNECT.
TEST_F(ProxyClient, UnansweredPromptEndsWith82) {
  // The callback returns 1, so there is nothing to retry with.
  g_answer.answer = false;
  ScriptedProxy p([&p](Conn& c, int) {
    p.record(c.read_request());
    c.write(r407("Proxy-Authenticate: Basic realm=\"x\"\r\n"));
  });
  EXPECT_EQ(connect_through(p.port(), "", ""), ERR_PROXY_AUTH);
  // With no stored password the prompt comes straight after the first 407, and its refusal ends
  // the exchange.
  EXPECT_EQ(p.requests().size(), 1u);
  EXPECT_EQ(g_answer.asked, 1);
}

TEST_F(ProxyClient, NegotiateThenNtlmSelectsNtlm) {
  ScriptedProxy* self = nullptr;
  const Bytes ti = {0x02, 0x00, 0x02, 0x00, 'D', 0x00, 0x00, 0x00, 0x00, 0x00};
  ScriptedProxy p(ntlm_proxy(
      self, "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n",
      [&] { return challenge_token(0x00888205, ti); }, 1));
  self = &p;
  ASSERT_EQ(connect_through(p.port(), "alice", "pw", "CORP"), 0);
  expect_tunnel();
  const auto reqs = p.requests();
  // Bare CONNECT, NEGOTIATE, AUTHENTICATE, accepted on the first type-3.
  ASSERT_EQ(reqs.size(), 3u);
  // The type-1 token is the 40-byte NEGOTIATE.
  Bytes t1;
  ASSERT_TRUE(base64_decode(header_value(reqs[1], "Proxy-Authorization").substr(5), t1));
  EXPECT_EQ(t1, velmora::ntlm::negotiate_message());
  const auto t3 = type3_messages(p);
  ASSERT_EQ(t3.size(), 1u);
  const Bytes& m = t3[0];
  // The same flags as AuthenticateLayout's extended-session-security case.
  EXPECT_EQ(m[60] | (m[61] << 8) | (m[62] << 16) | (m[63] << 24), 0x02080205);
  EXPECT_EQ(utf16_field(m, 28), "CORP");
  EXPECT_EQ(utf16_field(m, 36), "alice");
  // NTLMv1 with extended session security: the client challenge in LM.
  EXPECT_EQ(m[12], 24);
  EXPECT_EQ(m[20], 24);
}

TEST_F(ProxyClient, UnknownSchemesOnlyGive1) {
  ScriptedProxy p([&p](Conn& c, int) {
    p.record(c.read_request());
    // Neither offered scheme is supported.
    c.write(r407("Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Digest realm=\"x\"\r\n"));
  });
  // No usable scheme returns 1, not ERR_PROXY_AUTH, and no second request.
  EXPECT_EQ(connect_through(p.port(), "alice", "pw"), 1);
  EXPECT_EQ(p.requests().size(), 1u);
}

// Wrong NTLM credentials: v1 and v2 with the stored ones, then v1 and v2
// with the answer; four authenticating connections, then 82.
TEST_F(ProxyClient, NtlmWrongCredentialsFourAttempts) {
  g_answer.user = "bob";
  g_answer.password = "answer-pw";
  g_answer.domain = "HOME";
  ScriptedProxy* self = nullptr;
  ScriptedProxy p(ntlm_proxy(
      self, "Proxy-Authenticate: NTLM\r\n",
      [] {
        // A challenge whose target information is only four zero bytes.
        return challenge_token(0x00000205, {0x00, 0x00, 0x00, 0x00});
      },
      0));
  self = &p;
  EXPECT_EQ(connect_through(p.port(), "alice", "stored-pw", "CORP"), ERR_PROXY_AUTH);
  // Each refused type-3 closes its connection, so every attempt needs a new one.
  EXPECT_EQ(p.connections(), 5);  // the bare CONNECT, then four attempts
  const auto t3 = type3_messages(p);
  ASSERT_EQ(t3.size(), 4u);
  const char* users[] = {"alice", "alice", "bob", "bob"};
  const bool v2[] = {false, true, false, true};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(utf16_field(t3[i], 36), users[i]) << i;
    // An NT response longer than 24 bytes marks NTLMv2; each credential set is tried with v1, then
    // v2.
    EXPECT_EQ(t3[i][20] > 24, v2[i]) << i;
  }
  EXPECT_EQ(g_answer.asked, 1);
  EXPECT_FALSE(logged("stored-pw"));
  EXPECT_FALSE(logged("answer-pw"));
}

// Hostile CHALLENGE messages end with 82 before any AUTHENTICATE is sent.
TEST_F(ProxyClient, MalformedChallengesFailCleanly) {
  // 64 bytes of target information, which the low-byte length field can carry.
  const Bytes ti(64, 0x41);
  struct Case {
    const char* what;
    std::string token;
  } cases[] = {
      {"target info past the end", challenge_token(0x00800205, ti, 48 + 4096)},
      {"target info offset near 2^32", challenge_token(0x00800205, ti, 0xFFFFFFF0u)},
      {"short message", base64_encode(Bytes{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0})},
      {"wrong signature", base64_encode(Bytes(48, 'A'))},
      {"not base64", "!!!!"},
      {"empty token", ""},
  };
  for (const auto& c : cases) {
    ScriptedProxy* self = nullptr;
    const std::string token = c.token;
    // Each case gets its own proxy, which answers every NEGOTIATE with the hostile token.
    ScriptedProxy p(ntlm_proxy(
        self, "Proxy-Authenticate: NTLM\r\n", [token] { return token; }, 1));
    self = &p;
    EXPECT_EQ(connect_through(p.port(), "alice", "pw"), ERR_PROXY_AUTH) << c.what;
    // The client must stop before sending any AUTHENTICATE and leave the session without a socket.
    EXPECT_TRUE(type3_messages(p).empty()) << c.what;
    EXPECT_EQ(sess->tls_socket.get(), -1) << c.what;
  }
}

// A 407 whose body is far larger than the reply buffer is read to its end
// and its status still counts; a proxy that closes mid-exchange ends with 82.
TEST_F(ProxyClient, HugeBodyAndClosingProxy) {
  const std::string body(100000, 'b');
  // The 407 body is 100000 bytes; the following request must still get the 200.
  ScriptedProxy p([&p, body](Conn& c, int) {
    const std::string req = c.read_request();
    p.record(req);
    if (header_value(req, "Proxy-Authorization").empty()) {
      c.write(r407("Proxy-Authenticate: Basic realm=\"x\"\r\n", body));
      return;
    }
    c.write(kOk);
    c.echo();
  });
  ASSERT_EQ(connect_through(p.port(), "alice", "pw"), 0);
  expect_tunnel();

  // After the bare CONNECT gets its NTLM challenge, the NEGOTIATE gets no reply: the script
  // returns and the connection closes.
  ScriptedProxy closing([&closing](Conn& c, int) {
    const std::string req = c.read_request();
    closing.record(req);
    if (header_value(req, "Proxy-Authorization").empty()) c.write(r407("Proxy-Authenticate: NTLM\r\n"));
    // type-1: closed without an answer
  });
  EXPECT_EQ(connect_through(closing.port(), "alice", "pw"), ERR_PROXY_AUTH);
  EXPECT_EQ(sess->tls_socket.get(), -1);

  // A 403 is neither success nor an auth challenge, and also ends with ERR_PROXY_AUTH.
  ScriptedProxy other([](Conn& c, int) {
    c.read_request();
    c.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  EXPECT_EQ(connect_through(other.port(), "alice", "pw"), ERR_PROXY_AUTH);
}

// A name that does not resolve is kept; the connect resolves it again and
// fails without connecting anywhere (0.0.0.0 included).
TEST_F(ProxyClient, UnresolvableProxyNeverConnects) {
  ScriptedProxy any([](Conn& c, int) { c.write(kOk); }, true);
  // The resolver seam fails every name.
  velmora::seams().http.resolver = [](const std::string&, std::vector<sockaddr_storage>&) { return EAI_NONAME; };
  // The set call returns 1 but keeps the settings: get_outside_proxy below still reports kind 1
  // and the port.
  EXPECT_EQ(varlo_vpn_set_outside_proxy(1, "proxy.invalid", any.port(), "u", "p", nullptr), 1);
  // addr starts at 1 so the 0 written back for an unresolved name is visible.
  std::uint32_t addr = 1;
  std::uint16_t port = 0;
  EXPECT_EQ(get_outside_proxy(&addr, &port), 1);
  EXPECT_EQ(addr, 0u);
  EXPECT_EQ(port, any.port());
  l3vpn_session s;
  // proxy_connect resolves again, fails with ERR_UNKNOWN_HOST, and never connects to the proxy.
  EXPECT_EQ(proxy_connect(s, "gw.example", 443), ERR_UNKNOWN_HOST);
  EXPECT_EQ(s.tls_socket.get(), -1);
  EXPECT_EQ(any.connections(), 0);

  // Once the name resolves, the same settings connect.
  velmora::seams().http.resolver = [](const std::string&, std::vector<sockaddr_storage>& out) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.push_back(ss);
    return 0;
  };
  EXPECT_EQ(proxy_connect(s, "gw.example", 443), 0);
  EXPECT_EQ(any.connections(), 1);
  // A null port pointer is accepted; the stored address now holds the resolved loopback.
  EXPECT_EQ(get_outside_proxy(&addr, nullptr), 1);
  EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
}

TEST_F(ProxyClient, SettingsTable) {
  struct Case {
    int enabled;
    const char* host;
    int port;
    int rc;
    int kind;
  } cases[] = {
      {1, "127.0.0.1", 3128, 0, 1}, {1, "", 3128, 0, 0},          {1, nullptr, 3128, 0, 0},
      {1, "127.0.0.1", 0, 0, 0},    {0, "127.0.0.1", 3128, 0, 0}, {2, "127.0.0.1", 3128, 1, 2},
  };
  // Rows run one after another on the same settings, each overwriting the last; kind 1 needs
  // enabled 1, a non-empty host and a non-zero port.
  for (const auto& c : cases) {
    EXPECT_EQ(varlo_vpn_set_outside_proxy(c.enabled, c.host, c.port, "u", "p", "d"), c.rc);
    std::uint32_t a = 0;
    std::uint16_t port = 0;
    EXPECT_EQ(get_outside_proxy(&a, &port), c.kind);
    // For kind 1 the host is resolved and the port passed through.
    if (c.kind == 1) {
      EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(ProxyText, StatusCodes) {
  struct Case {
    std::string reply;
    int code;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n", 407},
      {"HTTP/1.1   502", 502},
      {"HTTP/1.1 ", -1},
      {"HTTP/1.", -1},
      {"HTTP/1.1", -1},
      {"", -1},
      {"HTTP/2 200 OK\r\n", -1},
      {"HTTP/1.1 abc\r\n", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(http_status_code(c.reply), c.code) << c.reply;
}

TEST(ProxyText, ProxyAuthenticateTable) {
  struct Case {
    std::string head;
    bool want_token;
    int rc, scheme;
    std::string token;
  } cases[] = {
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n\r\n", false, 0, 2, ""},
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate\r\n\r\n", false, 1, 0, ""},
      {"HTTP/1.1 407 x\r\nproxy-authenticate:   basic realm=\"a\"\r\nProxy-Authenticate: NTLM\r\n\r\n", false, 0,
       1, ""},
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"a\"\r\nProxy-Authenticate: NTLM TlRM\r\n\r\n", true, 0,
       2, "TlRM"},
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\n\r\n", true, 1, 0, ""},
      {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM TlRM\r\n", true, 1, 0, ""},  // no end of head
      {"HTTP/1.1 407 x\r\nContent-Length: 40\r\n\r\nProxy-Authenticate: NTLM\r\n\r\n", false, 1, 0, ""},
  };
  for (const auto& c : cases) {
    // scheme and token start as -1 and "junk" so every row, failures included, shows both being
    // written.
    int scheme = -1;
    std::string token = "junk";
    EXPECT_EQ(parse_proxy_authenticate(c.head, c.want_token, scheme, token), c.rc) << c.head;
    EXPECT_EQ(scheme, c.scheme) << c.head;
    EXPECT_EQ(token, c.token) << c.head;
  }
}

TEST(ProxyText, Base64AndRequest) {
  struct Case {
    std::string plain, coded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"user:pw", "dXNlcjpwdw=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.coded);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(base64_decode(c.coded, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.plain);
  }
  // Short padding, padding in the middle, bad characters and data after padding are refused, and
  // the output is cleared.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!", "=Zm9", "Zg==Zg=="}) {
    std::vector<std::uint8_t> out{1};
    EXPECT_FALSE(base64_decode(bad, out)) << bad;
    EXPECT_TRUE(out.empty()) << bad;
  }
  // CR and LF are removed from the host and the credentials, so neither can start a new header
  // line.
  EXPECT_EQ(connect_request("gw\r\nX-Evil: 1", 443, "Basic", "abc\r\n"),
            "CONNECT gwX-Evil: 1:443 HTTP/1.1\r\nHost: gwX-Evil: 1:443\r\nContent-Length: 0\r\n"
            "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic abc\r\n\r\n");
}
