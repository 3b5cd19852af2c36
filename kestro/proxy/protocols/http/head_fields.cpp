#include "kestro/proxy/protocols/http/head_fields.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <functional>
#include <iterator>
#include <limits>

#include "kestro/proxy/protocols/http/http_headers/hop_by_hop.hpp"
#include "kestro/proxy/protocols/http/message_bounds.hpp"

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;

namespace {

static_assert(kHeaderLimit == 65536, "the refusal text names the head limit");
constexpr std::string_view kHeadTooLarge = "message head exceeds 65536 bytes";

}  // namespace

bool is_forwarded_proto(std::string_view name) {
  return name.size() == 17 && boost::beast::iequals(name, "x-forwarded-proto");
}

namespace {

// tchar: the characters of a field name.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

}  // namespace

bool is_token_char(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

namespace {

const char* trim_back(const char* it, const char* first) {
  while (it != first && (it[-1] == ' ' || it[-1] == '\t')) --it;
  return it;
}

// A decimal number of one or more digits that fits 64 bits.
bool read_decimal(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c) || value > std::numeric_limits<std::uint64_t>::max() / 10) return false;
    value *= 10;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (std::numeric_limits<std::uint64_t>::max() - value < digit) return false;
    value += digit;
  }
  out = value;
  return true;
}

// What a field says about the framing and the connection, judged before it is kept: a Connection
// value that is no list, a length that is no number or differs from one read before, a length
// beside chunked, a Transfer-Encoding after chunked or a length.
HeadFault judge_field(beast_http::field id, std::string_view value, FieldTally& tally) {
  switch (id) {
    case beast_http::field::connection:
    case beast_http::field::proxy_connection: {
      const beast_http::opt_token_list list(value);
      if (!beast_http::validate_list(list)) return HeadFault::bad_value;
      for (const auto& token : list) {
        if (boost::beast::iequals(token, "close")) {
          tally.close = true;
        } else if (boost::beast::iequals(token, "keep-alive")) {
          tally.keep_alive = true;
        }
      }
      return kNoFault;
    }
    case beast_http::field::content_length: {
      if (tally.chunked) return HeadFault::bad_content_length;
      // The elements of a list, each a number, all the same; an empty element is none.
      auto unread = 1 + std::count(value.begin(), value.end(), ',');
      const beast_http::opt_token_list list(value);
      if (list.begin() == list.end() || !beast_http::validate_list(list)) {
        return HeadFault::bad_content_length;
      }
      std::optional<std::uint64_t> length = tally.length;
      for (const auto& token : list) {
        std::uint64_t v = 0;
        if (!read_decimal(std::string_view(token.data(), token.size()), v)) {
          return HeadFault::bad_content_length;
        }
        --unread;
        if (length && *length != v) return HeadFault::multiple_content_length;
        length = v;
      }
      if (unread != 0) return HeadFault::bad_content_length;
      tally.length = length;
      return kNoFault;
    }
    case beast_http::field::transfer_encoding: {
      if (tally.chunked || tally.length) return HeadFault::bad_transfer_encoding;
      const beast_http::token_list codings(value);
      const auto chunked = std::find_if(codings.begin(), codings.end(), [](const auto& coding) {
        return boost::beast::iequals(coding, "chunked");
      });
      if (chunked != codings.end() && std::next(chunked) == codings.end()) tally.chunked = true;
      return kNoFault;
    }
    default:
      return kNoFault;
  }
}

void keep_field(HeadFields& fields, beast_http::field id, std::string_view name,
                std::string_view value, bool judge_hop, FieldTally& tally) {
  const std::size_t index = fields.size();
  fields.push_back(HeadField{name, value, id, judge_hop && http_headers::is_hop_by_hop_field(id)});
  switch (id) {
    case beast_http::field::transfer_encoding: {
      if (tally.transfer_encodings++ == 0) tally.first_transfer_encoding = index;
      const beast_http::opt_token_list list(value);
      // An element that is no token (a parameter, a stray character) leaves the list unreadable.
      if (!beast_http::validate_list(list)) tally.only_chunked = false;
      for (const auto& coding : list) {
        ++tally.codings;
        if (!boost::beast::iequals(coding, "chunked")) tally.only_chunked = false;
      }
      break;
    }
    case beast_http::field::content_length:
      if (tally.lengths++ == 0) tally.first_length = index;
      break;
    case beast_http::field::host:
      if (tally.hosts++ == 0) tally.first_host = index;
      break;
    case beast_http::field::connection:
      if (judge_hop) http_headers::add_connection_names(value, tally.named);
      break;
    case beast_http::field::unknown:
      if (is_forwarded_proto(name)) ++tally.forwarded_protos;
      break;
    default:
      break;
  }
}

// One field line at `p`: its name and its value (joined in `folded` when folded).
HeadFault read_field_line(const char*& in, const char* last, std::string_view& name,
                          std::string_view& value, std::string& folded, std::size_t folded_room) {
  const char* p = in;
  const char* first = p;
  if (p >= last) return HeadFault::need_more;
  while (*p != ':') {
    if (!kTokenChars[static_cast<unsigned char>(*p)]) return HeadFault::bad_field;
    if (++p >= last) return HeadFault::need_more;
  }
  if (p == first) return HeadFault::bad_field;
  name = std::string_view(first, static_cast<std::size_t>(p - first));
  ++p;
  const char* text_end = nullptr;
  // A line of the value: leading whitespace skipped, the text up to the CRLF without the
  // whitespace that ends it. Whether it is the value's last line shows at the byte after the CRLF.
  const auto read_line = [&]() -> HeadFault {
    for (;; ++p) {
      if (p + 1 > last) return HeadFault::need_more;
      if (*p != ' ' && *p != '\t') break;
    }
    first = p;
    if (const auto fault = read_to_line_end(p, last, text_end, HeadFault::bad_value);
        fault != kNoFault) {
      return fault;
    }
    if (p + 1 > last) return HeadFault::need_more;
    text_end = trim_back(text_end, first);
    return kNoFault;
  };
  // Empty lines before the first text are no fold of anything.
  for (;;) {
    if (const auto fault = read_line(); fault != kNoFault) return fault;
    if (*p != ' ' && *p != '\t') {
      value = std::string_view(first, static_cast<std::size_t>(text_end - first));
      in = p;
      return kNoFault;
    }
    ++p;
    if (text_end != first) break;
  }
  if (folded.capacity() < folded_room) folded.reserve(folded_room);
  const std::size_t start = folded.size();
  // The views into `folded` stay valid only while it does not grow past its capacity; the room
  // given holds every folded value of a head within the bound, so this never refuses one.
  const std::size_t room = folded.capacity() - start;
  const auto fail = [&](HeadFault fault) {
    folded.resize(start);
    return fault;
  };
  std::size_t joined = static_cast<std::size_t>(text_end - first);
  if (joined > kFoldedValueLimit || joined > room) return fail(HeadFault::header_limit);
  folded.append(first, joined);
  for (;;) {
    if (const auto fault = read_line(); fault != kNoFault) return fail(fault);
    if (first != text_end) {
      const auto size = static_cast<std::size_t>(text_end - first);
      if (joined == kFoldedValueLimit || size > kFoldedValueLimit - joined - 1 ||
          joined + 1 + size > room) {
        return fail(HeadFault::header_limit);
      }
      folded += ' ';
      folded.append(first, size);
      joined += size + 1;
    }
    if (*p != ' ' && *p != '\t') {
      value = std::string_view(folded).substr(start, joined);
      in = p;
      return kNoFault;
    }
    ++p;
  }
}

}  // namespace

HeadFault read_version(const char*& p, const char* last, unsigned& version) {
  if (p + 8 > last) return HeadFault::need_more;
  if (p[0] != 'H' || p[1] != 'T' || p[2] != 'T' || p[3] != 'P' || p[4] != '/' || !is_digit(p[5]) ||
      p[6] != '.' || !is_digit(p[7])) {
    return HeadFault::bad_version;
  }
  version = static_cast<unsigned>(10 * (p[5] - '0') + (p[7] - '0'));
  p += 8;
  return kNoFault;
}

HeadFault read_to_line_end(const char*& in, const char* last, const char*& text_end,
                           HeadFault invalid) {
  const char* p = in;
  for (;; ++p) {
    if (p >= last) return HeadFault::need_more;
    const auto c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7f) break;
  }
  if (*p != '\r') return invalid;
  if (++p >= last) return HeadFault::need_more;
  if (*p++ != '\n') return HeadFault::bad_line_ending;
  text_end = p - 2;
  in = p;
  return kNoFault;
}

HeadFault read_fields(const char*& p, const char* last, HeadFields& fields, std::string& folded,
                      std::size_t folded_room, bool judge_hop, FieldTally& tally) {
  for (;;) {
    if (p + 2 > last) return HeadFault::need_more;
    if (p[0] == '\r') {
      const bool crlf = p[1] == '\n';
      p += 2;
      return crlf ? kNoFault : HeadFault::bad_line_ending;
    }
    const char* at = p;
    std::string_view name;
    std::string_view value;
    if (const auto fault = read_field_line(at, last, name, value, folded, folded_room);
        fault != kNoFault) {
      return fault;
    }
    const auto id = beast_http::string_to_field(name);
    if (const auto fault = judge_field(id, value, tally); fault != kNoFault) return fault;
    keep_field(fields, id, name, value, judge_hop, tally);
    p = at;
  }
}

const char* find_head_end(const char* p, const char* last) {
  // Four bytes at a time: a byte that is neither CR nor LF where the LF of the end would be rules
  // out every end that holds it.
  for (;;) {
    if (last - p < 4) return nullptr;
    if (p[3] != '\n') {
      p += p[3] == '\r' ? 1 : 4;
    } else if (p[2] != '\r') {
      p += 4;
    } else if (p[1] != '\n' || p[0] != '\r') {
      p += 2;
    } else {
      return p + 4;
    }
  }
}

void mark_named_hop_by_hop(HeadFields& fields,
                           boost::container::small_vector<std::string_view, 8>& named) {
  // In a case-blind order, so that each field costs one search however long the lists are.
  std::sort(named.begin(), named.end(), boost::beast::iless{});
  for (auto& field : fields) {
    // A name that frames or addresses the message is never among `named`.
    if (std::binary_search(named.begin(), named.end(), field.name, boost::beast::iless{})) {
      field.hop_by_hop = true;
    }
  }
}

bool in_engines_framing_spelling(const HeadFields& fields, const FieldTally& tally) {
  if (tally.chunked) {
    return tally.codings == 1 && tally.lengths == 0 &&
           tally.first_transfer_encoding != std::string_view::npos &&
           fields[tally.first_transfer_encoding].value == "chunked";
  }
  if (tally.transfer_encodings != 0) return false;
  if (!tally.length) return tally.lengths == 0;
  if (tally.lengths != 1) return false;
  char digits[24];
  const auto digits_end = std::to_chars(digits, digits + sizeof(digits), *tally.length).ptr;
  return fields[tally.first_length].value ==
         std::string_view(digits, static_cast<std::size_t>(digits_end - digits));
}

std::string_view head_failure_text(beast_http::error e) {
  switch (e) {
    case beast_http::error::bad_line_ending:
      return "bad line ending";
    case beast_http::error::bad_method:
      return "bad method";
    case beast_http::error::bad_target:
      return "bad target";
    case beast_http::error::bad_version:
      return "bad version";
    case beast_http::error::bad_field:
      return "bad field";
    case beast_http::error::bad_value:
      return "bad value";
    case beast_http::error::bad_content_length:
      return "bad Content-Length";
    case beast_http::error::bad_transfer_encoding:
      return "bad Transfer-Encoding";
    case beast_http::error::bad_obs_fold:
      return "bad obs-fold";
    case beast_http::error::multiple_content_length:
      return "multiple Content-Length";
    case beast_http::error::header_limit:
    case beast_http::error::buffer_overflow:
      return kHeadTooLarge;
    case beast_http::error::body_limit:
      return "body limit exceeded";
    case beast_http::error::bad_alloc:
      return "bad alloc";
    case beast_http::error::bad_status:
      return "bad status";
    case beast_http::error::bad_reason:
      return "bad reason";
    case beast_http::error::bad_chunk:
      return "bad chunk";
    case beast_http::error::bad_chunk_extension:
      return "bad chunk extension";
    case beast_http::error::unexpected_body:
      return "unexpected body";
    case beast_http::error::stale_parser:
      return "stale parser";
    default:
      return "beast.http error";
  }
}

}  // namespace kestro::proxy::protocols::http
