#pragma once

// Test-only helpers for the filter tests: a request made from its parts, and running one step.

#include <algorithm>
#include <boost/beast/http/verb.hpp>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/testing/log_capture.hpp"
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

// The records without any step's fixed start and end lines, which one table test covers: what a
// step logged beside them.
inline std::vector<kestro::testing::CapturedRecord> without_step_lines(
    std::vector<kestro::testing::CapturedRecord> records) {
  std::erase_if(records, [](const kestro::testing::CapturedRecord& record) {
    return record.message.ends_with(" filter start.") || record.message.ends_with(" filter end.");
  });
  return records;
}

// Runs one step as the chain's driver does: a plain call, then the work it waits for, if any.
inline void run_filter(Filter& step, shared::BaseContext& context, WorkloadMessage& message) {
  StepResult result = step.process(context, message);
  if (result.waits()) kestro::testing::run(result.take_work());
}

}  // namespace kestro::proxy::protocols::http::filters::testing
