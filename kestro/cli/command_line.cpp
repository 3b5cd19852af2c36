#include "kestro/cli/command_line.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>

#include "kestro/cli/version.hpp"
#include "kestro/controlplane/connection/build_settings.hpp"
#include "kestro/core/encoding.hpp"

namespace kestro::cli {

namespace {

// Option values must be valid Unicode text.
const CLI::Validator kUtf8Text(
    [](std::string& value) -> std::string {
      return core::is_valid_utf8(value) ? std::string() : std::string("invalid UTF-8 was detected");
    },
    "", "UTF-8");

// A decimal integer from 0 to 65535.
const CLI::Validator kPort(
    [](std::string& value) -> std::string {
      std::string_view digits = value;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      bool ok = !digits.empty() && digits.size() <= 5;
      unsigned long number = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        number = number * 10 + static_cast<unsigned long>(c - '0');
      }
      if (!ok || number > 65535) {
        return "invalid value '" + value + "': not an integer from 0 to 65535";
      }
      value = std::to_string(number);
      return {};
    },
    "", "PORT");

std::string basename_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The help of `app` itself (App::help would render the help of a subcommand that was given).
std::string help_text(const CLI::App* app) {
  return app->get_formatter()->make_help(app, app->get_name(), CLI::AppFormatMode::Normal);
}

std::string with_newline(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

}  // namespace

struct CliCommand::State {
  CLI::App app;
  CLI::App* credentials = nullptr;
  CLI::App* get = nullptr;
  CLI::App* version = nullptr;
  CLI::App* help = nullptr;
  CLI::App* credentials_help = nullptr;

  std::string log_level;
  std::string stack_domain;
  std::string client_id;
  std::string id_token;
  CLI::Option* id_token_option = nullptr;
  std::string resource_set_id;
  CLI::Option* resource_set_option = nullptr;
  std::string server_workload_host;
  std::uint16_t server_workload_port = 0;
  std::string credential_names;

  explicit State(std::string name) : app("", std::move(name)) {}
};

CliCommand::CliCommand(std::unique_ptr<State> state) : state_(std::move(state)) {}
CliCommand::~CliCommand() = default;
CliCommand::CliCommand(CliCommand&&) noexcept = default;
CliCommand& CliCommand::operator=(CliCommand&&) noexcept = default;
CLI::App& CliCommand::app() { return state_->app; }

CliCommand build_cli_command(std::string program_name) {
  auto state = std::make_unique<CliCommand::State>(std::move(program_name));
  CLI::App& app = state->app;
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersion),
                       "Print version");
  app.set_help_flag("-h,--help", "Print help");

  app.add_option("--log-level", state->log_level, "The log level to use, defaults to \"info\"")
      ->envname("KESTRO_LOG_LEVEL")
      ->type_name("<LOG_LEVEL>")
      ->default_val("warn")
      ->transform(
          CLI::IsMember({"off", "trace", "debug", "info", "warn", "error"}, CLI::ignore_case));
  app.add_option("--stack-domain", state->stack_domain,
                 "The domain suffix to use when connecting to the Kestro control plane")
      ->envname("KESTRO_STACK_DOMAIN")
      ->type_name("<KESTRO_STACK_DOMAIN>")
      ->default_val(std::string(controlplane::connection::kDefaultStackDomain))
      ->check(kUtf8Text)
      ->group("");

  state->credentials =
      app.add_subcommand("credentials", "The arguments specific to the 'credentials' subcommand");
  state->credentials->fallthrough();
  state->get = state->credentials->add_subcommand(
      "get", "The arguments specific to the 'credentials get' subcommand");
  state->get->fallthrough();
  CLI::App& get = *state->get;
  get.add_option("--client-id", state->client_id,
                 "The Kestro-generated OAuth client ID. In the format: "
                 "kestro:<stack>:<tenant>:identity:<id type>:<uuid>")
      ->envname("KESTRO_CLIENT_ID")
      ->type_name("<KESTRO_CLIENT_ID>")
      ->required()
      ->check(kUtf8Text);
  state->id_token_option =
      get.add_option("--id-token", state->id_token,
                     "The OIDC token from the platform associated with the Trust Provider")
          ->type_name("<ID_TOKEN>")
          ->check(kUtf8Text);
  state->resource_set_option =
      get.add_option("--resource-set-id", state->resource_set_id,
                     "An optional Resource Set to include in the agent assessments used to "
                     "authenticate and requests to the cloud")
          ->envname("KESTRO_RESOURCE_SET_ID")
          ->type_name("<RESOURCE_SET_ID>")
          ->check(kUtf8Text);
  get.add_option("--server-workload-host", state->server_workload_host,
                 "The server hostname or IP address, used to match an Access Policy")
      ->type_name("<SERVER_WORKLOAD_HOST>")
      ->required()
      ->check(kUtf8Text);
  get.add_option("--server-workload-port", state->server_workload_port,
                 "The server port number, used used to match an Access Policy")
      ->type_name("<SERVER_WORKLOAD_PORT>")
      ->required()
      ->transform(kPort);
  get.add_option("--credential-names", state->credential_names,
                 "The names to give each of the credentials received from the Credential Provider")
      ->type_name("<CREDENTIAL_NAMES>")
      ->default_val("TOKEN")
      ->check(kUtf8Text);

  state->credentials_help = state->credentials->add_subcommand(
      "help", "Print this message or the help of the given subcommand(s)");
  // Listed in the help; the command line is checked for them before the parser runs.
  state->credentials_help->allow_extras();
  state->version = app.add_subcommand("version", "");
  state->help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  state->help->allow_extras();
  return CliCommand(std::move(state));
}

ParseOutcome parse_cli_args(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? "kestro_agent_cli" : basename_of(argv.front());
  CliCommand command = build_cli_command(program);
  CliCommand::State& s = command.state();

  std::vector<const char*> raw;
  raw.push_back(program.c_str());
  for (std::size_t i = 1; i < argv.size(); ++i) raw.push_back(argv[i].c_str());

  auto rejected = [&](const std::string& message, std::string_view usage) {
    ParseOutcome outcome;
    outcome.exit_status = 2;
    outcome.err = "error: " + with_newline(message) + "\nUsage: " + program + " " +
                  std::string(usage) + "\n\nFor more information, try '--help'.\n";
    return outcome;
  };

  // The `help` subcommands: the help of the named subcommand, or of the command itself.
  auto help_of = [](CLI::App* start, const std::vector<std::string>& names) -> ParseOutcome {
    CLI::App* where = start;
    for (const auto& name : names) {
      CLI::App* next = nullptr;
      try {
        next = where->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (next == nullptr) {
        return ParseOutcome{std::nullopt, 2, "", "error: unrecognized subcommand '" + name + "'\n"};
      }
      where = next;
    }
    return ParseOutcome{std::nullopt, 0, help_text(where), ""};
  };
  // `help` is found before the parser runs: the parser would take the names after it for the
  // subcommands themselves.
  {
    std::size_t i = 1;
    auto skip_options = [&] {
      while (i < raw.size() && raw[i][0] == '-') {
        const std::string_view option = raw[i];
        i += (option == "--log-level" || option == "--stack-domain") ? 2 : 1;
      }
    };
    auto rest = [&](std::size_t from) {
      std::vector<std::string> names;
      for (std::size_t k = from; k < raw.size(); ++k) {
        if (raw[k][0] != '-') names.emplace_back(raw[k]);
      }
      return names;
    };
    skip_options();
    if (i < raw.size() && std::string_view(raw[i]) == "help") return help_of(&s.app, rest(i + 1));
    if (i < raw.size() && std::string_view(raw[i]) == "credentials") {
      ++i;
      skip_options();
      if (i < raw.size() && std::string_view(raw[i]) == "help") {
        return help_of(s.credentials, rest(i + 1));
      }
    }
  }

  try {
    s.app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    // The help of the innermost subcommand given.
    const CLI::App* where = &s.app;
    if (s.credentials->parsed()) where = s.get->parsed() ? s.get : s.credentials;
    return ParseOutcome{std::nullopt, 0, help_text(where), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseOutcome{std::nullopt, 0, help_text(&s.app), ""};
  } catch (const CLI::CallForVersion& e) {
    return ParseOutcome{std::nullopt, 0, with_newline(e.what()), ""};
  } catch (const CLI::ParseError& e) {
    const bool in_get = s.get->parsed();
    return rejected(e.what(), in_get ? "credentials get [OPTIONS] --client-id <KESTRO_CLIENT_ID> "
                                       "--server-workload-host <SERVER_WORKLOAD_HOST> "
                                       "--server-workload-port <SERVER_WORKLOAD_PORT>"
                                     : "[OPTIONS] [COMMAND]");
  }

  AgentCliArgs args;
  args.log_level = types::match_log_level(s.log_level, true);
  args.stack_domain = s.stack_domain;
  if (s.credentials->parsed()) {
    if (!s.get->parsed()) {
      // Given alone, `credentials` shows its help; with more, the parser's complaint.
      if (raw.size() == 2) {
        return ParseOutcome{std::nullopt, 2, "", help_text(s.credentials)};
      }
      return rejected("'credentials' requires a subcommand but one was not provided",
                      "credentials <COMMAND>");
    }
    CredentialsGetArgs get;
    get.client_id = s.client_id;
    if (s.id_token_option->count() > 0) get.id_token = s.id_token;
    if (s.resource_set_option->count() > 0) get.resource_set_id = s.resource_set_id;
    get.server_workload_host = s.server_workload_host;
    get.server_workload_port = s.server_workload_port;
    get.credential_names = s.credential_names;
    args.command = CredentialsArgs{std::move(get)};
  } else if (s.version->parsed()) {
    args.command = VersionCommand{};
  }
  return ParseOutcome{std::move(args), 0, "", ""};
}

AgentCliArgs parse_cli_args(int argc, const char* const* argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  ParseOutcome outcome = parse_cli_args(arguments);
  if (outcome.args) return std::move(*outcome.args);
  auto write_all = [](int fd, const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  write_all(STDOUT_FILENO, outcome.out);
  write_all(STDERR_FILENO, outcome.err);
  // Nothing is buffered: the texts went out with write(2).
  std::_Exit(outcome.exit_status);
}

}  // namespace kestro::cli
