#include "kestro/core/error.hpp"

namespace kestro::core {

Error Error::context(std::string text) const& { return Error(*this).context(std::move(text)); }

Error Error::context(std::string text) && {
  Error outer(std::move(text));
  outer.causes_.reserve(causes_.size() + 1);
  outer.causes_.push_back(std::move(message_));
  for (auto& cause : causes_) outer.causes_.push_back(std::move(cause));
  return outer;
}

namespace {
std::string join_chain(const Error& error, std::string_view separator) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) {
    out += separator;
    out += cause;
  }
  return out;
}
}  // namespace

std::string Error::failure_line() const { return join_chain(*this, ": "); }

std::string format_error_chain(const Error& error) { return join_chain(error, "; "); }

}  // namespace kestro::core
