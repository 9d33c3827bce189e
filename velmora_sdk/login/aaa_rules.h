// The decisions of the login flow that depend only on the login page and the
// typed values: which method to use, where the typed passwords go, whether
// the host must be asked, what a gateway message id means and what kind of
// page a Location leads to.
#pragma once

#include <cstdint>
#include <string_view>

#include "login/aaa_js.h"

namespace velmora {

// The fixed text that stands in a password field for a step the gateway
// verifies by device instead of by a typed password.
inline constexpr std::string_view DEVICE_PLACEHOLDER =
    "~~.qvw.!hold!.&at&.=pad=.(devslot).^stub^.{}?:;,-plugfillers";

// Page kinds of the login page machine.
enum PageKind : int {
  PAGE_NONE = 0,
  PAGE_LOGIN = 1,
  PAGE_REGISTER = 2,
  PAGE_AUTOLAUNCH = 3,
  PAGE_WELCOME = 4,
  PAGE_PASSCHANGE = 5,
  PAGE_LDAPPASSCHANGE = 6,
  PAGE_SMX = 7,
  PAGE_CHALLENGE = 8,
  PAGE_SMS = 9,
};

// The kind of the page a Location path leads to.
int page_kind_of(std::string_view location);

// The error a gateway message id stands for.
[[nodiscard]] int map_gateway_message(std::uint32_t msg_id);

// The method to log in with, or null: the one named, else by the rank rule.
const AaaMethod* choose_method(std::string_view method_name, const AaaInfo& info);

// The password fields of the form: in/out, each a NUL-terminated field of
// its capacity.
struct PasswordFields {
  char* pwd;
  std::size_t pwd_cap;
  char* pwd2;
  std::size_t pwd2_cap;
  char* pwd3;
  std::size_t pwd3_cap;
  char* user;
  std::size_t user_cap;
};

// Moves the typed passwords to the fields the method's steps expect.
void assign_passwords(const AaaMethod& method, PasswordFields f);

// The form values of pwd, pwd1 and pwd2 once placeholders are replaced.
struct FormPasswords {
  std::string_view pwd, pwd1, pwd2;
};
FormPasswords form_passwords(std::string_view pwd, std::string_view pwd2, std::string_view pwd3);

// Whether the host must be asked for the login input.
bool login_input_needed(const AaaInfo& info, std::string_view method, std::string_view user, std::string_view pwd);

// The AD password index of the chosen method: 0, 1, 2 or 255.
std::uint8_t ad_password_index(const AaaMethod* method);

// A QR-code method: type 10 with a QR marker in its display text.
bool is_qrcode_method(const AaaMethod& m);

// The cookie already holds a session ("VOsession", '+' and '=').
bool cookie_has_session(std::string_view cookie);

}  // namespace velmora
