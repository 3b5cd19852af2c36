#pragma once

// Test-only helpers for the filter tests: a request made from its parts, and running one filter.

#include <boost/beast/http/verb.hpp>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "kestro/proxy/filter_chain.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http::filters::testing {

using Field = std::pair<std::string_view, std::string_view>;

// An HTTP/1.1 request with `fields` in this order and an empty body.
inline HttpRequest make_request(beast_http::verb method, std::string_view target,
                                std::initializer_list<Field> fields = {}) {
  HttpRequest request;
  request.head.method(method);
  request.head.target(target);
  request.head.version(11);
  for (const auto& [name, value] : fields) request.head.insert(name, value);
  return request;
}

inline WorkloadMessage message_with(HttpRequest request) {
  WorkloadMessage message;
  message.request = std::move(request);
  return message;
}

inline void run_filter(Filter& filter, shared::BaseContext& context, WorkloadMessage& message) {
  kestro::testing::run(filter.process(context, message));
}

}  // namespace kestro::proxy::protocols::http::filters::testing
