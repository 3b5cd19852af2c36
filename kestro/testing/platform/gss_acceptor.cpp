#include "kestro/testing/platform/gss_acceptor.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include "kestro/platform/gss.hpp"

namespace kestro::testing {

core::Result<AcceptedContext> gss_accept_token(std::span<const std::uint8_t> token) {
  OM_uint32 minor = 0;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc input{token.size(), const_cast<std::uint8_t*>(token.data())};
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  gss_name_t source = GSS_C_NO_NAME;
  OM_uint32 major = gss_accept_sec_context(&minor, &context, GSS_C_NO_CREDENTIAL, &input,
                                           GSS_C_NO_CHANNEL_BINDINGS, &source, nullptr, &output,
                                           nullptr, nullptr, nullptr);
  AcceptedContext accepted;
  std::string failure;
  if (GSS_ERROR(major)) {
    failure = platform::gss_status_text(major, minor);
  } else if (major & GSS_S_CONTINUE_NEEDED) {
    failure = "the client token needs a further step";
  } else {
    const auto* bytes = static_cast<const std::uint8_t*>(output.value);
    accepted.reply_token.assign(bytes, bytes + output.length);
    gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
    if (source != GSS_C_NO_NAME && !GSS_ERROR(gss_display_name(&minor, source, &name, nullptr))) {
      accepted.client_principal.assign(static_cast<const char*>(name.value), name.length);
      gss_release_buffer(&minor, &name);
    }
  }
  gss_release_buffer(&minor, &output);
  if (source != GSS_C_NO_NAME) {
    gss_release_name(&minor, &source);
  }
  if (context != GSS_C_NO_CONTEXT) {
    gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
  }
  if (!failure.empty()) {
    return core::fail(failure);
  }
  return accepted;
}

}  // namespace kestro::testing
