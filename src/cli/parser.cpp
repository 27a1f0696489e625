/*
 * Parses command-line words against a tree of CommandDef and produces either nested Matches, one
 * per command level, or a CliError. Help and version requests also travel as CliError, so one
 * early-return path carries every outcome that is not a runnable command. Parser walks the words
 * and converts values as it meets them, then finish checks the level as a whole. MatchReader later
 * takes typed values out of the Matches, while report renders a CliError, using its path to find
 * the command concerned again.
 */
#include "cli/parser.hpp"

#include "text/text.hpp"
#include "utf8/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace korvel::cli {

using utf8::valid;
bool valid_utf8(std::string_view s) { return valid(s); }

namespace {

constexpr std::string_view kHelpShort = "Print help";
constexpr std::string_view kHelpMore = "Print help (see more with '--help')";
constexpr std::string_view kHelpSummary = "Print help (see a summary with '-h')";
constexpr std::string_view kHelpCommand = "Print this message or the help of the given subcommand(s)";
constexpr std::size_t kLongIndent = 10;

using text::join;

// The spelling used in errors, help and usage alike: `<NAME>` or `<NAME>...` for a positional,
// `--name` for a flag, `--name <VALUE>` for other options.
std::string render_arg(const Arg& a) {
  if (a.positional()) return "<" + a.value_name + ">" + (a.repeatable ? "..." : "");
  if (a.kind == ValueKind::Flag) return "--" + a.long_name;
  return "--" + a.long_name + " <" + a.value_name + ">";
}

// Levenshtein distance over bytes, keeping just two rows of the table: "formt" to "format" is 1. A
// multi-byte character can therefore count as several edits.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The finished row becomes prev for the next round, which is why the result is read from prev
    // after the loop.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// The closest candidate when it is close enough to be a likely typo.
std::optional<std::string> suggest(std::string_view given, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_d = 0;
  // Only ASCII letters are folded, so a word typed in the wrong case has distance 0 from its
  // candidate.
  auto fold = [](std::string_view t) {
    std::string f(t);
    for (char& ch : f)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return f;
  };
  for (const auto& c : candidates) {
    std::size_t d = edit_distance(fold(given), fold(c));
    // A third of the candidate's length, held between 1 and 3: a 4-byte word allows 1 edit, the
    // 8-byte "--format" allows 2.
    std::size_t limit = std::max<std::size_t>(1, std::min<std::size_t>(3, c.size() / 3));
    // The strict comparison lets the earlier candidate win a tie, so definition order decides.
    if (d <= limit && (!best || d < best_d)) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

std::string possible_values_line(const Arg& a) {
  std::string s = "[possible values: ";
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    if (i) s += ", ";
    s += a.values[i].word;
  }
  return s + "]";
}

// Tells whether --help would show more than -h, which selects the wording of the help row. An Enum
// argument counts because its values are listed one by one in the long form.
bool has_long_form(const CommandDef& c) {
  if (!c.long_about.empty() && c.long_about != c.about) return true;
  for (const auto& a : c.args)
    if (!a.long_help.empty() || a.kind == ValueKind::Enum) return true;
  return false;
}

// ANSI escape sequences; styled text has to end with kReset or the style runs on into whatever the
// terminal prints next.
const char* kBold = "\x1b[1m";
const char* kBoldUnderline = "\x1b[1m\x1b[4m";
const char* kRedBold = "\x1b[1m\x1b[31m";
const char* kReset = "\x1b[0m";

std::string heading(std::string_view h, bool colour) {
  if (!colour) return std::string(h);
  return std::string(kBoldUnderline) + std::string(h) + kReset;
}

std::string indent_lines(std::string_view text, std::size_t n) {
  std::string out, pad(n, ' ');
  std::size_t start = 0;
  // The bound includes text.size(), so empty text or text ending in a newline still yields a final
  // empty line. Empty lines get no padding, which avoids trailing blanks.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      out += pad;
      out += line;
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// One help entry held in both forms, so that the column width can be computed over all entries
// before any is printed. The left part already includes its leading indent.
struct Row {
  std::string left;
  std::string help;  // short form: one line
  std::vector<std::string> long_paragraphs;
};

// Builds the text in order: about, usage, commands, arguments, options. The path is used for the
// usage line only; c must already be the command that the path names.
std::string render_help_impl(const CommandDef& c, const std::vector<std::string>& path, bool long_help, bool colour) {
  bool longer = has_long_form(c);
  std::string out;
  const std::string& about = (long_help && !c.long_about.empty()) ? c.long_about : c.about;
  if (!about.empty()) out += about + "\n\n";
  out += heading("Usage:", colour) + " " + render_usage(c, path) + "\n";

  if (!c.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : c.subcommands) rows.emplace_back(s.name, s.about);
    // The parser handles `help` itself, so it is not in c.subcommands and its row is added by
    // hand.
    rows.emplace_back("help", std::string(kHelpCommand));
    std::size_t w = 0;
    for (auto& r : rows) w = std::max(w, r.first.size());
    out += "\n" + heading("Commands:", colour) + "\n";
    for (auto& r : rows) out += "  " + r.first + std::string(w - r.first.size() + 2, ' ') + r.second + "\n";
  }

  std::vector<Row> positionals, options;
  for (const auto& a : c.args) {
    Row r;
    if (a.positional())
      r.left = "  " + (a.required ? render_arg(a) : "[" + a.value_name + "]" + (a.repeatable ? "..." : ""));
    else
      r.left = "      " + render_arg(a);
    r.help = a.help;
    // The short form packs default and possible values onto the help line, while the long form
    // below gives each its own paragraph.
    if (a.default_value) r.help += " [default: " + *a.default_value + "]";
    if (a.kind == ValueKind::Enum) r.help += " " + possible_values_line(a);
    r.long_paragraphs.push_back(a.long_help.empty() ? a.help : a.long_help);
    if (a.default_value) r.long_paragraphs.push_back("[default: " + *a.default_value + "]");
    if (a.kind == ValueKind::Enum) {
      std::size_t w = 0;
      // The widest word sets the column: with words of 4 and 8 bytes, the shorter one gets 5
      // spaces after its colon and the longer one gets 1, so the help texts line up.
      for (const auto& v : a.values) w = std::max(w, v.word.size());
      std::string pv = "Possible values:";
      for (const auto& v : a.values) {
        pv += "\n- " + v.word + ":";
        if (!v.help.empty()) pv += std::string(w - v.word.size() + 1, ' ') + v.help;
      }
      r.long_paragraphs.push_back(pv);
    }
    (a.positional() ? positionals : options).push_back(std::move(r));
  }
  {
    Row h;
    h.left = "  -h, --help";
    h.help = std::string(longer ? kHelpMore : kHelpShort);
    h.long_paragraphs.push_back(std::string(longer ? kHelpSummary : kHelpShort));
    options.push_back(std::move(h));
  }
  if (c.version) {
    Row v;
    v.left = "  -V, --version";
    v.help = "Print version";
    v.long_paragraphs.push_back("Print version");
    options.push_back(std::move(v));
  }

  // One width covers both lists, so help texts align across the Arguments and Options sections. It
  // is counted in bytes.
  std::size_t width = 0;
  for (auto* rows : {&positionals, &options})
    for (auto& r : *rows) width = std::max(width, r.left.size());

  // Appends one section to out, or nothing for an empty list. The short form puts each entry on
  // one line; the long form puts the help below the name, with a blank line between entries.
  auto section = [&](std::string_view title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    out += "\n" + heading(title, colour) + "\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      if (!long_help) {
        out += r.left + std::string(width - r.left.size() + 2, ' ') + r.help + "\n";
      } else {
        if (i) out += "\n";
        out += r.left + "\n";
        out += indent_lines(join(r.long_paragraphs, "\n\n"), kLongIndent);
      }
    }
  };
  section("Arguments:", positionals);
  section("Options:", options);
  return out;
}

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Leaves long_help false; that field matters just for DisplayHelp, which help_request builds
// itself.
CliError make_error(CliErrorKind k, std::string msg, std::vector<std::string> path) {
  return CliError{k, std::move(msg), std::move(path), false};
}

// Converts one text by the argument's value kind.
std::variant<std::any, CliError> convert(const Arg& a, const std::string& text, const std::vector<std::string>& path) {
  // Paths are exempt because file names may hold arbitrary bytes. Everything else is checked
  // first, since the messages below quote the text.
  if (a.kind != ValueKind::Path && !valid_utf8(text))
    return make_error(CliErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments", path);
  switch (a.kind) {
    case ValueKind::Flag:
      return std::any(true);
    case ValueKind::Text:
      return std::any(text);
    case ValueKind::Path:
      return std::any(std::filesystem::path(text));
    case ValueKind::U32: {
      // Ten digits are enough for 4294967295 and keep the sum at most 9999999999, so the 64-bit
      // total cannot overflow before the range test. Signs and blanks are refused, as is an
      // 11-digit text made longer by leading zeros.
      bool ok = !text.empty() && text.size() <= 10 &&
                std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      std::uint64_t n = 0;
      if (ok) {
        for (char ch : text) n = n * 10 + static_cast<std::uint64_t>(ch - '0');
        ok = n <= 0xFFFFFFFFull;
      }
      if (!ok)
        return make_error(CliErrorKind::ValueValidation,
                          "invalid value '" + text + "' for '" + render_arg(a) +
                              "': not a whole number from 0 to 4294967295",
                          path);
      return std::any(static_cast<std::uint32_t>(n));
    }
    case ValueKind::Enum: {
      // The parsed value is the position in a.values, not the word. Reordering the values changes
      // what optional_index and required_index return. Matching is case-sensitive; case is folded
      // just for the tip.
      for (std::size_t i = 0; i < a.values.size(); ++i)
        if (a.values[i].word == text) return std::any(i);
      std::string msg = "invalid value '" + text + "' for '" + render_arg(a) + "'\n  " + possible_values_line(a);
      std::vector<std::string> words;
      for (const auto& v : a.values) words.push_back(v.word);
      if (auto s = suggest(text, words)) msg += "\n\n  tip: a similar value exists: '" + *s + "'";
      return make_error(CliErrorKind::InvalidValue, std::move(msg), path);
    }
    case ValueKind::Reader: {
      // The reader returns either the parsed value or a refusal text, which is appended to the
      // standard message.
      auto r = a.reader(text);
      if (auto* refusal = std::get_if<std::string>(&r))
        return make_error(CliErrorKind::ValueValidation,
                          "invalid value '" + text + "' for '" + render_arg(a) + "': " + *refusal, path);
      return std::get<std::any>(std::move(r));
    }
  }
  return std::any();
}

// Candidates for typo tips, including the built-in `help`.
std::vector<std::string> subcommand_words(const CommandDef& c) {
  std::vector<std::string> w;
  for (const auto& s : c.subcommands) w.push_back(s.name);
  w.push_back("help");
  return w;
}

// Holds the root by reference, and the Matches it returns point at their CommandDef, so the
// definition must outlive both the parser and its results.
class Parser {
 public:
  explicit Parser(const CommandDef& root) : root_(root) {}

  ParseOutcome run(const std::vector<std::string>& args) {
    std::vector<std::string> path{root_.name};
    return parse_level(root_, path, args, 0);
  }

 private:
  // Parses args[i..] against cmd; recurses into a chosen subcommand.
  ParseOutcome parse_level(const CommandDef& cmd, std::vector<std::string> path, const std::vector<std::string>& args,
                           std::size_t i) {
    Matches m;
    m.def = &cmd;
    m.path = path;
    // Each flag gets an entry up front, so a flag that was not given reads as false while an id
    // missing from the map is a reading error in MatchReader::flag.
    for (const auto& a : cmd.args)
      if (a.kind == ValueKind::Flag) m.flags[a.id] = false;
    std::vector<std::string> order;  // ids in order of first appearance
    std::size_t next_positional = 0;
    std::vector<const Arg*> positionals;
    for (const auto& a : cmd.args)
      if (a.positional()) positionals.push_back(&a);
    bool options_ended = false;
    // Taken before the loop moves i, because the empty-command check after the loop needs to know
    // whether this level received any words.
    bool any_given = i < args.size();

    auto err = [&](CliErrorKind k, std::string msg) -> ParseOutcome { return make_error(k, std::move(msg), path); };

    auto record = [&](const Arg& a, const std::string& text) -> std::optional<CliError> {
      // Stores one occurrence of an argument. Repeats are refused unless the argument is
      // repeatable; positionals skip the test because next_positional already controls how many
      // words each one takes.
      bool seen = a.kind == ValueKind::Flag ? m.flags[a.id] : m.values.count(a.id) > 0;
      if (seen && !a.repeatable && !a.positional())
        return make_error(CliErrorKind::TooManyValues,
                          "the argument '" + render_arg(a) + "' cannot be used multiple times", path);
      if (a.kind == ValueKind::Flag) {
        m.flags[a.id] = true;
      } else {
        auto v = convert(a, text, path);
        if (auto* e = std::get_if<CliError>(&v)) return std::move(*e);
        m.values[a.id].push_back(Value{text, std::get<std::any>(std::move(v))});
      }
      // An id is listed once however often it is given, so finish never compares an argument with
      // itself.
      if (std::find(order.begin(), order.end(), a.id) == order.end()) order.push_back(a.id);
      return std::nullopt;
    };

    auto long_names = [&] {
      std::vector<std::string> names;
      for (const auto& a : cmd.args)
        if (!a.positional()) names.push_back("--" + a.long_name);
      names.push_back("--help");
      if (cmd.version) names.push_back("--version");
      return names;
    };

    // The UTF-8 check comes first because the message quotes the token. Tokens starting with "--"
    // get a spelling tip, and other dashed ones get the `--` tip.
    auto unexpected = [&](const std::string& tok) -> ParseOutcome {
      if (!valid_utf8(tok)) return err(CliErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
      std::string msg = "unexpected argument '" + tok + "' found";
      if (tok.rfind("--", 0) == 0) {
        // Drops an attached value so that "--formt=x" is compared as "--formt".
        std::string name = tok.substr(0, tok.find('='));
        if (auto s = suggest(name, long_names())) msg += "\n\n  tip: a similar argument exists: '" + *s + "'";
      } else if (!tok.empty() && tok[0] == '-' && tok != "-") {
        msg += "\n\n  tip: to pass '" + tok + "' as a value, use '-- " + tok + "'";
      }
      return err(CliErrorKind::UnknownArgument, std::move(msg));
    };

    for (; i < args.size(); ++i) {
      const std::string& tok = args[i];
      // A lone "-" is too short to count as an option and is handled as an ordinary word.
      bool looks_like_option = !options_ended && tok.size() > 1 && tok[0] == '-';
      // Only the first "--" is consumed. After it, every token at this level is a word, even
      // another "--" or one that starts with a dash.
      if (!options_ended && tok == "--") {
        options_ended = true;
        continue;
      }
      if (looks_like_option && tok.rfind("--", 0) == 0) {
        std::string body = tok.substr(2);
        std::size_t eq = body.find('=');
        std::string name = body.substr(0, eq);
        std::optional<std::string> attached;
        // Splits at the first '=', so "--a=b=c" gives the value "b=c". "--a=" gives an empty
        // value, which differs from having none.
        if (eq != std::string::npos) attached = body.substr(eq + 1);
        // Returns at once, before finish runs, so help works even when required arguments are
        // missing. Errors in earlier words have already been returned by then.
        if (name == "help" && !attached) return help_request(path, true);
        if (name == "version" && cmd.version && !attached)
          return CliError{CliErrorKind::DisplayVersion, {}, path, false};
        const Arg* arg = nullptr;
        for (const auto& a : cmd.args)
          if (!a.positional() && a.long_name == name) arg = &a;
        if (!arg) return unexpected(tok);
        if (arg->kind == ValueKind::Flag) {
          if (attached)
            return err(CliErrorKind::UnexpectedValue,
                       "unexpected value '" + *attached + "' for '" + render_arg(*arg) + "' found; no more were expected");
          if (auto e = record(*arg, {})) return std::move(*e);
          continue;
        }
        std::string value;
        if (attached) {
          value = *attached;
        } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
          // Consumes the next token as the value, moving i past it. A dashed value such as "-5"
          // has to be attached as "--name=-5", but a lone "-" is accepted here.
          value = args[++i];
        } else {
          // A separate value that begins with '-' is taken as an option, never as this value.
          if (i + 1 < args.size() && args[i + 1] != "--" && !known_option(cmd, args[i + 1])) return unexpected(args[i + 1]);
          // Reached when the words have run out, or when the next token is "--" or a known option.
          // An unknown option there has been reported instead, as the likelier mistake.
          std::string msg = "a value is required for '" + render_arg(*arg) + "' but none was supplied";
          if (arg->kind == ValueKind::Enum) msg += "\n  " + possible_values_line(*arg);
          return err(CliErrorKind::ValueRequired, std::move(msg));
        }
        if (auto e = record(*arg, value)) return std::move(*e);
        continue;
      }
      if (looks_like_option) {
        if (tok == "-h") return help_request(path, false);
        if (tok == "-V" && cmd.version) return CliError{CliErrorKind::DisplayVersion, {}, path, false};
        return unexpected(tok);
      }
      // A positional word.
      if (!cmd.subcommands.empty()) {
        // Checked before the lookup, so the built-in `help` wins over a defined subcommand of that
        // name.
        if (tok == "help") return help_subcommand(cmd, path, args, i + 1);
        const CommandDef* sub = cmd.find_subcommand(tok);
        if (!sub) return invalid_subcommand_error(path, tok, subcommand_words(cmd));
        auto subpath = path;
        subpath.push_back(sub->name);
        // The subcommand takes all the remaining words, so options of this level must come before
        // its name.
        auto outcome = parse_level(*sub, subpath, args, i + 1);
        if (auto* e = std::get_if<CliError>(&outcome)) return std::move(*e);
        // This level is checked after the subcommand has parsed, so an error or help request from
        // below wins over a missing argument here.
        if (auto e = finish(cmd, m, order, path)) return std::move(*e);
        m.sub.emplace(sub->name, std::make_unique<Matches>(std::get<Matches>(std::move(outcome))));
        return m;
      }
      // Covers commands that take no positionals as well as words beyond the last one.
      if (next_positional >= positionals.size()) return unexpected(tok);
      const Arg& p = *positionals[next_positional];
      if (auto e = record(p, tok)) return std::move(*e);
      // A repeatable positional keeps its place and absorbs the remaining words, so a positional
      // defined after it would never be filled.
      if (!p.repeatable) ++next_positional;
    }

    if (!cmd.subcommands.empty()) {
      // Help is shown just when nothing at all followed the command. With options but no
      // subcommand, control falls through to the missing-subcommand error.
      if (!any_given && cmd.help_when_empty) return CliError{CliErrorKind::HelpOnEmpty, {}, path, false};
      if (cmd.subcommand_required) return missing_subcommand_error(path);
    }
    if (auto e = finish(cmd, m, order, path)) return std::move(*e);
    return m;
  }

  // Lets the caller tell a missing value from an unknown option when a dashed token follows an
  // option that needs a value.
  static bool known_option(const CommandDef& cmd, const std::string& tok) {
    if (tok == "-h" || tok == "--help") return true;
    if (cmd.version && (tok == "-V" || tok == "--version")) return true;
    if (tok.rfind("--", 0) != 0) return false;
    // Cuts the name out between "--" and '=': in "--age=3" the '=' is at 5, so 3 bytes are taken.
    // Without '=' the rest of the token is the name.
    std::string name = tok.substr(2, tok.find('=') == std::string::npos ? std::string::npos : tok.find('=') - 2);
    for (const auto& a : cmd.args)
      if (!a.positional() && a.long_name == name) return true;
    return false;
  }

  // Conflicts, then required arguments, then defaults.
  std::optional<CliError> finish(const CommandDef& cmd, Matches& m, const std::vector<std::string>& order,
                                 const std::vector<std::string>& path) {
    // Compares each pair of given arguments once, looking in both conflict lists, so it is enough
    // to declare a conflict on one side. The ids in order came from cmd.args, so find_arg succeeds
    // for them.
    for (std::size_t x = 0; x < order.size(); ++x) {
      for (std::size_t y = x + 1; y < order.size(); ++y) {
        const Arg* a = cmd.find_arg(order[x]);
        const Arg* b = cmd.find_arg(order[y]);
        bool clash = std::find(a->conflicts.begin(), a->conflicts.end(), b->id) != a->conflicts.end() ||
                     std::find(b->conflicts.begin(), b->conflicts.end(), a->id) != b->conflicts.end();
        if (clash)
          return make_error(CliErrorKind::ArgumentConflict,
                            "the argument '" + render_arg(*a) + "' cannot be used with '" + render_arg(*b) + "'", path);
      }
    }
    std::vector<std::string> missing;
    // Two passes list missing options before missing positionals, and all of them go into one
    // message.
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& a : cmd.args)
        if (a.required && a.positional() == (pass == 1) && !m.contains(a.id)) missing.push_back(render_arg(a));
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& s : missing) msg += "\n  " + s;
      return make_error(CliErrorKind::MissingRequiredArgument, std::move(msg), path);
    }
    // Defaults come last so that they neither cause conflicts nor satisfy a required argument.
    // They go through convert like typed text, so a bad default surfaces as an error.
    for (const auto& a : cmd.args) {
      if (!a.default_value || m.values.count(a.id)) continue;
      auto v = convert(a, *a.default_value, path);
      if (auto* e = std::get_if<CliError>(&v)) return std::move(*e);
      m.values[a.id].push_back(Value{*a.default_value, std::get<std::any>(std::move(v))});
    }
    return std::nullopt;
  }

  CliError help_request(const std::vector<std::string>& path, bool long_help) {
    return CliError{CliErrorKind::DisplayHelp, {}, path, long_help};
  }

  // `help [COMMAND]...`: the long help of the named command below this one.
  ParseOutcome help_subcommand(const CommandDef& cmd, std::vector<std::string> path,
                               const std::vector<std::string>& args, std::size_t i) {
    // Each word descends one level and extends the path. With no words, the result is the long
    // help of the current command.
    const CommandDef* at = &cmd;
    for (; i < args.size(); ++i) {
      const CommandDef* sub = at->find_subcommand(args[i]);
      if (!sub) return invalid_subcommand_error(path, args[i], subcommand_words(*at));
      at = sub;
      path.push_back(sub->name);
    }
    return help_request(path, true);
  }

  const CommandDef& root_;
};

// Starts at 1 because path[0] is the root's own name. An unknown name stops the walk at the
// deepest command found, so the result is never null.
const CommandDef* resolve_path(const CommandDef& root, const std::vector<std::string>& path) {
  const CommandDef* at = &root;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const CommandDef* sub = at->find_subcommand(path[i]);
    if (!sub) break;
    at = sub;
  }
  return at;
}

}  // namespace

// Without an explicit long name the id is used, with underscores turned into dashes: "dry_run"
// becomes --dry-run while the id stays "dry_run". The id must be copied before it is moved from
// below.
Arg Arg::flag(std::string id, std::string long_name) {
  Arg a;
  a.long_name = long_name.empty() ? id : std::move(long_name);
  std::replace(a.long_name.begin(), a.long_name.end(), '_', '-');
  a.id = std::move(id);
  a.kind = ValueKind::Flag;
  return a;
}

// Names are derived as for a flag. The kind keeps its default here, so a caller wanting another
// kind sets it on the result.
Arg Arg::option(std::string id, std::string value_name, std::string long_name) {
  Arg a;
  a.long_name = long_name.empty() ? id : std::move(long_name);
  std::replace(a.long_name.begin(), a.long_name.end(), '_', '-');
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  return a;
}

Arg Arg::positional_arg(std::string id, std::string value_name) {
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  return a;
}

// Returns a pointer into args, which stays valid only while that vector is unchanged; null when no
// id matches.
const Arg* CommandDef::find_arg(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

const CommandDef* CommandDef::find_subcommand(std::string_view word) const {
  for (const auto& s : subcommands)
    if (s.name == word) return &s;
  return nullptr;
}

// For a flag this means it was given, not merely defined. For a value, a default counts too once
// finish has filled it in.
bool Matches::contains(std::string_view id) const {
  auto f = flags.find(std::string(id));
  if (f != flags.end()) return f->second;
  return values.count(std::string(id)) > 0;
}

// ---- MatchReader ----

void MatchReader::fail_missing(std::string_view id) {
  // Keeps the first failure; later ones would hide the original cause.
  if (!error_)
    error_ = make_error(CliErrorKind::MissingRequiredArgument,
                        "the following required argument was not provided: " + std::string(id), m_.path);
}

// For a disagreement between the definition and the code that reads it, which no user input can
// repair, so the process aborts. The `%.*s` form is needed because a string_view need not end in a
// zero byte.
void MatchReader::mismatch(std::string_view id, std::string_view reason) {
  std::fprintf(stderr, "Mismatch between definition and access of `%.*s`. %.*s\n", static_cast<int>(id.size()),
               id.data(), static_cast<int>(reason.size()), reason.data());
  std::abort();
}

// Shared lookup for the single-value getters. Once an error is recorded it returns null, so a
// caller can read every field in turn and check for the error once at the end.
const Value* MatchReader::one(std::string_view id, bool required) {
  if (error_) return nullptr;
  const Arg* a = m_.def ? m_.def->find_arg(id) : nullptr;
  if (!a) {
    if (required) fail_missing(id);
    return nullptr;
  }
  if (a->kind == ValueKind::Flag) mismatch(id, "a flag has no value");
  auto it = m_.values.find(std::string(id));
  if (it == m_.values.end() || it->second.empty()) {
    if (required) fail_missing(id);
    return nullptr;
  }
  return &it->second.front();
}

// The empty string returned on failure is only a filler; the recorded error is what tells it from
// a real empty value.
std::string MatchReader::required_text(std::string_view id) {
  const Value* v = one(id, true);
  return v ? cast<std::string>(id, v->parsed) : std::string();
}

std::optional<std::string> MatchReader::optional_text(std::string_view id) {
  const Value* v = one(id, false);
  if (!v) return std::nullopt;
  return cast<std::string>(id, v->parsed);
}

// Absence is not an error here: an id without values gives an empty list. The given order is kept.
std::vector<std::string> MatchReader::texts(std::string_view id) {
  std::vector<std::string> out;
  if (error_) return out;
  auto it = m_.values.find(std::string(id));
  if (it == m_.values.end()) return out;
  for (const auto& v : it->second) out.push_back(cast<std::string>(id, v.parsed));
  return out;
}

std::filesystem::path MatchReader::required_path(std::string_view id) {
  const Value* v = one(id, true);
  return v ? cast<std::filesystem::path>(id, v->parsed) : std::filesystem::path();
}

std::optional<std::filesystem::path> MatchReader::optional_path(std::string_view id) {
  const Value* v = one(id, false);
  if (!v) return std::nullopt;
  return cast<std::filesystem::path>(id, v->parsed);
}

std::vector<std::filesystem::path> MatchReader::paths(std::string_view id) {
  std::vector<std::filesystem::path> out;
  if (error_) return out;
  auto it = m_.values.find(std::string(id));
  if (it == m_.values.end()) return out;
  for (const auto& v : it->second) out.push_back(cast<std::filesystem::path>(id, v.parsed));
  return out;
}

std::optional<std::uint32_t> MatchReader::optional_u32(std::string_view id) {
  const Value* v = one(id, false);
  if (!v) return std::nullopt;
  return cast<std::uint32_t>(id, v->parsed);
}

// An unknown id is recorded as missing, but asking for a flag under an id that holds values
// aborts.
bool MatchReader::flag(std::string_view id) {
  if (error_) return false;
  auto it = m_.flags.find(std::string(id));
  if (it == m_.flags.end()) {
    if (m_.values.count(std::string(id))) mismatch(id, "a value is not a flag");
    fail_missing(id);
    return false;
  }
  return it->second;
}

std::optional<std::size_t> MatchReader::optional_index(std::string_view id) {
  const Value* v = one(id, false);
  if (!v) return std::nullopt;
  return cast<std::size_t>(id, v->parsed);
}

// The 0 returned on failure is also a valid index, so the result means nothing until the error has
// been checked.
std::size_t MatchReader::required_index(std::string_view id) {
  const Value* v = one(id, true);
  return v ? cast<std::size_t>(id, v->parsed) : 0;
}

// ---- parsing and texts ----

ParseOutcome parse(const CommandDef& root, const std::vector<std::string>& args) { return Parser(root).run(args); }

// A command with subcommands shows just `<COMMAND>`, leaving out its own options. Otherwise the
// order is [OPTIONS], required options, then positionals in definition order, with optional ones
// in brackets.
std::string render_usage(const CommandDef& c, const std::vector<std::string>& path) {
  std::string u = join(path, " ");
  if (!c.subcommands.empty()) return u + " <COMMAND>";
  bool optional_options = false;
  for (const auto& a : c.args)
    if (!a.positional() && !a.required) optional_options = true;
  if (optional_options) u += " [OPTIONS]";
  for (const auto& a : c.args)
    if (!a.positional() && a.required) u += " " + render_arg(a);
  for (const auto& a : c.args) {
    if (!a.positional()) continue;
    if (a.required)
      u += " " + render_arg(a);
    else
      u += " [" + a.value_name + "]" + (a.repeatable ? "..." : "");
  }
  return u;
}

std::string render_help(const CommandDef& root, const std::vector<std::string>& path, bool long_help) {
  return render_help_impl(*resolve_path(root, path), path, long_help, false);
}

// Expects e.message to be filled; requests such as DisplayHelp carry no message and are rendered
// by report instead.
std::string render_error(const CommandDef& root, const CliError& e, bool colour) {
  const CommandDef* c = resolve_path(root, e.path);
  std::string out = colour ? std::string(kRedBold) + "error:" + kReset : std::string("error:");
  out += " " + e.message + "\n\n";
  out += heading("Usage:", colour) + " " + render_usage(*c, e.path) + "\n\n";
  out += "For more information, try '";
  out += colour ? std::string(kBold) + "--help" + kReset : std::string("--help");
  out += "'.\n";
  return out;
}

// Prints the outcome and returns the exit status: requested help and version go to stdout with 0,
// everything else to stderr with 2. Colour is decided for the stream actually written.
int report(const CommandDef& root, const CliError& e) {
  switch (e.kind) {
    case CliErrorKind::DisplayHelp: {
      std::string h = render_help_impl(*resolve_path(root, e.path), e.path, e.long_help, colour_enabled(1));
      std::fwrite(h.data(), 1, h.size(), stdout);
      std::fflush(stdout);
      return 0;
    }
    case CliErrorKind::DisplayVersion: {
      std::string v = root.name + " " + root.version.value_or("") + "\n";
      std::fwrite(v.data(), 1, v.size(), stdout);
      std::fflush(stdout);
      return 0;
    }
    case CliErrorKind::HelpOnEmpty: {
      std::string h = render_help_impl(*resolve_path(root, e.path), e.path, false, colour_enabled(2));
      std::fwrite(h.data(), 1, h.size(), stderr);
      return 2;
    }
    default: {
      std::string t = render_error(root, e, colour_enabled(2));
      std::fwrite(t.data(), 1, t.size(), stderr);
      return 2;
    }
  }
}

// The order sets the precedence: a non-empty NO_COLOR beats CLICOLOR_FORCE, which in turn beats
// CLICOLOR=0 and TERM=dumb. Only when none of them decides does it matter whether fd is a
// terminal.
bool colour_enabled(int fd) {
  if (env_set("NO_COLOR")) return false;
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force && *force && std::string_view(force) != "0") return true;
  const char* cli = std::getenv("CLICOLOR");
  if (cli && std::string_view(cli) == "0") return false;
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb") return false;
  return ::isatty(fd) == 1;
}

CliError missing_subcommand_error(std::vector<std::string> path) {
  return make_error(CliErrorKind::MissingSubcommand, "a subcommand is required but one was not provided",
                    std::move(path));
}

CliError invalid_subcommand_error(std::vector<std::string> path, std::string_view word,
                                  const std::vector<std::string>& candidates) {
  std::string w(word);
  // Checked before the word is quoted, so the message contains valid UTF-8.
  if (!valid_utf8(w))
    return make_error(CliErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments", std::move(path));
  std::string msg = "unrecognized subcommand '" + w + "'";
  if (auto s = suggest(w, candidates)) msg += "\n\n  tip: a similar subcommand exists: '" + *s + "'";
  return make_error(CliErrorKind::InvalidSubcommand, std::move(msg), std::move(path));
}

}  // namespace korvel::cli
