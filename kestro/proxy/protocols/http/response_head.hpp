#pragma once
// A server workload's response head read in place: the status line and the fields are views into
// the bytes read from its connection, the framing is decided once, and the bounds and refusals are
// those of the engine's response grammar, which reads the bytes as they arrive. Nothing is
// allocated per field: the fields live in a small inline array that moves to the heap only for a
// head of many fields.
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/proxy/protocols/http/head_fields.hpp"
#include "kestro/proxy/protocols/http/request_head.hpp"

namespace kestro::proxy::protocols::http {

// A response head that the grammar accepts. Every view is valid while the bytes last given to the
// reader stay where they are, unchanged, and the reader is neither reset nor destroyed.
struct ResponseHead {
  // Three digits: 000-999.
  unsigned status = 0;
  // The reason phrase as received (empty for a status line that has none).
  std::string_view reason;
  // 10 or 11.
  unsigned version = 11;
  // Every field in the order received; those of the hop it came over are marked hop_by_hop
  // (Connection, Keep-Alive, Proxy-Connection, TE, Upgrade, Proxy-Authorization, and every field
  // a Connection field names but Host, Content-Length and Transfer-Encoding).
  HeadFields fields;
  // The bytes the head takes, its empty last line included: where the body or the next response
  // begins.
  std::size_t size = 0;
  // How the body is framed; BodyFraming::kNone with `has_body`: it ends with the connection.
  BodyFraming framing = BodyFraming::kNone;
  // The length, for BodyFraming::kContentLength.
  std::uint64_t content_length = 0;
  // A body follows the head: not for a 1xx, 204 or 304, an answer to HEAD, or a length of 0.
  bool has_body = false;
  // The server workload lets the connection carry another request (its version and Connection
  // fields, and a body that does not end with the connection).
  bool keep_alive = false;
  // The received framing fields are not those the engine writes (one Content-Length with the plain
  // length, or one "Transfer-Encoding: chunked"), or the status allows no body (1xx, 204): a
  // passed-on head leaves them out and carries the framing written anew, if any.
  bool framing_rewritten = false;
  // Why the framing of a final head (status 200 or above) cannot be passed on, or empty: a
  // Content-Length beyond kContentLengthLimit, or a transfer coding other than exactly "chunked".
  std::string_view framing_fault;
};

// Reads one response head from the bytes a server workload's connection has read so far, as they
// grow.
class ResponseHeadReader {
 public:
  enum class Progress {
    // The head is not complete yet: call again once more bytes are there.
    kNeedMore,
    // head() holds the head.
    kComplete,
    // error() and refusal() say why.
    kRefused,
  };

  ResponseHeadReader();
  ~ResponseHeadReader();
  // The head's views point into the reader itself (folded values, a completed status line).
  ResponseHeadReader(const ResponseHeadReader&) = delete;
  ResponseHeadReader& operator=(const ResponseHeadReader&) = delete;

  // The response answers a HEAD request: its head frames no body. Set before the first read().
  void answers_head(bool yes) { answers_head_ = yes; }

  // Reads the head at the start of `bytes`: every byte read so far, those of earlier calls
  // unchanged and followed by the new ones (they may have moved). Each call reads what the last
  // left: a start line or field that is whole is judged at once. A head
  // that does not end within kHeaderLimit bytes is refused as soon as that many are there, so is
  // one whose bytes not yet read hold a line end other than CRLF. A status line without the space
  // before its empty reason phrase ("HTTP/1.1 200") is read as if it had it: common servers send
  // it and common clients read it. Once complete or refused, the reading stays so until reset().
  Progress read(std::string_view bytes);

  const ResponseHead& head() const { return head_; }
  bool refused() const { return progress_ == Progress::kRefused; }
  // The grammar's or the bound's error for a refused head.
  boost::beast::error_code error() const { return error_; }
  // What a refused head is logged with.
  const HeadRefusal& refusal() const { return refusal_; }

  // Ready for the next head (an interim answer's successor); the storage grown for a long head is
  // kept.
  void reset();

 private:
  enum class State { kStatusLine, kFields, kDone };

  // Reads what `input` holds of the head from where the last call stopped: the status line and
  // each field line once whole. Returns kNoFault once the head is done, error::need_more while it
  // is not; `used` is what was taken.
  HeadFault put(std::string_view input, std::size_t& used);
  HeadFault read_status_line(const char*& p, const char* last);
  // Once a head has been found not whole with a few bytes waiting, it is read on only once its
  // end (CRLF CRLF) is there: a head that arrives a byte at a time is not read again per byte.
  HeadFault wait_for_end(const char* p, std::size_t n);
  void finish();

  Progress refuse(boost::beast::http::error e);
  Progress judge();
  // The bytes have moved to `base`: the views into them follow.
  void rebase(const char* base);

  Progress progress_ = Progress::kNeedMore;
  bool answers_head_ = false;
  State state_ = State::kStatusLine;
  // Where, in the bytes not taken yet, the search for the head's end resumes; 0 reads at once.
  std::size_t skip_ = 0;
  bool http11_ = false;
  // Where the bytes were at the last call, and how many of them the grammar has taken.
  const char* base_ = nullptr;
  std::size_t parsed_ = 0;
  // The bytes the grammar has taken, as it counts them (a completed status line's space counts).
  std::size_t consumed_ = 0;
  // The bytes past what the grammar took that were found free of a bare line end.
  std::size_t line_ends_checked_ = 0;
  // The status line lacked the space before its empty reason: the grammar reads a copy of the
  // bytes that has it, until it has taken the status line.
  bool completed_ = false;
  std::string completed_bytes_;
  std::size_t copied_ = 0;
  ResponseHead head_;
  FieldTally tally_;
  boost::beast::error_code error_;
  HeadRefusal refusal_;
  // The joined values of folded fields; reserved once per head, so that the views stay valid.
  std::string folded_;
};

}  // namespace kestro::proxy::protocols::http
