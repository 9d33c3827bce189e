// Strict UTF-8 to UTF-16LE conversion and upper-casing for NTLM.
#include "http/utf16le.h"

#include <locale.h>
#include <wctype.h>

namespace velmora::ntlm {

bool utf8_to_utf16(std::string_view text, std::u16string& out, std::size_t max_units) {
  out.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1Fu;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0Fu;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07u;
      min = 0x10000;
    } else {
      out.clear();
      return false;  // a continuation byte in lead position, or 0xF8..0xFF
    }
    if (text.size() - i < len) {
      out.clear();
      return false;  // cut sequence
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) {
        out.clear();
        return false;
      }
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.clear();
      return false;  // overlong, out of range, or an encoded surrogate
    }
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    if (out.size() > max_units) {
      out.clear();
      return false;
    }
    i += len;
  }
  return true;
}

namespace {

// The C.UTF-8 locale, made once and kept for the process (the case rules
// never change); the plain C locale when it is missing.
locale_t upper_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

}  // namespace

std::u16string utf16_upper(std::u16string_view text) {
  std::u16string out(text);
  const locale_t loc = upper_locale();
  for (char16_t& u : out) {
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    if (u < 0x80) {
      if (u >= u'a' && u <= u'z') u = static_cast<char16_t>(u - 0x20);
      continue;
    }
    if (!loc) continue;
    const wint_t up = towupper_l(static_cast<wint_t>(u), loc);
    if (up <= 0xFFFF && !(up >= 0xD800 && up <= 0xDFFF)) u = static_cast<char16_t>(up);
  }
  return out;
}

std::vector<std::uint8_t> utf16le_bytes(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  for (char16_t u : text) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

}  // namespace velmora::ntlm
