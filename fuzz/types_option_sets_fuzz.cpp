// The option sets that types_options_fuzz does not reach: the Kerberos options on a command of
// their own (declare_kerberos_options and its reading) and the update mode (the "for update"
// declarations and update_*_args_from_parse_result) of both the Kerberos options and the whole
// proxy command. Arguments and environment entries of any bytes must parse or fail with a parse
// error, never stop the process.
//
// Input: NUL-separated pieces; a piece that begins with byte 0x01 is an environment entry (the
// rest of the piece), every other piece is an argument. The environment is a fixed listing: the
// process's own is never read or changed.
//
// Checked: the copying and the taking readings agree, and the taking one leaves no declared id
// behind; a failed update leaves the record as it was; an update that succeeds changes only
// fields whose ids the parse holds, takes their values, and on a default record gives what the
// full reading of the same command line gives.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/command_line_input.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/types/config.hpp"

namespace {

using namespace kestro::types;

void check_parse_error(const ParseError& error) {
  const int status = error.exit_code();
  if (status != 0 && status != 2) std::abort();
}

// No declared option may be left in a parse result that a taking reading went through.
void check_all_taken(const cli::Command& command, const ParseResult& result) {
  for (const auto& option : command.options()) {
    if (result.contains(option.id)) std::abort();
  }
}

void check_kerberos(const std::vector<std::string>& argv,
                    const kestro::core::EnvironmentSource& environment) {
  static const auto full = declare_kerberos_options(cli::Command("kerberos"));
  static const auto for_update = declare_kerberos_options_for_update(cli::Command("kerberos"));
  constexpr std::string_view kId = "kerberos_attestation_enabled";

  std::optional<WindowsKerberosArgs> read;
  if (auto parsed = full.parse(argv, environment)) {
    // The option has a default, so the reading always finds a value.
    auto args = kerberos_args_from_parse_result(*parsed);
    if (!args) std::abort();
    ParseResult taken = *parsed;
    auto again = kerberos_args_from_parse_result(taken, kTakeValues);
    if (!again || !(*again == *args)) std::abort();
    check_all_taken(full, taken);
    read = *args;
  } else {
    check_parse_error(parsed.error());
  }

  auto parsed = for_update.parse(argv, environment);
  if (!parsed) {
    check_parse_error(parsed.error());
    return;
  }
  for (const bool before : {false, true}) {
    WindowsKerberosArgs args{before};
    auto updated = update_kerberos_args_from_parse_result(args, *parsed);
    WindowsKerberosArgs taken_args{before};
    ParseResult taken = *parsed;
    auto taken_update = update_kerberos_args_from_parse_result(taken_args, taken, kTakeValues);
    if (updated.has_value() != taken_update.has_value() || !(taken_args == args)) std::abort();
    if (!updated) {
      if (args.kerberos_attestation_enabled != before) std::abort();
      continue;
    }
    check_all_taken(for_update, taken);
    if (const auto value = parsed->get_one<bool>(kId)) {
      if (args.kerberos_attestation_enabled != *value) std::abort();
    } else if (!parsed->contains(kId) && args.kerberos_attestation_enabled != before) {
      std::abort();
    }
    if (read && !(args == *read)) std::abort();
  }
}

void check_proxy_update(const std::vector<std::string>& argv,
                        const kestro::core::EnvironmentSource& environment) {
  static const auto full = proxy_command();
  static const auto for_update = proxy_command_for_update();
  // A record that differs from the default in every field that update mode may leave alone.
  static const AgentProxyExternalArgs configured = [] {
    const std::vector<std::string> words = {
        "agent-proxy",
        "--agent-controller-url=https://controller.example:8443/",
        "--agent-proxy-deployment-model=kubernetes",
        "--log-level=debug",
        "--cert-refresh-threshold=60",
        "--root-store-filepath=/etc/roots.pem",
        "--cusp-controller-location=https://cusp.example/",
        "--destination-host=db.example",
        "--destination-address=10.0.0.1:5432",
        "--resource-set-id=rs",
        "--host=a.example,b.example",
        "--docker-container-cidr=172.17.0.0/16",
        "--http-idle-timeout-secs=30",
        "--debug-max-captured-packets-per-device=5",
        "--aws-region=eu-west-1",
        "--trusted-issuer-domains=issuer.example",
        "--diagnostic-probe-urls=https://probe.example/",
        "--diagnostic-probe-frequency-secs=9",
    };
    auto parsed = proxy_command().parse(words, kestro::core::FixedEnvironment());
    if (!parsed) {
      std::fprintf(stderr, "the configured record does not parse: %s\n",
                   parsed.error().message.c_str());
      std::abort();
    }
    auto args = proxy_args_from_parse_result(*parsed);
    if (!args) std::abort();
    return *args;
  }();

  std::optional<AgentProxyExternalArgs> read;
  if (auto parsed = full.parse(argv, environment)) {
    if (auto args = proxy_args_from_parse_result(*parsed)) read = std::move(*args);
  }

  auto parsed = for_update.parse(argv, environment);
  if (!parsed) {
    check_parse_error(parsed.error());
    return;
  }
  for (const auto* before : {&configured, static_cast<const AgentProxyExternalArgs*>(nullptr)}) {
    const AgentProxyExternalArgs start = before ? *before : AgentProxyExternalArgs{};
    AgentProxyExternalArgs args = start;
    auto updated = update_proxy_args_from_parse_result(args, *parsed);
    AgentProxyExternalArgs taken_args = start;
    ParseResult taken = *parsed;
    auto taken_update = update_proxy_args_from_parse_result(taken_args, taken, kTakeValues);
    if (updated.has_value() != taken_update.has_value() || !(taken_args == args)) std::abort();
    if (!updated) {
      if (!(args == start)) std::abort();
      continue;
    }
    check_all_taken(for_update, taken);
    // Fields whose ids the parse does not hold keep their value.
    if (!parsed->contains("agent_controller_url") &&
        !(args.agent_controller_url == start.agent_controller_url))
      std::abort();
    if (!parsed->contains("resource_set_id") && args.resource_set_id != start.resource_set_id)
      std::abort();
    if (!parsed->contains("steering_hosts") && args.steering_hosts != start.steering_hosts)
      std::abort();
    if (!parsed->contains("diagnostic_probe_urls") &&
        args.diagnostic_probe_urls != start.diagnostic_probe_urls)
      std::abort();
    if (!parsed->contains("kerberos_attestation_enabled") &&
        !(args.kerberos_args == start.kerberos_args))
      std::abort();
    if (!before && read && !(args == *read)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [argv, env] = kestro::fuzz::split_command_line_input(data, size, "agent-proxy");
  const kestro::core::FixedEnvironment environment(env);
  check_kerberos(argv, environment);
  check_proxy_update(argv, environment);
  return 0;
}
