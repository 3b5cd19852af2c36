#include "kestro/proxy/protocols/http/request_head.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "kestro/proxy/protocols/http/head_fields.hpp"
#include "kestro/proxy/protocols/http/line_ends.hpp"
#include "kestro/proxy/protocols/http/message_bounds.hpp"
#include "kestro/proxy/protocols/shared/host_text.hpp"

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;

namespace {

// What a client that speaks HTTP/2 sends first.
constexpr std::string_view kHttp2PrefaceLine = "PRI * HTTP/2.0";
constexpr std::string_view kEndOfHead = "\r\n\r\n";

// A character of a request target as the request line may hold it: printable ASCII but the space,
// and any byte above it.
bool is_target_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

}  // namespace

std::size_t bad_method_at(std::string_view bytes) {
  // A method is short; what follows the first 64 bytes changes nothing.
  bytes = bytes.substr(0, 64);
  std::size_t at = 0;
  while (at < bytes.size() && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
  const std::size_t method_start = at;
  for (; at < bytes.size(); ++at) {
    const char c = bytes[at];
    if (c == ' ') return at > method_start ? std::string_view::npos : at;
    if (!is_token_char(c)) return at;
  }
  return std::string_view::npos;
}

void RequestHeadReader::reset() {
  progress_ = Progress::kNeedMore;
  searched_ = 0;
  line_ends_checked_ = 0;
  // The fields' storage is kept: a long head is likely followed by another.
  auto fields = std::move(head_.fields);
  fields.clear();
  head_ = RequestHead{};
  head_.fields = std::move(fields);
  refusal_ = HeadRefusal{};
  folded_.clear();
}

RequestHeadReader::Progress RequestHeadReader::refuse(unsigned status, std::string_view reason) {
  refusal_ = HeadRefusal{status, reason};
  progress_ = Progress::kRefused;
  return progress_;
}

RequestHeadReader::Progress RequestHeadReader::refuse_read(std::string_view unparsed,
                                                           int beast_error) {
  // A client that speaks HTTP/2 gets no HTTP/1.1 answer it would misread.
  if (unparsed.starts_with(kHttp2PrefaceLine)) {
    return refuse(0, "invalid HTTP version parsed (found HTTP2 preface)");
  }
  const auto e = static_cast<beast_http::error>(beast_error);
  if (e == beast_http::error::bad_version) return refuse(400, "invalid HTTP version parsed");
  return refuse(400, head_failure_text(e));
}

RequestHeadReader::Progress RequestHeadReader::read(std::string_view bytes) {
  if (progress_ != Progress::kNeedMore) return progress_;
  // Only the first kHeaderLimit bytes can hold a head's end.
  const std::string_view window = bytes.substr(0, kHeaderLimit);
  const std::size_t end = window.find(kEndOfHead, searched_);
  // A head whose lines end otherwise than with CRLF would never be seen to end: it is refused as
  // soon as such a line end is there. What follows the head is a body's, and is not looked at.
  const std::string_view head_bytes =
      end == std::string_view::npos ? window : window.substr(0, end + kEndOfHead.size());
  const std::size_t method_fault = bad_method_at(bytes);
  const std::size_t line_fault = bare_line_end_at(head_bytes, line_ends_checked_);
  // The fault seen first in the bytes is the one told, however the client's bytes were cut.
  if (method_fault != std::string_view::npos || line_fault != std::string_view::npos) {
    return refuse_read(
        bytes, static_cast<int>(method_fault <= line_fault ? beast_http::error::bad_method
                                                           : beast_http::error::bad_line_ending));
  }
  line_ends_checked_ = head_bytes.size();
  if (end == std::string_view::npos) {
    if (bytes.size() >= kHeaderLimit) {
      return refuse_read(bytes, static_cast<int>(beast_http::error::header_limit));
    }
    // The last three bytes may begin the end of the head.
    searched_ = window.size() > 3 ? window.size() - 3 : 0;
    return Progress::kNeedMore;
  }
  const auto judged = judge(window);
  if (judged == Progress::kNeedMore) {
    // The request line takes its version as eight bytes, empty lines among them: the head is
    // parsed again as they come. Only the start line can want more once the end is there, so
    // this costs a few parses at most.
    searched_ = end;
    if (bytes.size() >= kHeaderLimit) {
      return refuse_read(bytes, static_cast<int>(beast_http::error::header_limit));
    }
  }
  return judged;
}

namespace {

// The request line at `in`: a method (a token), a space, a target, a space, the version and
// CRLF. `in` moves past it once it is whole.
HeadFault read_request_line(const char*& in, const char* last, RequestHead& head) {
  const char* p = in;
  const char* first = p;
  for (;; ++p) {
    if (p + 1 > last) return HeadFault::need_more;
    if (!is_token_char(*p)) break;
  }
  if (*p != ' ' || p == first) return HeadFault::bad_method;
  const std::string_view method(first, static_cast<std::size_t>(p - first));
  first = ++p;
  for (;; ++p) {
    if (p + 1 > last) return HeadFault::need_more;
    if (!is_target_char(*p)) break;
  }
  if (*p != ' ' || p == first) return HeadFault::bad_target;
  const std::string_view target(first, static_cast<std::size_t>(p - first));
  ++p;
  unsigned version = 0;
  if (const auto fault = read_version(p, last, version); fault != kNoFault) return fault;
  if (version < 10 || version > 11) return HeadFault::bad_version;
  if (p + 2 > last) return HeadFault::need_more;
  if (p[0] != '\r' || p[1] != '\n') return HeadFault::bad_version;
  p += 2;
  head.method = beast_http::string_to_verb(method);
  head.method_text = method;
  head.target = target;
  head.version = version;
  in = p;
  return kNoFault;
}

}  // namespace

RequestHeadReader::Progress RequestHeadReader::judge(std::string_view bytes) {
  head_.fields.clear();
  folded_.clear();
  FieldTally tally;
  const char* const p0 = bytes.data();
  const char* const p1 = p0 + bytes.size();
  const char* p = p0;
  HeadFault fault =
      read_request_line(p, p + std::min<std::size_t>(kHeaderLimit, bytes.size()), head_);
  if (fault == kNoFault && p >= p1) fault = HeadFault::need_more;
  if (fault == kNoFault) {
    const auto n = static_cast<std::size_t>(p1 - p);
    // A CONNECT is this proxy's own to answer: what it says to this hop stays for its handling.
    // The storage for folded values holds every one of the head without moving: together they
    // are shorter than it.
    fault = read_fields(p, p + std::min<std::size_t>(kHeaderLimit, n), head_.fields, folded_,
                        bytes.size(), head_.method != beast_http::verb::connect, tally);
    if (fault == HeadFault::need_more && n >= kHeaderLimit) fault = HeadFault::header_limit;
  } else if (fault == HeadFault::need_more && bytes.size() >= kHeaderLimit) {
    fault = HeadFault::header_limit;
  }
  if (fault == HeadFault::need_more) {
    head_.fields.clear();
    return Progress::kNeedMore;
  }
  const auto used = static_cast<std::size_t>(p - p0);
  // The grammar stops after the start line and the fields it read whole: what it stopped at is
  // what a client that speaks HTTP/2 is told by.
  if (fault != kNoFault) return refuse_read(bytes.substr(used), static_cast<int>(fault));
  if (used > kHeaderLimit) {
    return refuse_read(bytes, static_cast<int>(beast_http::error::header_limit));
  }
  head_.size = used;
  head_.keep_alive = head_.version >= 11 ? !tally.close : tally.keep_alive;
  const auto& length = tally.length;
  const bool chunked = tally.chunked;

  // The framing, as a server and a proxy must check it before trusting a body: a
  // Transfer-Encoding other than exactly "chunked", one with Content-Length beside it or in an
  // HTTP/1.0 request would let the client and the server workload see different messages.
  const std::size_t transfer_encodings = tally.transfer_encodings;
  const std::size_t codings = tally.codings;
  const bool only_chunked = tally.only_chunked;
  const std::size_t lengths = tally.lengths;
  if (transfer_encodings > 0) {
    if (head_.version < 11) return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
    if (lengths > 0) return refuse(400, "both Transfer-Encoding and Content-Length in a request");
    if (codings != 1 || !only_chunked) return refuse(400, "unsupported Transfer-Encoding");
  }
  // Which of them the request is meant for is anybody's guess.
  if (tally.hosts > 1) return refuse(400, "more than one Host field");
  // Next hops commonly read the length as a signed 64-bit number.
  if (length && *length > kContentLengthLimit) return refuse(400, "Content-Length out of range");
  if (codings > 0 && (codings != 1 || !only_chunked || !chunked)) {
    return refuse(400, "unsupported Transfer-Encoding");
  }

  if (chunked) {
    head_.framing = BodyFraming::kChunked;
  } else if (length) {
    head_.framing = BodyFraming::kContentLength;
    head_.content_length = *length;
  }
  // The usual head is already in the engine's spelling; any other ("5, 5", two equal lines,
  // ",chunked") never passes on, so that the next hop reads the body the engine read.
  const bool engines_spelling = in_engines_framing_spelling(head_.fields, tally);
  head_.framing_rewritten = !engines_spelling;

  target_.of(head_.target);
  if (tally.first_host != std::string_view::npos) head_.host = head_.fields[tally.first_host].value;
  if (head_.method != beast_http::verb::connect) {
    if (!tally.named.empty()) mark_named_hop_by_hop(head_.fields, tally.named);
    choose_host();
  }
  // A port above 65535 names no port: a step that read it as none (and took a default) or cut it
  // to 16 bits would send the request, and its credential, where the client never asked.
  if (const auto& parts = target_.last();
      parts && parts->authority.port && shared::is_out_of_range_port(*parts->authority.port)) {
    return refuse(400, "port out of range in the request target");
  }
  // A Host replaced by the target's authority has just passed as the target's.
  if (head_.host && !head_.host_replaced && shared::has_out_of_range_port(*head_.host)) {
    return refuse(400, "port out of range in the Host field");
  }
  // The one decision of where the request goes, which every step then reads. A destination it
  // refuses is the destination step's to answer, so that the refusal has its access event.
  std::optional<std::string_view> forwarded_proto;
  if (tally.forwarded_protos > 0) {
    // The first one that passes on, as the steps see the fields.
    for (const auto& field : head_.fields) {
      if (!field.hop_by_hop && field.id == beast_http::field::unknown &&
          is_forwarded_proto(field.name)) {
        forwarded_proto = field.value;
        break;
      }
    }
  }
  target_.decide_destination(head_.host, forwarded_proto);
  progress_ = Progress::kComplete;
  return progress_;
}

void RequestHeadReader::choose_host() {
  // An absolute-form target's authority replaces Host, so that the directive, the credential, the
  // destination and the event all name the host the request goes to.
  const std::string_view target = head_.target;
  if (!head_.host || target.empty() || target.front() == '/') return;
  const auto& parts = target_.last();
  if (!parts || parts->form != shared::TargetForm::kAbsolute || parts->authority.host.empty()) {
    return;
  }
  const std::string_view authority = parts->authority.host_and_port();
  if (*head_.host != authority) {
    head_.host = authority;
    head_.host_replaced = true;
  }
}

}  // namespace kestro::proxy::protocols::http
