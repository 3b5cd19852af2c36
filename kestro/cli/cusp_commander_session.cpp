#include "kestro/cli/cusp_commander_session.hpp"

#include "kestro/controlplane/commands.hpp"

namespace kestro::cli {

namespace {

namespace asio = boost::asio;

class CuspCommanderSession final : public ControlPlaneSession {
 public:
  explicit CuspCommanderSession(std::unique_ptr<controlplane::CuspCommanding> client)
      : client_(std::move(client)) {}

  asio::awaitable<core::Result<directive::AgentProxyDirective>> get_policy(
      PolicyQuery query) override {
    auto answer = co_await controlplane::run_get_directive(
        *client_, std::move(query.directive_request_json),
        std::move(query.workload_assessment_json), std::move(query.agent_assessment_json));
    // The lifetime the control plane sends is read by the operation and not used here.
    if (!answer) co_return core::fail(answer.error().message());
    co_return std::move(answer->directive);
  }

  asio::awaitable<core::Result<std::vector<controlplane::Credential>>> get_credentials(
      PolicyQuery query, std::vector<std::string> names, std::string directive_id) override {
    controlplane::CollectedHttpDataList no_collection;
    auto answer = co_await controlplane::run_get_credentials(
        *client_, std::move(query.directive_request_json),
        std::move(query.workload_assessment_json), std::move(query.agent_assessment_json),
        directive_id, std::move(names), std::move(no_collection));
    if (!answer) co_return core::fail(answer.error().message());
    co_return std::move(answer->credentials);
  }

 private:
  std::unique_ptr<controlplane::CuspCommanding> client_;
};

}  // namespace

std::unique_ptr<ControlPlaneSession> cusp_commander_session(
    std::unique_ptr<controlplane::CuspCommanding> client) {
  return std::make_unique<CuspCommanderSession>(std::move(client));
}

}  // namespace kestro::cli
