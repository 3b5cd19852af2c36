#include "kestro/proxy/protocols/http/filters/directive_fetcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kestro/proxy/protocols/shared/host_text.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

namespace ip = boost::asio::ip;
using core::log::Level;
using directive::EventSeverity;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using resolvers::ResolverError;
using resolvers::testing::Answer;
using resolvers::testing::debug_string;
using resolvers::testing::directive_for;
using resolvers::testing::json;
using resolvers::testing::policy_answer;
using resolvers::testing::policy_text_answer;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::directive_fetcher";

CapturedRecord error_line(std::string message) {
  return {Level::Error, std::string(kTarget), std::move(message)};
}

directive::AgentProxyDirective parsed(const json& document) {
  auto directive = directive::AgentProxyDirective::from_json_value(document);
  EXPECT_TRUE(directive) << directive.error().message();
  return directive ? *directive : directive::AgentProxyDirective{};
}

class DirectiveFetcherTest : public resolvers::testing::ControlPlaneTest {
 protected:
  // A context as the earlier filters leave it: the client at 10.0.0.5:50000 on proxy port 8000,
  // the request "/orders" with `headers`.
  shared::BaseContext context_with(shared::HeaderList headers) {
    shared::BaseContext context;
    context.control_plane_client = client_;
    context.client_socket_addr = ip::tcp::endpoint(ip::make_address("10.0.0.5"), 50000);
    context.proxy_port = 8000;
    context.request_headers = std::move(headers);
    context.request_uri = boost::urls::url("/orders");
    return context;
  }

  void run_fetcher(shared::BaseContext& context, WorkloadMessage& message) {
    DirectiveFetcher fetcher(enabled_cache(), services());
    testing::run_filter(fetcher, context, message);
  }

  WorkloadMessage message_ = testing::message_with(
      testing::make_request(beast_http::verb::get, "/orders", {{"Host", "ignored"}}));
};

TEST_F(DirectiveFetcherTest, DescribesTheRequestAndStoresTheDirective) {
  fake_.answer("GetPolicy", policy_answer(directive_for("api.example.com"), "90"));
  auto context = context_with({{"host", "api.example.com:8443"}});
  const LogCapture logs;

  run_fetcher(context, message_);

  ASSERT_TRUE(context.directive_request);
  const auto& info = context.directive_request->connection_info;
  EXPECT_EQ(info.target_host, "api.example.com");
  EXPECT_EQ(info.target_port, 8443);
  EXPECT_EQ(info.source_ip, ip::make_address("10.0.0.5"));
  EXPECT_EQ(info.source_port, 50000);
  EXPECT_EQ(info.proxy_port, 8000);
  EXPECT_EQ(info.transport_protocol, "TCP");
  EXPECT_EQ(context.directive_request->version, "1.0.0");
  EXPECT_EQ(policy_request(0).client_request(),
            directive::directive_request_to_json(*context.directive_request));
  EXPECT_EQ(context.directive, parsed(directive_for("api.example.com")));
  EXPECT_EQ(context.error_message, std::nullopt);
  EXPECT_EQ(context.event_severity, EventSeverity::kInfo);
  EXPECT_TRUE(testing::without_step_lines(logs.records_for(kTarget)).empty());
}

TEST_F(DirectiveFetcherTest, AHostWithoutPortTakesThePortOfTheForwardedProtocol) {
  fake_.answer_always("GetPolicy", policy_answer(directive_for("api.example.com"), "90"));
  struct Case {
    std::string name;
    shared::HeaderList headers;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"https", {{"host", "api.example.com"}, {"x-forwarded-proto", "https"}}, 443},
      {"HTTPS in capitals", {{"host", "api.example.com"}, {"x-forwarded-proto", "HTTPS"}}, 80},
      {"no forwarded protocol", {{"host", "api.example.com"}}, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = context_with(c.headers);
    run_fetcher(context, message_);
    ASSERT_TRUE(context.directive_request);
    EXPECT_EQ(context.directive_request->connection_info.target_port, c.port);
    EXPECT_TRUE(context.directive);
  }
}

TEST_F(DirectiveFetcherTest, LeavesAContextAloneThatHasADirectiveOrAMessageWithoutRequest) {
  const auto tunnel_directive = parsed(directive_for("tunnel.example.com"));
  auto with_directive = context_with({{"host", "api.example.com"}});
  with_directive.directive = tunnel_directive;
  auto without_request = context_with({{"host", "api.example.com"}});
  WorkloadMessage no_request;
  const LogCapture logs;

  run_fetcher(with_directive, message_);
  run_fetcher(without_request, no_request);

  EXPECT_EQ(with_directive.directive, tunnel_directive);
  EXPECT_EQ(with_directive.directive_request, std::nullopt);
  EXPECT_EQ(without_request.directive, std::nullopt);
  EXPECT_EQ(without_request.directive_request, std::nullopt);
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_TRUE(testing::without_step_lines(logs.records_for(kTarget)).empty());
}

TEST_F(DirectiveFetcherTest, ARequestThatCannotBeDescribedGoesOnWithAWarning) {
  auto unparsable = shared::split_host_port("a:b:c");
  ASSERT_FALSE(unparsable);
  struct Case {
    std::string name;
    shared::HeaderList headers;
    bool client_address;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no host header", {{"accept", "*/*"}}, true, "Missing host Header!"},
      {"host that does not parse", {{"host", "a:b:c"}}, true, unparsable.error().message()},
      {"no client address", {{"host", "api.example.com"}}, false, "Could not get source addr!"},
      // The Host header's fault is named first.
      {"neither", {}, false, "Missing host Header!"},
  };
  const auto earlier = resolvers::testing::request_for("earlier.example.com", "10.0.0.5", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = context_with(c.headers);
    if (!c.client_address) context.client_socket_addr.reset();
    context.directive_request = earlier;
    context.error_message = "an earlier error";
    const LogCapture logs;

    run_fetcher(context, message_);

    EXPECT_EQ(testing::without_step_lines(logs.records_for(kTarget)),
              (std::vector<CapturedRecord>{
                  error_line("Could not build directive req for /orders: " + c.reason)}));
    EXPECT_EQ(context.event_severity, EventSeverity::kWarning);
    EXPECT_EQ(context.error_message, "an earlier error");
    EXPECT_EQ(context.directive_request, earlier);
    EXPECT_EQ(context.directive, std::nullopt);
  }
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(DirectiveFetcherTest, AFailedResolutionLeavesItsReasonInTheContext) {
  const std::string bad_policy = R"({"version":"1.0.0"})";
  auto reader_error = directive::parse_directive_json(bad_policy);
  ASSERT_FALSE(reader_error);
  const std::string mismatch =
      "Directive host 'other.example.com' does not match the original host 'api.example.com'";
  struct Case {
    std::string name;
    Answer answer;
    std::optional<std::string> error_message;
    EventSeverity severity;
    std::vector<CapturedRecord> lines;
  };
  const std::vector<Case> cases = {
      {"control plane fails",
       Answer::failure(grpc::StatusCode::UNAVAILABLE, "down"),
       std::nullopt,
       EventSeverity::kWarning,
       {}},
      {"policy that is no directive",
       policy_text_answer(bad_policy, "90"),
       "Kestro: Unable to parse directive.",
       EventSeverity::kError,
       {error_line("Unable to parse directive: " + reader_error.error().message())}},
      {"invalid target host",
       policy_answer(directive_for("bad_host.example.com"), "90"),
       "Kestro: Unable to parse directive.",
       EventSeverity::kError,
       {error_line("Unable to parse directive: Invalid hostname bad_host.example.com")}},
      {"another host",
       policy_answer(directive_for("other.example.com"), "90"),
       "Kestro: Directive host doesn't match original host: " + mismatch + ".",
       EventSeverity::kError,
       {error_line(mismatch)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.answer("GetPolicy", c.answer);
    auto context = context_with({{"host", "api.example.com"}});
    const LogCapture logs;

    run_fetcher(context, message_);

    EXPECT_EQ(context.directive, std::nullopt);
    EXPECT_EQ(context.error_message, c.error_message);
    EXPECT_EQ(context.event_severity, c.severity);
    EXPECT_TRUE(context.directive_request);
    EXPECT_EQ(testing::without_step_lines(logs.records_for(kTarget)), c.lines);
    // The fetcher never answers the client itself.
    EXPECT_TRUE(message_.request);
    EXPECT_FALSE(message_.response);
    EXPECT_FALSE(context.response_produced);
  }
}

// Runs the fetcher as the chain's driver does; true when the step waited.
bool waited(DirectiveFetcher& fetcher, shared::BaseContext& context, WorkloadMessage& message) {
  auto step = fetcher.process(context, message);
  const bool waits = step.waits();
  if (waits) kestro::testing::run(step.take_work());
  return waits;
}

// A warm request of a connection finds the directive in the cache: the step does not wait, and
// leaves what the waiting step left, failures of the host checks included.
TEST_F(DirectiveFetcherTest, AWarmRequestTakesTheCachedDirectiveWithoutWaiting) {
  struct Case {
    std::string name;
    json directive;
  };
  const std::vector<Case> cases = {
      {"directive for the host", directive_for("api.example.com")},
      {"another host", directive_for("other.example.com")},
      {"invalid target host", directive_for("bad_host.example.com")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.answer("GetPolicy", policy_answer(c.directive, "90"));
    const std::size_t calls_before = fake_.calls("GetPolicy").size();
    DirectiveFetcher fetcher(enabled_cache(), services());
    cache::ConnectionDirectiveKey connection_key;
    auto cold = context_with({{"host", "api.example.com"}});
    cold.directive_key = &connection_key;
    std::vector<CapturedRecord> cold_lines;
    {
      const LogCapture cold_logs;
      EXPECT_TRUE(waited(fetcher, cold, message_));
      cold_lines = cold_logs.records_for(kTarget);
    }

    auto warm = context_with({{"host", "api.example.com"}});
    warm.directive_key = &connection_key;
    warm.client_socket_addr =
        boost::asio::ip::tcp::endpoint(warm.client_socket_addr->address(), 50001);
    const LogCapture warm_logs;
    EXPECT_FALSE(waited(fetcher, warm, message_));

    EXPECT_EQ(fake_.calls("GetPolicy").size(), calls_before + 1);
    EXPECT_EQ(warm.directive, cold.directive);
    EXPECT_EQ(warm.error_message, cold.error_message);
    EXPECT_EQ(warm.event_severity, cold.event_severity);
    ASSERT_EQ(warm.assessments == nullptr, cold.assessments == nullptr);
    if (warm.assessments) {
      EXPECT_EQ(*warm.assessments, *cold.assessments);
    }
    EXPECT_EQ(warm_logs.records_for(kTarget), cold_lines);
  }
}

// Whatever is not at hand makes the step wait, as it did before: an expired or absent entry asks
// the control plane again; assessments that must be gathered are, and the cache answers after.
TEST_F(DirectiveFetcherTest, ARequestWaitsForWhatIsNotAtHand) {
  struct Case {
    std::string name;
    std::optional<std::string> max_age;
    std::chrono::seconds later;
    bool assessments_at_hand;
    std::string source_ip;
    std::size_t second_calls;
  };
  const std::vector<Case> cases = {
      {"expired entry", "90", std::chrono::seconds(91), true, "10.0.0.5", 1},
      {"nothing cached without a lifetime", std::nullopt, std::chrono::seconds(0), true, "10.0.0.5",
       1},
      {"another client's key", "90", std::chrono::seconds(0), true, "10.0.0.6", 1},
      {"assessments to gather", "90", std::chrono::seconds(0), false, "10.0.0.5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.answer_always("GetPolicy", policy_answer(directive_for("api.example.com"), c.max_age));
    DirectiveFetcher fetcher(enabled_cache(), services());
    auto first = context_with({{"host", "api.example.com"}});
    EXPECT_TRUE(waited(fetcher, first, message_));
    const std::size_t calls = fake_.calls("GetPolicy").size();
    const std::size_t gatherings = gathering_.asked().size();
    clock_->advance(c.later);
    gathering_.hold(!c.assessments_at_hand);

    auto second = context_with({{"host", "api.example.com"}});
    second.client_socket_addr = boost::asio::ip::tcp::endpoint(ip::make_address(c.source_ip),
                                                               second.client_socket_addr->port());
    EXPECT_TRUE(waited(fetcher, second, message_));
    gathering_.hold(false);

    EXPECT_EQ(fake_.calls("GetPolicy").size(), calls + c.second_calls);
    EXPECT_EQ(gathering_.asked().size(), gatherings + 1);
    EXPECT_EQ(second.directive, first.directive);
    EXPECT_TRUE(second.directive);
    EXPECT_EQ(second.error_message, std::nullopt);
  }
}

// A cache whose lock is taken for writing is not waited for inside the step: the step waits, and
// finds the directive once the writer is done. (The first request fetched the directive, so the
// thread keeps no hit of it that could answer without the lock.)
TEST_F(DirectiveFetcherTest, ABusyCacheMakesTheStepWait) {
  fake_.answer("GetPolicy", policy_answer(directive_for("api.example.com"), "90"));
  const auto cache = enabled_cache();
  DirectiveFetcher fetcher(cache, services());
  auto first = context_with({{"host", "api.example.com"}});
  EXPECT_TRUE(waited(fetcher, first, message_));

  auto writer = kestro::testing::run(cache->lock.write());
  auto second = context_with({{"host", "api.example.com"}});
  auto step = fetcher.process(second, message_);
  ASSERT_TRUE(step.waits());
  writer.unlock();
  kestro::testing::run(step.take_work());

  EXPECT_EQ(second.directive, first.directive);
  EXPECT_EQ(fake_.calls("GetPolicy").size(), 1u);
}

TEST(RecordResolverError, EachKindLeavesItsSeverityAndText) {
  struct Case {
    ResolverError error;
    std::optional<std::string> error_message;
    EventSeverity severity;
    std::vector<CapturedRecord> lines;
  };
  const std::vector<Case> cases = {
      {ResolverError::cannot_get_directive("call failed"),
       std::nullopt,
       EventSeverity::kWarning,
       {}},
      {ResolverError::cannot_parse_directive("bad json"),
       "Kestro: Unable to parse directive.",
       EventSeverity::kError,
       {error_line("Unable to parse directive: bad json")}},
      {ResolverError(ResolverError::Kind::CannotGetCredential, "no credential"),
       "Kestro: Unable to fetch directive credential.",
       EventSeverity::kError,
       {error_line("Unable to fetch directive credential: no credential")}},
      {ResolverError::directive_host_mismatch("hosts differ"),
       "Kestro: Directive host doesn't match original host: hosts differ.",
       EventSeverity::kError,
       {error_line("hosts differ")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.error));
    shared::BaseContext context;
    const LogCapture logs;
    record_resolver_error(context, c.error);
    EXPECT_EQ(context.error_message, c.error_message);
    EXPECT_EQ(context.event_severity, c.severity);
    EXPECT_EQ(logs.records_for(kTarget), c.lines);
  }
}

// While the control plane is down every request meets the same failure: the first is written, the
// rest of the burst is counted, and the first after a second is written with that count.
TEST(RecordResolverError, ABurstOfOneKindIsOneLineAndACountedOne) {
  const LogCapture logs;
  constexpr int kBurst = 25;
  for (int i = 0; i < kBurst; ++i) {
    shared::BaseContext context;
    record_resolver_error(context,
                          ResolverError(ResolverError::Kind::CannotGetCredential, "no credential"));
    // Every request still records its failure.
    EXPECT_EQ(context.error_message, "Kestro: Unable to fetch directive credential.");
  }
  // Another kind has a line of its own.
  shared::BaseContext other;
  record_resolver_error(other, ResolverError::cannot_parse_directive("bad json"));
  EXPECT_EQ(logs.records_for(kTarget),
            (std::vector<CapturedRecord>{
                error_line("Unable to fetch directive credential: no credential"),
                error_line("Unable to parse directive: bad json")}));

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  shared::BaseContext later;
  record_resolver_error(later,
                        ResolverError(ResolverError::Kind::CannotGetCredential, "no credential"));
  const auto records = logs.records_for(kTarget);
  ASSERT_EQ(records.size(), 3u);
  const std::string expected_start = "Unable to fetch directive credential: no credential (and " +
                                     std::to_string(kBurst - 1) + " more like it in the last ";
  EXPECT_TRUE(records[2].message.starts_with(expected_start)) << records[2].message;
  EXPECT_TRUE(records[2].message.ends_with(" s)")) << records[2].message;
  EXPECT_EQ(records[2].level, Level::Error);
}

TEST_F(DirectiveFetcherTest, NoRecordCarriesTheAssessmentsSecrets) {
  fake_.answer("GetPolicy", policy_answer(directive_for("other.example.com"), "90"));
  fake_.answer("GetPolicy", policy_text_answer(R"({"id":1})", "90"));
  const LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    auto context = context_with({{"host", "api.example.com"}});
    run_fetcher(context, message_);
  }
  EXPECT_NE(policy_request(0).agent_assessment().find(kToken), std::string::npos);
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
