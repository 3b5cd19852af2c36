#include "kestro/controlplane/commands.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <tuple>

#include "kestro/controlplane/codec.hpp"
#include "kestro/controlplane/connection_status.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"
#include "kestro/core/random.hpp"

namespace kestro::controlplane {

// Every co_return names the coroutine's exact return type: GCC 12 destroys a value that co_return
// converts to the return type twice. For the same reason no class temporary is built inside a
// co_await expression.

namespace {

constexpr std::string_view kTarget = "kestro_controlplane::commands";
constexpr int kMaxEventDepth = 128;

template <class M>
GrpcRequest<M> unary_request(M message) {
  GrpcRequest<M> request{std::move(message), {}, {}};
  set_unary_deadline(request.metadata);
  return request;
}

// The longest turn a timer can express; a longer time-out waits this long.
constexpr std::uint64_t kMaxTurnSeconds = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(asio::steady_timer::duration::max()).count());

// One turn of the command loop: the next item of the stream, or none when the turn's timer ran
// out first or the stream has ended.
asio::awaitable<std::optional<CommandItem>> wait_for_command(CommandStream& stream,
                                                             std::chrono::seconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  // When a command and the timer are both ready, a fixed preference would let a busy stream hide
  // an expired turn, or a due timer hide a waiting command, every time: the order is drawn anew.
  const bool timer_checked_first = (core::system_random()->next_u64() & 1U) != 0;
  asio::steady_timer timer(executor);
  timer.expires_after(timeout);
  // The side that loses is cancelled, and the group completes only once it has ended, so neither
  // the timer nor the stream's wait outlives the turn.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, stream.next(), asio::deferred), timer.async_wait(asio::deferred));
  auto outcome = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::exception_ptr stream_failure = std::get<1>(outcome);
  std::optional<CommandItem> item = std::move(std::get<2>(outcome));
  const bool command_ready = !stream_failure;
  const bool timer_fired = !std::get<3>(outcome);
  if (command_ready && (!timer_fired || !timer_checked_first)) {
    co_return item;
  }
  if (timer_fired) {
    co_return std::optional<CommandItem>();
  }
  // Neither side completed: the loop's own task was cancelled (the stream's wait then ended with
  // operation_aborted), or the stream's wait failed.
  std::rethrow_exception(stream_failure);
}

// Fetches the configuration for a GET_CONFIGURATION command. It is only logged; a failure does not
// end the command loop.
asio::awaitable<void> run_configuration_step(CuspCommanding& client,
                                             const std::string& agent_assessment) {
  KESTRO_DEBUG(kTarget, "GetConfiguration start");
  auto request = unary_request(ConfigurationRequest{agent_assessment});
  auto response = co_await client.get_configuration(std::move(request));
  if (response) {
    KESTRO_INFO(kTarget, "Successfully retrieved configuration: {}", debug_string(*response));
  } else {
    KESTRO_ERROR(kTarget, "Unable to get configuration: {}", status_text(response.error()));
  }
}

ControlPlaneResult<void> broken_channel() {
  set_connection_status_disconnected();
  const auto error = ControlPlaneError::broken_channel();
  KESTRO_ERROR(kTarget, "{}", error.message());
  return ControlPlaneResult<void>(core::unexpected(error));
}

}  // namespace

asio::awaitable<ControlPlaneResult<void>> run_get_commands(CuspCommanding& client,
                                                           std::string agent_assessment,
                                                           std::uint64_t timeout_seconds) {
  using R = ControlPlaneResult<void>;
  KESTRO_DEBUG(kTarget, "GetCommands start");
  // The stream stays open for as long as the agent runs, so the call carries no deadline.
  GrpcRequest<CommandRequest> request{CommandRequest{agent_assessment}, {}, {}};
  auto response = co_await client.get_commands(std::move(request));
  if (!response) {
    co_return R(
        core::unexpected(ControlPlaneError::tonic_response_error(status_text(response.error()))));
  }
  CommandStream& stream = response->message;
  const std::chrono::seconds timeout(
      static_cast<std::int64_t>(std::min(timeout_seconds, kMaxTurnSeconds)));
  for (;;) {
    std::optional<CommandItem> item = co_await wait_for_command(stream, timeout);
    if (!item) {
      // A silent turn, or a stream the server ended without a status. The caller reconnects only
      // when this returns, so an ended stream is a broken channel too: waiting out the timer on it
      // would only delay that, and reading it again would spin.
      co_return broken_channel();
    }
    KESTRO_DEBUG(kTarget, "GetCommands response received");
    if (!*item) {
      co_return R(
          core::unexpected(ControlPlaneError::tonic_response_error(status_text(item->error()))));
    }
    if ((*item)->command == static_cast<std::int32_t>(Command::GetConfiguration)) {
      co_await run_configuration_step(client, agent_assessment);
    } else {
      KESTRO_INFO(kTarget, "Unknown command={}", debug_string(**item));
    }
  }
}

namespace {

// A directive can hold secrets of its own (a cusp function's client secret or basic credentials
// in its request), so the log shows its size and not its text.
std::string policy_response_log_text(const GrpcResult<PolicyResponse>& response) {
  if (!response) return "Err(" + debug_string(response.error()) + ")";
  return "Ok(GrpcResponse { metadata: " + debug_string(response->metadata) +
         ", message: PolicyResponse { policy: <" + std::to_string(response->message.policy.size()) +
         " bytes> } })";
}

}  // namespace

asio::awaitable<ControlPlaneResult<DirectiveAnswer>> run_get_directive(
    CuspCommanding& client, std::string client_request, std::string workload_assessment,
    std::string agent_assessment) {
  using R = ControlPlaneResult<DirectiveAnswer>;
  KESTRO_DEBUG(kTarget, "GetPolicy start");
  auto request = unary_request(PolicyRequest{std::move(client_request), std::move(agent_assessment),
                                             std::move(workload_assessment)});
  auto response = co_await client.get_policy(std::move(request));
  KESTRO_DEBUG(kTarget, "GetPolicy response ={}", policy_response_log_text(response));
  if (!response) {
    const std::string text = failure_text(response.error());
    // Every request whose directive is not cached meets this while the control plane is down.
    static core::log::LineThrottle throttle;
    KESTRO_ERROR_THROTTLED(throttle, kTarget, "{}", text);
    co_return R(core::unexpected(ControlPlaneError::tonic_response_error(text)));
  }
  Metadata metadata = response->metadata;
  auto directive = directive::parse_directive_json(response->message.policy);
  if (!directive) {
    co_return R(
        core::unexpected(ControlPlaneError::payload_parse_failure(directive.error().message())));
  }
  co_return R(DirectiveAnswer{std::move(*directive), max_age_from_metadata(metadata)});
}

std::string credentials_request_json(std::string_view directive_id,
                                     const std::vector<std::string>& credential_names,
                                     CollectedHttpDataList collection) {
  nlohmann::json request = nlohmann::json::object();
  request["version"] = "1.0.0";
  request["directiveId"] = std::string(directive_id);
  request["credentials"] = credential_names;
  if (collection) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& data : *collection) {
      values.push_back(types::serialize_collected_http_data(data));
    }
    request["collection"] = std::move(values);
    collection.reset();
  }
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<ControlPlaneResult<CredentialsAnswer>> run_get_credentials(
    CuspCommanding& client, std::string client_request, std::string workload_assessment,
    std::string agent_assessment, std::string_view directive_id,
    std::vector<std::string> credential_names, CollectedHttpDataList collection) {
  using R = ControlPlaneResult<CredentialsAnswer>;
  KESTRO_DEBUG(kTarget, "GetCredentials start");
  if (credential_names.empty()) {
    co_return R(core::unexpected(ControlPlaneError::empty_credentials_list()));
  }
  const std::uint64_t requested = credential_names.size();
  auto request = unary_request(CredentialsRequest{
      std::move(client_request), std::move(agent_assessment), std::move(workload_assessment),
      credentials_request_json(directive_id, credential_names, std::move(collection))});
  auto response = co_await client.get_credentials(std::move(request));
  KESTRO_DEBUG(kTarget, "GetCredentials end");
  if (!response) {
    const std::string text = failure_text(response.error());
    // Every request whose credential is not cached meets this while the control plane is down.
    static core::log::LineThrottle throttle;
    KESTRO_ERROR_THROTTLED(throttle, kTarget, "Unable to get the server workload credential: {}",
                           text);
    co_return R(core::unexpected(ControlPlaneError::tonic_response_error(text)));
  }
  Metadata metadata = response->metadata;
  const std::string& payload = response->message.credentials;
  if (payload == "[]") {
    co_return R(
        core::unexpected(ControlPlaneError::unexpected_number_of_credentials(requested, 0)));
  }
  auto document = parse_credentials_response(payload);
  if (!document) {
    co_return R(
        core::unexpected(ControlPlaneError::payload_parse_failure(document.error().message())));
  }
  if (document->credentials.size() != requested) {
    co_return R(core::unexpected(ControlPlaneError::unexpected_number_of_credentials(
        requested, document->credentials.size())));
  }
  const auto lifetime = max_age_from_metadata(metadata);
  if (!lifetime) {
    co_return R(core::unexpected(ControlPlaneError::grpc_ttl_header_missing()));
  }
  KESTRO_INFO(kTarget, "Received credentials for access policy. Context ID: {}.", directive_id);
  co_return R(CredentialsAnswer{std::move(document->credentials), *lifetime});
}

asio::awaitable<ControlPlaneResult<std::string>> run_get_certificate(
    CuspCommanding& client, std::string client_request, std::string workload_assessment,
    std::string agent_assessment, std::string certificate_signing_request) {
  using R = ControlPlaneResult<std::string>;
  KESTRO_DEBUG(kTarget, "GetCertificate start");
  auto request = unary_request(
      CertificateRequest{std::move(client_request), std::move(agent_assessment),
                         std::move(workload_assessment), std::move(certificate_signing_request)});
  auto response = co_await client.get_certificate(std::move(request));
  KESTRO_DEBUG(kTarget, "GetCertificate end");
  if (!response) {
    const std::string text = failure_text(response.error());
    KESTRO_ERROR(kTarget, "Unable to get the certificate chain: {}", text);
    co_return R(core::unexpected(ControlPlaneError::tonic_response_error(text)));
  }
  co_return R(std::move(response->message.certificate_chain));
}

namespace {

// Whether `text` is already exactly what reading it and writing it again (compact, keys in byte
// order, the writer's escaping) gives, so that it can go into the report as it is. The engine's
// own events always are; reading and writing every one again cost more than the rest of the
// report. Anything else (whitespace, unsorted or repeated keys, floating-point numbers, escapes
// the writer would not make, invalid UTF-8, nesting beyond the limit) answers false and takes
// the long way, which decides what is valid.
class CanonicalJson {
 public:
  static bool check(std::string_view text) {
    CanonicalJson reader(text);
    return reader.value(0) && reader.pos_ == text.size();
  }

 private:
  explicit CanonicalJson(std::string_view text) : text_(text) {}

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool value(int depth) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return integer();
    }
  }

  bool object(int depth) {
    if (depth > kMaxEventDepth) return false;
    ++pos_;
    if (at('}')) {
      ++pos_;
      return true;
    }
    std::string_view previous;
    for (bool first = true;; first = false) {
      if (!at('"')) return false;
      const std::size_t start = pos_ + 1;
      bool escaped = false;
      if (!string(escaped) || escaped) return false;
      const std::string_view key = text_.substr(start, pos_ - 1 - start);
      if (!first && !(previous < key)) return false;
      previous = key;
      if (!at(':')) return false;
      ++pos_;
      if (!value(depth)) return false;
      if (at('}')) {
        ++pos_;
        return true;
      }
      if (!at(',')) return false;
      ++pos_;
    }
  }

  bool array(int depth) {
    if (depth > kMaxEventDepth) return false;
    ++pos_;
    if (at(']')) {
      ++pos_;
      return true;
    }
    while (true) {
      if (!value(depth)) return false;
      if (at(']')) {
        ++pos_;
        return true;
      }
      if (!at(',')) return false;
      ++pos_;
    }
  }

  static bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

  // A string from its opening quote to past its closing one.
  bool string(bool& escaped) {
    ++pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
    return false;
  }

  // The writer's escapes only: the short ones it uses, and \u00xx in lower case for the other
  // control characters.
  bool escape() {
    if (pos_ + 1 >= text_.size()) return false;
    switch (text_[pos_ + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        pos_ += 2;
        return true;
      case 'u': {
        if (pos_ + 6 > text_.size()) return false;
        const std::string_view hex = text_.substr(pos_ + 2, 4);
        if (hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1') ||
            !lower_hex(hex[3])) {
          return false;
        }
        const int code = (hex[2] - '0') * 16 + (hex[3] <= '9' ? hex[3] - '0' : hex[3] - 'a' + 10);
        if (code == 0x08 || code == 0x09 || code == 0x0a || code == 0x0c || code == 0x0d) {
          return false;
        }
        pos_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  bool utf8_sequence() {
    const std::size_t length = core::utf8_sequence_length(text_.substr(pos_));
    pos_ += length;
    return length != 0;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Integers as the writer spells them ("-0" is written "0"); up to 18 digits, which every
  // 64-bit integer type holds.
  bool integer() {
    const std::size_t start = pos_;
    if (at('-')) ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    const std::size_t count = pos_ - digits;
    if (count == 0 || count > 18) return false;
    if (text_[digits] == '0' && (count > 1 || digits != start)) return false;
    return !(at('.') || at('e') || at('E'));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// A text from outside the event writer as it goes into a report: as it is when it already is
// what reading and writing it gives, rewritten when it reads but is not, or dropped with the
// reader's error.
struct CheckedText {
  bool keep = false;
  std::optional<std::string> rewritten;
};

CheckedText check_event_text(std::string_view text, std::vector<std::string>& errors) {
  if (CanonicalJson::check(text)) return CheckedText{true, std::nullopt};
  bool too_deep = false;
  auto value = nlohmann::json::parse(
      text,
      [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // `depth` counts the containers around the one that opens here, so this one is level
        // depth + 1; scalars add no level.
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (opens && depth >= kMaxEventDepth) {
          too_deep = true;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  if (too_deep) {
    errors.push_back("recursion limit exceeded");
    return CheckedText{};
  }
  if (value.is_discarded()) {
    // Parse again with exceptions for the reader's own description of the failure.
    try {
      const auto unexpected_success = nlohmann::json::parse(text);
      errors.push_back(unexpected_success.is_discarded() ? "invalid JSON" : "");
    } catch (const nlohmann::json::exception& e) {
      errors.push_back(e.what());
    }
    return CheckedText{};
  }
  return CheckedText{true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

constexpr std::string_view kReportHead = R"({"count":)";
constexpr std::string_view kReportEvents = R"(,"events":[)";
constexpr std::string_view kReportTail = "]}";

// Starts the text of a report of `count` events whose array body (the texts and their commas) is
// `body_size` bytes: the buffer is reserved whole, the wire head written when `wire_text_size`
// asks for it, then the text up to the array's first event.
void begin_events_report(std::string& text, std::size_t count, std::size_t body_size,
                         std::size_t* wire_text_size) {
  std::array<char, 24> digits{};
  const auto count_end = std::to_chars(digits.data(), digits.data() + digits.size(), count).ptr;
  const std::size_t text_size = kReportHead.size() +
                                static_cast<std::size_t>(count_end - digits.data()) +
                                kReportEvents.size() + body_size + kReportTail.size();
  if (wire_text_size != nullptr) {
    *wire_text_size = text_size;
    text.reserve(events_wire_head_size(text_size) + text_size);
    append_events_wire_head(text, text_size);
  } else {
    text.reserve(text_size);
  }
  text += kReportHead;
  text.append(digits.data(), count_end);
  text += kReportEvents;
}

// {"count":n,"events":[...]} in one buffer of the right size: the events are what a report is
// made of, and a batch of them runs to tens of kilobytes. In the wire form the buffer starts with
// the head of the EventRequests message (append_events_wire_head) and the text follows it, so the
// events are written once, into the bytes that go out; `wire_text_size` then tells the size of
// the text after the head.
template <class Texts>
EventsReport write_events_report(const Texts& texts, std::size_t size,
                                 std::vector<CheckedText>& checked,
                                 std::size_t* wire_text_size = nullptr) {
  EventsReport report;
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto& [text, written] = texts(i);
    if (!written) {
      checked[i] = check_event_text(text, report.errors);
      if (!checked[i].keep) continue;
      bytes += checked[i].rewritten ? checked[i].rewritten->size() : text.size();
    } else {
      bytes += text.size();
    }
    ++count;
  }
  begin_events_report(report.text, count, bytes + (count > 0 ? count - 1 : 0), wire_text_size);
  bool first = true;
  for (std::size_t i = 0; i < size; ++i) {
    const auto& [text, written] = texts(i);
    if (!written && !checked[i].keep) continue;
    if (!first) report.text += ',';
    first = false;
    report.text += (!written && checked[i].rewritten) ? *checked[i].rewritten : text;
  }
  report.text += kReportTail;
  return report;
}

}  // namespace

EventsReport build_events_report(const std::vector<std::string>& events) {
  std::vector<CheckedText> checked(events.size());
  return write_events_report(
      [&events](std::size_t i) { return std::pair<const std::string&, bool>(events[i], false); },
      events.size(), checked);
}

namespace {

EventsReport write_queued_events_report(const QueuedEvents& events, std::size_t* wire_text_size) {
  if (!events.all_written()) {
    std::vector<CheckedText> checked(events.size());
    return write_events_report(
        [&events](std::size_t i) {
          const auto entry = events[i];
          return std::pair<std::string_view, bool>(entry.text(), entry.written());
        },
        events.size(), checked, wire_text_size);
  }
  // Written events only: their joined texts are the array's body as they stand.
  const std::string_view body = events.joined();
  EventsReport report;
  begin_events_report(report.text, events.size(), body.size(), wire_text_size);
  report.text += body;
  report.text += kReportTail;
  return report;
}

}  // namespace

EventsReport build_queued_events_report(const QueuedEvents& events) {
  return write_queued_events_report(events, nullptr);
}

void QueuedEvents::push(std::string_view text, bool written) {
  const std::size_t start = bytes_.size();
  bytes_.reserve(start + text.size() + 1);
  bytes_.append(text);
  bytes_.push_back(',');
  slots_.push_back(Slot{start, text.size(), written});
  text_bytes_ += text.size();
}

void QueuedEvents::close_written(std::size_t start) {
  const std::size_t size = bytes_.size() - start;
  bytes_.push_back(',');
  slots_.push_back(Slot{start, size, true});
  text_bytes_ += size;
}

void QueuedEvents::append(const QueuedEvents& other) {
  if (other.empty()) return;
  const std::string_view joined = other.joined();
  const std::size_t shift = bytes_.size() - other.slots_[other.first_].at;
  bytes_.reserve(bytes_.size() + joined.size() + 1);
  bytes_.append(joined);
  bytes_.push_back(',');
  slots_.reserve(slots_.size() + other.size());
  for (std::size_t i = other.first_; i < other.slots_.size(); ++i) {
    Slot slot = other.slots_[i];
    slot.at += shift;
    slots_.push_back(slot);
  }
  text_bytes_ += other.text_bytes_;
}

void QueuedEvents::move_front_to(std::size_t count, QueuedEvents& out) {
  count = std::min(count, size());
  if (count == 0) return;
  const Slot& first = slots_[first_];
  const Slot& last = slots_[first_ + count - 1];
  const std::size_t shift = out.bytes_.size() - first.at;
  out.bytes_.append(bytes_, first.at, last.at + last.size + 1 - first.at);
  out.slots_.reserve(out.slots_.size() + count);
  std::size_t moved_bytes = 0;
  for (std::size_t i = first_; i < first_ + count; ++i) {
    Slot slot = slots_[i];
    moved_bytes += slot.size;
    slot.at += shift;
    out.slots_.push_back(slot);
  }
  out.text_bytes_ += moved_bytes;
  text_bytes_ -= moved_bytes;
  first_ += count;
  compact();
}

void QueuedEvents::truncate(std::size_t count) {
  if (count >= size()) return;
  const std::size_t end = first_ + count;
  for (std::size_t i = end; i < slots_.size(); ++i) text_bytes_ -= slots_[i].size;
  bytes_.resize(slots_[end].at);
  slots_.resize(end);
  compact();
}

void QueuedEvents::clear() noexcept {
  bytes_.clear();
  slots_.clear();
  first_ = 0;
  text_bytes_ = 0;
}

void QueuedEvents::reserve_like(const QueuedEvents& other) {
  // Its capacity: the lists of a thread are cut at a batch's size, so this is the room a batch
  // grew to, and a list that starts smaller grows (and copies itself) again on its way there.
  bytes_.reserve(other.bytes_.capacity());
  slots_.reserve(other.slots_.capacity());
}

void QueuedEvents::swap(QueuedEvents& other) noexcept {
  bytes_.swap(other.bytes_);
  slots_.swap(other.slots_);
  std::swap(first_, other.first_);
  std::swap(text_bytes_, other.text_bytes_);
}

std::string_view QueuedEvents::joined() const noexcept {
  if (empty()) return {};
  const Slot& first = slots_[first_];
  const Slot& last = slots_.back();
  return std::string_view(bytes_).substr(first.at, last.at + last.size - first.at);
}

bool QueuedEvents::all_written() const noexcept {
  return std::all_of(slots_.begin() + static_cast<std::ptrdiff_t>(first_), slots_.end(),
                     [](const Slot& slot) { return slot.written; });
}

void QueuedEvents::compact() {
  if (first_ == slots_.size()) {
    clear();
    return;
  }
  // A list taken from in batches keeps its front until that is at least half of it: each byte
  // is moved at most once per halving.
  if (first_ < 64 || first_ * 2 < slots_.size()) return;
  const std::size_t from = slots_[first_].at;
  bytes_.erase(0, from);
  slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(first_));
  for (auto& slot : slots_) slot.at -= from;
  first_ = 0;
}

namespace {

// `message` holds the report's text (report.text is not read).
asio::awaitable<ControlPlaneResult<void>> send_events_report(CuspCommanding& client,
                                                             EventsReport report,
                                                             EventRequests message,
                                                             std::size_t texts) {
  using R = ControlPlaneResult<void>;
  if (!report.errors.empty()) {
    std::string rendered = "[";
    for (std::size_t i = 0; i < report.errors.size(); ++i) {
      if (i > 0) {
        rendered += ", ";
      }
      rendered += "Error(" + debug_quoted(report.errors[i]) + ")";
    }
    rendered += "]";
    KESTRO_ERROR(kTarget, "Could not deserialize some events: {}", rendered);
  }
  KESTRO_DEBUG(kTarget, "Preparing events to send...");
  const std::size_t count = texts - report.errors.size();
  const std::size_t bytes = message.text().size();
  auto request = unary_request(std::move(message));
  auto response = co_await client.report_events(std::move(request));
  if (!response) {
    const std::string text = failure_text(response.error());
    // At most one pair of records per interval: in an outage every report fails, several at once
    // when the dispatch has several out.
    static core::log::LineThrottle throttle{kReportFailureRecordInterval};
    if (const auto admitted = throttle.admit()) {
      KESTRO_WARN(kTarget, "{}", text);
      // The report in its debug form with the events left out: they carry request data, and a
      // report of 50 runs to tens of kilobytes.
      KESTRO_WARN(
          kTarget, "Failed to report events: {} ({} bytes, events not written){}",
          debug_quoted(R"({"count":)" + std::to_string(count) + R"(,"events":[...]})"), bytes,
          admitted->held_back == 0 ? std::string()
                                   : "; " + std::to_string(admitted->held_back) +
                                         " more failed reports not written since the last record");
    }
    co_return R(core::unexpected(ControlPlaneError::tonic_response_error(text)));
  }
  co_return R();
}

}  // namespace

asio::awaitable<ControlPlaneResult<void>> run_report_events(CuspCommanding& client,
                                                            std::vector<std::string> events) {
  using R = ControlPlaneResult<void>;
  auto report = build_events_report(events);
  EventRequests message{std::move(report.text)};
  auto task = send_events_report(client, std::move(report), std::move(message), events.size());
  R result = co_await std::move(task);
  co_return result;
}

asio::awaitable<ControlPlaneResult<void>> run_report_queued_events(CuspCommanding& client,
                                                                   const QueuedEvents& events) {
  using R = ControlPlaneResult<void>;
  // Written in its wire form: the texts are copied once, into the bytes that go out.
  std::size_t text_size = 0;
  auto report = write_queued_events_report(events, &text_size);
  auto message = events_request_in_wire_form(std::move(report.text), text_size);
  auto task = send_events_report(client, std::move(report), std::move(message), events.size());
  R result = co_await std::move(task);
  co_return result;
}

}  // namespace kestro::controlplane
