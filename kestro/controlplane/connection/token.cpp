#include "kestro/controlplane/connection/token.hpp"

#include <limits>
#include <ostream>

#include "kestro/core/runtime.hpp"
#include "kestro/json/writer.hpp"

namespace kestro::controlplane::connection {

namespace {

using json::Field;
using json::Presence;
using json::RecordSpec;

constexpr Field kUnvalidatedTokenFields[] = {
    {"accessToken", Presence::kRequired},
    {"tokenType", Presence::kRequired},
    {"expiresIn", Presence::kRequired},
    {"updatedAt", Presence::kOptional},
};
constexpr RecordSpec kUnvalidatedToken{
    "struct UnvalidatedToken", "struct UnvalidatedToken with 4 elements", kUnvalidatedTokenFields};

constexpr Field kTokenResponseFields[] = {{"token", Presence::kOptional}};
constexpr RecordSpec kTokenResponse{"struct AgentControllerTokenResponse",
                                    "struct AgentControllerTokenResponse with 1 element",
                                    kTokenResponseFields};

constexpr Field kClaimsFields[] = {
    {"aud", Presence::kOptional},
    {"iss", Presence::kRequired},
    {"tenant", Presence::kRequired},
    {"exp", Presence::kRequired},
};
constexpr RecordSpec kClaims{"struct Claims", "struct Claims with 4 elements", kClaimsFields};

// Absent and null give none.
template <class T, class F>
json::Result<void> read_nullable(json::Reader& reader, std::optional<T>& out, F&& read) {
  KESTRO_ASSIGN_OR_RETURN(bool null, reader.read_null_if_next());
  if (null) return {};
  KESTRO_ASSIGN_OR_RETURN(out, read());
  return {};
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::string redacted_token_fields(const UnvalidatedToken& token) {
  std::string out = "access_token: <redacted>, token_type: \"" + token.token_type +
                    "\", expires_in: " + std::to_string(token.expires_in) + ", updated_at: ";
  out += token.updated_at ? std::to_string(*token.updated_at) : "None";
  return out;
}

}  // namespace

std::string debug_string(const UnvalidatedToken& token) {
  return "UnvalidatedToken { " + redacted_token_fields(token) + " }";
}

std::string debug_string(const ValidatedToken& token) {
  std::string out = "ValidatedToken { alg: " + std::string(algorithm_name(token.header.alg));
  out += ", kid: " + (token.header.kid ? "\"" + *token.header.kid + "\"" : std::string("None"));
  out += ", iss: \"" + token.claims.iss + "\", tenant: \"" + token.claims.tenant +
         "\", exp: " + std::to_string(token.claims.exp);
  out += ", inner: " + debug_string(token.inner) + " }";
  return out;
}

void PrintTo(const UnvalidatedToken& token, std::ostream* os) { *os << debug_string(token); }

void PrintTo(const ValidatedToken& token, std::ostream* os) { *os << debug_string(token); }

void PrintTo(const AgentControllerTokenResponse& response, std::ostream* os) {
  *os << "AgentControllerTokenResponse { token: "
      << (response.token ? debug_string(*response.token) : std::string("None")) << " }";
}

std::int64_t token_expires_at(const UnvalidatedToken& token) {
  if (!token.updated_at) core::fatal("token missing updated_at field");
  return saturating_add(*token.updated_at, token.expires_in);
}

std::int64_t unix_seconds(const core::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

bool token_is_expiring(const UnvalidatedToken& token, const core::Clock& clock) {
  return unix_seconds(clock) >=
         saturating_add(token_expires_at(token), -kTokenRefreshMarginSeconds);
}

bool token_is_expiring(const UnvalidatedToken& token) {
  return token_is_expiring(token, *core::system_clock());
}

json::Result<std::int64_t> read_i64(json::Reader& reader) {
  return reader.read_signed(std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max(), "i64");
}

json::Result<UnvalidatedToken> read_unvalidated_token(json::Reader& reader) {
  UnvalidatedToken out;
  auto read = reader.read_record(kUnvalidatedToken, [&](std::size_t field) -> json::Result<void> {
    switch (field) {
      case 0: {
        KESTRO_ASSIGN_OR_RETURN(out.access_token, reader.read_string());
        return {};
      }
      case 1: {
        KESTRO_ASSIGN_OR_RETURN(out.token_type, reader.read_string());
        return {};
      }
      case 2: {
        KESTRO_ASSIGN_OR_RETURN(out.expires_in, read_i64(reader));
        return {};
      }
      default:
        return read_nullable(reader, out.updated_at, [&] { return read_i64(reader); });
    }
  });
  if (!read) return core::unexpected(std::move(read).error());
  return out;
}

json::Result<std::optional<UnvalidatedToken>> read_optional_unvalidated_token(
    json::Reader& reader) {
  std::optional<UnvalidatedToken> out;
  KESTRO_RETURN_IF_ERROR(
      read_nullable(reader, out, [&] { return read_unvalidated_token(reader); }));
  return out;
}

json::Result<AgentControllerTokenResponse> read_agent_controller_token_response(
    json::Reader& reader) {
  AgentControllerTokenResponse out;
  auto read = reader.read_record(kTokenResponse, [&](std::size_t) -> json::Result<void> {
    KESTRO_ASSIGN_OR_RETURN(out.token, read_optional_unvalidated_token(reader));
    return {};
  });
  if (!read) return core::unexpected(std::move(read).error());
  return out;
}

json::Result<UnvalidatedToken> parse_unvalidated_token_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) { return read_unvalidated_token(r); });
}

json::Result<AgentControllerTokenResponse> parse_agent_controller_token_response(
    std::string_view text) {
  return json::read_document(
      text, [](json::Reader& r) { return read_agent_controller_token_response(r); });
}

json::Result<Claims> parse_claims_json(std::string_view bytes) {
  return json::read_document(bytes, [](json::Reader& reader) -> json::Result<Claims> {
    Claims out;
    auto read = reader.read_record(kClaims, [&](std::size_t field) -> json::Result<void> {
      switch (field) {
        case 0:
          return read_nullable(reader, out.aud, [&] { return reader.read_string(); });
        case 1: {
          KESTRO_ASSIGN_OR_RETURN(out.iss, reader.read_string());
          return {};
        }
        case 2: {
          KESTRO_ASSIGN_OR_RETURN(out.tenant, reader.read_string());
          return {};
        }
        default: {
          KESTRO_ASSIGN_OR_RETURN(out.exp, read_i64(reader));
          return {};
        }
      }
    });
    if (!read) return core::unexpected(std::move(read).error());
    return out;
  });
}

std::string serialize_claims(const Claims& claims) {
  std::string out = "{\"aud\":";
  if (claims.aud) {
    json::append_json_string(out, *claims.aud);
  } else {
    out += "null";
  }
  out += ",\"iss\":";
  json::append_json_string(out, claims.iss);
  out += ",\"tenant\":";
  json::append_json_string(out, claims.tenant);
  out += ",\"exp\":" + std::to_string(claims.exp) + "}";
  return out;
}

}  // namespace kestro::controlplane::connection
