#include "kestro/cli/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace kestro::cli {
namespace {

// Sets and unsets the parser's fallback variables for one test, restoring them afterwards.
class ScopedVariables {
 public:
  explicit ScopedVariables(std::map<std::string, std::string> values) {
    for (const char* name : {"KESTRO_LOG_LEVEL", "KESTRO_STACK_DOMAIN", "KESTRO_CLIENT_ID",
                             "KESTRO_RESOURCE_SET_ID"}) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedVariables() {
    for (const char* name : {"KESTRO_LOG_LEVEL", "KESTRO_STACK_DOMAIN", "KESTRO_CLIENT_ID",
                             "KESTRO_RESOURCE_SET_ID"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

ParseOutcome parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/kestro_agent_cli");
  return parse_cli_args(arguments);
}

std::vector<std::string> get_with(std::vector<std::string> extra) {
  std::vector<std::string> args = {"credentials",
                                   "get",
                                   "--client-id",
                                   "c",
                                   "--server-workload-host",
                                   "h",
                                   "--server-workload-port",
                                   "5432"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

const CredentialsGetArgs& get_args(const ParseOutcome& outcome) {
  return std::get<CredentialsArgs>(*outcome.args->command).get;
}

TEST(CommandLine, CredentialsGetWithDefaults) {
  ScopedVariables env(std::map<std::string, std::string>{});
  auto outcome = parse(get_with({}));
  ASSERT_TRUE(outcome.args) << outcome.err;
  EXPECT_EQ(outcome.args->log_level, types::LogLevel::Warn);
  EXPECT_EQ(outcome.args->stack_domain, "kestro.cloud");
  const auto& get = get_args(outcome);
  EXPECT_EQ(get.client_id, "c");
  EXPECT_EQ(get.id_token, std::nullopt);
  EXPECT_EQ(get.resource_set_id, std::nullopt);
  EXPECT_EQ(get.server_workload_host, "h");
  EXPECT_EQ(get.server_workload_port, 5432);
  EXPECT_EQ(get.credential_names, "TOKEN");
}

TEST(CommandLine, AcceptedCases) {
  ScopedVariables env(std::map<std::string, std::string>{});
  auto outcome =
      parse(get_with({"--log-level", "WARN", "--stack-domain", "example.test", "--resource-set-id",
                      "", "--credential-names", "a, b,", "--id-token", "x.y.z"}));
  ASSERT_TRUE(outcome.args) << outcome.err;
  EXPECT_EQ(outcome.args->log_level, types::LogLevel::Warn);
  EXPECT_EQ(outcome.args->stack_domain, "example.test");
  EXPECT_EQ(get_args(outcome).resource_set_id, std::optional<std::string>(""));
  EXPECT_EQ(get_args(outcome).credential_names, "a, b,");
  EXPECT_EQ(get_args(outcome).id_token, std::optional<std::string>("x.y.z"));

  auto zero = parse({"credentials", "get", "--client-id", "c", "--server-workload-host", "h",
                     "--server-workload-port", "0"});
  ASSERT_TRUE(zero.args) << zero.err;
  EXPECT_EQ(get_args(zero).server_workload_port, 0);

  auto global_first = parse({"--log-level", "debug", "credentials", "get", "--client-id", "c",
                             "--server-workload-host", "h", "--server-workload-port", "1"});
  ASSERT_TRUE(global_first.args) << global_first.err;
  EXPECT_EQ(global_first.args->log_level, types::LogLevel::Debug);

  auto none = parse({});
  ASSERT_TRUE(none.args);
  EXPECT_EQ(none.args->command, std::nullopt);

  auto version = parse({"version"});
  ASSERT_TRUE(version.args);
  EXPECT_EQ(version.args->command, std::optional<AgentCliCommand>(VersionCommand{}));
}

TEST(CommandLine, EnvironmentFallbacks) {
  {
    ScopedVariables env({{"KESTRO_CLIENT_ID", "from-env"},
                         {"KESTRO_LOG_LEVEL", "debug"},
                         {"KESTRO_RESOURCE_SET_ID", "rs"},
                         {"KESTRO_STACK_DOMAIN", "s.test"}});
    auto outcome = parse({"credentials", "get", "--server-workload-host", "h",
                          "--server-workload-port", "1", "--log-level", "error"});
    ASSERT_TRUE(outcome.args) << outcome.err;
    EXPECT_EQ(get_args(outcome).client_id, "from-env");
    EXPECT_EQ(get_args(outcome).resource_set_id, std::optional<std::string>("rs"));
    EXPECT_EQ(outcome.args->log_level, types::LogLevel::Error);
    EXPECT_EQ(outcome.args->stack_domain, "s.test");
  }
  {
    ScopedVariables env(std::map<std::string, std::string>{{"KESTRO_LOG_LEVEL", "verbose"}});
    EXPECT_EQ(parse({"version"}).exit_status, 2);
  }
  ScopedVariables env(std::map<std::string, std::string>{});
  auto missing =
      parse({"credentials", "get", "--server-workload-host", "h", "--server-workload-port", "1"});
  EXPECT_FALSE(missing.args);
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_NE(missing.err.find("--client-id"), std::string::npos) << missing.err;
}

TEST(CommandLine, RejectedWithStatus2) {
  ScopedVariables env(std::map<std::string, std::string>{});
  const std::vector<std::vector<std::string>> cases = {
      get_with({"--client-id", "again"}),
      get_with({"--log-level", "verbose"}),
      get_with({"--server-workload-port", "65536"}),
      {"credentials", "get", "--client-id", "c", "--server-workload-host", "h",
       "--server-workload-port", "-1"},
      {"credentials", "get", "--client-id", "c", "--server-workload-host", "h",
       "--server-workload-port", "x"},
      get_with({"--unknown", "1"}),
      get_with({"positional"}),
      get_with({"--credential-names"}),
      get_with({"--id-token", "\xff\xfe"}),
      {"nosuch"},
      {"credentials", "get"},
      {"credentials", "--log-level", "info"},
      {"credentials"},
  };
  for (const auto& args : cases) {
    auto outcome = parse(args);
    EXPECT_FALSE(outcome.args) << args.back();
    EXPECT_EQ(outcome.exit_status, 2) << args.back();
    EXPECT_TRUE(outcome.out.empty()) << args.back();
    EXPECT_FALSE(outcome.err.empty()) << args.back();
  }
  auto level = parse(get_with({"--log-level", "verbose"}));
  for (const char* name : {"off", "trace", "debug", "info", "warn", "error"}) {
    EXPECT_NE(level.err.find(name), std::string::npos) << level.err;
  }
  // Alone, `credentials` shows its help on standard error.
  EXPECT_NE(parse({"credentials"}).err.find("The arguments specific to the 'credentials get'"),
            std::string::npos);
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  ScopedVariables env(std::map<std::string, std::string>{});
  auto version = parse({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "Kestro Agent CLI 1.24.3276\n");
  EXPECT_EQ(parse({"-V"}).out, version.out);
  EXPECT_EQ(parse({"credentials", "get", "-V"}).out, version.out);

  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"-h"},
                                             {"help"},
                                             {"help", "credentials"},
                                             {"credentials", "help", "get"},
                                             {"credentials", "get", "--help"}}) {
    auto help = parse(args);
    EXPECT_FALSE(help.args);
    EXPECT_EQ(help.exit_status, 0) << args.back();
    EXPECT_FALSE(help.out.empty()) << args.back();
    EXPECT_TRUE(help.err.empty()) << args.back();
    EXPECT_EQ(help.out.find("--stack-domain"), std::string::npos) << help.out;
  }
  auto get_help = parse({"credentials", "get", "--help"}).out;
  for (const char* text :
       {"--client-id", "KESTRO_CLIENT_ID", "used used to match an Access Policy",
        "The names to give each of the credentials received from the Credential Provider"}) {
    EXPECT_NE(get_help.find(text), std::string::npos) << text << "\n" << get_help;
  }
  EXPECT_NE(parse({"--help"}).out.find("The log level to use, defaults to \"info\""),
            std::string::npos);
}

TEST(CommandLine, StackDomainAfterTheSubcommand) {
  ScopedVariables env(std::map<std::string, std::string>{});
  auto outcome = parse(get_with({"--stack-domain", "late.test"}));
  ASSERT_TRUE(outcome.args) << outcome.err;
  EXPECT_EQ(outcome.args->stack_domain, "late.test");
}

}  // namespace
}  // namespace kestro::cli
