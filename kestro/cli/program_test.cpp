// The real binary: exit statuses, the failure line, help and version, and the log line format.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kestro/core/encoding.hpp"

namespace {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Run run_cli(std::vector<std::string> args, std::vector<std::string> env = {}) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  args.insert(args.begin(), KESTRO_AGENT_CLI_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Run run;
  run.err = read_all(err_pipe[0]);
  run.out = read_all(out_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(AgentCliBinary, ExitStatusesAndTexts) {
  auto none = run_cli({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "You must specify a subcommand.\n");
  EXPECT_EQ(none.out, "");

  auto version = run_cli({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "");
  EXPECT_EQ(version.err, "");

  auto flag = run_cli({"--version"});
  EXPECT_EQ(flag.status, 0);
  EXPECT_EQ(flag.out, "Kestro Agent CLI 1.24.3276\n");

  auto help = run_cli({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("credentials"), std::string::npos);
  EXPECT_EQ(help.err, "");

  auto credentials = run_cli({"credentials"});
  EXPECT_EQ(credentials.status, 2);
  EXPECT_EQ(credentials.out, "");
  EXPECT_NE(credentials.err.find("get"), std::string::npos);

  EXPECT_EQ(run_cli({"credentials", "get", "--bogus"}).status, 2);

  auto bad_id = run_cli({"credentials", "get", "--client-id", "kestro:a:b:identity:oidc_id_token",
                         "--server-workload-host", "h", "--server-workload-port", "1"});
  EXPECT_EQ(bad_id.status, 1);
  EXPECT_EQ(bad_id.out, "");
  EXPECT_EQ(bad_id.err,
            "Failed to parse client ID: Malformed client ID. Expected 6 segments. Observed 5 "
            "segments: kestro:a:b:identity:oidc_id_token\n");
}

TEST(AgentCliBinary, LogLevelFromTheEnvironmentAndTheLineFormat) {
  const std::string token = kestro::core::base64url_encode(std::string_view(R"({"alg":"none"})")) +
                            "." + kestro::core::base64url_encode(std::string_view(R"({"a":1})")) +
                            ".sig";
  // A stack domain that makes no URL: nothing is sent anywhere.
  const std::vector<std::string> args = {"credentials",
                                         "get",
                                         "--client-id",
                                         "kestro:a:b:identity:gitlab_idtoken:u",
                                         "--id-token",
                                         token,
                                         "--stack-domain",
                                         "bad domain",
                                         "--server-workload-host",
                                         "h",
                                         "--server-workload-port",
                                         "1"};
  auto run = run_cli(args, {"KESTRO_LOG_LEVEL=debug"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const auto lines = lines_of(run.err);
  ASSERT_GE(lines.size(), 4u) << run.err;
  const RE2 record(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR|WARN|INFO|DEBUG|TRACE) \S+ .*)");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(RE2::FullMatch(lines[i], record)) << lines[i];
  }
  EXPECT_NE(run.err.find(" DEBUG kestro_agent_cli::subcmd::credentials_get ID token header: "
                         R"({"alg":"none"})"),
            std::string::npos);
  EXPECT_NE(run.err.find(R"(ID token payload: {"a":1})"), std::string::npos);
  EXPECT_NE(run.err.find(" DEBUG kestro_agent_cli::authentication Requesting token from "
                         "https://b.id.bad domain"),
            std::string::npos);
  EXPECT_EQ(run.err.find("sig"), std::string::npos);

  // At the default level the same run writes only its failure line.
  auto quiet = run_cli(args);
  EXPECT_EQ(lines_of(quiet.err).size(), 1u) << quiet.err;
}

}  // namespace
