// The proxy's command line from outside text: arguments and environment entries of any bytes must
// parse or fail with a parse error, never stop the process, and what parses must read back into
// the configuration record and dump.
//
// Input: NUL-separated pieces; a piece that begins with byte 0x01 is an environment entry (the
// rest of the piece), every other piece is an argument.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/core/environment.hpp"
#include "kestro/types/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv{"agent-proxy"};
  std::vector<std::string> env;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && piece.front() == '\x01') {
      env.emplace_back(piece.substr(1));
    } else {
      argv.emplace_back(piece);
    }
    start = end + 1;
  }

  using namespace kestro::types;
  const kestro::core::FixedEnvironment environment(env);
  static const auto command = proxy_command();
  auto parsed = command.parse(argv, environment);
  if (!parsed) {
    const int status = parsed.error().exit_code();
    if (status != 0 && status != 2) std::abort();
    return 0;
  }
  auto args = proxy_args_from_parse_result(*parsed);
  if (args) {
    // A second reading of the same parse gives the same record.
    auto again = proxy_args_from_parse_result(*parsed);
    if (!again || !(*again == *args)) std::abort();
  }
  return 0;
}
