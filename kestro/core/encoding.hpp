#pragma once

// Text encodings: base64 (standard alphabet, strict padding), base64url without padding, UTF-8
// validation and lossy decoding, and v4 UUIDs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/core/random.hpp"

namespace kestro::core {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Standard alphabet with "=" padding to a multiple of four; anything else (white space, missing
// or extra padding, non-zero trailing bits) is refused.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet without padding; padding, white space and non-zero trailing bits are refused.
std::optional<std::string> base64url_decode(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// The length of the well-formed UTF-8 sequence that `bytes` begins with; 0 when it begins with
// none (or is empty).
std::size_t utf8_sequence_length(std::string_view bytes);
// Replaces each maximal ill-formed subsequence with U+FFFD, as the WHATWG decoder does.
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 form of a code point (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// The value of one hexadecimal digit (either case), or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A random (version 4) UUID, lower-case and hyphenated.
std::string uuid_v4(RandomSource& random);
std::string uuid_v4();

}  // namespace kestro::core
