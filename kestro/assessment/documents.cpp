#include "kestro/assessment/documents.hpp"

#include <strings.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <ostream>
#include <utility>

#include "kestro/core/random.hpp"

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

// Every JSON number reduced to one form per value, so that equality and the hash read the same
// thing: a non-negative integer (whatever its stored form), a negative integer, another finite or
// infinite float, or NaN.
struct CanonicalNumber {
  enum class Form : std::uint8_t { kNonNegative, kNegative, kFloat, kNaN } form;
  std::uint64_t bits = 0;

  friend bool operator==(const CanonicalNumber&, const CanonicalNumber&) = default;
};

CanonicalNumber canonical_number(const nlohmann::json& value) {
  using Form = CanonicalNumber::Form;
  if (value.is_number_unsigned()) {
    return {Form::kNonNegative, value.get_ref<const nlohmann::json::number_unsigned_t&>()};
  }
  if (value.is_number_integer()) {
    const std::int64_t integer = value.get_ref<const nlohmann::json::number_integer_t&>();
    return integer >= 0 ? CanonicalNumber{Form::kNonNegative, static_cast<std::uint64_t>(integer)}
                        : CanonicalNumber{Form::kNegative, static_cast<std::uint64_t>(integer)};
  }
  const double number = value.get_ref<const nlohmann::json::number_float_t&>();
  if (std::isnan(number)) {
    return {Form::kNaN, 0};
  }
  if (std::isfinite(number) && number == std::trunc(number)) {
    // -0.0 passes the first test and becomes 0.
    if (number >= 0 && number < 18446744073709551616.0) {
      return {Form::kNonNegative, static_cast<std::uint64_t>(number)};
    }
    if (number < 0 && number >= -9223372036854775808.0) {
      return {Form::kNegative, static_cast<std::uint64_t>(static_cast<std::int64_t>(number))};
    }
  }
  std::uint64_t bits = 0;
  std::memcpy(&bits, &number, sizeof bits);
  return {Form::kFloat, bits};
}

// The JSON kinds; the numbers' stored forms are one kind.
enum class JsonKind : std::uint8_t {
  kNull,
  kBool,
  kNumber,
  kString,
  kArray,
  kObject,
  kBinary,
  kOther
};

JsonKind json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return JsonKind::kNull;
    case nlohmann::json::value_t::boolean:
      return JsonKind::kBool;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return JsonKind::kNumber;
    case nlohmann::json::value_t::string:
      return JsonKind::kString;
    case nlohmann::json::value_t::array:
      return JsonKind::kArray;
    case nlohmann::json::value_t::object:
      return JsonKind::kObject;
    case nlohmann::json::value_t::binary:
      return JsonKind::kBinary;
    default:
      return JsonKind::kOther;
  }
}

std::uint64_t load_little_endian(const unsigned char* bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  } else {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
      value = (value << 8) | bytes[i];
    }
    return value;
  }
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Presence first, so that an absent part and a present default one differ.
template <class T>
void append(KeyedHasher& hasher, const std::optional<T>& value);

void append(KeyedHasher& hasher, const std::string& text) { hasher.write(text); }

void append(KeyedHasher& hasher, const StringMap& map) {
  hasher.write_u64(map.size());
  for (const auto& [name, value] : map) {
    hasher.write(name);
    hasher.write(value);
  }
}

void append(KeyedHasher& hasher, const AwsEc2Metadata& ec2) {
  hasher.write(ec2.instance_identity_document);
  hasher.write(ec2.instance_identity_document_signature);
}

void append(KeyedHasher& hasher, const AwsEcsMetadata& ecs) {
  hasher.write(ecs.container_metadata);
  hasher.write(ecs.task_metadata);
}

void append(KeyedHasher& hasher, const AwsLambdaInfo& lambda) { hasher.write(lambda.arn); }

void append(KeyedHasher& hasher, const StsGetCallerIdentityRequestParameters& sts) {
  append(hasher, sts.headers);
  hasher.write(sts.region);
}

void append(KeyedHasher& hasher, const AwsAssessment& aws) {
  append(hasher, aws.ec2);
  append(hasher, aws.ecs);
  append(hasher, aws.lambda);
  append(hasher, aws.sts_get_caller_identity);
}

void append(KeyedHasher& hasher, const AzureAttestedDocument& azure) {
  const AzureAttestationMetadata& document = azure.attested_document;
  hasher.write(document.attested_metadata.encoding);
  hasher.write(document.attested_metadata.signature);
  hasher.write(document.nonce);
}

void append(KeyedHasher& hasher, const ProcessAssessment& process) {
  hasher.write(process.name);
  hasher.write_u64(static_cast<std::uint32_t>(process.pid));
  hasher.write_u64(process.user_id);
  hasher.write_u64(static_cast<std::uint32_t>(process.process_group_id));
  hasher.write(process.exe_path);
  hasher.write(process.user_name);
}

void append(KeyedHasher& hasher, const CrowdstrikeFalconAssessment& crowdstrike) {
  hasher.write(crowdstrike.agent_id);
}

void append(KeyedHasher& hasher, const SensorAssessments& sensors) {
  append(hasher, sensors.crowdstrike);
}

void append(KeyedHasher& hasher, const HostAssessment& host) {
  hasher.write(host.hostname);
  hasher.write(host.machine_id);
  append(hasher, host.process);
  append(hasher, host.system_serial_number);
  append(hasher, host.sensors);
}

void append(KeyedHasher& hasher, const KerberosAssessment& kerberos) {
  hasher.write(kerberos.document);
  hasher.write(kerberos.signature);
}

void append(KeyedHasher& hasher, const OidcTokenWorkloadAssessment& token) {
  hasher.write(token.identity_token);
}

void append(KeyedHasher& hasher, const WorkloadAssessment& workload) {
  append(hasher, workload.aws);
  append(hasher, workload.azure);
  hash_append(hasher, workload.k8s);
  append(hasher, workload.host);
}

void append(KeyedHasher& hasher, const AgentAssessment& agent) {
  hasher.write(agent.agent_proxy_version);
  append(hasher, agent.aws);
  append(hasher, agent.azure);
  hash_append(hasher, agent.k8s);
  append(hasher, agent.os.environment);
  append(hasher, agent.kestro_cusp.kerberos);
  for (const auto* token :
       {&agent.github, &agent.gitlab, &agent.gcp, &agent.terraform, &agent.oidc}) {
    append(hasher, *token);
  }
  hasher.write(agent.version);
}

template <class T>
void append(KeyedHasher& hasher, const std::optional<T>& value) {
  hasher.write_u64(value ? 1 : 0);
  if (value) {
    append(hasher, *value);
  }
}

// The record with every bearer secret replaced by the marker.
Assessments redacted_copy(const Assessments& assessments) {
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
  return copy;
}

}  // namespace

bool operator==(const WorkloadAssessment& a, const WorkloadAssessment& b) {
  return a.aws == b.aws && a.azure == b.azure && json_values_equal(a.k8s, b.k8s) &&
         a.host == b.host;
}

bool operator==(const AgentAssessment& a, const AgentAssessment& b) {
  return a.agent_proxy_version == b.agent_proxy_version && a.aws == b.aws && a.azure == b.azure &&
         json_values_equal(a.k8s, b.k8s) && a.os == b.os && a.kestro_cusp == b.kestro_cusp &&
         a.github == b.github && a.gitlab == b.gitlab && a.gcp == b.gcp &&
         a.terraform == b.terraform && a.oidc == b.oidc && a.version == b.version;
}

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const JsonKind kind = json_kind(a);
  if (kind != json_kind(b)) {
    return false;
  }
  switch (kind) {
    case JsonKind::kNumber:
      return canonical_number(a) == canonical_number(b);
    case JsonKind::kArray: {
      if (a.size() != b.size()) {
        return false;
      }
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) {
          return false;
        }
      }
      return true;
    }
    case JsonKind::kObject: {
      // Objects are maps in byte order of their keys, so members meet in step.
      if (a.size() != b.size()) {
        return false;
      }
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !json_values_equal(x.value(), y.value())) {
          return false;
        }
      }
      return true;
    }
    case JsonKind::kOther:
      return a.type() == b.type();
    default:  // null, booleans, texts and byte strings compare exactly in the library
      return a == b;
  }
}

KeyedHasher::KeyedHasher(std::uint64_t key0, std::uint64_t key1)
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL) {}

void KeyedHasher::compress(std::uint64_t block) {
  v3_ ^= block;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

void KeyedHasher::write_raw(const unsigned char* data, std::size_t size) {
  total_ += size;
  if (tail_size_ == 0) {
    for (; size >= 8; data += 8, size -= 8) {
      compress(load_little_endian(data));
    }
  } else {
    // The stream is compressed eight bytes at a time whatever the writes' lengths: each block
    // fills the pending word, and its high bytes stay pending.
    const unsigned shift = 8 * static_cast<unsigned>(tail_size_);
    for (; size >= 8; data += 8, size -= 8) {
      const std::uint64_t block = load_little_endian(data);
      compress(tail_ | (block << shift));
      tail_ = block >> (64 - shift);
    }
  }
  if (size == 0) return;
  std::uint64_t rest = 0;
  for (std::size_t i = size; i-- > 0;) {
    rest = (rest << 8) | data[i];
  }
  const std::size_t pending = tail_size_ + size;
  if (pending < 8) {
    tail_ |= rest << (8 * tail_size_);
    tail_size_ = pending;
    return;
  }
  // The pending bytes and the first of these fill a block; the others stay pending.
  const unsigned shift = 8 * static_cast<unsigned>(tail_size_);
  compress(tail_ | (rest << shift));
  tail_ = rest >> (64 - shift);
  tail_size_ = pending - 8;
}

void KeyedHasher::write(std::string_view bytes) {
  write_u64(bytes.size());
  write_raw(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void KeyedHasher::write_u64(std::uint64_t value) {
  // Its eight little-endian bytes, as one block.
  total_ += 8;
  if (tail_size_ == 0) {
    compress(value);
    return;
  }
  const unsigned shift = 8 * static_cast<unsigned>(tail_size_);
  compress(tail_ | (value << shift));
  tail_ = value >> (64 - shift);
}

std::uint64_t KeyedHasher::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t last = tail_ | (total_ << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) {
    sip_round(v0, v1, v2, v3);
  }
  return v0 ^ v1 ^ v2 ^ v3;
}

void hash_append(KeyedHasher& hasher, const nlohmann::json& value) {
  const JsonKind kind = json_kind(value);
  hasher.write_u64(static_cast<std::uint64_t>(kind));
  switch (kind) {
    case JsonKind::kBool:
      hasher.write_u64(value.get_ref<const nlohmann::json::boolean_t&>() ? 1 : 0);
      break;
    case JsonKind::kNumber: {
      const CanonicalNumber number = canonical_number(value);
      hasher.write_u64(static_cast<std::uint64_t>(number.form));
      hasher.write_u64(number.bits);
      break;
    }
    case JsonKind::kString:
      hasher.write(value.get_ref<const nlohmann::json::string_t&>());
      break;
    case JsonKind::kArray:
      hasher.write_u64(value.size());
      for (const auto& element : value) {
        hash_append(hasher, element);
      }
      break;
    case JsonKind::kObject:
      hasher.write_u64(value.size());
      for (auto member = value.begin(); member != value.end(); ++member) {
        hasher.write(member.key());
        hash_append(hasher, member.value());
      }
      break;
    case JsonKind::kBinary: {
      const auto& binary = value.get_binary();
      hasher.write(std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size()));
      hasher.write_u64(binary.has_subtype() ? 1 : 0);
      hasher.write_u64(binary.has_subtype() ? binary.subtype() : 0);
      break;
    }
    case JsonKind::kOther:
      hasher.write_u64(static_cast<std::uint64_t>(value.type()));
      break;
    case JsonKind::kNull:
      break;
  }
}

void hash_append(KeyedHasher& hasher, const Assessments& assessments) {
  append(hasher, assessments.workload_assessment);
  append(hasher, assessments.agent_assessment);
}

std::uint64_t hash_value(const Assessments& assessments, std::uint64_t key0, std::uint64_t key1) {
  KeyedHasher hasher(key0, key1);
  hash_append(hasher, assessments);
  return hasher.finish();
}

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

namespace {

// Same value written the same way: equal stored types throughout, floats bit for bit. Stricter than
// json_values_equal, so that two values it accepts always give the same text.
bool same_json_form(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) {
    return false;
  }
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) {
        return false;
      }
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !same_json_form(*x, *y)) {
          return false;
        }
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) {
        return false;
      }
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json_form(a[i], b[i])) {
          return false;
        }
      }
      return true;
    }
    case nlohmann::json::value_t::number_float: {
      const double x = a.get_ref<const nlohmann::json::number_float_t&>();
      const double y = b.get_ref<const nlohmann::json::number_float_t&>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

bool same_written_record(const Assessments& a, const Assessments& b) {
  if (!(a == b) || !same_json_form(a.agent_assessment.k8s, b.agent_assessment.k8s)) {
    return false;
  }
  return !a.workload_assessment ||
         same_json_form(a.workload_assessment->k8s, b.workload_assessment->k8s);
}

struct WrittenRecord {
  Assessments record;
  AssessmentTexts texts;
};

thread_local std::shared_ptr<const Assessments> marked_shared_record;

// The marked record when `record` is that very object, else null. Held by a caller, it keeps the
// object alive, so that no other record can take its address.
std::shared_ptr<const Assessments> shared_identity(const Assessments& record) {
  return marked_shared_record.get() == &record ? marked_shared_record : nullptr;
}

}  // namespace

void mark_shared_record(std::shared_ptr<const Assessments> record) {
  marked_shared_record = std::move(record);
}

std::shared_ptr<const AssessmentTexts> assessment_texts(const Assessments& assessments) {
  // One record per thread, as SharedAssessments keeps: each worker serves its own connections,
  // and one record for all of them would make every request take a lock.
  thread_local std::shared_ptr<const WrittenRecord> latest;
  // The shared record the latest one was last found the same as, kept alive.
  thread_local std::shared_ptr<const Assessments> latest_source;
  if (latest && latest_source.get() == &assessments) {
    return {latest, &latest->texts};
  }
  if (!latest || !same_written_record(latest->record, assessments)) {
    latest = std::make_shared<const WrittenRecord>(
        WrittenRecord{assessments, AssessmentTexts{assessments.workload_assessment_json(),
                                                   assessments.agent_assessment_json()}});
  }
  latest_source = shared_identity(assessments);
  return {latest, &latest->texts};
}

namespace {

// The key of every SharedAssessments hash, random per process, so that no client can prepare
// records whose hashes collide.
const std::pair<std::uint64_t, std::uint64_t>& shared_record_hash_key() {
  static const std::pair<std::uint64_t, std::uint64_t> key = [] {
    const auto random = core::system_random();
    const std::uint64_t key0 = random->next_u64();
    return std::pair{key0, random->next_u64()};
  }();
  return key;
}

}  // namespace

SharedAssessments::SharedAssessments() {
  static const std::shared_ptr<const Shared> empty = [] {
    const auto& [key0, key1] = shared_record_hash_key();
    return std::make_shared<const Shared>(
        Shared{Assessments{}, hash_value(Assessments{}, key0, key1)});
  }();
  shared_ = empty;
}

SharedAssessments::SharedAssessments(const Assessments& record) {
  // One slot per thread: each worker thread serves its own connections, and a slot shared by all
  // of them would make every request take a lock and bounce one reference count between cores.
  static thread_local std::shared_ptr<const Shared> latest;
  // The shared record the latest one was last found the same as, kept alive.
  static thread_local std::shared_ptr<const Assessments> latest_source;
  if (latest && latest_source.get() == &record) {
    shared_ = latest;
    return;
  }
  // The same written form too, so that the debug form of a holder shows the record it was given.
  if (!latest || !same_written_record(latest->record, record)) {
    const auto& [key0, key1] = shared_record_hash_key();
    latest = std::make_shared<const Shared>(Shared{record, hash_value(record, key0, key1)});
  }
  latest_source = shared_identity(record);
  shared_ = latest;
}

std::string redacted_log_form(const Assessments& assessments) {
  return compact_json(json_value(redacted_copy(assessments)));
}

std::string debug_string(const Assessments& assessments) {
  const Assessments copy = redacted_copy(assessments);
  std::string out = "Assessments { workload_assessment: ";
  out += copy.workload_assessment ? compact_json(json_value(*copy.workload_assessment)) : "None";
  out += ", agent_assessment: ";
  out += compact_json(json_value(copy.agent_assessment));
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const Assessments& assessments) {
  return out << debug_string(assessments);
}

}  // namespace kestro::assessment
