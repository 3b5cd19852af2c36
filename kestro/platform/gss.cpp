#include "kestro/platform/gss.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <utility>

#include "kestro/core/runtime.hpp"

namespace kestro::platform {
namespace {

std::string display_status(OM_uint32 code, int type) {
  std::string out;
  OM_uint32 context = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &text);
    if (GSS_ERROR(major)) {
      break;
    }
    if (!out.empty()) {
      out += ", ";
    }
    out.append(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
  } while (context != 0);
  return out;
}

struct NameGuard {
  gss_name_t name = GSS_C_NO_NAME;
  ~NameGuard() {
    OM_uint32 minor = 0;
    if (name != GSS_C_NO_NAME) {
      gss_release_name(&minor, &name);
    }
  }
};

struct BufferGuard {
  gss_buffer_desc buffer = GSS_C_EMPTY_BUFFER;
  ~BufferGuard() {
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &buffer);
  }
};

constexpr OM_uint32 kRequestFlags = GSS_C_MUTUAL_FLAG;

}  // namespace

std::string gss_status_text(std::uint32_t major, std::uint32_t minor) {
  std::string text = display_status(major, GSS_C_GSS_CODE);
  std::string minor_text = minor != 0 ? display_status(minor, GSS_C_MECH_CODE) : "";
  if (!minor_text.empty()) {
    text += " (" + minor_text + ")";
  }
  return text;
}

GssClientContext::GssClientContext(GssClientContext&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      target_(std::exchange(other.target_, nullptr)) {}

GssClientContext& GssClientContext::operator=(GssClientContext&& other) noexcept {
  if (this != &other) {
    release();
    context_ = std::exchange(other.context_, nullptr);
    target_ = std::exchange(other.target_, nullptr);
  }
  return *this;
}

GssClientContext::~GssClientContext() { release(); }

void GssClientContext::release() {
  OM_uint32 minor = 0;
  if (context_ != nullptr) {
    auto handle = static_cast<gss_ctx_id_t>(context_);
    gss_delete_sec_context(&minor, &handle, GSS_C_NO_BUFFER);
    context_ = nullptr;
  }
  if (target_ != nullptr) {
    auto name = static_cast<gss_name_t>(target_);
    gss_release_name(&minor, &name);
    target_ = nullptr;
  }
}

core::Result<GssClientStart> GssClientContext::start(std::string_view principal) {
  OM_uint32 minor = 0;
  NameGuard target;
  gss_buffer_desc name_buffer{principal.size(), const_cast<char*>(principal.data())};
  OM_uint32 major = gss_import_name(&minor, &name_buffer,
                                    const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), &target.name);
  if (GSS_ERROR(major)) {
    return core::fail(gss_status_text(major, minor));
  }

  GssClientContext context;
  gss_ctx_id_t handle = GSS_C_NO_CONTEXT;
  BufferGuard output;
  major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &handle, target.name,
                               const_cast<gss_OID>(gss_mech_krb5), kRequestFlags, 0,
                               GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &output.buffer,
                               nullptr, nullptr);
  context.context_ = handle;
  context.target_ = std::exchange(target.name, GSS_C_NO_NAME);
  if (GSS_ERROR(major)) {
    return core::fail(gss_status_text(major, minor));
  }
  // With mutual authentication the service must answer before the context is complete; a
  // context that is already complete could never accept that answer.
  if (!(major & GSS_S_CONTINUE_NEEDED)) {
    return core::fail("the Kerberos context completed without mutual authentication");
  }
  const auto* bytes = static_cast<const std::uint8_t*>(output.buffer.value);
  std::vector<std::uint8_t> token(bytes, bytes + output.buffer.length);
  return GssClientStart{std::move(context), std::move(token)};
}

core::Result<void> GssClientContext::complete(std::span<const std::uint8_t> server_token) && {
  GssClientContext consumed(std::move(*this));
  if (consumed.context_ == nullptr) {
    return core::fail("the security context was already used");
  }
  OM_uint32 minor = 0;
  gss_buffer_desc input{server_token.size(), const_cast<std::uint8_t*>(server_token.data())};
  auto handle = static_cast<gss_ctx_id_t>(consumed.context_);
  BufferGuard output;
  OM_uint32 flags = 0;
  OM_uint32 major = gss_init_sec_context(
      &minor, GSS_C_NO_CREDENTIAL, &handle, static_cast<gss_name_t>(consumed.target_),
      const_cast<gss_OID>(gss_mech_krb5), kRequestFlags, 0, GSS_C_NO_CHANNEL_BINDINGS, &input,
      nullptr, &output.buffer, &flags, nullptr);
  consumed.context_ = handle;
  if (GSS_ERROR(major)) {
    return core::fail(gss_status_text(major, minor));
  }
  if (major & GSS_S_CONTINUE_NEEDED) {
    return core::fail("the Kerberos context needs a further exchange step");
  }
  if (!(flags & GSS_C_MUTUAL_FLAG)) {
    return core::fail("the service did not authenticate itself");
  }
  return {};
}

boost::asio::awaitable<core::Result<GssClientStart>> start_kerberos_client_context(
    std::string principal) {
  // The work captures by reference only: GCC 12 destroys non-trivial temporaries inside a
  // co_await expression twice.
  auto work = [&principal] { return GssClientContext::start(principal); };
  auto started = co_await core::spawn_blocking(work);
  co_return started;
}

}  // namespace kestro::platform
