#pragma once

// The command functions: the work of each control-plane operation on any CuspCommanding client.
// They build the request, put the 30-second deadline on it, make the call, log, and turn the
// answer or the failure into the operation's result. Log target kestro_controlplane::commands.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/controlplane/credential_records.hpp"
#include "kestro/controlplane/cusp_commanding.hpp"
#include "kestro/controlplane/errors.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/types/http_data.hpp"

namespace kestro::controlplane {

template <class T>
using ControlPlaneResult = core::Result<T, ControlPlaneError>;

struct DirectiveAnswer {
  directive::AgentProxyDirective directive;
  std::optional<std::uint32_t> lifetime;  // seconds, from "cache-control"
};

struct CredentialsAnswer {
  std::vector<Credential> credentials;
  std::uint32_t lifetime = 0;  // seconds, from "cache-control"
};

using CollectedHttpDataList = std::shared_ptr<const std::vector<types::CollectedHttpData>>;

// The command loop: opens the GetCommands stream (no deadline) and serves its commands, each turn
// waiting at most `timeout_seconds` for the next one. GET_CONFIGURATION fetches the configuration
// (logged only); other commands are logged. Never succeeds: ends with BrokenChannel after a turn
// without a command (the connection status is set to disconnected first), or with
// TonicResponseError when the call or the stream fails.
asio::awaitable<ControlPlaneResult<void>> run_get_commands(CuspCommanding& client,
                                                           std::string agent_assessment,
                                                           std::uint64_t timeout_seconds);

// GetPolicy with the three texts; the policy read as a directive, with its lifetime.
asio::awaitable<ControlPlaneResult<DirectiveAnswer>> run_get_directive(
    CuspCommanding& client, std::string client_request, std::string workload_assessment,
    std::string agent_assessment);

// GetCredentials for `credential_names`; exactly that many credentials and a lifetime, or an
// error.
asio::awaitable<ControlPlaneResult<CredentialsAnswer>> run_get_credentials(
    CuspCommanding& client, std::string client_request, std::string workload_assessment,
    std::string agent_assessment, std::string_view directive_id,
    std::vector<std::string> credential_names, CollectedHttpDataList collection);

// GetCertificate for a signing request; the chain as the control plane sent it.
asio::awaitable<ControlPlaneResult<std::string>> run_get_certificate(
    CuspCommanding& client, std::string client_request, std::string workload_assessment,
    std::string agent_assessment, std::string certificate_signing_request);

// ReportEvents with the events that read as JSON, as {"count":n,"events":[...]}.
asio::awaitable<ControlPlaneResult<void>> run_report_events(CuspCommanding& client,
                                                            std::vector<std::string> events);

// {"collection":[..],"credentials":[..],"directiveId":"..","version":"1.0.0"}, keys in byte
// order, "collection" only when one is given.
std::string credentials_request_json(std::string_view directive_id,
                                     const std::vector<std::string>& credential_names,
                                     CollectedHttpDataList collection);

// The events report: each text read as one JSON value (nesting up to 128 levels), kept in order;
// the texts that do not read are dropped and their errors returned.
struct EventsReport {
  std::string text;
  std::vector<std::string> errors;
};
EventsReport build_events_report(const std::vector<std::string>& events);

}  // namespace kestro::controlplane
