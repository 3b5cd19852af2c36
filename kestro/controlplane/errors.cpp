#include "kestro/controlplane/errors.hpp"

#include <fmt/format.h>

#include "kestro/controlplane/cusp_commander_messages.hpp"

namespace kestro::controlplane {

std::string ControlPlaneError::message() const {
  switch (kind_) {
    case Kind::BrokenChannel:
      return "No GetCommands prompt received from server. Assuming channel is broken.";
    case Kind::NoControlPlaneClientAvailable:
      return text_ ? "No control plane client. " + *text_ : "No control plane client.";
    case Kind::EmptyCredentialsList:
      return "The list of requested credentials cannot be empty.";
    case Kind::UnexpectedNumberOfCredentials:
      return fmt::format(
          "Either no Access Policy was matched or the Access Policy failed to provide the "
          "requested credential. Requested {} credentials but received {}.",
          num_requested_, num_returned_);
    case Kind::GrpcTtlHeaderMissing:
      return "TTL missing from gRPC header of credentials response.";
    case Kind::PayloadParseFailure:
      return "Failed to parse JSON: " + text_.value_or("");
    case Kind::TonicResponseError:
      return "Kestro: Internal error occurred. gRPC status " + text_.value_or("") + ".";
  }
  return {};
}

std::string debug_string(const ControlPlaneError& error) {
  using Kind = ControlPlaneError::Kind;
  switch (error.kind()) {
    case Kind::BrokenChannel:
      return "BrokenChannel";
    case Kind::NoControlPlaneClientAvailable:
      return error.text()
                 ? "NoControlPlaneClientAvailable(Some(" + debug_quoted(*error.text()) + "))"
                 : "NoControlPlaneClientAvailable(None)";
    case Kind::EmptyCredentialsList:
      return "EmptyCredentialsList";
    case Kind::UnexpectedNumberOfCredentials:
      return fmt::format("UnexpectedNumberOfCredentials {{ num_requested: {}, num_returned: {} }}",
                         error.num_requested(), error.num_returned());
    case Kind::GrpcTtlHeaderMissing:
      return "GrpcTtlHeaderMissing";
    case Kind::PayloadParseFailure:
      return "PayloadParseFailure(" + debug_quoted(error.text().value_or("")) + ")";
    case Kind::TonicResponseError:
      return "TonicResponseError(" + debug_quoted(error.text().value_or("")) + ")";
  }
  return {};
}

ControlPlaneError add_error_context(ControlPlaneError error, std::string_view context) {
  if (error.kind() != ControlPlaneError::Kind::NoControlPlaneClientAvailable) {
    return error;
  }
  std::string text(context);
  if (error.text()) {
    text += ' ';
    text += *error.text();
  }
  return ControlPlaneError::no_control_plane_client_available(std::move(text));
}

std::string status_text(const GrpcStatus& status) {
  return "status: " + status_code_name(status.code) + ", " + status_fields_text(status);
}

std::string failure_text(const GrpcStatus& status) { return status_text(status); }

std::string grpc_timeout_value(std::chrono::nanoseconds timeout) {
  constexpr std::int64_t kLimit = 100'000'000;  // 8 digits
  struct Unit {
    std::int64_t nanos;
    char suffix;
  };
  constexpr Unit kUnits[] = {{1, 'n'},
                             {1'000, 'u'},
                             {1'000'000, 'm'},
                             {1'000'000'000, 'S'},
                             {60'000'000'000, 'M'},
                             {3'600'000'000'000, 'H'}};
  const std::int64_t ns = std::max<std::int64_t>(0, timeout.count());
  for (const auto& unit : kUnits) {
    const std::int64_t value = ns / unit.nanos;
    if (value < kLimit) {
      return std::to_string(value) + unit.suffix;
    }
  }
  return std::to_string(kLimit - 1) + 'H';
}

void set_unary_deadline(Metadata& metadata) {
  metadata.insert("grpc-timeout", grpc_timeout_value(kUnaryCallDeadline));
}

std::optional<std::uint32_t> max_age_from_metadata(const Metadata& metadata) {
  const std::string* entry = metadata.get("cache-control");
  if (entry == nullptr) {
    return std::nullopt;
  }
  const std::string_view value = *entry;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) {
      return std::nullopt;
    }
  }
  constexpr std::string_view kKey = "max-age=";
  const auto at = value.find(kKey);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view piece = value.substr(at + kKey.size());
  if (const auto next = piece.find(kKey); next != std::string_view::npos) {
    piece = piece.substr(0, next);
  }
  if (const auto comma = piece.find(','); comma != std::string_view::npos) {
    piece = piece.substr(0, comma);
  }
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
  }
  if (piece.empty()) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > 0xFFFFFFFFull) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(number);
}

}  // namespace kestro::controlplane
