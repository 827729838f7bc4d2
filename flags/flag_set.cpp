#include "flags/flag_set.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "base/quote.hpp"

namespace flags {

namespace {

enum class Kind { kString, kInt, kBool };

// Why a value was refused, in the words the messages show (part of the output: keep them as they are).
constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An integer literal: optional sign, a base prefix (0x, 0o, 0b, or a bare leading 0 for octal), digits
// with single underscores between them or right after a prefix. Syntax is checked in full before the
// range, so "12x" is a parse error however many digits come before the x.
std::optional<std::string_view> ParseInt64(std::string_view text, std::int64_t* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool after_prefix = false;  // an underscore may follow a prefix as if it were a digit
  if (s.size() >= 2 && s[0] == '0') {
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
  if (s.empty()) return kParseError;

  unsigned __int128 magnitude = 0;
  constexpr unsigned __int128 kCap = static_cast<unsigned __int128>(1) << 64;  // keeps the sum bounded
  bool previous_digit = after_prefix;
  bool any_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (!previous_digit) return kParseError;
      previous_digit = false;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return kParseError;
    previous_digit = true;
    any_digit = true;
    if (magnitude < kCap) magnitude = magnitude * base + d;
  }
  if (!any_digit || !previous_digit) return kParseError;  // no digits, or a trailing underscore

  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  if (magnitude > limit) return kRangeError;
  *out = negative ? static_cast<std::int64_t>(-static_cast<__int128>(magnitude))
                  : static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return false;
  }
  return std::nullopt;
}

std::string_view ZeroText(Kind kind) {
  switch (kind) {
    case Kind::kInt:
      return "0";
    case Kind::kBool:
      return "false";
    case Kind::kString:
      break;
  }
  return "";
}

}  // namespace

struct FlagSet::Flag {
  std::string name;
  std::string usage;
  Kind kind;
  std::string default_text;
  bool show_default = true;
  std::string* string_holder = nullptr;
  std::int64_t* int_holder = nullptr;
  bool* bool_holder = nullptr;
};

FlagSet::FlagSet(std::string name, ErrorHandling handling, int output_fd)
    : name_(std::move(name)), handling_(handling), output_fd_(output_fd) {}

FlagSet::~FlagSet() = default;

void FlagSet::Declare(std::unique_ptr<Flag> flag) {
  if (flags_.count(flag->name) != 0) {
    Write(name_ + " flag redefined: " + flag->name + "\n");
    std::abort();
  }
  auto& slot = flags_[flag->name];
  slot = std::move(flag);
}

void FlagSet::StringVar(std::string* holder, const std::string& name, const std::string& usage) {
  auto flag = std::make_unique<Flag>(Flag{name, usage, Kind::kString, *holder});
  flag->string_holder = holder;
  Declare(std::move(flag));
}

void FlagSet::SecretStringVar(std::string* holder, const std::string& name, const std::string& usage) {
  auto flag = std::make_unique<Flag>(Flag{name, usage, Kind::kString, *holder});
  flag->string_holder = holder;
  flag->show_default = false;
  Declare(std::move(flag));
}

void FlagSet::Int64Var(std::int64_t* holder, const std::string& name, const std::string& usage) {
  auto flag = std::make_unique<Flag>(Flag{name, usage, Kind::kInt, std::to_string(*holder)});
  flag->int_holder = holder;
  Declare(std::move(flag));
}

void FlagSet::BoolVar(bool* holder, const std::string& name, const std::string& usage) {
  auto flag = std::make_unique<Flag>(Flag{name, usage, Kind::kBool, *holder ? "true" : "false"});
  flag->bool_holder = holder;
  Declare(std::move(flag));
}

void FlagSet::Write(const std::string& text) const {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(output_fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// A rejected argument: the message, its line break and the whole listing, then status 2 or the error.
rc::Error FlagSet::Fail(std::string message) {
  Write(message + "\n" + Usage());
  if (handling_ == ErrorHandling::kExitOnError) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(2);
  }
  return rc::Error(std::move(message));
}

// The rejection messages are part of the output (users and tests read them): keep each text exactly as it
// is.
rc::Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" is consumed and ends the options
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);

    bool has_value = false;
    std::string value;
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        Write(Usage());
        if (handling_ == ErrorHandling::kExitOnError) {
          std::fflush(stdout);
          std::fflush(stderr);
          ::_exit(0);
        }
        return rc::Error(kHelpRequested);
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& flag = *it->second;

    if (flag.kind == Kind::kBool) {
      // A boolean never takes the next argument: "-b false" is true followed by the word false.
      bool v = true;
      if (has_value) {
        const auto parsed = ParseBool(value);
        if (!parsed) {
          return Fail("invalid boolean value " + rc::Quote(value) + " for -" + name + ": " + kParseError);
        }
        v = *parsed;
      }
      *flag.bool_holder = v;
      continue;
    }

    if (!has_value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (flag.kind == Kind::kString) {
      *flag.string_holder = value;
      continue;
    }
    std::int64_t number = 0;
    if (const auto why = ParseInt64(value, &number)) {
      return Fail("invalid value " + rc::Quote(value) + " for flag -" + name + ": " + std::string(*why));
    }
    *flag.int_holder = number;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return rc::Error();
}

// The listing's form (blanks, tabs, type words, " (default ...)") is part of the output: keep it exactly.
std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    const size_t start = out.size();
    out += "  -";
    out += name;
    if (flag->kind == Kind::kString) out += " string";
    if (flag->kind == Kind::kInt) out += " int";
    // A short entry keeps its help text on the same line.
    if (out.size() - start <= 4) {
      out += '\t';
    } else {
      out += "\n    \t";
    }
    for (char c : flag->usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (flag->show_default && flag->default_text != ZeroText(flag->kind)) {
      out += " (default ";
      if (flag->kind == Kind::kString) {
        rc::AppendQuoted(out, flag->default_text);
      } else {
        out += flag->default_text;
      }
      out += ')';
    }
    out += '\n';
  }
  return out;
}

// The header "Usage of <name>:" is part of the output: keep it exactly as it is.
std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + Defaults(); }

void FlagSet::PrintDefaults() const { Write(Defaults()); }

}  // namespace flags
