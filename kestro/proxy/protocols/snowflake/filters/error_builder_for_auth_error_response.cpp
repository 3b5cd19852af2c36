#include "kestro/proxy/protocols/snowflake/filters/error_builder_for_auth_error_response.hpp"

#include <boost/beast/http/field.hpp>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestro/core/error.hpp"
#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/http_body.hpp"

namespace kestro::proxy::protocols::snowflake::filters {
namespace {

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::snowflake::filters::error_builder_for_auth_error_response";
constexpr std::string_view kLoginPath = "/session/v1/login-request";
constexpr std::string_view kTooLarge =
    "Response body exceeded Kestro's introspection size. Login response not examined.";

bool announces_more_than(const http::HttpResponse& response, std::size_t limit) {
  const auto it = response.head.find(boost::beast::http::field::content_length);
  if (it == response.head.end()) return false;
  const std::string_view text = it->value();
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  return ec == std::errc() && end == text.data() + text.size() && size > limit;
}

// Reads the login response and records a refused login's message. Every failure is one ERROR
// line; the body keeps the bytes that arrived whatever happens.
boost::asio::awaitable<void> examine(shared::BaseContext& context, http::HttpResponse& response) {
  if (announces_more_than(response, http::kIntrospectionLimit)) {
    KESTRO_ERROR(kTarget, "{}", kTooLarge);
    co_return;
  }
  auto read = co_await response.body.read_whole(http::kIntrospectionLimit);
  if (!read) {
    if (response.body.bytes().size() > http::kIntrospectionLimit) {
      KESTRO_ERROR(kTarget, "{}", kTooLarge);
    } else {
      KESTRO_ERROR(kTarget, "{}", core::format_error_chain(read.error()));
    }
    co_return;
  }
  std::string decoded;
  std::string_view text = *read;
  if (response.head.find(boost::beast::http::field::content_encoding) != response.head.end()) {
    decoded.assign(text);
    auto done = http::decode_body(response.head, decoded, http::kIntrospectionLimit);
    if (!done) {
      KESTRO_ERROR(kTarget, "{}", done.error());
      co_return;
    }
    text = decoded;
  }
  auto value = http::parse_json_body_text(text);
  if (!value) {
    KESTRO_ERROR(kTarget, "{}", value.error());
    co_return;
  }
  if (!value->is_object()) {
    KESTRO_ERROR(kTarget, "Response body is not json object");
    co_return;
  }
  const auto success = value->find("success");
  if (success == value->end() || !success->is_boolean()) {
    KESTRO_ERROR(kTarget, "Auth response didn't contain proper success key.");
    co_return;
  }
  if (success->get<bool>()) co_return;
  // Only a text message is the server's explanation; any other form is left unreported.
  const auto login_message = value->find("message");
  if (login_message != value->end() && login_message->is_string()) {
    context.set_response_error(login_message->get<std::string>(), directive::EventSeverity::kError);
  }
}

}  // namespace

ErrorBuilderAuthErrorResponse& ErrorBuilderAuthErrorResponse::shared_instance() {
  static ErrorBuilderAuthErrorResponse instance;
  return instance;
}

namespace {

bool is_login_answer(const shared::BaseContext& context, const http::WorkloadMessage& message) {
  return context.application_protocol == shared::ApplicationProtocol::Snowflake &&
         message.response && context.request_uri.encoded_path() == kLoginPath;
}

boost::asio::awaitable<void> examine_login(shared::BaseContext& context,
                                           http::HttpResponse& response) {
  co_await examine(context, response);
  KESTRO_DEBUG(kTarget, "ErrorBuilderAuthErrorResponse filter end.");
}

}  // namespace

http::StepResult ErrorBuilderAuthErrorResponse::process(shared::BaseContext& context,
                                                        http::WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "ErrorBuilderAuthErrorResponse filter start.");
  if (!is_login_answer(context, message)) return http::StepResult::Continue();
  return http::StepResult::Wait(examine_login(context, *message.response));
}

}  // namespace kestro::proxy::protocols::snowflake::filters
