#pragma once
// A message head of the engine's own: the start line and the fields as views into bytes that stay
// where they are while the message lives, and the engine's changes to them (a field set, removed
// or added; a new target) kept in the head's own storage. The steps read and change it through
// the calls they know from a fields container; it is written to the wire in one pass.
#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestro/proxy/protocols/http/request_head.hpp"

namespace kestro::proxy::protocols::http {

struct ResponseHead;

class MessageHead {
  // A piece of text: a view of outside bytes, or a place in the head's own storage (which may
  // move as it grows, so only its offset is kept).
  struct Piece {
    const char* data = nullptr;
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct Entry {
    Piece name;
    Piece value;
    boost::beast::http::field id = boost::beast::http::field::unknown;
    bool removed = false;
    // There when record_fields() was called, whatever changed since.
    bool recorded = false;
  };
  using Entries = boost::container::small_vector<Entry, kInlineHeadFields + 4>;

 public:
  using field_id = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  // One field as the head holds it now. Its views stay valid until the head is changed.
  class Field {
   public:
    field_id name() const { return id_; }
    std::string_view name_string() const { return name_; }
    std::string_view value() const { return value_; }

   private:
    friend class MessageHead;
    Field(field_id id, std::string_view name, std::string_view value)
        : id_(id), name_(name), value_(value) {}
    field_id id_;
    std::string_view name_;
    std::string_view value_;
  };

  // Walks the fields that are there now, in the order they go on the wire.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using reference = Field;
    struct pointer {
      Field field;
      const Field* operator->() const { return &field; }
    };

    const_iterator() = default;
    Field operator*() const { return head_->field_at(index_); }
    pointer operator->() const { return pointer{head_->field_at(index_)}; }
    const_iterator& operator++() {
      index_ = head_->next_live(index_ + 1);
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }
    std::size_t index() const { return index_; }

   private:
    friend class MessageHead;
    const_iterator(const MessageHead* head, std::size_t index) : head_(head), index_(index) {}
    const MessageHead* head_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  // An empty request head: no method, no target, HTTP/1.1, no fields.
  MessageHead() = default;
  // A response head with `status`, HTTP/1.1 and no fields.
  explicit MessageHead(unsigned status) { result(status); }

  // The head the steps get for a request the reader accepted: the fields that pass on in the
  // order received, the framing written anew where the received one was not the engine's
  // spelling, and the Host replaced by an absolute-form target's authority. The views of `head`
  // that point into [from, from + size) are taken as pointing to the same place in `to`, where
  // the caller keeps a copy of those bytes for the message's life.
  void assign_request(const RequestHead& head, const char* from, std::size_t size, const char* to);
  // The same without moving any view.
  void assign_request(const RequestHead& head) { assign_request(head, nullptr, 0, nullptr); }
  // The head the steps get for a response the reader accepted: the fields that pass on in the
  // order received, then the framing written anew where the received one was not the engine's
  // spelling (none for a status that allows no body). `bytes` are those the head was read from;
  // the head keeps one copy of them, so that it outlives them.
  void assign_response(const ResponseHead& head, std::string_view bytes);
  // Empty again, as a default-constructed head; the storage grown is kept.
  void clear();

  bool is_request() const { return request_; }

  // The request line.
  verb method() const { return method_; }
  void method(verb method);
  std::string_view method_string() const { return text(method_text_); }
  // A method by its text; one that `verb` knows is recognised.
  void method_string(std::string_view text);
  std::string_view target() const { return text(target_); }
  void target(std::string_view target);

  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return version_; }
  void version(unsigned version) { version_ = version; }

  // The status line: setting a status makes the head a response's.
  unsigned result_int() const { return status_; }
  boost::beast::http::status result() const { return boost::beast::http::int_to_status(status_); }
  void result(unsigned status);
  void result(boost::beast::http::status status) { result(static_cast<unsigned>(status)); }
  // The reason phrase as received or set; for a response without one, that of its status code.
  std::string_view reason() const;
  void reason(std::string_view reason);

  const_iterator begin() const { return const_iterator(this, next_live(0)); }
  const_iterator end() const { return const_iterator(this, entries_.size()); }
  bool empty() const { return begin() == end(); }

  // The first field of that name (ASCII case ignored), or end().
  const_iterator find(field_id id) const;
  const_iterator find(std::string_view name) const;
  // The first such field's value; empty without one.
  std::string_view operator[](field_id id) const;
  std::string_view operator[](std::string_view name) const;
  // The first such field's value; none without one.
  std::optional<std::string_view> value_of(field_id id) const;
  std::size_t count(field_id id) const;
  std::size_t count(std::string_view name) const;

  // Adds a field after the last field of that name, or at the end.
  void insert(field_id id, std::string_view value);
  void insert(std::string_view name, std::string_view value);
  void insert(field_id id, std::string_view name, std::string_view value);
  // Removes every field of that name and adds one with `value` at the end.
  void set(field_id id, std::string_view value);
  void set(std::string_view name, std::string_view value);
  // Removes every field of that name; returns how many there were.
  std::size_t erase(field_id id);
  std::size_t erase(std::string_view name);
  // Removes one field; returns the one after it.
  const_iterator erase(const_iterator field);

  // The body is chunked: the last coding of the Transfer-Encoding fields is "chunked".
  bool chunked() const;
  // The value of the Content-Length field, when there is exactly one and it is a plain number.
  std::optional<std::uint64_t> content_length() const;

  // Whether the head may hold a field that belongs to one hop: a head made in place, or one whose
  // changes added such a field. A head that the reader made holds none until changed.
  bool may_hold_hop_by_hop() const { return may_hold_hop_by_hop_; }

  // The bytes the head takes on the wire: its start line, its fields and the empty line.
  std::size_t wire_size() const;
  // Writes the head as it goes on the wire, wire_size() bytes from `out`, and returns their end.
  // A request line without a target has no space for one; a response without a reason phrase
  // gets that of its status code. With `lower_case_names` every field name goes in lower case.
  char* put_wire(char* out, bool lower_case_names = false) const;

  // Calls `visit(lower_name, value)` for every field, grouped by name (ASCII case ignored) in the
  // order of each name's first field, values of one name in the order they go on the wire.
  // `lower_name` stays valid only during the call.
  template <class Visit>
  void for_each_grouped(Visit&& visit) const {
    for_each_grouped_of([](const Entry& entry) { return !entry.removed; },
                        std::forward<Visit>(visit));
  }

  // Marks the fields that are there now as the ones the message was received with, so that what
  // is reported of it stays as received while the steps change the head.
  void record_fields() {
    for (Entry& entry : entries_) entry.recorded = !entry.removed;
  }
  // As for_each_grouped, over the fields marked by the last record_fields(), removed since or not.
  template <class Visit>
  void for_each_recorded_grouped(Visit&& visit) const {
    for_each_grouped_of([](const Entry& entry) { return entry.recorded; },
                        std::forward<Visit>(visit));
  }
  // Calls `visit(name, value)` for the marked fields in the order they were received, until it
  // returns true; returns whether one did.
  template <class Visit>
  bool find_recorded(Visit&& visit) const {
    for (const Entry& entry : entries_) {
      if (entry.recorded && visit(text(entry.name), text(entry.value))) return true;
    }
    return false;
  }

 private:
  template <class Live, class Visit>
  void for_each_grouped_of(Live live, Visit&& visit) const;

  // The fields that have a slot: the engine reads them on every message.
  static constexpr std::array<field_id, 7> kSlotFields = {
      field_id::host,   field_id::content_length, field_id::transfer_encoding, field_id::connection,
      field_id::expect, field_id::content_type,   field_id::content_encoding};
  static constexpr std::uint16_t kNoSlot = 0xffff;
  static int slot_of(field_id id);

  std::string_view text(const Piece& piece) const {
    if (piece.data != nullptr) return std::string_view(piece.data, piece.size);
    return std::string_view(store_.data() + piece.at, piece.size);
  }
  Piece own(std::string_view text);
  Field field_at(std::size_t index) const {
    const Entry& entry = entries_[index];
    return Field(entry.id, text(entry.name), text(entry.value));
  }
  std::size_t next_live(std::size_t index) const {
    while (index < entries_.size() && entries_[index].removed) ++index;
    return index;
  }
  bool name_is(const Entry& entry, field_id id, std::string_view name) const;
  void add(field_id id, Piece name, Piece value, bool after_same_name);
  void remove_at(std::size_t index);
  void note_added(field_id id);
  // Takes the received `fields` in their order, but those of the hop they came over, the framing
  // fields when `framing_rewritten` and Host when `host_replaced`; `piece` gives each text's place.
  template <class Fields, class PieceOf>
  void keep_received(const Fields& fields, bool framing_rewritten, bool host_replaced,
                     PieceOf&& piece);

  bool request_ = true;
  verb method_ = verb::unknown;
  Piece method_text_;
  Piece target_;
  unsigned version_ = 11;
  unsigned status_ = 0;
  Piece reason_;
  Entries entries_;
  std::array<std::uint16_t, kSlotFields.size()> slots_ = {kNoSlot, kNoSlot, kNoSlot, kNoSlot,
                                                          kNoSlot, kNoSlot, kNoSlot};
  bool may_hold_hop_by_hop_ = true;
  // Names, values and texts the head was given rather than read.
  boost::container::small_vector<char, 128> store_;
};

namespace message_head_detail {
bool same_name(std::string_view a, std::string_view b);
}  // namespace message_head_detail

template <class Live, class Visit>
void MessageHead::for_each_grouped_of(Live live, Visit&& visit) const {
  // A head holds few fields: a name seen before is found by looking back, which costs less than
  // ordering them.
  std::array<char, 64> small;
  std::string lower;
  const std::size_t count = entries_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Entry& first = entries_[i];
    if (!live(first)) continue;
    const std::string_view name = text(first.name);
    bool seen = false;
    for (std::size_t j = 0; j < i; ++j) {
      const Entry& earlier = entries_[j];
      if (live(earlier) && earlier.id == first.id &&
          (first.id != field_id::unknown ||
           message_head_detail::same_name(text(earlier.name), name))) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    std::string_view lowered;
    if (name.size() <= small.size()) {
      for (std::size_t k = 0; k < name.size(); ++k) {
        const char c = name[k];
        small[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      lowered = std::string_view(small.data(), name.size());
    } else {
      lower.assign(name);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      lowered = lower;
    }
    visit(lowered, text(first.value));
    for (std::size_t j = i + 1; j < count; ++j) {
      const Entry& later = entries_[j];
      if (live(later) && later.id == first.id &&
          (first.id != field_id::unknown ||
           message_head_detail::same_name(text(later.name), name))) {
        visit(lowered, text(later.value));
      }
    }
  }
}

}  // namespace kestro::proxy::protocols::http
