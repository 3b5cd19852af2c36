#include "kestro/assessment/host/command_execution.hpp"

#include <gtest/gtest.h>

#include "kestro/core/runtime.hpp"
#include "kestro/testing/assessment/host/host_mocks.hpp"

namespace kestro::assessment::host {
namespace {

core::Result<ProcessOutput, IoError> run(CommandExecution& command) {
  boost::asio::io_context io;
  return core::run_task(io, command.execute());
}

TEST(OsCommand, CollectsStatusAndBothStreams) {
  struct Case {
    const char* name;
    std::string script;
    ProcessOutput expected;
  };
  const Case cases[] = {
      {"success", "printf out", {0, "out", ""}},
      {"failure on stderr only", "printf 'bad thing' >&2; exit 1", {1, "", "bad thing"}},
      {"both streams, large output",
       "head -c 200000 /dev/zero; printf e >&2; exit 3",
       {3, std::string(200000, '\0'), "e"}},
      {"killed by a signal", "kill -TERM $$", {128 + 15, "", ""}},
  };
  for (const auto& c : cases) {
    OsCommand command("/bin/sh", {"-c", c.script});
    auto output = run(command);
    ASSERT_TRUE(output.has_value()) << c.name << ": " << output.error().message();
    EXPECT_EQ(output->status, c.expected.status) << c.name;
    EXPECT_EQ(output->standard_output, c.expected.standard_output) << c.name;
    EXPECT_EQ(output->standard_error, c.expected.standard_error) << c.name;
  }
}

TEST(OsCommand, EnvironmentReplacesTheChildsAndStartFailuresKeepTheirKind) {
  OsCommand with_env("/bin/sh", {"-c", "printf %s \"$ONLY\""}, std::vector<std::string>{"ONLY=1"});
  auto output = run(with_env);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->standard_output, "1");

  OsCommand missing("/nonexistent/kestro-command", {});
  auto failed = run(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, IoError::Kind::NotFound);
}

TEST(CommandDoubles, FixedAnswers) {
  auto empty = succeeding_command_execution("");
  EXPECT_EQ(run(*empty), (core::Result<ProcessOutput, IoError>(ProcessOutput{0, "", ""})));
  auto failing = failing_command_execution("no helper");
  for (int i = 0; i < 2; ++i) {
    auto result = run(*failing);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (IoError{IoError::Kind::Other, "no helper"}));
  }
}

}  // namespace
}  // namespace kestro::assessment::host
