#pragma once

// gMock double of CuspCommanding. Its operations return awaitables, which gMock cannot make by
// itself, so expectations answer with the actions below:
//   EXPECT_CALL(mock, get_policy(_)).WillOnce(AnswerWith(GrpcResult<PolicyResponse>(...)));
//   EXPECT_CALL(mock, get_commands(_)).WillOnce(AnswerWithStream({item, item}));

#include <gmock/gmock.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "kestro/controlplane/cusp_commanding.hpp"

namespace kestro::testing::controlplane {

namespace cp = kestro::controlplane;

class MockCuspCommanding : public cp::CuspCommanding {
 public:
  MOCK_METHOD(boost::asio::awaitable<cp::GrpcResult<cp::CommandStream>>, get_commands,
              (cp::GrpcRequest<cp::CommandRequest> && request), (override));
  MOCK_METHOD(boost::asio::awaitable<cp::GrpcResult<cp::ConfigurationResponse>>, get_configuration,
              (cp::GrpcRequest<cp::ConfigurationRequest> && request), (override));
  MOCK_METHOD(boost::asio::awaitable<cp::GrpcResult<cp::PolicyResponse>>, get_policy,
              (cp::GrpcRequest<cp::PolicyRequest> && request), (override));
  MOCK_METHOD(boost::asio::awaitable<cp::GrpcResult<cp::CredentialsResponse>>, get_credentials,
              (cp::GrpcRequest<cp::CredentialsRequest> && request), (override));
  MOCK_METHOD(boost::asio::awaitable<cp::GrpcResult<cp::CertificateResponse>>, get_certificate,
              (cp::GrpcRequest<cp::CertificateRequest> && request), (override));
  MOCK_METHOD(boost::asio::awaitable<cp::GrpcResult<cp::EventResponse>>, report_events,
              (cp::GrpcRequest<cp::EventRequests> && request), (override));
};

// Awaitables that complete at once with the given outcome.
boost::asio::awaitable<cp::GrpcResult<cp::CommandStream>> ready_result(
    std::shared_ptr<cp::GrpcResult<cp::CommandStream>> result);
boost::asio::awaitable<cp::GrpcResult<cp::ConfigurationResponse>> ready_result(
    cp::GrpcResult<cp::ConfigurationResponse> result);
boost::asio::awaitable<cp::GrpcResult<cp::PolicyResponse>> ready_result(
    cp::GrpcResult<cp::PolicyResponse> result);
boost::asio::awaitable<cp::GrpcResult<cp::CredentialsResponse>> ready_result(
    cp::GrpcResult<cp::CredentialsResponse> result);
boost::asio::awaitable<cp::GrpcResult<cp::CertificateResponse>> ready_result(
    cp::GrpcResult<cp::CertificateResponse> result);
boost::asio::awaitable<cp::GrpcResult<cp::EventResponse>> ready_result(
    cp::GrpcResult<cp::EventResponse> result);

// An action answering a unary operation with `result` (repeatable).
template <class M>
auto AnswerWith(cp::GrpcResult<M> result) {
  return [result](auto&&) { return ready_result(result); };
}

// An action answering get_commands with a stream of `items` (for WillOnce).
inline auto AnswerWithStream(std::vector<cp::CommandItem> items) {
  auto result =
      std::make_shared<cp::GrpcResult<cp::CommandStream>>(cp::GrpcResponse<cp::CommandStream>{
          cp::Metadata(), cp::CommandStream::from_items(std::move(items)), cp::Extensions()});
  return [result](auto&&) { return ready_result(result); };
}

// An action failing get_commands with `status`.
inline auto AnswerWithStreamFailure(cp::GrpcStatus status) {
  auto result =
      std::make_shared<cp::GrpcResult<cp::CommandStream>>(core::unexpected(std::move(status)));
  return [result](auto&&) { return ready_result(result); };
}

}  // namespace kestro::testing::controlplane
