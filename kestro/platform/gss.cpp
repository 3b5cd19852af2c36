#include "kestro/platform/gss.hpp"

#include <utility>

#include "kestro/core/runtime.hpp"
#include "kestro/platform/kerberos_library.hpp"

namespace kestro::platform {
namespace {

std::string display_status(const GssApi& gss, OM_uint32 code, int type) {
  std::string out;
  OM_uint32 context = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss.display_status(&minor, code, type, GSS_C_NO_OID, &context, &text);
    if (GSS_ERROR(major)) {
      break;
    }
    if (!out.empty()) {
      out += ", ";
    }
    out.append(static_cast<const char*>(text.value), text.length);
    gss.release_buffer(&minor, &text);
  } while (context != 0);
  return out;
}

struct NameGuard {
  const GssApi& gss;
  gss_name_t name = GSS_C_NO_NAME;
  ~NameGuard() {
    OM_uint32 minor = 0;
    if (name != GSS_C_NO_NAME) {
      gss.release_name(&minor, &name);
    }
  }
};

struct BufferGuard {
  const GssApi& gss;
  gss_buffer_desc buffer = GSS_C_EMPTY_BUFFER;
  ~BufferGuard() {
    OM_uint32 minor = 0;
    gss.release_buffer(&minor, &buffer);
  }
};

constexpr OM_uint32 kRequestFlags = GSS_C_MUTUAL_FLAG;

}  // namespace

std::string gss_status_text(std::uint32_t major, std::uint32_t minor) {
  const auto& gss = gss_api();
  if (!gss) {
    return gss.error().message();
  }
  std::string text = display_status(*gss, major, GSS_C_GSS_CODE);
  std::string minor_text = minor != 0 ? display_status(*gss, minor, GSS_C_MECH_CODE) : "";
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
  if (context_ == nullptr && target_ == nullptr) {
    return;
  }
  // Either handle came from the library, so it is loaded.
  const GssApi& gss = *gss_api();
  OM_uint32 minor = 0;
  if (context_ != nullptr) {
    auto handle = static_cast<gss_ctx_id_t>(context_);
    gss.delete_sec_context(&minor, &handle, GSS_C_NO_BUFFER);
    context_ = nullptr;
  }
  if (target_ != nullptr) {
    auto name = static_cast<gss_name_t>(target_);
    gss.release_name(&minor, &name);
    target_ = nullptr;
  }
}

core::Result<GssClientStart> GssClientContext::start(std::string_view principal) {
  const auto& loaded = gss_api();
  if (!loaded) {
    return core::unexpected(loaded.error());
  }
  const GssApi& gss = *loaded;
  OM_uint32 minor = 0;
  NameGuard target{gss};
  gss_buffer_desc name_buffer{principal.size(), const_cast<char*>(principal.data())};
  OM_uint32 major = gss.import_name(&minor, &name_buffer, gss.krb5_nt_principal_name, &target.name);
  if (GSS_ERROR(major)) {
    return core::fail(gss_status_text(major, minor));
  }

  GssClientContext context;
  gss_ctx_id_t handle = GSS_C_NO_CONTEXT;
  BufferGuard output{gss};
  major = gss.init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &handle, target.name, gss.mech_krb5,
                               kRequestFlags, 0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER,
                               nullptr, &output.buffer, nullptr, nullptr);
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
  // A context exists only where the library was loaded.
  const GssApi& gss = *gss_api();
  OM_uint32 minor = 0;
  gss_buffer_desc input{server_token.size(), const_cast<std::uint8_t*>(server_token.data())};
  auto handle = static_cast<gss_ctx_id_t>(consumed.context_);
  BufferGuard output{gss};
  OM_uint32 flags = 0;
  OM_uint32 major = gss.init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &handle,
                                         static_cast<gss_name_t>(consumed.target_), gss.mech_krb5,
                                         kRequestFlags, 0, GSS_C_NO_CHANNEL_BINDINGS, &input,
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
