#pragma once

// The error of every control-plane operation, the texts of a failed call, the deadline of unary
// calls and the lifetime the control plane gives cacheable answers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/controlplane/cusp_commander_call.hpp"

namespace kestro::controlplane {

class ControlPlaneError {
 public:
  enum class Kind {
    BrokenChannel,
    NoControlPlaneClientAvailable,
    EmptyCredentialsList,
    UnexpectedNumberOfCredentials,
    GrpcTtlHeaderMissing,
    PayloadParseFailure,
    TonicResponseError,
  };

  static ControlPlaneError broken_channel() { return ControlPlaneError(Kind::BrokenChannel); }
  static ControlPlaneError no_control_plane_client_available(
      std::optional<std::string> text = std::nullopt) {
    ControlPlaneError e(Kind::NoControlPlaneClientAvailable);
    e.text_ = std::move(text);
    return e;
  }
  static ControlPlaneError empty_credentials_list() {
    return ControlPlaneError(Kind::EmptyCredentialsList);
  }
  static ControlPlaneError unexpected_number_of_credentials(std::uint64_t num_requested,
                                                            std::uint64_t num_returned) {
    ControlPlaneError e(Kind::UnexpectedNumberOfCredentials);
    e.num_requested_ = num_requested;
    e.num_returned_ = num_returned;
    return e;
  }
  static ControlPlaneError grpc_ttl_header_missing() {
    return ControlPlaneError(Kind::GrpcTtlHeaderMissing);
  }
  static ControlPlaneError payload_parse_failure(std::string text) {
    ControlPlaneError e(Kind::PayloadParseFailure);
    e.text_ = std::move(text);
    return e;
  }
  static ControlPlaneError tonic_response_error(std::string text) {
    ControlPlaneError e(Kind::TonicResponseError);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  // The variant's text, if it carries one.
  const std::optional<std::string>& text() const { return text_; }
  std::uint64_t num_requested() const { return num_requested_; }
  std::uint64_t num_returned() const { return num_returned_; }

  // The text a caller gets when it formats the error.
  std::string message() const;

  friend bool operator==(const ControlPlaneError&, const ControlPlaneError&) = default;

 private:
  explicit ControlPlaneError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<std::string> text_;
  std::uint64_t num_requested_ = 0;
  std::uint64_t num_returned_ = 0;
};

// BrokenChannel, NoControlPlaneClientAvailable(Some("..")), UnexpectedNumberOfCredentials {
// num_requested: 2, num_returned: 3 }, ...
std::string debug_string(const ControlPlaneError& error);

// Adds an operation's context to NoControlPlaneClientAvailable ("ctx", or "ctx t" when it already
// carried t); every other variant passes unchanged.
ControlPlaneError add_error_context(ControlPlaneError error, std::string_view context);

// "status: <code name>, message: <quoted>, details: [..], metadata: {..}".
std::string status_text(const GrpcStatus& status);
// The failure text of a unary call: the status's own text followed by "; " and each underlying
// cause. A status from the client carries no causes, so this is its own text.
std::string failure_text(const GrpcStatus& status);

// Every unary call carries this deadline; the command stream carries none.
inline constexpr std::chrono::seconds kUnaryCallDeadline{30};

// The "grpc-timeout" form of a duration: the finest unit (n, u, m, S, M, H) whose value fits in
// 8 digits. 30 seconds are "30000000u".
std::string grpc_timeout_value(std::chrono::nanoseconds timeout);

// Puts the 30-second deadline on a request's metadata.
void set_unary_deadline(Metadata& metadata);

// The lifetime in seconds that a "cache-control" entry's "max-age=" gives, if any.
std::optional<std::uint32_t> max_age_from_metadata(const Metadata& metadata);

}  // namespace kestro::controlplane
