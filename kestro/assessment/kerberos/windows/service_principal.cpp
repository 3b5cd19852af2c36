#include "kestro/assessment/kerberos/windows/service_principal.hpp"

#include <cwctype>
#include <locale>

#include "kestro/core/encoding.hpp"

namespace kestro::assessment::kerberos::windows {
namespace {

// The C library's mapping is one-to-one; these are the unconditional one-to-many upper-case
// mappings of letters that can plausibly appear in a domain name.
struct Expansion {
  char32_t from;
  const char* to;
};
constexpr Expansion kExpansions[] = {
    {U'\u00DF', "SS"},           // sharp s
    {U'\uFB00', "FF"},           // ligature ff
    {U'\uFB01', "FI"},           // ligature fi
    {U'\uFB02', "FL"},           // ligature fl
    {U'\uFB03', "FFI"},          // ligature ffi
    {U'\uFB04', "FFL"},          // ligature ffl
    {U'\uFB05', "ST"},           // ligature long s t
    {U'\uFB06', "ST"},           // ligature st
    {U'\u0149', "\u02BCN"},      // n preceded by apostrophe
    {U'\u01F0', "J\u030C"},      // j with caron
    {U'\u0587', "\u0535\u0552"}  // Armenian ech yiwn
};

const std::locale* utf8_locale() {
  static const std::locale* locale = []() -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return locale;
}

char32_t decode_one(const unsigned char*& p) {
  if (*p < 0x80) {
    return *p++;
  }
  if ((*p & 0xE0) == 0xC0) {
    char32_t cp = (static_cast<char32_t>(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    p += 2;
    return cp;
  }
  if ((*p & 0xF0) == 0xE0) {
    char32_t cp = (static_cast<char32_t>(p[0] & 0x0F) << 12) |
                  (static_cast<char32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    p += 3;
    return cp;
  }
  char32_t cp = (static_cast<char32_t>(p[0] & 0x07) << 18) |
                (static_cast<char32_t>(p[1] & 0x3F) << 12) |
                (static_cast<char32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  p += 4;
  return cp;
}

}  // namespace

std::string upper_case_realm(std::string_view domain) {
  const std::string valid = core::utf8_lossy(domain);
  const auto* locale = utf8_locale();
  std::string out;
  out.reserve(valid.size());
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  const auto* end = p + valid.size();
  while (p < end) {
    char32_t cp = decode_one(p);
    bool expanded = false;
    for (const auto& e : kExpansions) {
      if (e.from == cp) {
        out += e.to;
        expanded = true;
        break;
      }
    }
    if (expanded) {
      continue;
    }
    if (cp >= U'a' && cp <= U'z') {
      cp = cp - U'a' + U'A';
    } else if (cp >= 0x80 && locale != nullptr) {
      auto upper = std::toupper(static_cast<wchar_t>(cp), *locale);
      auto mapped = static_cast<char32_t>(upper);
      if (mapped <= 0x10FFFF && (mapped < 0xD800 || mapped > 0xDFFF)) {
        cp = mapped;
      }
    }
    core::append_utf8(out, cp);
  }
  return out;
}

std::string service_principal_name(std::string_view host, std::string_view domain) {
  return "HTTP/" + std::string(host) + "@" + upper_case_realm(domain);
}

}  // namespace kestro::assessment::kerberos::windows
