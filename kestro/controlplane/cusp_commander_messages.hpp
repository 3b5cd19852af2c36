#pragma once

// The messages of the control plane's agent service `kestro.CuspCommander`, as plain values. Each
// has a debug form for log lines: `PolicyResponse { policy: "..." }`. The wire codec is in
// codec.hpp.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kestro::controlplane {

// The command numbers the control plane sends on the command stream. A CommandResponse may carry
// any number; only these two have names.
enum class Command : std::int32_t { Unknown = 0, GetConfiguration = 1 };

// From the protocol name: exactly "UNKNOWN" or "GET_CONFIGURATION".
std::optional<Command> command_from_protocol_name(std::string_view name);
// "Unknown" or "GetConfiguration" for 0 and 1; none for any other number.
std::optional<std::string_view> command_display_name(std::int32_t number);

struct CommandRequest {
  std::string agent_assessment;
  friend bool operator==(const CommandRequest&, const CommandRequest&) = default;
};

struct CommandResponse {
  std::int32_t command = 0;
  friend bool operator==(const CommandResponse&, const CommandResponse&) = default;
};

struct ConfigurationRequest {
  std::string agent_assessment;
  friend bool operator==(const ConfigurationRequest&, const ConfigurationRequest&) = default;
};

struct ConfigurationResponse {
  std::string configuration;
  friend bool operator==(const ConfigurationResponse&, const ConfigurationResponse&) = default;
};

struct PolicyRequest {
  std::string client_request;
  std::string agent_assessment;
  std::string workload_assessment;
  friend bool operator==(const PolicyRequest&, const PolicyRequest&) = default;
};

struct PolicyResponse {
  std::string policy;
  friend bool operator==(const PolicyResponse&, const PolicyResponse&) = default;
};

// Part of the contract; the agent never sends it.
struct CredentialRequest {
  std::string client_request;
  std::string agent_assessment;
  std::string workload_assessment;
  std::string credential_name;
  friend bool operator==(const CredentialRequest&, const CredentialRequest&) = default;
};

// Part of the contract; the agent never receives it.
struct CredentialResponse {
  std::string credential;
  friend bool operator==(const CredentialResponse&, const CredentialResponse&) = default;
};

struct CredentialsRequest {
  std::string client_request;
  std::string agent_assessment;
  std::string workload_assessment;
  std::string credentials_request;
  friend bool operator==(const CredentialsRequest&, const CredentialsRequest&) = default;
};

struct CredentialsResponse {
  std::string credentials;
  friend bool operator==(const CredentialsResponse&, const CredentialsResponse&) = default;
};

struct CertificateRequest {
  std::string client_request;
  std::string agent_assessment;
  std::string workload_assessment;
  std::string certificate_signing_request;
  friend bool operator==(const CertificateRequest&, const CertificateRequest&) = default;
};

struct CertificateResponse {
  std::string certificate_chain;
  friend bool operator==(const CertificateResponse&, const CertificateResponse&) = default;
};

// Part of the contract; the agent sends its batch as one text in EventRequests.
struct EventRequest {
  std::string event;
  friend bool operator==(const EventRequest&, const EventRequest&) = default;
};

// The whole event batch as one JSON text.
struct EventRequests {
  std::string events;
  // Instead of `events`: the same message already in its gRPC wire form (message prefix, the
  // field's tag and length, the text), as the events report writes it, so that a batch of tens of
  // kilobytes goes out without being copied again. `events` is then empty, and the text starts at
  // `wire_text_at`. See events_request_in_wire_form.
  std::string wire{};
  std::size_t wire_text_at = 0;

  std::string_view text() const {
    return wire.empty() ? std::string_view(events) : std::string_view(wire).substr(wire_text_at);
  }
  friend bool operator==(const EventRequests& a, const EventRequests& b) {
    return a.text() == b.text();
  }
};

struct EventResponse {
  friend bool operator==(const EventResponse&, const EventResponse&) = default;
};

// Part of the contract; the agent registers over HTTP instead.
struct AgentControllerRegistrationRequest {
  std::string assessment;
  friend bool operator==(const AgentControllerRegistrationRequest&,
                         const AgentControllerRegistrationRequest&) = default;
};

struct AgentControllerRegistrationResponse {
  std::string external_id;
  friend bool operator==(const AgentControllerRegistrationResponse&,
                         const AgentControllerRegistrationResponse&) = default;
};

// A text in its debug form: between double quotes, with `\\`, `\"`, `\0`, `\t`, `\r`, `\n` and
// `\u{hex}` for other non-printable characters.
std::string debug_quoted(std::string_view text);

std::string debug_string(const CommandRequest& m);
std::string debug_string(const CommandResponse& m);
std::string debug_string(const ConfigurationRequest& m);
std::string debug_string(const ConfigurationResponse& m);
std::string debug_string(const PolicyRequest& m);
std::string debug_string(const PolicyResponse& m);
std::string debug_string(const CredentialRequest& m);
std::string debug_string(const CredentialResponse& m);
std::string debug_string(const CredentialsRequest& m);
std::string debug_string(const CredentialsResponse& m);
std::string debug_string(const CertificateRequest& m);
std::string debug_string(const CertificateResponse& m);
std::string debug_string(const EventRequest& m);
std::string debug_string(const EventRequests& m);
std::string debug_string(const EventResponse& m);
std::string debug_string(const AgentControllerRegistrationRequest& m);
std::string debug_string(const AgentControllerRegistrationResponse& m);

// Streams write the debug form, so test frameworks print messages readably.
template <class M>
requires requires(const M& m) { debug_string(m); }
std::ostream& operator<<(std::ostream& os, const M& m) { return os << debug_string(m); }

}  // namespace kestro::controlplane
