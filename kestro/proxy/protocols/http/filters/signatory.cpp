#include "kestro/proxy/protocols/http/filters/signatory.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestro/aws/credentials.hpp"
#include "kestro/aws/crypto.hpp"
#include "kestro/aws/sigv4.hpp"
#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/filters/headers_injector.hpp"
#include "kestro/proxy/protocols/http/http_headers/hop_by_hop.hpp"
#include "kestro/proxy/protocols/http/http_headers/http_headers.hpp"
#include "kestro/proxy/protocols/http/spilled_body.hpp"
#include "kestro/proxy/protocols/shared/visible_ascii.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = Signatory::kLogTarget;
constexpr std::string_view kContentSha256 = "x-amz-content-sha256";

// The client's own signature: never signed, never forwarded beside ours.
bool is_client_signature_header(std::string_view name) {
  using boost::beast::iequals;
  return iequals(name, "authorization") || iequals(name, "x-amz-date") ||
         iequals(name, "x-amz-security-token");
}

core::Result<aws::SigningParams> signing_params(const types::AwsSignature& signature,
                                                core::Clock::SystemTime time) {
  if (!signature.access_key_id.is_resolved() || !signature.secret_access_key.is_resolved() ||
      !signature.session_token.is_resolved()) {
    return core::fail("the signature's key parts are not resolved");
  }
  aws::SigningParams params;
  params.version = signature.version == types::AwsSignatureVersion::kV4a
                       ? aws::SignatureVersion::V4a
                       : aws::SignatureVersion::V4;
  params.credentials.access_key_id = signature.access_key_id.text();
  params.credentials.secret_access_key = aws::Secret(signature.secret_access_key.text());
  params.credentials.session_token = aws::Secret(signature.session_token.text());
  params.credentials.provider_name = std::string(aws::kProviderName);
  // For version 4a this is the region set.
  params.region = signature.region;
  params.service_name = signature.service_name.name;
  params.time = time;
  params.settings = aws::signing_settings_for_service(params.service_name);
  return params;
}

// The body's hash input: the bytes themselves when the body fits in memory, else the hash that
// spilling it to a private file computed on the way (the request is then forwarded from there).
struct Payload {
  std::string_view bytes;
  std::optional<std::string> sha256;
};

asio::awaitable<core::Result<Payload>> read_payload(Body& body) {
  Payload payload;
  auto whole = co_await body.read_whole(kWholeBodyLimit);
  if (whole) {
    payload.bytes = *whole;
    co_return payload;
  }
  // A bounded read that stopped at the bound keeps what it read in place; any other failure is
  // the client's stream breaking.
  if (body.bytes().size() <= kWholeBodyLimit) co_return core::unexpected(std::move(whole).error());
  auto spilled = co_await SpilledBody::spill(body);
  if (!spilled) co_return core::unexpected(std::move(spilled).error());
  // From here on the request is forwarded from the file, signed or not; the file lives as long as
  // the body that reads it.
  body = spilled->body();
  payload.sha256 = aws::hex_encode(spilled->sha256());
  co_return payload;
}

// Signs `request` in place. On failure the head is as it was, less the fields that never leave
// this hop, and the body yields the same bytes.
asio::awaitable<core::Result<void>> sign(HttpRequest& request, const aws::SigningParams& params) {
  auto& head = request.head;
  // Forwarding drops them; a signature over them would not match what the server receives, and
  // the client's proxy credential must not flow into a signature either.
  http_headers::remove_hop_by_hop_fields(head);
  aws::SignableRequest signable;
  signable.method = head.method_string();
  signable.target = head.target();
  for (const auto& field : head) {
    // The signer covers values of visible ASCII and tab; others are forwarded unsigned.
    if (is_client_signature_header(field.name_string()) ||
        !shared::is_visible_ascii_text(field.value())) {
      continue;
    }
    signable.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }

  // A request that states its payload hash is signed over that statement: its body streams on
  // unread, however large.
  const bool states_payload = std::any_of(
      signable.headers.begin(), signable.headers.end(),
      [](const aws::Header& header) { return boost::beast::iequals(header.name, kContentSha256); });
  if (!states_payload) {
    auto payload = co_await read_payload(request.body);
    if (!payload) co_return core::unexpected(std::move(payload).error());
    signable.body = payload->bytes;
    signable.payload_sha256 = std::move(payload->sha256);
  }

  auto output = aws::sign_request(signable, params);
  if (!output) co_return core::unexpected(std::move(output).error());
  // A session token longer than a field can hold leaves the request unsigned, as it was.
  for (const auto& header : output->instructions.headers) {
    if (header.value.size() > http_headers::kFieldValueLimit) {
      co_return core::fail(std::string(http_headers::kFieldValueTooLong) + ": " + header.name);
    }
  }

  head.erase("authorization");
  head.erase("x-amz-date");
  head.erase("x-amz-security-token");
  for (const auto& header : output->instructions.headers) head.set(header.name, header.value);
  co_return core::Result<void>{};
}

// Whether the request has all that signing needs; when it has not, the caller has nothing to do
// and the reason is logged.
bool is_to_be_signed(const shared::BaseContext& context, const WorkloadMessage& message) {
  if (!context.directive || !message.request) return false;
  const auto* http = http_inject_filters(*context.directive);
  if (http == nullptr) {
    KESTRO_DEBUG(kTarget, "No HTTP injection filters in the directive.");
    return false;
  }
  if (!http->signature) {
    KESTRO_DEBUG(kTarget,
                 "No signature kind specified in inject filters, request won't be signed for a "
                 "specific service.");
    return false;
  }
  // A request context has both once it has a directive; without them there is nothing to ask.
  return context.directive_request && context.control_plane_client;
}

}  // namespace

StepResult Signatory::process(shared::BaseContext& context, WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "Signatory filter start.");
  if (!is_to_be_signed(context, message)) return StepResult::Continue();
  return StepResult::Wait(sign_request(context, message));
}

boost::asio::awaitable<void> Signatory::sign_request(shared::BaseContext& context,
                                                     WorkloadMessage& message) {
  const auto& filters = context.directive->server_workload.filters;

  const auto* assessments = co_await resolvers::request_assessments(
      context, *context.directive_request, services_.gather_assessments);
  auto resolved = co_await resolvers::resolve_credentials(
      context, *context.directive_request, *assessments, context.control_plane_client, cache_,
      context.collected_http_data, filters->inject, services_);
  if (!resolved) {
    // Every request to be signed meets this while the control plane is down.
    static core::log::LineThrottle throttle;
    KESTRO_ERROR_THROTTLED(throttle, kTarget, "Resolve variables failed: {}",
                           resolved.error().message);
    context.set_error(std::move(resolved.error().message), directive::EventSeverity::kError);
    context.push_injection_result(shared::kInjectionFailed);
    co_return;
  }
  const auto* resolved_http = http_inject_filters(*resolved);
  if (resolved_http == nullptr || !resolved_http->signature) co_return;
  const auto& signature = std::get<types::AwsSignature>(*resolved_http->signature);

  auto params = signing_params(signature, clock_->system_now());
  core::Result<void> signed_request = core::Result<void>{};
  if (params) {
    signed_request = co_await sign(*message.request, *params);
  } else {
    signed_request = core::unexpected(std::move(params).error());
  }
  if (!signed_request) {
    std::string text = signed_request.error().failure_line();
    KESTRO_ERROR(kTarget, "Error signing for {} {}: {}", signature.service_name.name,
                 types::display_text(signature.version), text);
    context.set_error(std::move(text), directive::EventSeverity::kError);
    context.push_injection_result(shared::kInjectionFailed);
    co_return;
  }
  context.event_result = controlplane::EventResult::Modified;
  context.push_injection_result(shared::kInjectionSucceeded);
}

}  // namespace kestro::proxy::protocols::http::filters
