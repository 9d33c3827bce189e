// Readers of the follow-up login pages and of the grid-card page.
#include "login/page_readers.h"

#include <array>
#include <cctype>
#include <cstdint>

#include "http/http_text.h"
#include "login/aaa_js.h"
#include "text_util.h"

namespace velmora {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// ASCII case-insensitive equality, so "Chunked" matches "chunked" and "IDENTITY" matches
// "identity".
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A chunked body without its framing. False on broken framing.
bool unchunk(std::string_view body, std::string& out) {
  // "4\r\nWiki\r\n0\r\n\r\n" gives "Wiki". Chunk extensions after ';' are ignored.
  out.clear();
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return false;
    std::string_view size_line = body.substr(pos, eol - pos);
    std::size_t semi = size_line.find(';');
    if (semi != std::string_view::npos) size_line = size_line.substr(0, semi);
    size_line = trim(size_line);
    // At most 8 hexadecimal digits are allowed, so a chunk size never exceeds 0xFFFFFFFF.
    if (size_line.empty() || size_line.size() > 8) return false;
    std::uint64_t n = 0;
    for (char c : size_line) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      n = n * 16 +
          static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : lower(c) - 'a' + 10);
    }
    pos = eol + 2;
    if (n == 0) return true;  // trailers are of no interest
    // Comparing against the bytes that remain, rather than adding to pos, keeps the test from
    // overflowing.
    if (n > body.size() - pos) return false;
    out.append(body.substr(pos, static_cast<std::size_t>(n)));
    pos += static_cast<std::size_t>(n);
    // Every chunk's data must be followed by CRLF.
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
  }
}

// Calls the page parser with a handler that takes the named variables.
template <typename Store>
int parse_vars(std::string_view text, Store store) {
  return parse_page_variables(
      text, [&](std::string_view name, std::string_view value) { store(name, value); }, nullptr);
}

}  // namespace

bool page_body(std::string_view response, std::string& body) {
  body.clear();
  std::size_t end = response.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  // The head keeps the last header's CRLF, so the header search sees every line terminated.
  std::string_view head = response.substr(0, end + 2);
  std::string_view rest = response.substr(end + 4);
  std::string_view v;
  if (http_header(head, "Content-Encoding", v)) {
    v = trim(v);
    // Any encoding other than identity fails, since a compressed body cannot be searched as text.
    if (!v.empty() && !same_text(v, "identity")) return false;
  }
  if (http_header(head, "Transfer-Encoding", v) && same_text(trim(v), "chunked")) return unchunk(rest, body);
  body.assign(rest);
  return true;
}

int parse_smx_page(std::string_view text, SmxPage& out) {
  // Reset first, so variables the page lacks stay empty and action stays 0.
  out = SmxPage{};
  return parse_vars(text, [&](std::string_view name, std::string_view value) {
    if (same_text(name, "_VO_action")) {
      // Unknown action values give 0; when a name appears again, the later value wins.
      if (value == "CONFIRM_PASSWORD") out.action = 1;
      else if (value == "GET_MATRIX_RESOURCE_C") out.action = 2;
      else if (value == "COMMIT_PASSWORD") out.action = 3;
      else if (value == "DECIDE_PASSWORD") out.action = 4;
      else out.action = 0;
    } else if (same_text(name, "_VO_boxCount")) {
      copy_field(out.box_count, value);
    } else if (same_text(name, "_VO_charcheck")) {
      copy_field(out.charcheck, value);
    } else if (same_text(name, "_VO_smxRecpNo")) {
      copy_field(out.recp_no, value);
    } else if (same_text(name, "_VO_matrixResource")) {
      copy_field(out.matrix_resource, value);
    } else if (same_text(name, "_VO_posPassword")) {
      copy_field(out.pos_password, value);
    } else if (same_text(name, "_VO_str_title")) {
      copy_field(out.title, value);
    } else if (same_text(name, "_VO_error_msg")) {
      copy_field(out.error_msg, value);
    }
  });
}

int parse_challenge_page(std::string_view text, ChallengePage& out) {
  out = ChallengePage{};
  return parse_vars(text, [&](std::string_view name, std::string_view value) {
    if (same_text(name, "_VO_str_info_chal")) copy_field(out.info, value);
    else if (same_text(name, "_VO_str_errmsg_chal")) copy_field(out.errmsg, value);
  });
}

int parse_sms_page(std::string_view text, SmsPage& out) {
  out = SmsPage{};
  return parse_vars(text, [&](std::string_view name, std::string_view value) {
    if (same_text(name, "_VO_str_otp_result")) copy_field(out.result, value);
    else if (same_text(name, "_VO_str_otp_message")) copy_field(out.message, value);
  });
}

// Returns the text after the first quote on the marker's line, minus that quote and the line's
// last two characters. The line ` "Bad pwd";` is 11 characters with the quote at 1, so len = 11 -
// 2 - 2 = 7 and the result is "Bad pwd". The result is at most 255 characters.
std::string passchange_error_text(std::string_view response) {
  static constexpr std::string_view marker = "var _VO_str_errormsg =";
  constexpr std::ptrdiff_t kMax = 255;
  std::size_t p = response.find(marker);
  if (p == std::string_view::npos) return {};
  std::string_view line = response.substr(p + marker.size());
  std::size_t nl = line.find('\n');
  if (nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t q = line.find('"');
  if (q == std::string_view::npos) return {};
  // Signed: a line that ends right after the quote gives a negative length.
  std::ptrdiff_t len = static_cast<std::ptrdiff_t>(line.size()) - 2 - static_cast<std::ptrdiff_t>(q + 1);
  if (len <= 0) return {};
  if (len > kMax) len = kMax;
  return std::string(line.substr(q + 1, static_cast<std::size_t>(len)));
}

// The header row names 8 grid positions in 0 to 8, never 4. Then 96 cells give 12 rows of 8
// digits. The output is 108 characters, row-major with 9 per row: row r puts its kRowSymbols
// character at index 4 and its digits at the mapped columns.
bool read_grid(std::string_view page, std::string& grid) {
  constexpr std::size_t kCellMax = 32;  // a header cell must be shorter
  constexpr std::size_t kHeaderCells = 8;
  constexpr std::size_t kDigits = 96;
  constexpr std::size_t kRows = 12, kCols = 9;
  grid.clear();
  static constexpr std::string_view start = "Grid layout with symbols and cryptograms";
  std::size_t p = page.find(start);
  if (p == std::string_view::npos) return false;
  std::string_view rest = page.substr(p + start.size());
  std::size_t tr_end = rest.find("</tr>");
  if (tr_end == std::string_view::npos) return false;
  std::string_view header = rest.substr(0, tr_end);

  // Prefix tests in this order; the last match wins.
  static constexpr std::array<std::pair<std::string_view, int>, 8> kPositions{{
      {"Top Left", 0},
      {"Top Right", 2},
      {"Bottom Left", 6},
      {"Bottom Right", 8},
      {"Top<br />Center", 1},
      {"Bottom<br />Center", 7},
      {"Middle Left", 3},
      {"Middle Right", 5},
  }};
  std::array<int, kHeaderCells> column_pos{};
  std::size_t mapped = 0;
  std::array<bool, kCols> used{};
  for (std::size_t at = header.find("<th>"); at != std::string_view::npos; at = header.find("<th>", at)) {
    at += 4;
    std::size_t close = header.find("</th>", at);
    std::string_view cell = header.substr(at, close == std::string_view::npos ? header.size() - at : close - at);
    // One header cell of 32 characters or more fails the whole read.
    if (cell.size() >= kCellMax) return false;
    int pos = -1;
    for (const auto& [prefix, where] : kPositions)
      if (cell.starts_with(prefix)) pos = where;
    // Cells matching no known position, such as row labels, are ignored.
    if (pos < 0) continue;
    // A ninth mapped cell, or a position seen twice, fails the read, so the 8 mapped columns are
    // always distinct.
    if (mapped == kHeaderCells || used[static_cast<std::size_t>(pos)]) return false;
    used[static_cast<std::size_t>(pos)] = true;
    column_pos[mapped++] = pos;
  }
  if (mapped != kHeaderCells) return false;

  std::string_view table = rest.substr(tr_end);
  std::size_t tend = table.find("</table>");
  // With no closing table tag, the rest of the page is scanned.
  if (tend != std::string_view::npos) table = table.substr(0, tend);
  std::array<char, kDigits> digits{};
  std::size_t count = 0;
  for (std::size_t at = table.find("<td>"); at != std::string_view::npos; at = table.find("<td>", at)) {
    at += 4;
    // Only the first character of each cell is taken, and it must be a digit.
    if (at >= table.size() || !std::isdigit(static_cast<unsigned char>(table[at]))) return false;
    if (count == kDigits) return false;  // a 97th digit
    digits[count++] = table[at];
  }
  if (count != kDigits) return false;

  static constexpr std::string_view kRowSymbols = "123456789*0#";
  grid.assign(kRows * kCols, ' ');
  for (std::size_t r = 0; r < kRows; ++r) {
    // No header position maps to 4, so the row symbol is never overwritten by a digit.
    grid[r * kCols + 4] = kRowSymbols[r];
    for (std::size_t c = 0; c < kHeaderCells; ++c)
      grid[r * kCols + static_cast<std::size_t>(column_pos[c])] = digits[r * kHeaderCells + c];
  }
  return true;
}

}  // namespace velmora
