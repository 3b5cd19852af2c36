#pragma once

// Test-only support for the credential cache key tests: keys of one directive and one set of
// assessments, with collected data made from header values.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kestro/proxy/cache/credential_cache_key.hpp"

namespace kestro::proxy::cache {

// The debug form, for test output: the directive id, the redacted assessments, the names and how
// many values were collected (never the values, which may be secrets taken from the request).
inline std::string debug_string(const CredentialCacheKey& key) {
  std::string out = "CredentialCacheKey { directive_id: \"" + key.directive_id +
                    "\", assessments: " + assessment::debug_string(*key.assessments) +
                    ", credential_names: [";
  for (std::size_t i = 0; i < key.credential_names.size(); ++i) {
    out += (i == 0 ? "\"" : ", \"") + key.credential_names[i] + "\"";
  }
  out += "], collected_data: ";
  if (key.collected_data) {
    const std::size_t count = key.collected_data->size();
    out += std::to_string(count) + (count == 1 ? " value" : " values");
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

inline std::ostream& operator<<(std::ostream& out, const CredentialCacheKey& key) {
  return out << debug_string(key);
}

}  // namespace kestro::proxy::cache

namespace kestro::proxy::cache::testing {

// Assessments with an identity token and a Kubernetes part in both documents.
inline assessment::Assessments sample_assessments(std::string token = "SENTINEL-IDENTITY-TOKEN") {
  assessment::Assessments assessments;
  assessments.agent_assessment.github = assessment::OidcTokenWorkloadAssessment{std::move(token)};
  assessments.agent_assessment.k8s = {{"namespace", "ns"}, {"pod", 3}};
  assessments.workload_assessment = assessment::WorkloadAssessment{};
  assessments.workload_assessment->k8s = assessments.agent_assessment.k8s;
  return assessments;
}

// Collected data of one "x-tenant" header value each (none: the header was absent).
inline controlplane::CollectedHttpDataList collected(
    std::vector<std::optional<std::string>> values) {
  auto list = std::make_shared<std::vector<types::CollectedHttpData>>();
  for (auto& value : values) {
    list->push_back(types::CollectedHttpData{
        types::HttpRequestType::kHeader, {{"x-tenant"}}, std::move(value)});
  }
  return list;
}

// The key of `names` and `data` for directive `id` with the sample assessments.
inline CredentialCacheKey key(std::vector<std::string> names,
                              controlplane::CollectedHttpDataList data = nullptr,
                              std::string id = "directive-1") {
  return credential_cache_key(std::move(id), sample_assessments(), std::move(names),
                              std::move(data));
}

}  // namespace kestro::proxy::cache::testing
