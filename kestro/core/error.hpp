#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::core {

// A failure: one message and the chain of messages of the failures that caused it, nearest first.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  // The underlying causes, nearest first.
  const std::vector<std::string>& causes() const { return causes_; }

  // A new error whose message is `text` and whose causes are this error followed by its causes.
  Error context(std::string text) const&;
  Error context(std::string text) &&;

  // "message: cause: cause", the form the command-line program prints on failure.
  std::string failure_line() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// "message; cause; cause": an error and its causes on one line for logs.
std::string format_error_chain(const Error& error);

}  // namespace kestro::core
