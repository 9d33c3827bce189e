// The login page script ("vo_login.js") and the records it fills.
//
// The gateway describes a virtual site's login as a list of JavaScript
// variable statements ("var _VO_name = value;"). The parser here walks that
// text without ever reading past its end and stores what it recognises in an
// AaaInfo record, which is also the input of the login callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace velmora {

inline constexpr int AAA_MAX_METHODS = 5;
inline constexpr int AAA_MAX_STEPS = 2;
inline constexpr std::size_t AAA_MAX_NAME = 255;    // variable name
inline constexpr std::size_t AAA_MAX_VALUE = 4095;  // variable value
inline constexpr std::size_t AAA_MAX_ITEM = 255;    // value inside a method object

// Parser results.
inline constexpr int PAGE_PARSE_OK = 0;
inline constexpr int PAGE_PARSE_SYNTAX = 1;
inline constexpr int PAGE_PARSE_TOO_LONG = 3;

// Authentication types with a meaning of their own.
inline constexpr int AAA_TYPE_DEVICE = 3;   // device-id step unless its action is 1
inline constexpr int AAA_TYPE_DEVICE8 = 8;
inline constexpr int AAA_TYPE_DEVICE9 = 9;
inline constexpr int AAA_TYPE_QRCODE = 10;

// Server types.
inline constexpr int SERVER_TYPE_UNKNOWN = 0;
inline constexpr int SERVER_TYPE_KESTREL = 1;
inline constexpr int SERVER_TYPE_GW = 2;
inline constexpr int SERVER_TYPE_DUMMY = 4;

struct AaaStep {
  char authserver[513];
  char server_disp[513];
  int authtype;
  int action;
};

struct AaaMethod {
  char name[513];
  char method_disp[513];
  char authserver[513];
  char server_disp[513];
  int authtype;
  int authaction;
  int cert_id_type;  // "getid" -> 2, "showid" -> 1, else 0
  char cert_id_value[257];
  int multisteps;  // number of further steps kept (0..2)
  AaaStep steps[AAA_MAX_STEPS];
};

struct AaaInfo {
  int server_type;
  std::uint8_t hardwareid_on;
  std::uint8_t hardwareid_type;
  std::uint8_t clientsecurity_on;
  std::uint8_t rank_on;
  std::uint8_t senddevid;
  std::uint32_t client_flag;
  std::uint8_t rank_method_idx;
  std::uint8_t defmethod_idx;
  std::uint8_t method_count;
  std::uint32_t msg_id;
  AaaMethod methods[AAA_MAX_METHODS];
  char errormsg[256];
  char favorite_name[65];
  std::uint8_t server_cert_check_on;
  char portal_language[63];
  std::uint8_t client_updateoem;
};

// Clears the record; the message id starts as -1 (no message).
void aaa_info_reset(AaaInfo& info);

// Parses a page script into info (which the caller has reset). Returns 0,
// PAGE_PARSE_SYNTAX or PAGE_PARSE_TOO_LONG; what was stored before an error
// stays. Methods beyond the fifth and steps beyond the second are parsed and
// dropped.
int parse_page_variables(std::string_view text, AaaInfo& info);

// General form: calls on_var for every "var name = value;" statement other
// than the method list (name as written, value with its quotes removed). The
// method list is stored into methods when given, otherwise parsed and
// dropped.
using PageVarHandler = std::function<void(std::string_view name, std::string_view value)>;
int parse_page_variables(std::string_view text, const PageVarHandler& on_var, AaaInfo* methods);

// The leading decimal number of a text, clamped to [lo, hi]; 0 when the text
// does not start with one (leading blanks are skipped).
std::int64_t leading_number(std::string_view text, std::int64_t lo, std::int64_t hi);

// True for a step (or method) type/action that the gateway verifies by
// device rather than by a typed password.
bool is_device_step(int authtype, int action);

}  // namespace velmora
