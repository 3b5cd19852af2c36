// A client workload's JSON request body as the filters meet it: HttpDataCollector reads a value
// from it for the directive's collect list, then BodyInjector sets or removes a member and writes
// the body back in its content coding. Both codings the engine supports (gzip and x-gzip, raw
// deflate) and none.
//
// Input: one flag byte, then the body. Flags: bits 0-1 the Content-Encoding (none, gzip, x-gzip,
// deflate); bit 2 that the body is given plain and encoded here first, so that the fuzzer can
// shape the JSON inside a compressed body; bits 3-5 the path that both filters use; bit 6 delete
// instead of replace; bit 7 a Content-Type with parameters.
//
// The injected value is a literal, so no credential is ever asked for.
//
// Checked: the collector collects one entry, and the body's value at the path exactly when the
// body decodes and parses (decoded and parsed here on their own); it leaves the body alone. The
// injector leaves the bytes as they arrived unless it changed the body; a body it wrote back has
// a matching Content-Length, decodes in the same coding to JSON that reads, and applying the
// filter once more changes nothing.

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/controlplane/control_plane_client.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/proxy/protocols/http/filters/body_injector.hpp"
#include "kestro/proxy/protocols/http/filters/http_data_collector.hpp"
#include "kestro/proxy/protocols/http/http_body.hpp"
#include "kestro/types/http_data.hpp"

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace engine = kestro::proxy::protocols::http;
namespace filters = kestro::proxy::protocols::http::filters;
namespace shared = kestro::proxy::protocols::shared;
namespace resolvers = kestro::proxy::resolvers;
using nlohmann::json;

constexpr std::string_view kEncodings[] = {"", "gzip", "x-gzip", "deflate"};
constexpr std::string_view kPaths[] = {"data.user", "a",          "a.b.c", "x.0",
                                       "data",      "k\xc3\xa9y", "a.b",   "data.password"};
constexpr std::string_view kValue = "injected-value";

// The line of a failed check goes to stderr, so that a finding says which one it broke.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
  std::abort();
}

json directive_document(std::string_view path, bool remove) {
  json filter = {{"path", path}, {"action", remove ? "delete" : "replace"}};
  if (!remove) filter["value"] = kValue;
  json endpoint = {{"applicationProtocol", "HTTP"},
                   {"tls", true},
                   {"transportProtocol", "TCP"},
                   {"host", "api.example.com"},
                   {"port", 443}};
  return {{"version", "1.0.0"},
          {"id", "3f0c8e2a-5a7b-4c1d-9e2f-6b8a1c3d5e7f"},
          {"issuedAt", "2021-12-17T18:08:56Z"},
          {"expirationTime", "2021-12-17T18:18:56Z"},
          {"clientWorkload", {{"id", "8d2b6f4e-1c3a-4e5b-8f7d-2a9c0b1e3d4f"}, {"name", "client"}}},
          {"targetWorkload",
           {{"id", "c7e1a9b3-2d4f-4a6c-b8e0-1f3d5a7c9e2b"},
            {"name", "server"},
            {"serviceEndpoint", std::move(endpoint)},
            {"action", "forward"},
            {"collect", json::array({{{"type", "http.body"}, {"format", "json"}, {"path", path}}})},
            {"filters",
             {{"inject",
               {{"http",
                 {{"contentType", "application/json"},
                  {"body", json::array({std::move(filter)})}}}}}}}}}};
}

struct World {
  // Index: path index * 2 + (delete ? 1 : 0).
  std::vector<kestro::directive::AgentProxyDirective> directives;
  std::shared_ptr<kestro::controlplane::ControlPlaneClient> client =
      kestro::controlplane::make_grpc_control_plane_client();
  std::shared_ptr<kestro::core::ManualClock> clock = std::make_shared<kestro::core::ManualClock>();
  // The purge task is never run.
  asio::io_context purge_io;
  resolvers::CredentialCache cache{purge_io.get_executor(), std::chrono::seconds(60), clock};
  std::unique_ptr<filters::BodyInjector> injector;
};

// The engine gathers assessments of the client; none here, and no waiting for them.
asio::awaitable<kestro::assessment::Assessments> no_assessments(
    asio::ip::tcp::endpoint /*client*/) {
  co_return kestro::assessment::Assessments{};
}

World& the_world() {
  static World* world = [] {
    auto* w = new World;
    for (const auto path : kPaths) {
      for (const bool remove : {false, true}) {
        auto parsed = kestro::directive::AgentProxyDirective::from_json_value(
            directive_document(path, remove));
        check(parsed.has_value());
        w->directives.push_back(*std::move(parsed));
      }
    }
    resolvers::CredentialResolverServices services{no_assessments, w->clock};
    w->injector = std::make_unique<filters::BodyInjector>(w->cache, std::move(services));
    return w;
  }();
  return *world;
}

const engine::BodyCodec* codec_of(std::string_view encoding) {
  return encoding.empty() ? nullptr : engine::body_codec_for(encoding);
}

// The body's JSON as decoded and parsed here, independently of the filters.
std::optional<json> read_here(std::string_view bytes, const engine::BodyCodec* codec) {
  std::string decoded(bytes);
  if (codec != nullptr) {
    auto done = codec->decode(bytes, engine::kIntrospectionLimit);
    if (!done) return std::nullopt;
    decoded = std::move(*done);
  }
  auto value = engine::parse_json_body_text(decoded);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Runs one step as the chain's driver does: a plain call, then the work it waits for, if any.
void run_step(asio::io_context& io, kestro::proxy::protocols::http::Filter& step,
              shared::BaseContext& context, engine::WorkloadMessage& message) {
  auto result = step.process(context, message);
  if (result.waits()) kestro::core::run_task(io, result.take_work());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& world = the_world();
  const std::uint8_t flags = data[0];
  const std::string_view encoding = kEncodings[flags & 0x03];
  const engine::BodyCodec* codec = codec_of(encoding);
  const std::size_t path_index = (flags >> 3) & 0x07;
  const bool remove = (flags & 0x40) != 0;
  const auto& directive = world.directives[path_index * 2 + (remove ? 1 : 0)];

  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((flags & 0x04) && codec != nullptr) {
    auto encoded = codec->encode(body);
    check(encoded.has_value());
    body = std::move(*encoded);
  }

  engine::HttpRequest request;
  request.head.method(beast_http::verb::post);
  request.head.target("/login");
  request.head.version(11);
  request.head.set(beast_http::field::host, "api.example.com");
  request.head.set(beast_http::field::content_type,
                   (flags & 0x80) ? "application/json; charset=utf-8" : "application/json");
  if (!encoding.empty()) request.head.set(beast_http::field::content_encoding, encoding);
  request.head.set(beast_http::field::content_length, std::to_string(body.size()));
  request.body = engine::Body(body);

  shared::BaseContext context;
  context.control_plane_client = world.client;
  context.client_socket_addr = asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.5"), 50000);
  context.proxy_port = 8000;
  context.directive_request = kestro::directive::DirectiveRequest(
      {asio::ip::make_address("10.0.0.5"), 50000}, "api.example.com", 443, "TCP", 8000);
  context.set_directive(directive);
  engine::WorkloadMessage message;
  message.request = std::move(request);

  asio::io_context io;
  run_step(io, filters::HttpDataCollector::shared_instance(), context, message);
  check(message.request.has_value() && message.request->body.bytes() == body);

  const auto here = read_here(body, codec);
  check(context.collected_http_data && context.collected_http_data->size() == 1);
  const auto path = kestro::types::parse_http_path(kPaths[path_index]);
  check(path.has_value());
  const auto expected = here ? engine::json_body_value_at_path(*here, *path) : std::nullopt;
  check((*context.collected_http_data)[0].value == expected);

  run_step(io, *world.injector, context, message);
  check(message.request.has_value() && !message.response.has_value());
  if (context.error_message) {
    // Only the body itself may fail the injection.
    check(!context.error_message->starts_with("Resolve variables failed"));
  }
  const auto& after = *message.request;
  if (after.body.bytes() == body) return 0;

  // Written back: only a body that read as JSON is ever changed.
  check(here.has_value());
  check(after.head[beast_http::field::content_length] == std::to_string(after.body.bytes().size()));
  const auto written = read_here(after.body.bytes(), codec);
  check(written.has_value());
  kestro::types::BodyFilter filter;
  filter.path = std::string(kPaths[path_index]);
  filter.action =
      remove ? kestro::types::InjectAction::kDelete : kestro::types::InjectAction::kReplace;
  if (!remove) filter.value = std::string(kValue);
  check(!filters::body_filter_changes(filter, *written));
  return 0;
}
