// The interactive login callback with typed input from a stream and its
// output captured: method choice, user name and passwords, checks on the
// SDK's data, quiet mode, challenge, SMS code, proxy and smart-key prompts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "l3vpn.h"
#include "login/aaa.h"
#include "prompts.h"
#include "vpn_errors.h"

namespace {

using namespace tunpilot;
using velmora::AaaInfo;

// Typed input and captured output for one callback.
class Terminal {
 public:
  // Prompts read from in_, write to out_, and use fds_[0] for echo control, so each test sees
  // exactly its own typed lines and output.
  explicit Terminal(const std::string& typed) : typed_(typed) {
    // An empty input reads /dev/null so the first read meets end of input; otherwise fmemopen
    // reads typed_'s own buffer, which must outlive in_.
    in_ = typed_.empty() ? std::fopen("/dev/null", "re") : fmemopen(typed_.data(), typed_.size(), "r");
    // open_memstream owns buf_ and updates buf_ and len_ on each fflush and on fclose.
    out_ = open_memstream(&buf_, &len_);
    // A pipe is no terminal: echo switching fails and is only logged.
    EXPECT_EQ(pipe(fds_), 0);
    // Routes the prompt callback's input, output and echo descriptor here until the destructor
    // clears them.
    SetPromptIoForTest({in_, out_, fds_[0]});
  }
  // Prompt I/O is cleared before the streams close, so no callback can use a closed FILE; fclose
  // on out_ leaves buf_ for free to release.
  ~Terminal() {
    SetPromptIoForTest({});
    std::fclose(in_);
    std::fclose(out_);
    std::free(buf_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // fflush brings buf_ and len_ up to date, so Output can be called more than once and returns
  // everything written so far.
  std::string Output() {
    std::fflush(out_);
    return std::string(buf_, len_);
  }

 private:
  // Backing store for the fmemopen stream in in_.
  std::string typed_;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  // Owned by the memory stream until fclose; freed in the destructor.
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  int fds_[2] = {-1, -1};
};

// One login method: its name, its authtype and the authtypes of its further steps in order.
struct MethodSpec {
  const char* name;
  int type;
  std::vector<int> step_types;
};

// Only the first AAA_MAX_METHODS methods and AAA_MAX_STEPS steps are filled, while method_count
// and multisteps keep the given sizes.
std::unique_ptr<AaaInfo> Site(const std::vector<MethodSpec>& methods, bool rank_on = false,
                              const char* errormsg = "") {
  auto info = std::make_unique<AaaInfo>();
  // Resetting first gives slots past the given methods their reset contents.
  velmora::aaa_info_reset(*info);
  info->rank_on = rank_on ? 1 : 0;
  info->method_count = static_cast<std::uint8_t>(methods.size());
  std::snprintf(info->errormsg, sizeof info->errormsg, "%s", errormsg);
  for (std::size_t i = 0; i < methods.size() && i < velmora::AAA_MAX_METHODS; ++i) {
    auto& m = info->methods[i];
    std::snprintf(m.name, sizeof m.name, "%s", methods[i].name);
    // server_disp "ldap server" is what appears in the prompt "Input password for ldap server: ".
    std::snprintf(m.server_disp, sizeof m.server_disp, "%s server", methods[i].name);
    m.authtype = methods[i].type;
    m.multisteps = static_cast<int>(methods[i].step_types.size());
    for (std::size_t j = 0; j < methods[i].step_types.size() && j < velmora::AAA_MAX_STEPS; ++j) {
      m.steps[j].authtype = methods[i].step_types[j];
      // Step names step1, step2 appear in the further prompts such as "Input password for step1:
      // ".
      std::snprintf(m.steps[j].authserver, sizeof m.steps[j].authserver, "step%zu", j + 1);
    }
  }
  return info;
}

// rc starts at -1 so a result the callback never set cannot pass for success.
struct Answer {
  int rc = -1;
  LoginInput in{};
  int len = 0;
  std::string out;
};

// devid is preset to "HWID-1" so a test can check that the callback keeps the SDK's device id.
Answer AskLogin(const AaaInfo& info, const std::string& typed, int error = 0) {
  Terminal t(typed);
  Answer a;
  std::snprintf(a.in.devid, sizeof a.in.devid, "%s", "HWID-1");
  a.len = sizeof a.in;
  // info is a reference, so sizeof info is sizeof(AaaInfo), the full record length the callback
  // checks.
  a.rc = PromptCallback(VPN_CB_LOGIN_INPUT, error, &info, sizeof info, &a.in, &a.len);
  a.out = t.Output();
  return a;
}

// The search resumes one past each hit, so overlapping hits count: "aa" in "aaa" gives 2.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Quiet mode and prompt options are process-wide; resetting both before and after each test keeps
// one test's options pointer from dangling into the next.
class Prompts : public ::testing::Test {
 protected:
  void SetUp() override {
    SetQuietMode(false);
    SetPromptOptions(nullptr);
  }
  void TearDown() override {
    SetQuietMode(false);
    SetPromptOptions(nullptr);
  }
};

TEST_F(Prompts, LoginInputConversations) {
  // Three methods give the valid range 0 to 2 used in most cases below.
  const std::vector<MethodSpec> three = {{"localdb", 0, {}}, {"ldap", 1, {}}, {"radius", 2, {}}};
  // "2 thanks" is taken as 2 and the rest of its line dropped; a null user skips the user check;
  // password_prompts counts "Input password" in the whole output.
  struct Case {
    const char* what;
    std::vector<MethodSpec> methods;
    bool rank_on;
    std::string typed;
    int rc;
    std::vector<std::string> shown;  // in this order
    const char* method;              // answer fields when rc is 0
    const char* user;
    const char* pw1;
    const char* pw2;
    const char* pw3;
    int password_prompts;
  } cases[] = {
      {"index 5 among 3, then a good one",
       three,
       false,
       "5\n1\nalice\nsecret\n",
       0,
       {"All the methods in the site are as follows:\n\t0\tlocaldb\n\t1\tldap\n\t2\tradius\n",
        "choose login method number:(0~2)", "Your input is 5, please make sure the value is only 0 to 2\n",
        "you choose method: ldap\n", "Input username: ", "Input password for ldap server: "},
       "ldap",
       "alice",
       "secret",
       "",
       "",
       1},
      {"words and signs are wrong choices, blank lines are passed over",
       three,
       false,
       "abc\n\n-1\n2 thanks\nbob\npw\n",
       0,
       {"Your input is abc, please make sure the value is only 0 to 2\n",
        "Your input is -1, please make sure the value is only 0 to 2\n", "you choose method: radius\n"},
       "radius",
       "bob",
       "pw",
       "",
       "",
       1},
      {"ten wrong choices end the login",
       three,
       false,
       "9\n9\n9\n9\n9\n9\n9\n9\n9\n9\n1\nalice\n",
       ERR_LOGIN_INPUT,
       {"Your input is 9", "Error: please check your input !\n"},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       0},
      {"end of input at the choice",
       three,
       false,
       "abc\n",
       ERR_LOGIN_INPUT,
       {"Your input is abc"},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       0},
      {"end of input at the user name",
       three,
       false,
       "0\n",
       ERR_LOGIN_INPUT,
       {"Input username: "},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       0},
      {"end of input at the password",
       three,
       false,
       "0\nalice\n",
       ERR_LOGIN_INPUT,
       {"Input password for localdb server: "},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       1},
      {"one method of type 9 still asks",
       {{"smx", 9, {}}},
       false,
       "alice\npw\n",
       0,
       {"Error: SMX is not supported on linux!\n", "Input username: ", "Input password for smx server: "},
       "",
       "alice",
       "pw",
       "",
       "",
       1},
      {"one method",
       {{"localdb", 0, {}}},
       false,
       "alice\npw\n",
       0,
       {"Only one method: localdb\n"},
       "localdb",
       "alice",
       "pw",
       "",
       "",
       1},
      {"a further step of type 8 is not typed",
       {{"otp", 0, {8}}},
       false,
       "alice\npw\n",
       0,
       {"Input password for otp server: "},
       "otp",
       "alice",
       "pw",
       "",
       "",
       1},
      {"two typed further steps",
       {{"multi", 0, {1, 2}}},
       false,
       "alice\np1\np2\np3\n",
       0,
       {"Input password for multi server: ", "Input password for step1: ", "Input password for step2: "},
       "multi",
       "alice",
       "p1",
       "p2",
       "p3",
       3},
      {"second step of type 8",
       {{"mixed", 0, {1, 8}}},
       false,
       "alice\np1\np2\n",
       0,
       {"Input password for step1: "},
       "mixed",
       "alice",
       "p1",
       "p2",
       "",
       2},
      {"rank on: plain prompts",
       {{"localdb", 0, {1}}},
       true,
       "alice\npw\n",
       0,
       {"Input username: ", "Input password: "},
       "localdb",
       "alice",
       "pw",
       "",
       "",
       1},
      {"blanks end a word, the rest of the line goes",
       {{"localdb", 0, {}}},
       false,
       "  alice smith\nmy secret words\n",
       0,
       {},
       "localdb",
       "alice",
       "my",
       "",
       "",
       1},
      {"a long user name keeps 63 characters",
       {{"localdb", 0, {}}},
       false,
       std::string(100, 'u') + "\npw\n",
       0,
       {},
       "localdb",
       nullptr,
       "pw",
       "",
       "",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = Site(c.methods, c.rank_on);
    Answer a = AskLogin(*info, c.typed);
    EXPECT_EQ(a.rc, c.rc) << a.out;
    // at moves past each hit, so the shown texts must appear in the listed order, not just
    // somewhere.
    std::size_t at = 0;
    for (const std::string& s : c.shown) {
      auto p = a.out.find(s, at);
      EXPECT_NE(p, std::string::npos) << "missing [" << s << "] in\n" << a.out;
      if (p != std::string::npos) at = p + s.size();
    }
    // Steps of type 8 raise no prompt, and an input ending before the password raises none.
    EXPECT_EQ(Count(a.out, "Input password"), c.password_prompts) << a.out;
    // A failed conversation leaves the answer fields unchecked.
    if (c.rc != 0) continue;
    EXPECT_EQ(a.len, static_cast<int>(sizeof(LoginInput)));
    EXPECT_STREQ(a.in.method, c.method);
    if (c.user) {
      EXPECT_STREQ(a.in.user, c.user);
    }
    EXPECT_STREQ(a.in.password, c.pw1);
    EXPECT_STREQ(a.in.password2, c.pw2);
    EXPECT_STREQ(a.in.password3, c.pw3);
    EXPECT_STREQ(a.in.devid, "HWID-1");  // the SDK's device id stays
    // The zeroed buffer and size minus one keep host NUL-terminated even when gethostname cuts a
    // long name.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_STREQ(a.in.devname, host);
  }
  // The long-name case leaves user null in the table; here its stored value is checked as exactly
  // 63 'u' characters.
  auto info = Site({{"localdb", 0, {}}});
  Answer a = AskLogin(*info, std::string(100, 'u') + "\npw\n");
  EXPECT_EQ(std::string(a.in.user), std::string(63, 'u'));
}

// The tenth 5 ends the login: the prompt and the error each show 10 times and the later "1" and
// user name are never read.
TEST_F(Prompts, TenthWrongChoiceEndsWithoutAskingMore) {
  auto info = Site({{"a", 0, {}}, {"b", 0, {}}, {"c", 0, {}}});
  std::string typed;
  for (int i = 0; i < 10; ++i) typed += "5\n";
  Answer a = AskLogin(*info, typed + "1\nalice\npw\n");
  EXPECT_EQ(a.rc, ERR_LOGIN_INPUT);
  EXPECT_EQ(Count(a.out, "Your input is 5, please make sure the value is only 0 to 2\n"), 10);
  EXPECT_EQ(Count(a.out, "choose login method number:(0~2)"), 10);
  EXPECT_EQ(a.out.find("Input username"), std::string::npos);
}

TEST_F(Prompts, LoginErrorMessageComesFirst) {
  auto info = Site({{"localdb", 0, {}}}, false, "301 Login failed.");
  Answer a = AskLogin(*info, "alice\npw\n", ERR_LOGIN_FAILED);
  EXPECT_EQ(a.rc, 0);
  // rfind from position 0 checks that the output begins with errormsg; a login error passed in
  // still lets the new answer succeed with 0.
  EXPECT_EQ(a.out.rfind("301 Login failed.\nOnly one method: localdb\n", 0), 0u) << a.out;
}

TEST_F(Prompts, SdkDataIsChecked) {
  // Too short a record, no methods: no method list.
  auto info = Site({{"localdb", 0, {}}});
  LoginInput in{};
  int len = sizeof in;
  {
    Terminal t("alice\npw\n");
    // One byte short of a full record counts as no method list and prints nothing.
    EXPECT_EQ(PromptCallback(VPN_CB_LOGIN_INPUT, 0, info.get(), sizeof(AaaInfo) - 1, &in, &len), ERR_AAA_METHOD);
    EXPECT_EQ(PromptCallback(VPN_CB_LOGIN_INPUT, 0, nullptr, 0, &in, &len), ERR_AAA_METHOD);
    auto none = Site({});
    // A full record with zero methods is refused the same way.
    EXPECT_EQ(PromptCallback(VPN_CB_LOGIN_INPUT, 0, none.get(), sizeof(AaaInfo), &in, &len), ERR_AAA_METHOD);
    EXPECT_EQ(t.Output(), "");
  }
  // An answer area smaller than the record.
  {
    Terminal t("alice\npw\n");
    // An answer area one byte smaller than LoginInput is refused before any prompt.
    int small = sizeof in - 1;
    EXPECT_EQ(PromptCallback(VPN_CB_LOGIN_INPUT, 0, info.get(), sizeof(AaaInfo), &in, &small),
              ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(PromptCallback(VPN_CB_LOGIN_INPUT, 0, info.get(), sizeof(AaaInfo), nullptr, &len),
              ERR_BUFFER_TOO_SMALL);
    // The challenge, SMS and proxy prompts also check the answer area first.
    EXPECT_EQ(PromptCallback(VPN_CB_CHALLENGE, 0, "Q?", 3, &in, &small), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(PromptCallback(VPN_CB_SMS_CODE, 0, "", 1, &in, &small), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(PromptCallback(VPN_CB_PROXY_AUTH, 0, nullptr, 0, &in, &small), ERR_BUFFER_TOO_SMALL);
  }
  // Counts beyond the arrays are clamped to them.
  {
    auto many = Site({{"m0", 0, {}}, {"m1", 0, {}}, {"m2", 0, {}}, {"m3", 0, {}}, {"m4", 0, {1, 1}}});
    // Only the filled methods are listed, so the list stops at "\t4\tm4" and the range shown is
    // 0~4 despite the count of 200.
    many->method_count = 200;
    // With multisteps raised to 7, m4 still gets only three password prompts: its own and two
    // steps.
    many->methods[4].multisteps = 7;
    Answer a = AskLogin(*many, "4\nalice\np1\np2\np3\n");
    EXPECT_EQ(a.rc, 0) << a.out;
    EXPECT_NE(a.out.find("\t4\tm4\n"), std::string::npos);
    EXPECT_EQ(a.out.find("\t5\t"), std::string::npos);
    EXPECT_NE(a.out.find("choose login method number:(0~4)"), std::string::npos);
    EXPECT_EQ(Count(a.out, "Input password for"), 3);
  }
}

TEST_F(Prompts, QuietModeAnswersEveryPromptWithAnError) {
  SetQuietMode(true);
  auto info = Site({{"localdb", 0, {}}});
  Terminal t("alice\npw\n");
  LoginInput in{};
  // Without an error each code is answered with 1; with one, that error is returned; nothing is
  // printed or read.
  for (int code : {12, 13, 14, 15, 16, 17, 19, 20, 22, 25, 26, 27, 115, 116}) {
    int len = sizeof in;
    EXPECT_EQ(PromptCallback(code, 0, info.get(), sizeof(AaaInfo), &in, &len), 1) << code;
    EXPECT_EQ(PromptCallback(code, ERR_LOGIN_FAILED, info.get(), sizeof(AaaInfo), &in, &len), ERR_LOGIN_FAILED)
        << code;
  }
  EXPECT_EQ(t.Output(), "");
  // The answer record is left untouched, so user stays empty.
  EXPECT_EQ(in.user[0], '\0');
}

TEST_F(Prompts, OtherCodesAreLeftAlone) {
  Terminal t("x\n");
  LoginInput in{};
  int len = sizeof in;
  // 14 (password change), 17 (matrix card), 21 (registration), 29 and 30 (grid card) have prompts of their own.
  for (int code : {int{VPN_CB_CONNECTING}, int{VPN_CB_CERT_PASSWORD}, int{VPN_CB_CLIENT_UPDATE}, 12, 26})
    EXPECT_EQ(PromptCallback(code, 0, nullptr, 0, &in, &len), 0) << code;
  EXPECT_EQ(len, static_cast<int>(sizeof in));
  EXPECT_EQ(t.Output(), "");
  // Without the interactive bit every code is answered with 0 and nothing asked.
  CommandlineOptions opts;
  opts.callback_flags = 0;
  // opts lives only in this test; the fixture's TearDown clears the pointer again.
  SetPromptOptions(&opts);
  auto info = Site({{"localdb", 0, {}}});
  EXPECT_EQ(PromptCallback(VPN_CB_LOGIN_INPUT, 0, info.get(), sizeof(AaaInfo), &in, &len), 0);
  EXPECT_EQ(t.Output(), "");
}

TEST_F(Prompts, ChallengeAndSmsCode) {
  // The SMS page record: two texts of 256 bytes.
  auto record = [](const std::string& first, const std::string& second, std::size_t len) {
    std::vector<char> r(len, 0);
    std::memcpy(r.data(), first.data(), std::min(first.size(), len));
    // The second text is copied only when the record reaches past offset 256.
    if (len > 256) std::memcpy(r.data() + 256, second.data(), std::min(second.size(), len - 256));
    return r;
  };
  struct Case {
    const char* what;
    std::vector<char> data;
    std::string shown;
  } cases[] = {
      {"message", record("Code sent to +1 555", "other", 512), "Code sent to +1 555\nVerification Code:"},
      {"empty message: the second text", record("", "Check your phone", 512),
       "Check your phone\nVerification Code:"},
      {"both empty", record("", "", 512), "Verification Code:"},
      // Only 200 bytes: nothing is read at 256 (ASan checks).
      {"short record", record("", "", 200), "Verification Code:"},
      // A message without its NUL ends with its 256 bytes.
      {"unterminated", record(std::string(300, 'm'), "", 300), std::string(256, 'm') + "\nVerification Code:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the first word, "4711", is taken as the code.
    Terminal t("4711 and more\n");
    // An exact-size heap copy lets ASan catch any read past the record's end.
    auto data = std::make_unique<char[]>(c.data.size());
    std::memcpy(data.get(), c.data.data(), c.data.size());
    LoginInput in{};
    int len = sizeof in;
    EXPECT_EQ(PromptCallback(VPN_CB_SMS_CODE, 0, data.get(), static_cast<int>(c.data.size()), &in, &len), 0);
    EXPECT_EQ(t.Output(), c.shown);
    EXPECT_STREQ(in.password, "4711");
    EXPECT_EQ(len, static_cast<int>(sizeof in));
  }
  Terminal t("blue\n");
  LoginInput in{};
  int len = sizeof in;
  const char question[] = "Your favourite colour? ";
  // The question is passed with its NUL and printed as is, with no newline added.
  EXPECT_EQ(PromptCallback(VPN_CB_CHALLENGE, 0, question, sizeof question, &in, &len), 0);
  EXPECT_EQ(t.Output(), question);
  EXPECT_STREQ(in.password, "blue");
  // The one typed line was used by the first call, so the second meets end of input.
  EXPECT_EQ(PromptCallback(VPN_CB_CHALLENGE, 0, question, sizeof question, &in, &len), ERR_LOGIN_INPUT);
}

TEST_F(Prompts, ProxyCredentialsReachTheOptions) {
  CommandlineOptions opts;
  SetPromptOptions(&opts);
  {
    // The two proxy prompts leave the rest of the line for the next read.
    Terminal t("CORP\\alice s3cret\n");
    LoginInput in{};
    int len = sizeof in;
    EXPECT_EQ(PromptCallback(VPN_CB_PROXY_AUTH, 0, nullptr, 0, &in, &len), 0);
    EXPECT_EQ(t.Output(), "Input proxy username: Input proxy password: ");
    EXPECT_STREQ(in.user, "alice");
    EXPECT_STREQ(in.password, "s3cret");
    EXPECT_STREQ(in.password2, "CORP");
    EXPECT_STREQ(opts.proxy_user, "alice");
    EXPECT_STREQ(opts.proxy_password, "s3cret");
    EXPECT_STREQ(opts.proxy_domain, "CORP");
  }
  {
    // A 64-character user name is refused with 1; opts keeps alice from the block above.
    Terminal t(std::string(64, 'p') + "\npw\n");
    LoginInput in{};
    int len = sizeof in;
    EXPECT_EQ(PromptCallback(VPN_CB_PROXY_AUTH, 0, nullptr, 0, &in, &len), 1);
    EXPECT_EQ(t.Output(), "Input proxy username: parse proxy username failed!\n");
    EXPECT_STREQ(opts.proxy_user, "alice");
  }
}

TEST_F(Prompts, SmartKeySelection) {
  // memset zeroes every count and name not set below.
  auto list = std::make_unique<SkfDeviceList>();
  std::memset(list.get(), 0, sizeof *list);
  list->device_count = 2;
  std::snprintf(list->devices[0].name, 128, "key0");
  std::snprintf(list->devices[1].name, 128, "key1");
  list->devices[1].app_count = 2;
  std::snprintf(list->devices[1].apps[0].name, 128, "appA");
  std::snprintf(list->devices[1].apps[1].name, 128, "appB");
  auto& app = list->devices[1].apps[1];
  app.container_count = 3;
  for (int i = 0; i < 3; ++i) std::snprintf(app.containers[i], 128, "box%d", i);

  CommandlineOptions opts;
  SetPromptOptions(&opts);
  SkfAnswer ans{};
  int len = sizeof ans;
  {
    // 7 is refused, 1 picks key1, and 1 picks appB; the last prompt is the application choice.
    Terminal t("7\n1\n1\n");
    EXPECT_EQ(PromptCallback(115, 0, list.get(), sizeof *list, &ans, &len), 0);
    EXPECT_EQ(t.Output(),
              "All the skf devices are as follows:\n\t0\tkey0\n\t1\tkey1\nChoose skf device number:(0~1)"
              "Your input is 7, please make sure the value is only 0 to 1\nChoose skf device number:(0~1)"
              "All the skf applications are as follows:\n\t0\tappA\n\t1\tappB\n"
              "Choose skf application number:(0~1)");
    EXPECT_STREQ(ans.device, "key1");
    EXPECT_STREQ(ans.application, "appB");
    // With no cert_password set, the PIN is kDefaultSkfPin.
    EXPECT_STREQ(ans.pin, kDefaultSkfPin);
  }
  {
    Terminal t("2\n");
    // Code 116 picks a container from the device and application chosen before, so 2 gives box2.
    EXPECT_EQ(PromptCallback(116, 0, list.get(), sizeof *list, &ans, &len), 0);
    EXPECT_STREQ(ans.container, "box2");
    EXPECT_EQ(len, static_cast<int>(sizeof ans));
  }
  {
    // The certificate password is the PIN; ten indexes outside the list end it.
    std::snprintf(opts.cert_password, sizeof opts.cert_password, "123456");
    std::string typed;
    // With two devices 2 is out of range; ten of them end the choice before the "0" is read.
    for (int i = 0; i < 10; ++i) typed += "2\n";
    Terminal t(typed + "0\n");
    EXPECT_EQ(PromptCallback(115, 0, list.get(), sizeof *list, &ans, &len), ERR_LOGIN_INPUT);
    EXPECT_STREQ(ans.pin, "123456");
    EXPECT_EQ(Count(t.Output(), "Your input is 2"), 10);
  }
  // A short list record is refused.
  Terminal t("");
  // A list record one byte short is refused with a nonzero result.
  EXPECT_NE(PromptCallback(115, 0, list.get(), sizeof *list - 1, &ans, &len), 0);
}

}  // namespace
