#include "kestro/controlplane/events.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kestro/json/typed.hpp"
#include "kestro/net/ip_address.hpp"

namespace kestro::controlplane {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

constexpr std::array<json::Field, 2> kEventWorkloadFields = {
    json::Field{"id", json::Presence::kOptional}, json::Field{"name", json::Presence::kOptional}};
constexpr json::RecordSpec kEventWorkloadSpec{
    "struct EventWorkload", "struct EventWorkload with 2 elements", kEventWorkloadFields};

}  // namespace

nlohmann::json event_workload_to_json(const EventWorkload& workload) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = optional_text(workload.id);
  out["name"] = optional_text(workload.name);
  return out;
}

json::Result<EventWorkload> read_event_workload(json::Reader& src) {
  EventWorkload out;
  auto r = src.read_record(kEventWorkloadSpec, [&](std::size_t field) -> json::Result<void> {
    auto value = json::read_optional_string(src);
    if (!value) {
      return core::unexpected(std::move(value).error());
    }
    (field == 0 ? out.id : out.name) = std::move(*value);
    return {};
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return out;
}

std::string_view event_direction_text(EventDirection direction) {
  return direction == EventDirection::Request ? "request" : "response";
}

std::string_view event_result_text(EventResult result) {
  switch (result) {
    case EventResult::Passthrough:
      return "Passthrough";
    case EventResult::Modified:
      return "Modified";
    case EventResult::Error:
      return "Error";
  }
  return "Passthrough";
}

nlohmann::json event_to_json(AccessEvent event) {
  nlohmann::json top = nlohmann::json::object();
  top["version"] = "1.0.0";

  nlohmann::json meta = nlohmann::json::object();
  meta["timestamp"] = std::move(event.timestamp);
  meta["eventType"] = std::move(event.event_type);
  meta["connectionId"] = std::move(event.connection_id);
  meta["eventId"] = std::move(event.event_id);
  meta["policyId"] = optional_text(event.policy_id);
  meta["action"] = "forward";
  meta["severity"] = std::string(directive::event_severity_text(event.severity));
  top["meta"] = std::move(meta);

  nlohmann::json workload = nlohmann::json::object();
  workload["client"] = event.client ? event_workload_to_json(*event.client) : nullptr;
  workload["server"] = event.server ? event_workload_to_json(*event.server) : nullptr;
  top["workload"] = std::move(workload);

  nlohmann::json network = nlohmann::json::object();
  network["clientWorkloadIP"] = net::ip_address_text(event.client_addr.address());
  network["clientWorkloadPort"] = event.client_addr.port();
  network["transportProtocol"] = "TCP";
  network["serverWorkloadHost"] = optional_text(event.server_workload_host);
  if (event.server_addr) {
    network["serverWorkloadIP"] = net::ip_address_text(event.server_addr->address());
    network["serverWorkloadPort"] = event.server_addr->port();
  } else {
    network["serverWorkloadIP"] = nullptr;
    network["serverWorkloadPort"] = nullptr;
  }
  network["proxyPort"] = event.proxy_port;
  top["network"] = std::move(network);

  nlohmann::json outcome = nlohmann::json::object();
  outcome["result"] = std::string(event_result_text(event.result));
  top["outcome"] = std::move(outcome);

  if (event.identified_protocol) {
    top["meta"]["identifiedProtocol"] = std::move(*event.identified_protocol);
  }
  if (event.reason) {
    top["outcome"]["reason"] = std::move(*event.reason);
  }
  if (event.resource_set_id) {
    top["meta"]["resourceSetId"] = std::move(*event.resource_set_id);
  }

  for (auto& element : event.extra) {
    if (!element.is_object()) {
      continue;
    }
    for (auto& [key, value] : element.items()) {
      top[key] = std::move(value);
    }
  }
  for (auto& member : event.extra_text) {
    // Text that is not JSON breaks the member's contract; the tree shows it as null.
    auto value = nlohmann::json::parse(member.json, nullptr, false);
    top[std::move(member.name)] = value.is_discarded() ? nlohmann::json() : std::move(value);
  }
  return top;
}

namespace {

#if !defined(__SSE2__)
// Bytes that cannot be copied into a JSON string as they are: controls, '"', '\\', and every byte
// of 0x80 and above, which starts a UTF-8 check.
constexpr std::array<bool, 256> kStopBytes = [] {
  std::array<bool, 256> stops{};
  for (std::size_t b = 0; b < stops.size(); ++b) {
    stops[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\';
  }
  return stops;
}();
#endif

constexpr std::size_t kBlock = 16;
// Texts up to this size are checked whole before anything is escaped.
constexpr std::size_t kShortText = 64;

#if defined(__SSE2__)
// One bit per byte of the block that is a stop byte.
[[gnu::always_inline]] inline unsigned stop_mask(__m128i block) {
  // Signed: bytes of 0x80 and above are negative, so one comparison finds them and controls.
  const __m128i stops = _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                                     _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(stops));
}

// The `size` (1 to 15) bytes at `p` followed by spaces, which are never stop bytes; fixed-size
// copies only, so no call to memcpy for a short tail.
[[gnu::always_inline]] inline __m128i load_tail(const char* p, std::size_t size) {
  alignas(16) std::array<char, kBlock> block;
  block.fill(' ');
  if (size >= 8) {
    std::memcpy(block.data(), p, 8);
    std::memcpy(block.data() + size - 8, p + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(block.data(), p, 4);
    std::memcpy(block.data() + size - 4, p + size - 4, 4);
  } else {
    block[0] = p[0];
    if (size > 1) block[1] = p[1];
    if (size > 2) block[2] = p[2];
  }
  return _mm_load_si128(reinterpret_cast<const __m128i*>(block.data()));
}
#endif

// Copies the bytes of [p, end) up to the first stop byte to `at` and returns that byte's
// position (or end), moving `at` past the copy. Event texts are mostly plain runs (IDs, names,
// header values), so where the target allows it a block of sixteen bytes is stored before it is
// checked: `at` needs room for (end - p) + kBlock bytes.
const char* copy_run(const char* p, const char* end, char*& at) {
#if defined(__SSE2__)
  while (static_cast<std::size_t>(end - p) >= kBlock) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), block);
    if (const unsigned mask = stop_mask(block); mask != 0) {
      const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
      at += plain;
      return p + plain;
    }
    p += kBlock;
    at += kBlock;
  }
  const auto size = static_cast<std::size_t>(end - p);
  if (size == 0) return end;
  const __m128i block = load_tail(p, size);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), block);
  if (const unsigned mask = stop_mask(block); mask != 0) {
    const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
    at += plain;
    return p + plain;
  }
  at += size;
  return end;
#else
  while (p != end && !kStopBytes[static_cast<unsigned char>(*p)]) *at++ = *p++;
  return p;
#endif
}

// The size of the well-formed UTF-8 sequence at `p` (a byte of 0x80 or above), 0 when there is
// none: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_size(const unsigned char* p, const unsigned char* end) {
  const unsigned lead = p[0];
  const auto left = static_cast<std::size_t>(end - p);
  const auto continuation = [](unsigned b) { return (b & 0xC0U) == 0x80U; };
  if (lead >= 0xC2 && lead <= 0xDF) {
    return left >= 2 && continuation(p[1]) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return left >= 3 && p[1] >= low && p[1] <= high && continuation(p[2]) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && p[1] >= low && p[1] <= high && continuation(p[2]) && continuation(p[3]) ? 4
                                                                                                : 0;
  }
  return 0;
}

constexpr std::size_t kMaxEscapeSize = 6;

// Replacing what is not UTF-8 is nlohmann's job, so those bytes stay exactly its bytes. Rare, and
// kept out of line so that the common path stays small.
[[gnu::noinline]] std::string replaced_json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An ASCII byte that needs escaping, as nlohmann writes it: the short forms, else \u00xx in lower
// case. `at` has room for kMaxEscapeSize bytes.
[[gnu::noinline]] char* put_escaped_ascii(char* at, unsigned char c) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  char short_form = 0;
  switch (c) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\r':
      short_form = 'r';
      break;
    default:
      break;
  }
  *at++ = '\\';
  if (short_form != 0) {
    *at++ = short_form;
    return at;
  }
  *at++ = 'u';
  *at++ = '0';
  *at++ = '0';
  *at++ = kHex[c >> 4];
  *at++ = kHex[c & 0xF];
  return at;
}

}  // namespace

EventTextCursor::EventTextCursor(std::string& out, std::size_t expected)
    : out_(out), start_(out.size()) {
  out.resize(start_ + expected);
  at_ = out.data() + start_;
  end_ = out.data() + out.size();
}

void EventTextCursor::grow(std::size_t size) {
  const auto used = static_cast<std::size_t>(at_ - out_.data());
  // Doubles this text's room, not the whole string's: the string may be a long list of events.
  out_.resize(used + std::max(out_.size() - start_, size + 64));
  at_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void EventTextCursor::put_json_string(std::string_view text) {
  // The quotes, the text as it is and the block that copy_run may store past it: only escapes
  // need more.
  [[maybe_unused]] char* const at = room(text.size() + 2 + kBlock);
#if defined(__SSE2__)
  // Most texts of an event are short and plain (IDs, names, header values): whole blocks are
  // stored and checked, and only a text with a byte that needs care is written again below.
  if (text.size() <= kShortText) {
    const char* p = text.data();
    std::size_t left = text.size();
    char* to = at + 1;
    unsigned stops = 0;
    for (; left >= kBlock; left -= kBlock, p += kBlock, to += kBlock) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      stops |= stop_mask(block);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block);
    }
    if (left != 0) {
      const __m128i block = load_tail(p, left);
      stops |= stop_mask(block);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block);
      to += left;
    }
    if (stops == 0) {
      at[0] = '"';
      *to = '"';
      at_ = to + 1;
      return;
    }
  }
#endif
  // Out of line, so that the short path above needs no stack frame.
  const auto in_runs = [this](std::string_view text) __attribute__((noinline)) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const auto start = static_cast<std::size_t>(at_ - out_.data());
    *at_++ = '"';
    while (p != end) {
      const char* stop = copy_run(p, end, at_);
      if (stop == end) break;
      const auto c = static_cast<unsigned char>(*stop);
      if (c < 0x80) {
        room(static_cast<std::size_t>(end - stop) + kMaxEscapeSize + 1 + kBlock);
        at_ = put_escaped_ascii(at_, c);
        p = stop + 1;
        continue;
      }
      const std::size_t size = utf8_sequence_size(reinterpret_cast<const unsigned char*>(stop),
                                                  reinterpret_cast<const unsigned char*>(end));
      if (size == 0) {
        at_ = out_.data() + start;
        put(replaced_json_string(text));
        return;
      }
      std::memcpy(at_, stop, size);
      at_ += size;
      p = stop + size;
    }
    *at_++ = '"';
  };
  in_runs(text);
}

std::optional<std::string_view> EventTextCursor::put_plain_string(std::string_view text,
                                                                  PlainRule rule) {
  char* const at = room(text.size() + 2 + kBlock);
  char* to = at + 1;
  const char* p = text.data();
  std::size_t left = text.size();
#if defined(__SSE2__)
  // Blocks are stored as they are checked; a text that needs care is taken back as a whole.
  unsigned stops = 0;
  const auto checked = [&stops, rule](__m128i block) {
    if (rule.lower_case) {
      const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8('A' - 1)),
                                          _mm_cmplt_epi8(block, _mm_set1_epi8('Z' + 1)));
      block = _mm_or_si128(block, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
    }
    stops |= stop_mask(block);
    if (!rule.delete_is_plain) {
      stops |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(0x7F))));
    }
    return block;
  };
  for (; left >= kBlock; left -= kBlock, p += kBlock, to += kBlock) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     checked(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  if (left != 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), checked(load_tail(p, left)));
    to += left;
  }
  if (stops != 0) return std::nullopt;
#else
  for (; left > 0; --left, ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (kStopBytes[c] || (c == 0x7F && !rule.delete_is_plain)) return std::nullopt;
    if (rule.lower_case && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    *to++ = static_cast<char>(c);
  }
#endif
  at[0] = '"';
  *to = '"';
  at_ = to + 1;
  return std::string_view(at + 1, text.size());
}

void EventTextCursor::put_unsigned(std::uint64_t value) {
  // Ports and status codes: a few comparisons for the width, then two digits a step.
  static constexpr std::array<std::uint64_t, 20> kPowersOf10 = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t power = 1;
    for (auto& p : powers) {
      p = power;
      power *= 10;
    }
    return powers;
  }();
  std::size_t digits = 1;
  while (digits < kPowersOf10.size() && value >= kPowersOf10[digits]) ++digits;
  char* const start = room(digits);
  char* at = start + digits;
  while (value >= 100) {
    at -= 2;
    std::memcpy(at, &kDigitPairs[value % 100 * 2], 2);
    value /= 100;
  }
  if (value >= 10) {
    at -= 2;
    std::memcpy(at, &kDigitPairs[value * 2], 2);
  } else {
    *--at = static_cast<char>('0' + value);
  }
  at_ += digits;
}

void append_event_json_string(std::string& out, std::string_view text) {
  EventTextCursor cursor(out, text.size() + 2 + kBlock);
  cursor.put_json_string(text);
}

namespace {

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_event_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_unsigned(std::string& out, unsigned value) {
  std::array<char, 16> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void append_workload(std::string& out, const std::optional<EventWorkload>& workload) {
  if (!workload) {
    out += "null";
    return;
  }
  out += R"({"id":)";
  append_optional_string(out, workload->id);
  out += R"(,"name":)";
  append_optional_string(out, workload->name);
  out += '}';
}

enum class Section { Meta, Network, Outcome, Version, Workload, Tree, Text };

// A top-level member and where its value comes from.
struct TopMember {
  std::string_view name;
  Section section;
  const nlohmann::json* tree = nullptr;
  const std::string* text = nullptr;
};

void write_section(std::string& out, const AccessEvent& event, Section section) {
  switch (section) {
    case Section::Meta:
      out += R"({"action":"forward","connectionId":)";
      append_event_json_string(out, event.connection_id);
      out += R"(,"eventId":)";
      append_event_json_string(out, event.event_id);
      out += R"(,"eventType":)";
      append_event_json_string(out, event.event_type);
      if (event.identified_protocol) {
        out += R"(,"identifiedProtocol":)";
        append_event_json_string(out, *event.identified_protocol);
      }
      out += R"(,"policyId":)";
      append_optional_string(out, event.policy_id);
      if (event.resource_set_id) {
        out += R"(,"resourceSetId":)";
        append_event_json_string(out, *event.resource_set_id);
      }
      out += R"(,"severity":)";
      append_event_json_string(out, directive::event_severity_text(event.severity));
      out += R"(,"timestamp":)";
      append_event_json_string(out, event.timestamp);
      out += '}';
      return;
    case Section::Network:
      out += R"({"clientWorkloadIP":)";
      append_event_json_string(out, net::ip_address_text(event.client_addr.address()));
      out += R"(,"clientWorkloadPort":)";
      append_unsigned(out, event.client_addr.port());
      out += R"(,"proxyPort":)";
      append_unsigned(out, event.proxy_port);
      out += R"(,"serverWorkloadHost":)";
      append_optional_string(out, event.server_workload_host);
      if (event.server_addr) {
        out += R"(,"serverWorkloadIP":)";
        append_event_json_string(out, net::ip_address_text(event.server_addr->address()));
        out += R"(,"serverWorkloadPort":)";
        append_unsigned(out, event.server_addr->port());
      } else {
        out += R"(,"serverWorkloadIP":null,"serverWorkloadPort":null)";
      }
      out += R"(,"transportProtocol":"TCP"})";
      return;
    case Section::Outcome:
      out += '{';
      if (event.reason) {
        out += R"("reason":)";
        append_event_json_string(out, *event.reason);
        out += ',';
      }
      out += R"("result":)";
      append_event_json_string(out, event_result_text(event.result));
      out += '}';
      return;
    case Section::Version:
      out += R"("1.0.0")";
      return;
    case Section::Workload:
      out += R"({"client":)";
      append_workload(out, event.client);
      out += R"(,"server":)";
      append_workload(out, event.server);
      out += '}';
      return;
    case Section::Tree:
    case Section::Text:
      return;
  }
}

}  // namespace

std::string event_compact_text(const AccessEvent& event) {
  // The document's own members, already in byte order of their names.
  std::vector<TopMember> members = {{"meta", Section::Meta},
                                    {"network", Section::Network},
                                    {"outcome", Section::Outcome},
                                    {"version", Section::Version},
                                    {"workload", Section::Workload}};
  const auto put = [&members](TopMember member) {
    const auto same = std::find_if(members.begin(), members.end(),
                                   [&](const TopMember& m) { return m.name == member.name; });
    if (same != members.end()) {
      *same = member;
    } else {
      members.push_back(member);
    }
  };
  bool merged = false;
  for (const auto& element : event.extra) {
    if (!element.is_object()) continue;
    for (const auto& [key, value] : element.items()) {
      put({key, Section::Tree, &value});
      merged = true;
    }
  }
  for (const auto& member : event.extra_text) {
    put({member.name, Section::Text, nullptr, &member.json});
    merged = true;
  }
  if (merged) {
    std::sort(members.begin(), members.end(),
              [](const TopMember& a, const TopMember& b) { return a.name < b.name; });
  }

  std::string out;
  out.reserve(1024);
  out += '{';
  bool first = true;
  for (const auto& member : members) {
    if (!first) out += ',';
    first = false;
    append_event_json_string(out, member.name);
    out += ':';
    if (member.section == Section::Tree) {
      out += member.tree->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if (member.section == Section::Text) {
      out += *member.text;
    } else {
      write_section(out, event, member.section);
    }
  }
  out += '}';
  return out;
}

nlohmann::json event_http_application_json(const EventHttpFields& fields) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : fields.headers) {
    nlohmann::json entry = nlohmann::json::object();
    entry[name] = value;
    headers.push_back(std::move(entry));
  }
  nlohmann::json message = nlohmann::json::object();
  message["headers"] = std::move(headers);
  if (fields.method) message["httpMethod"] = std::string(*fields.method);
  if (fields.response_code) message["httpResponseCode"] = *fields.response_code;
  message["httpVersion"] = std::string(fields.version);
  if (fields.uri) message["uri"] = std::string(*fields.uri);
  nlohmann::json out = nlohmann::json::object();
  out[std::string(fields.label)] = std::move(message);
  return out;
}

std::string event_http_application_text(const EventHttpFields& fields) {
  std::string out;
  std::size_t size = 96 + fields.label.size() + fields.version.size() +
                     (fields.method ? fields.method->size() : 0) +
                     (fields.uri ? fields.uri->size() : 0);
  for (const auto& [name, value] : fields.headers) size += name.size() + value.size() + 8;
  EventTextCursor cursor(out, size);
  cursor.put('{');
  cursor.put_json_string(fields.label);
  cursor.put(R"(:{"headers":[)");
  bool first = true;
  for (const auto& [name, value] : fields.headers) {
    append_event_header_entry(cursor, first, name, value);
  }
  cursor.put(']');
  append_event_http_message_members(cursor, fields.method, fields.response_code, fields.version,
                                    fields.uri);
  cursor.put("}}");
  cursor.finish();
  return out;
}

void append_event_header_entry(EventTextCursor& out, bool& first, std::string_view name,
                               std::string_view value) {
  out.put(first ? std::string_view("{") : std::string_view(",{"));
  first = false;
  out.put_json_string(name);
  out.put(':');
  out.put_json_string(value);
  out.put('}');
}

void append_event_http_message_members(EventTextCursor& out,
                                       const std::optional<std::string_view>& method,
                                       std::optional<unsigned> response_code,
                                       std::string_view version,
                                       const std::optional<std::string_view>& uri) {
  if (method) {
    out.put(R"(,"httpMethod":)");
    out.put_json_string(*method);
  }
  if (response_code) {
    out.put(R"(,"httpResponseCode":)");
    const unsigned code = *response_code;
    if (code >= 100 && code <= 999) {
      // Every status a parsed message carries: three digits, no width to find.
      char* const at = out.room(3);
      at[0] = static_cast<char>('0' + code / 100);
      at[1] = static_cast<char>('0' + code / 10 % 10);
      at[2] = static_cast<char>('0' + code % 10);
      out.advance(3);
    } else {
      out.put_unsigned(code);
    }
  }
  out.put(R"(,"httpVersion":)");
  out.put_json_string(version);
  if (uri) {
    out.put(R"(,"uri":)");
    out.put_json_string(*uri);
  }
}

}  // namespace kestro::controlplane
