#include "kestro/testing/controlplane/mock_control_plane_client.hpp"

namespace kestro::testing::controlplane {

// Each co_return names the exact return type (GCC 12 destroys converted co_return values twice).

std::shared_ptr<cp::ControlPlaneClient> share_control_plane_client() {
  return std::make_shared<MockControlPlaneClient>();
}

std::shared_ptr<cp::ControlPlaneClient> share_control_plane_client(
    std::unique_ptr<MockControlPlaneClient> mock) {
  return std::shared_ptr<cp::ControlPlaneClient>(std::move(mock));
}

boost::asio::awaitable<cp::ControlPlaneResult<void>> ready_answer(
    cp::ControlPlaneResult<void> result) {
  co_return result;
}
boost::asio::awaitable<cp::ControlPlaneResult<cp::CredentialsAnswer>> ready_answer(
    cp::ControlPlaneResult<cp::CredentialsAnswer> result) {
  co_return result;
}
boost::asio::awaitable<cp::ControlPlaneResult<std::string>> ready_answer(
    cp::ControlPlaneResult<std::string> result) {
  co_return result;
}
boost::asio::awaitable<cp::ControlPlaneResult<cp::DirectiveAnswer>> ready_answer(
    cp::ControlPlaneResult<cp::DirectiveAnswer> result) {
  co_return result;
}

}  // namespace kestro::testing::controlplane
