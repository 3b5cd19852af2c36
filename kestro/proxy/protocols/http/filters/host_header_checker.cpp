#include "kestro/proxy/protocols/http/filters/host_header_checker.hpp"

#include <boost/beast/http/field.hpp>

#include "kestro/core/log.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::host_header_checker";

}  // namespace

HostHeaderChecker& HostHeaderChecker::shared_instance() {
  static HostHeaderChecker instance;
  return instance;
}

StepResult HostHeaderChecker::process(shared::BaseContext& context, WorkloadMessage& message) {
  if (!message.request) return StepResult::Continue();
  if (message.request->head.value_of(boost::beast::http::field::host)) {
    return StepResult::Continue();
  }
  KESTRO_ERROR(kTarget, "Incoming request did not include mandatory Host HTTP header.");
  context.set_error("Missing Host HTTP Header", directive::EventSeverity::kError);
  respond_with_status(400, std::string(), context, message);
  return StepResult::Continue();
}

}  // namespace kestro::proxy::protocols::http::filters
