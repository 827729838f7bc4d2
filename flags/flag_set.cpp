#include "flags/flag_set.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "base/parse_int.hpp"
#include "base/quote.hpp"
#include "base/write_all.hpp"

namespace flags {

namespace {

enum class Kind { kString, kInt, kBool };

// Why a value was refused, in the words the messages show (part of the output: keep them as they are).
constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

// The parser's words for why an integer value was refused.
std::optional<std::string_view> ParseInt64(std::string_view text, std::int64_t* out) {
  switch (rc::ParseInt64(text, rc::IntSyntax::kLiteral, out)) {
    case rc::ParseIntError::kNone:
      return std::nullopt;
    case rc::ParseIntError::kSyntax:
      return kParseError;
    case rc::ParseIntError::kRange:
      break;
  }
  return kRangeError;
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

void FlagSet::Write(const std::string& text) const { rc::WriteAll(output_fd_, text); }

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
