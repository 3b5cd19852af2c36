#include "kestro/proxy/protocols/http/head_fields.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <functional>

#include "kestro/proxy/protocols/http/http_headers/hop_by_hop.hpp"
#include "kestro/proxy/protocols/http/message_io.hpp"

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;

namespace {

static_assert(kHeaderLimit == 65536, "the refusal text names the head limit");
constexpr std::string_view kHeadTooLarge = "message head exceeds 65536 bytes";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A case-blind order of names, for the names that Connection fields list.
bool name_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(ascii_lower(x)) < static_cast<unsigned char>(ascii_lower(y));
  });
}

bool is_always_hop_by_hop(beast_http::field id) {
  switch (id) {
    case beast_http::field::connection:
    case beast_http::field::keep_alive:
    case beast_http::field::proxy_authorization:
    case beast_http::field::proxy_connection:
    case beast_http::field::te:
    case beast_http::field::upgrade:
      return true;
    default:
      return false;
  }
}

void add_named(std::string_view list, FieldTally& tally) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view token = http_headers::without_optional_whitespace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (token.empty() || http_headers::is_kept_when_named(token)) continue;
    tally.named.push_back(token);
  }
}

}  // namespace

bool is_forwarded_proto(std::string_view name) {
  return name.size() == 17 && boost::beast::iequals(name, "x-forwarded-proto");
}

void keep_field(HeadFields& fields, std::string& folded, std::size_t folded_room,
                std::string_view bytes, beast_http::field id, std::string_view name,
                std::string_view value, bool judge_hop, FieldTally& tally) {
  std::string_view kept = value;
  const std::less<const char*> before;
  if (before(value.data(), bytes.data()) ||
      before(bytes.data() + bytes.size(), value.data() + value.size())) {
    // A folded value, joined in the grammar's scratch space for this call only.
    if (folded.capacity() < folded_room) folded.reserve(folded_room);
    const std::size_t at = folded.size();
    folded.append(value.data(), value.size());
    kept = std::string_view(folded).substr(at, value.size());
  }
  const std::size_t index = fields.size();
  fields.push_back(HeadField{name, kept, id, judge_hop && is_always_hop_by_hop(id)});
  switch (id) {
    case beast_http::field::transfer_encoding: {
      if (tally.transfer_encodings++ == 0) tally.first_transfer_encoding = index;
      const beast_http::opt_token_list list(kept);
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
      if (judge_hop) add_named(kept, tally);
      break;
    case beast_http::field::unknown:
      if (is_forwarded_proto(name)) ++tally.forwarded_protos;
      break;
    default:
      break;
  }
}

void mark_named_hop_by_hop(HeadFields& fields,
                           boost::container::small_vector<std::string_view, 8>& named) {
  // In a case-blind order, so that each field costs one search however long the lists are.
  std::sort(named.begin(), named.end(), name_less);
  for (auto& field : fields) {
    // A name that frames or addresses the message is never among `named`.
    if (std::binary_search(named.begin(), named.end(), field.name, name_less)) {
      field.hop_by_hop = true;
    }
  }
}

bool in_engines_framing_spelling(const HeadFields& fields, const FieldTally& tally, bool chunked,
                                 const boost::optional<std::uint64_t>& length) {
  if (chunked) {
    return tally.codings == 1 && tally.lengths == 0 &&
           tally.first_transfer_encoding != std::string_view::npos &&
           fields[tally.first_transfer_encoding].value == "chunked";
  }
  if (tally.transfer_encodings != 0) return false;
  if (!length) return tally.lengths == 0;
  if (tally.lengths != 1) return false;
  char digits[24];
  const auto digits_end = std::to_chars(digits, digits + sizeof(digits), *length).ptr;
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
