// The login flow's decisions from the page and the typed values: method,
// password fields, prompts, gateway messages and page kinds.
#include "login/aaa_rules.h"

#include <cstring>

#include "log.h"
#include "text_util.h"

namespace velmora {

// Substring search, so a full URL or a path with a query still matches, and the first table entry
// found in loc wins. Example: "/prx/000/http/localhost/sms?r=1" gives PAGE_SMS; a path matching no
// entry gives PAGE_NONE.
int page_kind_of(std::string_view loc) {
  static const struct {
    std::string_view path;
    int kind;
  } kinds[] = {
      {"/prx/000/http/localhost/login", PAGE_LOGIN},
      {"/prx/000/http/localhost/register", PAGE_REGISTER},
      {"/prx/000/http/localhost/autolaunch", PAGE_AUTOLAUNCH},
      {"/prx/000/http/localhost/welcome", PAGE_WELCOME},
      {"/prx/000/http/localhost/passchange", PAGE_PASSCHANGE},
      {"/prx/000/http/localhost/ldappasschange", PAGE_LDAPPASSCHANGE},
      {"/prx/000/http/localhost/smx", PAGE_SMX},
      {"/prx/000/http/localhost/challenge", PAGE_CHALLENGE},
      {"/prx/000/http/localhost/sms", PAGE_SMS},
  };
  for (const auto& k : kinds)
    if (loc.find(k.path) != std::string_view::npos) return k.kind;
  return PAGE_NONE;
}

int map_gateway_message(std::uint32_t id) {
  // Ids outside the table, including the all-ones id of a record with no message, give 37.
  switch (id) {
    case 200:
      return 7;  // ERR_SESSION_TIMEOUT
    case 252:
      return 66;  // ERR_SESSION_CREATE
    case 560:
      return 118;  // ERR_ACCOUNT_LOCKED
    case 594:
      return 80;  // ERR_AUTHORIZATION
    case 607:
      return 87;  // ERR_DEVICE_IS_DENIED
    case 608:
      return 88;  // ERR_DEVICE_PENDING
    case 638:
      return 83;  // ERR_OTP_NO_PHONE
    case 639:
      return 84;  // ERR_SMS_SEND
    case 640:
      return 85;  // ERR_SMS_ATTEMPTS
    case 644:
      return 61;  // ERR_DEVICE_NOT_APPROVED
    case 645:
      return 62;  // ERR_DEVICE_DENIED
    case 651:
      return 64;  // ERR_USER_DEVICE_LIMIT
    case 652:
      return 63;  // ERR_DEVICE_USER_LIMIT
    default:
      return 37;  // ERR_LOGIN_FAILED
  }
}

const AaaMethod* choose_method(std::string_view name, const AaaInfo& info) {
  // The count is capped to the array, then the rules run in order: an exact, case-sensitive name
  // match; null when ranking is on; the only method; null for none. With several and ranking off,
  // the first whose name contains "syferlock" or "Syferlock" wins: methods "ad" and
  // "Syferlock-otp" with no typed name pick the second.
  int n = info.method_count > AAA_MAX_METHODS ? AAA_MAX_METHODS : info.method_count;
  if (!name.empty()) {
    for (int i = 0; i < n; ++i)
      if (field_view(info.methods[i].name) == name) return &info.methods[i];
  }
  if (info.rank_on) {
    LOGI("choose method: aaa_info rank on enable\n");
    return nullptr;
  }
  if (n == 1) return &info.methods[0];
  if (n == 0) {
    LOGI("choose method: no methods\n");
    return nullptr;
  }
  LOGI("choose method: too much methods (rank off)\n");
  for (int i = 0; i < n; ++i) {
    std::string_view mn = field_view(info.methods[i].name);
    if (mn.find("syferlock") != std::string_view::npos || mn.find("Syferlock") != std::string_view::npos) {
      LOGI("choose method: get syfer lock method.\n");
      return &info.methods[i];
    }
  }
  return nullptr;
}

void assign_passwords(const AaaMethod& m, PasswordFields f) {
  // The typed values, in order, before any field is rewritten.
  std::string typed[3];
  int ntyped = 0;
  // The placeholder of an earlier placement is not a typed value.
  for (const char* p : {f.pwd, f.pwd2, f.pwd3})
    if (p && *p && std::string_view(p) != DEVICE_PLACEHOLDER) typed[ntyped++] = p;
  const std::string& p1 = typed[0];
  const std::string& p2 = typed[1];

  // Fills the primary field and one field per step with DEVICE_PLACEHOLDER for a device factor, or
  // else the next typed value not yet used; took counts the values used. Example: typed "a" and
  // "b", a non-device method whose first step is a device and second is not: pwd gets "a", pwd2
  // the placeholder, pwd3 "b".
  bool own_device = is_device_step(m.authtype, m.authaction);
  copy_field(f.pwd, f.pwd_cap, own_device ? DEVICE_PLACEHOLDER : std::string_view(p1));
  int took = own_device ? 0 : (p1.empty() ? 0 : 1);
  bool all_device = own_device;

  int steps = m.multisteps < 0 ? 0 : (m.multisteps > AAA_MAX_STEPS ? AAA_MAX_STEPS : m.multisteps);
  char* fields[2] = {f.pwd2, f.pwd3};
  std::size_t caps[2] = {f.pwd2_cap, f.pwd3_cap};
  for (int i = 0; i < steps; ++i) {
    const AaaStep& s = m.steps[i];
    if (is_device_step(s.authtype, s.action)) {
      copy_field(fields[i], caps[i], DEVICE_PLACEHOLDER);
      continue;
    }
    all_device = false;
    if (took == 0) {
      copy_field(fields[i], caps[i], p1);
      // An empty typed value does not count as used, so the next step is offered the same value.
      if (!p1.empty()) took = 1;
    } else if (took == 1) {
      copy_field(fields[i], caps[i], p2);
      if (!p2.empty()) took = 2;
    }
    // took == 2: both predecessors took typed values; the field keeps its value.
  }
  // When every factor is a device and the method is AAA_TYPE_DEVICE, the user name is cleared too.
  if (all_device && m.authtype == AAA_TYPE_DEVICE && f.user && f.user_cap) f.user[0] = '\0';
}

FormPasswords form_passwords(std::string_view pwd, std::string_view pwd2, std::string_view pwd3) {
  // Each field holding DEVICE_PLACEHOLDER is replaced by the first non-empty other input, in fixed
  // order; the views refer to the inputs, which must outlive the result. Example: pwd placeholder,
  // pwd2 "123" sends "123" as the first password. A placeholder with both others empty is sent
  // unchanged.
  FormPasswords out{pwd, pwd2, pwd3};
  if (pwd == DEVICE_PLACEHOLDER) {
    if (!pwd2.empty()) {
      LOGI("detect dummy is running, we use mima2 as mima.\n");
      out.pwd = pwd2;
    } else if (!pwd3.empty()) {
      LOGI("detect dummy is running, we use mima3 as mima.\n");
      out.pwd = pwd3;
    } else {
      LOGI("detect dummy is running, we use mima as mima.\n");
    }
  }
  if (pwd2 == DEVICE_PLACEHOLDER) {
    if (!pwd.empty()) {
      LOGI("detect dummy is running, we use mima as mima1.\n");
      out.pwd1 = pwd;
    } else if (!pwd3.empty()) {
      LOGI("detect dummy is running, we use mima3 as mima1.\n");
      out.pwd1 = pwd3;
    } else {
      LOGI("detect dummy is running, we use mima1 as mima1.\n");
    }
  }
  if (pwd3 == DEVICE_PLACEHOLDER) {
    if (!pwd.empty()) {
      LOGI("detect dummy is running, we use mima as mima3.\n");
      out.pwd2 = pwd;
    } else if (!pwd2.empty()) {
      LOGI("detect dummy is running, we use mima2 as mima3.\n");
      out.pwd2 = pwd2;
    } else {
      LOGI("detect dummy is running, we use mima3 as mima3.\n");
    }
  }
  return out;
}

namespace {
// Whether a factor needs a typed value: AAA_TYPE_DEVICE only when a certificate id is shown or
// fetched, AAA_TYPE_DEVICE8 only with action 2, any other type always.
bool asks_typed(int type, int action, int cert_id_type) {
  if (type == AAA_TYPE_DEVICE) return cert_id_type != 0;
  if (type == AAA_TYPE_DEVICE8) return action == 2;
  return true;
}
}  // namespace

bool login_input_needed(const AaaInfo& info, std::string_view method, std::string_view user,
                        std::string_view pwd) {
  // With a method or ranking, and user and password all given, no prompt. Otherwise several
  // methods always prompt, none never does, and a single method prompts only when some factor
  // needs a typed value and user or password is missing. Steps are judged with the method's
  // cert_id_type.
  if ((!method.empty() || info.rank_on) && !user.empty() && !pwd.empty()) return false;
  if (info.method_count > 1) return true;
  if (info.method_count == 0) return false;
  const AaaMethod& m = info.methods[0];
  bool typed = asks_typed(m.authtype, m.authaction, m.cert_id_type);
  for (int i = 0; i < m.multisteps && i < AAA_MAX_STEPS; ++i)
    typed = typed || asks_typed(m.steps[i].authtype, m.steps[i].action, m.cert_id_type);
  return typed && (user.empty() || pwd.empty());
}

std::uint8_t ad_password_index(const AaaMethod* m) {
  // Index of the password field whose factor has authtype 0: 0 for the method itself or a method
  // with no steps, 1 or 2 when the last step matches, else 255. Example: two steps with authtypes
  // 0 and 5 under a non-zero method give 255.
  if (!m) return 255;
  if (m->multisteps == 0 || m->authtype == 0) return 0;
  if (m->multisteps == 1 && m->steps[0].authtype == 0) return 1;
  if (m->multisteps == 2 && m->steps[1].authtype == 0) return 2;
  return 255;
}

bool is_qrcode_method(const AaaMethod& m) {
  // Needs both the QR code type and one of three spellings in the display text; "QRCODE" alone
  // does not match.
  std::string_view d = field_view(m.method_disp);
  return m.authtype == AAA_TYPE_QRCODE &&
         (d.find("qrcode") != std::string_view::npos || d.find("QRcode") != std::string_view::npos ||
          d.find("Qrcode") != std::string_view::npos);
}

bool cookie_has_session(std::string_view c) {
  // The three marks may occur anywhere and apart; an empty cookie is never a session.
  return !c.empty() && c.find("VOsession") != std::string_view::npos && c.find('+') != std::string_view::npos &&
         c.find('=') != std::string_view::npos;
}

}  // namespace velmora
