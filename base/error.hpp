// base/error.hpp: the failure value that operations return instead of throwing.
// An Error is either none (success) or a message text, the exact text the user sees.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace rc {

class Error {
 public:
  // No error.
  Error() = default;
  // A failure with the given message text.
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // True when this is a failure.
  explicit operator bool() const { return failed_; }
  bool failed() const { return failed_; }
  // The message text; empty for no error.
  const std::string& message() const { return message_; }

  // The same failure with a context prefix in front of its text ("unable to ...: " + text).
  Error wrapped(std::string_view prefix) const {
    if (!failed_) return *this;
    std::string text(prefix);
    text += message_;
    return Error(std::move(text));
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_;
  }

 private:
  bool failed_ = false;
  std::string message_;
};

}  // namespace rc
