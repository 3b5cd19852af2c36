// Feeds outside bytes to the readers of the metadata services' credential documents.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestro/aws/credential_documents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ecs = kestro::aws::read_ecs_container_credentials(text)) {
    (void)kestro::aws::to_credentials(std::move(*ecs));
  }
  (void)kestro::aws::read_instance_role_credentials(text);
  return 0;
}
