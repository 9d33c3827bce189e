// tunpilot's command line: one table of command lines with their outcome.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "commandline.h"

namespace {

using namespace tunpilot;

// Everything one ParseCommandLine call produces: the outcome, the filled options and settings, and
// the text it printed.
struct Parsed {
  ParseResult result;
  CommandlineOptions opts;
  RunSettings settings;
  std::string out;
};

// Takes args by value so the program name can be prepended. argv points into this vector's
// strings, which live until the call returns, and ends with a null entry as a real argv does.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tunpilot");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  p.result = ParseCommandLine(static_cast<int>(args.size()), argv.data(), p.opts, p.settings, p.out);
  return p;
}

using Check = std::function<void(const Parsed&)>;

// output is matched as a substring, and find of "" always succeeds, so "" checks nothing. check,
// when set, runs extra expectations on the parsed result.
struct Case {
  std::vector<std::string> args;
  Command command;
  int exit_code;
  const char* output;  // expected substring of the output ("" for none)
  Check check;
};

TEST(TunpilotCommandLine, Table) {
  const std::string long_host(256, 'h');
  const std::string max_host(255, 'h');
  const std::string long_user(64, 'u');
  // Limits the cases pin down. A host of 255 characters passes and 256 fails; 64-character user
  // names, passwords and proxy users or passwords fail. -c above INT_MAX saturates while a word
  // other than inf or infinite fails. -i is clamped into 0..3600 (5000 gives 3600, -3 gives 0),
  // and -x beyond 1023 characters is cut rather than refused. A gateway port of 0, above 65535,
  // empty or with trailing letters fails the host parse.
  const Case cases[] = {
      // host strings
      {{"-h", "gw"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) {
         // With no port or path, the port defaults to 443 and the alias stays empty.
         EXPECT_STREQ(p.opts.host, "gw");
         EXPECT_EQ(p.opts.port, 443);
         EXPECT_STREQ(p.opts.alias, "");
       }},
      {{"-h", "gw:0"}, Command::Exit, 1, "parse server host failed!\n", nullptr},
      {{"-h", "gw:"}, Command::Exit, 1, "parse server host failed!\n", nullptr},
      {{"-h", "gw:65536"}, Command::Exit, 1, "parse server host failed!\n", nullptr},
      {{"-h", "gw:99999999999"}, Command::Exit, 1, "parse server host failed!\n", nullptr},
      {{"-h", "gw:44x"}, Command::Exit, 1, "parse server host failed!\n", nullptr},
      {{"-h", "gw/site:1"}, Command::Exit, 1, "parse server host failed!\n", nullptr},
      {{"-h", long_host}, Command::Exit, 1, "parse server host failed!\n", nullptr},
      {{"-h", max_host},
       Command::Connect,
       0,
       "",
       [&](const Parsed& p) { EXPECT_EQ(std::string(p.opts.host), max_host); }},
      {{"-h", "https://gw/site"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) {
         // The scheme prefix is dropped and the path after the host becomes the alias, with the
         // default port.
         EXPECT_STREQ(p.opts.host, "gw");
         EXPECT_EQ(p.opts.port, 443);
         EXPECT_STREQ(p.opts.alias, "site");
       }},
      {{"--host", "gw.example:8443/shared"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) {
         // One text carries host, port and alias.
         EXPECT_STREQ(p.opts.host, "gw.example");
         EXPECT_EQ(p.opts.port, 8443);
         EXPECT_STREQ(p.opts.alias, "shared");
       }},
      // reconnect policy
      {{"-h", "gw", "-c", "inf"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_EQ(p.opts.reconnect_count, INT_MAX); }},
      {{"-h", "gw", "-c", "infinite"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_EQ(p.opts.reconnect_count, INT_MAX); }},
      {{"-h", "gw", "-c", "7"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_EQ(p.opts.reconnect_count, 7); }},
      {{"-h", "gw", "-c", "99999999999999999999999"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_EQ(p.opts.reconnect_count, INT_MAX); }},
      {{"-h", "gw", "-c", "many"}, Command::Exit, 1, "The reconnect count is invalid!", nullptr},
      {{"-h", "gw", "-i", "5000"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_EQ(p.opts.reconnect_interval, 3600); }},
      {{"-h", "gw", "-i", "-3"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_EQ(p.opts.reconnect_interval, 0); }},
      {{"-h", "gw", "-i", "30"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_EQ(p.opts.reconnect_interval, 30); }},
      // proxy
      {{"-h", "gw", "-t", "proxy"}, Command::Exit, 1, "Please enable proxy first!\n", nullptr},
      {{"-h", "gw", "-w", "pw"}, Command::Exit, 1, "Please enable proxy first!\n", nullptr},
      {{"-h", "gw", "-e"}, Command::Exit, 1, "Usage: tunpilot\n", nullptr},
      {{"-h", "gw", "-e", "-t", "proxy:0"}, Command::Exit, 1, "get proxy server failed!\n", nullptr},
      {{"-h", "gw", "-e", "-t", "proxy:99999"}, Command::Exit, 1, "get proxy server failed!\n", nullptr},
      {{"-h", "gw", "-e", "-t", "proxy"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) {
         // -e enables the proxy; -t or -w without it fails. A proxy host with no port leaves the
         // port at 0, unlike the gateway's 443 default.
         EXPECT_EQ(p.opts.proxy_type, 2);
         EXPECT_STREQ(p.opts.proxy_host, "proxy");
         EXPECT_EQ(p.opts.proxy_port, 0);
       }},
      {{"-h", "gw", "-e", "-t", "proxy:3128", "-n", "CORP\\alice", "-w", "secret"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) {
         // A backslash in -n splits it into domain and user: CORP\alice gives CORP and alice.
         EXPECT_EQ(p.opts.proxy_port, 3128);
         EXPECT_STREQ(p.opts.proxy_domain, "CORP");
         EXPECT_STREQ(p.opts.proxy_user, "alice");
         EXPECT_STREQ(p.opts.proxy_password, "secret");
       }},
      {{"-h", "gw", "-e", "-t", "proxy", "-n", long_user}, Command::Exit, 1, "get proxy user failed!\n", nullptr},
      {{"-h", "gw", "-e", "-t", "proxy", "-w", long_user},
       Command::Exit,
       1,
       "The input proxy password is too long!\nget proxy pwd failed!\n",
       nullptr},
      // passwords and other texts
      {{"-h", "gw", "-p", "pwd=a@@@pwd1=b@@@pwd2=c"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) {
         // The "@@@"-separated pwd, pwd1 and pwd2 parts fill the three password fields.
         EXPECT_STREQ(p.opts.password, "a");
         EXPECT_STREQ(p.opts.password2, "b");
         EXPECT_STREQ(p.opts.password3, "c");
       }},
      {{"-h", "gw", "-p", long_user}, Command::Exit, 1, "The input password is too long!", nullptr},
      {{"-h", "gw", "-u", long_user}, Command::Exit, 1, "The input user name is too long!", nullptr},
      {{"-h", "gw", "-u", "CORP\\alice", "-m", "LDAP"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) {
         // Unlike -n, -u keeps the backslash and domain inside the user name.
         EXPECT_STREQ(p.opts.user, "CORP\\alice");
         EXPECT_STREQ(p.opts.method, "LDAP");
       }},
      {{"-h", "gw", "-f", std::string(5000, 'f')},
       Command::Exit,
       1,
       "The input certificate path is too long!",
       nullptr},
      {{"-h", "gw", "-j", "12ab"}, Command::Exit, 1, "The browser pid is invalid!", nullptr},
      {{"-h", "gw", "-x", std::string(2000, 'v')},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_EQ(std::string(p.opts.valid_code), std::string(1023, 'v')); }},
      // log level words
      {{"-h", "gw", "-l", "debug"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_EQ(p.settings.log_level, 0); }},
      {{"-h", "gw", "-l", "error"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_EQ(p.settings.log_level, 3); }},
      {{"-h", "gw", "-l", "verbose"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_EQ(p.settings.log_level, 1); }},
      // actions act when met; the host is read only after the parse
      {{"-a", "-h", "gw:0"}, Command::Status, 0, "", nullptr},
      {{"-h", "gw:0", "-a"}, Command::Status, 0, "", nullptr},
      {{"-s"}, Command::Stop, 0, "", nullptr},
      {{"-z", "-h", "gw"}, Command::Break, 0, "", nullptr},
      {{"--status"}, Command::Status, 0, "", nullptr},
      // usage
      {{}, Command::Exit, 1, "Usage: tunpilot\n\t-s, --stop\tstop vpn\n", nullptr},
      {{"-u", "alice"}, Command::Exit, 1, "Usage: tunpilot\n", nullptr},
      {{"-y"}, Command::Exit, 0, "Usage: tunpilot\n", nullptr},
      {{"--help", "-a"}, Command::Exit, 0, "    -z, --break\tdisconnect vpn but do not logout\n", nullptr},
      {{"--help"}, Command::Exit, 0, "\t    --block-while-reconnecting\tfull tunnel only: ", nullptr},
      // the reconnection-window block: off unless asked for
      {{"-h", "gw"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_FALSE(p.opts.block_while_reconnecting); }},
      {{"-h", "gw", "--block-while-reconnecting"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_TRUE(p.opts.block_while_reconnecting); }},
      {{"-block-while-reconnecting", "-h", "gw"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) { EXPECT_TRUE(p.opts.block_while_reconnecting); }},
      // bandwidth
      {{"-h", "gw", "--bandwidth", "100,50"},
       Command::Connect,
       0,
       "download speed limit: [100] kbps\nupload speed limit: [50] kbps\n",
       nullptr},
      {{"-h", "gw", "--bandwidth", "0,50"},
       Command::Connect,
       0,
       "dwonload speed limit is invalid\ndownload speed limit: [] kbps\n",
       nullptr},
      {{"-h", "gw", "--bandwidth", "100,abc"},
       Command::Connect,
       0,
       "upload speed limit is invalid\ndownload speed limit: [100] kbps\nupload speed limit: [] kbps",
       nullptr},
      // user mode and its socket proxy entries
      {{"-h", "gw", "--user-mode"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) {
         // --user-mode alone leaves the forward list empty. --forward without --user-mode fails,
         // and so does --bandwidth with it.
         EXPECT_TRUE(p.settings.user_mode);
         EXPECT_TRUE(p.settings.forwards.empty());
       }},
      {{"-h", "gw"}, Command::Connect, 0, "", [](const Parsed& p) { EXPECT_FALSE(p.settings.user_mode); }},
      {{"-h", "gw", "-user-mode", "--forward", "intranet.example:22", "--forward", "10.1.2.3:53/udp", "--forward",
        "db-1.corp:5432/tcp"},
       Command::Connect,
       0,
       "",
       [](const Parsed& p) {
         // Forwards keep their order. A "/udp" suffix sets the third field, while "/tcp" or no
         // suffix leaves it false. Single-dash long options such as -user-mode are accepted.
         EXPECT_TRUE(p.settings.user_mode);
         const std::vector<ForwardSpec> want = {
             {"intranet.example", 22, false}, {"10.1.2.3", 53, true}, {"db-1.corp", 5432, false}};
         EXPECT_EQ(p.settings.forwards, want);
       }},
      {{"-h", "gw", "--forward", "intranet:22"}, Command::Exit, 1, "--forward needs --user-mode!\n", nullptr},
      {{"-h", "gw", "--user-mode", "--bandwidth", "100"},
       Command::Exit,
       1,
       "--bandwidth cannot be used with --user-mode!\n",
       nullptr},
  };
  // The trace cuts each argument to 40 characters, so the 2000- and 5000-character cases stay
  // readable.
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a.substr(0, 40) + " ";
    SCOPED_TRACE(shown);
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.result.command, c.command);
    EXPECT_EQ(p.result.exit_code, c.exit_code);
    EXPECT_NE(p.out.find(c.output), std::string::npos) << "output:\n" << p.out;
    if (c.check) c.check(p);
  }
}

// --forward texts: what reaches a socket proxy entry is a host name or
// address of host-name characters and a port in range.
TEST(TunpilotCommandLine, ForwardTexts) {
  // want is compared only when ok is true.
  struct ForwardCase {
    std::string text;
    bool ok;
    ForwardSpec want;
  };
  // The cases mark the rules. The host is 1 to 63 characters, does not start with '-', and has no
  // spaces, quotes, newlines, '@' or shell punctuation. The port is 1..65535, and only /tcp or
  // /udp may follow it.
  const ForwardCase cases[] = {
      {"h:1", true, {"h", 1, false}},
      {"h:65535/udp", true, {"h", 65535, true}},
      {"h:80/tcp", true, {"h", 80, false}},
      {std::string(63, 'a') + ":80", true, {std::string(63, 'a'), 80, false}},
      {std::string(64, 'a') + ":80", false, {}},
      {"h:0", false, {}},
      {"h:65536", false, {}},
      {"h:abc", false, {}},
      {"h:", false, {}},
      {":80", false, {}},
      {"h", false, {}},
      {"h:80/sctp", false, {}},
      {"h:80/", false, {}},
      {"-h:80", false, {}},
      {"h;rm -rf /:80", false, {}},
      {"h\"x:80", false, {}},
      {"h x:80", false, {}},
      {std::string("h\nx:80"), false, {}},
      {"user@h:80", false, {}},
  };
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(c.text);
    ForwardSpec got;
    EXPECT_EQ(ParseForward(c.text, got), c.ok);
    // On failure the content of got is not checked.
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
  // Builds kForwardMax + 1 entries (i runs 0 through kForwardMax), each with a distinct valid
  // port. The count is then the only fault, so the parse must fail with exit 1.
  std::vector<std::string> args = {"-h", "gw", "--user-mode"};
  for (std::size_t i = 0; i <= kForwardMax; ++i) {
    args.push_back("--forward");
    args.push_back("h:" + std::to_string(i + 1));
  }
  const Parsed p = Parse(args);
  EXPECT_EQ(p.result.exit_code, 1);
  EXPECT_NE(p.out.find("Too many forward entries!"), std::string::npos);
}

TEST(TunpilotCommandLine, CompoundPasswords) {
  struct PasswordCase {
    const char* text;
    const char *p1, *p2, *p3;
  } cases[] = {
      {"pwd=a@@@pwd1=b@@@pwd2=c", "a", "b", "c"}, {"pwd=a", "a", "", ""},
      {"pwd2=c@@@pwd=a", "a", "", "c"},           {"pwd=", "", "", ""},
      {"plain secret", "plain secret", "", ""},   {"pwd1=only", "", "only", ""},
  };
  for (const PasswordCase& c : cases) {
    CommandlineOptions o;
    EXPECT_TRUE(ParsePassword(c.text, o)) << c.text;
    EXPECT_STREQ(o.password, c.p1) << c.text;
    EXPECT_STREQ(o.password2, c.p2) << c.text;
    EXPECT_STREQ(o.password3, c.p3) << c.text;
  }
  CommandlineOptions o;
  // One 64-character part fails the whole text, matching the 64-character -p case in the table.
  EXPECT_FALSE(ParsePassword("pwd=" + std::string(64, 'x') + "@@@pwd1=b", o));
}

TEST(TunpilotCommandLine, CookieTexts) {
  const std::string cookie = "VLSESSION=3f9a0c77e1d2b4a5968877665544332211";
  CommandlineOptions o;
  // DecodeCookie of EncodeCookie must give back the same text.
  ASSERT_TRUE(DecodeCookie(EncodeCookie(cookie), o.cookie, sizeof o.cookie));
  EXPECT_EQ(std::string(o.cookie), cookie);

  // -k takes the encoded form, switches settings to the cookie flow, and stores the decoded text
  // in opts.cookie.
  Parsed p = Parse({"-h", "gw", "-k", EncodeCookie(cookie)});
  EXPECT_EQ(p.result.command, Command::Connect);
  EXPECT_TRUE(p.settings.cookie_flow);
  EXPECT_EQ(std::string(p.opts.cookie), cookie);

  // Decoding reads groups of four hex digits, so a non-hex digit or a trailing group shorter than
  // four fails.
  EXPECT_FALSE(DecodeCookie("00g1", o.cookie, sizeof o.cookie)) << "not hex";
  EXPECT_FALSE(DecodeCookie("001", o.cookie, sizeof o.cookie)) << "partial group";
  // 1023 four-digit groups are accepted into opts.cookie, while 1024 are refused.
  EXPECT_TRUE(DecodeCookie(std::string(4 * 1023, '0'), o.cookie, sizeof o.cookie));
  EXPECT_FALSE(DecodeCookie(std::string(4 * 1024, '0'), o.cookie, sizeof o.cookie));
  // An undecodable -k value ends the parse with exit code 1.
  EXPECT_EQ(Parse({"-h", "gw", "-k", "xyz"}).result.exit_code, 1);
}

}  // namespace
