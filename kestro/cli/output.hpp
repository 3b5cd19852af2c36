#pragma once

// Credential output: one "export NAME=value" line per credential, the value quoted for the shell
// that will evaluate the lines.

#include <string>
#include <string_view>
#include <vector>

#include "kestro/controlplane/credential_records.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/core/result.hpp"

namespace kestro::cli {

enum class QuoteRules { kPosix, kWindows };

#if defined(_WIN32)
inline constexpr bool kWindowsBuild = true;
#else
inline constexpr bool kWindowsBuild = false;
#endif

// The lines are evaluated by a shell, and only the POSIX rules keep ";", "$(...)", "|" and "&"
// inert there; the Windows command-line rules serve only a Windows build outside an MSYS shell
// ("MSYSTEM" unset or not UTF-8).
QuoteRules quote_rules(const core::EnvironmentSource& env, bool windows_build = kWindowsBuild);

// Unchanged when non-empty and made of [A-Za-z0-9+,\-./=_]; else in single quotes, with "'" and
// "!" each written as '\'' and '\!'.
std::string quote_posix(std::string_view value);
// Unchanged when non-empty without '"', tab, line feed or space; else in double quotes, a run of
// n backslashes before '"' doubled plus one, a run at the end doubled.
std::string quote_windows(std::string_view value);
std::string quote_value(std::string_view value, QuoteRules rules);

// [A-Za-z_][A-Za-z0-9_]*: a name that an export line can carry unquoted.
bool is_shell_identifier(std::string_view name);

// Where the lines go; each call hands over one whole line.
class LineWriting {
 public:
  virtual ~LineWriting() = default;
  virtual core::Result<void> write_line(std::string_view line) = 0;
};

// Standard output, one write(2) sequence per line.
class StdoutLineWriter final : public LineWriting {
 public:
  core::Result<void> write_line(std::string_view line) override;
};

// Writes "export " + name + "=" + quoted value + "\n" for each credential with a value, in order,
// then fails with "Credential(s) not returned by tenant: " + the names without a value joined by
// ", ". Every returned name must be a shell identifier; otherwise nothing is written. A failed
// write stops at once with its error.
core::Result<void> print_credentials(const std::vector<controlplane::Credential>& credentials,
                                     LineWriting& out, QuoteRules rules);

}  // namespace kestro::cli
