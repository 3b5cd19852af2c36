#include "kestro/proxy/protocols/http/response_head.hpp"

#include <boost/asio/buffer.hpp>
#include <charconv>
#include <functional>

#include "kestro/proxy/protocols/http/message_io.hpp"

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

ResponseHeadReader::Parser::Parser(ResponseHeadReader& reader) : reader_(reader) {
  header_limit(kHeaderLimit);
  body_limit(boost::none);
}

void ResponseHeadReader::Parser::on_response_impl(int status, string_view reason, int version,
                                                  error_code&) {
  auto& head = reader_.head_;
  head.status = static_cast<unsigned>(status);
  head.reason = reason;
  head.version = static_cast<unsigned>(version);
}

void ResponseHeadReader::Parser::on_field_impl(beast_http::field id, string_view name,
                                               string_view value, error_code&) {
  keep_field(reader_.head_.fields, reader_.folded_, kFoldedRoom, bytes_, id, name, value, true,
             reader_.tally_);
}

ResponseHeadReader::ResponseHeadReader() = default;
ResponseHeadReader::~ResponseHeadReader() = default;

void ResponseHeadReader::reset() {
  progress_ = Progress::kNeedMore;
  answers_head_ = false;
  parser_.reset();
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

ResponseHeadReader::Progress ResponseHeadReader::read(std::string_view bytes) {
  if (progress_ != Progress::kNeedMore) return progress_;
  if (!parser_) {
    parser_.emplace(*this);
    if (answers_head_) parser_->skip(true);
  }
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

  parser_->reading(input);
  boost::beast::error_code ec;
  const std::size_t used = parser_->put(boost::asio::const_buffer(input.data(), input.size()), ec);
  consumed_ += used;
  if (!in_copy) {
    parsed_ += used;
  } else if (used > 0) {
    // The status line is taken, and with it the space put in.
    parsed_ = used - 1;
  }
  if (ec && ec != beast_http::error::need_more) {
    return refuse(static_cast<beast_http::error>(ec.value()));
  }
  // Every byte the grammar did not take belongs to a line it waits for the end of.
  const std::string_view waiting = input.substr(used);
  line_ends_checked_ = line_ends_checked_ > used ? line_ends_checked_ - used : 0;
  if (ec) {
    if (has_bare_line_end(waiting, line_ends_checked_)) {
      return refuse(beast_http::error::bad_line_ending);
    }
    line_ends_checked_ = waiting.size();
  }
  if (parser_->is_header_done()) {
    if (consumed_ > kHeaderLimit) return refuse(beast_http::error::header_limit);
    return judge();
  }
  // What is taken and what waits count together.
  if (consumed_ + waiting.size() >= kHeaderLimit) return refuse(beast_http::error::header_limit);
  return Progress::kNeedMore;
}

ResponseHeadReader::Progress ResponseHeadReader::judge() {
  head_.size = consumed_ - (completed_ ? 1 : 0);
  head_.keep_alive = parser_->keep_alive();
  head_.has_body = !parser_->is_done();
  const auto length = parser_->content_length();
  const bool chunked = parser_->chunked();
  if (chunked) {
    head_.framing = BodyFraming::kChunked;
  } else if (length) {
    head_.framing = BodyFraming::kContentLength;
    head_.content_length = *length;
  }
  const unsigned status = head_.status;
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
  head_.framing_rewritten =
      !body_allowed || !in_engines_framing_spelling(head_.fields, tally_, chunked, length);
  if (!tally_.named.empty()) mark_named_hop_by_hop(head_.fields, tally_.named);
  progress_ = Progress::kComplete;
  return progress_;
}

beast_http::response_header<> take_response_head(const ResponseHead& head) {
  beast_http::response_header<> taken;
  taken.result(head.status);
  taken.version(head.version);
  taken.reason(head.reason);
  for (const auto& field : head.fields) {
    if (field.hop_by_hop) continue;
    if (head.framing_rewritten && (field.id == beast_http::field::content_length ||
                                   field.id == beast_http::field::transfer_encoding)) {
      continue;
    }
    taken.insert(field.id, field.name, field.value);
  }
  const bool body_allowed = !(head.status < 200 || head.status == 204);
  if (head.framing_rewritten && body_allowed) {
    if (head.framing == BodyFraming::kChunked) {
      taken.set(beast_http::field::transfer_encoding, "chunked");
    } else if (head.framing == BodyFraming::kContentLength) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof(digits), head.content_length).ptr;
      taken.set(beast_http::field::content_length,
                std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
  }
  return taken;
}

}  // namespace kestro::proxy::protocols::http
