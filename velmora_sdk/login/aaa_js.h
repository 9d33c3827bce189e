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

#include "login_records.h"

namespace velmora {

inline constexpr std::size_t AAA_MAX_NAME = 255;    // variable name
inline constexpr std::size_t AAA_MAX_VALUE = 4095;  // variable value
inline constexpr std::size_t AAA_MAX_ITEM = 255;    // value inside a method object

// Parser results.
inline constexpr int PAGE_PARSE_OK = 0;
inline constexpr int PAGE_PARSE_SYNTAX = 1;
inline constexpr int PAGE_PARSE_TOO_LONG = 3;

// Clears the record; the message id starts as -1 (no message).
void aaa_info_reset(AaaInfo& info);

// Parses a page script into info (which the caller has reset). Returns 0,
// PAGE_PARSE_SYNTAX or PAGE_PARSE_TOO_LONG; what was stored before an error
// stays. Methods beyond the fifth and steps beyond the second are parsed and
// dropped.
[[nodiscard]] int parse_page_variables(std::string_view text, AaaInfo& info);

// General form: calls on_var for every "var name = value;" statement other
// than the method list (name as written, value with its quotes removed). The
// method list is stored into methods when given, otherwise parsed and
// dropped.
using PageVarHandler = std::function<void(std::string_view name, std::string_view value)>;
[[nodiscard]] int parse_page_variables(std::string_view text, const PageVarHandler& on_var, AaaInfo* methods);

// The leading decimal number of a text, clamped to [lo, hi]; 0 when the text
// does not start with one (leading blanks are skipped).
std::int64_t leading_number(std::string_view text, std::int64_t lo, std::int64_t hi);

// True for a step (or method) type/action that the gateway verifies by
// device rather than by a typed password.
bool is_device_step(int authtype, int action);

}  // namespace velmora
