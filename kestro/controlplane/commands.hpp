#pragma once

// The command functions: the work of each control-plane operation on any CuspCommanding client.
// They build the request, put the 30-second deadline on it, make the call, log, and turn the
// answer or the failure into the operation's result. Log target kestro_controlplane::commands.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/controlplane/credential_records.hpp"
#include "kestro/controlplane/cusp_commanding.hpp"
#include "kestro/controlplane/errors.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/types/http_data.hpp"

namespace kestro::proxy::protocols::shared {
class EventWriter;
}  // namespace kestro::proxy::protocols::shared

namespace kestro::controlplane {

// The compact text of one access event as the engine's event writer wrote it from a request
// context: already exactly what a report carries (compact, keys in byte order, the report's own
// escaping), so a report takes it as it is. Only that writer can make one; any other text goes
// into a report as a plain string and is read first.
class WrittenEvent {
 public:
  WrittenEvent(const WrittenEvent&) = default;
  WrittenEvent(WrittenEvent&&) noexcept = default;
  WrittenEvent& operator=(const WrittenEvent&) = default;
  WrittenEvent& operator=(WrittenEvent&&) noexcept = default;

  const std::string& text() const noexcept { return text_; }
  std::string take_text() && noexcept { return std::move(text_); }

 private:
  friend class ::kestro::proxy::protocols::shared::EventWriter;
  explicit WrittenEvent(std::string text) noexcept : text_(std::move(text)) {}

  std::string text_;
};

// One event on its way into a report: a written one, taken as it is, or a text from anywhere
// else, read and checked when the report is built.
class QueuedEvent {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): every text from elsewhere is a queued event.
  QueuedEvent(std::string text) noexcept : text_(std::move(text)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  QueuedEvent(WrittenEvent event) noexcept : text_(std::move(event).take_text()), written_(true) {}

  const std::string& text() const noexcept { return text_; }
  std::string take_text() && noexcept { return std::move(text_); }
  bool written() const noexcept { return written_; }
  friend bool operator==(const QueuedEvent& event, std::string_view text) noexcept {
    return event.text_ == text;
  }

 private:
  std::string text_;
  bool written_ = false;
};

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
// The same over queued events: the written ones go into the report as they are. `events` is only
// read, and must stay alive until the call has finished.
//
// A failed report writes two WARN records: the failure text, then "Failed to report events: "
// with the report's debug form summarised (its count, the events left out, its size: events carry
// request data, and a report of 50 runs to tens of kilobytes). The pair is written at most once
// per kReportFailureRecordInterval across the process, with the count of failures not written
// since the previous pair.
asio::awaitable<ControlPlaneResult<void>> run_report_queued_events(
    CuspCommanding& client, std::span<const QueuedEvent> events);
inline constexpr std::chrono::seconds kReportFailureRecordInterval{1};
// Lets the next failure write its records at once (for tests).
void reset_report_failure_records();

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
// The same over queued events; the written ones are copied in without a second reading.
EventsReport build_queued_events_report(std::span<const QueuedEvent> events);

}  // namespace kestro::controlplane
