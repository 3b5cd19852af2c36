#pragma once
// What a message that the engine passed on may carry, for fuzz targets that judge the engine as
// an intermediary: no field that belonged to the hop it came over, and framing fields of the
// engine's own (one plain length, or exactly "chunked", never both, none where no body may be).

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::fuzz::intermediary {

namespace http = boost::beast::http;

inline std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The names of the fields that the "Connection" fields of `fields` name, in lower case: every
// element of every comma list. Those that frame and address a message (and "Connection" itself)
// are left out: a hop may not strip them from the next one.
inline std::vector<std::string> connection_named(const http::fields& fields) {
  std::vector<std::string> named;
  const auto range = fields.equal_range(http::field::connection);
  for (auto field = range.first; field != range.second; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string name = lower(trimmed(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (name.empty() || name == "connection" || name == "host" || name == "content-length" ||
          name == "transfer-encoding") {
        continue;
      }
      named.push_back(name);
    }
  }
  return named;
}

inline bool names(const std::vector<std::string>& named, std::string_view name) {
  for (const auto& n : named) {
    if (n == name) return true;
  }
  return false;
}

// Why `fields` carry a field of the hop they came over (a fixed text), or nullptr. The
// "Connection" field that may stand is the engine's own, "close".
inline const char* hop_by_hop_fault(const http::fields& fields) {
  const auto connection = fields.equal_range(http::field::connection);
  const auto connections =
      static_cast<std::size_t>(std::distance(connection.first, connection.second));
  if (connections > 1) return "more than one Connection field";
  if (connections == 1 && !boost::beast::iequals(connection.first->value(), "close"))
    return "a Connection field other than the engine's own \"close\"";
  if (fields.count(http::field::keep_alive) > 0) return "a Keep-Alive field";
  if (fields.count(http::field::proxy_connection) > 0) return "a Proxy-Connection field";
  if (fields.count(http::field::te) > 0) return "a TE field";
  if (fields.count(http::field::upgrade) > 0) return "an Upgrade field";
  return nullptr;
}

// The largest length passed on: next hops read it as a signed 64-bit number.
inline constexpr std::uint64_t kContentLengthLimit = 9223372036854775807ull;

// Whether `text` is one plain decimal length within kContentLengthLimit.
inline bool is_plain_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= kContentLengthLimit;
}

// Why the framing fields of `fields` are not ones the engine writes (a fixed text), or nullptr.
// `body_allowed` is false for a 1xx or 204 response, which has neither.
inline const char* framing_fault(const http::fields& fields, bool body_allowed) {
  const auto length = fields.equal_range(http::field::content_length);
  const auto lengths = static_cast<std::size_t>(std::distance(length.first, length.second));
  const auto coding = fields.equal_range(http::field::transfer_encoding);
  const auto codings = static_cast<std::size_t>(std::distance(coding.first, coding.second));
  if (lengths > 1) return "more than one Content-Length field";
  if (lengths == 1 && !is_plain_length(length.first->value()))
    return "a Content-Length that is not one plain decimal length";
  if (lengths > 0 && codings > 0) return "both Content-Length and Transfer-Encoding";
  if (codings > 1) return "more than one Transfer-Encoding field";
  if (codings == 1 && coding.first->value() != "chunked")
    return "a Transfer-Encoding other than \"chunked\"";
  if (!body_allowed && (lengths > 0 || codings > 0))
    return "Content-Length or Transfer-Encoding on a message that has no body";
  return nullptr;
}

// What the Transfer-Encoding fields of a received message say, read as lists.
struct TransferCodings {
  // Any Transfer-Encoding field at all, even an empty one.
  bool present = false;
  // The codings named over all the fields.
  std::size_t count = 0;
  // Every list is one the grammar allows and every coding is "chunked" (in any case).
  bool only_chunked = true;
};

inline TransferCodings transfer_codings(const http::fields& fields) {
  TransferCodings codings;
  const auto range = fields.equal_range(http::field::transfer_encoding);
  for (auto field = range.first; field != range.second; ++field) {
    codings.present = true;
    const http::opt_token_list list(field->value());
    if (!http::validate_list(list)) codings.only_chunked = false;
    for (const auto& coding : list) {
      ++codings.count;
      if (!boost::beast::iequals(coding, "chunked")) codings.only_chunked = false;
    }
  }
  return codings;
}

}  // namespace kestro::fuzz::intermediary
