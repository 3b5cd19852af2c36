#include "kestro/proxy/protocols/http/wire_head.hpp"

#include <cstring>
#include <string_view>

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;

namespace {

// "HTTP/1.1" and the like: a version is one digit before the dot and one after it.
char* put_version(unsigned version, char* out) {
  *out++ = 'H';
  *out++ = 'T';
  *out++ = 'T';
  *out++ = 'P';
  *out++ = '/';
  *out++ = static_cast<char>('0' + version / 10);
  *out++ = '.';
  *out++ = static_cast<char>('0' + version % 10);
  return out;
}

char* put(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

std::size_t fields_wire_size(const beast_http::fields& fields) {
  // Each field is "name: value\r\n"; the empty line follows them.
  std::size_t size = 2;
  for (const auto& field : fields) size += field.name_string().size() + field.value().size() + 4;
  return size;
}

char* put_fields(const beast_http::fields& fields, char* out) {
  for (const auto& field : fields) {
    out = put(field.name_string(), out);
    *out++ = ':';
    *out++ = ' ';
    out = put(field.value(), out);
    *out++ = '\r';
    *out++ = '\n';
  }
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

}  // namespace

template <bool isRequest>
std::size_t wire_head_size(const beast_http::header<isRequest>& head) {
  if constexpr (isRequest) {
    // "<method> <target> HTTP/x.y\r\n"
    const std::size_t target = head.target().size();
    return head.method_string().size() + (target == 0 ? 0 : target + 1) + 11 +
           fields_wire_size(head);
  } else {
    // "HTTP/x.y ### <reason>\r\n"
    return 13 + head.reason().size() + 2 + fields_wire_size(head);
  }
}

template <bool isRequest>
char* put_wire_head(const beast_http::header<isRequest>& head, char* out) {
  if constexpr (isRequest) {
    out = put(head.method_string(), out);
    if (const std::string_view target = head.target(); !target.empty()) {
      *out++ = ' ';
      out = put(target, out);
    }
    *out++ = ' ';
    out = put_version(head.version(), out);
  } else {
    out = put_version(head.version(), out);
    const unsigned code = head.result_int();
    *out++ = ' ';
    *out++ = static_cast<char>('0' + code / 100);
    *out++ = static_cast<char>('0' + (code / 10) % 10);
    *out++ = static_cast<char>('0' + code % 10);
    *out++ = ' ';
    // The reason it carries, else the usual one of its code.
    out = put(head.reason(), out);
  }
  *out++ = '\r';
  *out++ = '\n';
  return put_fields(head, out);
}

template std::size_t wire_head_size(const beast_http::header<true>&);
template std::size_t wire_head_size(const beast_http::header<false>&);
template char* put_wire_head(const beast_http::header<true>&, char*);
template char* put_wire_head(const beast_http::header<false>&, char*);

}  // namespace kestro::proxy::protocols::http
