// The login page script parser: variable statements, their values, and the
// AaaInfo record they fill.
#include "login/aaa_js.h"

#include <strings.h>

#include <cstring>

#include "log.h"
#include "text_util.h"

namespace velmora {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first, so strncasecmp reads at most a.size() bytes of each view and never
  // needs a terminator; an empty pair matches without calling it.
  return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// A cursor over the script; every read checks the end first.
class Cursor {
 public:
  // The cursor only views t: the text must outlive it and every string_view it hands out, since
  // values are substrings of t, not copies.
  explicit Cursor(std::string_view t) : t_(t) {}

  bool at_end() const { return pos_ >= t_.size(); }
  char peek() const { return at_end() ? '\0' : t_[pos_]; }
  std::string_view rest() const { return t_.substr(pos_); }
  void advance(std::size_t n = 1) { pos_ = pos_ + n > t_.size() ? t_.size() : pos_ + n; }

  void skip_ws() {
    while (!at_end() && is_ws(t_[pos_])) ++pos_;
  }

  // Whitespace and "//" comments (each to the end of its line).
  void skip_ws_and_comments() {
    for (;;) {
      skip_ws();
      if (rest().substr(0, 2) != "//") return;
      while (!at_end() && t_[pos_] != '\n' && t_[pos_] != '\r') ++pos_;
    }
  }

  bool expect(char c) {
    skip_ws();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // A double-quoted string starting at the cursor: runs to the next quote
  // not preceded by a backslash. Quotes removed, backslashes kept.
  int quoted(std::size_t max, std::string_view& out) {
    // The caller has put the cursor on the opening quote, so start is the first content byte and
    // t_[i - 1] is always in range. Example: at `"ab";` start is 1, the closing quote is at 3, out
    // is "ab" and the cursor moves to 4.
    std::size_t start = pos_ + 1;
    for (std::size_t i = start; i < t_.size(); ++i) {
      if (t_[i] == '"' && t_[i - 1] != '\\') {
        if (i - start > max) return PAGE_PARSE_TOO_LONG;
        out = t_.substr(start, i - start);
        pos_ = i + 1;
        return PAGE_PARSE_OK;
      }
    }
    return PAGE_PARSE_SYNTAX;  // unterminated
  }

  // A value: quoted, or a bare word ending at whitespace or one of stops.
  int value(std::size_t max, std::string_view stops, std::string_view& out) {
    skip_ws();
    if (at_end()) return PAGE_PARSE_SYNTAX;
    if (peek() == '"') return quoted(max, out);
    // A bare word may be empty: in "var x = ;" the loop stops at once on ';' and out is empty with
    // PAGE_PARSE_OK.
    std::size_t start = pos_;
    while (!at_end() && !is_ws(t_[pos_]) && stops.find(t_[pos_]) == std::string_view::npos) ++pos_;
    if (pos_ - start > max) return PAGE_PARSE_TOO_LONG;
    out = t_.substr(start, pos_ - start);
    return PAGE_PARSE_OK;
  }

 private:
  std::string_view t_;
  std::size_t pos_ = 0;
};

bool is_true(std::string_view v) { return iequals(v, "true"); }

// leading_number keeps the result in [lo, hi] as its header states, and each caller passes the
// limits of T, so the cast cannot wrap: "300" stored as uint8_t becomes 255.
template <typename T>
T clamp_number(std::string_view v, std::int64_t lo, std::int64_t hi) {
  return static_cast<T>(leading_number(v, lo, hi));
}

constexpr std::int64_t kU8 = 255;
constexpr std::int64_t kU32 = 0xFFFFFFFFLL;
constexpr std::int64_t kIntMin = INT32_MIN, kIntMax = INT32_MAX;

// Stores one variable of the page into the record, by name (any case).
void store_variable(AaaInfo& info, std::string_view name, std::string_view v) {
  // Names compare case-insensitively and unknown names are ignored; a name seen twice simply
  // overwrites, so the last statement wins.
  if (iequals(name, "_VO_hardwareid_on")) info.hardwareid_on = is_true(v);
  else if (iequals(name, "_VO_vl_hardwareid_type")) info.hardwareid_type = clamp_number<std::uint8_t>(v, 0, kU8);
  else if (iequals(name, "_VO_clientsecurity_on")) info.clientsecurity_on = is_true(v);
  else if (iequals(name, "_VO_aaa_rank_on")) info.rank_on = is_true(v);
  else if (iequals(name, "_VO_vl_senddevid")) info.senddevid = clamp_number<std::uint8_t>(v, 0, kU8);
  else if (iequals(name, "_VO_vl_flag")) info.client_flag = clamp_number<std::uint32_t>(v, 0, kU32);
  else if (iequals(name, "_VO_aaa_rank_method_idx")) info.rank_method_idx = clamp_number<std::uint8_t>(v, 0, kU8);
  else if (iequals(name, "_VO_aaa_defmethod_idx")) info.defmethod_idx = clamp_number<std::uint8_t>(v, 0, kU8);
  else if (iequals(name, "_VO_msg_id")) info.msg_id = clamp_number<std::uint32_t>(v, 0, kU32);
  else if (iequals(name, "_VO_str_errormsg_login")) {
    copy_field(info.errormsg, v);
    // The message text is kept whole, and when it (once trimmed) starts with a digit its leading
    // number also becomes msg_id: "560 account locked" gives 560. Whichever of this and _VO_msg_id
    // comes later in the script decides msg_id.
    std::string_view t = trim(v);
    if (!t.empty() && t.front() >= '0' && t.front() <= '9') info.msg_id = clamp_number<std::uint32_t>(t, 0, kU32);
  } else if (iequals(name, "_VO_favorite_name")) copy_field(info.favorite_name, v);
  else if (iequals(name, "_VO_vl_client_certverify"))
    info.server_cert_check_on = clamp_number<std::uint8_t>(v, 0, kU8);
  else if (iequals(name, "_VO_str_portal_language")) copy_field(info.portal_language, v);
  else if (iequals(name, "_VO_vl_client_updateoem")) info.client_updateoem = clamp_number<std::uint8_t>(v, 0, kU8);
}

// One per method list, shared with every nested step list, so at most one warning is logged per
// list; it names only the first kind that overflowed.
struct ListState {
  AaaInfo* info;  // null: parse and drop
  bool warned = false;
  void warn_once(const char* what) {
    if (!warned) LOGW("page script lists more %s than the client keeps; the rest are ignored\n", what);
    warned = true;
  }
};

// Object keys compare case-sensitively, unlike variable names, and unknown keys are dropped.
// cert_id_type maps "getid" to 2, "showid" to 1 and any other text, empty included, to 0.
void store_method_item(AaaMethod& m, std::string_view key, std::string_view v) {
  if (key == "name") copy_field(m.name, v);
  else if (key == "method_disp") copy_field(m.method_disp, v);
  else if (key == "authserver") copy_field(m.authserver, v);
  else if (key == "server_disp") copy_field(m.server_disp, v);
  else if (key == "authtype") m.authtype = clamp_number<int>(v, kIntMin, kIntMax);
  else if (key == "authaction") m.authaction = clamp_number<int>(v, kIntMin, kIntMax);
  else if (key == "cert_id_type") m.cert_id_type = v == "getid" ? 2 : v == "showid" ? 1 : 0;
  else if (key == "cert_id_value") copy_field(m.cert_id_value, v);
}

void store_step_item(AaaStep& s, std::string_view key, std::string_view v) {
  if (key == "authserver") copy_field(s.authserver, v);
  else if (key == "server_disp") copy_field(s.server_disp, v);
  else if (key == "authtype") s.authtype = clamp_number<int>(v, kIntMin, kIntMax);
  else if (key == "action") s.action = clamp_number<int>(v, kIntMin, kIntMax);
}

// One object "{ "key": value, ... }". For a method object, method is where
// it goes (or null); "multisteps" opens a nested list of step objects. For a
// step object, step is where it goes (or null).
int parse_object(Cursor& c, ListState& st, AaaMethod* method, AaaStep* step, bool is_step);

// "[ {..}, {..} ]": calls parse_object for each element.
template <typename OnObject>
int parse_list(Cursor& c, OnObject on_object) {
  // Whitespace between elements is skipped but comments are not. "[]" is an empty list, and a
  // trailing comma as in "[{..},]" is accepted because the loop checks for ']' again after each
  // comma.
  if (!c.expect('[')) return PAGE_PARSE_SYNTAX;
  for (;;) {
    c.skip_ws();
    if (c.peek() == ']') {
      c.advance();
      return PAGE_PARSE_OK;
    }
    if (c.peek() != '{') return PAGE_PARSE_SYNTAX;
    if (int rc = on_object(); rc != PAGE_PARSE_OK) return rc;
    c.skip_ws();
    if (c.peek() == ',') {
      c.advance();
      continue;
    }
    if (c.peek() == ']') {
      c.advance();
      return PAGE_PARSE_OK;
    }
    return PAGE_PARSE_SYNTAX;
  }
}

int parse_object(Cursor& c, ListState& st, AaaMethod* method, AaaStep* step, bool is_step) {
  if (!c.expect('{')) return PAGE_PARSE_SYNTAX;
  c.skip_ws();
  if (c.peek() == '}') {
    c.advance();
    return PAGE_PARSE_OK;
  }
  for (;;) {
    c.skip_ws();
    if (c.peek() != '"') return PAGE_PARSE_SYNTAX;
    std::string_view key;
    if (int rc = c.quoted(AAA_MAX_ITEM, key); rc != PAGE_PARSE_OK) return rc;
    if (!c.expect(':')) return PAGE_PARSE_SYNTAX;
    // Only method objects open a step list; inside a step object "multisteps" is read as an
    // ordinary value, so steps never nest.
    if (!is_step && key == "multisteps") {
      int rc = parse_list(c, [&]() -> int {
        AaaStep* s = nullptr;
        if (method) {
          // The slot is counted before its object is parsed, so a step that fails midway still
          // counts and keeps its partial values. With the array full, or with the method itself
          // dropped, s stays null and the step is only checked for syntax.
          if (method->multisteps < AAA_MAX_STEPS) s = &method->steps[method->multisteps++];
          else st.warn_once("steps");
        }
        return parse_object(c, st, nullptr, s, true);
      });
      if (rc != PAGE_PARSE_OK) return rc;
    } else {
      std::string_view v;
      if (int rc = c.value(AAA_MAX_ITEM, ",}", v); rc != PAGE_PARSE_OK) return rc;
      if (method) store_method_item(*method, key, v);
      if (step) store_step_item(*step, key, v);
    }
    c.skip_ws();
    if (c.peek() == ',') {
      c.advance();
      continue;
    }
    if (c.peek() == '}') {
      c.advance();
      return PAGE_PARSE_OK;
    }
    return PAGE_PARSE_SYNTAX;
  }
}

// The cursor sits just after the name, and the statement must read "= [ {..}, ... ];". Methods
// past AAA_MAX_METHODS, or all of them when info is null, are parsed and discarded; as with steps,
// a method is counted before its object is parsed.
int parse_method_list(Cursor& c, AaaInfo* info) {
  ListState st{info};
  if (!c.expect('=')) return PAGE_PARSE_SYNTAX;
  int rc = parse_list(c, [&]() -> int {
    AaaMethod* m = nullptr;
    if (info) {
      if (info->method_count < AAA_MAX_METHODS) m = &info->methods[info->method_count++];
      else st.warn_once("methods");
    }
    return parse_object(c, st, m, nullptr, false);
  });
  if (rc != PAGE_PARSE_OK) return rc;
  return c.expect(';') ? PAGE_PARSE_OK : PAGE_PARSE_SYNTAX;
}

}  // namespace

std::int64_t leading_number(std::string_view text, std::int64_t lo, std::int64_t hi) {
  std::size_t i = 0;
  while (i < text.size() && is_ws(text[i])) ++i;
  // Example: "  42abc" skips two blanks, reads "42" and stops at 'a'.
  std::size_t start = i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // No digits after the optional sign gives 0 pulled into [lo, hi]: with lo = 5 the result is 5,
  // with hi = -1 it is -1.
  if (i == digits) return lo > 0 ? lo : (hi < 0 ? hi : 0);
  std::string_view run = text.substr(start, i - start);
  // A '+' is dropped while a '-' stays, so after a failed parse_int front() tells the sign: "+999"
  // into [0, 255] gives hi.
  if (run.front() == '+') run.remove_prefix(1);
  std::int64_t v = 0;
  if (parse_int(run, lo, hi, v)) return v;
  return run.front() == '-' ? lo : hi;  // out of range (or too many digits): saturate
}

bool is_device_step(int authtype, int action) {
  return (authtype == AAA_TYPE_DEVICE && action != 1) || authtype == AAA_TYPE_DEVICE8 ||
         authtype == AAA_TYPE_DEVICE9;
}

void aaa_info_reset(AaaInfo& info) {
  // Byte-wise zeroing leaves every count at 0 and every text empty; the all-ones msg_id is what
  // map_gateway_message sees when a page carries no message.
  std::memset(&info, 0, sizeof info);
  info.msg_id = 0xFFFFFFFFu;
}

int parse_page_variables(std::string_view text, const PageVarHandler& on_var, AaaInfo* methods) {
  // A whole HTTP response can be passed; parsing then starts at the first "var _VO_". Without one,
  // the status line is not a "var" statement and the call returns PAGE_PARSE_OK having stored
  // nothing.
  if (istarts_with(text, "HTTP/1.1")) {
    std::size_t p = text.find("var _VO_");
    if (p != std::string_view::npos) text.remove_prefix(p);
  }
  Cursor c(text);
  for (;;) {
    c.skip_ws_and_comments();
    if (c.at_end()) return PAGE_PARSE_OK;
    // The statement list ends successfully at the first text that is not "var", so script after
    // the variable block is never an error. The test is case-sensitive and needs no blank after
    // "var".
    if (c.rest().substr(0, 3) != "var") return PAGE_PARSE_OK;  // not a statement: done
    c.advance(3);
    c.skip_ws();
    std::string_view rest = c.rest();
    std::size_t n = 0;
    while (n < rest.size() && !is_ws(rest[n]) && rest[n] != '=') ++n;
    if (n > AAA_MAX_NAME) return PAGE_PARSE_TOO_LONG;
    if (n == 0) return PAGE_PARSE_SYNTAX;
    std::string_view name = rest.substr(0, n);
    c.advance(n);
    if (iequals(name, "_VO_aaa_method")) {
      if (int rc = parse_method_list(c, methods); rc != PAGE_PARSE_OK) return rc;
      continue;
    }
    if (!c.expect('=')) return PAGE_PARSE_SYNTAX;
    std::string_view v;
    // Quoted values may contain ';' because quoted() ignores the stop set; bare values end at the
    // first ';'.
    if (int rc = c.value(AAA_MAX_VALUE, ";", v); rc != PAGE_PARSE_OK) return rc;
    if (!c.expect(';')) return PAGE_PARSE_SYNTAX;
    if (on_var) on_var(name, v);
  }
}

int parse_page_variables(std::string_view text, AaaInfo& info) {
  return parse_page_variables(
      text, [&info](std::string_view n, std::string_view v) { store_variable(info, n, v); }, &info);
}

}  // namespace velmora
