#pragma once

// Access events from a request or tunnel context: the record that the control plane receives for
// every request, response and tunnel, filled from what the context knows, and its compact text.

#include <boost/beast/http/fields.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestro/controlplane/commands.hpp"
#include "kestro/controlplane/events.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/random.hpp"
#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy::protocols::http {
class MessageHead;
}  // namespace kestro::proxy::protocols::http

namespace kestro::proxy::protocols::shared {

// Where an event takes its time stamp and its ID from: the system's clock and random source
// unless a connection is given others.
struct EventSources {
  std::shared_ptr<const core::Clock> clock = core::system_clock();
  std::shared_ptr<core::RandomSource> random = core::system_random();
};

// "2024-05-01T12:34:56.789Z": UTC, milliseconds truncated, every field zero-padded.
std::string event_timestamp(core::Clock::SystemTime time);
// The same into `out`, which keeps its buffer.
void write_event_timestamp(std::string& out, core::Clock::SystemTime time);

// The context's protocol label ("unspecified" without one).
std::string_view event_protocol_label(const BaseContext& context);

// The HTTP message an event reports under "application", as the message has it: the writer
// applies the event's rules (names in lower case, redaction, "invalid ASCII") itself.
struct EventHttpMessage {
  // Requests: the method, version and URI texts and the request's recorded headers (as they
  // report themselves: redacted).
  std::optional<std::string_view> method;
  std::optional<std::string_view> uri;
  const RecordedHeaders* request_headers = nullptr;
  // Responses: the status code and the response's own fields.
  std::optional<unsigned> response_code;
  const http::MessageHead* response_fields = nullptr;
  std::string_view version;
};

// Writes an access event straight from the context into the compact text a report carries, with
// the message's "application" member, without a record in between: the writer of every event of
// a request, a response or a failure of the protocol layer, and the only maker of the written
// entries of controlplane::QueuedEvents. A context without a client address has no event.
class EventWriter {
 public:
  struct Parts {
    // None: the current time.
    std::optional<std::string_view> timestamp;
    std::optional<controlplane::EventDirection> direction;
    directive::EventSeverity severity = directive::EventSeverity::kInfo;
    std::optional<std::string_view> identified_protocol;
    // None: no "application" member.
    const EventHttpMessage* http = nullptr;
  };

  // Writes the text at the end of a list of queued events, without a string of its own. The
  // context lends its connection's ready texts, as a served request's does. Fails, leaving the
  // list unchanged, only for a context without a client address, as event_context_client_addr
  // does.
  static core::Result<void> write_to(controlplane::QueuedEvents& events, const BaseContext& context,
                                     const Parts& parts, const EventSources& sources);

  // The same text on its own, for an event that no served request reports (a refused tunnel's):
  // the context need not lend ready texts.
  static core::Result<std::string> text(const BaseContext& context, const Parts& parts,
                                        const EventSources& sources);

 private:
  // Appends the text to `text`, with the pieces kept in `ready`; false, appending nothing,
  // without a client address.
  static bool append_text(std::string& text, EventReadyTexts& ready, const BaseContext& context,
                          const Parts& parts, const EventSources& sources);
};

}  // namespace kestro::proxy::protocols::shared
