#include "kestro/controlplane/control_plane_client.hpp"

#include "kestro/controlplane/connection/bearer_token_injector.hpp"
#include "kestro/controlplane/connection/connection_state.hpp"
#include "kestro/controlplane/cusp_commander_client.hpp"
#include "kestro/core/log.hpp"

namespace kestro::controlplane {

// Every co_return names the coroutine's exact return type: GCC 12 destroys a value that co_return
// converts to the return type twice. For the same reason the command functions' awaitables are
// made before they are awaited, never inside the co_await expression.

namespace {

constexpr std::string_view kTarget = "kestro_controlplane::control_plane_client";

using Commander = ControlPlaneResult<std::unique_ptr<CuspCommanding>>;

// The error an operation returns when no client could be obtained, with its context, logged.
ControlPlaneError unavailable(const ControlPlaneError& error, std::string_view context) {
  ControlPlaneError out = add_error_context(error, context);
  KESTRO_WARN(kTarget, "{}", out.message());
  return out;
}

}  // namespace

asio::awaitable<Commander> acquire_cusp_commander() {
  std::unique_ptr<CallTransporting> transport;
  {
    auto state = co_await connection::lock_control_plane_connection();
    if (state->transport) {
      transport = state->transport->clone();
    }
  }
  if (!transport) {
    co_return Commander(core::unexpected(ControlPlaneError::no_control_plane_client_available()));
  }
  std::unique_ptr<CuspCommanding> client =
      std::make_unique<CuspCommanderClient>(std::move(transport));
  co_return Commander(std::move(client));
}

asio::awaitable<ControlPlaneResult<void>> GrpcControlPlaneClient::get_commands(
    std::string agent_assessment, std::uint64_t timeout_seconds) {
  using R = ControlPlaneResult<void>;
  Commander client = co_await acquire_cusp_commander();
  if (!client) {
    co_return R(core::unexpected(unavailable(client.error(), "Unable to get commands.")));
  }
  auto task = run_get_commands(**client, std::move(agent_assessment), timeout_seconds);
  R result = co_await std::move(task);
  co_return result;
}

asio::awaitable<ControlPlaneResult<CredentialsAnswer>> GrpcControlPlaneClient::get_credentials(
    std::string client_request, std::string workload_assessment, std::string agent_assessment,
    std::string_view directive_id, std::vector<std::string> credential_names,
    CollectedHttpDataList collection) {
  using R = ControlPlaneResult<CredentialsAnswer>;
  Commander client = co_await acquire_cusp_commander();
  if (!client) {
    co_return R(core::unexpected(unavailable(client.error(), "Unable to get credentials.")));
  }
  auto task = run_get_credentials(**client, std::move(client_request),
                                  std::move(workload_assessment), std::move(agent_assessment),
                                  directive_id, std::move(credential_names), std::move(collection));
  R result = co_await std::move(task);
  co_return result;
}

asio::awaitable<ControlPlaneResult<std::string>> GrpcControlPlaneClient::get_certificate(
    std::string client_request, std::string workload_assessment, std::string agent_assessment,
    std::string certificate_signing_request) {
  using R = ControlPlaneResult<std::string>;
  Commander client = co_await acquire_cusp_commander();
  if (!client) {
    co_return R(core::unexpected(unavailable(client.error(), "Unable to get certificate.")));
  }
  auto task =
      run_get_certificate(**client, std::move(client_request), std::move(workload_assessment),
                          std::move(agent_assessment), std::move(certificate_signing_request));
  R result = co_await std::move(task);
  co_return result;
}

asio::awaitable<ControlPlaneResult<DirectiveAnswer>> GrpcControlPlaneClient::get_directive(
    std::string client_request, std::string workload_assessment, std::string agent_assessment) {
  using R = ControlPlaneResult<DirectiveAnswer>;
  Commander client = co_await acquire_cusp_commander();
  if (!client) {
    co_return R(core::unexpected(unavailable(client.error(), "Unable to get directive.")));
  }
  auto task = run_get_directive(**client, std::move(client_request), std::move(workload_assessment),
                                std::move(agent_assessment));
  R result = co_await std::move(task);
  co_return result;
}

asio::awaitable<ControlPlaneResult<void>> GrpcControlPlaneClient::report_events(
    std::vector<std::string> events) {
  using R = ControlPlaneResult<void>;
  Commander client = co_await acquire_cusp_commander();
  if (!client) {
    co_return R(core::unexpected(unavailable(client.error(), "Unable to report events.")));
  }
  auto task = run_report_events(**client, std::move(events));
  R result = co_await std::move(task);
  co_return result;
}

asio::awaitable<ControlPlaneResult<void>> ControlPlaneClient::report_queued_events(
    const QueuedEvents& events) {
  using R = ControlPlaneResult<void>;
  std::vector<std::string> texts;
  texts.reserve(events.size());
  for (const auto event : events) texts.emplace_back(event.text());
  auto task = report_events(std::move(texts));
  R result = co_await std::move(task);
  co_return result;
}

asio::awaitable<ControlPlaneResult<void>> GrpcControlPlaneClient::report_queued_events(
    const QueuedEvents& events) {
  using R = ControlPlaneResult<void>;
  Commander client = co_await acquire_cusp_commander();
  if (!client) {
    co_return R(core::unexpected(unavailable(client.error(), "Unable to report events.")));
  }
  auto task = run_report_queued_events(**client, events);
  R result = co_await std::move(task);
  co_return result;
}

std::shared_ptr<ControlPlaneClient> make_grpc_control_plane_client() {
  return std::make_shared<GrpcControlPlaneClient>();
}

}  // namespace kestro::controlplane
