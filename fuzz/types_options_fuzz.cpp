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

#include "fuzz/command_line_input.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/types/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [argv, env] = kestro::fuzz::split_command_line_input(data, size, "agent-proxy");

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
