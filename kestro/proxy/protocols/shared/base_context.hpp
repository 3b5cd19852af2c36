#pragma once

// The state that the filters of one HTTP request share, and the state of one passed-through TCP
// connection. Filters read and write its fields directly; the operations below are the updates
// that several callers make the same way.
//
// A context belongs to one task and is lent to one filter at a time, so it has no lock. A served
// connection's requests take their contexts from their worker's spares, reset in place between
// requests. The
// fields from `http_version` on are written by the HTTP filters only; a passed-through connection
// leaves them at their initial values.

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestro/assessment/documents.hpp"
#include "kestro/controlplane/commands.hpp"
#include "kestro/controlplane/events.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/directive/directive_request.hpp"
#include "kestro/proxy/cache/directive_caching.hpp"
#include "kestro/proxy/protocols/shared/application_protocol.hpp"
#include "kestro/proxy/protocols/shared/redaction.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"

namespace kestro::controlplane {
class ControlPlaneClient;
}  // namespace kestro::controlplane

namespace kestro::proxy::cache {
struct ConnectionDirectiveKey;
}  // namespace kestro::proxy::cache

namespace kestro::proxy::protocols::shared {

struct EventReadyTexts;

// How the client workload's traffic reached the proxy.
enum class SteeringMode : std::uint8_t {
  // The client workload uses the proxy as its HTTP proxy.
  Explicit = 0,
  // The traffic came through the transparent proxy port.
  Transparent = 1,
};

// The limit for connecting to a server workload from a passed-through connection.
struct ConnectionTimeout {
  std::uint64_t secs = 15;

  friend bool operator==(const ConnectionTimeout&, const ConnectionTimeout&) = default;
};

// What the injecting filters append per attempt to `credential_injection_results`.
inline constexpr std::uint8_t kInjectionFailed = 0;
inline constexpr std::uint8_t kInjectionSucceeded = 1;

// The directive of a request or a connection, shared with the cache or the connection it came
// from and read-only: storing one on the request path costs a reference, never a copy, and a
// warm cache hit's reference is its worker's own (cache::DirectiveRef). It reads like an optional
// directive.
class SharedDirective {
 public:
  using Directive = directive::AgentProxyDirective;

  SharedDirective() = default;
  SharedDirective(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  // A directive of its own, made once (off the request path: a fetch, a tunnel), with its plan.
  SharedDirective(Directive value)  // NOLINT(google-explicit-constructor)
      : shared_(cache::make_planned_directive(std::move(value))) {}
  SharedDirective(std::shared_ptr<const Directive> shared)  // NOLINT(google-explicit-constructor)
      : shared_(std::move(shared)) {}
  SharedDirective(cache::DirectiveRef shared)  // NOLINT(google-explicit-constructor)
      : shared_(std::move(shared)) {}
  SharedDirective(std::optional<Directive> value) {  // NOLINT(google-explicit-constructor)
    if (value) shared_ = cache::make_planned_directive(std::move(*value));
  }

  explicit operator bool() const { return shared_.get() != nullptr; }
  bool has_value() const { return shared_.get() != nullptr; }
  const Directive& operator*() const { return *shared_; }
  const Directive* operator->() const { return shared_.get(); }
  const cache::DirectiveRef& shared() const { return shared_; }
  // What the directive asks of the request steps; null for one given as a bare shared pointer
  // (a directive changed in place), whose requests run every step.
  const cache::DirectivePlan* plan() const { return shared_.plan(); }
  void reset() { shared_.reset(); }

  friend bool operator==(const SharedDirective& a, const SharedDirective& b) {
    return a.shared_.get() == b.shared_.get() ||
           (a.shared_ && b.shared_ && *a.shared_ == *b.shared_);
  }
  friend bool operator==(const SharedDirective& a, const Directive& b) {
    return a.shared_ && *a.shared_ == b;
  }
  friend bool operator==(const SharedDirective& a, std::nullopt_t) { return !a.shared_; }

 private:
  cache::DirectiveRef shared_;
};

namespace detail {

// What a lent value is held by: a pointer to it, or a view of its text; null when none is lent.
inline bool is_lent(const void* value) { return value != nullptr; }
inline bool is_lent(std::string_view text) { return text.data() != nullptr; }

// Lets a record's own value go; a text keeps its buffer for the next one.
template <class T>
void let_go(std::optional<T>& value) {
  value.reset();
}
template <class T>
void let_go(std::shared_ptr<T>& value) {
  value.reset();
}
inline void let_go(std::string& text) { text.clear(); }

}  // namespace detail

// The shape of a value that a request's record either holds itself (`Own`, whose empty state is
// none) or reads where its connection or tunnel keeps it (`Lent`: a pointer to it, or a view),
// rather than copying it per request. A read is one test of the lent handle.
template <class Own, class Lent>
class LentOrOwn {
 public:
  // Reads the value that `lent` leads to, which must outlive every reading until the next
  // assignment or reset.
  void refer_to(Lent lent) {
    detail::let_go(own_);
    lent_ = lent;
  }
  void reset() {
    detail::let_go(own_);
    lent_ = Lent{};
  }

 protected:
  bool lending() const { return detail::is_lent(lent_); }
  const Lent& lent() const { return lent_; }
  const Own& own() const { return own_; }
  // The record's own value, to be written: a lent one is let go.
  Own& own_to_write() {
    lent_ = Lent{};
    return own_;
  }

 private:
  Own own_{};
  Lent lent_{};
};

// A value that a request's record reads from its connection, where it is, rather than copying it
// per request; a record made by hand, or a passed-through connection's, holds one of its own. It
// reads like an optional value.
template <class T>
class ConnectionValue : public LentOrOwn<std::optional<T>, const T*> {
  using Base = LentOrOwn<std::optional<T>, const T*>;

 public:
  ConnectionValue() = default;
  ConnectionValue(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  ConnectionValue(T value) { this->own_to_write() = std::move(value); }  // NOLINT
  ConnectionValue(std::optional<T> value) {                              // NOLINT
    this->own_to_write() = std::move(value);
  }

  ConnectionValue& operator=(std::nullopt_t) {
    this->reset();
    return *this;
  }
  ConnectionValue& operator=(T value) {
    this->own_to_write() = std::move(value);
    return *this;
  }
  ConnectionValue& operator=(std::optional<T> value) {
    this->own_to_write() = std::move(value);
    return *this;
  }
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, std::optional<T>> &&
           !std::is_same_v<std::decay_t<U>, ConnectionValue> &&
           !std::is_same_v<std::decay_t<U>, std::nullopt_t>) ConnectionValue&
  operator=(U&& value) {
    this->own_to_write().emplace(std::forward<U>(value));
    return *this;
  }

  template <class... Args>
  const T& emplace(Args&&... args) {
    return this->own_to_write().emplace(std::forward<Args>(args)...);
  }
  // Reads `value`, which must outlive every reading until the next assignment or reset.
  void refer_to(const T& value) { Base::refer_to(&value); }

  explicit operator bool() const { return has_value(); }
  bool has_value() const { return this->lending() || this->own().has_value(); }
  const T& operator*() const { return this->lending() ? *this->lent() : *this->own(); }
  const T* operator->() const { return &**this; }
  template <class U>
  T value_or(U&& other) const {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  // A copy, for a record of its own.
  operator std::optional<T>() const {  // NOLINT(google-explicit-constructor)
    if (!has_value()) return std::nullopt;
    return **this;
  }

  friend bool operator==(const ConnectionValue& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const ConnectionValue& a, const ConnectionValue& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const ConnectionValue& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  template <class U>
  requires(!std::is_same_v<std::decay_t<U>, std::optional<T>> &&
           !std::is_same_v<std::decay_t<U>, ConnectionValue> &&
           !std::is_same_v<std::decay_t<U>, std::nullopt_t> &&
           requires(const T& t, const U& u) { t == u; }) friend bool
  operator==(const ConnectionValue& a, const U& b) {
    return a.has_value() && *a == b;
  }
};

// The directive request of a request or a connection: one of its own (a plain connection's
// request asks for the host that it names), or the one of the decrypted tunnel it came through,
// which outlives the request and is read where it is rather than copied per request.
using ContextDirectiveRequest = ConnectionValue<directive::DirectiveRequest>;

// The connection's ID as a request's record reads it: the served connection's text, where it is,
// or a text of its own.
class ConnectionText : public LentOrOwn<std::string, std::string_view> {
 public:
  ConnectionText() = default;
  ConnectionText& operator=(std::string text) {
    own_to_write() = std::move(text);
    return *this;
  }
  ConnectionText& operator=(std::string_view text) {
    own_to_write().assign(text);
    return *this;
  }
  ConnectionText& operator=(const char* text) { return *this = std::string_view(text); }

  void clear() { reset(); }

  std::string_view view() const { return lending() ? lent() : std::string_view(own()); }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  friend bool operator==(const ConnectionText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const ConnectionText& a, const ConnectionText& b) {
    return a.view() == b.view();
  }
};

// The control-plane client as a request's record reads it: the served connection's handle, where
// it is (a copy per request would write the handle's count, which every connection shares), or a
// handle of its own.
class ContextControlPlaneClient
    : public LentOrOwn<std::shared_ptr<controlplane::ControlPlaneClient>,
                       const std::shared_ptr<controlplane::ControlPlaneClient>*> {
 public:
  using Pointer = std::shared_ptr<controlplane::ControlPlaneClient>;

  ContextControlPlaneClient() = default;
  ContextControlPlaneClient(Pointer client) {  // NOLINT(google-explicit-constructor)
    own_to_write() = std::move(client);
  }
  ContextControlPlaneClient& operator=(Pointer client) {
    own_to_write() = std::move(client);
    return *this;
  }
  ContextControlPlaneClient& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  // Reads `client`, which must outlive every reading until the next assignment or reset.
  void refer_to(const Pointer& client) { LentOrOwn::refer_to(&client); }

  const Pointer& shared() const { return lending() ? *lent() : own(); }
  operator const Pointer&() const { return shared(); }  // NOLINT(google-explicit-constructor)
  controlplane::ControlPlaneClient* get() const { return shared().get(); }
  controlplane::ControlPlaneClient* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }

  friend bool operator==(const ContextControlPlaneClient& a, std::nullptr_t) {
    return a.get() == nullptr;
  }
  friend bool operator==(const ContextControlPlaneClient& a, const Pointer& b) {
    return a.get() == b.get();
  }
};

// The request's header fields as it was received, as the access event reports them and the steps
// that look up a received field read them: one entry per value, names in lower case, grouped by
// name in the order of each name's first field, values of one name in the order received, values
// that are not visible ASCII left out and credential-bearing ones redacted. A served request's
// record reads them where they are, in its head, which keeps them as received while the steps
// change it; nothing is copied. A record made by hand holds a list of its own, taken as it is.
class RecordedHeaders {
 public:
  RecordedHeaders() = default;
  RecordedHeaders(HeaderList list)
      : own_(std::move(list)) {}                            // NOLINT(google-explicit-constructor)
  RecordedHeaders(std::initializer_list<HeaderEntry> list)  // NOLINT(google-explicit-constructor)
      : own_(list) {}
  RecordedHeaders& operator=(HeaderList list) {
    head_ = nullptr;
    own_ = std::move(list);
    return *this;
  }
  RecordedHeaders& operator=(std::initializer_list<HeaderEntry> list) {
    head_ = nullptr;
    own_.assign(list);
    return *this;
  }

  // Reads the fields that `head` marked as received (`record_fields()`, `find_recorded`,
  // `for_each_recorded_grouped`); `head` must outlive every reading until the next refer_to or
  // clear.
  template <class Head>
  void refer_to(const Head& head) {
    own_.clear();
    head_ = &head;
    ops_ = &kHeadOps<Head>;
  }
  // No entries; a list of its own keeps its buffer.
  void clear() {
    head_ = nullptr;
    own_.clear();
  }

  // Calls `visit(lower_name, value)` for every entry, in order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    if (head_ == nullptr) {
      for (const auto& [name, value] : own_) visit(std::string_view(name), std::string_view(value));
      return;
    }
    using Visitor = std::remove_reference_t<Visit>;
    void* const state = const_cast<void*>(static_cast<const void*>(std::addressof(visit)));
    ops_->each(head_, state, [](void* to, std::string_view name, std::string_view value) {
      if (!is_reported(value)) return;
      (*static_cast<Visitor*>(to))(
          name, is_listed_header_name(name, kRequestRedactionList) ? kRedactedValue : value);
    });
  }
  // The value of the first entry called `lower_name` (lower-case ASCII), as the entries have it.
  std::optional<std::string_view> first(std::string_view lower_name) const;
  // At least the bytes the entries take as an event writes them before escaping: each name and
  // value and eight bytes of quotes, braces and separators.
  std::size_t text_size() const;

  // The entries as a list of their own.
  HeaderList list() const;
  bool empty() const;
  std::size_t size() const;
  HeaderEntry operator[](std::size_t index) const { return list().at(index); }
  // Adds an entry to a list of its own (the entries read so far become its first ones).
  void push_back(HeaderEntry entry);
  template <class... Args>
  void emplace_back(Args&&... args) {
    push_back(HeaderEntry(std::forward<Args>(args)...));
  }

  friend bool operator==(const RecordedHeaders& a, const HeaderList& b) { return a.list() == b; }
  friend bool operator==(const RecordedHeaders& a, const RecordedHeaders& b) {
    return a.list() == b.list();
  }

 private:
  using VisitFn = void (*)(void* state, std::string_view name, std::string_view value);

  // Whether a received value is reported at all.
  static bool is_reported(std::string_view value);
  static bool same_lower_name(std::string_view name, std::string_view lower_name);

  // What a head of type `Head` is asked.
  struct HeadOps {
    void (*each)(const void* head, void* state, VisitFn visit);
    std::optional<std::string_view> (*first)(const void* head, std::string_view lower_name);
    std::size_t (*text_size)(const void* head);
  };
  template <class Head>
  static constexpr HeadOps kHeadOps = {
      [](const void* head, void* state, VisitFn visit) {
        static_cast<const Head*>(head)->for_each_recorded_grouped(
            [&](std::string_view name, std::string_view value) { visit(state, name, value); });
      },
      [](const void* head, std::string_view lower_name) {
        std::optional<std::string_view> found;
        static_cast<const Head*>(head)->find_recorded(
            [&](std::string_view name, std::string_view value) {
              if (!is_reported(value) || !same_lower_name(name, lower_name)) return false;
              found = is_listed_header_name(name, kRequestRedactionList) ? kRedactedValue : value;
              return true;
            });
        return found;
      },
      [](const void* head) {
        std::size_t size = 0;
        static_cast<const Head*>(head)->find_recorded(
            [&](std::string_view name, std::string_view value) {
              size += name.size() + std::max(value.size(), kRedactedValue.size()) + 8;
              return false;
            });
        return size;
      }};

  const void* head_ = nullptr;
  const HeadOps* ops_ = nullptr;
  HeaderList own_;
};

// The client workload's connection as forwarding sees it. Between watch() and unwatch() the
// request has nothing more to read from the client and waits on the server workload: a client that
// ends its side of the connection (end of stream) or resets it has gone, and the connection then
// abandons the request at once (its task is cancelled, the server workload's connection closed,
// no answer written). Data that arrives meanwhile (a pipelined request) is left unread for the
// next request, and ends the watch.
class ClientWatch {
 public:
  virtual void watch() = 0;
  virtual void unwatch() = 0;

 protected:
  ~ClientWatch() = default;
};

struct BaseContext {
  // Shared by request and passed-through contexts.
  SharedDirective directive;
  // A served request's connection values are read where the connection keeps them.
  ConnectionText connection_id;
  ConnectionValue<std::string> server_workload_host;
  ContextDirectiveRequest directive_request;
  ContextControlPlaneClient control_plane_client;
  ConnectionValue<boost::asio::ip::tcp::endpoint> client_socket_addr;
  std::optional<boost::asio::ip::tcp::endpoint> server_workload_addr;
  std::uint16_t proxy_port = 0;
  ConnectionTimeout connection_timeout;
  std::optional<ApplicationProtocol> application_protocol;
  // One entry per injection attempt: kInjectionSucceeded or kInjectionFailed.
  std::vector<std::uint8_t> credential_injection_results;

  // The message state: what the running chain has found about the message it handles.
  std::optional<std::string> error_message;
  std::optional<std::string> response_error_message;
  controlplane::EventResult event_result = controlplane::EventResult::Passthrough;
  directive::EventSeverity event_severity = directive::EventSeverity::kInfo;
  // A passed-through connection's event; the HTTP chains write theirs and queue it at once.
  std::optional<controlplane::AccessEvent> event;

  // HTTP requests only.
  std::string http_version;
  std::string http_method;
  // One entry per header value, name in lower case, credential-bearing values redacted.
  RecordedHeaders request_headers;
  std::string request_timestamp;
  // The port of the decrypted tunnel the request was read from (whose host is
  // `server_workload_host`); none outside one. Such a request goes to that host and port.
  std::optional<std::uint16_t> tunnel_port;
  // The request's target without its query.
  RecordedUri request_uri;
  // The reading of the request's current target that the filters share: read once, and again
  // only after a filter rewrote the target.
  ParsedTarget target;
  // Shared and read-only once stored; handed on as is to credential resolution.
  controlplane::CollectedHttpDataList collected_http_data;
  // The client's assessments, gathered by the first filter of the request that needs them and
  // read by the later ones, so that one request gathers them once. Shared read-only: a warm
  // client's record is the same one from request to request, never copied into a request.
  std::shared_ptr<const assessment::Assessments> assessments;
  // The connection's directive key, kept across its requests; none outside a served connection.
  cache::ConnectionDirectiveKey* directive_key = nullptr;
  // The served client connection's watch, which the forwarding keeps while it awaits the answer;
  // the serving lends it to every request's context.
  ClientWatch* client_watch = nullptr;
  // The engine answered the request itself instead of the server workload.
  bool response_produced = false;
  // The request has been counted as explicitly steered: it is counted once.
  bool explicit_steering_counted = false;
  // How long the loop check's lookup of the destination's name took. Forwarding's connect limit,
  // which covers looking the name up, counts it, so that a name that never answers costs the
  // request one limit, not one per lookup; what the request waited for between the two (the
  // control plane, the client's body) is no part of it.
  std::optional<std::chrono::steady_clock::duration> destination_lookup_time;
  SteeringMode steering_mode = SteeringMode::Explicit;

  void set_directive(directive::AgentProxyDirective value) { directive = std::move(value); }
  void set_directive(std::shared_ptr<const directive::AgentProxyDirective> value) {
    directive = std::move(value);
  }
  void set_directive(cache::DirectiveRef value) { directive = std::move(value); }
  // As set_directive when `value` holds one (a connection's directive, shared as it is); nothing
  // otherwise.
  void set_directive_if_present(SharedDirective value) {
    if (value) directive = std::move(value);
  }
  // Takes the directive together with the severity of the error it carries, if any; the error
  // message stays as it was.
  void apply_directive(directive::AgentProxyDirective value);
  void set_error(std::string message, directive::EventSeverity severity);
  void set_response_error(std::string message, directive::EventSeverity severity);
  // The directive's resource set; none without a directive or when it names none.
  std::optional<std::string> resource_set_id() const;
  void push_injection_result(std::uint8_t result) {
    credential_injection_results.push_back(result);
  }

  // Clears the message state (no errors, Passthrough, Info, no event), so that the response
  // chain reports the response on its own. `response_produced` is the HTTP chain's to clear.
  void reset_message_state();
  // Gives every field a new context's value, in place: the texts, lists and URL keep their
  // buffers for the next request, and nothing of the last request reaches it.
  void reset_for_next_request();

  // The served connection's ready event texts; none outside a served connection.
  EventReadyTexts* event_ready_texts = nullptr;
};

}  // namespace kestro::proxy::protocols::shared
