#include "base/parse_int.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using rc::IntSyntax;
using rc::ParseInt64;
using rc::ParseIntError;

// The edges of the 64-bit range in every base, and magnitudes that pass 2^64 (where a 64-bit
// accumulator would wrap round to a small value that looks valid), on 32-bit targets as on 64-bit
// ones. Bytes above 0x7f are refused whether char is signed (x86) or unsigned (ARM).
TEST(ParseInt64, RangeEdgesInEveryBase) {
  struct Case {
    const char* name;
    std::string text;
    IntSyntax syntax;
    ParseIntError want_error;
    std::int64_t want = 0;  // when want_error is kNone
  };
  const auto kDec = IntSyntax::kDecimal;
  const auto kLit = IntSyntax::kLiteral;
  const auto kOk = ParseIntError::kNone;
  const auto kRange = ParseIntError::kRange;
  const auto kSyntax = ParseIntError::kSyntax;
  const Case cases[] = {
      {"largest", "9223372036854775807", kDec, kOk, INT64_MAX},
      {"smallest", "-9223372036854775808", kDec, kOk, INT64_MIN},
      {"2^63", "9223372036854775808", kDec, kRange},
      {"below the smallest", "-9223372036854775809", kDec, kRange},
      {"2^64 - 1", "18446744073709551615", kDec, kRange},
      {"2^64, which wraps to 0", "18446744073709551616", kDec, kRange},
      {"2^64 + 5, which wraps to 5", "18446744073709551621", kDec, kRange},
      {"-(2^64 + 5)", "-18446744073709551621", kDec, kRange},
      {"ten times 2^64", "184467440737095516160", kDec, kRange},
      {"many leading zeros", "000000000000000000000000009223372036854775807", kDec, kOk, INT64_MAX},
      {"32-bit edges are nothing special", "4294967296", kDec, kOk, 4294967296},
      {"below -2^31", "-2147483649", kDec, kOk, -2147483649LL},
      {"hex largest", "0x7fff_ffff_ffff_ffff", kLit, kOk, INT64_MAX},
      {"hex smallest", "-0x8000000000000000", kLit, kOk, INT64_MIN},
      {"hex 2^63", "0x8000000000000000", kLit, kRange},
      {"hex 2^64 + 5", "0x1_0000_0000_0000_0005", kLit, kRange},
      {"hex upper case", "0XFFFFFFFF", kLit, kOk, 0xffffffffLL},
      {"octal largest", "0777777777777777777777", kLit, kOk, INT64_MAX},
      {"octal 2^64", "02000000000000000000000", kLit, kRange},
      {"0o prefix", "0o17", kLit, kOk, 15},
      {"binary 63 ones", "0b" + std::string(63, '1'), kLit, kOk, INT64_MAX},
      {"binary 64 ones", "0b" + std::string(64, '1'), kLit, kRange},
      {"binary 2^64 + 1", "0b1" + std::string(63, '0') + "1", kLit, kRange},
      {"syntax checked past an overflow", "99999999999999999999999x", kDec, kSyntax},
      {"trailing underscore past an overflow", "0x1_0000_0000_0000_0000_", kLit, kSyntax},
      {"byte above 0x7f", "1\xe9", kDec, kSyntax},
      {"byte 0xff in a literal", "0x\xff", kLit, kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t got = 42;
    EXPECT_EQ(ParseInt64(c.text, c.syntax, &got), c.want_error);
    EXPECT_EQ(got, c.want_error == kOk ? c.want : 42);  // untouched on an error
  }
}

}  // namespace
