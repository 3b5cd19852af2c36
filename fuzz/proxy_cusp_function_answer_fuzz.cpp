// The answers of cusp functions: CuspFunctionExecutor sends a credential function's request to
// its endpoint and takes the queried values and their cache times out of the answer's headers
// and JSON body.
//
// The endpoint is an in-process listener on 127.0.0.1 (port 0) on the same io_context as the
// filter; it reads each request and answers with the input's answer, then closes. Only that
// listener is ever reached: connect(2) is refused for every other address, and getaddrinfo(3)
// resolves numeric hosts only.
//
// Input: one flag byte, a line naming where the value is, a line naming where its cache time is,
// then the answer's header lines ("Name: value") up to an empty line, then the answer's body.
// Flags: bit 0 the value is a header (else a dotted path into the JSON body), bit 1 likewise for
// the cache time; bit 2 a second query reads its value from the other source; bits 3-4 the status
// (200, 500, 204, 404). The harness writes the answer with its own Content-Length and "Connection:
// close"; those, Transfer-Encoding, Content-Encoding and Location are dropped from the input's
// lines, and so are lines with control bytes in their value, which no HTTP reader accepts.
//
// Checked: nothing escapes; a run either fails with a text that holds no header value of the
// answer that is marked "SECRET", or caches every queried value. When value and cache time are
// headers: the value cached is the first such header's value, the run fails when either header is
// missing, is not text or the cache time does not parse, and the value is found in the cache
// exactly when its cache time is above zero.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/loopback_peer.hpp"
#include "kestro/controlplane/control_plane_client.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/proxy/protocols/http/filters/cusp_function_executor.hpp"

namespace {

// The listener's port in network byte order; 0 until it listens.
std::atomic<std::uint16_t> g_listener_port_be{0};

}  // namespace

// Every connection of this process goes to the listener, or nowhere.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
  bool allowed = false;
  if (address != nullptr && length >= sizeof(sockaddr_in) && address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    allowed = in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
              in->sin_port == g_listener_port_be.load() && in->sin_port != 0;
  }
  if (!allowed) {
    errno = ECONNREFUSED;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_connect, fd, address, length));
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace engine = kestro::proxy::protocols::http;
namespace filters = kestro::proxy::protocols::http::filters;
namespace shared = kestro::proxy::protocols::shared;
namespace resolvers = kestro::proxy::resolvers;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr std::string_view kSecretMark = "SECRET";
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDirectiveId = "3f0c8e2a-5a7b-4c1d-9e2f-6b8a1c3d5e7f";
// No redirection: the client would follow it away from the listener.
constexpr std::string_view kStatusLines[] = {"200 OK", "500 Internal Server Error",
                                             "204 No Content", "404 Not Found"};

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "proxy_cusp_function_answer_fuzz: %s\n", what);
  std::abort();
}

void check(bool condition, const char* what) {
  if (!condition) finding(what);
}

struct World {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::string answer;
  std::shared_ptr<kestro::controlplane::ControlPlaneClient> client =
      kestro::controlplane::make_grpc_control_plane_client();
  std::shared_ptr<kestro::core::ManualClock> clock = std::make_shared<kestro::core::ManualClock>();
};

asio::awaitable<void> answer_request(tcp::socket socket, std::string answer) {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  auto [ec, n] = co_await beast::http::async_read(socket, buffer, request, kAsTuple);
  (void)ec;
  (void)n;
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(answer), kAsTuple);
  (void)wec;
  (void)written;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> accept_loop(World& world) {
  for (;;) {
    auto [ec, socket] = co_await world.acceptor.async_accept(kAsTuple);
    if (ec) continue;
    asio::co_spawn(world.io, answer_request(std::move(socket), world.answer), asio::detached);
  }
}

World& the_world() {
  static World* world = [] {
    auto* w = new World;
    const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
    w->acceptor.open(where.protocol());
    w->acceptor.set_option(tcp::acceptor::reuse_address(true));
    w->acceptor.bind(where);
    w->acceptor.listen();
    w->port = w->acceptor.local_endpoint().port();
    g_listener_port_be.store(htons(w->port));
    asio::co_spawn(w->io, accept_loop(*w), asio::detached);
    return w;
  }();
  return *world;
}

json locator(bool header, std::string_view where) {
  if (header) return {{"type", "http.header"}, {"format", "text"}, {"path", where}};
  return {{"type", "http.body"}, {"format", "json"}, {"path", where}};
}

json directive_document(std::uint16_t port, json queries) {
  json request = {{"method", "POST"},
                  {"host", "127.0.0.1"},
                  {"port", port},
                  {"path", "/token"},
                  {"tls", false},
                  {"timeoutConnect", 5},
                  {"timeout", 30},
                  {"headers", json::array()},
                  {"template", {{"type", "json"}, {"data", json::object()}}}};
  json function = {
      {"type", "credential"},
      {"data", {{"httpRequest", std::move(request)}, {"responseQuery", std::move(queries)}}}};
  json endpoint = {{"applicationProtocol", "HTTP"},
                   {"tls", true},
                   {"transportProtocol", "TCP"},
                   {"host", "api.example.com"},
                   {"port", 443}};
  return {{"version", "1.0.0"},
          {"id", kDirectiveId},
          {"issuedAt", "2021-12-17T18:08:56Z"},
          {"expirationTime", "2021-12-17T18:18:56Z"},
          {"clientWorkload", {{"id", "8d2b6f4e-1c3a-4e5b-8f7d-2a9c0b1e3d4f"}, {"name", "client"}}},
          {"targetWorkload",
           {{"id", "c7e1a9b3-2d4f-4a6c-b8e0-1f3d5a7c9e2b"},
            {"name", "server"},
            {"serviceEndpoint", std::move(endpoint)},
            {"filters", nullptr},
            {"action", "forward"}}},
          {"cuspFunctions", json::array({std::move(function)})}};
}

std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

bool has_control_byte(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) return true;
  }
  return false;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> first_header(const Headers& headers, std::string_view name) {
  for (const auto& [entry_name, value] : headers) {
    if (same_name(entry_name, name)) return value;
  }
  return std::nullopt;
}

// The engine gathers assessments of the client; none here, and no waiting for them.
asio::awaitable<kestro::assessment::Assessments> no_assessments(tcp::endpoint /*client*/) {
  co_return kestro::assessment::Assessments{};
}

std::optional<std::string> cached(World& world, const resolvers::CredentialCache& cache,
                                  std::string name) {
  const kestro::assessment::Assessments none;
  auto hit = kestro::core::run_task(
      world.io, resolvers::get_cached_credentials({std::move(name)}, std::string(kDirectiveId),
                                                  none, cache, nullptr));
  if (!hit) return std::nullopt;
  check(hit->size() == 1, "a cache entry with more than one credential");
  return (*hit)[0].value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& world = the_world();
  const std::uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool value_in_header = (flags & 0x01) != 0;
  const bool ttl_in_header = (flags & 0x02) != 0;
  const std::string value_where(trimmed(next_line(text)));
  const std::string ttl_where(trimmed(next_line(text)));

  Headers headers;
  for (;;) {
    if (text.empty()) break;
    const std::string_view line = next_line(text);
    if (trimmed(line).empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (!is_token(name) || same_name(name, "content-length") ||
        same_name(name, "transfer-encoding") || same_name(name, "connection") ||
        same_name(name, "content-encoding") || same_name(name, "location")) {
      continue;
    }
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (has_control_byte(value)) continue;
    headers.emplace_back(std::string(name), std::string(value));
  }
  const std::string_view body = text;
  const std::string_view status = kStatusLines[(flags >> 3) & 0x03];

  std::string answer = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (const auto& [name, value] : headers) answer += name + ": " + value + "\r\n";
  const bool no_body = status.starts_with("204");
  answer += "Content-Length: " + std::to_string(no_body ? 0 : body.size()) +
            "\r\nConnection: close\r\n\r\n";
  if (!no_body) answer += body;
  world.answer = std::move(answer);

  json queries = json::array({{{"fieldTemplate", "$PROXY_VALUE"},
                               {"valueCollect", locator(value_in_header, value_where)},
                               {"cacheWith", locator(ttl_in_header, ttl_where)}}});
  if (flags & 0x04) {
    queries.push_back({{"fieldTemplate", "Bearer $PROXY_SECOND"},
                       {"valueCollect", locator(!value_in_header, value_where)},
                       {"cacheWith", locator(ttl_in_header, ttl_where)}});
  }
  std::optional<kestro::directive::AgentProxyDirective> directive;
  try {
    auto parsed = kestro::directive::AgentProxyDirective::from_json_value(
        directive_document(world.port, std::move(queries)));
    if (!parsed) return 0;
    directive = *std::move(parsed);
  } catch (const json::exception&) {
    // A locator that is not UTF-8 has no JSON form: no control plane could send it.
    return 0;
  }

  // A cache of this input's own: every input runs its function. The purge task is never run.
  asio::io_context purge_io;
  const resolvers::CredentialCache cache(purge_io.get_executor(), std::chrono::seconds(60),
                                         world.clock);
  filters::CuspFunctionExecutor executor(cache, {no_assessments, world.clock});

  shared::BaseContext context;
  context.control_plane_client = world.client;
  context.client_socket_addr = tcp::endpoint(asio::ip::make_address("10.0.0.5"), 50000);
  context.directive_request = kestro::directive::DirectiveRequest(
      {asio::ip::make_address("10.0.0.5"), 50000}, "api.example.com", 443, "TCP", 8000);
  context.set_directive(*std::move(directive));
  engine::WorkloadMessage message;
  try {
    auto result = executor.process(context, message);
    if (result.waits()) kestro::core::run_task(world.io, result.take_work());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "exception: %s\n", error.what());
    finding("an exception escaped");
  }

  if (context.error_message) {
    // Failure texts never carry what the answer's headers hold. Only values marked as secrets
    // are looked for, so that a value that happens to spell part of a fixed text is no finding.
    for (const auto& [name, value] : headers) {
      if (value.find(kSecretMark) == std::string::npos) continue;
      if (value_where.find(value) != std::string::npos ||
          ttl_where.find(value) != std::string::npos || name.find(value) != std::string::npos)
        continue;
      check(context.error_message->find(value) == std::string::npos,
            "a failure text holds a header value of the answer");
    }
  }

  if (!value_in_header || !ttl_in_header) {
    if (!context.error_message) {
      // Every value was cached, for its own time: whether it is still there depends on that time.
      const auto value = cached(world, cache, "PROXY_VALUE");
      if (value && value_in_header) {
        check(value == first_header(headers, value_where), "a cached value from the wrong header");
      }
    }
    return 0;
  }

  const auto value = first_header(headers, value_where);
  const auto ttl_text = first_header(headers, ttl_where);
  const bool readable = value && ttl_text && is_header_text(*value) && is_header_text(*ttl_text);
  const auto ttl = readable ? filters::parse_cache_time(*ttl_text)
                            : kestro::core::Result<std::uint64_t, std::string>(
                                  kestro::core::unexpected(std::string()));
  if (!(flags & 0x04)) {
    check(context.error_message.has_value() == !ttl.has_value(),
          "a run whose outcome disagrees with the answer's headers");
  }
  if (!context.error_message) {
    check(ttl.has_value(), "a run that succeeded without a readable cache time");
    check(cached(world, cache, "PROXY_VALUE") == (*ttl > 0 ? value : std::nullopt),
          "the cached value or its presence is wrong");
  }
  return 0;
}
