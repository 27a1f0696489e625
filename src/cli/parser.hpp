#pragma once
// A small declarative command-line parser: a tree of commands, each with its
// arguments, parsed into matches that the grammar reads back by argument id.
// It renders its own help, usage, version and error texts.

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel::cli {

enum class ValueKind { Flag, Text, Path, U32, Enum, Reader };

struct PossibleValue {
  std::string word;
  std::string help;
};

// A value reader: the parsed value, or the refusal text the parser reports as an invalid value.
using ValueReader = std::function<std::variant<std::any, std::string>(const std::string& text)>;

struct Arg {
  std::string id;
  std::string long_name;  // empty: positional
  std::string value_name;
  std::string help;
  std::string long_help;  // shown by --help in place of help when set
  bool required = false;
  bool repeatable = false;
  ValueKind kind = ValueKind::Text;
  std::vector<PossibleValue> values;  // Enum
  ValueReader reader;                 // Reader
  std::optional<std::string> default_value;
  std::vector<std::string> conflicts;  // ids

  bool positional() const { return long_name.empty(); }

  // Builders.
  static Arg flag(std::string id, std::string long_name = {});
  static Arg option(std::string id, std::string value_name, std::string long_name = {});
  static Arg positional_arg(std::string id, std::string value_name);
  Arg&& with_help(std::string h) && { help = std::move(h); return std::move(*this); }
  Arg&& with_long_help(std::string h) && { long_help = std::move(h); return std::move(*this); }
  Arg&& is_required() && { required = true; return std::move(*this); }
  Arg&& is_repeatable() && { repeatable = true; return std::move(*this); }
  Arg&& path() && { kind = ValueKind::Path; return std::move(*this); }
  Arg&& u32() && { kind = ValueKind::U32; return std::move(*this); }
  Arg&& one_of(std::vector<PossibleValue> v) && { kind = ValueKind::Enum; values = std::move(v); return std::move(*this); }
  Arg&& read_with(ValueReader r) && { kind = ValueKind::Reader; reader = std::move(r); return std::move(*this); }
  Arg&& defaults_to(std::string d) && { default_value = std::move(d); return std::move(*this); }
  Arg&& conflicts_with(std::string id) && { conflicts.push_back(std::move(id)); return std::move(*this); }
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string long_about;  // two paragraphs for --help; empty: the about
  std::optional<std::string> version;  // the root only
  bool subcommand_required = false;
  bool help_when_empty = false;
  std::vector<Arg> args;
  std::vector<CommandDef> subcommands;

  explicit CommandDef(std::string n = {}) : name(std::move(n)) {}
  CommandDef& arg(Arg a) { args.push_back(std::move(a)); return *this; }
  CommandDef& subcommand(CommandDef c) { subcommands.push_back(std::move(c)); return *this; }
  const Arg* find_arg(std::string_view id) const;
  const CommandDef* find_subcommand(std::string_view word) const;
};

enum class CliErrorKind {
  DisplayHelp,         // help asked for: stdout, exit 0
  DisplayVersion,      // version asked for: stdout, exit 0
  HelpOnEmpty,         // nothing given to a command that needs a subcommand: help on stderr, exit 2
  UnknownArgument,
  InvalidSubcommand,
  MissingSubcommand,
  MissingRequiredArgument,
  ArgumentConflict,
  TooManyValues,       // an argument given more than once
  InvalidValue,
  ValueValidation,     // a value reader refused the text
  InvalidUtf8,
  UnexpectedValue,     // a value given to a flag
  ValueRequired,       // an option without its value
};

// A parse failure or a request for help/version, rendered against the command path it arose in.
struct CliError {
  CliErrorKind kind;
  std::string message;     // the text after "error: " (with any tip lines)
  std::vector<std::string> path;  // command words from the root, e.g. {"korvel", "session", "open"}
  bool long_help = false;  // for DisplayHelp: --help rather than -h
};

// One parsed value: the raw text and what the value kind made of it.
struct Value {
  std::string raw;
  std::any parsed;
};

class Matches {
 public:
  const CommandDef* def = nullptr;
  std::vector<std::string> path;
  std::map<std::string, std::vector<Value>> values;  // ids given (or defaulted)
  std::map<std::string, bool> flags;                 // every declared flag, false when absent
  std::optional<std::pair<std::string, std::unique_ptr<Matches>>> sub;

  bool contains(std::string_view id) const;
};

// Reads a record out of matches by id; the first failure is kept and later reads give defaults.
class MatchReader {
 public:
  explicit MatchReader(const Matches& m) : m_(m) {}
  std::string required_text(std::string_view id);
  std::optional<std::string> optional_text(std::string_view id);
  std::vector<std::string> texts(std::string_view id);
  std::filesystem::path required_path(std::string_view id);
  std::optional<std::filesystem::path> optional_path(std::string_view id);
  std::vector<std::filesystem::path> paths(std::string_view id);
  std::optional<std::uint32_t> optional_u32(std::string_view id);
  bool flag(std::string_view id);
  // Enumeration index (a word of the declared value list).
  std::optional<std::size_t> optional_index(std::string_view id);
  std::size_t required_index(std::string_view id);
  template <class T>
  std::optional<T> optional_read(std::string_view id) {
    const Value* v = one(id, false);
    if (!v) return std::nullopt;
    return cast<T>(id, v->parsed);
  }
  template <class T>
  T required_read(std::string_view id) {
    const Value* v = one(id, true);
    if (!v) return T{};
    return cast<T>(id, v->parsed);
  }

  bool failed() const { return error_.has_value(); }
  CliError take_error() { return std::move(*error_); }
  const Matches& matches() const { return m_; }

 private:
  const Value* one(std::string_view id, bool required);
  void fail_missing(std::string_view id);
  template <class T>
  T cast(std::string_view id, const std::any& a) {
    if (const T* p = std::any_cast<T>(&a)) return *p;
    mismatch(id, "Could not downcast to the requested type");
  }
  [[noreturn]] void mismatch(std::string_view id, std::string_view reason);

  const Matches& m_;
  std::optional<CliError> error_;
};

// The outcome of a parse: matches, or a request/refusal to render.
using ParseOutcome = std::variant<Matches, CliError>;

ParseOutcome parse(const CommandDef& root, const std::vector<std::string>& args);

// Texts.
std::string render_help(const CommandDef& root, const std::vector<std::string>& path, bool long_help);
std::string render_usage(const CommandDef& cmd, const std::vector<std::string>& path);
std::string render_error(const CommandDef& root, const CliError& e, bool colour);

// Prints what a CliError asks (help, version or error) and returns the exit code.
int report(const CommandDef& root, const CliError& e);

// Colour decision for a stream, honouring NO_COLOR, CLICOLOR and CLICOLOR_FORCE.
bool colour_enabled(int fd);

// Errors the readings give for matches a consistent grammar never produces.
CliError missing_subcommand_error(std::vector<std::string> path);
CliError invalid_subcommand_error(std::vector<std::string> path, std::string_view word,
                                  const std::vector<std::string>& candidates = {});


}  // namespace korvel::cli
