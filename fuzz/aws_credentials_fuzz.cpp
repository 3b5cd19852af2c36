// Feeds outside bytes to the readers of the metadata services' answers: the credential documents
// and the decoding of a body by its byte-order mark and charset.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestro/aws/credential_documents.hpp"
#include "kestro/net/charset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ecs = kestro::aws::read_ecs_container_credentials(text)) {
    (void)kestro::aws::to_credentials(std::move(*ecs));
  }
  (void)kestro::aws::read_instance_role_credentials(text);
  // The first line doubles as a Content-Type value for the body that follows it.
  const auto newline = text.find('\n');
  const std::string_view content_type = text.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  (void)kestro::net::decode_body_text(content_type, body);
  (void)kestro::net::decode_body_text(std::nullopt, text);
  return 0;
}
