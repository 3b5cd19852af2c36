#include "kestro/assessment/documents.hpp"

#include <strings.h>

namespace kestro::assessment {

namespace {

using Json = nlohmann::ordered_json;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void redact_identity_token(std::optional<OidcTokenWorkloadAssessment>& token) {
  if (token) {
    token->identity_token = std::string(kRedactionMarker);
  }
}

void redact_aws(std::optional<AwsAssessment>& aws) {
  if (!aws || !aws->sts_get_caller_identity) {
    return;
  }
  for (auto& [name, value] : aws->sts_get_caller_identity->headers) {
    if (equals_ignoring_case(name, "authorization") ||
        equals_ignoring_case(name, "x-amz-security-token")) {
      value = std::string(kRedactionMarker);
    }
  }
}

void redact_k8s(nlohmann::json& k8s) {
  if (k8s.is_object()) {
    auto token = k8s.find("serviceAccountToken");
    if (token != k8s.end()) {
      *token = std::string(kRedactionMarker);
    }
  }
}

}  // namespace

Json json_value(const WorkloadAssessment& workload) {
  Json out = Json::object();
  out["aws"] = json_value(workload.aws);
  out["azure"] = json_value(workload.azure);
  out["k8s"] = json_value(workload.k8s);
  out["host"] = json_value(workload.host);
  return out;
}

Json json_value(const AgentAssessment& agent) {
  Json out = Json::object();
  out["agent_proxy_version"] = agent.agent_proxy_version;
  out["aws"] = json_value(agent.aws);
  out["azure"] = json_value(agent.azure);
  out["k8s"] = json_value(agent.k8s);
  out["os"] = json_value(agent.os);
  out["kestroCusp"] = json_value(agent.kestro_cusp);
  out["github"] = json_value(agent.github);
  out["gitlab"] = json_value(agent.gitlab);
  out["gcp"] = json_value(agent.gcp);
  out["terraform"] = json_value(agent.terraform);
  out["oidc"] = json_value(agent.oidc);
  out["version"] = agent.version;
  return out;
}

Json json_value(const Assessments& assessments) {
  Json out = Json::object();
  if (assessments.workload_assessment) {
    out["workload_assessment"] = json_value(*assessments.workload_assessment);
  }
  out["agent_assessment"] = json_value(assessments.agent_assessment);
  return out;
}

std::string Assessments::workload_assessment_json() const {
  return workload_assessment ? compact_json(json_value(*workload_assessment)) : std::string();
}

std::string Assessments::agent_assessment_json() const {
  return compact_json(json_value(agent_assessment));
}

std::string redacted_log_form(const Assessments& assessments) {
  Assessments copy = assessments;
  AgentAssessment& agent = copy.agent_assessment;
  for (auto* token : {&agent.github, &agent.gitlab, &agent.gcp, &agent.terraform, &agent.oidc}) {
    redact_identity_token(*token);
  }
  if (agent.kestro_cusp.kerberos) {
    agent.kestro_cusp.kerberos->document = std::string(kRedactionMarker);
    agent.kestro_cusp.kerberos->signature = std::string(kRedactionMarker);
  }
  redact_aws(agent.aws);
  redact_k8s(agent.k8s);
  if (copy.workload_assessment) {
    redact_aws(copy.workload_assessment->aws);
    redact_k8s(copy.workload_assessment->k8s);
  }
  return compact_json(json_value(copy));
}

}  // namespace kestro::assessment
