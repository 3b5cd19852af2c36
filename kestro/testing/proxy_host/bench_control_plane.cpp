#include "kestro/testing/proxy_host/bench_control_plane.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>

#include "kestro.pb.h"
#include "kestro/testing/directive/test_helpers.hpp"

namespace kestro::testing::proxy_host {

namespace {

using controlplane::Answer;
using controlplane::RecordedCall;
using nlohmann::json;

Answer with_max_age(Answer answer) {
  answer.headers.emplace_back("cache-control", "max-age=" + std::to_string(kBenchMaxAgeSeconds));
  return answer;
}

Answer invalid(std::string message) {
  return Answer::failure(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

// The directive for network.targetHost and network.targetPort of a directive request.
Answer policy_answer(const RecordedCall& call) {
  kestro::PolicyRequest request;
  if (!request.ParseFromString(call.request)) return invalid("the request does not parse");
  const json document = json::parse(request.client_request(), nullptr, false);
  const json* network = nullptr;
  if (document.is_object()) {
    const auto it = document.find("network");
    if (it != document.end() && it->is_object()) network = &*it;
  }
  if (network == nullptr) return invalid("client_request has no network object");
  const auto host = network->find("targetHost");
  const auto port = network->find("targetPort");
  if (host == network->end() || !host->is_string() || host->get_ref<const std::string&>().empty()) {
    return invalid("client_request has no targetHost");
  }
  if (port == network->end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) {
    return invalid("client_request has no targetPort");
  }

  const json endpoint = {{"applicationProtocol", "HTTP"},
                         {"tls", false},
                         {"transportProtocol", "TCP"},
                         {"host", *host},
                         {"port", port->get<std::uint64_t>()}};
  const json inject = {
      {"http",
       {{"headers",
         json::array({{{"action", "replace"},
                       {"Authorization", "Bearer $" + std::string(kBenchCredentialName)}}})}}}};
  const json policy = directive::with_inject(directive::base_directive(endpoint), inject);
  kestro::PolicyResponse response;
  response.set_policy(policy.dump());
  return with_max_age(Answer::reply(response));
}

// One credential per requested name, in the requested order.
Answer credentials_answer(const RecordedCall& call, std::string_view bench_token) {
  kestro::CredentialsRequest request;
  if (!request.ParseFromString(call.request)) return invalid("the request does not parse");
  const json document = json::parse(request.credentials_request(), nullptr, false);
  if (!document.is_object() || !document.contains("credentials") ||
      !document["credentials"].is_array()) {
    return invalid("credentials_request has no credentials list");
  }
  json credentials = json::array();
  for (const auto& name : document["credentials"]) {
    if (!name.is_string()) return invalid("a credential name is no text");
    const auto& text = name.get_ref<const std::string&>();
    credentials.push_back(
        {{"name", text}, {"value", text == kBenchCredentialName ? json(bench_token) : json()}});
  }
  kestro::CredentialsResponse response;
  response.set_credentials(json{{"version", "1.0.0"}, {"credentials", credentials}}.dump());
  return with_max_age(Answer::reply(response));
}

// The events in a report. The agent writes its "count" member first; reading just that keeps
// the bench's own CPU time (charged to the proxy when it runs in the host's process) off a parse
// of every event.
std::uint64_t report_count(std::string_view report) {
  constexpr std::string_view kPrefix = R"({"count":)";
  if (report.starts_with(kPrefix)) {
    std::uint64_t count = 0;
    const auto* begin = report.data() + kPrefix.size();
    const auto [end, ec] = std::from_chars(begin, report.data() + report.size(), count);
    if (ec == std::errc() && end != begin && end < report.data() + report.size() && *end == ',') {
      return count;
    }
  }
  const json parsed = json::parse(report, nullptr, false);
  if (parsed.is_object() && parsed.contains("events") && parsed["events"].is_array()) {
    return parsed["events"].size();
  }
  return 0;
}

}  // namespace

std::optional<Answer> bench_answer(const RecordedCall& call, std::string_view bench_token) {
  const auto authorization = call.headers("authorization");
  if (authorization.size() != 1 ||
      authorization.front() != "Bearer " + std::string(kBenchAccessToken)) {
    return Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "the bench access token is required");
  }
  if (call.method == "GetPolicy") return policy_answer(call);
  if (call.method == "GetCredentials") return credentials_answer(call, bench_token);
  if (call.method == "ReportEvents") return Answer::reply(kestro::EventResponse());
  return std::nullopt;
}

BenchControlPlane::BenchControlPlane(std::string bench_token, std::string listen_address,
                                     std::optional<controlplane::ServerTls> tls) {
  controlplane::FakeControlPlane::Options options;
  options.listen_address = std::move(listen_address);
  options.tls = std::move(tls);
  // A bench runs for minutes: count the events, keep no call.
  options.record_calls = false;
  options.responder = [token = std::move(bench_token), counts = counts_](const RecordedCall& call) {
    auto answer = bench_answer(call, token);
    if (call.method == "ReportEvents" && answer && answer->status.ok()) {
      kestro::EventRequests request;
      if (request.ParseFromString(call.request)) counts->events += report_count(request.events());
      ++counts->reports;
    }
    return answer;
  };
  server_ = std::make_unique<controlplane::FakeControlPlane>(std::move(options));
}

BenchControlPlane::Reported BenchControlPlane::reported_events() const {
  return Reported{counts_->events.load(), counts_->reports.load()};
}

}  // namespace kestro::testing::proxy_host
