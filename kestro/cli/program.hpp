#pragma once

// The program's entry: the environment snapshot, the command line, logging, and the chosen
// subcommand, whose failure becomes one line on standard error and exit status 1. Subcommands
// run on the calling thread; the TLS library's process-wide set-up is made only for a subcommand
// that uses it.

#include <boost/asio/awaitable.hpp>

#include "kestro/cli/args.hpp"
#include "kestro/cli/subcmd/credentials_get.hpp"
#include "kestro/core/result.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/directive/environment.hpp"

namespace kestro::cli {

// No subcommand fails with "You must specify a subcommand."; `version` succeeds without output;
// `credentials get` runs with the given services.
boost::asio::awaitable<core::Result<void>> run_subcommand(
    const AgentCliArgs& args, const directive::EnvironmentSnapshot& environment,
    const subcmd::CredentialsGetServices& services);

// The failure line of an error: message, then ": " and each cause, then a line feed.
std::string failure_line_text(const core::Error& error);

// Installs the process-wide TLS library set-up; stops the process with "unable to configure
// crypto provider" (status 101) when that fails.
void install_crypto_provider();

// Returns the exit status 0 or 1 (2 and 0 for the parser's own exits leave the process from
// inside); an event loop that cannot be built stops the process with status 101.
int async_main(int argc, const char* const* argv);

}  // namespace kestro::cli
