#include "kestro/proxy/protocols/http/engine_answers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/log_target.hpp"

namespace kestro::proxy::protocols::http {
namespace detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {

constexpr std::string_view kTarget = kServingLogTarget;

// What a refused client may still send, and for how long, before its connection is closed.
constexpr std::size_t kRefusedDrainLimit = 1024 * 1024;
constexpr auto kRefusedLingerTime = std::chrono::seconds(1);

// What the engine passes on, TRACE aside: an origin that echoes a TRACE would hand the client
// the credentials the engine injected.
constexpr std::string_view kAllowedMethods =
    "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, CONNECT";

std::optional<std::uint64_t> decimal_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Leading zeros say nothing: "000" is 0 however many there are.
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Reads and drops what the client sends until it ends its side or kRefusedDrainLimit is reached.
asio::awaitable<void> drop_client_bytes(Connection& connection) {
  char scratch[4096];
  for (std::size_t taken = 0; taken < kRefusedDrainLimit;) {
    auto [ec, n] = co_await connection.stream.async_read_some(asio::buffer(scratch), kAsTuple);
    if (ec) co_return;
    taken += n;
  }
}

}  // namespace

HttpResponse empty_response(unsigned status) {
  HttpResponse response;
  response.head.result(status);
  response.head.version(11);
  response.body.replace("");
  return response;
}

std::optional<HttpResponse> answer_of_the_engine(HttpRequest& request) {
  const auto method = request.head.method();
  if (method == beast_http::verb::trace) {
    KESTRO_INFO(kTarget, "Refused a TRACE request: TRACE is not forwarded.");
    auto response = empty_response(405);
    response.head.set(beast_http::field::allow, kAllowedMethods);
    return response;
  }
  if (method != beast_http::verb::options) return std::nullopt;
  const auto field = request.head.find(beast_http::field::max_forwards);
  if (field == request.head.end()) return std::nullopt;
  // A value that is no number is passed on as it came: it limits nothing here.
  const auto hops = decimal_value(field->value());
  if (!hops) return std::nullopt;
  if (*hops == 0) {
    auto response = empty_response(200);
    response.head.set(beast_http::field::allow, kAllowedMethods);
    return response;
  }
  request.head.set(beast_http::field::max_forwards, std::to_string(*hops - 1));
  return std::nullopt;
}

asio::awaitable<void> refuse_and_close(Connection& connection, std::string_view reason,
                                       std::string_view answer) {
  using namespace asio::experimental::awaitable_operators;
  warn_failed(connection, reason);
  if (connection.idle_closed || !connection.stream.is_open()) co_return;
  auto [ec, n] = co_await asio::async_write(connection.stream, asio::buffer(answer), kAsTuple);
  if (!ec) {
    co_await connection.stream.shutdown_send();
    asio::steady_timer linger(co_await asio::this_coro::executor, kRefusedLingerTime);
    co_await (drop_client_bytes(connection) ||
              linger.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  connection.stream.close();
}

}  // namespace detail
}  // namespace kestro::proxy::protocols::http
