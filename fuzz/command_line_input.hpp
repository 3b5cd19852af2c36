#pragma once

// The input form of the command-line fuzz targets: NUL-separated pieces; a piece that begins with
// byte 0x01 is an environment entry (the rest of the piece), every other piece an argument.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::fuzz {

struct CommandLineInput {
  // The program name first.
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

inline CommandLineInput split_command_line_input(const std::uint8_t* data, std::size_t size,
                                                 std::string program) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CommandLineInput input;
  input.argv.push_back(std::move(program));
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && piece.front() == '\x01') {
      input.env.emplace_back(piece.substr(1));
    } else {
      input.argv.emplace_back(piece);
    }
    start = end + 1;
  }
  return input;
}

}  // namespace kestro::fuzz
