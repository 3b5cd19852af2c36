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
  // No clean-up at exit: freeing every table of the TLS library costs more than a millisecond
  // when the process ends, and the kernel takes that memory back anyway.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    core::fatal("unable to configure crypto provider");
  }
}

namespace {

// Only `credentials get` talks to peers: it gets the TLS library's set-up and the system roots.
// `version` and a missing subcommand pay for no TLS tables.
//
// Every subcommand runs on the calling thread: `credentials get` waits on its peers one step at a
// time (its concurrent steps are I/O: the platform probes), so a worker per CPU would only add
// thread starts and wake-ups. Its rare blocking calls (roots that are not parsed yet) go to a
// blocking pool of two threads, started only when one comes, so that the event loop and its
// time-outs keep running meanwhile.
constexpr std::size_t kBlockingThreads = 2;

core::Result<void> run_chosen_subcommand(const AgentCliArgs& args,
                                         const directive::EnvironmentSnapshot& environment) {
  const bool talks_to_peers =
      args.command && std::holds_alternative<CredentialsArgs>(*args.command);
  if (talks_to_peers) {
    install_crypto_provider();
    // `credentials get` makes HTTPS clients from its first steps on: the system roots are read
    // here, once, before any task runs, so that the event loop never waits for them. A failure is
    // left for the first client to report.
    (void)net::load_client_roots();
    core::set_blocking_pool_threads(kBlockingThreads);
  }
  std::optional<asio::io_context> io;
  try {
    // A concurrency hint of 1: one thread runs the loop.
    io.emplace(1);
  } catch (const std::exception& e) {
    core::fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  const subcmd::CredentialsGetServices services = talks_to_peers
                                                      ? subcmd::default_credentials_get_services()
                                                      : subcmd::CredentialsGetServices{};
  return core::run_task(*io, run_subcommand(args, environment, services));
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
