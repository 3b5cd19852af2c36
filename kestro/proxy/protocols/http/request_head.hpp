#pragma once
// A request head read once, in place: the method, target, version and fields are views into the
// bytes the connection has read, the target is read once, and the engine's rules for what a head
// may be (bounds, framing, Host, hop-by-hop fields) are judged on the way. Nothing is allocated per
// field: the fields live in a small inline array that moves to the heap only for a head of many
// fields.
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/proxy/protocols/shared/request_target.hpp"

namespace kestro::proxy::protocols::http {

// The index of the byte that shows `bytes`, the start of what a client sent, can begin no request
// line (optional empty lines, then a method, which is a token): a byte that is no token character
// in the method, or a space where the method should be; npos while they still can. A head is only
// parsed once its end is there, so without this a client that speaks something else (TLS, binary)
// would be held until the idle time-out instead of being told at once.
std::size_t bad_method_at(std::string_view bytes);

// How the body that follows a head is framed.
enum class BodyFraming {
  // No body: neither Content-Length nor Transfer-Encoding.
  kNone,
  // Content-Length bytes (which may be none).
  kContentLength,
  // Transfer-Encoding: chunked.
  kChunked,
};

// One field as received. Both views point into the bytes given to the reader, except the value of
// a field folded over several lines (obs-fold), which the reader joins in its own storage.
struct HeadField {
  std::string_view name;
  // Without the whitespace around it; the lines of a folded value joined by one space.
  std::string_view value;
  // The field's name as a known field, or field::unknown.
  boost::beast::http::field id = boost::beast::http::field::unknown;
  // The field belongs to the client's hop and is not passed on: Connection, Keep-Alive,
  // Proxy-Connection, TE, Upgrade, Proxy-Authorization, and every field a Connection field names
  // (but Host, Content-Length and Transfer-Encoding). Never set on a CONNECT request, whose fields
  // are the proxy's own to read.
  bool hop_by_hop = false;
};

// Most heads have fewer fields than this, so their fields cost no allocation.
inline constexpr std::size_t kInlineHeadFields = 16;

// A request head that the engine accepts. Every view is valid while the bytes given to the reader
// stay where they are, unchanged, and the reader is neither reset nor destroyed.
struct RequestHead {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  // The method as received (also for a method that `method` does not know).
  std::string_view method_text;
  std::string_view target;
  // 10 or 11.
  unsigned version = 11;
  // Every field in the order received.
  boost::container::small_vector<HeadField, kInlineHeadFields> fields;
  // The bytes the head takes, its empty last line included: where the body or the next request
  // begins.
  std::size_t size = 0;
  BodyFraming framing = BodyFraming::kNone;
  // The length, for BodyFraming::kContentLength.
  std::uint64_t content_length = 0;
  // The client lets the connection carry another request (its version and Connection fields).
  bool keep_alive = false;
  // The received framing fields are not those the engine writes (one Content-Length with the plain
  // length, or one "Transfer-Encoding: chunked"): a forwarded head leaves them out and carries the
  // framing written anew.
  bool framing_rewritten = false;
  // The Host a forwarded request names: the received Host field, or, when an absolute-form target
  // names another authority, that authority (without user information); none without a Host
  // field.
  std::optional<std::string_view> host;
  // `host` is the target's authority in place of the received Host field's value.
  bool host_replaced = false;
};

// Why a head is refused.
struct HeadRefusal {
  // The status the client is answered with before the connection closes (400), or 0 when it is
  // closed without an answer: a client that speaks HTTP/2 would misread an HTTP/1.1 one.
  unsigned status = 0;
  // What the refusal is logged with.
  std::string_view reason;
};

// Reads one request head from the bytes a connection has read so far, as they grow.
class RequestHeadReader {
 public:
  enum class Progress {
    // The head is not complete yet: call again once more bytes are there.
    kNeedMore,
    // head() holds the head.
    kComplete,
    // refusal() says why; the connection ends.
    kRefused,
  };

  RequestHeadReader() = default;
  // The head's folded values are views into the reader itself.
  RequestHeadReader(const RequestHeadReader&) = delete;
  RequestHeadReader& operator=(const RequestHeadReader&) = delete;

  // Reads the head at the start of `bytes`: every byte read so far, those of earlier calls
  // unchanged and followed by the new ones (they may have moved). A head is judged once its end is
  // there; a client that begins with something other than a method is refused at once, so is one
  // that ends a line of its head otherwise than with CRLF, and one whose head does not end within
  // kHeaderLimit bytes as soon as that many are there, so a caller never needs to hold more. Once
  // complete or refused, the reading stays so until reset().
  Progress read(std::string_view bytes);

  const RequestHead& head() const { return head_; }
  // The target of a complete head, read once as every step reads it (none: no target of the four
  // forms), in a copy of its own text: the steps may take the reading over (and give it back,
  // so that its storage serves the next head).
  const std::optional<shared::RequestTarget>& target() const { return target_.last(); }
  shared::ParsedTarget& target_reading() { return target_; }
  const HeadRefusal& refusal() const { return refusal_; }
  // Where a complete head's request goes, decided once (see ParsedTarget::decide_destination);
  // it travels with target_reading() to the steps.
  const shared::DestinationDecision& destination() const { return target_.destination(); }

  // Ready for the next request's head; the storage grown for a long head is kept.
  void reset();

 private:
  class Parser;

  Progress refuse(unsigned status, std::string_view reason);
  // A refusal for what the parser found wrong; `unparsed`: the bytes from where it stopped.
  Progress refuse_read(std::string_view unparsed, int beast_error);
  Progress judge(std::string_view bytes);
  void choose_host();

  Progress progress_ = Progress::kNeedMore;
  // Where the search for the head's end resumes: the bytes before it hold no end.
  std::size_t searched_ = 0;
  // The bytes found free of a line end other than CRLF.
  std::size_t line_ends_checked_ = 0;
  RequestHead head_;
  shared::ParsedTarget target_;
  HeadRefusal refusal_;
  // The joined values of folded fields; reserved once per head, so that the views stay valid.
  std::string folded_;
};

}  // namespace kestro::proxy::protocols::http
