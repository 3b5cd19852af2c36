#include "kestro/testing/controlplane/registration_mocks.hpp"

namespace kestro::testing::controlplane {

boost::asio::awaitable<core::Result<void>> ready_register_result(core::Result<void> result) {
  co_return result;
}

boost::asio::awaitable<bool> ready_bool(bool value) { co_return value; }

}  // namespace kestro::testing::controlplane
