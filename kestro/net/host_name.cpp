#include "kestro/net/host_name.hpp"

namespace kestro::net {
namespace {

bool is_label_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<std::string_view> host_name_fault(std::string_view host) {
  if (host.empty()) return "the name is empty";
  if (host.size() > kMaxHostNameLength) return "the name is longer than 253 bytes";
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return "a label is empty";
    if (label.size() > kMaxHostLabelLength) return "a label is longer than 63 bytes";
    for (const char c : label) {
      // Named apart: a wildcard is the one a signer must never be asked for.
      if (c == '*') return "a label holds a wildcard ('*')";
      if (!is_label_character(c)) {
        return "the name holds a character other than ASCII letters, digits, '-' and '.'";
      }
    }
    if (label.front() == '-' || label.back() == '-') return "a label begins or ends with '-'";
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
}

}  // namespace kestro::net
