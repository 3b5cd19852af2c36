#pragma once

// The command functions: the work of each control-plane operation on any CuspCommanding client.
// They build the request, put the 30-second deadline on it, make the call, log, and turn the
// answer or the failure into the operation's result. Log target kestro_controlplane::commands.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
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

// Events on their way into a report, in order, in one buffer: each text followed by a comma, so
// that a run of them is already the body of the report's "events" array and goes into it with one
// copy. The engine's queue keeps one list per worker and the event writer writes straight into it:
// an event costs an allocation only when the buffer grows. A written event is taken into the
// report as it is; a text from anywhere else is read and checked when the report is built.
class QueuedEvents {
 public:
  // One event of the list; valid until the list changes.
  class Entry {
   public:
    Entry(std::string_view text, bool written) : text_(text), written_(written) {}
    std::string_view text() const noexcept { return text_; }
    bool written() const noexcept { return written_; }
    friend bool operator==(const Entry& entry, std::string_view text) noexcept {
      return entry.text_ == text;
    }

   private:
    std::string_view text_;
    bool written_;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;
    const_iterator() = default;
    const_iterator(const QueuedEvents* list, std::size_t at) : list_(list), at_(at) {}
    Entry operator*() const { return (*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++at_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.at_ == b.at_;
    }

   private:
    const QueuedEvents* list_ = nullptr;
    std::size_t at_ = 0;
  };
  using value_type = Entry;
  using iterator = const_iterator;

  QueuedEvents() = default;
  QueuedEvents(QueuedEvents&& other) noexcept { swap(other); }
  QueuedEvents& operator=(QueuedEvents&& other) noexcept {
    QueuedEvents taken(std::move(other));
    swap(taken);
    return *this;
  }
  QueuedEvents(const QueuedEvents&) = delete;
  QueuedEvents& operator=(const QueuedEvents&) = delete;

  // A text from anywhere else.
  void push_text(std::string_view text) { push(text, false); }
  // Appends copies of the events of `other`, in order.
  void append(const QueuedEvents& other);
  // Moves the first `count` events (at most all) to the end of `out`.
  void move_front_to(std::size_t count, QueuedEvents& out);
  // Drops the events after the first `count`.
  void truncate(std::size_t count);
  void clear() noexcept;
  // As much room as `other` has, so that a list handed over whole is refilled without growing.
  void reserve_like(const QueuedEvents& other);
  void swap(QueuedEvents& other) noexcept;

  std::size_t size() const noexcept { return slots_.size() - first_; }
  bool empty() const noexcept { return size() == 0; }
  // The bytes of the texts alone.
  std::size_t text_bytes() const noexcept { return text_bytes_; }
  Entry operator[](std::size_t i) const {
    const Slot& slot = slots_[first_ + i];
    return Entry(std::string_view(bytes_).substr(slot.at, slot.size), slot.written);
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  // The texts joined by commas.
  std::string_view joined() const noexcept;
  bool all_written() const noexcept;

 private:
  friend class ::kestro::proxy::protocols::shared::EventWriter;
  struct Slot {
    std::size_t at;
    std::size_t size;
    bool written;
  };
  void push(std::string_view text, bool written);
  // The event writer's way in: it writes a text at the end of the buffer, from `start`, and
  // closes it here (or takes it back with bytes_.resize(start)).
  std::string& buffer() noexcept { return bytes_; }
  void close_written(std::size_t start);
  // Drops the events before first_ once they are the larger part of the list.
  void compact();

  std::string bytes_;
  std::vector<Slot> slots_;
  std::size_t first_ = 0;  // slots before it have been moved out
  std::size_t text_bytes_ = 0;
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
asio::awaitable<ControlPlaneResult<void>> run_report_queued_events(CuspCommanding& client,
                                                                   const QueuedEvents& events);
inline constexpr std::chrono::seconds kReportFailureRecordInterval{1};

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
EventsReport build_queued_events_report(const QueuedEvents& events);

}  // namespace kestro::controlplane
