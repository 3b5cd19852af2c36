#include "kestro/cli/output.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kestro::cli {
namespace {

using controlplane::Credential;

struct QuoteCase {
  std::string value;
  std::string posix;
  std::string windows;
};

TEST(QuoteValue, BothRuleSets) {
  const std::vector<QuoteCase> cases = {
      {"abc", "abc", "abc"},
      {"a#b", "'a#b'", "a#b"},
      {"it's", R"('it'\''s')", "it's"},
      {"x!y", R"('x'\!'y')", "x!y"},
      {"", "''", R"("")"},
      {"aB3+/=", "aB3+/=", "aB3+/="},
      {"a,b-c.d_e", "a,b-c.d_e", "a,b-c.d_e"},
      {"a b\\", "'a b\\'", R"("a b\\")"},
      {R"(a\b c)", R"('a\b c')", R"("a\b c")"},
      {R"(a"b)", R"('a"b')", R"("a\"b")"},
      {R"(a\\"b)", R"('a\\"b')", R"("a\\\\\"b")"},
      {"tab\there", "'tab\there'", "\"tab\there\""},
      {"line\nbreak", "'line\nbreak'", "\"line\nbreak\""},
      // The command separators and substitutions a shell would act on stay inert under POSIX.
      {"a;b", "'a;b'", "a;b"},
      {"$(id)", "'$(id)'", "$(id)"},
      {"a|b&c", "'a|b&c'", "a|b&c"},
      {"%PATH%^\r", "'%PATH%^\r'", "%PATH%^\r"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_value(c.value, QuoteRules::kPosix), c.posix) << c.value;
    EXPECT_EQ(quote_value(c.value, QuoteRules::kWindows), c.windows) << c.value;
  }
}

TEST(QuoteRulesChoice, PosixUnlessWindowsBuildOutsideMsys) {
  const core::FixedEnvironment unset;
  const core::FixedEnvironment empty({"MSYSTEM="});
  const core::FixedEnvironment mingw({"MSYSTEM=MINGW64"});
  const core::FixedEnvironment not_utf8({"MSYSTEM=\xff"});
  EXPECT_EQ(quote_rules(unset, false), QuoteRules::kPosix);
  EXPECT_EQ(quote_rules(not_utf8, false), QuoteRules::kPosix);
  EXPECT_EQ(quote_rules(unset, true), QuoteRules::kWindows);
  EXPECT_EQ(quote_rules(not_utf8, true), QuoteRules::kWindows);
  EXPECT_EQ(quote_rules(empty, true), QuoteRules::kPosix);
  EXPECT_EQ(quote_rules(mingw, true), QuoteRules::kPosix);
  EXPECT_EQ(quote_rules(unset), QuoteRules::kPosix);  // this build is not for Windows
}

TEST(ShellIdentifier, Table) {
  for (std::string_view good : {"A", "_", "TOKEN", "a_1", "_9"}) {
    EXPECT_TRUE(is_shell_identifier(good)) << good;
  }
  for (std::string_view bad : {"", "1A", "A-B", "A B", "A;id", "A=B", "$A", "A\n", "\xc3\xa9"}) {
    EXPECT_FALSE(is_shell_identifier(bad)) << bad;
  }
}

class RecordingWriter : public LineWriting {
 public:
  core::Result<void> write_line(std::string_view line) override {
    if (fail_after && lines.size() == *fail_after) return core::fail("Broken pipe");
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
  std::optional<std::size_t> fail_after;
};

TEST(PrintCredentials, WritesValuesThenNamesTheMissing) {
  const std::vector<Credential> credentials = {
      {"A", "abc"}, {"B", std::nullopt}, {"C", "x y"}, {"D", std::nullopt}};
  RecordingWriter windows;
  auto result = print_credentials(credentials, windows, QuoteRules::kWindows);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure_line(), "Credential(s) not returned by tenant: B, D");
  EXPECT_EQ(windows.lines, (std::vector<std::string>{"export A=abc\n", "export C=\"x y\"\n"}));

  RecordingWriter posix;
  EXPECT_FALSE(print_credentials(credentials, posix, QuoteRules::kPosix));
  EXPECT_EQ(posix.lines, (std::vector<std::string>{"export A=abc\n", "export C='x y'\n"}));
}

TEST(PrintCredentials, EmptyListWritesNothing) {
  RecordingWriter out;
  EXPECT_TRUE(print_credentials({}, out, QuoteRules::kPosix));
  EXPECT_TRUE(out.lines.empty());
}

TEST(PrintCredentials, RefusesANameThatIsNotAnIdentifierBeforeAnyLine) {
  for (std::string name : {"X;id", "", "A B", "1A", "A\x1b[2J"}) {
    RecordingWriter out;
    auto result = print_credentials({{"GOOD", "v"}, {name, "w"}}, out, QuoteRules::kPosix);
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().message().starts_with(
        "Credential name returned by tenant is not a valid shell identifier: \""));
    EXPECT_TRUE(out.lines.empty()) << name;
  }
  RecordingWriter out;
  auto result = print_credentials({{"A\x1b[2J", "v"}}, out, QuoteRules::kPosix);
  EXPECT_EQ(result.error().message(),
            "Credential name returned by tenant is not a valid shell identifier: \"A\\x1b[2J\"");
}

TEST(PrintCredentials, AWriteFailureStopsAtOnce) {
  RecordingWriter out;
  out.fail_after = 1;
  auto result =
      print_credentials({{"A", "1"}, {"B", "2"}, {"C", std::nullopt}}, out, QuoteRules::kPosix);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure_line(), "Broken pipe");
  EXPECT_EQ(out.lines, (std::vector<std::string>{"export A=1\n"}));
}

}  // namespace
}  // namespace kestro::cli
