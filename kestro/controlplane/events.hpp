#pragma once

// The access event: what the proxy records for every request, response, tunnel and passed-through
// connection, and the JSON document the control plane receives for it.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/directive/collect.hpp"
#include "kestro/json/reader.hpp"

namespace kestro::controlplane {

// A workload as an event names it; written as {"id", "name"} with null for an absent value.
struct EventWorkload {
  std::optional<std::string> id;
  std::optional<std::string> name;
  friend bool operator==(const EventWorkload&, const EventWorkload&) = default;
};

nlohmann::json event_workload_to_json(const EventWorkload& workload);
// Reads the same form (an object, or an array of the two values in order).
json::Result<EventWorkload> read_event_workload(json::Reader& src);

enum class EventDirection { Request, Response };
// "request" or "response".
std::string_view event_direction_text(EventDirection direction);

enum class EventResult { Passthrough = 0, Modified = 1, Error = 2 };
// "Passthrough", "Modified" or "Error".
std::string_view event_result_text(EventResult result);

// A top-level member whose value is already JSON text, in the form event_compact_text writes
// (compact, object members in byte order of their names): the hot path writes it as it is
// instead of building a tree for it.
struct EventTextMember {
  std::string name;
  std::string json;
  friend bool operator==(const EventTextMember&, const EventTextMember&) = default;
};

struct AccessEvent {
  std::string timestamp;
  std::string event_type;
  std::string connection_id;
  std::string event_id;
  // Further top-level members: each object's members are moved into the document.
  std::vector<nlohmann::json> extra;
  // Further top-level members as text, merged after `extra`: a later member replaces an earlier
  // one of the same name.
  std::vector<EventTextMember> extra_text;
  std::optional<std::string> policy_id;
  std::optional<std::string> server_workload_host;
  std::optional<std::string> reason;
  std::optional<std::string> identified_protocol;
  std::optional<std::string> resource_set_id;
  std::optional<EventWorkload> client;
  std::optional<EventWorkload> server;
  boost::asio::ip::tcp::endpoint client_addr;
  std::optional<boost::asio::ip::tcp::endpoint> server_addr;
  std::uint16_t proxy_port = 0;
  directive::EventSeverity severity = directive::EventSeverity::kInfo;
  EventResult result = EventResult::Passthrough;
};

// The event's JSON document; objects keep their members in byte order of their names.
nlohmann::json event_to_json(AccessEvent event);

// The same document as compact text, byte for byte what
// event_to_json(event).dump(-1, ' ', false, error_handler_t::replace) gives, without the tree.
std::string event_compact_text(const AccessEvent& event);

// "00" to "99" in a row: the numbers of an event's text are written two digits at a time.
inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes an event's compact text at the end of a string. The string is sized ahead to what the
// text is expected to need and cut back to what was written when the cursor finishes, so every
// piece is a copy into place rather than a string append; a piece that does not fit grows the
// string. Between the cursor's construction and finish() the string holds unwritten bytes at its
// end and is written only through the cursor.
class EventTextCursor {
 public:
  // Starts at the end of `out` with room for `expected` bytes.
  EventTextCursor(std::string& out, std::size_t expected);
  EventTextCursor(const EventTextCursor&) = delete;
  EventTextCursor& operator=(const EventTextCursor&) = delete;
  ~EventTextCursor() { finish(); }

  void put(char c) {
    room(1);
    *at_++ = c;
  }
  void put(std::string_view text) {
    if (text.empty()) return;
    room(text.size());
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  // `text` as a JSON string exactly as nlohmann's dump writes it with ensure_ascii off and
  // error_handler_t::replace (bytes that are not UTF-8 become U+FFFD).
  void put_json_string(std::string_view text);
  void put_unsigned(std::uint64_t value);

  // What put_plain_string lets through and how it writes it.
  struct PlainRule {
    bool lower_case = false;      // ASCII capitals are written in lower case
    bool delete_is_plain = true;  // 0x7F, which JSON takes as it is, counts as plain
  };
  // `text` (lowered as the rule says) in quotes, exactly as put_json_string writes it, when none
  // of its bytes needs escaping (a control, '"', '\\' or a byte of 0x80 and above) or is 0x7F
  // against the rule; returns the written text without its quotes, valid until the next write.
  // Otherwise writes nothing and returns none. One pass for a check and a copy that callers
  // would otherwise make in turn.
  std::optional<std::string_view> put_plain_string(std::string_view text, PlainRule rule);
  // A write position with room for `size` bytes; advance(n) after writing n of them.
  char* room(std::size_t size) {
    if (static_cast<std::size_t>(end_ - at_) < size) grow(size);
    return at_;
  }
  void advance(std::size_t size) { at_ += size; }

  // Cuts the string to what was written. The cursor is not used after it.
  void finish() {
    if (at_ != nullptr) out_.resize(static_cast<std::size_t>(at_ - out_.data()));
    at_ = end_ = nullptr;
  }

 private:
  void grow(std::size_t size);

  std::string& out_;
  std::size_t start_;  // where this cursor's text begins in `out_`
  char* at_;
  char* end_;
};

// Appends `text` as a JSON string as EventTextCursor::put_json_string writes it.
void append_event_json_string(std::string& out, std::string_view text);

// The fields of an HTTP message that its access event reports under "application".
struct EventHttpFields {
  std::string_view label;  // the protocol label, the one member of "application"
  // One entry per value, in the order given.
  std::span<const std::pair<std::string, std::string>> headers;
  std::optional<std::string_view> method;  // requests
  std::optional<unsigned> response_code;   // responses
  std::string_view version;
  std::optional<std::string_view> uri;  // requests
};

// {label: {"headers": [{name: value}, ...], "httpMethod", "httpResponseCode", "httpVersion",
// "uri"}} with the absent ones left out: the value of the event's "application" member.
nlohmann::json event_http_application_json(const EventHttpFields& fields);
// The same value as text, in the form of event_compact_text.
std::string event_http_application_text(const EventHttpFields& fields);

// One entry of that value's header list, {name: value}, with the comma before it unless `first`
// (which it clears).
void append_event_header_entry(EventTextCursor& out, bool& first, std::string_view name,
                               std::string_view value);

// The members of that value after its header list, each only where it is set:
// ,"httpMethod":..,"httpResponseCode":..,"httpVersion":..,"uri":..
void append_event_http_message_members(EventTextCursor& out,
                                       const std::optional<std::string_view>& method,
                                       std::optional<unsigned> response_code,
                                       std::string_view version,
                                       const std::optional<std::string_view>& uri);

}  // namespace kestro::controlplane
