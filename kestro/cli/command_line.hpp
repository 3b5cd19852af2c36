#pragma once

// The command line of "Kestro Agent CLI": global --log-level and --stack-domain, the subcommands
// `credentials get` and `version`, environment fallbacks read while the command is built, and the
// parser's own texts for help, version and rejected command lines.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestro/cli/args.hpp"

namespace CLI {
class App;
}

namespace kestro::cli {

// The parser's command definition with the storage its options fill.
class CliCommand {
 public:
  ~CliCommand();
  CliCommand(CliCommand&&) noexcept;
  CliCommand& operator=(CliCommand&&) noexcept;

  struct State;
  explicit CliCommand(std::unique_ptr<State> state);

  CLI::App& app();
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Declares the command; `program_name` names the program in usage lines.
CliCommand build_cli_command(std::string program_name = "kestro_agent_cli");

// The result of reading a command line: the records, or the texts to write and the exit status
// (0 for help and version on standard output, 2 for a rejected command line on standard error).
struct ParseOutcome {
  std::optional<AgentCliArgs> args;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// `argv` holds the program's path first, then its arguments.
ParseOutcome parse_cli_args(const std::vector<std::string>& argv);

// Reads the process's arguments; writes the parser's text and ends the process itself for help,
// version and a rejected command line.
AgentCliArgs parse_cli_args(int argc, const char* const* argv);

}  // namespace kestro::cli
