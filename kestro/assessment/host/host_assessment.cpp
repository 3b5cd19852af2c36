#include "kestro/assessment/host/host_assessment.hpp"

#include "kestro/json/reader.hpp"

namespace kestro::assessment {

nlohmann::ordered_json json_value(const ProcessAssessment& process) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = process.name;
  out["pid"] = process.pid;
  out["userId"] = process.user_id;
  out["processGroupId"] = process.process_group_id;
  out["exePath"] = process.exe_path;
  out["userName"] = process.user_name;
  return out;
}

nlohmann::ordered_json json_value(const CrowdstrikeFalconAssessment& crowdstrike) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["agentId"] = crowdstrike.agent_id;
  return out;
}

nlohmann::ordered_json json_value(const SensorAssessments& sensors) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["crowdStrike"] = sensors.crowdstrike ? json_value(*sensors.crowdstrike) : nullptr;
  return out;
}

nlohmann::ordered_json json_value(const HostAssessment& host) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["hostname"] = host.hostname;
  out["machineId"] = host.machine_id;
  if (host.process) {
    out["process"] = json_value(*host.process);
  }
  if (host.system_serial_number) {
    out["systemSerialNumber"] = *host.system_serial_number;
  }
  if (host.sensors) {
    out["sensors"] = json_value(*host.sensors);
  }
  return out;
}

namespace {
constexpr json::Field kCrowdstrikeFields[] = {{"agentId", json::Presence::kRequired}};
constexpr json::RecordSpec kCrowdstrikeSpec{"struct CrowdstrikeFalconAssessment",
                                            "struct CrowdstrikeFalconAssessment with 1 element",
                                            kCrowdstrikeFields};
}  // namespace

core::Result<CrowdstrikeFalconAssessment> read_crowdstrike_falcon_assessment(
    std::string_view text) {
  auto read = [](json::Reader& reader) -> json::Result<CrowdstrikeFalconAssessment> {
    CrowdstrikeFalconAssessment out;
    auto record = reader.read_record(kCrowdstrikeSpec, [&](std::size_t) {
      auto value = reader.read_string();
      if (!value) {
        return json::Result<void>(core::unexpected(std::move(value).error()));
      }
      out.agent_id = std::move(*value);
      return json::Result<void>();
    });
    if (!record) {
      return core::unexpected(std::move(record).error());
    }
    return out;
  };
  auto parsed = json::read_document(text, read);
  if (!parsed) {
    return core::fail(parsed.error().message());
  }
  return std::move(*parsed);
}

std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestro::assessment
