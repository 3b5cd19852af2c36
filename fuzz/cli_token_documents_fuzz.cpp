// The identity service's answers to the command-line client's token request, as the strict
// reader reads them: whatever reads must read again, unchanged, from its own object and array
// forms.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "kestro/cli/token_documents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace cli = kestro::cli;

  if (auto response = cli::read_token_response(text)) {
    // The reader hands out valid UTF-8 only, so writing cannot throw.
    const auto object = nlohmann::json{
        {"access_token", response->access_token},
        {"expires_in", response->expires_in},
        {"token_type", response->token_type},
        {"scope",
         response->scope}}.dump();
    const auto array = nlohmann::json::array({response->access_token, response->expires_in,
                                              response->token_type, response->scope})
                           .dump();
    for (const auto& again_text : {object, array}) {
      auto again = cli::read_token_response(again_text);
      if (!again || !(*again == *response)) std::abort();
    }
  }
  if (auto error = cli::read_token_error_response(text)) {
    for (const auto& again_text : {nlohmann::json{{"error", error->error}}.dump(),
                                   nlohmann::json::array({error->error}).dump()}) {
      auto again = cli::read_token_error_response(again_text);
      if (!again || !(*again == *error)) std::abort();
    }
  }
  return 0;
}
