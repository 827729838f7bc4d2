/*
 * Turns arbitrary bytes into a double-quoted, printable text on top of one strict UTF-8 decoder.
 * Quote hands a fresh string to AppendQuoted, which takes one sequence at a time from DecodeUtf8
 * and copies or escapes it, while IsValidUtf8 walks a text with the same decoder. A length of 0 is
 * the decoder's failure signal and moves nothing forward, so a loop over it has to deal with 0
 * itself or it would never end.
 */
#include "base/quote.hpp"

namespace rc {

int DecodeUtf8(std::string_view text, char32_t* rune) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  // The lead byte fixes the length, the first payload bits and the smallest code point that needs
  // this length: E2 82 AC starts with r = 2 and ends as 0x20AC.
  int len;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < static_cast<size_t>(len)) return 0;
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: C0 AF decodes to 0x2F, below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    char32_t r;
    const int n = DecodeUtf8(text, &r);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char prefix, char32_t value, int digits) {
  out += '\\';
  out += prefix;
  // Highest nibble first: 0x1B in two digits takes shifts 4 and 0 and gives "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Control characters and the C1 range are not printable; everything else valid is shown as is.
bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0xFEFF || (r >= 0x2028 && r <= 0x2029)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t r;
    const int n = DecodeUtf8(text, &r);
    if (n == 0) {
      // Only one byte is consumed, so a valid character right behind a broken byte is still
      // decoded.
      AppendHex(out, 'x', static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(r)) {
          out.append(text.data(), n);
        } else if (r < 0x80) {
          AppendHex(out, 'x', r, 2);
        } else if (r < 0x10000) {
          AppendHex(out, 'u', r, 4);
        } else {
          AppendHex(out, 'U', r, 8);
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

}  // namespace rc
