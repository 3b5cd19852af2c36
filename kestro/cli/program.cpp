#include "kestro/cli/program.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "kestro/cli/command_line.hpp"
#include "kestro/cli/logging.hpp"
#include "kestro/net/tls.hpp"

namespace kestro::cli {

namespace asio = boost::asio;

asio::awaitable<core::Result<void>> run_subcommand(
    const AgentCliArgs& args, const directive::EnvironmentSnapshot& environment,
    const subcmd::CredentialsGetServices& services) {
  if (!args.command) co_return core::fail("You must specify a subcommand.");
  if (const auto* credentials = std::get_if<CredentialsArgs>(&*args.command)) {
    co_return co_await subcmd::run_credentials_get(credentials->get, args, environment, services);
  }
  co_return core::Result<void>{};
}

std::string failure_line_text(const core::Error& error) { return error.failure_line() + "\n"; }

void install_crypto_provider() {
  if (OPENSSL_init_ssl(0, nullptr) != 1) core::fatal("unable to configure crypto provider");
}

namespace {

// Only `credentials get` talks to peers: it gets the TLS library's set-up, the system roots and
// the runtime's workers. `version` and a missing subcommand run on the calling thread alone, so
// they start no thread and pay for no TLS tables.
core::Result<void> run_chosen_subcommand(const AgentCliArgs& args,
                                         const directive::EnvironmentSnapshot& environment) {
  if (!args.command || !std::holds_alternative<CredentialsArgs>(*args.command)) {
    const subcmd::CredentialsGetServices no_services;
    asio::io_context io;
    return core::run_task(io, run_subcommand(args, environment, no_services));
  }
  install_crypto_provider();
  // `credentials get` makes HTTPS clients from its first steps on: the system roots are parsed
  // here, once, before any task runs, so that no runtime worker stalls for the parse (some
  // 100 ms for a system bundle). A failure is left for the first client to report.
  (void)net::load_client_roots();
  std::optional<core::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    core::fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  const subcmd::CredentialsGetServices services = subcmd::default_credentials_get_services();
  return runtime->block_on(run_subcommand(args, environment, services));
}

}  // namespace

int async_main(int argc, const char* const* argv) {
  // Taken before the command line is read; both see the same, unchanged environment.
  const directive::EnvironmentSnapshot environment = directive::environment_snapshot();
  const AgentCliArgs args = parse_cli_args(argc, argv);
  init_logging(logger_level(args.log_level));
  const core::Result<void> outcome = run_chosen_subcommand(args, environment);
  if (outcome) return 0;
  const std::string line = failure_line_text(outcome.error());
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 1;
}

}  // namespace kestro::cli
