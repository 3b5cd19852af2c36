#pragma once

// gMock double of ControlPlaneClient. Its operations return awaitables, which gMock cannot make by
// itself, so expectations answer with AnswerWithResult:
//   EXPECT_CALL(mock, get_directive(_, _, _)).WillOnce(AnswerWithResult(
//       cp::ControlPlaneResult<cp::DirectiveAnswer>(...)));
// Expectations are recorded on the mock itself; share_control_plane_client then hands it out as
// the shared ControlPlaneClient object, which offers only the interface's operations.

#include <gmock/gmock.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/controlplane/control_plane_client.hpp"

namespace kestro::testing::controlplane {

namespace cp = kestro::controlplane;

class MockControlPlaneClient : public cp::ControlPlaneClient {
 public:
  MOCK_METHOD(boost::asio::awaitable<cp::ControlPlaneResult<void>>, get_commands,
              (std::string agent_assessment, std::uint64_t timeout_seconds), (override));
  MOCK_METHOD(boost::asio::awaitable<cp::ControlPlaneResult<cp::CredentialsAnswer>>,
              get_credentials,
              (std::string client_request, std::string workload_assessment,
               std::string agent_assessment, std::string_view directive_id,
               std::vector<std::string> credential_names, cp::CollectedHttpDataList collection),
              (override));
  MOCK_METHOD(boost::asio::awaitable<cp::ControlPlaneResult<std::string>>, get_certificate,
              (std::string client_request, std::string workload_assessment,
               std::string agent_assessment, std::string certificate_signing_request),
              (override));
  MOCK_METHOD(boost::asio::awaitable<cp::ControlPlaneResult<cp::DirectiveAnswer>>, get_directive,
              (std::string client_request, std::string workload_assessment,
               std::string agent_assessment),
              (override));
  MOCK_METHOD(boost::asio::awaitable<cp::ControlPlaneResult<void>>, report_events,
              (std::vector<std::string> events), (override));
};

// An empty mock as a new shared object (every call fails the test).
std::shared_ptr<cp::ControlPlaneClient> share_control_plane_client();
// A configured mock as a new shared object.
std::shared_ptr<cp::ControlPlaneClient> share_control_plane_client(
    std::unique_ptr<MockControlPlaneClient> mock);

// Awaitables that complete at once with the given answer.
boost::asio::awaitable<cp::ControlPlaneResult<void>> ready_answer(
    cp::ControlPlaneResult<void> result);
boost::asio::awaitable<cp::ControlPlaneResult<cp::CredentialsAnswer>> ready_answer(
    cp::ControlPlaneResult<cp::CredentialsAnswer> result);
boost::asio::awaitable<cp::ControlPlaneResult<std::string>> ready_answer(
    cp::ControlPlaneResult<std::string> result);
boost::asio::awaitable<cp::ControlPlaneResult<cp::DirectiveAnswer>> ready_answer(
    cp::ControlPlaneResult<cp::DirectiveAnswer> result);

// An action answering an operation with `result` (repeatable).
template <class T>
auto AnswerWithResult(cp::ControlPlaneResult<T> result) {
  return [result](auto&&...) { return ready_answer(result); };
}

}  // namespace kestro::testing::controlplane
