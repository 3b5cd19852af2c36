#include <exception>
#include <optional>
#include <string>

#include "kestro/cli/program.hpp"
#include "kestro/core/runtime.hpp"

int main(int argc, char** argv) {
  std::optional<kestro::core::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    kestro::core::fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  return kestro::cli::async_main(*runtime, argc, argv);
}
