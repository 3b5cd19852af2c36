#pragma once

// The assessment record and its two documents, the workload assessment and the agent assessment,
// which every control-plane request carries. The documents' bytes also key the proxy's directive
// cache, so one record always gives the same bytes: compact JSON, members in a fixed order, maps
// in byte order of their keys, only the quotation mark, the reverse solidus and control
// characters escaped.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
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

  // Every member, the free JSON value by kind and value (see json_values_equal).
  friend bool operator==(const WorkloadAssessment& a, const WorkloadAssessment& b);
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

  // Every member, the free JSON value by kind and value (see json_values_equal).
  friend bool operator==(const AgentAssessment& a, const AgentAssessment& b);
};

struct Assessments {
  std::optional<WorkloadAssessment> workload_assessment;
  AgentAssessment agent_assessment;

  // The workload document; the empty string when there is no workload assessment.
  std::string workload_assessment_json() const;
  // The agent document.
  std::string agent_assessment_json() const;

  // Equal when every value is: texts byte for byte, JSON values by kind and value, lists and
  // maps element by element in order, an absent part equal only to an absent one.
  friend bool operator==(const Assessments&, const Assessments&) = default;
};

// The two documents of a record as written.
struct AssessmentTexts {
  std::string workload_assessment_json;
  std::string agent_assessment_json;
};

// The record's documents, byte for byte those of workload_assessment_json and
// agent_assessment_json. The texts of the latest record written are kept per thread and shared
// again while the thread's records that follow are the same one: equal, with their free JSON values
// also in the same stored form (1 and 1.0 are equal but written differently). A warm client's
// record rarely changes, and comparing it costs far less than writing it.
std::shared_ptr<const AssessmentTexts> assessment_texts(const Assessments& assessments);

// Makes `record` this thread's latest record shared read-only. A shared record never changes, so
// while assessment_texts and SharedAssessments are asked about that same object again they know
// it by its address instead of comparing it.
void mark_shared_record(std::shared_ptr<const Assessments> record);

// JSON values by kind and value: numbers by their exact value whatever their stored form (1, 1u
// and 1.0 are one number; -0.0 is 0; every NaN equals every NaN, so that a value always equals
// itself), texts byte for byte, arrays in order, objects member by member. The library's own
// comparison is not used because its mixed-form number comparison converts lossily and is not
// transitive, which a hash cannot agree with.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// A keyed 64-bit hash over a stream of values (SipHash-1-3). Maps fed from outside data take a
// random key of their own, so that nobody can prepare keys that collide.
class KeyedHasher {
 public:
  explicit KeyedHasher(std::uint64_t key0 = 0, std::uint64_t key1 = 0);

  // Adds the length, then the bytes, so that ("ab", "c") and ("a", "bc") differ.
  void write(std::string_view bytes);
  void write_u64(std::uint64_t value);
  // The hash of everything written so far; the hasher may go on.
  std::uint64_t finish() const;

 private:
  void write_raw(const unsigned char* data, std::size_t size);
  void compress(std::uint64_t block);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // up to seven bytes not yet compressed, little end first
  std::size_t tail_size_ = 0;
  std::uint64_t total_ = 0;
};

// Feed a value to the hasher; equal values (as by == and json_values_equal) feed equal streams.
void hash_append(KeyedHasher& hasher, const nlohmann::json& value);
void hash_append(KeyedHasher& hasher, const Assessments& assessments);

// The hash of the record under a key; agrees with ==.
std::uint64_t hash_value(const Assessments& assessments, std::uint64_t key0 = 0,
                         std::uint64_t key1 = 0);

// A record shared read-only by many holders, with its hash under the process's own random key
// worked out once. The credential cache hashes and compares a record on every look-up, and a warm
// client's record rarely changes: sharing the latest record made, while the records that follow
// are the same one (as for assessment_texts), turns the hash into a comparison and the comparison
// of two keys of one record into a pointer test.
class SharedAssessments {
 public:
  // An empty record.
  SharedAssessments();
  // The latest record shared on this thread when `record` is the same one, else a new one copied
  // from it.
  explicit SharedAssessments(const Assessments& record);

  const Assessments& operator*() const { return shared_->record; }
  const Assessments* operator->() const { return &shared_->record; }
  // The record's hash under the process's key; equal records have equal hashes.
  std::uint64_t hash() const { return shared_->hash; }

  // By the records' values, as Assessments' ==.
  friend bool operator==(const SharedAssessments& a, const SharedAssessments& b) {
    return a.shared_ == b.shared_ || a.shared_->record == b.shared_->record;
  }
  friend bool operator==(const SharedAssessments& a, const Assessments& b) {
    return a.shared_->record == b;
  }

 private:
  struct Shared {
    Assessments record;
    std::uint64_t hash;
  };
  std::shared_ptr<const Shared> shared_;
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

// The debug form: "Assessments { workload_assessment: <document or None>, agent_assessment:
// <document> }", the documents redacted as in the log form.
std::string debug_string(const Assessments& assessments);
// Writes the debug form, so that test failures and other printers never show a secret.
std::ostream& operator<<(std::ostream& out, const Assessments& assessments);

}  // namespace kestro::assessment

// The hash under the fixed key, for maps whose keys do not come from outside.
template <>
struct std::hash<kestro::assessment::Assessments> {
  std::size_t operator()(const kestro::assessment::Assessments& assessments) const {
    return static_cast<std::size_t>(kestro::assessment::hash_value(assessments));
  }
};
