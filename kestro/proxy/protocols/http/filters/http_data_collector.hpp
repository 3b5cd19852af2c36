#pragma once

// Gathers what the directive's server workload asks to collect from a request (header values and
// members of a JSON body) into the context's collected HTTP data, which credential resolution
// and the cusp functions hand on to the control plane. The request itself is not changed.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/proxy/protocols/http/filter_chain.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no state: one object serves every chain (shared_instance()).
class HttpDataCollector final : public Filter {
 public:
  // Its log target; a chain reads it to tell whether the step's DEBUG lines are wanted.
  static constexpr std::string_view kLogTarget =
      "kestro_proxy::protocols::http::filters::http_data_collector";

  static HttpDataCollector& shared_instance();

  // Waits for the body when the directive asks to collect anything.
  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  static boost::asio::awaitable<void> collect(shared::BaseContext& context, HttpRequest& request);
};

// The first value of header `name` (case-insensitive) as text; none when absent, when `name` is
// not a valid header name, or when the value holds a byte outside tab and visible ASCII (then a
// WARN line names the header, never its value).
std::optional<std::string> header_value_text(const HttpRequest& request, std::string_view name);

}  // namespace kestro::proxy::protocols::http::filters
