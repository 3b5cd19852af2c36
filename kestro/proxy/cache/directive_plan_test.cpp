#include "kestro/proxy/cache/directive_plan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kestro/core/clock.hpp"
#include "kestro/proxy/cache/directive_cache.hpp"

namespace kestro::proxy::cache {
namespace {

using directive::AgentProxyDirective;
using directive::AgentProxyDirectiveFiltersInject;
using Kind = directive::AgentProxyDirectiveFiltersInject::Kind;
using types::AgentProxyDirectiveFiltersInjectHTTP;

constexpr auto bit(PlannedStep step) { return static_cast<std::uint8_t>(step); }

AgentProxyDirective with_inject(Kind kind,
                                decltype(AgentProxyDirectiveFiltersInject::record) record) {
  AgentProxyDirective directive;
  directive.id = "directive-1";
  directive.server_workload.filters =
      directive::AgentProxyDirectiveFilters{AgentProxyDirectiveFiltersInject{kind, record}};
  return directive;
}

AgentProxyDirective with_http(AgentProxyDirectiveFiltersInjectHTTP http, Kind kind = Kind::kHttp) {
  return with_inject(kind, std::move(http));
}

AgentProxyDirectiveFiltersInjectHTTP headers(std::vector<types::HeaderFilter> filters) {
  AgentProxyDirectiveFiltersInjectHTTP http;
  http.header_filters = std::move(filters);
  return http;
}

struct PlanCase {
  std::string name;
  std::function<AgentProxyDirective()> make;
  std::uint8_t steps;
};

TEST(DirectivePlan, NamesTheStepsThatActForTheDirective) {
  const std::vector<PlanCase> cases = {
      {"nothing", [] { return AgentProxyDirective{}; }, 0},
      // An empty collect list still has the body read.
      {"empty collect list",
       [] {
         AgentProxyDirective directive;
         directive.server_workload.collect = std::vector<directive::CollectRequest>{};
         return directive;
       },
       bit(PlannedStep::kDataCollection)},
      {"no cusp functions",
       [] {
         AgentProxyDirective directive;
         directive.cusp_functions = std::vector<types::CuspFunction>{};
         return directive;
       },
       0},
      {"a cusp function",
       [] {
         AgentProxyDirective directive;
         directive.cusp_functions = std::vector<types::CuspFunction>{types::CredentialFunction{}};
         return directive;
       },
       bit(PlannedStep::kCuspFunctions)},
      {"http filters without a filter",
       [] { return with_http(AgentProxyDirectiveFiltersInjectHTTP{}); }, 0},
      {"a header filter",
       [] {
         return with_http(headers({{"X-Key", "$KEY"}}));
       },
       bit(PlannedStep::kHeaderInjection)},
      {"a header filter of the warehouse kind",
       [] {
         return with_http(headers({{"X-Key", "$KEY"}}), Kind::kSnowflake);
       },
       bit(PlannedStep::kHeaderInjection)},
      {"a query filter",
       [] {
         AgentProxyDirectiveFiltersInjectHTTP http;
         http.query_param_filters = {{"key", "$KEY"}};
         return with_http(std::move(http));
       },
       bit(PlannedStep::kQueryInjection)},
      {"a body filter",
       [] {
         AgentProxyDirectiveFiltersInjectHTTP http;
         http.body_filters = {{std::string("$KEY"), types::InjectAction::kReplace, "password"}};
         return with_http(std::move(http));
       },
       bit(PlannedStep::kBodyInjection)},
      {"a signature",
       [] {
         AgentProxyDirectiveFiltersInjectHTTP http;
         http.signature = types::AwsSignature{};
         return with_http(std::move(http));
       },
       bit(PlannedStep::kSigning)},
      // The login kinds' filters are no HTTP filters, whatever the record holds.
      {"a login kind",
       [] {
         return with_http(headers({{"X-Key", "$KEY"}}), Kind::kPostgres);
       },
       0},
      {"a login record",
       [] {
         return with_inject(Kind::kMysql,
                            directive::AgentProxyDirectiveFiltersInjectUsernamePassword{
                                std::string("user"), "$PASSWORD"});
       },
       0},
      {"everything",
       [] {
         AgentProxyDirectiveFiltersInjectHTTP http = headers({{"X-Key", "$KEY"}});
         http.query_param_filters = {{"key", "$KEY"}};
         http.body_filters = {{std::string("$KEY"), types::InjectAction::kReplace, "password"}};
         http.signature = types::AwsSignature{};
         auto directive = with_http(std::move(http));
         directive.server_workload.collect = std::vector<directive::CollectRequest>{};
         directive.cusp_functions = std::vector<types::CuspFunction>{types::CredentialFunction{}};
         return directive;
       },
       0x3F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto directive = c.make();
    EXPECT_EQ(plan_directive(directive).steps, c.steps);
    // The plan made with the directive is the same.
    const auto planned = make_planned_directive(directive);
    ASSERT_NE(plan_of(planned), nullptr);
    EXPECT_EQ(plan_of(planned)->steps, c.steps);
    EXPECT_EQ(*planned, directive);
  }
}

TEST(DirectivePlan, ReadsTheFiltersNamesOnceFromTheDirectiveItHolds) {
  AgentProxyDirectiveFiltersInjectHTTP http =
      headers({{"X-Key", "Bearer $TOKEN"},
               {"bad name", "$OTHER"},
               {"X-Pair", "$USER:$PASS"},
               {"X-Gone", "", types::InjectAction::kDelete}});
  http.query_param_filters = {{"key", "$QUERY_KEY"}};
  http.body_filters = {{std::string("$BODY_KEY"), types::InjectAction::kReplace, "password"},
                       {std::nullopt, types::InjectAction::kDelete, "old"}};
  const auto planned = make_planned_directive(with_http(std::move(http)));
  const DirectivePlan* plan = plan_of(planned);
  ASSERT_NE(plan, nullptr);

  using Names = std::vector<std::string_view>;
  EXPECT_EQ(Names(plan->header_credential_names.begin(), plan->header_credential_names.end()),
            (Names{"TOKEN", "OTHER", "USER", "PASS"}));
  EXPECT_EQ(Names(plan->query_credential_names.begin(), plan->query_credential_names.end()),
            Names{"QUERY_KEY"});
  EXPECT_EQ(Names(plan->body_credential_names.begin(), plan->body_credential_names.end()),
            Names{"BODY_KEY"});
  ASSERT_EQ(plan->header_field_names.size(), 4u);
  EXPECT_EQ(plan->header_field_names[0], core::Result<std::string>("x-key"));
  ASSERT_FALSE(plan->header_field_names[1]);
  EXPECT_EQ(plan->header_field_names[1].error().message(), "invalid HTTP header name");
  EXPECT_EQ(plan->header_field_names[3], core::Result<std::string>("x-gone"));

  // Credential resolution reads the filters of any kind that holds them; the steps do not act.
  const auto login_directive = with_http(headers({{"X-Key", "$KEY"}}), Kind::kPostgres);
  const auto login_kind = plan_directive(login_directive);
  EXPECT_EQ(login_kind.steps, 0);
  EXPECT_EQ(
      Names(login_kind.header_credential_names.begin(), login_kind.header_credential_names.end()),
      Names{"KEY"});

  // The names are views into the directive the holder keeps, which the plan lives with.
  const auto& filters = std::get<AgentProxyDirectiveFiltersInjectHTTP>(
      planned->server_workload.filters->inject.record);
  const std::string& value = filters.header_filters[0].field_value;
  EXPECT_EQ(plan->header_credential_names[0].data(), value.data() + value.find('$') + 1);
}

TEST(DirectivePlan, OnlyADirectiveMadeWithItsPlanHasOne) {
  EXPECT_EQ(plan_of(std::make_shared<const AgentProxyDirective>()), nullptr);
  EXPECT_EQ(plan_of(nullptr), nullptr);
  // A holder that shares the record but points at another directive names no plan.
  const auto planned = make_planned_directive(with_http(headers({{"X-Key", "$KEY"}})));
  static const AgentProxyDirective other;
  const std::shared_ptr<const AgentProxyDirective> aliased(planned, &other);
  EXPECT_EQ(plan_of(aliased), nullptr);

  // A reference carries the plan of the directive it reads, however it was made and copied.
  const DirectiveRef shared(planned);
  EXPECT_EQ(shared.plan(), plan_of(planned));
  const DirectiveRef kept = DirectiveRef::kept(planned);
  DirectiveRef copy = kept;
  EXPECT_EQ(copy.plan(), plan_of(planned));
  DirectiveRef moved = std::move(copy);
  EXPECT_EQ(moved.plan(), plan_of(planned));
  moved.reset();
  EXPECT_EQ(moved.plan(), nullptr);
  EXPECT_EQ(DirectiveRef(std::make_shared<const AgentProxyDirective>()).plan(), nullptr);
}

class CachedPlans : public ::testing::Test {
 protected:
  static constexpr std::string_view kKey = "key-of-one-connection";
  static constexpr auto kLifetime = std::chrono::seconds(60);

  void insert(const std::string& key, AgentProxyDirective directive) {
    handle_->cache->insert(key, std::move(directive), clock_->system_now() + kLifetime);
  }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  DirectiveCacheHandle handle_ =
      make_directive_cache_handle(std::make_unique<DirectiveCache>(clock_));
};

TEST_F(CachedPlans, ADirectiveStoredAgainUnderItsKeyComesWithANewPlan) {
  insert(std::string(kKey), AgentProxyDirective{});
  const auto first = handle_->try_get_shared(std::string(kKey));
  ASSERT_NE(first.plan(), nullptr);
  EXPECT_EQ(first.plan()->steps, 0);

  insert(std::string(kKey), with_http(headers({{"X-Key", "$KEY"}})));
  const auto second = handle_->try_get_shared(std::string(kKey));
  ASSERT_NE(second.plan(), nullptr);
  EXPECT_EQ(second.plan()->steps, bit(PlannedStep::kHeaderInjection));
  // The first request's directive and plan live on for it.
  EXPECT_EQ(first.plan()->steps, 0);
}

TEST_F(CachedPlans, AConnectionsLastHitHoldsWhileTheCacheIsUnchangedAndTheEntryUnexpired) {
  const std::string key(kKey);
  insert(key, with_http(headers({{"X-Key", "$KEY"}})));
  ConnectionDirectiveKey kept;
  DirectiveCaching::SystemTime expires_at{};
  kept.found = {handle_.get(), handle_->cache->generation(),
                handle_->try_get_shared(key, &expires_at), expires_at};
  EXPECT_EQ(expires_at, clock_->system_now() + kLifetime);
  ASSERT_NE(kept.found_in(*handle_), nullptr);
  EXPECT_EQ(kept.found_in(*handle_)->get(), kept.found.directive.get());

  // Another cache's lookup is no answer.
  const auto other = make_directive_cache_handle(std::make_unique<DirectiveCache>(clock_));
  EXPECT_EQ(kept.found_in(*other), nullptr);

  // Any change of the entries, another key's too, ends it.
  insert("another-key", AgentProxyDirective{});
  EXPECT_EQ(kept.found_in(*handle_), nullptr);

  // So does the entry's expiry.
  kept.found = {handle_.get(), handle_->cache->generation(),
                handle_->try_get_shared(key, &expires_at), expires_at};
  ASSERT_NE(kept.found_in(*handle_), nullptr);
  clock_->advance(kLifetime);
  EXPECT_EQ(kept.found_in(*handle_), nullptr);
}

}  // namespace
}  // namespace kestro::proxy::cache
