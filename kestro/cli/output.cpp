#include "kestro/cli/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kestro/core/encoding.hpp"

namespace kestro::cli {

namespace {

bool posix_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == ',' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

// A name as the failure line shows it: printable ASCII as it is, other bytes as \xNN, so that a
// hostile name cannot put control sequences on the terminal.
std::string displayed_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out += '"';
  return out;
}

}  // namespace

QuoteRules quote_rules(const core::EnvironmentSource& env, bool windows_build) {
  if (!windows_build) return QuoteRules::kPosix;
  auto msystem = env.get("MSYSTEM");
  if (msystem && core::is_valid_utf8(*msystem)) return QuoteRules::kPosix;
  return QuoteRules::kWindows;
}

std::string quote_posix(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (!posix_safe(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '!') {
      out += "'\\";
      out += c;
      out += '\'';
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string quote_windows(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (c == '"' || c == '\t' || c == '\n' || c == ' ') {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(value);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string quote_value(std::string_view value, QuoteRules rules) {
  return rules == QuoteRules::kPosix ? quote_posix(value) : quote_windows(value);
}

bool is_shell_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || (i > 0 && digit))) return false;
  }
  return true;
}

core::Result<void> StdoutLineWriter::write_line(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(std::strerror(errno));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<void> print_credentials(const std::vector<controlplane::Credential>& credentials,
                                     LineWriting& out, QuoteRules rules) {
  // The names come from the control plane and land unquoted in text a shell evaluates, so any
  // name that is not a plain identifier stops the output before its first line.
  for (const auto& credential : credentials) {
    if (!is_shell_identifier(credential.name)) {
      return core::fail("Credential name returned by tenant is not a valid shell identifier: " +
                        displayed_name(credential.name));
    }
  }
  std::string missing;
  for (const auto& credential : credentials) {
    if (!credential.value) {
      if (!missing.empty()) missing += ", ";
      missing += credential.name;
      continue;
    }
    std::string line = "export " + credential.name + "=" + quote_value(*credential.value, rules);
    line += '\n';
    if (auto written = out.write_line(line); !written) return written;
  }
  if (!missing.empty()) return core::fail("Credential(s) not returned by tenant: " + missing);
  return {};
}

}  // namespace kestro::cli
