#include "kestro/proxy/protocols/http/filter_chain.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestro/core/log.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/proxy/protocols/http/filters/connect_to_server.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/chain_run.hpp"
#include "kestro/testing/proxy/protocols/shared/base_context_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

using namespace std::chrono_literals;

// Records that it ran (and, when told to wait, that its work ran) and, when told to, answers the
// client itself.
class RecordingStep final : public Filter {
 public:
  RecordingStep(std::vector<std::string>& calls, std::string name,
                std::optional<std::uint16_t> answer = std::nullopt, bool waits = false)
      : calls_(calls), name_(std::move(name)), answer_(answer), waits_(waits) {}

  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override {
    calls_.push_back(name_ + (message.request ? " with request" : " without request"));
    if (answer_) respond_with_status(*answer_, "", context, message);
    if (!waits_) return StepResult::Continue();
    return StepResult::Wait(work());
  }

 private:
  boost::asio::awaitable<void> work() {
    calls_.push_back(name_ + "'s work");
    co_return;
  }

  std::vector<std::string>& calls_;
  std::string name_;
  std::optional<std::uint16_t> answer_;
  bool waits_;
};

// Answers every request it is given with `status`, from `from`.
class AnsweringSender final : public filters::RequestSender {
 public:
  AnsweringSender(std::vector<std::string>& calls,
                  std::optional<boost::asio::ip::tcp::endpoint> from)
      : calls_(calls), from_(from) {}

  boost::asio::awaitable<void> send_out_request(WorkloadMessage& message,
                                                shared::BaseContext& /*context*/) override {
    calls_.push_back("forwarding");
    message.request.reset();
    message.response.emplace();
    message.response->head.result(200);
    message.response->remote_addr = from_;
    co_return;
  }

 private:
  std::vector<std::string>& calls_;
  std::optional<boost::asio::ip::tcp::endpoint> from_;
};

// The messages of the records of `target`, in order.
std::vector<std::string> messages_of(const testing::LogCapture& logs, std::string_view target) {
  std::vector<std::string> messages;
  for (const auto& record : logs.records_for(std::string(target)))
    messages.push_back(record.message);
  return messages;
}

const boost::asio::ip::tcp::endpoint kServer(boost::asio::ip::make_address("192.0.2.7"), 8443);
const boost::asio::ip::tcp::endpoint kEarlier(boost::asio::ip::make_address("198.51.100.1"), 1);

TEST(FilterChainDriver, EveryStepRunsAfterAnAnswerWhichIsNotForwarded) {
  std::vector<std::string> calls;
  RecordingStep first(calls, "first", 400);
  RecordingStep second(calls, "second");
  RecordingStep response(calls, "response");
  AnsweringSender forwarding(calls, kServer);
  FilterChain chain;
  chain.request_steps = {&first, &second};
  chain.response_steps = {&response};
  chain.forwarding = &forwarding;
  shared::BaseContext context;
  // The engine's own answer came from no server workload: an earlier address does not survive.
  context.server_workload_addr = kEarlier;
  WorkloadMessage message;
  message.request.emplace();
  testing::LogCapture logs;
  testing::run(testing_support::run_chain(chain, context, message));
  EXPECT_EQ(calls, (std::vector<std::string>{"first with request", "second without request",
                                             "response without request"}));
  ASSERT_TRUE(message.response);
  EXPECT_EQ(message.response->head.result_int(), 400);
  EXPECT_TRUE(context.response_produced);
  EXPECT_EQ(context.server_workload_addr, std::nullopt);
  const auto lines = logs.records_for("kestro_proxy::filter_chain");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].message.starts_with("Processed request in: "));
  EXPECT_TRUE(lines[1].message.starts_with("Processed response in: "));
  // Forwarding found nothing to send: its start line without an end line.
  EXPECT_EQ(messages_of(logs, "kestro_proxy::protocols::http::filters::connect_to_server"),
            (std::vector<std::string>{"ConnectToServer filter start."}));
  EXPECT_EQ(messages_of(logs, "kestro_proxy::protocols::http::filters::server_workload_addr_settr"),
            (std::vector<std::string>{"ServerWorkloadAddrSettr filter start.",
                                      "ServerWorkloadAddrSettr filter end."}));
}

// A step that waits has its work awaited in its turn; forwarding follows the request steps, and
// the response steps read the address of the server workload that answered.
TEST(FilterChainDriver, WaitingWorkRunsInItsTurnAndForwardingEndsTheRequestSteps) {
  std::vector<std::string> calls;
  RecordingStep first(calls, "first");
  RecordingStep second(calls, "second", std::nullopt, true);
  RecordingStep third(calls, "third");
  AnsweringSender forwarding(calls, kServer);
  std::optional<boost::asio::ip::tcp::endpoint> seen;
  class AddressReader final : public Filter {
   public:
    explicit AddressReader(std::optional<boost::asio::ip::tcp::endpoint>& seen) : seen_(seen) {}
    StepResult process(shared::BaseContext& context, WorkloadMessage& /*message*/) override {
      seen_ = context.server_workload_addr;
      return StepResult::Continue();
    }

   private:
    std::optional<boost::asio::ip::tcp::endpoint>& seen_;
  } reader(seen);
  FilterChain chain;
  chain.request_steps = {&first, &second, &third};
  chain.response_steps = {&reader};
  chain.forwarding = &forwarding;
  shared::BaseContext context;
  context.server_workload_addr = kEarlier;
  WorkloadMessage message;
  message.request.emplace();
  testing::LogCapture logs;
  testing::run(testing_support::run_chain(chain, context, message));
  EXPECT_EQ(
      messages_of(logs, "kestro_proxy::protocols::http::filters::connect_to_server"),
      (std::vector<std::string>{"ConnectToServer filter start.", "ConnectToServer filter end."}));
  EXPECT_EQ(calls, (std::vector<std::string>{"first with request", "second with request",
                                             "second's work", "third with request", "forwarding"}));
  EXPECT_EQ(seen, kServer);
  ASSERT_TRUE(message.response);
  EXPECT_FALSE(context.response_produced);
}

// Driven by hand, outside any coroutine: the steps that do not wait run within next(), and next()
// hands back only the work that waits (a request step's, forwarding, a response step's), each in
// its turn, and then no work.
TEST(ChainRunDriver, HandsBackOnlyTheWorkThatWaitsInItsTurn) {
  std::vector<std::string> calls;
  RecordingStep first(calls, "first");
  RecordingStep second(calls, "second", std::nullopt, true);
  RecordingStep third(calls, "third");
  RecordingStep answer(calls, "answer", std::nullopt, true);
  RecordingStep last(calls, "last");
  AnsweringSender forwarding(calls, kServer);
  FilterChain chain;
  chain.request_steps = {&first, &second, &third};
  chain.response_steps = {&answer, &last};
  chain.forwarding = &forwarding;
  shared::BaseContext context;
  WorkloadMessage message;
  message.request.emplace();
  testing::LogCapture logs;
  ChainRun run(chain, context, message);
  std::vector<std::vector<std::string>> seen_before_each_work;
  for (auto work = run.next(); work.valid(); work = run.next()) {
    seen_before_each_work.push_back(calls);
    testing::run(std::move(work));
  }
  EXPECT_EQ(
      seen_before_each_work,
      (std::vector<std::vector<std::string>>{
          {"first with request", "second with request"},
          {"first with request", "second with request", "second's work", "third with request"},
          {"first with request", "second with request", "second's work", "third with request",
           "forwarding", "answer without request"},
      }));
  EXPECT_EQ(calls.back(), "last without request");
  EXPECT_EQ(context.server_workload_addr, kServer);
  // Done: nothing more is run or handed back.
  EXPECT_FALSE(run.next().valid());
  EXPECT_EQ(calls.size(), 8u);
  const auto lines = logs.records_for("kestro_proxy::filter_chain");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].message.starts_with("Processed request in: "));
  EXPECT_TRUE(lines[1].message.starts_with("Processed response in: "));
}

// A chain whose steps do not wait and which forwards nothing runs whole within one call.
TEST(ChainRunDriver, AChainThatDoesNotWaitRunsWithinOneCall) {
  std::vector<std::string> calls;
  RecordingStep first(calls, "first", 403);
  RecordingStep response(calls, "response");
  AnsweringSender forwarding(calls, kServer);
  FilterChain chain;
  chain.request_steps = {&first};
  chain.response_steps = {&response};
  chain.forwarding = &forwarding;
  shared::BaseContext context;
  WorkloadMessage message;
  message.request.emplace();
  ChainRun run(chain, context, message);
  EXPECT_FALSE(run.next().valid());
  EXPECT_EQ(calls, (std::vector<std::string>{"first with request", "response without request"}));
  ASSERT_TRUE(message.response);
  EXPECT_EQ(message.response->head.result_int(), 403);
}

TEST(RespondWithStatus, ReplacesTheRequestAndAnyEarlierResponse) {
  shared::BaseContext context;
  WorkloadMessage message;
  message.request.emplace();
  message.response.emplace();
  message.response->head.result(200);
  respond_with_status(403, "Agent Proxy not allowed to connect to itself.", context, message);
  EXPECT_FALSE(message.request);
  ASSERT_TRUE(message.response);
  EXPECT_EQ(message.response->head.result_int(), 403);
  EXPECT_EQ(message.response->body.bytes(), "Agent Proxy not allowed to connect to itself.");
  EXPECT_TRUE(message.response->body.is_replaced());
  EXPECT_EQ(message.response->head.begin(), message.response->head.end());
  EXPECT_TRUE(context.response_produced);
}

// Keeps DEBUG records off for the process while it lives; the capturing logger, once installed,
// would take every level.
class DebugOff {
 public:
  DebugOff() : saved_(core::log::detail::g_max_level.load()) {
    core::log::detail::g_max_level.store(static_cast<std::uint8_t>(core::log::LevelFilter::Info));
  }
  ~DebugOff() { core::log::detail::g_max_level.store(saved_); }
  DebugOff(const DebugOff&) = delete;
  DebugOff& operator=(const DebugOff&) = delete;

 private:
  std::uint8_t saved_;
};

directive::AgentProxyDirective injecting_headers() {
  types::AgentProxyDirectiveFiltersInjectHTTP http;
  http.header_filters = {{"X-Key", "$KEY"}};
  directive::AgentProxyDirective directive;
  directive.server_workload.filters =
      directive::AgentProxyDirectiveFilters{directive::AgentProxyDirectiveFiltersInject{
          directive::AgentProxyDirectiveFiltersInject::Kind::kHttp, std::move(http)}};
  return directive;
}

// Puts `directive` into the context, as the directive step does.
class DirectiveStep final : public Filter {
 public:
  explicit DirectiveStep(directive::AgentProxyDirective directive)
      : directive_(std::move(directive)) {}
  StepResult process(shared::BaseContext& context, WorkloadMessage& /*message*/) override {
    context.set_directive(directive_);
    return StepResult::Continue();
  }

 private:
  directive::AgentProxyDirective directive_;
};

// A step that the directive's plan leaves out is not called while its DEBUG lines are off; every
// other step is, in its turn.
TEST(FilterChainDriver, RunsThePlannedStepsThatTheRequestsDirectiveNeeds) {
  constexpr std::string_view kHeadersTarget = "test::headers_step";
  constexpr std::string_view kBodyTarget = "test::body_step";
  struct Case {
    std::string name;
    // Gives the context its directive before the chain runs.
    std::function<void(shared::BaseContext&)> directive;
    // A step before the planned ones puts in the directive that needs the headers step.
    bool fetched;
    bool debug;
    std::vector<std::string> calls;
  };
  const auto none = [](shared::BaseContext&) {};
  const auto needing_nothing = [](shared::BaseContext& context) {
    context.set_directive(directive::AgentProxyDirective{});
  };
  const std::vector<Case> cases = {
      {"without a directive", none, false, false, {"always"}},
      {"a directive that needs no planned step", needing_nothing, false, false, {"always"}},
      {"a directive that injects headers",
       [](shared::BaseContext& context) { context.set_directive(injecting_headers()); },
       false,
       false,
       {"always", "headers"}},
      {"a directive fetched by an earlier step", none, true, false, {"always", "headers"}},
      // Made without a plan: every step asks it for itself.
      {"a changed directive",
       [](shared::BaseContext& context) {
         context.set_directive(directive::AgentProxyDirective{});
         mutable_directive(context.directive).id = "changed";
       },
       false,
       false,
       {"always", "headers", "body"}},
      // The steps write their lines even when they do nothing else.
      {"DEBUG lines on", needing_nothing, false, true, {"always", "headers", "body"}},
      {"DEBUG lines on without a directive", none, false, true, {"always", "headers", "body"}},
  };
  // Installs the capturing logger before any DebugOff saves the level.
  const testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    DirectiveStep fetcher(injecting_headers());
    RecordingStep always(calls, "always");
    RecordingStep headers(calls, "headers");
    RecordingStep body(calls, "body");
    AnsweringSender forwarding(calls, kServer);
    FilterChain chain;
    chain.request_steps = {&fetcher, &always, &headers, &body};
    if (!c.fetched) chain.request_steps.erase(chain.request_steps.begin());
    chain.request_uses.resize(chain.request_steps.size());
    chain.request_uses[chain.request_steps.size() - 2] = {cache::PlannedStep::kHeaderInjection,
                                                          kHeadersTarget};
    chain.request_uses[chain.request_steps.size() - 1] = {cache::PlannedStep::kBodyInjection,
                                                          kBodyTarget};
    chain.forwarding = &forwarding;
    shared::BaseContext context;
    c.directive(context);
    WorkloadMessage message;
    message.request.emplace();
    {
      std::optional<DebugOff> quiet;
      if (!c.debug) quiet.emplace();
      testing::run(testing_support::run_chain(chain, context, message));
    }
    std::vector<std::string> request_steps;
    for (const auto& call : calls) {
      if (call.ends_with(" with request")) {
        request_steps.push_back(call.substr(0, call.size() - std::string(" with request").size()));
      }
    }
    EXPECT_EQ(request_steps, c.calls);
    // Forwarding follows whatever the plan left out.
    EXPECT_EQ(calls.back(), "forwarding");
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
