// The interactive answers to the SDK's login callbacks.
#include "prompts.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "host_tools.h"
#include "l3vpn.h"
#include "log.h"
#include "login_records.h"
#include "text_util.h"
#include "vpn_errors.h"

namespace tunpilot {

using velmora::AaaInfo;
using velmora::AaaMethod;
using velmora::copy_field;
using velmora::field_view;

namespace {

// The bit of the options' callback flags that allows prompting at all; when options are set and
// this bit is clear, PromptCallback answers every prompt code with 0 and reads nothing.
constexpr int kInteractiveFlag = 0x200;
// Only non-blank lines count against this budget, so ten wrong answers end a choice with
// kChoiceFailed while empty lines do not.
constexpr int kMaxChoiceTries = 10;
// ChangePasswordPrompt gives up with ERR_LOGIN_INPUT after the third mismatched pair.
constexpr int kMaxSecretTries = 3;           // a new password typed twice differently
constexpr std::size_t kWordMax = 63;         // the prompts' 64-byte buffers
constexpr std::size_t kLongWordMax = 4096;   // a proxy user name is checked after reading
constexpr std::size_t kChoiceLineMax = 256;  // kept of a typed method number line
constexpr std::size_t kRecordText = 256;     // texts of the challenge and SMS page records
// A login method with this auth type is reported as unsupported, and its name is not copied into
// the answer.
constexpr int kTypeSmx = velmora::AAA_TYPE_DEVICE9;
// Extra login steps of this type are skipped, so no password is asked for them and their field
// stays empty.
constexpr int kStepDevice = velmora::AAA_TYPE_DEVICE8;

// Guards g_io, g_quiet, g_opts and the two smart-key indices. PromptCallback copies the first
// three under it once per call, so no prompt waits on input while holding it.
std::mutex g_mutex;
PromptIo g_io;
bool g_quiet = false;
CommandlineOptions* g_opts = nullptr;
// Smart-key choices kept from code 115 for code 116.
int g_skf_device = 0;
int g_skf_app = 0;

// Returns a copy, so set_disp_mode can print its newline without holding the lock during the
// write.
PromptIo Io() {
  std::lock_guard<std::mutex> lk(g_mutex);
  return g_io;
}

void Print(const PromptIo& io, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Each print is flushed, so a label with no newline shows before the following read blocks.
void Print(const PromptIo& io, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(io.out, fmt, ap);
  va_end(ap);
  std::fflush(io.out);
}

// One whitespace-free word: blanks and line ends before it are skipped, at
// most `keep` characters of it are kept, the rest of the word is consumed.
// The character that ended the word stays in the stream. False on end of
// input before a word.
bool ReadWord(std::FILE* in, std::string& word, std::size_t keep) {
  word.clear();
  int c;
  do {
    c = std::getc(in);
  } while (c != EOF && std::isspace(c));
  if (c == EOF) return false;
  while (c != EOF && !std::isspace(c)) {
    if (word.size() < keep) word.push_back(static_cast<char>(c));
    c = std::getc(in);
  }
  // The ending character is pushed back so that ReadWordLine's DiscardLine finds the newline;
  // "abc\n" then consumes exactly that line and nothing of the next.
  if (c != EOF) std::ungetc(c, in);
  return true;
}

// Reads through the next newline or to end of input, whichever comes first.
void DiscardLine(std::FILE* in) {
  int c;
  do {
    c = std::getc(in);
  } while (c != EOF && c != '\n');
}

// A word, then the rest of its line dropped.
bool ReadWordLine(std::FILE* in, std::string& word) {
  // Example: a 70-character word keeps its first 63 characters, and any further words typed on the
  // same line are dropped.
  if (!ReadWord(in, word, kWordMax)) return false;
  DiscardLine(in);
  return true;
}

// One input line without its end (at most kChoiceLineMax kept). False on end
// of input before any character.
bool ReadLine(std::FILE* in, std::string& line) {
  line.clear();
  // An empty line gives true with an empty string; only end of input before any character gives
  // false. Characters past the 256th are read but not kept.
  int c = std::getc(in);
  if (c == EOF) return false;
  while (c != EOF && c != '\n') {
    if (line.size() < kChoiceLineMax) line.push_back(static_cast<char>(c));
    c = std::getc(in);
  }
  return true;
}

// A password-like word read with the terminal's echo off.
bool ReadSecret(const PromptIo& io, const std::string& label, std::string& word) {
  // Echo goes off before the label is printed and comes back after the read even when it failed;
  // switching it on also prints the newline that the unechoed Enter did not.
  set_disp_mode(io.tty_fd, 0);
  Print(io, "%s", label.c_str());
  bool ok = ReadWordLine(io.in, word);
  set_disp_mode(io.tty_fd, 1);
  return ok;
}

// Both are negative so they cannot clash with an index; callers treat any result below 0 as
// failure.
enum : int { kChoiceEof = -1, kChoiceFailed = -2 };

// Asks for an index in [0, count) up to ten times. The leading number of the
// line counts ("2 please" is 2); a line without one is a wrong choice; blank
// lines are passed over. Returns the index, kChoiceEof or kChoiceFailed.
int ChooseIndex(const PromptIo& io, const char* question, int count) {
  for (int tries = 0; tries < kMaxChoiceTries;) {
    // The question is a printf format that takes the highest valid index, count - 1.
    Print(io, question, count - 1);
    std::string line;
    if (!ReadLine(io.in, line)) return kChoiceEof;
    std::string_view text = velmora::trim(line);
    // A blank line neither uses up a try nor prints a complaint.
    if (text.empty()) continue;
    ++tries;
    // The number is an optional sign followed by digits. Example: "+3x" ends at 2 and yields "3";
    // "-1" yields -1, which the range check refuses; "abc" yields an empty text that fails to
    // parse.
    std::size_t end = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view number = text.substr(text[0] == '+' ? 1 : 0, end - (text[0] == '+' ? 1 : 0));
    std::int64_t v = 0;
    if (velmora::parse_int(number, INT32_MIN, INT32_MAX, v)) {
      if (v >= 0 && v < count) return static_cast<int>(v);
      Print(io, "Your input is %d, please make sure the value is only 0 to %d\n", static_cast<int>(v), count - 1);
    } else {
      // The echoed text runs up to the first blank, cut to 32 characters.
      std::string_view word = text.substr(0, std::min(text.find_first_of(" \t\r"), std::size_t{32}));
      Print(io, "Your input is %.*s, please make sure the value is only 0 to %d\n", static_cast<int>(word.size()),
            word.data(), count - 1);
    }
  }
  Print(io, "Error: please check your input !\n");
  return kChoiceFailed;
}

// The text at `offset` of a record of `len` bytes, at most kRecordText
// bytes long, ending at its NUL or at the record's end.
std::string_view RecordText(const void* in, int len, std::size_t offset) {
  // Returns an empty view when there is no record, the length is not positive, or the offset is at
  // or past the record's end.
  if (!in || len <= 0 || static_cast<std::size_t>(len) <= offset) return {};
  // Example: for a 300-byte record, offset 256 allows at most 44 bytes and offset 0 at most 256.
  std::size_t room = std::min(static_cast<std::size_t>(len) - offset, kRecordText);
  return field_view(static_cast<const char*>(in) + offset, room);
}

// Both pointers must be present and the SDK's stated size must be at least `need`; a negative size
// fails.
bool AnswerFits(const void* out, const int* out_len, std::size_t need) {
  return out && out_len && *out_len >= 0 && static_cast<std::size_t>(*out_len) >= need;
}

// Code 13: the login method, user name and passwords.
int LoginInputPrompt(const PromptIo& io, const void* in, int in_len, void* out, int* out_len) {
  if (!in || in_len < static_cast<int>(sizeof(AaaInfo))) return ERR_AAA_METHOD;
  // The record may sit anywhere in the SDK's memory: work on a copy.
  auto info = std::make_unique<AaaInfo>();
  std::memcpy(info.get(), in, sizeof(AaaInfo));
  // Clamping the SDK's count to [0, AAA_MAX_METHODS] keeps methods[] from being indexed past its
  // array.
  const int count = std::clamp<int>(info->method_count, 0, velmora::AAA_MAX_METHODS);
  if (count == 0) return ERR_AAA_METHOD;
  if (!AnswerFits(out, out_len, sizeof(LoginInput))) return ERR_BUFFER_TOO_SMALL;

  std::string_view errormsg = field_view(info->errormsg);
  if (!errormsg.empty()) Print(io, "%.*s\n", static_cast<int>(errormsg.size()), errormsg.data());

  // The SDK hands its current values in; what is not asked for stays.
  LoginInput answer;
  // The answer starts from the bytes already in `out`, so the method and device fields the user is
  // not asked for go back unchanged.
  std::memcpy(&answer, out, sizeof answer);

  int chosen = 0;
  // With a single method, index 0 is used and no question is asked.
  if (count > 1) {
    Print(io, "All the methods in the site are as follows:\n");
    for (int i = 0; i < count; ++i)
      Print(io, "\t%d\t%s\n", i, std::string(field_view(info->methods[i].name)).c_str());
    chosen = ChooseIndex(io, "choose login method number:(0~%d)", count);
    // Both end of input and ten failed choices abort the login input.
    if (chosen < 0) return ERR_LOGIN_INPUT;
  }
  const AaaMethod& m = info->methods[chosen];
  const std::string name(field_view(m.name));
  // An SMX method still stays the chosen method for the password steps below; only answer.method
  // keeps the SDK's value.
  if (m.authtype == kTypeSmx) {
    Print(io, "Error: SMX is not supported on linux!\n");
  } else {
    Print(io, count > 1 ? "you choose method: %s\n" : "Only one method: %s\n", name.c_str());
    copy_field(answer.method, name);
  }

  std::string user, pw1, pw2, pw3;
  Print(io, "Input username: ");
  if (!ReadWordLine(io.in, user)) return ERR_LOGIN_INPUT;
  // With rank_on at 1, one plainly labelled password is asked. Otherwise the first password is
  // labelled with the method's server, and each further step gets its own password.
  if (info->rank_on == 1) {
    if (!ReadSecret(io, "Input password: ", pw1)) return ERR_LOGIN_INPUT;
  } else {
    if (!ReadSecret(io, "Input password for " + std::string(field_view(m.server_disp)) + ": ", pw1))
      return ERR_LOGIN_INPUT;
    // Step 0's password goes to pw2 and step 1's to pw3.
    const int steps = std::clamp(m.multisteps, 0, velmora::AAA_MAX_STEPS);
    std::string* further[] = {&pw2, &pw3};
    for (int i = 0; i < steps; ++i) {
      if (m.steps[i].authtype == kStepDevice) continue;
      if (!ReadSecret(io, "Input password for " + std::string(field_view(m.steps[i].authserver)) + ": ",
                      *further[i]))
        return ERR_LOGIN_INPUT;
    }
  }

  copy_field(answer.user, user);
  copy_field(answer.password, pw1);
  copy_field(answer.password2, pw2);
  copy_field(answer.password3, pw3);
  // The device id the gateway ties this machine to; without a readable
  // hardware address the SDK's own value stays.
  char devid[sizeof answer.devid] = {};
  // The computed id is copied only when compute_device_id returns 0.
  if (compute_device_id(devid, sizeof devid) == 0) copy_field(answer.devid, field_view(devid));
  // Setting the last byte to NUL keeps devid terminated whatever copy_field wrote.
  answer.devid[sizeof answer.devid - 1] = '\0';
  char host[256] = {};
  // gethostname is given one byte less than the buffer and the last byte is set to NUL, so a cut
  // host name is still terminated.
  gethostname(host, sizeof host - 1);
  host[sizeof host - 1] = '\0';
  copy_field(answer.devname, field_view(host));
  // The whole record goes back, including the untouched fields, and `out_len` becomes its size.
  std::memcpy(out, &answer, sizeof answer);
  *out_len = static_cast<int>(sizeof answer);
  return 0;
}

// Codes 15 and 19: one code typed into the password field.
int CodePrompt(const PromptIo& io, int code, const void* in, int in_len, void* out, int* out_len) {
  if (!AnswerFits(out, out_len, sizeof(LoginInput))) return ERR_BUFFER_TOO_SMALL;
  // The challenge question is printed as given, with no newline, so the code is typed on the same
  // line.
  if (code == VPN_CB_CHALLENGE) {
    std::string_view question = in && in_len > 0
                                    ? field_view(static_cast<const char*>(in), static_cast<std::size_t>(in_len))
                                    : std::string_view();
    Print(io, "%.*s", static_cast<int>(question.size()), question.data());
  } else {
    // The SMS record holds two texts of kRecordText bytes each; the second is shown only when the
    // first is empty.
    std::string_view message = RecordText(in, in_len, 0);
    if (message.empty()) message = RecordText(in, in_len, kRecordText);
    if (!message.empty()) Print(io, "%.*s\n", static_cast<int>(message.size()), message.data());
    Print(io, "Verification Code:");
  }
  std::string word;
  // Only the password field is written; the rest of `out` stays as the SDK filled it.
  if (!ReadWordLine(io.in, word)) return ERR_LOGIN_INPUT;
  LoginInput* answer = static_cast<LoginInput*>(out);
  copy_field(answer->password, sizeof answer->password, word);
  *out_len = static_cast<int>(sizeof(LoginInput));
  return 0;
}

// Code 14: the new password, typed twice without echo, with the gateway's
// reason for refusing the last one first.
int ChangePasswordPrompt(const PromptIo& io, const void* in, int in_len, void* out, int* out_len) {
  if (!AnswerFits(out, out_len, sizeof(LoginInput))) return ERR_BUFFER_TOO_SMALL;
  std::string_view reason = in && in_len > 0
                                ? field_view(static_cast<const char*>(in), static_cast<std::size_t>(in_len))
                                : std::string_view();
  if (!reason.empty()) Print(io, "%.*s\n", static_cast<int>(reason.size()), reason.data());
  for (int tries = 0; tries < kMaxSecretTries; ++tries) {
    std::string first, second;
    if (!ReadSecret(io, "Input new password: ", first)) return ERR_LOGIN_INPUT;
    if (!ReadSecret(io, "Confirm new password: ", second)) return ERR_LOGIN_INPUT;
    // Only an identical pair is accepted; after each mismatch a notice is printed and both entries
    // are asked again.
    if (first == second) {
      LoginInput* answer = static_cast<LoginInput*>(out);
      copy_field(answer->password, sizeof answer->password, first);
      *out_len = static_cast<int>(sizeof(LoginInput));
      return 0;
    }
    Print(io, "The two passwords are not the same, please input again\n");
  }
  return ERR_LOGIN_INPUT;
}

// Code 17: the matrix card page's question, by its action.
int SmxPrompt(const PromptIo& io, const void* in, int in_len, void* out, int* out_len) {
  // The page is copied into a local before it is read, as LoginInputPrompt does with its record.
  if (!in || in_len < static_cast<int>(sizeof(SmxPage))) return ERR_INVALID_PARAM;
  if (!AnswerFits(out, out_len, sizeof(LoginInput))) return ERR_BUFFER_TOO_SMALL;
  SmxPage page;
  std::memcpy(&page, in, sizeof page);
  auto text = [](const auto& f) { return std::string(field_view(f)); };
  if (page.title[0]) Print(io, "%s\n", text(page.title).c_str());
  if (page.error_msg[0]) Print(io, "%s\n", text(page.error_msg).c_str());
  std::string pw, pw2;
  LoginInput* answer = static_cast<LoginInput*>(out);
  // Actions 1 and 2 ask for one matrix password, showing the positions when the page has them.
  // Action 3 asks for a new one twice and stores both. Action 4 asks for one position's password
  // into password2. Any other action fails without writing `out`.
  switch (page.action) {
    case 1:
    case 2:
      if (page.matrix_resource[0]) Print(io, "Matrix positions: %s\n", text(page.matrix_resource).c_str());
      if (!ReadSecret(io, "Input matrix password: ", pw)) return ERR_LOGIN_INPUT;
      break;
    case 3:
      if (!ReadSecret(io, "Input new matrix password: ", pw)) return ERR_LOGIN_INPUT;
      if (!ReadSecret(io, "Confirm new matrix password: ", pw2)) return ERR_LOGIN_INPUT;
      break;
    case 4:
      if (!ReadSecret(io, "Input password for position " + text(page.pos_password) + ": ", pw2))
        return ERR_LOGIN_INPUT;
      break;
    default:
      Print(io, "Error: unknown matrix card action %u\n", static_cast<unsigned>(page.action));
      return ERR_LOGIN_INPUT;
  }
  copy_field(answer->password, sizeof answer->password, pw);
  copy_field(answer->password2, sizeof answer->password2, pw2);
  *out_len = static_cast<int>(sizeof(LoginInput));
  return 0;
}

// Code 29: the grid-card server's user name and password.
int GridAuthPrompt(const PromptIo& io, void* out, int* out_len) {
  // This code takes no input record; the user name and password are stored and the rest of `out`
  // is left alone.
  if (!AnswerFits(out, out_len, sizeof(LoginInput))) return ERR_BUFFER_TOO_SMALL;
  std::string user, pw;
  Print(io, "Input username: ");
  if (!ReadWordLine(io.in, user)) return ERR_LOGIN_INPUT;
  if (!ReadSecret(io, "Input password: ", pw)) return ERR_LOGIN_INPUT;
  LoginInput* answer = static_cast<LoginInput*>(out);
  copy_field(answer->user, sizeof answer->user, user);
  copy_field(answer->password, sizeof answer->password, pw);
  *out_len = static_cast<int>(sizeof(LoginInput));
  return 0;
}

// Code 30: the grid (12 rows of 9) shown, the code read off it typed back.
int GridNumberPrompt(const PromptIo& io, const void* in, int in_len, void* out, int* out_len) {
  // The grid text must be exactly 108 characters (12 rows of 9) up to its NUL; any other length is
  // refused before anything is printed.
  constexpr std::size_t kRow = 9, kRows = 12;
  if (!in || in_len <= 0) return ERR_INVALID_PARAM;
  if (!AnswerFits(out, out_len, sizeof(LoginInput))) return ERR_BUFFER_TOO_SMALL;
  std::string_view grid = field_view(static_cast<const char*>(in), static_cast<std::size_t>(in_len));
  if (grid.size() != kRow * kRows) return ERR_INVALID_PARAM;
  Print(io, "Grid card:\n");
  for (std::size_t r = 0; r < kRows; ++r) {
    std::string_view row = grid.substr(r * kRow, kRow);
    Print(io, "\t%.*s\n", static_cast<int>(row.size()), row.data());
  }
  std::string code;
  // The grid code is read like a password, with echo off.
  if (!ReadSecret(io, "Input grid code: ", code)) return ERR_LOGIN_INPUT;
  LoginInput* answer = static_cast<LoginInput*>(out);
  copy_field(answer->password, sizeof answer->password, code);
  *out_len = static_cast<int>(sizeof(LoginInput));
  return 0;
}

// Code 25: the outside proxy's user name and password.
int ProxyPrompt(const PromptIo& io, CommandlineOptions* opts, void* out, int* out_len) {
  if (!AnswerFits(out, out_len, sizeof(LoginInput))) return ERR_BUFFER_TOO_SMALL;
  Print(io, "Input proxy username: ");
  std::string word;
  // The word may be up to 4096 characters because parseProxyUser splits it afterwards; its line
  // end is left in the stream and is skipped by the next ReadWord.
  if (!ReadWord(io.in, word, kLongWordMax)) return ERR_LOGIN_INPUT;
  auto parsed = std::make_unique<CommandlineOptions>();
  // A parse failure returns 1 rather than an ERR_ code.
  if (!parseProxyUser(word, *parsed)) {
    Print(io, "parse proxy username failed!\n");
    return 1;
  }
  std::string password;
  // Echo is switched here by hand because this read uses ReadWord, which leaves the rest of the
  // line unread.
  set_disp_mode(io.tty_fd, 0);
  Print(io, "Input proxy password: ");
  bool ok = ReadWord(io.in, password, kWordMax);
  set_disp_mode(io.tty_fd, 1);
  if (!ok) return ERR_LOGIN_INPUT;

  LoginInput* answer = static_cast<LoginInput*>(out);
  copy_field(answer->user, sizeof answer->user, field_view(parsed->proxy_user));
  copy_field(answer->password, sizeof answer->password, password);
  // The domain taken from the user word is sent in the password2 field.
  copy_field(answer->password2, sizeof answer->password2, field_view(parsed->proxy_domain));
  *out_len = static_cast<int>(sizeof(LoginInput));
  // The parsed proxy values are also written back into the options, so they outlast this answer.
  if (opts) {
    copy_field(opts->proxy_domain, field_view(parsed->proxy_domain));
    copy_field(opts->proxy_user, field_view(parsed->proxy_user));
    copy_field(opts->proxy_password, password);
  }
  return 0;
}

// Lists the names and asks for one; a list of one needs no question.
template <typename NameOf>
int ChooseFromList(const PromptIo& io, const char* heading, const char* question, int count, NameOf name_of) {
  // A count of 0 or 1 returns index 0 without printing anything; where 0 is possible, callers
  // check the count first.
  if (count <= 1) return 0;
  Print(io, "%s\n", heading);
  for (int i = 0; i < count; ++i) Print(io, "\t%d\t%s\n", i, std::string(name_of(i)).c_str());
  return ChooseIndex(io, question, count);
}

// Codes 115 and 116: the smart-key device, application and container.
int SmartKeyPrompt(const PromptIo& io, int code, const CommandlineOptions* opts, const void* in, int in_len,
                   void* out, int* out_len) {
  if (!in || in_len < static_cast<int>(sizeof(SkfDeviceList))) return ERR_INVALID_PARAM;
  if (!AnswerFits(out, out_len, sizeof(SkfAnswer))) return ERR_BUFFER_TOO_SMALL;
  auto list = std::make_unique<SkfDeviceList>();
  std::memcpy(list.get(), in, sizeof(SkfDeviceList));
  SkfAnswer* answer = static_cast<SkfAnswer*>(out);
  // The device count is clamped to [0, SKF_MAX_DEVICES] before any index into devices[].
  const int devices = std::clamp(list->device_count, 0, SKF_MAX_DEVICES);

  // The lock is taken only to store or read the kept indices, never while the user is being asked.
  std::unique_lock<std::mutex> lk(g_mutex, std::defer_lock);
  if (code == kCbSmartKeyDevice) {
    // The PIN comes from the options' cert_password, or kDefaultSkfPin when that is empty or there
    // are no options; it is written even if a later choice fails.
    std::string_view pin = opts ? field_view(opts->cert_password) : std::string_view();
    copy_field(answer->pin, pin.empty() ? std::string_view(kDefaultSkfPin) : pin);
    if (devices == 0) return ERR_LOGIN_INPUT;
    int d = ChooseFromList(io, "All the skf devices are as follows:", "Choose skf device number:(0~%d)", devices,
                           [&](int i) { return field_view(list->devices[i].name); });
    if (d < 0) return ERR_LOGIN_INPUT;
    const SkfDevice& dev = list->devices[d];
    copy_field(answer->device, field_view(dev.name));
    const int apps = std::clamp(dev.app_count, 0, SKF_MAX_APPS);
    int a = 0;
    // A device without applications leaves the application field untouched and keeps index 0 for
    // code 116.
    if (apps > 0) {
      a = ChooseFromList(io, "All the skf applications are as follows:", "Choose skf application number:(0~%d)",
                         apps, [&](int i) { return field_view(dev.apps[i].name); });
      if (a < 0) return ERR_LOGIN_INPUT;
      copy_field(answer->application, field_view(dev.apps[a].name));
    }
    // The indices are kept only after both choices have succeeded, for code 116 to pick up.
    lk.lock();
    g_skf_device = d;
    g_skf_app = a;
  } else {
    lk.lock();
    const int d = g_skf_device, a = g_skf_app;
    lk.unlock();
    // Code 116 checks the kept indices against the counts in its own record; an index out of
    // range, including one from a device never chosen, gives ERR_LOGIN_INPUT.
    if (d >= devices) return ERR_LOGIN_INPUT;
    const SkfDevice& dev = list->devices[d];
    if (a >= std::clamp(dev.app_count, 0, SKF_MAX_APPS)) return ERR_LOGIN_INPUT;
    const SkfApplication& app = dev.apps[a];
    const int containers = std::clamp(app.container_count, 0, SKF_MAX_CONTAINERS);
    if (containers == 0) return ERR_LOGIN_INPUT;
    int c = ChooseFromList(io, "All the skf contains are as follows:", "Choose skf contain number:(0~%d)",
                           containers, [&](int i) { return field_view(app.containers[i]); });
    if (c < 0) return ERR_LOGIN_INPUT;
    copy_field(answer->container, field_view(app.containers[c]));
  }
  *out_len = static_cast<int>(sizeof(SkfAnswer));
  return 0;
}

}  // namespace

// Returns 0 when the echo change took effect and 1 when the terminal could not be read or set.
int set_disp_mode(int fd, int on) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    LOGE("set_disp_mode: Cannot get the attribution of the terminal!\n");
    return 1;
  }
  // These settings from before the change are what the signal handler restores.
  const termios before = t;
  constexpr tcflag_t kEchoFlags = ECHO | ECHOE | ECHOK | ECHONL;
  if (on) {
    t.c_lflag |= kEchoFlags;
  } else {
    t.c_lflag &= ~kEchoFlags;
    // A signal during the read puts the terminal back before ending us.
    SaveTerminalForRestore(fd, before);
  }
  // TCSADRAIN applies the change after pending output is written, so the label printed just before
  // still appears.
  if (tcsetattr(fd, TCSADRAIN, &t) != 0) {
    LOGE("set_disp_mode: Cannot set the attribution of the terminal!\n");
    // A failed switch-off forgets the saved settings, since the terminal was not changed.
    if (!on) ForgetSavedTerminal();
    return 1;
  }
  if (on) {
    // With echo back on, a signal no longer needs to restore anything.
    ForgetSavedTerminal();
    Print(Io(), "\n");
  }
  return 0;
}

void SetPromptIoForTest(PromptIo io) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_io = io;
}

void SetQuietMode(bool on) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_quiet = on;
}

void SetPromptOptions(CommandlineOptions* opts) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_opts = opts;
}

// These are the codes the SDK may raise as prompts; the ones without a case in PromptCallback's
// switch are answered with 0.
bool IsPromptCode(int code) {
  switch (code) {
    case VPN_CB_GLOBAL_CV_RULES:
    case VPN_CB_LOGIN_INPUT:
    case VPN_CB_LOGIN_PAGE:
    case VPN_CB_CHANGE_PASSWORD:
    case VPN_CB_CHALLENGE:
    case VPN_CB_VDI_AUTH:
    case VPN_CB_SMX:
    case VPN_CB_SMS_CODE:
    case VPN_CB_USER_CV_RULES:
    case VPN_CB_RESOURCES:
    case VPN_CB_PROXY_AUTH:
    case VPN_CB_HARDWARE_ID:
    case VPN_CB_CLIENT_SECURITY:
    case VPN_CB_GRID_AUTH:
    case VPN_CB_GRID_NUMBER:
    case kCbSmartKeyDevice:
    case kCbSmartKeyContainer:
      return true;
    default:
      return false;
  }
}

// Codes that are not prompt codes return 0 at once. Prompt codes take the shared I/O, quiet flag
// and options under the lock, then dispatch to the prompt for that code.
int PromptCallback(int code, int error, const void* in, int in_len, void* out, int* out_len) {
  if (!IsPromptCode(code)) return 0;
  PromptIo io;
  bool quiet;
  CommandlineOptions* opts;
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    io = g_io;
    quiet = g_quiet;
    opts = g_opts;
  }
  if (opts && !(opts->callback_flags & kInteractiveFlag)) return 0;
  // Quiet mode answers every prompt code with the error it was given, or with 1 when that error is
  // 0, so a login needing input fails instead of waiting on the terminal.
  if (quiet) {
    if (error == 0) {
      LOGD("callback %d, quiet mode is enabled, error is 0, set error code to 1\n", code);
      error = 1;
    }
    LOGD("callback %d, quiet mode is enabled, return error %d\n", code, error);
    return error;
  }
  switch (code) {
    case VPN_CB_LOGIN_INPUT:
    case VPN_CB_LOGIN_PAGE:  // the device registration page asks the same
      return LoginInputPrompt(io, in, in_len, out, out_len);
    case VPN_CB_CHANGE_PASSWORD:
      return ChangePasswordPrompt(io, in, in_len, out, out_len);
    case VPN_CB_SMX:
      return SmxPrompt(io, in, in_len, out, out_len);
    case VPN_CB_GRID_AUTH:
      return GridAuthPrompt(io, out, out_len);
    case VPN_CB_GRID_NUMBER:
      return GridNumberPrompt(io, in, in_len, out, out_len);
    case VPN_CB_CHALLENGE:
    case VPN_CB_SMS_CODE:
      return CodePrompt(io, code, in, in_len, out, out_len);
    case VPN_CB_PROXY_AUTH:
      return ProxyPrompt(io, opts, out, out_len);
    case kCbSmartKeyDevice:
    case kCbSmartKeyContainer:
      return SmartKeyPrompt(io, code, opts, in, in_len, out, out_len);
    default:
      return 0;
  }
}

}  // namespace tunpilot
