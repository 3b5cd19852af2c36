#include "kestro/types/oidc.hpp"

#include <array>
#include <optional>

#include "kestro/core/log.hpp"
#include "kestro/json/content.hpp"
#include "kestro/json/reader.hpp"
#include "kestro/json/typed.hpp"
#include "kestro/net/http_client.hpp"
#include "kestro/net/status.hpp"

namespace kestro::types {
namespace {
constexpr std::string_view kLogTarget = "kestro_types::oidc";

// The key types, in the order the "unknown variant" text lists them.
constexpr std::array<std::string_view, 4> kKeyTypes = {"EC", "RSA", "OKP", "oct"};
// The members that only some key types use; they are checked once the type is known.
constexpr std::array<std::string_view, 6> kTypeMembers = {"crv", "x", "y", "n", "e", "k"};
// The members each key type requires, as indexes into kTypeMembers, in the order checked
// (kKeyTypes order: EC, RSA, OKP, oct).
struct Required {
  std::array<std::size_t, 3> members;
  std::size_t count;
};
constexpr std::array<Required, 4> kRequired = {{
    {{0, 1, 2}, 3},  // EC: crv, x, y
    {{3, 4, 0}, 2},  // RSA: n, e
    {{0, 1, 0}, 2},  // OKP: crv, x
    {{5, 0, 0}, 1},  // oct: k
}};
// The common optional members: strings, then arrays of strings.
constexpr std::array<std::string_view, 6> kStringMembers = {"kid", "use", "alg",
                                                            "x5u", "x5t", "x5t#S256"};
constexpr std::array<std::string_view, 2> kStringListMembers = {"key_ops", "x5c"};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Null (none), or an array of strings.
json::Result<void> read_string_list(json::Reader& reader) {
  KESTRO_ASSIGN_OR_RETURN(const bool null, reader.read_null_if_next());
  if (null) return {};
  return reader.read_seq("a sequence", [&]() -> json::Result<void> {
    KESTRO_RETURN_IF_ERROR(reader.read_string());
    return {};
  });
}

// One JWK: see read_jwks.
json::Result<void> read_jwk(json::Reader& reader) {
  if (reader.peek() != json::Kind::kObject) {
    return core::unexpected(reader.invalid_type_here("struct Jwk"));
  }
  std::optional<std::size_t> key_type;
  // A type member's value is kept, with its offset, until the type is known.
  struct Held {
    std::optional<json::Content> value;
    std::size_t offset = 0;
  };
  std::array<Held, kTypeMembers.size()> held{};
  std::array<bool, kStringMembers.size() + kStringListMembers.size()> seen{};

  auto close = reader.read_members([&](const json::Reader::MemberKey& key) -> json::Result<void> {
    const auto duplicate = [&] {
      return core::unexpected(reader.error_at(key.offset, json::duplicate_field(key.text)));
    };
    if (key.text == "kty") {
      if (key_type) return duplicate();
      reader.peek();
      const std::size_t start = reader.offset();
      KESTRO_ASSIGN_OR_RETURN(auto name, reader.read_string());
      key_type = index_of(kKeyTypes, name);
      if (!key_type) {
        return core::unexpected(reader.error_at(start, json::unknown_variant(name, kKeyTypes)));
      }
      return {};
    }
    if (auto i = index_of(kTypeMembers, key.text)) {
      if (held[*i].value) return duplicate();
      reader.peek();
      held[*i].offset = reader.offset();
      KESTRO_ASSIGN_OR_RETURN(held[*i].value, reader.buffer_value());
      return {};
    }
    if (auto i = index_of(kStringMembers, key.text)) {
      if (seen[*i]) return duplicate();
      seen[*i] = true;
      KESTRO_RETURN_IF_ERROR(json::read_optional_string(reader));
      return {};
    }
    if (auto i = index_of(kStringListMembers, key.text)) {
      if (seen[kStringMembers.size() + *i]) return duplicate();
      seen[kStringMembers.size() + *i] = true;
      return read_string_list(reader);
    }
    return reader.skip_value();
  });
  if (!close) return core::unexpected(std::move(close).error());
  if (!key_type) return core::unexpected(reader.error_at(*close, json::missing_field("kty")));
  const auto& required = kRequired[*key_type];
  for (std::size_t r = 0; r < required.count; ++r) {
    const std::size_t i = required.members[r];
    if (!held[i].value) {
      return core::unexpected(reader.error_at(*close, json::missing_field(kTypeMembers[i])));
    }
    if (held[i].value->string() == nullptr) {
      return core::unexpected(reader.error_at(
          held[i].offset, json::invalid_type(json::describe_content(*held[i].value), "a string")));
    }
  }
  return {};
}

json::Result<void> read_key_set(json::Reader& reader) {
  if (reader.peek() != json::Kind::kObject) {
    return core::unexpected(reader.invalid_type_here("struct JwkSet"));
  }
  bool keys = false;
  auto close = reader.read_members([&](const json::Reader::MemberKey& key) -> json::Result<void> {
    if (key.text != "keys") return reader.skip_value();
    if (keys) {
      return core::unexpected(reader.error_at(key.offset, json::duplicate_field(key.text)));
    }
    keys = true;
    return reader.read_seq("a sequence", [&] { return read_jwk(reader); });
  });
  if (!close) return core::unexpected(std::move(close).error());
  if (!keys) return core::unexpected(reader.error_at(*close, json::missing_field("keys")));
  return {};
}

}  // namespace

json::Result<nlohmann::json> read_jwks(std::string_view body) {
  KESTRO_RETURN_IF_ERROR(json::read_document(body, read_key_set));
  // The checked text, now as a value (the same reader, so it cannot fail differently).
  KESTRO_ASSIGN_OR_RETURN(auto content, json::parse_content(body));
  return json::json_value_from_buffered(content);
}

std::string jwks_url(std::string_view issuer) {
  return std::string(issuer) + "/.well-known/openid-configuration/jwks";
}

boost::asio::awaitable<core::Result<nlohmann::json>> fetch_jwks(std::string url,
                                                                std::chrono::milliseconds timeout) {
  KESTRO_DEBUG(kLogTarget, "Fetching JWKS from {}", url);
  net::HttpClientConfig config;
  config.timeout = timeout;
  auto client = co_await net::HttpClient::create_async(std::move(config));
  if (!client) co_return core::unexpected(core::Error(client.error()));
  auto parsed = net::Url::parse(url);
  if (!parsed) {
    co_return core::unexpected(core::Error(net::HttpError(
        net::HttpError::Kind::Builder, "builder error", {parsed.error().message()})));
  }
  net::HttpRequest request;
  request.url = std::move(*parsed);
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return core::unexpected(core::Error(response.error()));
  const auto status = response->status();
  if (status < 200 || status > 299) {
    co_return core::fail("Failed to fetch JWKS, received response code " +
                         net::status_text(status));
  }
  auto body = co_await response->bytes();
  if (!body) co_return core::unexpected(core::Error(body.error()));

  auto jwks = read_jwks(*body);
  if (!jwks) {
    co_return core::unexpected(core::Error(net::HttpError::decode(jwks.error().message())));
  }
  co_return *std::move(jwks);
}

}  // namespace kestro::types
