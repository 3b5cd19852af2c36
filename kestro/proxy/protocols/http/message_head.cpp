#include "kestro/proxy/protocols/http/message_head.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <functional>

#include "kestro/proxy/protocols/http/head_fields.hpp"
#include "kestro/proxy/protocols/http/http_headers/hop_by_hop.hpp"
#include "kestro/proxy/protocols/http/response_head.hpp"

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;

namespace message_head_detail {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && boost::beast::iequals(a, b);
}

}  // namespace message_head_detail

namespace {

using message_head_detail::same_name;

char* put(std::string_view text, char* out) {
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* put_lower(std::string_view text, char* out) {
  for (const char c : text) *out++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// "HTTP/1.1" and the like: a version is one digit before the dot and one after it.
char* put_version(unsigned version, char* out) {
  std::memcpy(out, "HTTP/", 5);
  out += 5;
  *out++ = static_cast<char>('0' + version / 10);
  *out++ = '.';
  *out++ = static_cast<char>('0' + version % 10);
  return out;
}

template <class Store>
void make_room(Store& store_, std::size_t extra, std::string_view& a, std::string_view& b) {
  // Views of the storage are kept as offsets across its growth, so that owning `a` cannot move
  // the bytes `b` still points to.
  const std::less<const char*> before;
  const char* base = store_.data();
  const std::size_t size = store_.size();
  const auto offset_of = [&](std::string_view text) -> std::ptrdiff_t {
    if (text.empty() || before(text.data(), base) || !before(text.data(), base + size)) return -1;
    return text.data() - base;
  };
  const std::ptrdiff_t at_a = offset_of(a);
  const std::ptrdiff_t at_b = offset_of(b);
  store_.reserve(size + extra);
  if (at_a >= 0) a = std::string_view(store_.data() + at_a, a.size());
  if (at_b >= 0) b = std::string_view(store_.data() + at_b, b.size());
}

// The framing the engine writes in place of a received one that was not its own spelling.
void put_framing(MessageHead& message, BodyFraming framing, std::uint64_t content_length) {
  if (framing == BodyFraming::kChunked) {
    message.set(MessageHead::field_id::transfer_encoding, "chunked");
  } else if (framing == BodyFraming::kContentLength) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), content_length).ptr;
    message.set(MessageHead::field_id::content_length,
                std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
}

}  // namespace

int MessageHead::slot_of(field_id id) {
  for (std::size_t i = 0; i < kSlotFields.size(); ++i) {
    if (kSlotFields[i] == id) return static_cast<int>(i);
  }
  return -1;
}

MessageHead::Piece MessageHead::own(std::string_view text) {
  Piece piece;
  piece.size = static_cast<std::uint32_t>(text.size());
  const std::size_t at = store_.size();
  piece.at = static_cast<std::uint32_t>(at);
  if (text.empty()) return piece;
  const std::less<const char*> before;
  const char* base = store_.data();
  if (!before(text.data(), base) && before(text.data(), base + store_.size())) {
    // A view of the head's own storage, which the growth below may move.
    const std::size_t from = static_cast<std::size_t>(text.data() - base);
    store_.resize(at + text.size());
    std::memcpy(store_.data() + at, store_.data() + from, text.size());
  } else {
    store_.insert(store_.end(), text.begin(), text.end());
  }
  return piece;
}

void MessageHead::clear() {
  request_ = true;
  method_ = verb::unknown;
  method_text_ = {};
  target_ = {};
  version_ = 11;
  status_ = 0;
  reason_ = {};
  entries_.clear();
  slots_.fill(kNoSlot);
  may_hold_hop_by_hop_ = true;
  store_.clear();
}

template <class Fields, class PieceOf>
void MessageHead::keep_received(const Fields& fields, bool framing_rewritten, bool host_replaced,
                                PieceOf&& piece) {
  entries_.reserve(fields.size() + 2);
  for (const auto& field : fields) {
    if (field.hop_by_hop) continue;
    if (framing_rewritten &&
        (field.id == field_id::content_length || field.id == field_id::transfer_encoding)) {
      continue;
    }
    if (host_replaced && field.id == field_id::host) continue;
    if (const int slot = slot_of(field.id); slot >= 0 && slots_[slot] == kNoSlot) {
      slots_[slot] = static_cast<std::uint16_t>(entries_.size());
    }
    entries_.push_back(Entry{piece(field.name), piece(field.value), field.id, false});
  }
}

void MessageHead::assign_request(const RequestHead& head, const char* from, std::size_t size,
                                 const char* to) {
  clear();
  const std::less<const char*> before;
  const auto piece = [&](std::string_view text) {
    Piece p;
    p.size = static_cast<std::uint32_t>(text.size());
    p.data = text.data();
    if (from != nullptr && !before(text.data(), from) &&
        !before(from + size, text.data() + text.size())) {
      p.data = to + (text.data() - from);
    }
    // An empty view still points somewhere: an owned piece is told by its null pointer.
    if (p.data == nullptr) p.data = "";
    return p;
  };
  method_ = head.method;
  method_text_ = piece(head.method_text);
  target_ = piece(head.target);
  version_ = head.version;
  // A CONNECT's fields are the proxy's own to read: the reader marks none of them.
  may_hold_hop_by_hop_ = head.method == verb::connect;
  keep_received(head.fields, head.framing_rewritten, head.host_replaced, piece);
  if (head.framing_rewritten) {
    put_framing(*this, head.framing, head.content_length);
  }
  if (head.host_replaced && head.host) set(field_id::host, *head.host);
}

void MessageHead::method(verb method) {
  method_ = method;
  const auto text = beast_http::to_string(method);
  method_text_ =
      Piece{text.data() == nullptr ? "" : text.data(), 0, static_cast<std::uint32_t>(text.size())};
}

void MessageHead::method_string(std::string_view text) {
  const verb known = beast_http::string_to_verb(text);
  if (known != verb::unknown) return method(known);
  method_ = verb::unknown;
  method_text_ = own(text);
}

void MessageHead::target(std::string_view target) { target_ = own(target); }

void MessageHead::result(unsigned status) {
  request_ = false;
  status_ = status;
}

void MessageHead::reason(std::string_view reason) { reason_ = own(reason); }

std::string_view MessageHead::reason() const {
  if (reason_.size > 0 || request_) return text(reason_);
  const auto usual = beast_http::obsolete_reason(beast_http::int_to_status(status_));
  return std::string_view(usual.data(), usual.size());
}

void MessageHead::assign_response(const ResponseHead& head, std::string_view bytes) {
  clear();
  request_ = false;
  status_ = head.status;
  version_ = head.version;
  // Every view into `bytes` becomes a place in the head's own copy of them; the few that point
  // elsewhere (a folded value joined by the reader) are copied after them.
  store_.reserve(bytes.size() + 64);
  store_.assign(bytes.begin(), bytes.end());
  const std::less<const char*> before;
  const auto piece = [&](std::string_view text) {
    if (!before(text.data(), bytes.data()) &&
        !before(bytes.data() + bytes.size(), text.data() + text.size())) {
      return Piece{nullptr, static_cast<std::uint32_t>(text.data() - bytes.data()),
                   static_cast<std::uint32_t>(text.size())};
    }
    return own(text);
  };
  reason_ = piece(head.reason);
  may_hold_hop_by_hop_ = false;
  const bool body_allowed = !(head.status < 200 || head.status == 204);
  keep_received(head.fields, head.framing_rewritten, false, piece);
  if (head.framing_rewritten && body_allowed) {
    put_framing(*this, head.framing, head.content_length);
  }
}

bool MessageHead::name_is(const Entry& entry, field_id id, std::string_view name) const {
  if (id != field_id::unknown) return entry.id == id;
  return entry.id == field_id::unknown && same_name(text(entry.name), name);
}

MessageHead::const_iterator MessageHead::find(field_id id) const {
  if (id == field_id::unknown) return end();
  if (const int slot = slot_of(id); slot >= 0) {
    const std::uint16_t at = slots_[slot];
    return at == kNoSlot ? end() : const_iterator(this, at);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].removed && entries_[i].id == id) return const_iterator(this, i);
  }
  return end();
}

MessageHead::const_iterator MessageHead::find(std::string_view name) const {
  const field_id id = beast_http::string_to_field(name);
  if (id != field_id::unknown) return find(id);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].removed && name_is(entries_[i], id, name)) return const_iterator(this, i);
  }
  return end();
}

std::string_view MessageHead::operator[](field_id id) const {
  const auto it = find(id);
  return it == end() ? std::string_view() : text(entries_[it.index()].value);
}

std::string_view MessageHead::operator[](std::string_view name) const {
  const auto it = find(name);
  return it == end() ? std::string_view() : text(entries_[it.index()].value);
}

std::optional<std::string_view> MessageHead::value_of(field_id id) const {
  const auto it = find(id);
  if (it == end()) return std::nullopt;
  return text(entries_[it.index()].value);
}

std::size_t MessageHead::count(field_id id) const {
  if (id == field_id::unknown) return 0;
  std::size_t n = 0;
  for (const auto& entry : entries_) n += !entry.removed && entry.id == id;
  return n;
}

std::size_t MessageHead::count(std::string_view name) const {
  const field_id id = beast_http::string_to_field(name);
  std::size_t n = 0;
  for (const auto& entry : entries_) n += !entry.removed && name_is(entry, id, name);
  return n;
}

void MessageHead::note_added(field_id id) {
  if (http_headers::is_hop_by_hop_field(id)) may_hold_hop_by_hop_ = true;
}

void MessageHead::add(field_id id, Piece name, Piece value, bool after_same_name) {
  std::size_t at = entries_.size();
  if (after_same_name) {
    const std::string_view name_text = text(name);
    for (std::size_t i = entries_.size(); i > 0; --i) {
      if (!entries_[i - 1].removed && name_is(entries_[i - 1], id, name_text)) {
        at = i;
        break;
      }
    }
  }
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), Entry{name, value, id});
  for (auto& slot : slots_) {
    if (slot != kNoSlot && slot >= at) ++slot;
  }
  if (const int slot = slot_of(id); slot >= 0 && (slots_[slot] == kNoSlot || at < slots_[slot])) {
    slots_[slot] = static_cast<std::uint16_t>(at);
  }
  note_added(id);
}

void MessageHead::remove_at(std::size_t index) {
  Entry& entry = entries_[index];
  entry.removed = true;
  const int slot = slot_of(entry.id);
  if (slot < 0 || slots_[slot] != index) return;
  slots_[slot] = kNoSlot;
  for (std::size_t i = index + 1; i < entries_.size(); ++i) {
    if (!entries_[i].removed && entries_[i].id == entry.id) {
      slots_[slot] = static_cast<std::uint16_t>(i);
      break;
    }
  }
}

void MessageHead::insert(field_id id, std::string_view value) {
  const Piece value_piece = own(value);
  const auto name = beast_http::to_string(id);
  add(id, Piece{name.data(), 0, static_cast<std::uint32_t>(name.size())}, value_piece, true);
}

void MessageHead::insert(std::string_view name, std::string_view value) {
  insert(beast_http::string_to_field(name), name, value);
}

void MessageHead::insert(field_id id, std::string_view name, std::string_view value) {
  make_room(store_, name.size() + value.size(), name, value);
  // Known names are kept as the caller wrote them, as received ones are.
  const Piece name_piece = own(name);
  const Piece value_piece = own(value);
  add(id, name_piece, value_piece, true);
}

void MessageHead::set(field_id id, std::string_view value) {
  const Piece value_piece = own(value);
  erase(id);
  const auto name = beast_http::to_string(id);
  add(id, Piece{name.data(), 0, static_cast<std::uint32_t>(name.size())}, value_piece, false);
}

void MessageHead::set(std::string_view name, std::string_view value) {
  const field_id id = beast_http::string_to_field(name);
  make_room(store_, name.size() + value.size(), name, value);
  const Piece name_piece = own(name);
  const Piece value_piece = own(value);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].removed && name_is(entries_[i], id, text(name_piece))) remove_at(i);
  }
  add(id, name_piece, value_piece, false);
}

std::size_t MessageHead::erase(field_id id) {
  if (id == field_id::unknown) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].removed && entries_[i].id == id) {
      remove_at(i);
      ++n;
    }
  }
  return n;
}

std::size_t MessageHead::erase(std::string_view name) {
  const field_id id = beast_http::string_to_field(name);
  std::size_t n = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].removed && name_is(entries_[i], id, name)) {
      remove_at(i);
      ++n;
    }
  }
  return n;
}

MessageHead::const_iterator MessageHead::erase(const_iterator field) {
  remove_at(field.index());
  return const_iterator(this, next_live(field.index() + 1));
}

bool MessageHead::chunked() const {
  const auto it = find(field_id::transfer_encoding);
  if (it == end()) return false;
  const beast_http::token_list codings(text(entries_[it.index()].value));
  std::string_view last;
  for (const auto& coding : codings) last = std::string_view(coding.data(), coding.size());
  return boost::beast::iequals(last, "chunked");
}

std::optional<std::uint64_t> MessageHead::content_length() const {
  const auto it = find(field_id::content_length);
  if (it == end()) return std::nullopt;
  const std::string_view value = text(entries_[it.index()].value);
  std::uint64_t length = 0;
  const auto [end_of, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end_of != value.data() + value.size() || value.empty()) {
    return std::nullopt;
  }
  if (count(field_id::content_length) != 1) return std::nullopt;
  return length;
}

std::size_t MessageHead::wire_size() const {
  std::size_t size = 0;
  if (request_) {
    // "<method> <target> HTTP/x.y\r\n"
    const std::size_t target = target_.size;
    size = method_text_.size + (target == 0 ? 0 : target + 1) + 11;
  } else {
    // "HTTP/x.y ### <reason>\r\n"
    const std::size_t reason =
        reason_.size > 0 ? reason_.size
                         : beast_http::obsolete_reason(beast_http::int_to_status(status_)).size();
    size = 13 + reason + 2;
  }
  // Each field is "name: value\r\n"; the empty line follows them.
  size += 2;
  for (const auto& entry : entries_) {
    if (!entry.removed) size += entry.name.size + entry.value.size + 4;
  }
  return size;
}

char* MessageHead::put_wire(char* out, bool lower_case_names) const {
  if (request_) {
    out = put(method_string(), out);
    if (const std::string_view target = this->target(); !target.empty()) {
      *out++ = ' ';
      out = put(target, out);
    }
    *out++ = ' ';
    out = put_version(version_, out);
  } else {
    out = put_version(version_, out);
    const unsigned code = status_;
    *out++ = ' ';
    *out++ = static_cast<char>('0' + code / 100 % 10);
    *out++ = static_cast<char>('0' + (code / 10) % 10);
    *out++ = static_cast<char>('0' + code % 10);
    *out++ = ' ';
    if (reason_.size > 0) {
      out = put(reason(), out);
    } else {
      const auto usual = beast_http::obsolete_reason(beast_http::int_to_status(status_));
      out = put(std::string_view(usual.data(), usual.size()), out);
    }
  }
  *out++ = '\r';
  *out++ = '\n';
  for (const auto& entry : entries_) {
    if (entry.removed) continue;
    out = lower_case_names ? put_lower(text(entry.name), out) : put(text(entry.name), out);
    *out++ = ':';
    *out++ = ' ';
    out = put(text(entry.value), out);
    *out++ = '\r';
    *out++ = '\n';
  }
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

}  // namespace kestro::proxy::protocols::http
