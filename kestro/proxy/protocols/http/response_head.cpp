#include "kestro/proxy/protocols/http/response_head.hpp"

#include <algorithm>
#include <functional>

#include "kestro/proxy/protocols/http/line_ends.hpp"
#include "kestro/proxy/protocols/http/message_bounds.hpp"

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;

namespace {

// "HTTP/1.1 200" and its line end, with no space before an empty reason phrase.
bool is_bare_status_line(std::string_view bytes) {
  if (bytes.size() < 14 || !bytes.starts_with("HTTP/1.") || bytes[8] != ' ') return false;
  for (std::size_t at = 9; at < 12; ++at) {
    if (bytes[at] < '0' || bytes[at] > '9') return false;
  }
  return bytes[12] == '\r' && bytes[13] == '\n';
}

// Room for every folded value of a head, which together are shorter than the head (its status
// line's space put in included).
constexpr std::size_t kFoldedRoom = kHeaderLimit + 1;

}  // namespace

ResponseHeadReader::ResponseHeadReader() = default;
ResponseHeadReader::~ResponseHeadReader() = default;

void ResponseHeadReader::reset() {
  progress_ = Progress::kNeedMore;
  answers_head_ = false;
  state_ = State::kStatusLine;
  skip_ = 0;
  http11_ = false;
  base_ = nullptr;
  parsed_ = 0;
  consumed_ = 0;
  line_ends_checked_ = 0;
  completed_ = false;
  completed_bytes_.clear();
  copied_ = 0;
  // The fields' storage is kept: a long head is likely followed by another.
  auto fields = std::move(head_.fields);
  fields.clear();
  head_ = ResponseHead{};
  head_.fields = std::move(fields);
  tally_ = FieldTally{};
  error_ = {};
  refusal_ = HeadRefusal{};
  folded_.clear();
}

ResponseHeadReader::Progress ResponseHeadReader::refuse(beast_http::error e) {
  error_ = e;
  refusal_ = HeadRefusal{0, head_failure_text(e)};
  progress_ = Progress::kRefused;
  return progress_;
}

void ResponseHeadReader::rebase(const char* base) {
  // Only what the grammar has taken is referred to, and only views into the read bytes move:
  // folded values and a completed status line live in the reader.
  const char* old = base_;
  const std::less<const char*> before;
  const auto follow = [&](std::string_view& view) {
    if (view.data() == nullptr || before(view.data(), old) || !before(view.data(), old + parsed_)) {
      return;
    }
    view = std::string_view(base + (view.data() - old), view.size());
  };
  follow(head_.reason);
  for (auto& field : head_.fields) {
    follow(field.name);
    follow(field.value);
  }
  // The names that Connection fields list are views into their values.
  for (auto& name : tally_.named) follow(name);
}

HeadFault ResponseHeadReader::wait_for_end(const char* p, std::size_t n) {
  if (skip_ == 0) return kNoFault;
  n = std::min<std::size_t>(n, kHeaderLimit);
  if (n < skip_ + 4) return HeadFault::need_more;
  if (find_head_end(p + skip_, p + n) == nullptr) {
    skip_ = n - 3;
    return skip_ + 4 > kHeaderLimit ? HeadFault::header_limit : HeadFault::need_more;
  }
  skip_ = 0;
  return kNoFault;
}

HeadFault ResponseHeadReader::read_status_line(const char*& in, const char* last) {
  const char* p = in;
  unsigned version = 0;
  if (const auto fault = read_version(p, last, version); fault != kNoFault) return fault;
  if (version < 10 || version > 11) return HeadFault::bad_version;
  if (p + 1 > last) return HeadFault::need_more;
  if (*p++ != ' ') return HeadFault::bad_version;
  // Three digits and a space.
  if (p + 4 > last) return HeadFault::need_more;
  unsigned status = 0;
  for (int i = 0; i < 3; ++i, ++p) {
    if (static_cast<unsigned char>(*p - '0') >= 10) return HeadFault::bad_status;
    status = status * 10 + static_cast<unsigned>(*p - '0');
  }
  if (*p++ != ' ') return HeadFault::bad_status;
  const char* reason = p;
  const char* reason_end = nullptr;
  if (const auto fault = read_to_line_end(p, last, reason_end, HeadFault::bad_reason);
      fault != kNoFault) {
    return fault;
  }
  head_.status = status;
  head_.version = version;
  head_.reason = std::string_view(reason, static_cast<std::size_t>(reason_end - reason));
  http11_ = version >= 11;
  in = p;
  return kNoFault;
}

HeadFault ResponseHeadReader::put(std::string_view input, std::size_t& used) {
  const char* const p0 = input.data();
  const char* const p1 = p0 + input.size();
  const char* p = p0;
  // What waits after a line not whole yet: where the next search for the head's end begins.
  const auto wait = [&](HeadFault fault, std::size_t n) {
    if (fault == HeadFault::need_more) {
      if (n >= kHeaderLimit) return HeadFault::header_limit;
      if (p + 3 <= p1) skip_ = static_cast<std::size_t>(p1 - p - 3);
    }
    return fault;
  };
  HeadFault fault = kNoFault;
  std::size_t n = input.size();
  if (state_ == State::kStatusLine) {
    fault = wait_for_end(p, n);
    if (fault == kNoFault) {
      fault = wait(read_status_line(p, p + std::min<std::size_t>(kHeaderLimit, n)), n);
    }
    if (fault == kNoFault) {
      state_ = State::kFields;
      n = static_cast<std::size_t>(p1 - p);
      if (p >= p1) fault = HeadFault::need_more;
    }
  }
  if (fault == kNoFault && state_ == State::kFields) {
    fault = wait_for_end(p, n);
    if (fault == kNoFault) {
      fault = wait(read_fields(p, p + std::min<std::size_t>(kHeaderLimit, n), head_.fields, folded_,
                               kFoldedRoom, true, tally_),
                   n);
    }
    if (fault == kNoFault) state_ = State::kDone;
  }
  used = static_cast<std::size_t>(p - p0);
  return fault;
}

ResponseHeadReader::Progress ResponseHeadReader::read(std::string_view bytes) {
  if (progress_ != Progress::kNeedMore) return progress_;
  if (base_ != nullptr && base_ != bytes.data()) rebase(bytes.data());
  base_ = bytes.data();
  if (bytes.size() <= parsed_) return Progress::kNeedMore;

  // What the grammar reads now: the bytes it has not taken yet, or, while a status line that
  // lacks its space is not taken, a copy of all of them with the space put in.
  std::string_view input;
  const bool in_copy = parsed_ == 0 && (completed_ || is_bare_status_line(bytes));
  if (in_copy) {
    if (!completed_) {
      completed_ = true;
      completed_bytes_.assign(bytes.substr(0, 12));
      completed_bytes_ += ' ';
      copied_ = 12;
    }
    completed_bytes_.append(bytes.substr(copied_));
    copied_ = bytes.size();
    input = completed_bytes_;
  } else {
    input = bytes.substr(parsed_);
  }

  std::size_t used = 0;
  const HeadFault fault = put(input, used);
  consumed_ += used;
  if (!in_copy) {
    parsed_ += used;
  } else if (used > 0) {
    // The status line is taken, and with it the space put in.
    parsed_ = used - 1;
  }
  if (fault != kNoFault && fault != HeadFault::need_more) return refuse(fault);
  // Every byte the grammar did not take belongs to a line it waits for the end of.
  const std::string_view waiting = input.substr(used);
  line_ends_checked_ = line_ends_checked_ > used ? line_ends_checked_ - used : 0;
  if (fault == HeadFault::need_more) {
    if (has_bare_line_end(waiting, line_ends_checked_)) {
      return refuse(beast_http::error::bad_line_ending);
    }
    line_ends_checked_ = waiting.size();
  }
  if (state_ == State::kDone) {
    if (consumed_ > kHeaderLimit) return refuse(beast_http::error::header_limit);
    return judge();
  }
  // What is taken and what waits count together.
  if (consumed_ + waiting.size() >= kHeaderLimit) return refuse(beast_http::error::header_limit);
  return Progress::kNeedMore;
}

ResponseHeadReader::Progress ResponseHeadReader::judge() {
  head_.size = consumed_ - (completed_ ? 1 : 0);
  const unsigned status = head_.status;
  const auto& length = tally_.length;
  const bool chunked = tally_.chunked;
  // An interim answer, 204 and 304 have no body whatever their fields say, nor has an answer to
  // HEAD; without framing the body ends with the connection.
  bool ends_with_connection = false;
  if (answers_head_ || status / 100 == 1 || status == 204 || status == 304) {
    head_.has_body = false;
  } else if (length) {
    head_.has_body = *length > 0;
  } else {
    head_.has_body = true;
    ends_with_connection = !chunked;
  }
  head_.keep_alive = (http11_ ? !tally_.close : tally_.keep_alive) && !ends_with_connection;
  if (chunked) {
    head_.framing = BodyFraming::kChunked;
  } else if (length) {
    head_.framing = BodyFraming::kContentLength;
    head_.content_length = *length;
  }
  // An interim head passes nothing on, and a protocol switch ends the exchange: only a final
  // head's framing is judged.
  if (status >= 200) {
    // Next hops commonly read the length as a signed 64-bit number.
    if (length && *length > kContentLengthLimit) {
      head_.framing_fault = "Content-Length out of range";
    } else if (tally_.codings > 0 && (tally_.codings != 1 || !tally_.only_chunked || !chunked)) {
      head_.framing_fault = "unsupported Transfer-Encoding";
    }
  }
  // The usual head is already in the engine's spelling; any other ("5, 5", two equal lines,
  // ",chunked") never passes on, so that the client reads the body the engine read. A head whose
  // status allows no body passes no framing on.
  const bool body_allowed = !(status < 200 || status == 204);
  head_.framing_rewritten = !body_allowed || !in_engines_framing_spelling(head_.fields, tally_);
  if (!tally_.named.empty()) mark_named_hop_by_hop(head_.fields, tally_.named);
  progress_ = Progress::kComplete;
  return progress_;
}

}  // namespace kestro::proxy::protocols::http
