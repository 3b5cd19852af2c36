#pragma once

// ControlPlaneClient: the control-plane operations as the agent's tasks use them, through one
// shared object. GrpcControlPlaneClient runs each operation on a client of its own for the shared
// authenticated channel of the connection record. Log target
// kestro_controlplane::control_plane_client.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/controlplane/commands.hpp"
#include "kestro/controlplane/cusp_commanding.hpp"

namespace kestro::controlplane {

// Texts are taken over by the operation; `directive_id` is only read during the call. Any number
// of tasks may call one object at once.
class ControlPlaneClient {
 public:
  virtual ~ControlPlaneClient() = default;

  // The command loop; ends only with an error.
  virtual asio::awaitable<ControlPlaneResult<void>> get_commands(std::string agent_assessment,
                                                                 std::uint64_t timeout_seconds) = 0;
  virtual asio::awaitable<ControlPlaneResult<CredentialsAnswer>> get_credentials(
      std::string client_request, std::string workload_assessment, std::string agent_assessment,
      std::string_view directive_id, std::vector<std::string> credential_names,
      CollectedHttpDataList collection) = 0;
  // The certificate chain for a PEM signing request.
  virtual asio::awaitable<ControlPlaneResult<std::string>> get_certificate(
      std::string client_request, std::string workload_assessment, std::string agent_assessment,
      std::string certificate_signing_request) = 0;
  virtual asio::awaitable<ControlPlaneResult<DirectiveAnswer>> get_directive(
      std::string client_request, std::string workload_assessment,
      std::string agent_assessment) = 0;
  virtual asio::awaitable<ControlPlaneResult<void>> report_events(
      std::vector<std::string> events) = 0;
  // The same for queued events, which stay the caller's and must outlive the call: the written
  // ones go into the report as they are. By default, their texts through report_events.
  virtual asio::awaitable<ControlPlaneResult<void>> report_queued_events(
      const QueuedEvents& events);
};

// A client for the shared authenticated channel of the connection record, or
// NoControlPlaneClientAvailable (without text) while none is stored. The record's lock is held only
// to clone the channel's transport.
asio::awaitable<ControlPlaneResult<std::unique_ptr<CuspCommanding>>> acquire_cusp_commander();

// The production ControlPlaneClient. It keeps no state: every call reads the connection record
// when it starts, and fails at once when no channel is stored yet.
class GrpcControlPlaneClient final : public ControlPlaneClient {
 public:
  asio::awaitable<ControlPlaneResult<void>> get_commands(std::string agent_assessment,
                                                         std::uint64_t timeout_seconds) override;
  asio::awaitable<ControlPlaneResult<CredentialsAnswer>> get_credentials(
      std::string client_request, std::string workload_assessment, std::string agent_assessment,
      std::string_view directive_id, std::vector<std::string> credential_names,
      CollectedHttpDataList collection) override;
  asio::awaitable<ControlPlaneResult<std::string>> get_certificate(
      std::string client_request, std::string workload_assessment, std::string agent_assessment,
      std::string certificate_signing_request) override;
  asio::awaitable<ControlPlaneResult<DirectiveAnswer>> get_directive(
      std::string client_request, std::string workload_assessment,
      std::string agent_assessment) override;
  asio::awaitable<ControlPlaneResult<void>> report_events(std::vector<std::string> events) override;
  asio::awaitable<ControlPlaneResult<void>> report_queued_events(
      const QueuedEvents& events) override;
};

// A new GrpcControlPlaneClient as the shared object the agent's tasks use.
std::shared_ptr<ControlPlaneClient> make_grpc_control_plane_client();

}  // namespace kestro::controlplane
