// The lifetime the control plane gives a cacheable answer: the "max-age=" of the "cache-control"
// entry of a response's metadata (max_age_from_metadata), and the two commands that read it,
// GetPolicy (an optional lifetime) and GetCredentials (a required one), answered by a stand-in
// client whose response metadata comes from the input.
//
// Input: lines; each line is one metadata entry "name:value" (split at the first ":"; a line
// without one is a name with an empty value). The lines before the first empty line are the
// response head's entries, those after it the trailers, merged as the gRPC client merges them
// (a trailer replaces every head entry of its name).
//
// Checked: the reading agrees with an independent model of the rule (first "cache-control" entry
// of visible ASCII or tab; the text between the first "max-age=" and the next "max-age=" or ",";
// an optional "+" then decimal digits within 32 bits), a read lifetime written back as
// "max-age=<n>" reads the same, and both commands report exactly that lifetime.

#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kestro/controlplane/commands.hpp"
#include "kestro/controlplane/errors.hpp"
#include "kestro/core/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestro::controlplane;
using Entry = std::pair<std::string, std::string>;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The rule, written apart from the product code.
std::optional<std::uint32_t> model_max_age(const std::vector<Entry>& head,
                                           const std::vector<Entry>& trailers) {
  const std::string* value = nullptr;
  for (const auto& [name, text] : trailers) {
    if (same_name(name, "cache-control")) {
      value = &text;
      break;
    }
  }
  if (value == nullptr) {
    for (const auto& [name, text] : head) {
      if (same_name(name, "cache-control")) {
        value = &text;
        break;
      }
    }
  }
  if (value == nullptr) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  const std::string_view key = "max-age=";
  const std::size_t at = value->find(key);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + key.size();
  std::size_t stop = value->size();
  if (const std::size_t next = value->find(key, start); next != std::string::npos) stop = next;
  if (const std::size_t comma = value->find(',', start); comma != std::string::npos && comma < stop)
    stop = comma;
  std::string_view piece = std::string_view(*value).substr(start, stop - start);
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.front() < '0' || piece.front() > '9') return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return number;
}

constexpr std::string_view kPolicy =
    R"({"version":"1.0.0","id":"d1","issuedAt":"","expirationTime":"t",)"
    R"("targetWorkload":{"action":"forward"}})";
constexpr std::string_view kCredentials =
    R"({"version":"1","credentials":[{"name":"A","value":"v"}]})";

// Answers GetPolicy and GetCredentials with valid documents and the given metadata.
class StandIn final : public CuspCommanding {
 public:
  explicit StandIn(Metadata metadata) : metadata_(std::move(metadata)) {}

  asio::awaitable<GrpcResult<CommandStream>> get_commands(GrpcRequest<CommandRequest>&&) override {
    co_return kestro::core::unexpected(refused());
  }
  asio::awaitable<GrpcResult<ConfigurationResponse>> get_configuration(
      GrpcRequest<ConfigurationRequest>&&) override {
    co_return kestro::core::unexpected(refused());
  }
  asio::awaitable<GrpcResult<PolicyResponse>> get_policy(GrpcRequest<PolicyRequest>&&) override {
    co_return GrpcResponse<PolicyResponse>{metadata_, PolicyResponse{std::string(kPolicy)}, {}};
  }
  asio::awaitable<GrpcResult<CredentialsResponse>> get_credentials(
      GrpcRequest<CredentialsRequest>&&) override {
    co_return GrpcResponse<CredentialsResponse>{
        metadata_, CredentialsResponse{std::string(kCredentials)}, {}};
  }
  asio::awaitable<GrpcResult<CertificateResponse>> get_certificate(
      GrpcRequest<CertificateRequest>&&) override {
    co_return kestro::core::unexpected(refused());
  }
  asio::awaitable<GrpcResult<EventResponse>> report_events(GrpcRequest<EventRequests>&&) override {
    co_return kestro::core::unexpected(refused());
  }

 private:
  static GrpcStatus refused() { return GrpcStatus{StatusCode::Unimplemented, "no", {}, {}}; }
  Metadata metadata_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Entry> head;
  std::vector<Entry> trailers;
  bool in_trailers = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      in_trailers = true;
      continue;
    }
    const std::size_t colon = line.find(':');
    Entry entry = colon == std::string_view::npos ? Entry{std::string(line), std::string()}
                                                  : Entry{std::string(line.substr(0, colon)),
                                                          std::string(line.substr(colon + 1))};
    (in_trailers ? trailers : head).push_back(std::move(entry));
  }

  // As the client builds a unary call's metadata: the head's, then the trailers merged in.
  Metadata metadata;
  for (const auto& [name, value] : head) metadata.append(name, value);
  Metadata trailing;
  for (const auto& [name, value] : trailers) trailing.append(name, value);
  metadata.merge(trailing);

  const auto lifetime = max_age_from_metadata(metadata);
  if (lifetime != model_max_age(head, trailers)) std::abort();
  if (lifetime) {
    const auto again =
        max_age_from_metadata(Metadata{{"cache-control", "max-age=" + std::to_string(*lifetime)}});
    if (again != lifetime) std::abort();
  }

  static asio::io_context io;
  StandIn client(metadata);
  auto directive = kestro::core::run_task(io, run_get_directive(client, "c", "w", "a"));
  if (!directive || directive->lifetime != lifetime) std::abort();
  auto credentials =
      kestro::core::run_task(io, run_get_credentials(client, "c", "w", "a", "d1", {"A"}, nullptr));
  if (lifetime) {
    if (!credentials || credentials->lifetime != *lifetime || credentials->credentials.size() != 1)
      std::abort();
  } else if (credentials ||
             credentials.error().kind() != ControlPlaneError::Kind::GrpcTtlHeaderMissing) {
    std::abort();
  }
  return 0;
}
