#include "kestro/proxy/protocols/http/http_body.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <charconv>
#include <climits>
#include <cstdint>
#include <vector>

#include "kestro/core/encoding.hpp"
#include "kestro/core/error.hpp"
#include "kestro/core/log.hpp"

namespace kestro::proxy::protocols::http {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::http_body";

using Json = nlohmann::json;
using CodecResult = core::Result<std::string, std::string>;

// Marks a binary node as a number held as its text.
constexpr Json::binary_t::subtype_type kNumberTextSubtype = 0x4e;

// zlib counts in uInt; bodies are fed and drained in pieces of at most this size.
constexpr std::size_t kMaxZlibPiece = UINT_MAX;

struct InflateStream {
  z_stream zs{};
  ~InflateStream() { inflateEnd(&zs); }
};

struct DeflateStream {
  z_stream zs{};
  ~DeflateStream() { deflateEnd(&zs); }
};

std::string zlib_message(const z_stream& zs, int code) {
  return zs.msg != nullptr ? std::string(zs.msg) : fmt::format("zlib error {}", code);
}

// Hands zlib the next piece of `in` once it has used up the last one; `fed` counts what it got.
void feed_next_piece(z_stream& zs, std::string_view in, std::size_t& fed) {
  if (zs.avail_in != 0 || fed == in.size()) return;
  const std::size_t piece = std::min(in.size() - fed, kMaxZlibPiece);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
  zs.avail_in = static_cast<uInt>(piece);
  fed += piece;
}

// Inflates `in` whole. The output never grows past limit + 1 bytes, so a small input cannot make
// the decoder allocate more than the limit allows.
CodecResult inflate_all(std::string_view in, std::size_t limit, int window_bits,
                        std::string_view name) {
  InflateStream stream;
  z_stream& zs = stream.zs;
  if (inflateInit2(&zs, window_bits) != Z_OK) {
    return core::unexpected(fmt::format("{} decoder could not start", name));
  }
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  std::string out;
  std::size_t produced = 0;
  std::size_t fed = 0;
  for (;;) {
    feed_next_piece(zs, in, fed);
    if (produced == out.size()) {
      const std::size_t grown = std::min(cap, std::max<std::size_t>(out.size() * 2, 16384));
      if (grown == out.size()) {
        return core::unexpected(fmt::format("decoded body exceeds {} bytes", limit));
      }
      out.resize(grown);
    }
    const std::size_t room = std::min(out.size() - produced, kMaxZlibPiece);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (produced > limit) {
      return core::unexpected(fmt::format("decoded body exceeds {} bytes", limit));
    }
    if (ret == Z_STREAM_END) {
      const std::size_t consumed = fed - zs.avail_in;
      const std::string_view rest = in.substr(consumed);
      if (rest.empty()) break;
      // A gzip body may hold several members one after another; anything else is garbage.
      if (window_bits > 15 && rest.size() >= 2 && rest[0] == '\x1f' && rest[1] == '\x8b') {
        inflateReset(&zs);
        continue;
      }
      return core::unexpected(fmt::format("trailing data after the {} stream", name));
    }
    if (ret == Z_BUF_ERROR) {
      if (zs.avail_in == 0 && fed == in.size()) {
        return core::unexpected(fmt::format("truncated {} stream", name));
      }
      continue;  // the output was full; it grows above
    }
    if (ret != Z_OK) {
      return core::unexpected(fmt::format("invalid {} data: {}", name, zlib_message(zs, ret)));
    }
  }
  out.resize(produced);
  return out;
}

CodecResult deflate_all(std::string_view in, int window_bits, std::string_view name) {
  DeflateStream stream;
  z_stream& zs = stream.zs;
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return core::unexpected(fmt::format("{} encoder could not start", name));
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  std::size_t produced = 0;
  std::size_t fed = 0;
  for (;;) {
    feed_next_piece(zs, in, fed);
    if (produced == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 64));
    const std::size_t room = std::min(out.size() - produced, kMaxZlibPiece);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    const int flush = (fed == in.size()) ? Z_FINISH : Z_NO_FLUSH;
    const int ret = deflate(&zs, flush);
    produced += room - zs.avail_out;
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return core::unexpected(fmt::format("{} encoding failed: {}", name, zlib_message(zs, ret)));
    }
  }
  out.resize(produced);
  return out;
}

// Builds a value from nlohmann's parser events, keeping every number that is not a 64-bit
// integer as the text it arrived with.
class ValueBuilder {
 public:
  Json root;
  std::string error;

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& text) {
    return add(
        Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kNumberTextSubtype));
  }
  bool string(Json::string_t& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }
  bool start_object(std::size_t /*size*/) {
    stack_.push_back(place(Json(Json::value_t::object)));
    return true;
  }
  bool key(Json::string_t& name) {
    // A repeated member keeps its last value, as nlohmann's own reader does.
    member_ = &(*stack_.back())[name];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    stack_.push_back(place(Json(Json::value_t::array)));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) {
    // nlohmann's own text quotes the bytes it read last, which may be a secret.
    error = fmt::format("invalid JSON at byte {}", position);
    return false;
  }

 private:
  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  std::vector<Json*> stack_;
  Json* member_ = nullptr;
};

void append_string(std::string& out, const std::string& text) {
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Int>
void append_integer(std::string& out, Int value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_float:
      out += value.dump();
      return;
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      if (const auto text = json_number_text(value)) {
        out += *text;
        return;
      }
      break;
    default:
      break;
  }
  out += "null";
}

}  // namespace

CodecResult GzipCodec::decode(std::string_view bytes, std::size_t limit) const {
  return inflate_all(bytes, limit, 31, "gzip");
}

CodecResult GzipCodec::encode(std::string_view bytes) const {
  return deflate_all(bytes, 31, "gzip");
}

CodecResult DeflateCodec::decode(std::string_view bytes, std::size_t limit) const {
  return inflate_all(bytes, limit, -15, "deflate");
}

CodecResult DeflateCodec::encode(std::string_view bytes) const {
  return deflate_all(bytes, -15, "deflate");
}

const BodyCodec* body_codec_for(std::string_view content_encoding) {
  static const GzipCodec gzip;
  static const DeflateCodec deflate;
  if (content_encoding == "gzip" || content_encoding == "x-gzip") return &gzip;
  if (content_encoding == "deflate") return &deflate;
  return nullptr;
}

namespace {

// The first value of the field `id`, for Beast's fields and the engine's own head alike.
template <class Fields>
std::optional<std::string_view> first_value(const Fields& fields, boost::beast::http::field id) {
  const auto it = fields.find(id);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value());
}

bool is_json_content_type(std::optional<std::string_view> value) {
  return value && value->starts_with("application/json");
}

core::Result<void, std::string> decode_body_as(std::optional<std::string_view> encoding,
                                               std::string& bytes, std::size_t limit) {
  if (!encoding) return {};
  const std::string_view value = *encoding;
  const BodyCodec* codec = body_codec_for(value);
  if (codec == nullptr) {
    return core::unexpected(
        fmt::format("unsupported content encoding for: {}", core::utf8_lossy(value)));
  }
  auto decoded = codec->decode(bytes, limit);
  if (!decoded) return core::unexpected(std::move(decoded).error());
  bytes = std::move(*decoded);
  return {};
}

}  // namespace

bool is_json_content(const boost::beast::http::fields& headers) {
  return is_json_content_type(first_value(headers, boost::beast::http::field::content_type));
}

bool is_json_content(const MessageHead& head) {
  return is_json_content_type(first_value(head, boost::beast::http::field::content_type));
}

core::Result<void, std::string> decode_body(const boost::beast::http::fields& headers,
                                            std::string& bytes, std::size_t limit) {
  return decode_body_as(first_value(headers, boost::beast::http::field::content_encoding), bytes,
                        limit);
}

core::Result<void, std::string> decode_body(const MessageHead& head, std::string& bytes,
                                            std::size_t limit) {
  return decode_body_as(first_value(head, boost::beast::http::field::content_encoding), bytes,
                        limit);
}

core::Result<nlohmann::json, std::string> parse_json_body_text(std::string_view text) {
  ValueBuilder builder;
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
  if (!ok) {
    return core::unexpected(builder.error.empty() ? std::string("invalid JSON")
                                                  : std::move(builder.error));
  }
  return std::move(builder.root);
}

std::optional<std::string_view> json_number_text(const nlohmann::json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& binary = value.get_binary();
  if (!binary.has_subtype() || binary.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size());
}

std::string json_body_text(const nlohmann::json& value) {
  // Iterative, so that a deeply nested body cannot exhaust the stack.
  struct Frame {
    const Json* node;
    Json::const_iterator next;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  const auto visit = [&](const Json& node) {
    if (node.is_object()) {
      out += '{';
      stack.push_back({&node, node.cbegin(), true});
    } else if (node.is_array()) {
      out += '[';
      stack.push_back({&node, node.cbegin(), true});
    } else {
      append_scalar(out, node);
    }
  };
  visit(value);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.node->cend()) {
      out += frame.node->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!frame.first) out += ',';
    frame.first = false;
    if (frame.node->is_object()) {
      append_string(out, frame.next.key());
      out += ':';
    }
    const Json& child = *frame.next;
    ++frame.next;
    visit(child);  // may grow the stack: `frame` is not used after this
  }
  return out;
}

std::optional<std::string> json_body_value_at_path(const nlohmann::json& value,
                                                   const types::HttpPath& path) {
  const Json* current = &value;
  for (const auto& segment : path.segments) {
    if (!current->is_object()) return std::nullopt;
    const auto it = current->find(segment);
    if (it == current->end()) return std::nullopt;
    current = &*it;
  }
  if (current->is_null()) return std::nullopt;
  if (current->is_string()) return current->get<std::string>();
  return json_body_text(*current);
}

core::Result<void, std::string> set_json_body(HttpRequest& request, const MessageHead& headers,
                                              const nlohmann::json& value) {
  std::string text = json_body_text(value);
  const auto it = headers.find(boost::beast::http::field::content_encoding);
  if (it != headers.end()) {
    const std::string_view encoding = it->value();
    const BodyCodec* codec = body_codec_for(encoding);
    if (codec == nullptr) {
      return core::unexpected(
          fmt::format("unsupported content encoding for: {}", core::utf8_lossy(encoding)));
    }
    auto encoded = codec->encode(text);
    if (!encoded) return core::unexpected(std::move(encoded).error());
    text = std::move(*encoded);
  }
  const std::size_t size = text.size();
  request.body.replace(std::move(text));
  request.head.set(boost::beast::http::field::content_length, std::to_string(size));
  return {};
}

void record_body_failure(std::string message, directive::EventSeverity severity,
                         shared::BaseContext& context) {
  switch (severity) {
    case directive::EventSeverity::kInfo:
      return;
    case directive::EventSeverity::kWarning:
      KESTRO_WARN(kTarget, "{}", message);
      break;
    case directive::EventSeverity::kError:
      KESTRO_ERROR(kTarget, "{}", message);
      break;
  }
  context.set_error(std::move(message), severity);
}

namespace {

// The size the request announces for its body: its length when it is in memory, else its
// Content-Length; none for a chunked or close-delimited body.
std::optional<std::uint64_t> announced_body_size(const HttpRequest& request) {
  if (!request.body.is_streaming()) return request.body.bytes().size();
  const auto& head = request.head;
  if (head.find(boost::beast::http::field::transfer_encoding) != head.end()) return std::nullopt;
  const auto it = head.find(boost::beast::http::field::content_length);
  if (it == head.end()) return std::nullopt;
  const std::string_view text = it->value();
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return size;
}

}  // namespace

boost::asio::awaitable<std::optional<nlohmann::json>> read_json_body(HttpRequest& request,
                                                                     const MessageHead& headers,
                                                                     shared::BaseContext& context) {
  if (!is_json_content(headers)) co_return std::nullopt;
  const auto size = announced_body_size(request);
  if (!size) {
    record_body_failure(
        "Request body size unknown. No body introspection/injection attempted by Kestro.",
        directive::EventSeverity::kWarning, context);
    co_return std::nullopt;
  }
  if (*size > kIntrospectionLimit) {
    record_body_failure(
        "Request body size exceeded Kestro's introspection size. No body "
        "introspection/injection attempted.",
        directive::EventSeverity::kWarning, context);
    co_return std::nullopt;
  }
  auto read = co_await request.body.read_whole(kIntrospectionLimit);
  if (!read) {
    record_body_failure(
        fmt::format("Kestro unable to read body: {}.", core::format_error_chain(read.error())),
        directive::EventSeverity::kError, context);
    co_return std::nullopt;
  }
  // The body keeps the bytes that arrived; only a decoded copy is made, and only when needed.
  std::string decoded;
  std::string_view text = *read;
  if (headers.find(boost::beast::http::field::content_encoding) != headers.end()) {
    decoded.assign(text);
    auto done = decode_body(headers, decoded, kIntrospectionLimit);
    if (!done) {
      record_body_failure(
          fmt::format("Kestro was unable to decode the request body: {}.", done.error()),
          directive::EventSeverity::kError, context);
      co_return std::nullopt;
    }
    text = decoded;
  }
  auto value = parse_json_body_text(text);
  if (!value) {
    record_body_failure("Kestro unable to parse JSON in the request body.",
                        directive::EventSeverity::kError, context);
    co_return std::nullopt;
  }
  co_return std::move(*value);
}

}  // namespace kestro::proxy::protocols::http
