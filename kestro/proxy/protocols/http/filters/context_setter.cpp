#include "kestro/proxy/protocols/http/filters/context_setter.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <iterator>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/shared/events.hpp"
#include "kestro/proxy/protocols/shared/redaction.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"
#include "kestro/proxy/protocols/shared/visible_ascii.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::context_setter";

using shared::is_visible_ascii_or_tab;
using shared::is_visible_ascii_text;

// A value that is no visible ASCII stays out of the request's record; each is logged, in the
// record's order. A head normally has none, found in one pass.
void log_unreported_values(const MessageHead& head) {
  bool any = false;
  for (const auto& field : head) any = any || !is_visible_ascii_text(field.value());
  if (!any) return;
  head.for_each_recorded_grouped([&](std::string_view lower, std::string_view value) {
    if (is_visible_ascii_text(value)) return;
    // A credential-bearing value stays out of the log whatever its bytes.
    KESTRO_ERROR(kTarget, "Could not convert key {}: {}, failed to convert header to a str", lower,
                 shared::is_listed_header_name(lower, shared::kRequestRedactionList)
                     ? std::string("Sensitive")
                     : header_value_debug_form(value));
  });
}

}  // namespace

std::string header_value_debug_form(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (const char c : value) {
    if (c == '"') {
      out += "\\\"";
    } else if (is_visible_ascii_or_tab(c)) {
      out.push_back(c);
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  out.push_back('"');
  return out;
}

ContextSetter& ContextSetter::shared_instance() {
  static ContextSetter instance;
  return instance;
}

StepResult ContextSetter::process(shared::BaseContext& context, WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "ContextSetter filter start.");
  // The request chain is built around the request and nothing before this filter removes it;
  // without one there is nothing to record.
  if (!message.request) return StepResult::Continue();
  auto& head = message.request->head;
  // Filled in place: a context's buffers may come from an earlier request.
  shared::write_event_timestamp(context.request_timestamp, clock_->system_now());
  // Without user information, a credential: the recorded URI reaches the access events.
  context.request_uri.assign(context.target.of(head.target()));
  std::array<char, 16> version;
  context.http_version.assign(put_http_version_text(version, head.version()));
  context.http_method.assign(head.method_string());
  // The record reads the fields where they are; the head keeps them as received from here on.
  head.record_fields();
  context.request_headers.refer_to(head);
  log_unreported_values(head);
  KESTRO_DEBUG(kTarget, "ContextSetter filter end.");
  return StepResult::Continue();
}

}  // namespace kestro::proxy::protocols::http::filters
