#pragma once

// Records the incoming request in the context: when it arrived, its URI without the query, its
// version and method and its headers (redacted). The connection's ID is the serving's to give.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "kestro/core/clock.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no per-request state: one object serves every chain (shared_instance()).
class ContextSetter final : public Filter {
 public:
  // The time of receipt is read from `clock`'s system time.
  explicit ContextSetter(std::shared_ptr<const core::Clock> clock = core::system_clock())
      : clock_(std::move(clock)) {}

  // The filter over the system clock.
  static ContextSetter& shared_instance();

  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  std::shared_ptr<const core::Clock> clock_;
};

// A header value as a debug form: in double quotes, with '"' as \" and every byte outside visible
// ASCII and tab as \xNN (two lower-case hexadecimal digits).
std::string header_value_debug_form(std::string_view value);

}  // namespace kestro::proxy::protocols::http::filters
