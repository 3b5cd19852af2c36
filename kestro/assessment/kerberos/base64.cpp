#include "kestro/assessment/kerberos/base64.hpp"

#include <array>
#include <cstdint>

namespace kestro::assessment::kerberos {
namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) {
    v = -1;
  }
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kTable = make_table();

core::Unexpected<core::Error> invalid_symbol(std::size_t offset, unsigned char byte) {
  return core::fail("Invalid symbol " + std::to_string(byte) + ", offset " +
                    std::to_string(offset) + ".");
}

}  // namespace

core::Result<std::string> decode_base64_canonical(std::string_view text) {
  // Symbols first; padding may only close the text, and only after at least two symbols of the
  // last quantum.
  std::size_t symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kTable[byte] >= 0) {
      continue;
    }
    if (byte != '=') {
      return invalid_symbol(i, byte);
    }
    if (i % 4 < 2) {
      return invalid_symbol(i, byte);
    }
    for (std::size_t j = i + 1; j < text.size(); ++j) {
      if (text[j] != '=') {
        return invalid_symbol(i, '=');
      }
    }
    symbols = i;
    break;
  }
  const std::size_t padding = text.size() - symbols;
  if (symbols % 4 == 1) {
    return core::fail("Invalid input length: " + std::to_string(text.size()));
  }
  if (text.size() % 4 != 0 || padding > 2) {
    return core::fail("Invalid padding");
  }

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits of the last symbol that fall outside the decoded bytes must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return core::fail("Invalid last symbol " +
                      std::to_string(static_cast<unsigned char>(text[symbols - 1])) + ", offset " +
                      std::to_string(symbols - 1) + ".");
  }
  return out;
}

}  // namespace kestro::assessment::kerberos
