// The HTTPS client against real TLS servers on loopback: protocol fall-back,
// client certificates, server verification, response reading limits, the
// address race and stopping.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "http/common.h"
#include "log.h"
#include "session/seams.h"
#include "text_util.h"
#include "tls_peer.h"
#include "tunwarden_proc.h"

using namespace testtls;
using velmora::copy_field;

namespace {

// One set of keys and certificates shared by every test in the process.
const Pki& pki() { return shared_pki(); }

// Only host and port are set; port 0 is used where no connection is made.
std::unique_ptr<l3vpn_session> session_for(int port, const char* host = "127.0.0.1") {
  auto s = std::make_unique<l3vpn_session>();
  copy_field(s->host, host);
  s->port = port;
  return s;
}

// Sets the gateway address first; a failure there is returned without any TLS connect.
int connect_session(l3vpn_session& s) {
  int rc = set_host_ip(s, 0);
  if (rc) return rc;
  return connect_to_server(s);
}

// After a connect: the connection and its socket in the session when it
// succeeded, nothing of them when it failed.
void expect_held_only_on_success(const l3vpn_session& s, int rc, const std::string& what) {
  if (rc == 0) {
    EXPECT_NE(s.ssl, nullptr) << what;
    EXPECT_NE(s.ctx, nullptr) << what;
    EXPECT_GE(s.tls_socket.get(), 0) << what;
  } else {
    EXPECT_EQ(s.ssl, nullptr) << what;
    EXPECT_EQ(s.ctx, nullptr) << what;
    EXPECT_EQ(s.tls_socket.get(), -1) << what;
  }
}

// Seams hold the timeouts, waits and resolver. Resetting them before and after each test keeps one
// test's settings out of the next.
struct Fixture : ::testing::Test {
  void SetUp() override { velmora::reset_seams(); }
  void TearDown() override { velmora::reset_seams(); }
};

using HttpsClient = Fixture;

// Answers each request with the next canned reply.
Script replies(std::vector<std::string> rs, bool bytewise = false) {
  // Each canned reply answers one request, and an empty read means the client closed, which ends
  // the script. The last read keeps the server's side open until the client closes, so a reply is
  // never followed by an early close.
  return [rs, bytewise](Conn& c) {
    for (const auto& r : rs) {
      if (c.read_request().empty()) return;
      if (bytewise) c.write_bytewise(r);
      else c.write(r);
    }
    c.read_request();  // until the client closes
  };
}

}  // namespace

TEST_F(HttpsClient, FallsBackToTls10AndReadsPages) {
  // The server accepts only TLS 1.0, so the connect succeeds only through the fall-back.
  Server srv(pki(), {.version = TLS1_VERSION}, replies({http_ok("hello")}));
  auto s = session_for(srv.port());
  ASSERT_EQ(connect_session(*s), 0);
  EXPECT_EQ(SSL_version(s->ssl), TLS1_VERSION);
  std::string page;
  ASSERT_EQ(download_page(*s, "/x", page), 0);
  EXPECT_NE(page.find("\r\n\r\nhello"), std::string::npos);
  // After close_connection the session holds no TLS object and its socket is -1.
  close_connection(*s);
  EXPECT_EQ(s->ssl, nullptr);
  EXPECT_EQ(s->tls_socket.get(), -1);
}

TEST_F(HttpsClient, Tls12FirstAndThreeAttemptsOnReset) {
  {
    Server srv(pki(), {}, replies({}));
    auto s = session_for(srv.port());
    ASSERT_EQ(connect_session(*s), 0);
    // The default server: TLS 1.2 on the first try, and one connection.
    EXPECT_EQ(SSL_version(s->ssl), TLS1_2_VERSION);
    EXPECT_TRUE(eventually([&] { return srv.connections() == 1; }));
    close_connection(*s);
  }
  // Every handshake is reset, so each attempt fails and the client gives up with ERR_SSL_CONNECT.
  Server srv(pki(), {.reset_handshake = true}, replies({}));
  auto s = session_for(srv.port());
  EXPECT_EQ(connect_session(*s), ERR_SSL_CONNECT);
  EXPECT_TRUE(eventually([&] { return srv.connections() == 3; }));  // TLS 1.2 once, TLS 1.0 twice
  EXPECT_EQ(s->error, ERR_SSL_CONNECT);
  expect_held_only_on_success(*s, ERR_SSL_CONNECT, "reset");
}

TEST_F(HttpsClient, TeardownOfTheConnection) {
  // The end of the tunnel's life sends the close notice; a plain close does
  // not. Either way the session holds no TLS object after, and the socket
  // stays its holder's to close.
  struct Case {
    const char* what;
    TlsTeardown how;
    bool notice;
  };
  const Case cases[] = {
      {"at the end of the tunnel", TlsTeardown::notify_peer, true},
      {"quiet", TlsTeardown::quiet, false},
  };
  for (const auto& c : cases) {
    // -1 until the peer's read returns, then the SSL error that read met.
    std::atomic<int> peer_saw{-1};
    Server srv(pki(), {}, [&](Conn& conn) {
      char b[16];
      int n = SSL_read(conn.ssl, b, sizeof b);
      peer_saw = SSL_get_error(conn.ssl, n);
    });
    auto s = session_for(srv.port());
    ASSERT_EQ(connect_session(*s), 0) << c.what;
    const int fd = s->tls_socket.get();
    // The TLS object and context go, but the socket stays open; the test closes it itself, so the
    // peer's read ends in both cases.
    free_tls_bundle(*s, c.how);
    EXPECT_EQ(s->ssl, nullptr) << c.what;
    EXPECT_EQ(s->ctx, nullptr) << c.what;
    EXPECT_EQ(s->tls_socket.get(), fd) << c.what;
    s->tls_socket.close();
    EXPECT_TRUE(eventually([&] { return peer_saw != -1; })) << c.what;
    // Only the close notice gives the peer SSL_ERROR_ZERO_RETURN; after a quiet teardown the peer
    // sees the closed socket as some other error.
    EXPECT_EQ(peer_saw == SSL_ERROR_ZERO_RETURN, c.notice) << c.what << ": " << peer_saw;
    free_tls_bundle(*s, c.how);  // nothing left to free
  }
}

TEST_F(HttpsClient, ResponseReadingEdgeCases) {
  // 100000 bytes, far more than the 8192-byte buffer used below.
  const std::string big(100000, 'b');
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n3\r\n0\r\n\r\n0\r\n\r\n";
  Server srv(pki(), {},
             replies({http_ok(big), http_ok(big), http_ok("after"), chunked,
                      "HTTP/1.1 302 Found\r\nLocation: /a\r\n\r\n", http_ok("split")}));
  auto s = session_for(srv.port());
  ASSERT_EQ(connect_session(*s), 0);
  std::string out;
  ASSERT_EQ(ssl_get_page_auto_malloc(*s, "GET /1 HTTP/1.1\r\n\r\n", out), 0);
  EXPECT_EQ(out.size(), http_ok(big).size());
  // Too big for the caller's buffer: 23, and the connection stays in step.
  std::vector<char> small(8192);
  std::size_t n = 0;
  EXPECT_EQ(ssl_get_page(*s, "GET /2 HTTP/1.1\r\n\r\n", small.data(), small.size(), &n), ERR_BUFFER_TOO_SMALL);
  // Reading "after" on the next request shows the oversized second body was drained and not left
  // in the stream.
  ASSERT_EQ(ssl_get_page(*s, "GET /3 HTTP/1.1\r\n\r\n", small.data(), small.size(), &n), 0);
  EXPECT_EQ(std::string(small.data(), n), http_ok("after"));
  // A chunked body is read to its last chunk, raw.
  ASSERT_EQ(ssl_get_page_auto_malloc(*s, "GET /4 HTTP/1.1\r\n\r\n", out), 0);
  EXPECT_EQ(out, chunked);
  // Without a length the response ends with its head.
  ASSERT_EQ(ssl_get_page_auto_malloc(*s, "GET /5 HTTP/1.1\r\n\r\n", out), 0);
  EXPECT_EQ(out, "HTTP/1.1 302 Found\r\nLocation: /a\r\n\r\n");
  close_connection(*s);

  // The same response as 1-byte TLS records parses the same.
  Server slow(pki(), {}, replies({http_ok("split body")}, true));
  s = session_for(slow.port());
  ASSERT_EQ(connect_session(*s), 0);
  ASSERT_EQ(ssl_get_page_auto_malloc(*s, "GET / HTTP/1.1\r\n\r\n", out), 0);
  EXPECT_EQ(out, http_ok("split body"));
  close_connection(*s);
}

TEST_F(HttpsClient, BadResponsesGiveErrors) {
  struct Case {
    const char* what;
    std::string reply;
    // With close_after the server closes right after its reply, so the client meets the end of the
    // stream. Otherwise the server keeps waiting, so the error can only come from framing.
    bool close_after;
    int want;
  };
  const Case cases[] = {
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\nabc", false, ERR_SSL_READ},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, ERR_SSL_READ},
      {"length too large", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", false, ERR_SSL_READ},
      {"head without end", "HTTP/1.1 200 OK\r\n" + std::string(80000, 'x'), false, ERR_SSL_READ},
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true, ERR_SOCKET_CLOSE},
      {"closed without answer", "", true, ERR_SOCKET_CLOSE},
  };
  for (const auto& c : cases) {
    Server srv(pki(), {}, [&c](Conn& conn) {
      if (conn.read_request().empty()) return;
      if (!c.reply.empty()) conn.write(c.reply);
      if (!c.close_after) conn.read_request();
    });
    auto s = session_for(srv.port());
    ASSERT_EQ(connect_session(*s), 0) << c.what;
    std::string out;
    EXPECT_EQ(ssl_get_page_auto_malloc(*s, "GET / HTTP/1.1\r\n\r\n", out), c.want) << c.what;
    // On every error the output string stays empty.
    EXPECT_TRUE(out.empty()) << c.what;
    close_connection(*s);
  }
}

TEST_F(HttpsClient, StallingGatewayEndsByStopOrTimeout) {
  Server srv(pki(), {}, [](Conn& c) {
    c.read_request();
    // Announces 10 body bytes, sends 2, then waits, so the client's read blocks.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    c.read_request();  // stalls until the client goes
  });
  auto s = session_for(srv.port());
  ASSERT_EQ(connect_session(*s), 0);
  auto t0 = std::chrono::steady_clock::now();
  // Raises the stop flag after 300 ms. The request must then end with ERR_INTERRUPTED in well
  // under 1800 ms.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s->manually_stop = 1;
  });
  std::string out;
  EXPECT_EQ(ssl_get_page_auto_malloc(*s, "GET / HTTP/1.1\r\n\r\n", out), ERR_INTERRUPTED);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1800));
  close_connection(*s);

  // Without a stop, a 300 ms read timeout ends the same stall with ERR_SSL_READ.
  velmora::seams().http.read_timeout_ms = 300;
  s = session_for(srv.port());
  ASSERT_EQ(connect_session(*s), 0);
  EXPECT_EQ(ssl_get_page_auto_malloc(*s, "GET / HTTP/1.1\r\n\r\n", out), ERR_SSL_READ);
  close_connection(*s);
}

TEST_F(HttpsClient, ClientCertificatesOfEachForm) {
  const Pki& k = pki();
  struct Case {
    const char* what;
    std::string path;
    const char* password;
    int load_rc;
  };
  // A path is either a PKCS#12 file on its own or "certificate|key", and the password opens the
  // .p12 or the encrypted key. A missing key file fails with ERR_INVALID_PARAM and a PEM file read
  // as PKCS#12 fails with ERR_CERT_READ; those cases skip connecting.
  const Case cases[] = {
      {"pkcs12 without password", k.path("client_nopass.p12"), "", 0},
      {"pkcs12 with stored password", k.path("client_pass.p12"), "secret", 0},
      {"pem pair", k.path("client.pem") + "|" + k.path("client.key"), "", 0},
      {"pem pair, encrypted key", k.path("client.pem") + "|" + k.path("client_enc.key"), "keypass", 0},
      {"der pair", k.path("client.der") + "|" + k.path("client_der.key"), "", 0},
      {"missing key file", k.path("client.pem") + "|" + k.path("nope.key"), "", ERR_INVALID_PARAM},
      {"pem is not pkcs12", k.path("client.pem"), "", ERR_CERT_READ},
  };
  Server srv(pki(), {.client_cert = ServerOptions::REQUIRE_CERT}, replies({}));
  // Cumulative across cases, since the one server counts every certificate it has received.
  int expected_certs = 0;
  for (const auto& c : cases) {
    auto s = session_for(srv.port());
    copy_field(s->cert_path, c.path);
    copy_field(s->cert_password, c.password);
    ASSERT_EQ(load_client_certificate(*s), c.load_rc) << c.what;
    if (c.load_rc != 0) continue;
    // Two connections, as a reconnect makes: the certificate is presented
    // on both.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(connect_session(*s), 0) << c.what;
      close_connection(*s);
      expected_certs++;
    }
    EXPECT_TRUE(eventually([&] { return srv.peer_certs() == expected_certs; })) << c.what;
    free_client_certificate(*s);
  }
  // Asked for a certificate and none given: the certificate error, and no
  // pointless protocol fall-back.
  int before = srv.connections();
  auto s = session_for(srv.port());
  EXPECT_EQ(connect_session(*s), ERR_CLIENT_CERT_REQUIRED);
  EXPECT_TRUE(eventually([&] { return srv.connections() - before == 1; }));
}

TEST_F(HttpsClient, Pkcs12FromMemoryDropsRootFromChain) {
  // PKCS#12 holding the client key and certificate with the CA as its only extra certificate, and
  // an empty password.
  std::string blob = p12_of(pki().client_key.get(), pki().client.get(), pki().ca.get(), "");
  auto s = session_for(0);
  s->cert_data = reinterpret_cast<unsigned char*>(blob.data());
  s->cert_data_size = static_cast<uint32_t>(blob.size());
  ASSERT_EQ(load_client_certificate(*s), 0);
  EXPECT_NE(s->client_cert, nullptr);
  EXPECT_EQ(s->client_chain, nullptr);  // the only member was the root
  free_client_certificate(*s);
  // cert_data pointed into blob's storage and is cleared before blob goes away.
  s->cert_data = nullptr;
}

TEST_F(HttpsClient, CertificateRequestWithOrWithoutACertificate) {
  // Only a request that finds no certificate attached marks the connection:
  // that mark alone makes a logged-in session connect again with the marker
  // hello, and turns a failed handshake into the certificate error.
  struct Case {
    const char* what;
    bool with_cert;
    decltype(ServerOptions::client_cert) mode;
    bool logged_in;
    int want;
    // What the server must count: connections accepted, hellos carrying the marker, and client
    // certificates received.
    int connections, ffff, peer_certs;
  };
  // E.g. logged in with none attached: the first connection meets a certificate request with
  // nothing to send, so a second connection with the marker hello follows, giving 2 connections
  // and 1 marker hello. A refused certificate fails the handshake, and the fall-back makes 3
  // connections.
  const Case cases[] = {
      {"logged in, certificate attached: sent, no marker hello", true, ServerOptions::ASK_CERT, true, 0, 1, 0, 1},
      {"logged in, none attached: again with the marker hello", false, ServerOptions::ASK_CERT, true, 0, 2, 1, 0},
      {"not logged in, none attached: on without one", false, ServerOptions::ASK_CERT, false, 0, 1, 0, 0},
      {"certificate refused: a handshake failure, so the protocol fall-back", true, ServerOptions::REFUSE_CERT,
       false, ERR_SSL_CONNECT, 3, 0, 0},
      {"logged in, certificate refused: no marker hello either", true, ServerOptions::REFUSE_CERT, true,
       ERR_SSL_CONNECT, 3, 0, 0},
      {"logged in, none attached, one required: the certificate error after the marker hello", false,
       ServerOptions::REQUIRE_CERT, true, ERR_CLIENT_CERT_REQUIRED, 2, 1, 0},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, so its counters start at zero.
    Server srv(pki(), {.client_cert = c.mode}, replies({}));
    auto s = session_for(srv.port());
    if (c.with_cert) {
      copy_field(s->cert_path, pki().path("client_nopass.p12"));
      ASSERT_EQ(load_client_certificate(*s), 0) << c.what;
    }
    if (c.logged_in) {
      s->flags = VPN_FLAG_LOGGED_IN;
      copy_field(s->cookie, "VOsession=x");  // too short to fetch the welcome script
    }
    EXPECT_EQ(connect_session(*s), c.want) << c.what;
    expect_held_only_on_success(*s, c.want, c.what);
    EXPECT_TRUE(eventually([&] { return srv.connections() == c.connections; }))
        << c.what << ": " << srv.connections() << " connections";
    EXPECT_EQ(srv.ffff_hellos(), c.ffff) << c.what;
    // The server counts a certificate once its side of the handshake ends.
    EXPECT_TRUE(eventually([&] { return srv.peer_certs() == c.peer_certs; })) << c.what;
    close_connection(*s);
    free_client_certificate(*s);
  }
}

TEST_F(HttpsClient, ChainWithAnIntermediateOnEveryConnection) {
  // A client certificate issued by an intermediate: the gateway can verify
  // it only when the intermediate comes with it.
  const Pki& k = pki();
  Key inter_key = make_key();
  Cert inter = make_cert(inter_key.get(), "Test Intermediate", k.ca.get(), k.ca_key.get(), true, nullptr, 10);
  Key leaf_key = make_key();
  Cert leaf =
      make_cert(leaf_key.get(), "client of the intermediate", inter.get(), inter_key.get(), false, nullptr, 11);
  // The leaf with the intermediate and the root as extras, and no password.
  std::string blob = p12_of(leaf_key.get(), leaf.get(), {inter.get(), k.ca.get()}, "");
  // The server verifies the client's chain, so the intermediate has to arrive with the leaf.
  Server srv(k, {.client_cert = ServerOptions::REQUIRE_CERT, .verify_client = true}, replies({}));

  auto s = session_for(srv.port());
  s->cert_data = reinterpret_cast<unsigned char*>(blob.data());
  s->cert_data_size = static_cast<uint32_t>(blob.size());
  ASSERT_EQ(load_client_certificate(*s), 0);
  ASSERT_NE(s->client_chain, nullptr);
  ASSERT_EQ(sk_X509_num(s->client_chain), 1);  // the root dropped, the intermediate kept
  // A first connection and two reconnects present the same chain; the
  // session still owns it afterwards.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(connect_session(*s), 0) << "round " << round;
    close_connection(*s);
  }
  // One certificate for each connection: 3 after three rounds.
  EXPECT_TRUE(eventually([&] { return srv.peer_certs() == 3; }));
  // The chain still has its one member after the rounds, so connecting did not use it up.
  ASSERT_EQ(sk_X509_num(s->client_chain), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(s->client_chain, 0), inter.get()), 0);
  free_client_certificate(*s);
  s->cert_data = nullptr;
  s->cert_data_size = 0;

  // The same certificate without its intermediate is refused.
  write_file(k.path("via_intermediate.pem"), pem_of(leaf.get()));
  write_file(k.path("via_intermediate.key"), pem_of(leaf_key.get()));
  s = session_for(srv.port());
  copy_field(s->cert_path, k.path("via_intermediate.pem") + "|" + k.path("via_intermediate.key"));
  // The PEM pair loads; only the handshake fails later.
  ASSERT_EQ(load_client_certificate(*s), 0);
  EXPECT_EQ(connect_session(*s), ERR_SSL_CONNECT);
  // Still 3: the refused attempt added no certificate.
  EXPECT_EQ(srv.peer_certs(), 3);
  free_client_certificate(*s);
}

namespace {
// Number of sock_connect entries seen in the log since the last reset.
std::atomic<int> g_connects{0};
void count_connects(int, const char* line) {
  // Log callback that counts the lines marking an entry into sock_connect.
  if (std::strstr(line, "sock_connect enter with seconds:")) ++g_connects;
}
}  // namespace

TEST_F(HttpsClient, StopDuringAConnectEndsItWithNoOtherConnect) {
  // A peer that never answers: its accept queue (backlog 0) is kept full,
  // so further SYNs are dropped and a connect waits.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  // Takes the backlog's only slot, so the connects below stay pending until they are stopped.
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  struct Case {
    const char* what;
    uint32_t server_type;
    std::function<int(l3vpn_session&)> run;
  };
  const Case cases[] = {
      {"connect without a time-out", 2, [](l3vpn_session& s) { return sock_connect(s, 0); }},
      {"dummy device (never timed)", 4, [](l3vpn_session& s) { return sock_connect(s, 15); }},
      {"the TLS connect: no retry and no fall-back", 2, [](l3vpn_session& s) { return connect_to_server(s); }},
  };
  // Installed for all cases and removed after them, so connect attempts are counted through the
  // log.
  log_set_line_callback(count_connects);
  for (const auto& c : cases) {
    auto s = session_for(ntohs(a.sin_port));
    ASSERT_EQ(set_host_ip(*s, 0), 0);
    s->server_type = c.server_type;
    g_connects = 0;
    auto t0 = std::chrono::steady_clock::now();
    // Stop after 300 ms; the call must end well before 1800 ms.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      s->manually_stop = 1;
    });
    EXPECT_EQ(c.run(*s), ERR_INTERRUPTED) << c.what;
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1800)) << c.what;
    // Exactly one connect: a stop ends the attempt with no retry and no fall-back connect.
    EXPECT_EQ(g_connects.load(), 1) << c.what;
    // No socket is kept after an interrupted connect.
    EXPECT_EQ(s->tls_socket.get(), -1) << c.what;
  }
  log_set_line_callback(nullptr);
  close(filler);
  close(lfd);
}

TEST_F(HttpsClient, ServerVerificationWithCaPath) {
  Server srv(pki(), {}, replies({}));
  struct Case {
    const char* what;
    std::string ca;
    const char* host;
    const char* domain;
    int want;
  };
  // An empty domain makes the check use the address, while "localhost" checks the name. A CA of
  // another root gives ERR_SERVER_CERT_UNTRUSTED, a name the certificate lacks gives
  // ERR_SERVER_CERT_INVALID, and a missing CA file gives ERR_NO_MEMORY; every error leaves nothing
  // held.
  const Case cases[] = {
      {"right ca, address in certificate", pki().path("ca.pem"), "127.0.0.1", "", 0},
      {"right ca, name in certificate", pki().path("ca.pem"), "127.0.0.1", "localhost", 0},
      {"other ca", pki().path("other_ca.pem"), "127.0.0.1", "", ERR_SERVER_CERT_UNTRUSTED},
      {"name mismatch", pki().path("ca.pem"), "127.0.0.1", "gw.invalid", ERR_SERVER_CERT_INVALID},
      {"ca file missing", pki().path("missing.pem"), "127.0.0.1", "", ERR_NO_MEMORY},
  };
  for (const auto& c : cases) {
    auto s = session_for(srv.port(), c.host);
    s->flags = VPN_FLAG_VERIFY_SERVER;
    copy_field(s->ca_path, c.ca);
    copy_field(s->domain, c.domain);
    EXPECT_EQ(connect_session(*s), c.want) << c.what;
    expect_held_only_on_success(*s, c.want, c.what);
    close_connection(*s);
  }
  // Without the flag nothing is checked.
  auto s = session_for(srv.port());
  copy_field(s->ca_path, pki().path("other_ca.pem"));
  EXPECT_EQ(connect_session(*s), 0);
  close_connection(*s);
}

TEST_F(HttpsClient, MarkerHelloBeforeHandshake) {
  Server srv(pki(), {}, replies({}));
  auto s = session_for(srv.port());
  copy_field(s->cookie, "VOsession=abc+def_ghi");
  // The welcome script fetch after the handshake answers nothing useful;
  // the cookie's form alone asks for the marker hello.
  velmora::seams().http.read_timeout_ms = 500;
  ASSERT_EQ(connect_session(*s), 0);
  EXPECT_GE(srv.ffff_hellos(), 1);
  close_connection(*s);
}

TEST_F(HttpsClient, AddressRace) {
  Server srv(pki(), {}, replies({}));
  // A sockaddr_storage holding an IPv4 address with port 0; the gateway port is the session's, as
  // the port check below shows.
  auto addr = [](const char* a) {
    sockaddr_storage ss{};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, a, &in->sin_addr);
    return ss;
  };
  // The unreachable address is routed into a TUN device of this sandbox
  // that nobody reads: its handshake never gets an answer.
  for (const auto& argv :
       std::vector<std::vector<std::string>>{{"/sbin/ip", "tuntap", "add", "dev", "vrace0", "mode", "tun"},
                                             {"/sbin/ip", "link", "set", "vrace0", "up"},
                                             {"/sbin/ip", "route", "add", "198.18.0.1/32", "dev", "vrace0"}})
    ASSERT_EQ(vtest::Run(argv).exit_code(), 0) << argv[1] << ' ' << argv[2];
  // The first address refuses, the second is unreachable, the third works.
  velmora::seams().http.resolver = [&](const std::string&, std::vector<sockaddr_storage>& out) {
    out = {addr("127.0.0.2"), addr("198.18.0.1"), addr("127.0.0.1"), addr("127.0.0.3")};
    return 0;
  };
  // Waits for the race: the third address must win even though the second never answers.
  velmora::seams().http.probe_ms = 2000;
  velmora::seams().http.race_wait_ms = 3000;
  auto s = session_for(srv.port(), "gw.test");
  // A stale IPv6 address; a family of 0 after set_host_ip shows it was cleared once an IPv4
  // address won.
  s->gw_address6.sin6_family = AF_INET6;  // a stale address of the other family
  s->gw_address6.sin6_port = htons(1);
  ASSERT_EQ(set_host_ip(*s, 0), 0);
  // The chosen address is the one that works, not the first listed.
  EXPECT_EQ(gw_address_text(*s), "127.0.0.1");
  EXPECT_EQ(gw_port(*s), static_cast<unsigned>(srv.port()));
  EXPECT_EQ(s->gw_address6.sin6_family, 0);
  ASSERT_EQ(connect_to_server(*s), 0);
  close_connection(*s);

  // No address answers: 16 once every probe ended.
  velmora::seams().http.resolver = [&](const std::string&, std::vector<sockaddr_storage>& out) {
    out = {addr("127.0.0.2"), addr("127.0.0.3")};
    return 0;
  };
  // Shorter waits so this failing case ends quickly; 16 is ERR_SOCKET_CONNECT.
  velmora::seams().http.probe_ms = 300;
  velmora::seams().http.race_wait_ms = 500;
  EXPECT_EQ(set_host_ip(*s, 0), ERR_SOCKET_CONNECT);

  // One IPv6 address only: stored, and the IPv4 address cleared.
  velmora::seams().http.resolver = [&](const std::string&, std::vector<sockaddr_storage>& out) {
    sockaddr_storage ss{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    out = {ss};
    return 0;
  };
  ASSERT_EQ(set_host_ip(*s, 0), 0);
  EXPECT_FALSE(gw_uses_ipv4(*s));
  EXPECT_EQ(gw_address_text(*s), "::1");

  // nullptr goes back to real name resolution, and a .invalid name never resolves, which gives
  // ERR_UNKNOWN_HOST.
  velmora::seams().http.resolver = nullptr;
  s = session_for(443, "no-such-host.invalid");
  EXPECT_EQ(set_host_ip(*s, 0), ERR_UNKNOWN_HOST);
}

TEST_F(HttpsClient, HostHeaderRule) {
  auto s = session_for(8443, "gw.example");
  EXPECT_EQ(host_header(*s), "Host: gw.example:8443");  // no address yet: the configured port
  s->gw_address.sin_family = AF_INET;
  s->gw_address.sin_addr.s_addr = htonl(0x7f000001);
  s->gw_address.sin_port = htons(443);
  // With a resolved address on port 443, the port is left out.
  EXPECT_EQ(host_header(*s), "Host: gw.example");
  copy_field(s->domain, "site\r\nX-Evil: 1");
  // true uses the domain with CR and LF stripped, so the value stays on one header line; false
  // keeps the host.
  EXPECT_EQ(host_header(*s, true), "Host: siteX-Evil: 1");
  EXPECT_EQ(host_header(*s, false), "Host: gw.example");
}

TEST(RequestPrinting, OnlyARootOwnedMarkerThatOthersCannotWriteCounts) {
  // The marker's folder is writable by every user (sticky); this runs in the
  // sandbox's private /var.
  const std::string dir = "/var/log/Velmora";
  const std::string marker = dir + "/EnablePrintRequest";
  const std::string other = dir + "/elsewhere";
  ::mkdir("/var/log", 0755);
  ::mkdir(dir.c_str(), 01777);
  // Writes the text, then sets the exact mode and owner; chown to uid 0 or 1000 needs the test to
  // run with root's rights.
  auto write = [](const std::string& path, const char* text, mode_t mode, uid_t uid) {
    ::unlink(path.c_str());
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    bool printing;
  };
  // Only a regular file owned by root, writable by its owner alone and holding exactly the
  // expected text turns printing on. A trailing line feed, other text, another owner, group or
  // world write access, a symbolic link (even to a good file) or a folder all leave it off.
  const Case cases[] = {
      {"absent", [] {}, false},
      {"root's, 0644, the code", [&] { write(marker, "4417", 0644, 0); }, true},
      {"with a line feed", [&] { write(marker, "4417\n", 0644, 0); }, false},
      {"another code", [&] { write(marker, "4418", 0600, 0); }, false},
      {"a user's", [&] { write(marker, "4417", 0644, 1000); }, false},
      {"root's but anyone may write it", [&] { write(marker, "4417", 0666, 0); }, false},
      {"root's but its group may write it", [&] { write(marker, "4417", 0664, 0); }, false},
      {"a link to a good file",
       [&] {
         write(other, "4417", 0644, 0);
         ASSERT_EQ(::symlink(other.c_str(), marker.c_str()), 0);
       },
       false},
      {"a folder", [&] { ASSERT_EQ(::mkdir(marker.c_str(), 0755), 0); }, false},
  };
  // Both unlink and rmdir run, so the file, link or folder left by the previous case is gone
  // before the next one is made.
  for (const auto& c : cases) {
    ::unlink(marker.c_str());
    ::rmdir(marker.c_str());
    c.make();
    EXPECT_EQ(request_printing_enabled(), c.printing) << c.name;
  }
  ::unlink(marker.c_str());
  ::unlink(other.c_str());
}
