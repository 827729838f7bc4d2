// flags/flag_set.hpp: our command-line option parser: string, 64-bit integer and boolean options,
// "-name value", "-name=value", "--name=value", booleans without a value, a usage listing, and an
// exit-on-error mode. The caller owns the value holders; the set only refers to them.
// Not thread-safe: used on the main thread at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace flags {

enum class ErrorHandling {
  kContinueOnError,  // parse returns the error (message and usage already written)
  kExitOnError,      // message and usage listing, then exit status 2; help: usage listing, status 0
};

// The text of the error that Parse returns for a help request in kContinueOnError mode.
inline constexpr char kHelpRequested[] = "flag: help requested";

class FlagSet {
 public:
  // `output_fd` receives messages and the usage listing (standard error by default).
  FlagSet(std::string name, ErrorHandling handling, int output_fd = 2);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declare an option; its default text is the holder's current value. Names are unique within the
  // set: declaring a name twice is a programming error and aborts.
  void StringVar(std::string* holder, const std::string& name, const std::string& usage);
  void Int64Var(std::int64_t* holder, const std::string& name, const std::string& usage);
  void BoolVar(bool* holder, const std::string& name, const std::string& usage);
  // A string option whose default never appears in the listing (a password taken from the environment).
  void SecretStringVar(std::string* holder, const std::string& name, const std::string& usage);

  // Parses `args` (without the program name). In kContinueOnError mode returns the error (help gives
  // the error "flag: help requested"); in kExitOnError mode ends the process instead.
  rc::Error Parse(const std::vector<std::string>& args);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // The entries of every option in byte order of the names, without the header line.
  std::string Defaults() const;
  // "Usage of <name>:\n" followed by Defaults().
  std::string Usage() const;
  void PrintDefaults() const;  // writes Defaults() to the output
  const std::string& Name() const { return name_; }

 private:
  struct Flag;
  void Declare(std::unique_ptr<Flag> flag);
  rc::Error Fail(std::string message);
  void Write(const std::string& text) const;

  std::string name_;
  ErrorHandling handling_;
  int output_fd_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // ordered by name, so the listing comes out sorted
  std::vector<std::string> rest_;
};

}  // namespace flags
