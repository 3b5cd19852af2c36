#include "kestro/proxy/protocols/http/filters/cusp_function_executor.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kestro/core/error.hpp"
#include "kestro/core/log.hpp"
#include "kestro/json/content.hpp"
#include "kestro/json/reader.hpp"
#include "kestro/net/charset.hpp"
#include "kestro/net/status.hpp"
#include "kestro/proxy/cache/credential_cache_key.hpp"
#include "kestro/proxy/protocols/shared/visible_ascii.hpp"
#include "kestro/types/cusp_function.hpp"
#include "kestro/types/cusp_function_request.hpp"
#include "kestro/types/filter.hpp"
#include "kestro/types/http_data.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

namespace asio = boost::asio;
using directive::AgentProxyDirectiveFiltersInject;
using types::AgentProxyDirectiveFiltersInjectHTTP;
using types::CredentialFunction;
using SystemTime = core::Clock::SystemTime;

constexpr std::string_view kTarget = CuspFunctionExecutor::kLogTarget;

// A function's failure text: what the context carries and the ERROR line ends with. Never holds a
// value taken from the answer or a resolved filter value.
using Failure = std::string;
template <class T>
using Outcome = core::Result<T, Failure>;

// What every function of one run shares.
struct Run {
  shared::BaseContext& context;
  const std::string& directive_id;
  const assessment::Assessments& assessments;
};

// One queried value, ready to be cached under its variable name.
struct QueryResult {
  std::string name;
  std::string value;
  SystemTime expires_at;
};

std::string_view kind_name(AgentProxyDirectiveFiltersInject::Kind kind) {
  using Kind = AgentProxyDirectiveFiltersInject::Kind;
  switch (kind) {
    case Kind::kHttp:
      return "HTTP";
    case Kind::kPostgres:
      return "Postgres";
    case Kind::kRedshift:
      return "Redshift";
    case Kind::kMysql:
      return "MySQL";
    case Kind::kRedis:
      return "Redis";
    case Kind::kSnowflake:
      return "Snowflake";
  }
  return "unknown";
}

// The answer of one function: its headers and its body text, parsed as JSON on first need.
class Answer {
 public:
  Answer(const net::HeaderMap& headers, std::string body)
      : headers_(headers), body_(std::move(body)) {}

  Outcome<std::string> extract(const types::HttpCollectRequest& request) {
    if (const auto* header = std::get_if<types::HeaderAsText>(&request)) {
      const auto value = headers_.get(header->header_name);
      if (!value) {
        return core::unexpected("Header " + header->header_name + " not found in response");
      }
      if (!shared::is_visible_ascii_text(*value)) {
        return core::unexpected("Error converting header " + header->header_name +
                                " to string: failed to convert header to a str");
      }
      return std::string(*value);
    }
    const auto& path = std::get<types::BodyAsJson>(request).path;
    if (!json_) {
      // The reader's messages name a position, never the text.
      auto content = json::parse_content(body_);
      if (!content) {
        json_ = core::unexpected("Couldn't parse JSON body from cusp function HTTP response: " +
                                 content.error().message());
      } else {
        json_ = json::json_value_from_buffered(*content);
      }
    }
    if (!*json_) return core::unexpected(json_->error());
    auto value = types::extract_json_at_path(**json_, path);
    if (!value) {
      return core::unexpected("Couldn't find " + types::http_path_to_string(path) +
                              " in JSON body from cusp function HTTP response");
    }
    return std::move(*value);
  }

 private:
  const net::HeaderMap& headers_;
  std::string body_;
  std::optional<Outcome<nlohmann::json>> json_;
};

// `now` plus `seconds`; an expiry beyond the clock's range is the end of the range, so that such
// an entry simply never expires.
SystemTime expiry_after(SystemTime now, std::uint64_t seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(SystemTime::max() - now);
  if (room.count() < 0 || seconds >= static_cast<std::uint64_t>(room.count())) {
    return SystemTime::max();
  }
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

Outcome<std::vector<QueryResult>> query_results(const CredentialFunction& function, Answer& answer,
                                                const core::Clock& clock) {
  std::vector<QueryResult> results;
  results.reserve(function.response_query.size());
  for (const auto& query : function.response_query) {
    auto name = types::find_variable_reference(query.field_template);
    if (!name) {
      return core::unexpected("Couldn't extract variable name from template " +
                              query.field_template);
    }
    auto value = answer.extract(query.value_collect);
    if (!value) return core::unexpected(std::move(value).error());
    const auto cache_time_text = answer.extract(query.cache_with);
    if (!cache_time_text) return core::unexpected(cache_time_text.error());
    const auto cache_time = parse_cache_time(*cache_time_text);
    if (!cache_time) {
      return core::unexpected("Couldn't parse cache time from cusp function HTTP response: " +
                              cache_time.error());
    }
    results.push_back(QueryResult{std::move(*name), std::move(*value),
                                  expiry_after(clock.system_now(), *cache_time)});
  }
  return results;
}

// A function counts as cached when it has queries and every query's variable has an unexpired
// entry under this run's key for that one name.
asio::awaitable<bool> is_cached(const CredentialFunction& function, const Run& run,
                                const resolvers::CredentialCache& cache) {
  if (function.response_query.empty()) co_return false;
  for (const auto& query : function.response_query) {
    auto name = types::find_variable_reference(query.field_template);
    if (!name) co_return false;
    // One lookup at a time: the read lock is taken and released inside. The arguments are named
    // locals: GCC 12 mishandles temporaries made inside a co_await expression.
    std::vector<std::string> names{std::move(*name)};
    const auto hit = co_await resolvers::get_cached_credentials(std::move(names), run.directive_id,
                                                                run.assessments, cache,
                                                                run.context.collected_http_data);
    if (!hit) co_return false;
  }
  co_return true;
}

// Each entry under the key credential resolution looks up for exactly this one name.
asio::awaitable<void> store_results(std::vector<QueryResult> results, const Run& run,
                                    const resolvers::CredentialCache& cache) {
  for (auto& result : results) {
    // Named locals: GCC 12 mishandles temporaries made inside a co_await expression.
    std::vector<std::string> names{result.name};
    std::vector<resolvers::Credential> credentials{
        resolvers::Credential{std::move(result.name), std::move(result.value)}};
    co_await resolvers::store_credentials(std::move(names), run.directive_id, run.assessments,
                                          run.context.collected_http_data, std::move(credentials),
                                          result.expires_at, cache);
  }
}

asio::awaitable<Outcome<void>> execute(const CredentialFunction& function, const Run& run,
                                       const resolvers::CredentialCache& cache,
                                       const resolvers::CredentialResolverServices& services) {
  const auto& parts = function.http_request_parts;
  std::optional<AgentProxyDirectiveFiltersInjectHTTP> resolved_filters;
  if (parts.http_inject_filters) {
    AgentProxyDirectiveFiltersInject inject{AgentProxyDirectiveFiltersInject::Kind::kHttp,
                                            *parts.http_inject_filters};
    auto resolved = co_await resolvers::resolve_credentials(
        run.context, *run.context.directive_request, run.assessments,
        run.context.control_plane_client, cache, run.context.collected_http_data, std::move(inject),
        services);
    if (!resolved) {
      co_return core::unexpected("Variable resolution failed when executing cusp function: " +
                                 resolved.error().message);
    }
    auto* filters = std::get_if<AgentProxyDirectiveFiltersInjectHTTP>(&resolved->record);
    if (resolved->kind != AgentProxyDirectiveFiltersInject::Kind::kHttp || filters == nullptr) {
      co_return core::unexpected("Expected HTTP inject filters from variable resolution but got " +
                                 std::string(kind_name(resolved->kind)) + " filters");
    }
    resolved_filters = std::move(*filters);
  }

  // Only a failing body filter or client fails the building; a URL or header that does not
  // parse is held in the prepared request and fails the sending below.
  auto prepared = types::build_resolved_request(parts, std::move(resolved_filters));
  if (!prepared) {
    co_return core::unexpected("Error creating resolved request from cusp function: " +
                               prepared.error().message());
  }

  auto response = co_await prepared->send();
  if (!response) {
    co_return core::unexpected("Error running cusp function executable: " +
                               core::format_error_chain(response.error()));
  }
  const std::string text = types::cusp_function_text(function);
  KESTRO_INFO(kTarget, "{} response code: {}", text, net::status_text(response->status()));

  if (function.response_query.empty()) {
    KESTRO_INFO(kTarget, "{} has no response query - no credentials to cache.", text);
    KESTRO_INFO(kTarget, "CuspFunctionExecutor - finished {}.", text);
    co_return Outcome<void>{};
  }

  // Read within the client's body limit, which this read alone enforces.
  auto bytes = co_await response->bytes();
  if (!bytes) {
    co_return core::unexpected("Couldn't get body from cusp function HTTP response: " +
                               bytes.error().message());
  }
  const auto content_type = response->headers().get("content-type");
  Answer answer(response->headers(), net::decode_body_text(content_type, *bytes));
  auto results = query_results(function, answer, *services.clock);
  if (!results) {
    co_return core::unexpected("Error processing response from cusp function: " +
                               std::move(results).error());
  }
  co_await store_results(std::move(*results), run, cache);
  KESTRO_INFO(kTarget, "CuspFunctionExecutor - finished {}.", text);
  co_return Outcome<void>{};
}

}  // namespace

core::Result<std::uint64_t, std::string> parse_cache_time(std::string_view text) {
  if (text.empty()) return core::unexpected(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return core::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Digit by digit, so that the first problem met decides the text.
  for (const char c : text) {
    if (c < '0' || c > '9') return core::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) {
      return core::unexpected(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

StepResult CuspFunctionExecutor::process(shared::BaseContext& context,
                                         WorkloadMessage& /*message*/) {
  KESTRO_DEBUG(kTarget, "CuspFunctionExecutor filter start.");
  if (!context.directive) {
    KESTRO_DEBUG(kTarget, "CuspFunctionExecutor - no directive in context, ending filter.");
    return StepResult::Continue();
  }
  const auto& functions = context.directive->cusp_functions;
  if (!functions || functions->empty()) {
    KESTRO_DEBUG(kTarget, "CuspFunctionExecutor - no cusp functions to process, ending filter.");
    return StepResult::Continue();
  }
  if (!context.directive_request) {
    KESTRO_DEBUG(kTarget, "CuspFunctionExecutor - no directive request in context, ending filter.");
    return StepResult::Continue();
  }
  if (!context.control_plane_client) {
    KESTRO_DEBUG(kTarget,
                 "CuspFunctionExecutor - no control plane client in context, ending filter.");
    return StepResult::Continue();
  }
  return StepResult::Wait(run_functions(context));
}

asio::awaitable<void> CuspFunctionExecutor::run_functions(shared::BaseContext& context) {
  const auto& functions = context.directive->cusp_functions;
  // The request's one gathering, which credential resolution reads too, so that the keys agree.
  const auto* assessments = co_await resolvers::request_assessments(
      context, *context.directive_request, services_.gather_assessments);
  const Run run{context, context.directive->id, *assessments};

  for (const auto& cusp_function : *functions) {
    const auto& function = std::get<CredentialFunction>(cusp_function);
    const bool cached = co_await is_cached(function, run, cache_);
    if (cached) {
      KESTRO_DEBUG(kTarget,
                   "CuspFunctionExecutor - cusp function result is cached, skipping execution");
      continue;
    }
    auto done = co_await execute(function, run, cache_, services_);
    if (!done) {
      // Every request meets this while the function's endpoint or the control plane is down.
      static core::log::LineThrottle throttle;
      KESTRO_ERROR_THROTTLED(throttle, kTarget, "Error executing cusp function ({}): {}",
                             types::cusp_function_text(function), done.error());
      context.set_error(std::move(done).error(), directive::EventSeverity::kError);
      co_return;
    }
  }
  KESTRO_DEBUG(kTarget, "CuspFunctionExecutor filter end.");
}

}  // namespace kestro::proxy::protocols::http::filters
