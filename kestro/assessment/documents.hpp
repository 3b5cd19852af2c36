#pragma once

// The assessment record and its two documents, the workload assessment and the agent assessment,
// which every control-plane request carries. The documents' bytes also key the proxy's directive
// cache, so one record always gives the same bytes: compact JSON, members in a fixed order, maps
// in byte order of their keys, only the quotation mark, the reverse solidus and control
// characters escaped.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/assessment/host/host_assessment.hpp"
#include "kestro/assessment/kerberos/kerberos_assessment.hpp"
#include "kestro/assessment/records.hpp"

namespace kestro::assessment {

// The software's build version and the version of the agent-assessment format.
inline constexpr std::string_view kAgentProxyVersion = "1.24.3276";
inline constexpr std::string_view kAgentAssessmentVersion = "1.0.0";

struct WorkloadAssessment {
  std::optional<AwsAssessment> aws;
  std::optional<AzureAttestedDocument> azure;
  nlohmann::json k8s;  // null when there is no Kubernetes assessment
  std::optional<HostAssessment> host;

  friend bool operator==(const WorkloadAssessment&, const WorkloadAssessment&) = default;
};

struct AgentAssessment {
  std::string agent_proxy_version = std::string(kAgentProxyVersion);
  std::optional<AwsAssessment> aws;
  std::optional<AzureAttestedDocument> azure;
  nlohmann::json k8s;
  OsAssessments os;
  KestroCuspAssessment kestro_cusp;
  std::optional<OidcTokenWorkloadAssessment> github;
  std::optional<OidcTokenWorkloadAssessment> gitlab;
  std::optional<OidcTokenWorkloadAssessment> gcp;
  std::optional<OidcTokenWorkloadAssessment> terraform;
  std::optional<OidcTokenWorkloadAssessment> oidc;
  std::string version = std::string(kAgentAssessmentVersion);

  friend bool operator==(const AgentAssessment&, const AgentAssessment&) = default;
};

struct Assessments {
  std::optional<WorkloadAssessment> workload_assessment;
  AgentAssessment agent_assessment;

  // The workload document; the empty string when there is no workload assessment.
  std::string workload_assessment_json() const;
  // The agent document.
  std::string agent_assessment_json() const;

  friend bool operator==(const Assessments&, const Assessments&) = default;
};

// {"aws":..,"azure":..,"k8s":..,"host":..}, absent values as null.
nlohmann::ordered_json json_value(const WorkloadAssessment& workload);
// The agent document's object, keys in their fixed order.
nlohmann::ordered_json json_value(const AgentAssessment& agent);
// {"workload_assessment":.. (only when present), "agent_assessment":..}.
nlohmann::ordered_json json_value(const Assessments& assessments);

// The marker that stands for a secret in the log form.
inline constexpr std::string_view kRedactionMarker = "**REDACTED**";

// The whole record as one JSON text for the debug log, with every bearer secret replaced by the
// marker: the platform identity tokens, the STS "authorization" and "x-amz-security-token"
// headers, the Kerberos document and signature, and a Kubernetes service-account token. The
// documents sent to the control plane are not affected.
std::string redacted_log_form(const Assessments& assessments);

}  // namespace kestro::assessment
