#include "kestro/cli/token_documents.hpp"

#include <array>
#include <ostream>

#include "kestro/controlplane/connection/token.hpp"

namespace kestro::cli {

namespace {

constexpr std::array kTokenResponseFields = {
    json::Field{"access_token", json::Presence::kRequired},
    json::Field{"expires_in", json::Presence::kRequired},
    json::Field{"token_type", json::Presence::kRequired},
    json::Field{"scope", json::Presence::kRequired},
};
constexpr json::RecordSpec kTokenResponse{
    "struct TokenResponse", "struct TokenResponse with 4 elements", kTokenResponseFields};

constexpr std::array kTokenErrorFields = {json::Field{"error", json::Presence::kRequired}};
constexpr json::RecordSpec kTokenErrorResponse{
    "struct TokenErrorResponse", "struct TokenErrorResponse with 1 element", kTokenErrorFields};

}  // namespace

json::Result<TokenResponse> read_token_response(std::string_view body) {
  return json::read_document(body, [](json::Reader& reader) -> json::Result<TokenResponse> {
    TokenResponse out;
    auto read = reader.read_record(kTokenResponse, [&](std::size_t field) -> json::Result<void> {
      switch (field) {
        case 0: {
          KESTRO_ASSIGN_OR_RETURN(out.access_token, reader.read_string());
          return {};
        }
        case 1: {
          KESTRO_ASSIGN_OR_RETURN(out.expires_in, controlplane::connection::read_i64(reader));
          return {};
        }
        case 2: {
          KESTRO_ASSIGN_OR_RETURN(out.token_type, reader.read_string());
          return {};
        }
        default: {
          KESTRO_ASSIGN_OR_RETURN(out.scope, reader.read_string());
          return {};
        }
      }
    });
    if (!read) return core::unexpected(std::move(read).error());
    return out;
  });
}

json::Result<TokenErrorResponse> read_token_error_response(std::string_view body) {
  return json::read_document(body, [](json::Reader& reader) -> json::Result<TokenErrorResponse> {
    TokenErrorResponse out;
    auto read = reader.read_record(kTokenErrorResponse, [&](std::size_t) -> json::Result<void> {
      KESTRO_ASSIGN_OR_RETURN(out.error, reader.read_string());
      return {};
    });
    if (!read) return core::unexpected(std::move(read).error());
    return out;
  });
}

void PrintTo(const TokenResponse& response, std::ostream* os) {
  *os << "TokenResponse { access_token: <redacted>, expires_in: " << response.expires_in
      << ", token_type: \"" << response.token_type << "\", scope: \"" << response.scope << "\" }";
}

}  // namespace kestro::cli
