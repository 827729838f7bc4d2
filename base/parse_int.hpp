// base/parse_int.hpp: text to a 64-bit integer, the one conversion behind the integer options and
// the integer environment defaults. Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace rc {

enum class IntSyntax {
  // An optional sign and decimal digits, nothing else ("007" is 7; " 1", "1_0" and "0x10" are refused).
  kDecimal,
  // An integer literal: an optional sign, a base prefix (0x, 0o, 0b, or a bare leading 0 for octal),
  // then digits with single underscores between them or right after a prefix ("0x_1f", "1_000").
  kLiteral,
};

enum class ParseIntError {
  kNone,
  kSyntax,  // not of the syntax (checked in full first: "12x" is this however long the digits are)
  kRange,   // of the syntax, but outside the 64-bit range
};

// Reads `text` as a whole; `*out` receives the value only when the result is kNone.
ParseIntError ParseInt64(std::string_view text, IntSyntax syntax, std::int64_t* out);

}  // namespace rc
