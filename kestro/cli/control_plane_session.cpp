#include "kestro/cli/control_plane_session.hpp"

namespace kestro::cli {

namespace {

class UnavailableControlPlane final : public ControlPlaneConnecting {
 public:
  boost::asio::awaitable<core::Result<std::unique_ptr<ControlPlaneSession>>> connect(
      std::string, controlplane::connection::ValidatedToken) override {
    co_return core::fail("The control-plane client is not available in this build");
  }
};

}  // namespace

std::shared_ptr<ControlPlaneConnecting> default_control_plane_connecting() {
  return std::make_shared<UnavailableControlPlane>();
}

}  // namespace kestro::cli
