// The command-line program's own command line (parse_cli_args, CLI11 underneath) and the client
// ID it carries (parse_client_id): arguments and environment values of any bytes must give the
// records, or the texts to write and an exit status, never an exception or a stop.
//
// Input: NUL-separated pieces; a piece that begins with byte 0x01 is an environment entry
// "NAME=value" (the rest of the piece), every other piece is an argument after the program path.
// Only the four variables the command reads (KESTRO_LOG_LEVEL, KESTRO_STACK_DOMAIN,
// KESTRO_CLIENT_ID, KESTRO_RESOURCE_SET_ID) are set, and for one input only: before each input
// all four are set or unset as it says, after it they are put back as the process had them. The
// help and version texts come back in the outcome; nothing is printed.
//
// Checked: exit status 0 with the records and no text, 0 with the help or version on standard
// output, or 2 with a complaint on standard error; every text value read is valid UTF-8; the
// records written back as a command line ("--name=value") read back the same; a client ID that
// parses formats to a text that parses to the same ID.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/command_line_input.hpp"
#include "kestro/cli/command_line.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/types/client_id.hpp"
#include "kestro/types/config_values.hpp"

namespace {

using namespace kestro;

constexpr const char* kVariables[] = {"KESTRO_LOG_LEVEL", "KESTRO_STACK_DOMAIN", "KESTRO_CLIENT_ID",
                                      "KESTRO_RESOURCE_SET_ID"};
constexpr std::size_t kVariableCount = sizeof(kVariables) / sizeof(kVariables[0]);

// Sets the command's variables for one input and restores the process's own values afterwards.
class EnvironmentScope {
 public:
  explicit EnvironmentScope(const std::optional<std::string> (&values)[kVariableCount]) {
    for (std::size_t i = 0; i < kVariableCount; ++i) {
      if (const char* own = std::getenv(kVariables[i])) saved_[i] = own;
      apply(i, values[i]);
    }
  }
  ~EnvironmentScope() {
    for (std::size_t i = 0; i < kVariableCount; ++i) apply(i, saved_[i]);
  }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  static void apply(std::size_t i, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(kVariables[i], value->c_str(), 1);
    } else {
      ::unsetenv(kVariables[i]);
    }
  }
  std::optional<std::string> saved_[kVariableCount];
};

bool utf8(const std::string& text) { return core::is_valid_utf8(text); }

void check_client_id(std::string_view text) {
  auto id = types::parse_client_id(text);
  if (!id) return;
  auto again = types::parse_client_id(types::format_client_id(*id));
  if (!again || !(*again == *id)) std::abort();
  auto parts =
      types::client_id_from_parts(id->stack, id->tenant, id->identity_type, id->identity_id);
  if (!parts || !(*parts == *id)) std::abort();
  // The identity type is one of the five texts and names the identity's kind.
  auto identity = types::parse_client_identity(id->identity_type, id->identity_id);
  if (!identity || !(*identity == id->identity)) std::abort();
}

// The records as a command line that must read back the same.
std::vector<std::string> write_back(const cli::AgentCliArgs& args) {
  std::vector<std::string> argv{"kestro_agent_cli"};
  if (args.log_level)
    argv.push_back("--log-level=" + std::string(types::command_line_value(*args.log_level)));
  argv.push_back("--stack-domain=" + args.stack_domain);
  if (args.command) {
    if (const auto* credentials = std::get_if<cli::CredentialsArgs>(&*args.command)) {
      const auto& get = credentials->get;
      argv.insert(argv.end(), {"credentials", "get", "--client-id=" + get.client_id,
                               "--server-workload-host=" + get.server_workload_host,
                               "--server-workload-port=" + std::to_string(get.server_workload_port),
                               "--credential-names=" + get.credential_names});
      if (get.id_token) argv.push_back("--id-token=" + *get.id_token);
      if (get.resource_set_id) argv.push_back("--resource-set-id=" + *get.resource_set_id);
    } else {
      argv.emplace_back("version");
    }
  }
  return argv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [argv, env] =
      kestro::fuzz::split_command_line_input(data, size, "/usr/local/bin/kestro_agent_cli");
  for (std::size_t i = 1; i < argv.size(); ++i) check_client_id(argv[i]);
  std::optional<std::string> values[kVariableCount];
  for (const std::string_view entry : env) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    for (std::size_t i = 0; i < kVariableCount; ++i) {
      if (entry.substr(0, equals) == kVariables[i])
        values[i] = std::string(entry.substr(equals + 1));
    }
  }

  const EnvironmentScope scope(values);
  const cli::ParseOutcome outcome = cli::parse_cli_args(argv);
  if (outcome.args) {
    if (outcome.exit_status != 0 || !outcome.out.empty() || !outcome.err.empty()) std::abort();
  } else if (outcome.exit_status == 0) {
    if (outcome.out.empty() || !outcome.err.empty()) std::abort();
    return 0;
  } else if (outcome.exit_status == 2) {
    if (!outcome.out.empty() || outcome.err.empty()) std::abort();
    return 0;
  } else {
    std::abort();
  }

  const cli::AgentCliArgs& args = *outcome.args;
  if (!args.log_level || !utf8(args.stack_domain)) std::abort();
  if (args.command) {
    if (const auto* credentials = std::get_if<cli::CredentialsArgs>(&*args.command)) {
      const auto& get = credentials->get;
      if (!utf8(get.client_id) || !utf8(get.server_workload_host) || !utf8(get.credential_names))
        std::abort();
      if (get.id_token && !utf8(*get.id_token)) std::abort();
      if (get.resource_set_id && !utf8(*get.resource_set_id)) std::abort();
      check_client_id(get.client_id);
    }
  }
  const cli::ParseOutcome again = cli::parse_cli_args(write_back(args));
  if (!again.args || !(*again.args == args)) std::abort();
  return 0;
}
