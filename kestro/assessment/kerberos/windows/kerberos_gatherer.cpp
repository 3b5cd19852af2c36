#include "kestro/assessment/kerberos/windows/kerberos_gatherer.hpp"

#include "kestro/assessment/helper.hpp"
#include "kestro/assessment/host/blocking_task.hpp"
#include "kestro/assessment/kerberos/base64.hpp"
#include "kestro/assessment/kerberos/windows/service_principal.hpp"
#include "kestro/core/encoding.hpp"

namespace kestro::assessment::kerberos::windows {
namespace {

core::Unexpected<core::Error> fail_with(std::string_view text, const core::Error& cause) {
  return core::fail(std::string(text) + ": " + cause.failure_line());
}

// Visible ASCII and horizontal tab, as a header value must hold to be read as text.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) {
      return false;
    }
  }
  return true;
}

}  // namespace

KerberosAssessmentGatherer::KerberosAssessmentGatherer(
    net::Url agent_controller_url, std::shared_ptr<const DomainGathering> domain_gathering)
    : KerberosAssessmentGatherer(std::move(agent_controller_url), std::move(domain_gathering),
                                 METADATA_HTTP_CLIENT.get()) {}

KerberosAssessmentGatherer::KerberosAssessmentGatherer(
    net::Url agent_controller_url, std::shared_ptr<const DomainGathering> domain_gathering,
    std::shared_ptr<net::HttpClient> client, ClientContextStarter start_context,
    std::chrono::milliseconds timeout)
    : agent_controller_url_(std::move(agent_controller_url)),
      domain_gathering_(std::move(domain_gathering)),
      client_(std::move(client)),
      start_context_(std::move(start_context)),
      timeout_(timeout) {}

boost::asio::awaitable<core::Result<KerberosAssessment>> KerberosAssessmentGatherer::get() const {
  auto domain = co_await domain_gathering_->get();
  if (!domain) {
    co_return fail_with("Failed to gather the domain of the host", domain.error());
  }

  const auto& host = agent_controller_url_.host();
  if (!host || host->kind() == net::Host::Kind::Empty) {
    co_return core::fail("Agent Control URL does not contain a host");
  }
  const std::string principal = service_principal_name(host->serialize(), *domain);

  core::Result<StartedClientContext> started = core::fail("the client context was not started");
  auto start = [this, &started, &principal] { started = start_context_(principal); };
  if (auto joined = co_await run_blocking_task(start); !joined) {
    co_return core::unexpected(std::move(joined).error());
  }
  if (!started) {
    co_return core::unexpected(std::move(started).error());
  }
  std::unique_ptr<SecurityContext> context = std::move(started->context);

  const std::string authorization = "Negotiate " + core::base64_encode(started->token);
  auto url = net::Url::parse(kAttestedDocumentPath, &agent_controller_url_);
  if (!url) {
    co_return core::unexpected(std::move(url).error());
  }

  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(*url);
  request.headers.set("authorization", authorization);
  request.timeout = timeout_;
  auto response = co_await client_->send(std::move(request));
  if (!response) {
    if (response.error().is_timeout()) {
      co_return fail_with(
          "Timeout reached when retrieving Kerberos attested document from the Agent Controller",
          response.error().error());
    }
    co_return core::fail(
        "Unable to retrieve Kerberos attested document from the Agent Controller: " +
        response.error().error().failure_line());
  }
  if (response->status() < 200 || response->status() > 299) {
    co_return core::fail(
        "Error when retrieving Kerberos attested document from Agent Controller. Status code: " +
        std::to_string(response->status()));
  }

  auto challenge = response->headers().get("www-authenticate");
  if (!challenge) {
    co_return core::fail(
        "WWW-Authenticate header missing when retrieving Kerberos attested document");
  }
  if (!is_visible_ascii(*challenge)) {
    co_return core::fail(
        "WWW-Authenticate header contains invalid characters: failed to convert header to a str");
  }
  // The scheme name is not examined: the token is whatever follows the first blank, up to the
  // next one.
  auto blank = challenge->find(' ');
  if (blank == std::string_view::npos) {
    co_return core::fail("Token is missing from WWW-Authenticate header");
  }
  auto piece = challenge->substr(blank + 1);
  piece = piece.substr(0, piece.find(' '));
  auto token = decode_base64_canonical(piece);
  if (!token) {
    co_return fail_with("Token in WWW-Authenticate header is not valid base64", token.error());
  }

  // The controller must prove itself before its document is read.
  core::Result<void> completed = core::fail("the security context was not completed");
  auto complete = [&completed, &context, &token] {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(token->data());
    completed = complete_context(std::move(context), std::span(bytes, token->size()));
  };
  if (auto joined = co_await run_blocking_task(complete); !joined) {
    co_return core::unexpected(std::move(joined).error());
  }
  if (!completed) {
    co_return fail_with("Unable to complete the Kerberos security context", completed.error());
  }

  auto body = co_await response->bytes();
  if (!body) {
    co_return fail_with("Unable to parse Kerberos attested document", body.error().error());
  }
  auto document = read_kerberos_assessment(*body);
  if (!document) {
    co_return fail_with("Unable to parse Kerberos attested document", document.error());
  }
  co_return std::move(*document);
}

}  // namespace kestro::assessment::kerberos::windows
