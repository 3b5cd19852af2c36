#pragma once
// What the engine's head readers (of requests and of responses) share: the field-line grammar,
// fields kept as views into the read bytes, and what the fields say about the framing and the hop,
// tallied as they are read. Faults are told with Beast's error values, which the logs and the
// callers of both readers already know.
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/proxy/protocols/http/request_head.hpp"

namespace kestro::proxy::protocols::http {

using HeadFields = boost::container::small_vector<HeadField, kInlineHeadFields>;

// A fault found in a head, or kNoFault; error::need_more when the bytes end before what is read.
using HeadFault = boost::beast::http::error;
inline constexpr HeadFault kNoFault = static_cast<HeadFault>(0);

// The longest value folded over several lines that a head may hold, once joined.
inline constexpr std::size_t kFoldedValueLimit = 4096;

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
  // The framing as the grammar reads it: the last Transfer-Encoding coding is "chunked" (and no
  // length came before it), or the length that every Content-Length element states.
  bool chunked = false;
  std::optional<std::uint64_t> length;
  // "close" or "keep-alive" among the Connection or Proxy-Connection elements.
  bool close = false;
  bool keep_alive = false;
};

// A character of a token (tchar): a field name, a method.
bool is_token_char(char c);

// The version of a status or request line at `p` ("HTTP/" digit "." digit) as 10 * major + minor;
// `p` moves past it.
HeadFault read_version(const char*& p, const char* last, unsigned& version);

// The text from `p` to the end of its line, which must be CRLF: `text_end` is where the CRLF
// begins and `p` moves past it. error::bad_line_ending for a CR before anything but LF, and
// `invalid` for a control character (other than HTAB) before the CR.
HeadFault read_to_line_end(const char*& p, const char* last, const char*& text_end,
                           HeadFault invalid);

// Reads the field lines at `p` and the empty line that ends them, keeping each field (see
// keep_field) after judging its framing and Connection values. `p` moves past every line read
// whole: on error::need_more it is at the start of the line that is not whole yet (a field line
// is whole once the byte after it shows it is not folded), on another fault at the field that
// holds it (past the empty line for a bad one). Values folded over several lines are joined in
// `folded`, which is given a capacity of at least `folded_room` at the first one: it must hold
// every folded value of the head, so that the views into it stay valid.
HeadFault read_fields(const char*& p, const char* last, HeadFields& fields, std::string& folded,
                      std::size_t folded_room, bool judge_hop, FieldTally& tally);

// Where the first CRLF CRLF in [p, last) ends, or null.
const char* find_head_end(const char* p, const char* last);

// X-Forwarded-Proto, which Beast does not know by name.
bool is_forwarded_proto(std::string_view name);

// Marks the fields named by the head's Connection fields (as written in them; `named` is put in
// order).
void mark_named_hop_by_hop(HeadFields& fields,
                           boost::container::small_vector<std::string_view, 8>& named);

// Whether `fields` frame their body as the engine writes framing: one Content-Length with the plain
// length, one "Transfer-Encoding: chunked", or neither field, as `tally` read them.
bool in_engines_framing_spelling(const HeadFields& fields, const FieldTally& tally);

// The text a refused head (or one over the head bound) is logged with.
std::string_view head_failure_text(boost::beast::http::error e);

}  // namespace kestro::proxy::protocols::http
