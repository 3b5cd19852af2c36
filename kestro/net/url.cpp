#include "kestro/net/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "kestro/core/encoding.hpp"
#include "kestro/net/form.hpp"

namespace kestro::net {
namespace {

constexpr int kEof = -1;
constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encode sets, as predicates over one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_fragment_set(c) || c == '#' || c == '?' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

template <class Set>
void append_encoded(std::string& out, char ch, Set in_set) {
  const auto c = static_cast<unsigned char>(ch);
  if (in_set(c)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  } else {
    out.push_back(ch);
  }
}

template <class Set>
std::string encode(std::string_view text, Set in_set) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) append_encoded(out, c, in_set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(core::hex_digit_value(text[i + 1]) * 16 +
                                      core::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// --- IPv4 -----------------------------------------------------------------------------------

// One part of an IPv4 host: decimal, octal with a leading "0", hex with "0x". Values beyond 2^32
// saturate, which is enough to reject them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = core::hex_digit_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<Ipv4Address> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return Ipv4Address::from_uint(static_cast<std::uint32_t>(ipv4));
}

// --- IPv6 -----------------------------------------------------------------------------------

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address;
  auto& pieces = address.pieces;
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t at) -> int {
    return at < input.size() ? static_cast<unsigned char>(input[at]) : kEof;
  };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (c(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (c(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + core::hex_digit_value(c(p));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(c(p))) return std::nullopt;
        while (is_digit(c(p))) {
          const int number = c(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        pieces[piece_index] = static_cast<std::uint16_t>(pieces[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c(p) == ':') {
      ++p;
      if (c(p) == kEof) return std::nullopt;
    } else if (c(p) != kEof) {
      return std::nullopt;
    }
    pieces[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(pieces[piece_index], pieces[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// --- Domains --------------------------------------------------------------------------------

bool has_ace_label(std::string_view domain) {
  for (const auto label : split_dots(domain)) {
    if (label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-')
      return true;
  }
  return false;
}

// UTS #46 processing (non-transitional, no STD3 rules, no DNS length checks for ASCII input).
// Plain ASCII needs only lower-casing; anything else goes through libidn2.
core::Result<std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string result;
  if (ascii && !has_ace_label(domain)) {
    result.reserve(domain.size());
    for (const char c : domain) result.push_back(to_lower(c));
  } else {
    const std::string input(domain);
    char* output = nullptr;
    const int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return core::fail("invalid international domain name");
    result = output;
    idn2_free(output);
  }
  if (result.empty()) return core::fail("empty host");
  // libidn2 lets through what only the URL Standard forbids (a space, "/", ":", ...).
  for (const char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return core::fail("invalid international domain name");
  }
  return result;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lower;
  for (const char c : s) lower.push_back(to_lower(c));
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

// --- Addresses and hosts --------------------------------------------------------------------

Ipv4Address Ipv4Address::from_uint(std::uint32_t value) {
  return Ipv4Address{{static_cast<std::uint8_t>(value >> 24),
                      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                      static_cast<std::uint8_t>(value)}};
}

std::uint32_t Ipv4Address::to_uint() const {
  return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
         (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]};
}

std::string Ipv4Address::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(octets[i]);
  }
  return out;
}

std::array<std::uint8_t, 16> Ipv6Address::octets() const {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(pieces[i]);
  }
  return out;
}

std::string Ipv6Address::to_string() const {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1;
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && pieces[i] == 0) continue;
    ignore_zero = false;
    if (best_start == i) {
      out += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    static constexpr char kLowerHex[] = "0123456789abcdef";
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (pieces[i] >> shift) & 0xf;
      if (digit == 0 && leading && shift > 0) continue;
      leading = false;
      out.push_back(kLowerHex[digit]);
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::string_view Host::text() const {
  if (const auto* d = std::get_if<Domain>(&value_)) return d->text;
  if (const auto* o = std::get_if<Opaque>(&value_)) return o->text;
  return {};
}

Ipv4Address Host::ipv4() const {
  const auto* a = std::get_if<Ipv4Address>(&value_);
  return a ? *a : Ipv4Address{};
}

Ipv6Address Host::ipv6() const {
  const auto* a = std::get_if<Ipv6Address>(&value_);
  return a ? *a : Ipv6Address{};
}

std::string Host::serialize() const {
  switch (kind()) {
    case Kind::Ipv4:
      return ipv4().to_string();
    case Kind::Ipv6:
      return "[" + ipv6().to_string() + "]";
    default:
      return std::string(text());
  }
}

std::string Host::unbracketed() const {
  return kind() == Kind::Ipv6 ? ipv6().to_string() : serialize();
}

core::Result<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return core::fail("invalid IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return core::fail("invalid IPv6 address");
    return Host::ipv6(*address);
  }
  if (!special) {
    for (const char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
        return core::fail("invalid domain character");
    }
    if (input.empty()) return core::fail("empty host");
    return Host::opaque(encode(input, in_c0_control_set));
  }
  if (input.empty()) return core::fail("empty host");
  const std::string domain = core::utf8_lossy(percent_decode(input));
  KESTRO_ASSIGN_OR_RETURN(std::string ascii, domain_to_ascii(domain));
  if (ends_in_a_number(ascii)) {
    auto address = parse_ipv4(ascii);
    if (!address) return core::fail("invalid IPv4 address");
    return Host::ipv4(*address);
  }
  return Host::domain(std::move(ascii));
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// --- The URL parser -------------------------------------------------------------------------

class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  core::Result<Url> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? static_cast<unsigned char>(input_[i])
               : kEof;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return static_cast<std::size_t>(i) < input_.size() ? std::string_view(input_).substr(i)
                                                       : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }

  std::string input_;
  const Url* base_;
  Url url_;
};

core::Result<Url> UrlParser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::ptrdiff_t p = 0;
  const auto is_end_of_authority = [&](int c) {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  };

  for (;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url_.opaque_path_ = std::string();
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          url_.scheme_.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base_) return core::fail("relative URL without a base");
        if (base_->has_opaque_path()) {
          if (c != '#') return core::fail("relative URL with a cannot-be-a-base base");
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, b,
                           in_userinfo_set);
          }
          buffer.clear();
        } else if (is_end_of_authority(c)) {
          if (at_sign_seen && buffer.empty()) return core::fail("empty host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return core::fail("empty host");
          KESTRO_ASSIGN_OR_RETURN(auto host, parse_host(buffer, special()));
          url_.host_ = std::move(host);
          buffer.clear();
          state = State::Port;
        } else if (is_end_of_authority(c)) {
          --p;
          if (special() && buffer.empty()) return core::fail("empty host");
          if (buffer.empty()) {
            url_.host_ = Host::empty();
          } else {
            KESTRO_ASSIGN_OR_RETURN(auto host, parse_host(buffer, special()));
            url_.host_ = std::move(host);
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
          // Leading zeros are allowed; only the value counts.
          if (buffer.size() > 5 && buffer.front() == '0') buffer.erase(0, 1);
          if (buffer.size() > 5) return core::fail("invalid port number");
        } else if (is_end_of_authority(c)) {
          if (!buffer.empty()) {
            const long port = std::strtol(buffer.c_str(), nullptr, 10);
            if (port > 65535) return core::fail("invalid port number");
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return core::fail("invalid port number");
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        url_.host_ = Host::empty();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(remaining_from(p)) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0]))
              url_.path_.push_back(base_->path_[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_ = Host::empty();
            state = State::PathStart;
          } else {
            KESTRO_ASSIGN_OR_RETURN(auto host, parse_host(buffer, true));
            if (host.is_domain() && host.text() == "localhost") host = Host::empty();
            url_.host_ = std::move(host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), in_path_set);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(*url_.opaque_path_, static_cast<char>(c), in_c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          for (const char b : buffer) {
            if (special()) {
              append_encoded(*url_.query_, b, in_special_query_set);
            } else {
              append_encoded(*url_.query_, b, in_query_set);
            }
          }
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<char>(c), in_fragment_set);
        break;
    }
    if (p >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  url_.rebuild();
  return std::move(url_);
}

// --- Url ------------------------------------------------------------------------------------

core::Result<Url> Url::parse(std::string_view raw, const Url* base) {
  std::string input = core::is_valid_utf8(raw) ? std::string(raw) : core::utf8_lossy(raw);
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  const auto first =
      input.find_first_not_of(std::string_view("\0\x01\x02\x03\x04\x05\x06\x07\x08"
                                               "\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
                                               "\x11\x12\x13\x14\x15\x16\x17\x18"
                                               "\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20",
                                               33));
  if (first == std::string::npos) {
    input.clear();
  } else {
    std::size_t last = input.size();
    while (last > first && static_cast<unsigned char>(input[last - 1]) <= 0x20) --last;
    input = input.substr(first, last - first);
  }
  std::erase_if(input, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return UrlParser(std::move(input), base).run();
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::request_target() const {
  std::string out = path();
  if (out.empty()) out = "/";
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  return out;
}

bool Url::same_origin(const Url& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ &&
         port_or_known_default() == other.port_or_known_default();
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
  } else {
    std::string_view text = *query;
    if (!text.empty() && text.front() == '?') text.remove_prefix(1);
    std::string cleaned(text);
    std::erase_if(cleaned, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    query_ = is_special() ? encode(cleaned, in_special_query_set) : encode(cleaned, in_query_set);
  }
  rebuild();
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  if (!query_) query_ = std::string();
  if (!query_->empty()) query_->push_back('&');
  append_form_urlencoded(*query_, name);
  query_->push_back('=');
  append_form_urlencoded(*query_, value);
  rebuild();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
  } else {
    std::string cleaned(*fragment);
    std::erase_if(cleaned, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    fragment_ = encode(cleaned, in_fragment_set);
  }
  rebuild();
}

void Url::rebuild() {
  std::string out = scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host_->serialize();
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back with a host.
    out += "/.";
  }
  out += path();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  href_ = std::move(out);
}

}  // namespace kestro::net
