#include "kestro/testing/controlplane/mock_cusp_commanding.hpp"

namespace kestro::testing::controlplane {

// Each co_return names the exact return type (GCC 12 destroys converted co_return values twice).

boost::asio::awaitable<cp::GrpcResult<cp::CommandStream>> ready_result(
    std::shared_ptr<cp::GrpcResult<cp::CommandStream>> result) {
  // A stream can be handed out once.
  cp::GrpcResult<cp::CommandStream> out = std::move(*result);
  co_return out;
}
boost::asio::awaitable<cp::GrpcResult<cp::ConfigurationResponse>> ready_result(
    cp::GrpcResult<cp::ConfigurationResponse> result) {
  co_return result;
}
boost::asio::awaitable<cp::GrpcResult<cp::PolicyResponse>> ready_result(
    cp::GrpcResult<cp::PolicyResponse> result) {
  co_return result;
}
boost::asio::awaitable<cp::GrpcResult<cp::CredentialsResponse>> ready_result(
    cp::GrpcResult<cp::CredentialsResponse> result) {
  co_return result;
}
boost::asio::awaitable<cp::GrpcResult<cp::CertificateResponse>> ready_result(
    cp::GrpcResult<cp::CertificateResponse> result) {
  co_return result;
}
boost::asio::awaitable<cp::GrpcResult<cp::EventResponse>> ready_result(
    cp::GrpcResult<cp::EventResponse> result) {
  co_return result;
}

}  // namespace kestro::testing::controlplane
