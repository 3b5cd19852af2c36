// The control-plane response decoder: any bytes a peer may send as one gRPC message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestro/controlplane/codec.hpp"
#include "kestro/core/encoding.hpp"

namespace {

using namespace kestro::controlplane;

template <class T>
void check_text_response(std::string_view bytes, std::string T::*field) {
  auto decoded = decode<T>(bytes);
  if (!decoded) {
    if (decoded.error().to_string().empty()) {
      std::abort();
    }
    return;
  }
  if (!kestro::core::is_valid_utf8((*decoded).*field)) {
    std::abort();
  }
  // A decoded text written back as field 1 decodes to the same text.
  std::string again;
  if (!((*decoded).*field).empty()) {
    again.push_back('\x0a');
    append_varint(again, ((*decoded).*field).size());
    again += (*decoded).*field;
  }
  auto round = decode<T>(again);
  if (!round || (*round).*field != (*decoded).*field) {
    std::abort();
  }
  (void)debug_string(*decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_text_response(bytes, &PolicyResponse::policy);
  check_text_response(bytes, &CredentialsResponse::credentials);
  check_text_response(bytes, &ConfigurationResponse::configuration);
  check_text_response(bytes, &CertificateResponse::certificate_chain);
  if (auto command = decode<CommandResponse>(bytes)) {
    (void)debug_string(*command);
  }
  (void)decode<EventResponse>(bytes);
  return 0;
}
