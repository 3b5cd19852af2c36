#include "kestro/controlplane/errors.hpp"

#include <gtest/gtest.h>

namespace kestro::controlplane {
namespace {

TEST(ControlPlaneError, MessageTexts) {
  using E = ControlPlaneError;
  EXPECT_EQ(E::broken_channel().message(),
            "No GetCommands prompt received from server. Assuming channel is broken.");
  EXPECT_EQ(E::no_control_plane_client_available().message(), "No control plane client.");
  EXPECT_EQ(E::no_control_plane_client_available("x").message(), "No control plane client. x");
  EXPECT_EQ(E::empty_credentials_list().message(),
            "The list of requested credentials cannot be empty.");
  EXPECT_EQ(E::unexpected_number_of_credentials(2, 3).message(),
            "Either no Access Policy was matched or the Access Policy failed to provide the "
            "requested credential. Requested 2 credentials but received 3.");
  EXPECT_EQ(E::grpc_ttl_header_missing().message(),
            "TTL missing from gRPC header of credentials response.");
  EXPECT_EQ(E::payload_parse_failure("bad").message(), "Failed to parse JSON: bad");
  EXPECT_EQ(E::tonic_response_error("t").message(),
            "Kestro: Internal error occurred. gRPC status t.");
  EXPECT_EQ(debug_string(E::unexpected_number_of_credentials(2, 3)),
            "UnexpectedNumberOfCredentials { num_requested: 2, num_returned: 3 }");
}

TEST(ControlPlaneError, ContextOnlyForMissingClient) {
  using E = ControlPlaneError;
  EXPECT_EQ(add_error_context(E::no_control_plane_client_available(), "Unable to get commands.")
                .message(),
            "No control plane client. Unable to get commands.");
  EXPECT_EQ(add_error_context(E::no_control_plane_client_available("x"), "Unable to get commands.")
                .message(),
            "No control plane client. Unable to get commands. x");
  EXPECT_EQ(add_error_context(E::broken_channel(), "Unable to get commands."), E::broken_channel());
}

TEST(StatusText, OwnText) {
  GrpcStatus status{StatusCode::DeadlineExceeded, "took \"long\"", {}, {}};
  EXPECT_EQ(status_text(status),
            R"(status: DeadlineExceeded, message: "took \"long\"", details: [], metadata: {})");
  status.details = std::string("\x01\xff", 2);
  status.metadata.append("x-a", "b");
  EXPECT_EQ(
      failure_text(status),
      R"(status: DeadlineExceeded, message: "took \"long\"", details: [1, 255], metadata: {"x-a": "b"})");
}

TEST(Deadline, GrpcTimeoutForm) {
  using namespace std::chrono;
  EXPECT_EQ(grpc_timeout_value(seconds(30)), "30000000u");
  EXPECT_EQ(grpc_timeout_value(milliseconds(5)), "5000000n");
  EXPECT_EQ(grpc_timeout_value(hours(48)), "172800S");
  Metadata metadata{{"grpc-timeout", "1S"}};
  set_unary_deadline(metadata);
  EXPECT_EQ(metadata.get_all("grpc-timeout"), std::vector<std::string_view>{"30000000u"});
}

TEST(MaxAge, CacheControlTable) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"max-age=300", 300},
      {"private, max-age=60, no-transform", 60},
      {"max-age=+15", 15},
      {"max-age=007", 7},
      {"max-age=5max-age=6", 5},
      {"max-age= 60", std::nullopt},
      {"max-age=-5", std::nullopt},
      {"max-age=", std::nullopt},
      {"max-age=4294967296", std::nullopt},
      {"Max-Age=60", std::nullopt},
      {"max-age=4294967295", 4294967295u},
      {"no-cache", std::nullopt},
      {"max-age=60\x01", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(max_age_from_metadata(Metadata{{"Cache-Control", value}}), expected) << value;
  }
  EXPECT_EQ(max_age_from_metadata(Metadata{}), std::nullopt);
  // The first entry decides.
  EXPECT_EQ(max_age_from_metadata(
                Metadata{{"cache-control", "max-age=1"}, {"cache-control", "max-age=2"}}),
            1u);
}

}  // namespace
}  // namespace kestro::controlplane
