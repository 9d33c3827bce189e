// Readers of the follow-up login pages: the matrix card, challenge and SMS
// scripts, the error text of a refused password change, the grid of the
// grid-card server's page, and the body of a page as its searches need it
// (chunk framing removed, compressed bodies refused).
//
// Every reader works on a string_view, checks each length before it copies,
// and fills fixed-size records only through copy_field.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "login_records.h"

namespace velmora {

// The body of a response with any chunk framing removed. False when the
// response has no head end, a body compressed in any way (Content-Encoding
// other than identity) or broken chunk framing.
[[nodiscard]] bool page_body(std::string_view response, std::string& body);

// The page scripts: 0, or the parser's error (1 syntax, 3 too long).
[[nodiscard]] int parse_smx_page(std::string_view text, SmxPage& out);
[[nodiscard]] int parse_challenge_page(std::string_view text, ChallengePage& out);
[[nodiscard]] int parse_sms_page(std::string_view text, SmsPage& out);

// The error text of a refused password change, from the line
// "var _VO_str_errormsg =": from the first double quote after it to two
// characters before the line's end, at most 255 characters. A line too
// short for that gives an empty text.
std::string passchange_error_text(std::string_view response);

// The grid of the grid-card page: 12 rows of 9 characters. Returns false
// (ERR_SL_GRID for the caller) unless the header row maps exactly 8 cells,
// each shorter than 32 characters, and the table holds exactly 96 digit
// cells.
inline constexpr std::size_t kGridTextLen = 108;
[[nodiscard]] bool read_grid(std::string_view page, std::string& grid);

}  // namespace velmora
