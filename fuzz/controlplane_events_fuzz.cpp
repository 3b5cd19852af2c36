// The access event's direct writer against the tree it replaces: whatever the fields hold (any
// bytes, invalid UTF-8 and controls included), the text is byte for byte the tree's compact dump.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/controlplane/events.hpp"

namespace {

using kestro::controlplane::AccessEvent;
using kestro::controlplane::EventWorkload;

// The input after its four flag bytes, cut at every 0x1e.
class Fields {
 public:
  explicit Fields(std::string_view rest) {
    for (std::size_t start = 0;;) {
      const std::size_t end = rest.find('\x1e', start);
      parts_.emplace_back(rest.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  std::string next() { return at_ < parts_.size() ? std::string(parts_[at_++]) : std::string(); }
  std::optional<std::string> next_if(bool present) {
    std::string text = next();
    return present ? std::optional<std::string>(std::move(text)) : std::nullopt;
  }
  bool done() const { return at_ >= parts_.size(); }

 private:
  std::vector<std::string_view> parts_;
  std::size_t at_ = 0;
};

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t a = data[0];
  const std::uint8_t b = data[1];
  const std::uint8_t c = data[2];
  const std::uint8_t d = data[3];
  Fields fields(std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4));

  AccessEvent event;
  event.timestamp = fields.next();
  event.event_type = fields.next();
  event.connection_id = fields.next();
  event.event_id = fields.next();
  event.policy_id = fields.next_if(a & 0x01);
  event.server_workload_host = fields.next_if(a & 0x02);
  event.reason = fields.next_if(a & 0x04);
  event.identified_protocol = fields.next_if(a & 0x08);
  event.resource_set_id = fields.next_if(a & 0x10);
  auto client_id = fields.next_if(b & 0x01);
  auto client_name = fields.next_if(b & 0x02);
  if (a & 0x20) event.client = EventWorkload{std::move(client_id), std::move(client_name)};
  auto server_id = fields.next_if(b & 0x04);
  auto server_name = fields.next_if(b & 0x08);
  if (a & 0x40) event.server = EventWorkload{std::move(server_id), std::move(server_name)};
  const auto v4 = boost::asio::ip::make_address_v4(0x0a000001U + c);
  const auto v6 = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, v4);
  event.client_addr = {(c & 0x80) ? boost::asio::ip::address(v6) : boost::asio::ip::address(v4),
                       static_cast<std::uint16_t>(c * 257U)};
  if (a & 0x80) event.server_addr.emplace(v4, static_cast<std::uint16_t>(d * 263U));
  event.proxy_port = static_cast<std::uint16_t>(d);
  event.severity = static_cast<kestro::directive::EventSeverity>(d % 3);
  event.result = static_cast<kestro::controlplane::EventResult>((d >> 2) % 3);

  // Tree extras under a name of the document's own or one of the input.
  static constexpr std::string_view kNames[] = {"meta",     "network",     "outcome", "version",
                                                "workload", "application", "Zz",      ""};
  const auto extra_name = [&fields](std::uint8_t pick) {
    return pick < 8 ? std::string(kNames[pick]) : fields.next();
  };
  if (b & 0x10) {
    nlohmann::json member = nlohmann::json::object();
    const std::string name = extra_name(c & 0x0f);
    member[name] = fields.next();
    event.extra.push_back(std::move(member));
  }
  if (b & 0x20) event.extra.push_back(fields.next());  // not an object: adds nothing

  // The HTTP application member, as text, and its headers from the rest of the input.
  const std::string label = fields.next();
  const std::optional<std::string> method = fields.next_if(b & 0x40);
  const std::string version = fields.next();
  const std::optional<std::string> uri = fields.next_if(b & 0x80);
  std::vector<std::pair<std::string, std::string>> headers;
  while (!fields.done()) {
    std::string name = fields.next();
    headers.emplace_back(std::move(name), fields.next());
  }
  kestro::controlplane::EventHttpFields http;
  http.label = label;
  http.headers = headers;
  if (method) http.method = *method;
  if (d & 0x40) http.response_code = d * 7U;
  http.version = version;
  if (uri) http.uri = *uri;
  const std::string application = kestro::controlplane::event_http_application_text(http);
  if (application != dump(kestro::controlplane::event_http_application_json(http))) std::abort();
  if (d & 0x80) event.extra_text.push_back({extra_name((c >> 4) & 0x0f), application});

  if (kestro::controlplane::event_compact_text(event) !=
      dump(kestro::controlplane::event_to_json(event))) {
    std::abort();
  }
  return 0;
}
