/*
 * Parses TOML with toml++ and reads typed values out of the nodes it yields. toml_parse first
 * scans the raw text for nesting depth and hands it to toml++ only when the scan finds nothing too
 * deep. Its failures carry a line, a column and a copy of the source line, which display turns
 * into a block with a caret. The value readers return errors without a place in the text;
 * toml_error_at joins such an error to the node it concerns, and needs the same text that was
 * parsed.
 */
#include "records/toml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

#include "records/redact.hpp"
#include "text/quote.hpp"
#include "utf8/utf8.hpp"

namespace korvel::records {

namespace {

std::string line_of(std::string_view text, std::uint64_t line) {
  std::size_t start = 0;
  for (std::uint64_t l = 1; l < line; ++l) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  std::string_view s = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(s);
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// toml++ recurses on the depth of the tree it builds, and so does taking that tree apart: a
// document nested deeper than the limit is found by this scan of its text before it is parsed.
// It follows strings, comments, headers, dotted keys, arrays and inline tables; whatever it does
// not understand it steps over, which toml++ then refuses at that very place.
class DepthScan {
 public:
  // The text is held as a view, so it has to outlive the scan.
  DepthScan(std::string_view text, std::size_t limit) : t_(text), limit_(limit) {}

  // The offset where nesting first passes the limit.
  std::optional<std::size_t> run() {
    // One turn handles one header or one key line. Each branch moves i_ forward or returns, which
    // is what ends the loop on malformed text.
    while (i_ < t_.size()) {
      skip_blank(true);
      if (i_ >= t_.size()) break;
      if (t_[i_] == '[') {
        std::size_t at = i_;
        bool array = i_ + 1 < t_.size() && t_[i_ + 1] == '[';
        i_ += array ? 2 : 1;
        std::size_t parts = key_parts();
        // `[a.b]` sets the base to 2 and `[[a.b]]` to 3, because an array of tables adds a level
        // between the name and its element.
        base_ = parts + (array ? 1 : 0);
        if (base_ > limit_) return at;
        skip_line();
        continue;
      }
      std::size_t at = i_;
      std::size_t parts = key_parts();
      if (parts == 0) {
        skip_line();
        continue;
      }
      // Keys count on top of the header: under `[a.b]`, the value of `c.d` stands at depth 4. A
      // depth equal to the limit still passes.
      if (base_ + parts > limit_) return at;
      skip_blank(false);
      if (i_ < t_.size() && t_[i_] == '=') {
        ++i_;
        if (auto deep = value(base_ + parts)) return deep;
      }
      skip_line();
    }
    return std::nullopt;
  }

 private:
  std::string_view t_;
  std::size_t limit_;
  std::size_t i_ = 0;
  std::size_t base_ = 0;  // depth of the table the current header opened

  // Reading past the end gives a NUL, so the lookahead for three quotes needs no bounds checks of
  // its own.
  char at(std::size_t k) const { return k < t_.size() ? t_[k] : '\0'; }

  // Spaces and tabs; with `lines`, also line ends and comments.
  void skip_blank(bool lines) {
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == ' ' || c == '\t') ++i_;
      else if (lines && (c == '\n' || c == '\r')) ++i_;
      else if (lines && c == '#') skip_comment();
      else break;
    }
  }
  void skip_comment() {
    while (i_ < t_.size() && t_[i_] != '\n') ++i_;
  }
  // The rest of a line, stepping over any string that begins on it.
  void skip_line() {
    while (i_ < t_.size() && t_[i_] != '\n') {
      // Strings are stepped over whole, since a `#` or a line feed inside one ends neither the
      // value nor the line.
      if (t_[i_] == '"' || t_[i_] == '\'') skip_string();
      else if (t_[i_] == '#') skip_comment();
      else ++i_;
    }
  }
  void skip_string() {
    char q = t_[i_];
    // An empty string `""` is not taken for a triple quote: the third character differs, so one
    // quote opens it and the next closes it.
    bool multi = at(i_ + 1) == q && at(i_ + 2) == q;
    i_ += multi ? 3 : 1;
    while (i_ < t_.size()) {
      char c = t_[i_];
      // A backslash escapes only in double-quoted strings; between single quotes it is plain text.
      // The jump may pass the end of the text, which is why loops compare i_ with `<`.
      if (c == '\\' && q == '"') {
        i_ += 2;
      } else if (c == q && (!multi || (at(i_ + 1) == q && at(i_ + 2) == q))) {
        i_ += multi ? 3 : 1;
        // A multi-line string may end in up to two quotes of its own.
        for (int k = 0; multi && k < 2 && at(i_) == q; ++k) ++i_;
        return;
      } else if (c == '\n' && !multi) {
        // An unclosed one-line string ends at the line feed, which is left in place so that the
        // caller still sees the end of the line.
        return;
      } else {
        ++i_;
      }
    }
  }
  // The parts of a dotted key (0 when none begins here).
  std::size_t key_parts() {
    // `a . "b.c" . d` counts 3: a quoted part is one part whatever dots it holds, and blanks
    // around the dots are allowed.
    std::size_t parts = 0;
    while (true) {
      skip_blank(false);
      if (i_ >= t_.size()) break;
      char c = t_[i_];
      if (c == '"' || c == '\'') {
        skip_string();
      } else if (is_bare_key_char(c)) {
        while (i_ < t_.size() && is_bare_key_char(t_[i_])) ++i_;
      } else {
        break;
      }
      ++parts;
      skip_blank(false);
      if (at(i_) != '.') break;
      ++i_;
    }
    return parts;
  }

  // An open bracket: `table` tells an inline table from an array, so that only the matching closer
  // pops it, and `depth` is the level of the container itself.
  struct Frame {
    bool table;
    std::size_t depth;
  };

  // One value at `depth`, arrays and inline tables followed on an explicit stack.
  std::optional<std::size_t> value(std::size_t depth) {
    std::vector<Frame> open;
    // Value expects a value, Key a key or the closing brace of an inline table, After a comma or a
    // closer. `cur` is the depth at which the next value stands.
    enum class Want { Value, Key, After } want = Want::Value;
    std::size_t cur = depth;
    while (i_ < t_.size()) {
      // Line ends are skipped only inside a bracket; outside one, a value does not run on to the
      // next line.
      skip_blank(!open.empty());
      if (i_ >= t_.size()) break;
      char c = t_[i_];
      if (want == Want::Value) {
        if (c == '[' || c == '{') {
          // For `x = [[1]]` at the top, x stands at 1 and the brackets open levels 2 and 3. The
          // offset returned is that of the first bracket too deep.
          if (cur + 1 > limit_) return i_;
          open.push_back({c == '{', cur + 1});
          ++cur;
          ++i_;
          want = c == '{' ? Want::Key : Want::Value;
        } else if (c == ']' && !open.empty() && !open.back().table) {
          ++i_;
          open.pop_back();
          want = Want::After;
        } else if (c == '"' || c == '\'') {
          skip_string();
          want = Want::After;
        } else {
          std::size_t from = i_;
          while (i_ < t_.size() && !std::strchr(",]}#\n \t\r", t_[i_])) ++i_;
          // Steps over a character that stops the run at once, such as a comma with no value
          // before it, or a NUL, which strchr matches as the end of its list.
          if (i_ == from) ++i_;
          want = Want::After;
        }
      } else if (want == Want::Key) {
        // Key is wanted only while an inline table is on top of the stack, so open.back() exists
        // throughout this branch.
        if (c == '}') {
          ++i_;
          open.pop_back();
          want = Want::After;
          continue;
        }
        std::size_t from = i_;
        std::size_t parts = key_parts();
        if (parts == 0) {
          ++i_;
          continue;
        }
        if (open.back().depth + parts > limit_) return from;
        skip_blank(false);
        if (at(i_) == '=') ++i_;
        // With the brace of `{ a.b = [1] }` at depth 2, the value of `a.b` stands at 4 and its
        // array opens 5.
        cur = open.back().depth + parts;
        want = Want::Value;
      } else {
        if (open.empty()) return std::nullopt;
        if (c == ',') {
          ++i_;
          // The next sibling starts from the container's own depth; otherwise the levels of the
          // previous dotted key or nested array would add up from one element to the next.
          cur = open.back().depth;
          want = open.back().table ? Want::Key : Want::Value;
        } else if ((c == ']' && !open.back().table) || (c == '}' && open.back().table)) {
          ++i_;
          open.pop_back();
        } else {
          ++i_;  // a scalar with a space inside (a date and a time), or a fault toml++ will name
        }
      }
    }
    return std::nullopt;
  }
};

// Header parts, dotted key parts, arrays and inline tables all count towards this one limit.
constexpr std::size_t kMaxTomlDepth = 128;

}  // namespace

// A file's text as an answer may show it: secrets redacted, control characters escaped.
static std::string shown_text(const redact::Redactor& redactor, std::string_view text) {
  // Redaction comes first, on the text as written; escaping beforehand could change what the
  // redactor has to recognise.
  return text::escaped_controls(redact::redact_text(redactor, text));
}

std::string TomlError::display() const {
  const auto redactor = redact::redactor_from_env();
  const std::string shown_message = shown_text(redactor, message);
  if (line == 0) return shown_message;
  std::string num = std::to_string(line);
  std::string pad(num.size(), ' ');
  // The caret stands under the same character of the line as shown.
  std::size_t cut = 0;
  // The column counts characters, not bytes, so column 4 means three steps. A column past the end
  // stops at the end of the line.
  for (std::uint64_t c = 1; c < column && cut < source_line.size(); ++c) utf8::next(source_line, cut);
  std::size_t caret = 0;
  // The prefix goes through the same redaction and escaping as the line, since either may change
  // its width and so shift the caret.
  const std::string before = shown_text(redactor, std::string_view(source_line).substr(0, cut));
  for (std::size_t k = 0; k < before.size();) {
    utf8::next(before, k);
    ++caret;
  }
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}\n", line, column, pad, num,
                     shown_text(redactor, source_line), pad, std::string(caret, ' '), shown_message);
}

Error toml_error_text(const TomlError& e) { return Error::InvalidInput(e.display()); }

TomlResult<toml::table> toml_parse(std::string_view text) {
  if (auto deep = DepthScan(text, kMaxTomlDepth).run()) {
    TomlError e;
    e.message = "recursion limit exceeded";
    std::string_view before = text.substr(0, *deep);
    std::size_t start = before.rfind('\n');
    start = start == std::string_view::npos ? 0 : start + 1;
    e.line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
    e.column = 1;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so an `é` before
    // the offset moves the column by one, not two.
    for (std::size_t k = start; k < *deep; ++k)
      if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++e.column;
    e.source_line = line_of(text, e.line);
    return e;
  }
  toml::parse_result r = toml::parse(text);
  if (!r) {
    const toml::parse_error& err = r.error();
    TomlError e;
    e.message = std::string(err.description());
    e.line = err.source().begin.line;
    e.column = err.source().begin.column;
    if (e.line == 0) e.line = 1;
    e.source_line = line_of(text, e.line);
    return e;
  }
  return std::move(r).table();
}

TomlError toml_error_at(std::string_view text, const toml::source_position& pos, std::string message) {
  TomlError e;
  e.message = std::move(message);
  e.line = pos.line;
  e.column = pos.column;
  // Without a line the source line stays empty and display shows the message alone.
  if (e.line != 0) e.source_line = line_of(text, e.line);
  return e;
}

TomlError toml_error_at(std::string_view text, const toml::node& node, const JsonError& je) {
  return toml_error_at(text, node.source().begin, je.message);
}

// The keys and pointers refer into `t`, so the result is good only while the table lives
// unchanged.
std::vector<std::pair<std::string_view, const toml::node*>> toml_entries_in_order(const toml::table& t) {
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  for (auto&& [k, v] : t) out.emplace_back(k.str(), &v);
  // Compares where the values begin, line first and then column. Members with equal positions keep
  // the order in which toml++ gave them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return out;
}

std::string toml_found(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return found_string(*n.value<std::string_view>());
    case toml::node_type::integer: return fmt::format("integer `{}`", *n.value<std::int64_t>());
    case toml::node_type::floating_point: return found_float(*n.value<double>());
    case toml::node_type::boolean: return *n.value<bool>() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array: return "sequence";
    default: return "map";
  }
}

JsonResult<std::string> toml_value_any(const toml::node& n) {
  if (auto s = n.value<std::string>(); s && n.is_string()) return std::move(*s);
  return invalid_type(toml_found(n), "a string");
}

// An empty array gives an empty list; the first element that is not a string ends the read with
// its error.
JsonResult<std::vector<std::string>> toml_value_any_seq(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (!a) return invalid_type(toml_found(n), "a sequence");
  std::vector<std::string> out;
  for (const toml::node& e : *a) {
    auto s = toml_value_any(e);
    if (!s) return std::move(s).error();
    out.push_back(std::move(s).value());
  }
  return out;
}

JsonResult<std::uint32_t> toml_value_u32(const toml::node& n) {
  if (!n.is_integer()) return invalid_type(toml_found(n), "u32");
  std::int64_t v = *n.value<std::int64_t>();
  // A wrong kind is an invalid type, a wrong range an invalid value: 1.5 fails above, -1 and
  // 4294967296 fail here, and 4294967295 passes.
  if (v < 0 || v > 4294967295LL) return invalid_value(toml_found(n), "u32");
  return static_cast<std::uint32_t>(v);
}

JsonResult<bool> toml_value_bool(const toml::node& n) {
  if (!n.is_boolean()) return invalid_type(toml_found(n), "a boolean");
  return *n.value<bool>();
}

// These use the same word "map" that toml_found gives for a table, so the texts agree whichever
// way the refusal arises.
JsonError toml_table_visit_text() { return invalid_type("map", "a string"); }
JsonError toml_table_visit_u32() { return invalid_type("map", "u32"); }
JsonError toml_table_visit_terms_file(std::string_view wanted) { return invalid_type("map", wanted); }

// Recurses once per level of nesting; for a tree that came from toml_parse, the depth limit there
// bounds this recursion as well.
JsonResult<TomlValue> toml_value_from_any(const toml::node& n) {
  TomlValue v;
  v.line = n.source().begin.line;
  v.column = n.source().begin.column;
  switch (n.type()) {
    case toml::node_type::string:
      v.kind = TomlValue::Kind::String;
      v.text = *n.value<std::string>();
      break;
    case toml::node_type::integer:
      v.kind = TomlValue::Kind::Integer;
      v.integer = *n.value<std::int64_t>();
      break;
    case toml::node_type::floating_point:
      v.kind = TomlValue::Kind::Float;
      v.floating = *n.value<double>();
      break;
    case toml::node_type::boolean:
      v.kind = TomlValue::Kind::Boolean;
      v.boolean = *n.value<bool>();
      break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      v.kind = TomlValue::Kind::Datetime;
      std::ostringstream os;
      // The three date and time kinds share this branch, so the visit picks the concrete type and
      // lets toml++ print it.
      n.visit([&](auto&& x) { os << x; });
      v.text = os.str();
      break;
    }
    case toml::node_type::array:
      v.kind = TomlValue::Kind::Array;
      for (const toml::node& e : *n.as_array()) {
        auto c = toml_value_from_any(e);
        if (!c) return std::move(c).error();
        v.array.push_back(std::move(c).value());
      }
      break;
    case toml::node_type::table:
      v.kind = TomlValue::Kind::Table;
      for (auto&& [k, e] : *n.as_table()) {
        auto c = toml_value_from_any(e);
        if (!c) return std::move(c).error();
        v.table.emplace(std::string(k.str()), std::move(c).value());
      }
      break;
    default:
      return json_error_from_str("unsupported TOML value");
  }
  return v;
}

}  // namespace korvel::records
