#pragma once

// The error of the resolvers: what went wrong while obtaining a request's directive or its
// credentials. Callers act on the kind and use the message; the resolvers never answer the client
// workload themselves.

#include <cstdint>
#include <string>
#include <utility>

namespace kestro::proxy::resolvers {

class ResolverError {
 public:
  enum class Kind : std::uint8_t {
    // The control-plane call failed.
    CannotGetDirective = 0,
    // The answer is no valid directive, or its target host is no valid host.
    CannotParseDirective = 1,
    // No resolution gives it; its receivers still treat it.
    CannotGetCredential = 2,
    // The directive's target host is not the requested host.
    DirectiveHostMismatch = 3,
  };

  ResolverError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static ResolverError cannot_get_directive(std::string message) {
    return {Kind::CannotGetDirective, std::move(message)};
  }
  static ResolverError cannot_parse_directive(std::string message) {
    return {Kind::CannotParseDirective, std::move(message)};
  }
  static ResolverError directive_host_mismatch(std::string message) {
    return {Kind::DirectiveHostMismatch, std::move(message)};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const ResolverError&, const ResolverError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace kestro::proxy::resolvers
