#pragma once

// The records of the host facts in the workload assessment, and their JSON forms: compact, members
// in the order below, "process", "systemSerialNumber" and "sensors" left out when absent, and
// "crowdStrike" written as null when there is no sensor.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"

namespace kestro::assessment {

struct ProcessAssessment {
  std::string name;
  std::int32_t pid = 0;
  std::uint32_t user_id = 0;
  std::int32_t process_group_id = 0;
  std::string exe_path;
  std::string user_name;

  friend bool operator==(const ProcessAssessment&, const ProcessAssessment&) = default;
};

struct CrowdstrikeFalconAssessment {
  std::string agent_id;

  friend bool operator==(const CrowdstrikeFalconAssessment&,
                         const CrowdstrikeFalconAssessment&) = default;
};

struct SensorAssessments {
  std::optional<CrowdstrikeFalconAssessment> crowdstrike;

  friend bool operator==(const SensorAssessments&, const SensorAssessments&) = default;
};

struct HostAssessment {
  std::string hostname;
  std::string machine_id;
  std::optional<ProcessAssessment> process;
  std::optional<std::string> system_serial_number;
  std::optional<SensorAssessments> sensors;

  friend bool operator==(const HostAssessment&, const HostAssessment&) = default;
};

// The JSON values of the records, members in declaration order.
nlohmann::ordered_json json_value(const ProcessAssessment& process);
nlohmann::ordered_json json_value(const CrowdstrikeFalconAssessment& crowdstrike);
nlohmann::ordered_json json_value(const SensorAssessments& sensors);
nlohmann::ordered_json json_value(const HostAssessment& host);

// Reads {"agentId": "..."} (or the array form ["..."]); another kind of value fails with
// "invalid type: ..., expected struct CrowdstrikeFalconAssessment" and the position.
core::Result<CrowdstrikeFalconAssessment> read_crowdstrike_falcon_assessment(std::string_view text);

// Compact JSON text; invalid UTF-8 is replaced rather than refused.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace kestro::assessment
