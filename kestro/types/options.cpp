#include "kestro/types/options.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "kestro/core/encoding.hpp"
#include "kestro/core/runtime.hpp"

namespace kestro::types::cli {
namespace {

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto comma = text.find(',');
    pieces.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

ParseError make_error(ParseErrorKind kind, std::string message) {
  ParseError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

ParseError invalid_value(const OptionSpec& spec, std::string value, std::string reason) {
  ParseError error;
  error.kind = ParseErrorKind::InvalidValue;
  error.option = option_display(spec);
  error.value = std::move(value);
  error.reason = std::move(reason);
  error.possible_values = spec.parser.possible_values;
  error.message = fmt::format("invalid value '{}' for '{}'", error.value, error.option);
  if (!error.reason.empty()) error.message += ": " + error.reason;
  if (!error.possible_values.empty()) {
    error.message += fmt::format(" [possible values: {}]", join(error.possible_values, ", "));
  }
  return error;
}

core::Result<std::any, ParseError> parse_value(const OptionSpec& spec, std::string_view raw) {
  if (!core::is_valid_utf8(raw)) {
    if (!spec.parser.possible_values.empty()) {
      return core::unexpected(invalid_value(spec, core::utf8_lossy(raw), ""));
    }
    ParseError error = make_error(
        ParseErrorKind::InvalidUtf8,
        fmt::format("invalid UTF-8 was detected in the value of '{}'", option_display(spec)));
    error.option = option_display(spec);
    return core::unexpected(std::move(error));
  }
  auto value = spec.parser.parse(raw);
  if (!value) return core::unexpected(invalid_value(spec, std::string(raw), value.error()));
  return std::move(*value);
}

// Collects the values of one option from one source.
class Matcher {
 public:
  explicit Matcher(const Command& command) : command_(command) {}

  core::Result<void, ParseError> add(const OptionSpec& spec, ValueSource source,
                                     std::string_view raw) {
    MatchedOption& matched = result_[spec.id];
    matched.source = source;
    matched.type_name = spec.parser.type_name;
    const auto pieces =
        spec.kind == ValueKind::List ? split_commas(raw) : std::vector<std::string_view>{raw};
    for (auto piece : pieces) {
      auto value = parse_value(spec, piece);
      if (!value) return core::unexpected(std::move(value).error());
      matched.values.push_back(std::move(*value));
      matched.raw_values.emplace_back(piece);
    }
    return {};
  }

  bool has(std::string_view id) const { return result_.find(std::string(id)) != result_.end(); }
  const MatchedOption* get(std::string_view id) const {
    const auto it = result_.find(std::string(id));
    return it == result_.end() ? nullptr : &it->second;
  }

  ParseResult finish() && {
    ParseResult out;
    for (auto& [id, matched] : result_) out.insert(id, std::move(matched));
    return out;
  }

 private:
  [[maybe_unused]] const Command& command_;
  std::map<std::string, MatchedOption> result_;
};

bool explicitly_given(const Matcher& matcher, std::string_view id) {
  const MatchedOption* matched = matcher.get(id);
  return matched != nullptr && matched->source != ValueSource::DefaultValue;
}

bool is_option_like(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

void append_wrapped(std::string& out, std::string_view text, std::string_view indent) {
  out += indent;
  out += text;
  out += '\n';
}

}  // namespace

int ParseError::exit_code() const {
  return (kind == ParseErrorKind::DisplayHelp || kind == ParseErrorKind::DisplayVersion) ? 0 : 2;
}

bool ParseError::use_stderr() const { return exit_code() != 0; }

bool ParseResult::contains(std::string_view id) const { return find(id) != nullptr; }

std::optional<ValueSource> ParseResult::source(std::string_view id) const {
  const MatchedOption* matched = find(id);
  if (matched == nullptr) return std::nullopt;
  return matched->source;
}

const MatchedOption* ParseResult::find(std::string_view id) const {
  const auto it = options_.find(id);
  return it == options_.end() ? nullptr : &it->second;
}

void ParseResult::insert(std::string id, MatchedOption matched) {
  options_.insert_or_assign(std::move(id), std::move(matched));
}

void ParseResult::erase(std::string_view id) {
  const auto it = options_.find(id);
  if (it != options_.end()) options_.erase(it);
}

void ParseResult::mismatch(std::string_view id, std::string_view requested,
                           std::string_view stored) {
  // The requested type arrives as a mangled type_info name; show it readably.
  std::string readable(requested);
  int status = 0;
  char* demangled = abi::__cxa_demangle(readable.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) readable = demangled;
  std::free(demangled);
  core::fatal(fmt::format(
      "Mismatch between definition and access of `{}`. Could not downcast to {}, need to "
      "downcast to {}",
      id, readable, stored));
}

std::string option_display(const OptionSpec& spec) {
  switch (spec.kind) {
    case ValueKind::Flag:
      return "--" + spec.long_name;
    case ValueKind::EqualsOnlySwitch:
      return fmt::format("--{}[=<{}>]", spec.long_name, spec.value_name);
    case ValueKind::OptionalValue:
      return fmt::format("--{} [<{}>]", spec.long_name, spec.value_name);
    case ValueKind::List:
      return fmt::format("--{} <{}>...", spec.long_name, spec.value_name);
    case ValueKind::Single:
      break;
  }
  return fmt::format("--{} <{}>", spec.long_name, spec.value_name);
}

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}

Command& Command::long_about(std::optional<std::string> text) {
  long_about_ = std::move(text);
  return *this;
}

Command& Command::version(std::string text) {
  version_ = std::move(text);
  return *this;
}

Command& Command::group(ArgGroup group) {
  groups_.push_back(std::move(group));
  return *this;
}

Command& Command::option(OptionSpec spec) {
  options_.push_back(std::move(spec));
  return *this;
}

const OptionSpec* Command::find_option(std::string_view id) const {
  for (const auto& spec : options_) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

OptionSpec* Command::find_option_mut(std::string_view id) {
  for (auto& spec : options_) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

core::Result<ParseResult, ParseError> Command::parse(std::span<const std::string> argv,
                                                     const core::EnvironmentSource& env) const {
  const std::string program = argv.empty() ? name_ : argv.front();
  Matcher matcher(*this);

  const auto find_long = [&](std::string_view name) -> const OptionSpec* {
    for (const auto& spec : options_) {
      if (spec.long_name == name) return &spec;
    }
    return nullptr;
  };

  // An option still waiting for the next word as its value.
  const OptionSpec* pending = nullptr;
  const auto finish_pending = [&]() -> core::Result<void, ParseError> {
    if (pending == nullptr) return {};
    const OptionSpec& spec = *pending;
    pending = nullptr;
    if (spec.kind == ValueKind::OptionalValue) {
      return matcher.add(spec, ValueSource::CommandLine, spec.missing_value.value_or(""));
    }
    ParseError error = make_error(
        ParseErrorKind::MissingValue,
        fmt::format("a value is required for '{}' but none was supplied", option_display(spec)));
    error.option = option_display(spec);
    return core::unexpected(std::move(error));
  };

  bool only_positionals = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    if (pending != nullptr && !only_positionals && !is_option_like(word)) {
      const OptionSpec& spec = *pending;
      pending = nullptr;
      KESTRO_RETURN_IF_ERROR(matcher.add(spec, ValueSource::CommandLine, word));
      continue;
    }
    KESTRO_RETURN_IF_ERROR(finish_pending());

    const auto unexpected_argument = [&] {
      return core::unexpected(
          make_error(ParseErrorKind::UnknownArgument,
                     fmt::format("unexpected argument '{}' found", core::utf8_lossy(word))));
    };
    if (only_positionals || !is_option_like(word)) return unexpected_argument();
    if (word == "--") {
      only_positionals = true;
      continue;
    }
    if (word == "-h" || word == "--help" || word == "-V" || word == "--version") {
      const bool help = word == "-h" || word == "--help";
      return core::unexpected(make_error(
          help ? ParseErrorKind::DisplayHelp : ParseErrorKind::DisplayVersion,
          help ? render_help(program, word == "--help") : name_ + " " + version_ + "\n"));
    }
    if (!word.starts_with("--")) return unexpected_argument();

    std::string_view name = word.substr(2);
    std::optional<std::string_view> attached;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      attached = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const OptionSpec* spec = find_long(name);
    if (spec == nullptr) return unexpected_argument();

    if (spec->kind != ValueKind::List && explicitly_given(matcher, spec->id)) {
      ParseError error = make_error(
          ParseErrorKind::ArgumentConflict,
          fmt::format("the argument '{}' cannot be used multiple times", option_display(*spec)));
      error.option = option_display(*spec);
      return core::unexpected(std::move(error));
    }

    switch (spec->kind) {
      case ValueKind::Flag:
        if (attached) {
          ParseError error =
              make_error(ParseErrorKind::UnexpectedValue,
                         fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                     core::utf8_lossy(*attached), option_display(*spec)));
          error.option = option_display(*spec);
          error.value = core::utf8_lossy(*attached);
          return core::unexpected(std::move(error));
        }
        KESTRO_RETURN_IF_ERROR(matcher.add(*spec, ValueSource::CommandLine, "true"));
        break;
      case ValueKind::EqualsOnlySwitch:
        KESTRO_RETURN_IF_ERROR(matcher.add(*spec, ValueSource::CommandLine,
                                           attached.value_or(spec->missing_value.value_or(""))));
        break;
      case ValueKind::OptionalValue:
      case ValueKind::Single:
      case ValueKind::List:
        if (attached) {
          KESTRO_RETURN_IF_ERROR(matcher.add(*spec, ValueSource::CommandLine, *attached));
        } else {
          pending = spec;
        }
        break;
    }
  }
  KESTRO_RETURN_IF_ERROR(finish_pending());

  for (const auto& spec : options_) {
    if (matcher.has(spec.id)) continue;
    if (const auto value = env.get(spec.env)) {
      KESTRO_RETURN_IF_ERROR(matcher.add(spec, ValueSource::EnvVariable, *value));
    }
  }

  for (const auto& spec : options_) {
    if (matcher.has(spec.id)) continue;
    if (spec.default_if) {
      const MatchedOption* other = matcher.get(spec.default_if->other_id);
      if (other != nullptr && other->source != ValueSource::DefaultValue &&
          other->raw_values.size() == 1 && other->raw_values.front() == spec.default_if->equals) {
        KESTRO_RETURN_IF_ERROR(
            matcher.add(spec, ValueSource::DefaultValue, spec.default_if->value));
        continue;
      }
    }
    if (spec.default_value) {
      KESTRO_RETURN_IF_ERROR(matcher.add(spec, ValueSource::DefaultValue, *spec.default_value));
    }
  }

  const auto missing = [](const OptionSpec& spec, std::string suffix) {
    ParseError error =
        make_error(ParseErrorKind::MissingRequiredArgument,
                   fmt::format("the following required argument was not provided: {}{}",
                               option_display(spec), suffix));
    error.option = option_display(spec);
    return core::unexpected(std::move(error));
  };
  for (const auto& spec : options_) {
    if (spec.required && !explicitly_given(matcher, spec.id)) return missing(spec, "");
  }
  for (const auto& spec : options_) {
    if (!explicitly_given(matcher, spec.id)) continue;
    for (const auto& required_id : spec.requires_ids) {
      if (explicitly_given(matcher, required_id)) continue;
      const OptionSpec* required = find_option(required_id);
      if (required == nullptr) continue;
      return missing(*required, fmt::format(" (required by {})", option_display(spec)));
    }
  }
  for (const auto& group : groups_) {
    std::vector<std::string> present;
    for (const auto& member : group.members) {
      if (explicitly_given(matcher, member)) present.push_back(member);
    }
    if (group.required && present.empty()) {
      return core::unexpected(make_error(
          ParseErrorKind::MissingRequiredArgument,
          fmt::format("one of the arguments of the group '{}' must be provided", group.id)));
    }
    if (!group.multiple && present.size() > 1) {
      return core::unexpected(
          make_error(ParseErrorKind::ArgumentConflict,
                     fmt::format("only one argument of the group '{}' may be used, got: {}",
                                 group.id, join(present, ", "))));
    }
  }
  return std::move(matcher).finish();
}

std::string Command::render_help(std::string_view program, bool long_form) const {
  std::string out;
  const std::string& description = (long_form && long_about_) ? *long_about_ : about_;
  if (!description.empty()) out += description + "\n\n";
  out += fmt::format("Usage: {} [OPTIONS]", program);
  for (const auto& spec : options_) {
    if (spec.required && !spec.hidden) out += " " + option_display(spec);
  }
  out += "\n\nOptions:\n";
  constexpr std::string_view kIndent = "          ";
  for (const auto& spec : options_) {
    if (spec.hidden) continue;
    out += "      " + option_display(spec) + "\n";
    if (!spec.help.empty()) {
      append_wrapped(out, spec.help + (long_form && !spec.long_help.empty() ? "." : ""), kIndent);
    }
    if (long_form) {
      for (const auto& paragraph : spec.long_help) {
        out += '\n';
        append_wrapped(out, paragraph, kIndent);
      }
    }
    std::vector<std::string> notes;
    notes.push_back(fmt::format("[env: {}]", spec.env));
    if (spec.default_value) notes.push_back(fmt::format("[default: {}]", *spec.default_value));
    if (!spec.parser.possible_values.empty()) {
      notes.push_back(
          fmt::format("[possible values: {}]", join(spec.parser.possible_values, ", ")));
    }
    append_wrapped(out, join(notes, " "), kIndent);
  }
  out += "  -h, --help\n";
  append_wrapped(out, "Print help (see more with '--help')", kIndent);
  out += "  -V, --version\n";
  append_wrapped(out, "Print version", kIndent);
  return out;
}

}  // namespace kestro::types::cli
