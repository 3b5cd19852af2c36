#pragma once

// Request bodies as JSON (log target kestro_proxy::protocols::http::http_body): reading a body
// whole within the introspection limit, undoing and redoing its content coding, and writing a
// changed value back. A body that is only read keeps the bytes that arrived; numbers keep the
// text they arrived with when a changed value is written back.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/proxy/protocols/http/workload_message.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/types/http_data.hpp"

namespace kestro::proxy::protocols::http {

// The largest body, as announced and as decoded, that the engine reads into memory: 16 MiB.
inline constexpr std::size_t kIntrospectionLimit = 16 * 1024 * 1024;

// A content coding. Decoding stops with an error once the output would pass `limit` bytes.
class BodyCodec {
 public:
  virtual ~BodyCodec() = default;
  virtual core::Result<std::string, std::string> decode(std::string_view bytes,
                                                        std::size_t limit) const = 0;
  virtual core::Result<std::string, std::string> encode(std::string_view bytes) const = 0;
};

// gzip (RFC 1952).
class GzipCodec final : public BodyCodec {
 public:
  core::Result<std::string, std::string> decode(std::string_view bytes,
                                                std::size_t limit) const override;
  core::Result<std::string, std::string> encode(std::string_view bytes) const override;
};

// Raw DEFLATE (RFC 1951), without the zlib wrapper.
class DeflateCodec final : public BodyCodec {
 public:
  core::Result<std::string, std::string> decode(std::string_view bytes,
                                                std::size_t limit) const override;
  core::Result<std::string, std::string> encode(std::string_view bytes) const override;
};

// The codec of a Content-Encoding value ("gzip", "x-gzip", "deflate", exactly); none for any other.
const BodyCodec* body_codec_for(std::string_view content_encoding);

// The first Content-Type value begins with "application/json" (byte-exact).
bool is_json_content(const boost::beast::http::fields& headers);
bool is_json_content(const MessageHead& head);

// Replaces `bytes` with their decoding by the first Content-Encoding value ("gzip" and "x-gzip",
// "deflate"); unchanged without Content-Encoding. Any other value gives "unsupported content
// encoding for: <value>"; a codec failure its own text, with `bytes` unchanged.
core::Result<void, std::string> decode_body(const boost::beast::http::fields& headers,
                                            std::string& bytes,
                                            std::size_t limit = kIntrospectionLimit);
core::Result<void, std::string> decode_body(const MessageHead& head, std::string& bytes,
                                            std::size_t limit = kIntrospectionLimit);

// The compact text of a value read by read_json_body: no spaces, object members in byte order of
// their keys, every number that was read written as it was received.
std::string json_body_text(const nlohmann::json& value);

// Parses `text` as one JSON value of any type. Integers within 64 bits are held as numbers; every
// other number (a fraction, an exponent, an integer beyond 64 bits) is held as its text, so that
// json_body_text writes it as it arrived. The error names the byte offset only, never the text.
core::Result<nlohmann::json, std::string> parse_json_body_text(std::string_view text);

// The text of a number that parse_json_body_text held as text; none for any other value.
std::optional<std::string_view> json_number_text(const nlohmann::json& value);

// The value at `path` (object members by name): a string's content, null or absence as none,
// anything else as its json_body_text.
std::optional<std::string> json_body_value_at_path(const nlohmann::json& value,
                                                   const types::HttpPath& path);

// Makes the compact text of `value`, encoded by the Content-Encoding of `headers`, the whole
// request body, and sets Content-Length to its length.
core::Result<void, std::string> set_json_body(HttpRequest& request, const MessageHead& headers,
                                              const nlohmann::json& value);

// Warning: a WARN line; Error: an ERROR line; then the context's error message and severity.
// Info does nothing.
void record_body_failure(std::string message, directive::EventSeverity severity,
                         shared::BaseContext& context);

// The request body as one JSON value, when `headers` announce JSON (Content-Type; Content-Encoding
// for the decoding), the request a size within the limit (a body in memory, or Content-Length
// without Transfer-Encoding), and the body reads, decodes and parses; else none, with the failure
// recorded in the context. The body keeps the bytes that arrived either way.
boost::asio::awaitable<std::optional<nlohmann::json>> read_json_body(HttpRequest& request,
                                                                     const MessageHead& headers,
                                                                     shared::BaseContext& context);

}  // namespace kestro::proxy::protocols::http
