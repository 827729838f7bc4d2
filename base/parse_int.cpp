#include "base/parse_int.hpp"

namespace rc {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

ParseIntError ParseInt64(std::string_view text, IntSyntax syntax, std::int64_t* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const bool literal = syntax == IntSyntax::kLiteral;
  int base = 10;
  bool after_prefix = false;  // an underscore may follow a prefix as if it were a digit
  if (literal && s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
    } else if (p == 'o' || p == 'O') {
      base = 8;
    } else if (p == 'b' || p == 'B') {
      base = 2;
    }
    if (base != 10) {
      s.remove_prefix(2);
      after_prefix = true;
    } else {
      base = 8;  // a bare leading 0: the 0 itself is an octal digit
    }
  }
  if (s.empty()) return ParseIntError::kSyntax;

  // The magnitude in 64 bits: once a digit would carry it past UINT64_MAX it is out of range for good,
  // but the rest of the text is still checked for syntax.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  const auto ubase = static_cast<std::uint64_t>(base);
  bool previous_digit = after_prefix;
  bool any_digit = false;
  for (char c : s) {
    if (c == '_' && literal) {
      if (!previous_digit) return ParseIntError::kSyntax;
      previous_digit = false;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return ParseIntError::kSyntax;
    previous_digit = true;
    any_digit = true;
    const auto ud = static_cast<std::uint64_t>(d);
    if (overflow || magnitude > (UINT64_MAX - ud) / ubase) {
      overflow = true;
    } else {
      magnitude = magnitude * ubase + ud;
    }
  }
  if (!any_digit || !previous_digit) return ParseIntError::kSyntax;  // no digits, or a trailing underscore

  // INT64_MIN's magnitude is one more than INT64_MAX's.
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (overflow || magnitude > limit) return ParseIntError::kRange;
  // Unsigned negation, then the conversion C++20 defines as modulo 2^64: -2^63 comes out as INT64_MIN.
  *out = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
  return ParseIntError::kNone;
}

}  // namespace rc
