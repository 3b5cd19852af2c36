#pragma once

// The assessment of the environment the command runs in, as the two documents the control plane
// reads. Gathering lives in the assessment library; the command reaches it through this seam.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "kestro/cli/authentication.hpp"
#include "kestro/core/result.hpp"
#include "kestro/directive/environment.hpp"
#include "kestro/types/client_id.hpp"

namespace kestro::cli {

struct AssessmentDocuments {
  // Compact JSON; empty when there is no workload assessment.
  std::string workload_assessment_json;
  std::string agent_assessment_json;

  friend bool operator==(const AssessmentDocuments&, const AssessmentDocuments&) = default;
};

class AssessmentGathering {
 public:
  virtual ~AssessmentGathering() = default;
  virtual boost::asio::awaitable<core::Result<AssessmentDocuments>> gather(
      std::optional<std::string> resource_set_id, const types::ClientId& client_id,
      const IdentityToken& identity_token, const directive::EnvironmentSnapshot& environment) = 0;
};

// The assessment library's gathering with the command's settings. It never fails: a fact that
// cannot be gathered is logged and left out, so the command's failure branch for this step is
// kept only for other implementations of the seam.
std::shared_ptr<AssessmentGathering> default_assessment_gathering();

}  // namespace kestro::cli
