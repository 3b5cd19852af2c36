#pragma once
// What the engine's head readers (of requests and of responses) share: a field line as Beast's
// grammar hands it over, kept as views into the read bytes, and what the fields say about the
// framing and the hop, tallied as they are read.
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/proxy/protocols/http/request_head.hpp"

namespace kestro::proxy::protocols::http {

using HeadFields = boost::container::small_vector<HeadField, kInlineHeadFields>;

// What the fields of a head say about its framing, Host and hop, tallied as they are read.
struct FieldTally {
  std::size_t transfer_encodings = 0;
  std::size_t codings = 0;
  bool only_chunked = true;
  std::size_t lengths = 0;
  std::size_t hosts = 0;
  // Indexes into the fields, which may move as they grow; npos for none.
  std::size_t first_transfer_encoding = std::string_view::npos;
  std::size_t first_length = std::string_view::npos;
  std::size_t first_host = std::string_view::npos;
  // X-Forwarded-Proto fields, which may name the scheme of an origin-form request.
  std::size_t forwarded_protos = 0;
  // The names that Connection fields list, as written, but those of the fields that always pass
  // on (Host and the framing).
  boost::container::small_vector<std::string_view, 8> named;
};

// Keeps the field that Beast's grammar read from `bytes` (the buffer it reads in place): its name
// and value as views, but a folded value (which the grammar joins in scratch space of its own)
// copied into `folded`. At the first folded value `folded` is given a capacity of at least
// `folded_room`, which must hold every folded value of the head, so that the views into it stay
// valid. `judge_hop`: the field's hop-by-hop flag is set and the names its Connection fields list
// are tallied (false for a CONNECT request, whose fields are the proxy's own to read).
void keep_field(HeadFields& fields, std::string& folded, std::size_t folded_room,
                std::string_view bytes, boost::beast::http::field id, std::string_view name,
                std::string_view value, bool judge_hop, FieldTally& tally);

// X-Forwarded-Proto, which Beast does not know by name.
bool is_forwarded_proto(std::string_view name);

// Marks the fields named by the head's Connection fields (as written in them; `named` is put in
// order).
void mark_named_hop_by_hop(HeadFields& fields,
                           boost::container::small_vector<std::string_view, 8>& named);

// Whether `fields` frame their body as the engine writes framing: one Content-Length with the plain
// length, one "Transfer-Encoding: chunked", or neither field. `chunked` and `length` are the
// grammar's reading of them.
bool in_engines_framing_spelling(const HeadFields& fields, const FieldTally& tally, bool chunked,
                                 const boost::optional<std::uint64_t>& length);

// The text a head refused by the grammar (or over the head bound) is logged with.
std::string_view head_failure_text(boost::beast::http::error e);

}  // namespace kestro::proxy::protocols::http
