#include "kestro/cli/assessment_gathering.hpp"

namespace kestro::cli {

namespace {

class UnavailableGathering final : public AssessmentGathering {
 public:
  boost::asio::awaitable<core::Result<AssessmentDocuments>> gather(
      std::optional<std::string>, const types::ClientId&, const IdentityToken&,
      const directive::EnvironmentSnapshot&) override {
    co_return core::fail("Assessment gathering is not available in this build");
  }
};

}  // namespace

std::shared_ptr<AssessmentGathering> default_assessment_gathering() {
  return std::make_shared<UnavailableGathering>();
}

}  // namespace kestro::cli
