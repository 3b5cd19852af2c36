#include "kestro/cli/assessment_gathering.hpp"

#include "kestro/assessment/lib.hpp"

namespace kestro::cli {

namespace {

class LibraryGathering final : public AssessmentGathering {
 public:
  boost::asio::awaitable<core::Result<AssessmentDocuments>> gather(
      std::optional<std::string> resource_set_id, const types::ClientId& client_id,
      const IdentityToken& identity_token,
      const directive::EnvironmentSnapshot& environment) override {
    // The command's settings: its own client ID, token and resource set; every proxy setting
    // left at its empty value, so no Kerberos, process or deployment-model step runs.
    assessment::AssessmentSettings settings;
    settings.client_id = client_id;
    settings.identity_token = assessment::PlatformIdentityToken{
        assessment::platform_identity_kind(client_id.identity), identity_token.text};
    settings.resource_set_id = std::move(resource_set_id);
    const assessment::SnapshotEnvironment source(environment);

    // The gathering logs and leaves out what it cannot gather; it has no failure to report.
    assessment::Assessments assessments =
        co_await assessment::gather_assessments(settings, source, std::nullopt);
    co_return core::Result<AssessmentDocuments>(AssessmentDocuments{
        assessments.workload_assessment_json(), assessments.agent_assessment_json()});
  }
};

}  // namespace

std::shared_ptr<AssessmentGathering> default_assessment_gathering() {
  return std::make_shared<LibraryGathering>();
}

}  // namespace kestro::cli
