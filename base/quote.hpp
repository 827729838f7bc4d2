// base/quote.hpp: the double-quoted form of a text, as log lines and option messages show it.
// Double quotes and backslashes are escaped, as are characters that cannot be printed; bytes that
// are not valid UTF-8 appear as \xNN.
#pragma once

#include <string>
#include <string_view>

namespace rc {

// Appends the quoted form of `text` to `out`.
void AppendQuoted(std::string& out, std::string_view text);

// The quoted form of `text`: Quote("a\"b") == "\"a\\\"b\"".
std::string Quote(std::string_view text);

// Length in bytes of the valid UTF-8 sequence at the start of `text`, or 0 when it is not valid
// (truncated, overlong, a surrogate or above U+10FFFF). `*rune` receives the code point.
int DecodeUtf8(std::string_view text, char32_t* rune);

// True when every byte sequence of `text` is valid UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace rc
