#include "kestro/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "kestro/core/encoding.hpp"

namespace kestro::json {

namespace {

constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Error Reader::error_at(std::size_t offset, std::string problem) const {
  // The position counts the offending byte itself; at the end of the text, the bytes read.
  const std::size_t end = std::min(offset + 1, text_.size());
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(std::move(problem), line, column);
}

Error Reader::located(Error e) const {
  if (e.has_position()) {
    return e;
  }
  return error(e.problem());
}

Kind Reader::peek() {
  skip_ws();
  if (at_end()) {
    return Kind::kEnd;
  }
  switch (text_[pos_]) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    case '-':
      return Kind::kNumber;
    default:
      return is_digit(text_[pos_]) ? Kind::kNumber : Kind::kInvalid;
  }
}

Result<void> Reader::finish() {
  skip_ws();
  if (!at_end()) {
    return core::unexpected(error("trailing characters"));
  }
  return {};
}

Result<void> Reader::enter() {
  if (depth_ >= kMaxOpenLevels) {
    return core::unexpected(error("recursion limit exceeded"));
  }
  ++depth_;
  return {};
}

Result<void> Reader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) {
      return core::unexpected(error("EOF while parsing a value"));
    }
    if (text_[pos_] != expected) {
      return core::unexpected(error("expected ident"));
    }
    ++pos_;
  }
  return {};
}

Result<bool> Reader::read_null_if_next() {
  if (peek() != Kind::kNull) {
    return false;
  }
  ++pos_;
  if (auto r = parse_ident("ull"); !r) {
    return core::unexpected(std::move(r).error());
  }
  return true;
}

// ---- strings ----

Result<std::uint16_t> Reader::parse_hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return core::unexpected(error("EOF while parsing a string"));
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = core::hex_digit_value(text_[pos_]);
    if (v < 0) {
      return core::unexpected(error("invalid escape"));
    }
    n = static_cast<std::uint16_t>(n * 16 + v);
    ++pos_;
  }
  return n;
}

Result<void> Reader::parse_escape(std::string& out) {
  // pos_ is just past the backslash.
  if (at_end()) {
    return core::unexpected(error("EOF while parsing a string"));
  }
  const char c = text_[pos_];
  switch (c) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case '/':
      out += '/';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      ++pos_;
      auto n1 = parse_hex4();
      if (!n1) {
        return core::unexpected(std::move(n1).error());
      }
      char32_t cp = *n1;
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return core::unexpected(error_at(pos_ - 1, "lone leading surrogate in hex escape"));
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (at_end()) {
          return core::unexpected(error("EOF while parsing a string"));
        }
        if (text_[pos_] != '\\') {
          return core::unexpected(error("unexpected end of hex escape"));
        }
        ++pos_;
        if (at_end()) {
          return core::unexpected(error("EOF while parsing a string"));
        }
        if (text_[pos_] != 'u') {
          return core::unexpected(error("unexpected end of hex escape"));
        }
        ++pos_;
        auto n2 = parse_hex4();
        if (!n2) {
          return core::unexpected(std::move(n2).error());
        }
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
          return core::unexpected(error_at(pos_ - 1, "lone leading surrogate in hex escape"));
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
      }
      core::append_utf8(out, cp);
      return {};
    }
    default:
      return core::unexpected(error("invalid escape"));
  }
  ++pos_;
  return {};
}

Result<std::string_view> Reader::parse_string_view(std::string& scratch) {
  // pos_ is at the opening quote.
  ++pos_;
  const std::size_t start = pos_;
  bool escaped = false;
  bool high = false;
  std::size_t segment = start;
  const char* data = text_.data();
  const std::size_t size = text_.size();
  for (;;) {
    while (pos_ < size) {
      const auto u = static_cast<unsigned char>(data[pos_]);
      if (u == '"' || u == '\\' || u < 0x20) {
        break;
      }
      high |= u >= 0x80;
      ++pos_;
    }
    if (pos_ >= size) {
      return core::unexpected(error("EOF while parsing a string"));
    }
    const char c = data[pos_];
    if (c == '"') {
      break;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch.clear();
        escaped = true;
      }
      scratch.append(data + segment, pos_ - segment);
      ++pos_;
      if (auto r = parse_escape(scratch); !r) {
        return core::unexpected(std::move(r).error());
      }
      segment = pos_;
      continue;
    }
    return core::unexpected(error(std::string(kControlCharacter)));
  }
  const std::size_t close = pos_;
  ++pos_;
  if (high && !core::is_valid_utf8(std::string_view(data + start, close - start))) {
    return core::unexpected(error_at(close, "invalid unicode code point"));
  }
  if (!escaped) {
    return std::string_view(data + start, close - start);
  }
  scratch.append(data + segment, close - segment);
  return std::string_view(scratch);
}

Result<void> Reader::parse_string(std::string& out) {
  auto view = parse_string_view(key_scratch_);
  if (!view) {
    return core::unexpected(std::move(view).error());
  }
  out.assign(view->data(), view->size());
  return {};
}

Result<std::string> Reader::read_string(std::string_view expected) {
  if (peek() != Kind::kString) {
    return core::unexpected(invalid_type_here(expected));
  }
  std::string out;
  if (auto r = parse_string(out); !r) {
    return core::unexpected(std::move(r).error());
  }
  return out;
}

Result<bool> Reader::read_bool(std::string_view expected) {
  if (peek() != Kind::kBool) {
    return core::unexpected(invalid_type_here(expected));
  }
  const bool value = text_[pos_] == 't';
  ++pos_;
  if (auto r = parse_ident(value ? "rue" : "alse"); !r) {
    return core::unexpected(std::move(r).error());
  }
  return value;
}

// ---- numbers ----

Result<void> Reader::scan_number() {
  if (text_[pos_] == '-') {
    ++pos_;
  }
  if (at_end()) {
    return core::unexpected(error("EOF while parsing a value"));
  }
  const char first = text_[pos_];
  if (first == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) {
      return core::unexpected(error("invalid number"));
    }
  } else if (is_digit(first)) {
    while (!at_end() && is_digit(text_[pos_])) {
      ++pos_;
    }
  } else {
    return core::unexpected(error("invalid number"));
  }
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    if (at_end()) {
      return core::unexpected(error("EOF while parsing a value"));
    }
    if (!is_digit(text_[pos_])) {
      return core::unexpected(error("invalid number"));
    }
    while (!at_end() && is_digit(text_[pos_])) {
      ++pos_;
    }
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      ++pos_;
    }
    if (at_end() || !is_digit(text_[pos_])) {
      return core::unexpected(error("invalid number"));
    }
    while (!at_end() && is_digit(text_[pos_])) {
      ++pos_;
    }
  }
  return {};
}

Result<Reader::Number> Reader::parse_number() {
  const std::size_t start = pos_;
  if (auto r = scan_number(); !r) {
    return core::unexpected(std::move(r).error());
  }
  const std::string_view digits = text_.substr(start, pos_ - start);
  const bool negative = digits.front() == '-';
  const bool integral = digits.find_first_of(".eE") == std::string_view::npos;
  Number n{};
  if (integral) {
    const std::string_view magnitude = negative ? digits.substr(1) : digits;
    std::uint64_t u = 0;
    const auto res = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
    if (res.ec == std::errc()) {
      if (!negative) {
        n.type = Number::Type::kUnsigned;
        n.u = u;
        return n;
      }
      // "-0" is a floating-point zero, as an integer reader would see it.
      if (u != 0 && u <= std::uint64_t{1} << 63) {
        n.type = Number::Type::kSigned;
        n.i = u == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(u);
        return n;
      }
    }
    // Integers beyond 64 bits are read as floating-point numbers.
  }
  n.type = Number::Type::kFloat;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of range. Tell them apart by the decimal
    // magnitude: the position of the first significant digit plus the exponent.
    // The exponent is clamped far beyond any digit count a text can have, so the sums below
    // cannot overflow and a clamped exponent still decides the sign of the magnitude.
    constexpr long long kExponentBound = 1LL << 60;
    long long exponent = 0;
    const auto e = digits.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view exp = digits.substr(e + 1);
      if (!exp.empty() && exp.front() == '+') {
        exp.remove_prefix(1);
      }
      long long parsed = 0;
      const auto er = std::from_chars(exp.data(), exp.data() + exp.size(), parsed);
      if (er.ec != std::errc()) {
        parsed = exp.front() == '-' ? -kExponentBound : kExponentBound;
      }
      exponent = std::clamp(parsed, -kExponentBound, kExponentBound);
    }
    // Decimal exponent of the first significant digit.
    const std::string_view mantissa = digits.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    const auto dot = mantissa.find('.');
    const std::string_view int_part = mantissa.substr(0, dot);
    const auto first_int = int_part.find_first_not_of('0');
    long long magnitude = exponent;
    if (first_int != std::string_view::npos) {
      magnitude += static_cast<long long>(int_part.size() - first_int) - 1;
    } else if (dot != std::string_view::npos) {
      const std::string_view frac = mantissa.substr(dot + 1);
      const auto first_frac = frac.find_first_not_of('0');
      magnitude -=
          static_cast<long long>(first_frac == std::string_view::npos ? frac.size() : first_frac) +
          1;
    }
    if (magnitude > 0) {
      return core::unexpected(error_at(pos_ - 1, "number out of range"));
    }
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

std::string Reader::describe(const Number& n) {
  switch (n.type) {
    case Number::Type::kUnsigned:
      return describe_unsigned(n.u);
    case Number::Type::kSigned:
      return describe_signed(n.i);
    case Number::Type::kFloat:
      break;
  }
  return describe_float(n.f);
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (peek() != Kind::kNumber) {
    return core::unexpected(invalid_type_here(expected));
  }
  const std::size_t start = pos_;
  auto n = parse_number();
  if (!n) {
    return core::unexpected(std::move(n).error());
  }
  switch (n->type) {
    case Number::Type::kUnsigned:
      if (n->u > max) {
        return core::unexpected(error_at(start, invalid_value(describe(*n), expected)));
      }
      return n->u;
    case Number::Type::kSigned:
      return core::unexpected(error_at(start, invalid_value(describe(*n), expected)));
    case Number::Type::kFloat:
      break;
  }
  return core::unexpected(error_at(start, invalid_type(describe(*n), expected)));
}

Result<std::int64_t> Reader::read_signed(std::int64_t min, std::int64_t max,
                                         std::string_view expected) {
  if (peek() != Kind::kNumber) {
    return core::unexpected(invalid_type_here(expected));
  }
  const std::size_t start = pos_;
  auto n = parse_number();
  if (!n) {
    return core::unexpected(std::move(n).error());
  }
  switch (n->type) {
    case Number::Type::kUnsigned:
      if (max < 0 || n->u > static_cast<std::uint64_t>(max)) {
        return core::unexpected(error_at(start, invalid_value(describe(*n), expected)));
      }
      return static_cast<std::int64_t>(n->u);
    case Number::Type::kSigned:
      if (n->i < min || n->i > max) {
        return core::unexpected(error_at(start, invalid_value(describe(*n), expected)));
      }
      return n->i;
    case Number::Type::kFloat:
      break;
  }
  return core::unexpected(error_at(start, invalid_type(describe(*n), expected)));
}

// ---- found values ----

Error Reader::invalid_type_here(std::string_view expected) {
  const Kind kind = peek();
  const std::size_t start = pos_;
  std::string found;
  switch (kind) {
    case Kind::kNull: {
      ++pos_;
      if (auto r = parse_ident("ull"); !r) {
        return std::move(r).error();
      }
      found = "null";
      break;
    }
    case Kind::kBool: {
      auto b = read_bool();
      if (!b) {
        return std::move(b).error();
      }
      found = describe_bool(*b);
      break;
    }
    case Kind::kNumber: {
      auto n = parse_number();
      if (!n) {
        return std::move(n).error();
      }
      found = describe(*n);
      break;
    }
    case Kind::kString: {
      auto s = parse_string_view(key_scratch_);
      if (!s) {
        return std::move(s).error();
      }
      found = describe_string(*s);
      break;
    }
    case Kind::kArray:
      found = "sequence";
      break;
    case Kind::kObject:
      found = "map";
      break;
    case Kind::kEnd:
      return error("EOF while parsing a value");
    case Kind::kInvalid:
      return error("expected value");
  }
  return error_at(start, invalid_type(found, expected));
}

// ---- objects and arrays ----

Result<std::optional<Reader::Key>> Reader::next_key(bool& first) {
  skip_ws();
  if (at_end()) {
    return core::unexpected(error("EOF while parsing an object"));
  }
  char c = text_[pos_];
  if (c == '}') {
    return std::optional<Key>();
  }
  if (first) {
    first = false;
  } else {
    if (c != ',') {
      return core::unexpected(error("expected `,` or `}`"));
    }
    ++pos_;
    skip_ws();
    if (at_end()) {
      return core::unexpected(error("EOF while parsing a value"));
    }
    c = text_[pos_];
    if (c == '}') {
      return core::unexpected(error("trailing comma"));
    }
  }
  if (c != '"') {
    return core::unexpected(error("key must be a string"));
  }
  const std::size_t start = pos_;
  auto text = parse_string_view(key_scratch_);
  if (!text) {
    return core::unexpected(std::move(text).error());
  }
  return std::optional<Key>(Key{*text, start});
}

Result<void> Reader::expect_colon() {
  skip_ws();
  if (at_end()) {
    return core::unexpected(error("EOF while parsing an object"));
  }
  if (text_[pos_] != ':') {
    return core::unexpected(error("expected `:`"));
  }
  ++pos_;
  return {};
}

Result<bool> Reader::next_element(bool& first) {
  skip_ws();
  if (at_end()) {
    return core::unexpected(error("EOF while parsing a list"));
  }
  char c = text_[pos_];
  if (c == ']') {
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') {
    return core::unexpected(error("expected `,` or `]`"));
  }
  ++pos_;
  skip_ws();
  if (at_end()) {
    return core::unexpected(error("EOF while parsing a value"));
  }
  c = text_[pos_];
  if (c == ']') {
    return core::unexpected(error("trailing comma"));
  }
  return true;
}

Result<void> Reader::end_record_array() {
  skip_ws();
  if (at_end()) {
    return core::unexpected(error("EOF while parsing a list"));
  }
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && text_[pos_] == ']') {
      return core::unexpected(error("trailing comma"));
    }
  }
  return core::unexpected(error("trailing characters"));
}

Result<void> Reader::skip_value() {
  switch (peek()) {
    case Kind::kNull:
      ++pos_;
      return parse_ident("ull");
    case Kind::kBool:
      if (text_[pos_] == 't') {
        ++pos_;
        return parse_ident("rue");
      }
      ++pos_;
      return parse_ident("alse");
    case Kind::kNumber:
      return scan_number();
    case Kind::kString: {
      auto s = parse_string_view(key_scratch_);
      if (!s) {
        return core::unexpected(std::move(s).error());
      }
      return {};
    }
    case Kind::kArray: {
      if (auto e = enter(); !e) {
        return e;
      }
      ++pos_;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) {
          return core::unexpected(std::move(more).error());
        }
        if (!*more) {
          break;
        }
        if (auto r = skip_value(); !r) {
          return r;
        }
      }
      ++pos_;
      leave();
      return {};
    }
    case Kind::kObject: {
      if (auto e = enter(); !e) {
        return e;
      }
      ++pos_;
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) {
          return core::unexpected(std::move(key).error());
        }
        if (!*key) {
          break;
        }
        if (auto c = expect_colon(); !c) {
          return c;
        }
        if (auto r = skip_value(); !r) {
          return r;
        }
      }
      ++pos_;
      leave();
      return {};
    }
    case Kind::kEnd:
      return core::unexpected(error("EOF while parsing a value"));
    case Kind::kInvalid:
      break;
  }
  return core::unexpected(error("expected value"));
}

Result<Content> Reader::buffer_value() { return buffer_at_depth(); }

Result<Content> Reader::buffer_at_depth() {
  Content out;
  switch (peek()) {
    case Kind::kNull:
      ++pos_;
      if (auto r = parse_ident("ull"); !r) {
        return core::unexpected(std::move(r).error());
      }
      return out;
    case Kind::kBool: {
      auto b = read_bool();
      if (!b) {
        return core::unexpected(std::move(b).error());
      }
      out.value = *b;
      return out;
    }
    case Kind::kNumber: {
      auto n = parse_number();
      if (!n) {
        return core::unexpected(std::move(n).error());
      }
      switch (n->type) {
        case Number::Type::kUnsigned:
          out.value = n->u;
          break;
        case Number::Type::kSigned:
          out.value = n->i;
          break;
        case Number::Type::kFloat:
          out.value = n->f;
          break;
      }
      return out;
    }
    case Kind::kString: {
      std::string s;
      if (auto r = parse_string(s); !r) {
        return core::unexpected(std::move(r).error());
      }
      out.value = std::move(s);
      return out;
    }
    case Kind::kArray: {
      if (auto e = enter(); !e) {
        return core::unexpected(std::move(e).error());
      }
      ++pos_;
      Content::Array items;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) {
          return core::unexpected(std::move(more).error());
        }
        if (!*more) {
          break;
        }
        auto item = buffer_at_depth();
        if (!item) {
          return item;
        }
        items.push_back(std::move(*item));
      }
      ++pos_;
      leave();
      out.value = std::move(items);
      return out;
    }
    case Kind::kObject: {
      if (auto e = enter(); !e) {
        return core::unexpected(std::move(e).error());
      }
      ++pos_;
      Content::Object members;
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) {
          return core::unexpected(std::move(key).error());
        }
        if (!*key) {
          break;
        }
        std::string name((**key).text);
        if (auto c = expect_colon(); !c) {
          return core::unexpected(std::move(c).error());
        }
        auto value = buffer_at_depth();
        if (!value) {
          return value;
        }
        members.push_back(ContentMember{std::move(name), std::move(*value)});
      }
      ++pos_;
      leave();
      out.value = std::move(members);
      return out;
    }
    case Kind::kEnd:
      return core::unexpected(error("EOF while parsing a value"));
    case Kind::kInvalid:
      break;
  }
  return core::unexpected(error("expected value"));
}

// ---- enumerations ----

std::size_t Reader::unit_variant_index(const EnumSpec& spec, std::string_view name, bool& found) {
  for (std::size_t i = 0; i < spec.names.size(); ++i) {
    if (spec.names[i] == name) {
      found = true;
      return i;
    }
  }
  found = false;
  return spec.names.size();
}

Result<std::size_t> Reader::read_unit_enum(const EnumSpec& spec) {
  const Kind kind = peek();
  if (kind == Kind::kString) {
    const std::size_t start = pos_;
    auto name = parse_string_view(key_scratch_);
    if (!name) {
      return core::unexpected(std::move(name).error());
    }
    bool found = false;
    const std::size_t index = unit_variant_index(spec, *name, found);
    if (!found) {
      return core::unexpected(error_at(start, unknown_variant(*name, spec.names)));
    }
    return index;
  }
  auto index = read_variant(spec, VariantContent::kNewtype, [&](std::size_t) -> Result<void> {
    auto null = read_null_if_next();
    if (!null) {
      return core::unexpected(std::move(null).error());
    }
    if (!*null) {
      return core::unexpected(invalid_type_here("unit"));
    }
    return {};
  });
  return index;
}

Result<Content> parse_content(std::string_view text) {
  return read_document(text, [](Reader& r) { return r.buffer_value(); });
}

}  // namespace kestro::json
