#pragma once

// A small command-line parser for option-only commands whose every option has an environment
// fallback. Options are declared from a table; parsing yields a ParseResult that holds, per option
// id, the typed values and where they came from (command line, environment, default). Reading a
// value under a type other than the one its parser produced is a programming fault and stops the
// process.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "kestro/core/environment.hpp"
#include "kestro/core/result.hpp"

namespace kestro::types::cli {

// How an option takes its values.
enum class ValueKind : std::uint8_t {
  // Exactly one value, as the next word or attached with "=".
  Single,
  // No value on the command line (present means "true"); the environment value goes through the
  // option's parser.
  Flag,
  // Alone it means its missing value; a value may be attached only with "=".
  EqualsOnlySwitch,
  // Alone it means its missing value; at most one value, attached or as the next word.
  OptionalValue,
  // Repeatable; every value is split at "," and the pieces are appended in order.
  List,
};

enum class ValueSource : std::uint8_t { DefaultValue, EnvVariable, CommandLine };

// Turns one raw text into a typed value, or gives the reason for refusing it.
struct ValueParser {
  std::function<core::Result<std::any, std::string>(std::string_view)> parse;
  // For enumerated values: the accepted texts, shown in help and in a rejection.
  std::vector<std::string> possible_values;
  // Names the produced type in the mismatch fault.
  std::string type_name;
};

// Wraps a function `Result<T, std::string>(std::string_view)` as a ValueParser.
template <class T, class F>
ValueParser make_parser(std::string type_name, F f) {
  return ValueParser{
      [f = std::move(f)](std::string_view text) -> core::Result<std::any, std::string> {
        auto value = f(text);
        if (!value) return core::unexpected(std::move(value).error());
        return std::any(T(std::move(*value)));
      },
      {},
      std::move(type_name)};
}

// The default applied when `other_id` was given (command line or environment) with exactly the
// raw text `equals`.
struct ConditionalDefault {
  std::string other_id;
  std::string equals;
  std::string value;
};

struct OptionSpec {
  std::string id;
  std::string long_name;  // without the leading "--"
  std::string value_name;
  std::string env;
  ValueKind kind = ValueKind::Single;
  ValueParser parser;
  std::optional<std::string> default_value;
  // The value an EqualsOnlySwitch or OptionalValue option takes when given alone.
  std::optional<std::string> missing_value;
  std::optional<ConditionalDefault> default_if;
  // Ids that must be given (command line or environment) whenever this option is.
  std::vector<std::string> requires_ids;
  bool required = false;
  bool hidden = false;
  std::string help;
  // Further paragraphs of the long help, each shown after an empty line.
  std::vector<std::string> long_help;
};

struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
  bool multiple = true;
  bool required = false;
};

enum class ParseErrorKind : std::uint8_t {
  InvalidValue,
  InvalidUtf8,
  UnknownArgument,
  UnexpectedValue,
  MissingValue,
  ArgumentConflict,
  MissingRequiredArgument,
  DisplayHelp,
  DisplayVersion,
};

// A parse that did not produce a result. Help and version requests are errors too: their
// message is the text to print on standard output, and their exit status is 0.
struct ParseError {
  ParseErrorKind kind = ParseErrorKind::InvalidValue;
  std::string message;
  std::string option;  // display form of the option concerned, as in "--log-level <LOG_LEVEL>"
  std::string value;
  std::string reason;
  std::vector<std::string> possible_values;

  // 0 for help and version, 2 for every real error.
  int exit_code() const;
  bool use_stderr() const;
};

struct MatchedOption {
  ValueSource source = ValueSource::DefaultValue;
  std::vector<std::any> values;
  std::vector<std::string> raw_values;
  std::string type_name;
};

class ParseResult {
 public:
  bool contains(std::string_view id) const;
  std::optional<ValueSource> source(std::string_view id) const;
  const MatchedOption* find(std::string_view id) const;
  void insert(std::string id, MatchedOption matched);

  // Reading: none when the id is absent or holds no value. The `take_` forms remove the id.
  template <class T>
  std::optional<T> get_one(std::string_view id) const {
    const MatchedOption* matched = find(id);
    if (matched == nullptr || matched->values.empty()) return std::nullopt;
    return downcast<T>(id, *matched, matched->values.front());
  }
  template <class T>
  std::optional<std::vector<T>> get_many(std::string_view id) const {
    const MatchedOption* matched = find(id);
    if (matched == nullptr) return std::nullopt;
    std::vector<T> out;
    for (const auto& value : matched->values) out.push_back(downcast<T>(id, *matched, value));
    return out;
  }
  template <class T>
  std::optional<T> take_one(std::string_view id) {
    auto value = get_one<T>(id);
    erase(id);
    return value;
  }
  template <class T>
  std::optional<std::vector<T>> take_many(std::string_view id) {
    auto values = get_many<T>(id);
    erase(id);
    return values;
  }

 private:
  void erase(std::string_view id);
  template <class T>
  static T downcast(std::string_view id, const MatchedOption& matched, const std::any& value) {
    if (const T* typed = std::any_cast<T>(&value)) return *typed;
    mismatch(id, typeid(T).name(), matched.type_name);
  }
  [[noreturn]] static void mismatch(std::string_view id, std::string_view requested,
                                    std::string_view stored);

  std::map<std::string, MatchedOption, std::less<>> options_;
};

class Command {
 public:
  explicit Command(std::string name) : name_(std::move(name)) {}

  Command& about(std::string text);
  Command& long_about(std::optional<std::string> text);
  Command& version(std::string text);
  Command& group(ArgGroup group);
  Command& option(OptionSpec spec);

  const std::string& name() const { return name_; }
  const std::string& about() const { return about_; }
  const std::optional<std::string>& long_about() const { return long_about_; }
  const std::string& version() const { return version_; }
  const std::vector<ArgGroup>& groups() const { return groups_; }
  const std::vector<OptionSpec>& options() const { return options_; }
  const OptionSpec* find_option(std::string_view id) const;
  // Lets a caller adjust a declared option (the update forms drop requirements this way).
  OptionSpec* find_option_mut(std::string_view id);

  // `argv[0]` is the program name; the rest are the arguments. The command line wins over the
  // environment, which wins over conditional defaults and then defaults.
  core::Result<ParseResult, ParseError> parse(std::span<const std::string> argv,
                                              const core::EnvironmentSource& env) const;

  // The help page: `long_form` adds the further paragraphs of each option's help.
  std::string render_help(std::string_view program, bool long_form) const;

 private:
  std::string name_;
  std::string about_;
  std::optional<std::string> long_about_;
  std::string version_;
  std::vector<ArgGroup> groups_;
  std::vector<OptionSpec> options_;
};

// The display form of an option in messages: "--flag", "--opt <OPT>", "--switch[=<SWITCH>]".
std::string option_display(const OptionSpec& spec);

}  // namespace kestro::types::cli
