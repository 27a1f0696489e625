/*
 * Builds a tree of YamlNode from libyaml's event stream, reads typed values out of it, and writes
 * YAML through libyaml's emitter. parse_yaml runs a Builder, which checks nodes, text bytes and
 * depth against YamlLimits as it goes, counting aliases as copies. Scalars stay text with a tag
 * and a style until yaml_resolve decides their kind; the number and boolean readers and the
 * writer's quoting test all rest on it. A YamlWriter takes its calls in document order and hands
 * over the text in finish.
 */
#include "records/yaml.hpp"

#include "base64/base64.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <memory>

namespace korvel::records {

std::string YamlError::display() const {
  if (line == 0) return message;
  if (alias_line != 0)
    return fmt::format("{} at line {}, column {}, reached through the alias at line {}, column {}", message, line, column,
                       alias_line, alias_column);
  return fmt::format("{} at line {}, column {}", message, line, column);
}

Error yaml_error_text(const YamlError& e) { return Error::InvalidInput(e.display()); }

YamlError yaml_error_at(const YamlNode& node, std::string message) {
  return YamlError{std::move(message), node.line, node.column};
}
YamlError yaml_error(std::string message) { return YamlError{std::move(message), 0, 0}; }
// The first position given wins: an error from deep inside a nested record keeps its exact place
// while outer readers pass it on.
YamlError yaml_place(const YamlNode& node, YamlError e) {
  if (!e.has_position()) {
    e.line = node.line;
    e.column = node.column;
  }
  return e;
}

namespace {

// Bytes go through unsigned char because tolower is undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Empty text counts as null, so `key:` with nothing after it has a null value.
bool plain_null(std::string_view t) { return t.empty() || t == "~" || iequals(t, "null"); }

// Returns true for anything spelled as an integer, even one too large, which then has int_overflow
// set. That keeps an oversized integer from being tried as a float next.
bool parse_int_text(std::string_view t, YamlScalarValue& out) {
  std::string_view s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  // `0x1F` gives 31, `0o17` gives 15 and `0b101` gives 5, while `017` is decimal 17. The length
  // test leaves a bare `0x` to fail on its letter.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  u128 v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    // Tested before multiplying, so v cannot wrap. The loop still runs to the end after an
    // overflow, because a later bad character means the text is no integer at all; v has no
    // meaning then.
    if (v > (~u128(0) - d) / base) overflow = true;
    else v = v * base + d;
  }
  out.kind = YamlScalarValue::Kind::Int;
  // `-0` is not marked negative, so readers of unsigned types accept it as 0.
  out.negative = neg && v != 0;
  out.u = v;
  out.int_overflow = overflow;
  // Fills the signed copy only where it can be right: down to -2^63, negated in 128 bits because
  // +2^63 does not fit in 64. Positive values above INT64_MAX leave 0 here and have to be read
  // from u.
  if (!overflow && (!neg || v <= (u128(1) << 63))) out.i = neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v > INT64_MAX ? 0 : v);
  return true;
}

bool float_syntax(std::string_view s) {
  // [-+]? ( \.[0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    std::size_t frac = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
    // `1.` and `.5` both pass, but a lone `.` has no digit on either side.
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++e;
    if (e == 0) return false;
  }
  // The whole text must be used up: `1.5x` stops at the x and is refused.
  return i == n;
}

// Parses float text; false when it overflows to infinity or is no float.
bool parse_float_text(std::string_view t, double& out, bool& overflow) {
  overflow = false;
  std::string_view s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, ".inf")) {
    out = neg ? -INFINITY : INFINITY;
    return true;
  }
  // The size test refuses a sign: `-.nan` has lost a character by now, so it falls through and
  // fails the float syntax.
  if (iequals(s, ".nan") && t.size() == s.size()) {
    out = NAN;
    return true;
  }
  if (!float_syntax(t)) return false;
  // from_chars accepts no leading plus, so the sign is taken off first and applied at the end:
  // `-.5` is parsed as `0.5` and then negated.
  std::string buf(s);
  if (!buf.empty() && buf[0] == '.') buf.insert(buf.begin(), '0');
  double d = 0;
  auto r = std::from_chars(buf.data(), buf.data() + buf.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the text's magnitude.
    auto v = std::strtod(buf.c_str(), nullptr);
    if (std::isinf(v)) {
      overflow = true;
      return false;
    }
    // Too small a number is no failure: `1e-999` is kept as the zero or near zero that strtod
    // returns.
    d = v;
  } else if (r.ec != std::errc() || r.ptr != buf.data() + buf.size()) {
    return false;
  }
  out = neg ? -d : d;
  return true;
}

}  // namespace

// A null tag makes any scalar null whatever its text, and any other tag rules null out. Untagged
// text must also be unquoted, so `"null"` remains a string.
bool YamlNode::is_null() const {
  if (kind != Kind::Scalar) return false;
  if (tag == kNullTag) return true;
  if (!tag.empty()) return false;
  return style == ScalarStyle::Plain && plain_null(text);
}

// `!point` gives "point"; a lone `!` and tags starting with `!!` give nothing. The view refers
// into the node's own tag.
std::string_view YamlNode::local_tag() const {
  if (tag.size() >= 2 && tag[0] == '!' && tag[1] != '!') return std::string_view(tag).substr(1);
  return {};
}

// Compares keys by text alone, so `1` and `"1"` are the same key here. The first match wins, and
// the pointer is good only while the node's entries stay unchanged.
const YamlNode* YamlNode::find(std::string_view key) const {
  if (kind != Kind::Mapping) return nullptr;
  for (const auto& e : entries)
    if (e.key.is_scalar() && e.key.text == key) return &e.value;
  return nullptr;
}

// The order of the tries matters: `12` also fits the float syntax, so integers come before floats.
// A tagged scalar is tried only as the kind its tag names, and `!!int abc` ends up a string.
YamlScalarValue yaml_resolve(const YamlNode& n) {
  YamlScalarValue v;
  if (n.is_null()) {
    v.kind = YamlScalarValue::Kind::Null;
    return v;
  }
  bool plain = n.style == ScalarStyle::Plain && n.tag.empty();
  const std::string& t = n.text;
  if (plain || n.tag == kBoolTag) {
    if (t == "true" || t == "True" || t == "TRUE") {
      v.kind = YamlScalarValue::Kind::Bool;
      v.b = true;
      return v;
    }
    if (t == "false" || t == "False" || t == "FALSE") {
      v.kind = YamlScalarValue::Kind::Bool;
      return v;
    }
  }
  if (plain || n.tag == kIntTag) {
    if (parse_int_text(t, v)) return v;
    v = YamlScalarValue{};
  }
  if (plain || n.tag == kFloatTag) {
    double d;
    bool overflow;
    // Text that overflows, such as `1e999`, fails here and is treated as a string.
    if (parse_float_text(t, d, overflow)) {
      v.kind = YamlScalarValue::Kind::Float;
      v.f = d;
      return v;
    }
  }
  v.kind = YamlScalarValue::Kind::String;
  return v;
}

std::string yaml_found(const YamlNode& n) {
  if (n.is_sequence()) return "sequence";
  if (n.is_mapping()) return "map";
  YamlScalarValue v = yaml_resolve(n);
  switch (v.kind) {
    case YamlScalarValue::Kind::Null: return "unit value";
    case YamlScalarValue::Kind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case YamlScalarValue::Kind::Int:
      // An integer beyond 128 bits has no usable number to print, so its text is quoted like a
      // string.
      if (v.int_overflow) return found_string(n.text);
      return fmt::format("integer `{}{}`", v.negative ? "-" : "", u128_to_string(v.u));
    case YamlScalarValue::Kind::Float: return found_float(v.f);
    case YamlScalarValue::Kind::String: return found_string(n.text);
  }
  return found_string(n.text);
}

// Accepts any scalar except null by its text, so an unquoted `12` or `true` reads as "12" or
// "true".
YamlResult<std::string> yaml_read_string(const YamlNode& n) {
  if (!n.is_scalar() || n.is_null()) return yaml_error_at(n, fmt::format("invalid type: {}, expected a string", yaml_found(n)));
  return n.text;
}

YamlResult<bool> yaml_read_bool(const YamlNode& n) {
  YamlScalarValue v = n.is_scalar() ? yaml_resolve(n) : YamlScalarValue{};
  if (!n.is_scalar() || v.kind != YamlScalarValue::Kind::Bool)
    return yaml_error_at(n, fmt::format("invalid type: {}, expected a boolean", yaml_found(n)));
  return v.b;
}

namespace {
template <class I>
YamlResult<I> read_int(const YamlNode& n, std::string_view name) {
  YamlScalarValue v = n.is_scalar() ? yaml_resolve(n) : YamlScalarValue{};
  if (!n.is_scalar() || v.kind != YamlScalarValue::Kind::Int || v.int_overflow)
    return yaml_error_at(n, fmt::format("invalid type: {}, expected {}", yaml_found(n), name));
  // A negative number for an unsigned type is an invalid value, not an invalid type, because it is
  // still an integer.
  if (v.negative) {
    if constexpr (std::is_signed_v<I>) {
      if (v.u <= (u128(1) << 63)) return static_cast<I>(v.i);
    }
    return yaml_error_at(n, fmt::format("invalid value: {}, expected {}", yaml_found(n), name));
  }
  if (v.u > static_cast<u128>(std::numeric_limits<I>::max()))
    return yaml_error_at(n, fmt::format("invalid value: {}, expected {}", yaml_found(n), name));
  return static_cast<I>(v.u);
}
}  // namespace

// Stricter and looser than parse_int_text: blanks around the text, a plus sign, prefixes in either
// case and single underscores between digits are allowed, so `1_000` gives 1000, while `1__0` and
// `_1` give nothing.
std::optional<std::uint64_t> yaml_unsigned_text(std::string_view t, std::uint64_t max) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  unsigned base = 10;
  if (t.size() > 2 && t[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(t[1])));
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
  }
  if (base != 10) t.remove_prefix(2);
  if (t.empty() || t.front() == '_' || t.back() == '_') return std::nullopt;
  // `0` alone is fine, but `010` is refused instead of being read as ten or as octal.
  if (base == 10 && t.size() > 1 && t[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  char prev = 0;
  for (char c : t) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Checks before multiplying. With max 255, "256" reaches v = 25 and d = 6, and 25 > (255 - 6)
    // / 10 = 24 refuses it; for "255" the bound is 25 and the digit is taken.
    if (d >= base || v > (max - d) / base) return std::nullopt;
    v = v * base + d;
    prev = c;
  }
  return v;
}

YamlResult<std::uint32_t> yaml_read_u32(const YamlNode& n) { return read_int<std::uint32_t>(n, "u32"); }
YamlResult<std::uint64_t> yaml_read_u64(const YamlNode& n) { return read_int<std::uint64_t>(n, "u64"); }
YamlResult<std::int64_t> yaml_read_i64(const YamlNode& n) { return read_int<std::int64_t>(n, "i64"); }

YamlResult<double> yaml_read_f64(const YamlNode& n) {
  YamlScalarValue v = n.is_scalar() ? yaml_resolve(n) : YamlScalarValue{};
  if (n.is_scalar() && v.kind == YamlScalarValue::Kind::Float) return v.f;
  // Integers count as floats too, so `3` gives 3.0; beyond 2^53 the conversion may round.
  if (n.is_scalar() && v.kind == YamlScalarValue::Kind::Int && !v.int_overflow)
    return v.negative ? -static_cast<double>(v.u) : static_cast<double>(v.u);
  return yaml_error_at(n, fmt::format("invalid type: {}, expected f64", yaml_found(n)));
}

YamlResult<std::vector<std::string>> yaml_read_string_list(const YamlNode& n) {
  if (!n.is_sequence()) return yaml_error_at(n, fmt::format("invalid type: {}, expected a sequence", yaml_found(n)));
  std::vector<std::string> out;
  for (const auto& item : n.items) {
    // An error from an element already carries that element's own position, so it goes out as it
    // is.
    auto s = yaml_read_string(item);
    if (!s) return std::move(s).error();
    out.push_back(std::move(s).value());
  }
  return out;
}

// Calls on_field for each entry whose key is in spec.names, in document order, with the index of
// that name. Required names are checked only after the last entry, so an error in a field is
// reported before a missing one.
YamlStatus read_mapping(const YamlNode& node, const YamlRecordSpec& spec,
                        const std::function<YamlStatus(std::size_t, const YamlNode&)>& on_field) {
  if (!node.is_mapping())
    return yaml_error_at(node, fmt::format("invalid type: {}, expected {}", yaml_found(node), spec.description));
  std::vector<bool> seen(spec.names.size(), false);
  for (const YamlEntry& e : node.entries) {
    if (!e.key.is_scalar()) {
      if (spec.refuse_unknown)
        return yaml_error_at(e.key, fmt::format("invalid type: {}, expected field identifier", yaml_found(e.key)));
      // Without refuse_unknown, a key that is itself a list or a mapping is passed over together
      // with its value.
      continue;
    }
    auto it = std::find(spec.names.begin(), spec.names.end(), std::string_view(e.key.text));
    if (it == spec.names.end()) {
      if (spec.refuse_unknown)
        return yaml_error_at(e.key, fmt::format("unknown field `{}`, expected {}", e.key.text, expected_names_yaml(spec.names)));
      continue;
    }
    std::size_t idx = static_cast<std::size_t>(it - spec.names.begin());
    // Only known names are checked for repeats; an unknown key given twice passes when unknown
    // keys are allowed.
    if (seen[idx]) return yaml_error_at(e.key, fmt::format("duplicate field `{}`", e.key.text));
    seen[idx] = true;
    YamlStatus st = on_field(idx, e.value);
    if (!st.ok()) return yaml_place(e.value, std::move(st).error());
  }
  for (std::string_view req : spec.required) {
    auto it = std::find(spec.names.begin(), spec.names.end(), req);
    std::size_t idx = static_cast<std::size_t>(it - spec.names.begin());
    // A required name that is not in spec.names can never be seen and would fail each record, so
    // `required` has to be a subset of `names`.
    if (it == spec.names.end() || !seen[idx]) return yaml_error_at(node, fmt::format("missing field `{}`", req));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

namespace {

// Ties the parser's lifetime to a scope; `ok` keeps the destructor from deleting a parser that
// never initialised.
struct ParserGuard {
  yaml_parser_t p;
  bool ok;
  ParserGuard() { ok = yaml_parser_initialize(&p) != 0; }
  ~ParserGuard() {
    if (ok) yaml_parser_delete(&p);
  }
};

// Owns the current event. `live` marks that libyaml filled it, so it is deleted exactly once, and
// after a reset the strings it pointed to are gone.
struct EventGuard {
  yaml_event_t e{};
  bool live = false;
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
  ~EventGuard() { reset(); }
};

class Builder {
 public:
  // libyaml reads from the caller's buffer and the limits are kept by reference, so both must
  // outlive the Builder.
  Builder(std::string_view text, const YamlLimits& limits) : limits_(limits) {
    if (g_.ok)
      yaml_parser_set_input_string(&g_.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }

  YamlResult<YamlNode> run() {
    if (!g_.ok) return yaml_error("cannot start the YAML reader");
    EventGuard ev;
    // Stream start.
    if (!next(ev)) return std::move(*err_);
    if (!next(ev)) return std::move(*err_);
    if (ev.e.type == YAML_STREAM_END_EVENT) {
      YamlNode empty;
      empty.line = 1;
      empty.column = 1;
      return empty;
    }
    // Document start.
    if (!next(ev)) return std::move(*err_);
    YamlNode root;
    if (!node(ev, root, 0)) return std::move(*err_);
    if (!next(ev)) return std::move(*err_);  // document end
    if (!next(ev)) return std::move(*err_);
    // After one document only the end of the stream may follow; anything else is the start of a
    // second document.
    if (ev.e.type != YAML_STREAM_END_EVENT)
      return YamlError{"deserializing from YAML containing more than one document is not supported",
                       ev.e.start_mark.line + 1, ev.e.start_mark.column + 1};
    return root;
  }

 private:
  bool next(EventGuard& ev) {
    // Frees the previous event before the parser writes the next one over it, so callers must have
    // copied what they need.
    ev.reset();
    if (!yaml_parser_parse(&g_.p, &ev.e)) {
      const char* problem = g_.p.problem ? g_.p.problem : "invalid YAML";
      std::string msg = problem;
      if (g_.p.context) msg = fmt::format("{} {}", g_.p.context, problem);
      // libyaml counts lines and columns from 0 and errors here count from 1, hence the added 1,
      // as for node positions.
      err_ = YamlError{msg, g_.p.problem_mark.line + 1, g_.p.problem_mark.column + 1};
      return false;
    }
    ev.live = true;
    return true;
  }

  // The result is false by design, so a caller can record the error and leave with a single
  // return.
  bool fail(const yaml_event_t& e, std::string msg) {
    err_ = YamlError{std::move(msg), e.start_mark.line + 1, e.start_mark.column + 1};
    return false;
  }

  // `copy`: nodes an alias or an anchor repeats, rather than nodes the text itself holds.
  bool count(const yaml_event_t& e, std::uint64_t n, std::uint64_t bytes = 0, bool copy = false) {
    // Written counters are tested first, so a document that is simply large is told apart from one
    // that grows by repetition. With a limit of 100 nodes, 60 written and 50 copied make 110 in
    // total and give the repetition error.
    nodes_ += n;
    bytes_ += bytes;
    if (!copy) {
      written_nodes_ += n;
      written_bytes_ += bytes;
    }
    if (written_nodes_ > limits_.max_nodes)
      return fail(e, fmt::format("the document is too large: it holds more than {} nodes", limits_.max_nodes));
    if (written_bytes_ > limits_.max_bytes)
      return fail(e, fmt::format("the document is too large: it holds more than {} bytes of text", limits_.max_bytes));
    if (nodes_ > limits_.max_nodes || bytes_ > limits_.max_bytes) return fail(e, "repetition limit exceeded");
    return true;
  }

  static std::string str(const unsigned char* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

  // Counts the node itself, keys and values: `{a: [1, 2]}` is 5, one each for the mapping, the
  // key, the list and its two elements.
  static std::uint64_t size_of(const YamlNode& n) {
    std::uint64_t s = 1;
    for (const auto& i : n.items) s += size_of(i);
    for (const auto& e : n.entries) s += size_of(e.key) + size_of(e.value);
    return s;
  }
  static std::uint64_t bytes_of(const YamlNode& n) {
    std::uint64_t s = n.text.size();
    for (const auto& i : n.items) s += bytes_of(i);
    for (const auto& e : n.entries) s += bytes_of(e.key) + bytes_of(e.value);
    return s;
  }
  // A scalar has depth 0, `[]` has 1 and `[[1]]` has 2.
  static std::uint32_t depth_of(const YamlNode& n) {
    std::uint32_t d = 0;
    for (const auto& i : n.items) d = std::max(d, depth_of(i));
    for (const auto& e : n.entries) d = std::max({d, depth_of(e.key), depth_of(e.value)});
    return n.is_scalar() ? 0 : d + 1;
  }

  // Builds the node that starts with the current event.
  bool node(EventGuard& ev, YamlNode& out, std::uint32_t depth) {
    const yaml_event_t& e = ev.e;
    out.line = e.start_mark.line + 1;
    out.column = e.start_mark.column + 1;
    switch (e.type) {
      case YAML_ALIAS_EVENT: {
        std::string name = str(e.data.alias.anchor);
        auto it = anchors_.find(name);
        // An anchor is stored only once its node is complete, so with no earlier `a`, `&a [*a]`
        // fails as unknown. No node can therefore contain itself.
        if (it == anchors_.end()) return fail(e, fmt::format("unknown anchor `{}`", name));
        const Anchored& a = it->second;
        // The copy brings its own levels along: an alias at depth 3 to `[[1]]` reaches 5.
        if (depth + a.depth > limits_.max_depth) return fail(e, "recursion limit exceeded");
        // Counted before the copy is made, so a refused repetition is never allocated.
        if (!count(e, a.size, a.bytes, true)) return false;
        // The assignment below overwrites the position, so it is saved first. Afterwards the node
        // stands where the alias does and remembers where the anchored node stood; its children
        // keep their original places.
        std::uint64_t line = out.line, column = out.column;
        out = a.node;
        out.anchor_line = a.node.line;
        out.anchor_column = a.node.column;
        out.line = line;
        out.column = column;
        return true;
      }
      case YAML_SCALAR_EVENT: {
        if (!count(e, 1, e.data.scalar.length)) return false;
        out.kind = YamlNode::Kind::Scalar;
        // Copied by length, because a scalar may contain NUL characters.
        out.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        out.tag = str(e.data.scalar.tag);
        out.anchor = str(e.data.scalar.anchor);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: out.style = ScalarStyle::SingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: out.style = ScalarStyle::DoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: out.style = ScalarStyle::Literal; break;
          case YAML_FOLDED_SCALAR_STYLE: out.style = ScalarStyle::Folded; break;
          default: out.style = ScalarStyle::Plain;
        }
        // A lone `!` forces a string, so `! 12` is the text "12" and not a number.
        if (out.tag == "!") out.style = out.style == ScalarStyle::Plain ? ScalarStyle::SingleQuoted : out.style, out.tag = std::string(kStrTag);
        if (out.tag == kYamlBinaryTag && !binary_bytes(e, out)) return false;
        return remember(e, out);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        // The outermost collection counts as level 1. This check also bounds the recursion of
        // node() and of the functions that later walk the tree.
        if (depth + 1 > limits_.max_depth) return fail(e, "recursion limit exceeded");
        if (!count(e, 1)) return false;
        out.kind = seq ? YamlNode::Kind::Sequence : YamlNode::Kind::Mapping;
        out.tag = str(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        out.anchor = str(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        out.flow = seq ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                       : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        // `e` refers to the event that next() overwrites, so the tag, anchor and style had to be
        // copied before this loop.
        while (true) {
          if (!next(ev)) return false;
          if (ev.e.type == YAML_SEQUENCE_END_EVENT || ev.e.type == YAML_MAPPING_END_EVENT) break;
          if (seq) {
            out.items.emplace_back();
            // The reference to the last item stays valid through the recursion, since the child
            // only grows its own lists and not this one.
            if (!node(ev, out.items.back(), depth + 1)) return false;
          } else {
            out.entries.emplace_back();
            if (!node(ev, out.entries.back().key, depth + 1)) return false;
            if (!next(ev)) return false;
            if (!node(ev, out.entries.back().value, depth + 1)) return false;
          }
        }
        // Merging runs before remember, so an alias to this mapping receives the merged entries.
        if (!seq && limits_.merge_keys && !merge_keys(out)) return false;
        return remember(ev.e, out);
      }
      default:
        return fail(e, "unexpected event in YAML document");
    }
  }

  // Keeps a copy for later aliases; the copy counts against the limits like the nodes it holds.
  bool remember(const yaml_event_t& e, const YamlNode& n) {
    if (n.anchor.empty()) return true;
    Anchored a{n, size_of(n), bytes_of(n), depth_of(n)};
    if (!count(e, a.size, a.bytes, true)) return false;
    // Reusing an anchor name replaces the earlier node for the aliases that follow; earlier
    // aliases already hold their copies.
    anchors_[n.anchor] = std::move(a);
    return true;
  }

  // The decoded bytes of a binary scalar, one integer node per byte.
  bool binary_bytes(const yaml_event_t& e, YamlNode& out) {
    std::string packed;
    for (char c : out.text)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') packed += c;
    auto bytes = base64::decode_lenient(packed);
    if (!bytes) return fail(e, "invalid base64 in a binary scalar");
    // Charges one node and three bytes of text for each decoded byte, since its decimal form has
    // at most three digits (255).
    if (!count(e, bytes->size(), bytes->size() * 3)) return false;
    out.kind = YamlNode::Kind::Sequence;
    out.flow = true;
    out.style = ScalarStyle::Plain;
    out.text.clear();
    out.items.reserve(bytes->size());
    for (unsigned char b : *bytes) {
      YamlNode item;
      item.text = std::to_string(static_cast<unsigned>(b));
      // The generated items have no place of their own in the text, so errors about them point at
      // the scalar.
      item.line = out.line;
      item.column = out.column;
      out.items.push_back(std::move(item));
    }
    return true;
  }

  // A quoted `"<<"` is an ordinary key.
  static bool is_merge_key(const YamlNode& key) {
    return key.is_scalar() && key.style == ScalarStyle::Plain && key.text == "<<" &&
           (key.tag.empty() || key.tag == "tag:yaml.org,2002:merge");
  }

  // Lays the entries of "<<" values into the mapping; keys it names itself, or that an earlier
  // merged mapping gave, are not taken again.
  bool merge_keys(YamlNode& map) {
    bool any = false;
    std::set<std::string> named;
    // Collects the mapping's own keys first, so they win wherever they stand: `{<<: {a: 1, b: 2},
    // a: 3}` becomes b: 2, a: 3.
    for (const auto& entry : map.entries) {
      if (is_merge_key(entry.key)) any = true;
      else if (entry.key.is_scalar()) named.insert(entry.key.text);
    }
    if (!any) return true;
    std::vector<YamlEntry> merged;
    merged.reserve(map.entries.size());
    for (auto& entry : map.entries) {
      if (!is_merge_key(entry.key)) {
        merged.push_back(std::move(entry));
        continue;
      }
      std::vector<YamlNode*> sources;
      if (entry.value.is_mapping()) sources.push_back(&entry.value);
      else if (entry.value.is_sequence() && entry.value.tag.empty()) {
        for (auto& item : entry.value.items) {
          if (!item.is_mapping()) {
            err_ = yaml_error_at(item, "expected a mapping for merging");
            return false;
          }
          sources.push_back(&item);
        }
      } else {
        err_ = yaml_error_at(entry.value, "expected a mapping or list of mappings for merging");
        return false;
      }
      for (YamlNode* source : sources) {
        for (auto& inner : source->entries) {
          // The insert both tests and records the name, so the first source in a list wins. Keys
          // that are not scalars are not compared and pass through.
          if (inner.key.is_scalar() && !named.insert(inner.key.text).second) continue;
          // Moving is fine here: the sources are this mapping's own copies, even when they came
          // from an alias, and the `<<` entry is dropped afterwards.
          merged.push_back(std::move(inner));
        }
      }
    }
    map.entries = std::move(merged);
    return true;
  }

  // Keeps the measurements beside the node so that each alias can be checked against the limits
  // without walking the tree again.
  struct Anchored {
    YamlNode node;
    std::uint64_t size;
    std::uint64_t bytes;
    std::uint32_t depth;
  };

  ParserGuard g_;
  const YamlLimits& limits_;
  // Set whenever next, node, count or a helper returns false; run() dereferences it on that
  // promise.
  std::optional<YamlError> err_;
  std::map<std::string, Anchored> anchors_;
  std::uint64_t nodes_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t written_nodes_ = 0;  // without what aliases and anchors repeat
  std::uint64_t written_bytes_ = 0;
};

}  // namespace

YamlResult<YamlNode> parse_yaml(std::string_view text, const YamlLimits& limits) {
  Builder b(text, limits);
  return b.run();
}

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

bool yaml_needs_quotes(std::string_view s) {
  // Asks how the text would resolve if written bare: "12", "null" and the empty string all come
  // back as something other than a string.
  YamlNode n;
  n.text = std::string(s);
  if (yaml_resolve(n).kind != YamlScalarValue::Kind::String) return true;
  // Keep words that YAML 1.1 readers take as booleans unambiguous too.
  static constexpr std::string_view kOld[] = {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                                              "on", "On", "ON", "off", "Off", "OFF"};
  for (auto w : kOld)
    if (s == w) return true;
  return false;
}

std::string yaml_float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string t(buf, r.ptr);
  // Without this, 3 would be written as `3` and read back as an integer; `1e+30` already shows
  // that it is a float.
  if (t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

struct YamlWriter::Impl {
  yaml_emitter_t em;
  bool ok = false;
  std::string out;
  // Keeps the first failure. From then on emit() returns it and passes nothing more to the
  // emitter, so a caller may check only the result of finish().
  std::optional<YamlError> failure;
  bool started = false;

  static int write_handler(void* data, unsigned char* buffer, size_t size) {
    static_cast<Impl*>(data)->out.append(reinterpret_cast<const char*>(buffer), size);
    // A result of 1 tells libyaml that the write succeeded.
    return 1;
  }

  YamlStatus emit(yaml_event_t& ev) {
    if (failure) return *failure;
    if (!yaml_emitter_emit(&em, &ev)) {
      failure = yaml_error(em.problem ? em.problem : "cannot write YAML");
      return *failure;
    }
    return {};
  }

  YamlStatus start() {
    if (started) return {};
    // Set before anything is emitted, so a failed start is not tried again; the stored failure
    // stops the calls that follow.
    started = true;
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    YamlStatus st = emit(ev);
    if (!st.ok()) return st;
    // The final 1 makes the document start implicit, so no `---` is asked for.
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    return emit(ev);
  }
};

YamlWriter::YamlWriter() : impl_(new Impl) {
  impl_->ok = yaml_emitter_initialize(&impl_->em) != 0;
  if (impl_->ok) {
    // The emitter keeps this pointer for its whole life, so Impl lives on the heap at a fixed
    // address.
    yaml_emitter_set_output(&impl_->em, &Impl::write_handler, impl_);
    yaml_emitter_set_indent(&impl_->em, 2);
    // A width of -1 turns off line folding, and the unicode flag below lets non-ASCII text through
    // unescaped.
    yaml_emitter_set_width(&impl_->em, -1);
    yaml_emitter_set_unicode(&impl_->em, 1);
  } else {
    impl_->failure = yaml_error("cannot start the YAML writer");
  }
}

YamlWriter::~YamlWriter() {
  // The emitter goes before the Impl that contains it, and only if it was initialised.
  if (impl_->ok) yaml_emitter_delete(&impl_->em);
  delete impl_;
}

// Opens a block mapping; the caller then gives keys and values in turn and closes it with
// end_mapping. The start of the stream is sent first if this is the first call.
YamlStatus YamlWriter::begin_mapping() {
  YamlStatus st = impl_->start();
  if (!st.ok()) return st;
  yaml_event_t ev;
  yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
  return impl_->emit(ev);
}
YamlStatus YamlWriter::end_mapping() {
  yaml_event_t ev;
  yaml_mapping_end_event_initialize(&ev);
  return impl_->emit(ev);
}
YamlStatus YamlWriter::begin_sequence() {
  YamlStatus st = impl_->start();
  if (!st.ok()) return st;
  yaml_event_t ev;
  yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
  return impl_->emit(ev);
}
YamlStatus YamlWriter::end_sequence() {
  yaml_event_t ev;
  yaml_sequence_end_event_initialize(&ev);
  return impl_->emit(ev);
}

YamlStatus YamlWriter::scalar(std::string_view s, bool quote) {
  YamlStatus st = impl_->start();
  if (!st.ok()) return st;
  yaml_event_t ev;
  // libyaml wants a pointer to non-const bytes and makes its own copy for the event, so this one
  // may end with the function.
  std::string copy(s);
  yaml_scalar_event_initialize(&ev, nullptr, nullptr, reinterpret_cast<yaml_char_t*>(copy.data()),
                               static_cast<int>(copy.size()), 1, 1,
                               quote ? YAML_SINGLE_QUOTED_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE);
  return impl_->emit(ev);
}

// Quotes text that would read back as another kind, so "12" stays a string. plain() skips that
// test and suits words whose bare form is meant.
YamlStatus YamlWriter::string(std::string_view s) { return scalar(s, yaml_needs_quotes(s)); }
YamlStatus YamlWriter::plain(std::string_view word) { return scalar(word, false); }
YamlStatus YamlWriter::null() { return scalar("null", false); }
YamlStatus YamlWriter::boolean(bool b) { return scalar(b ? "true" : "false", false); }
YamlStatus YamlWriter::number(double d) { return scalar(yaml_float_text(d), false); }
YamlStatus YamlWriter::number(std::uint64_t n) { return scalar(std::to_string(n), false); }

// Closes the document and the stream, so it has to be the last call, made once each mapping and
// sequence has been ended.
YamlResult<std::string> YamlWriter::finish() {
  YamlStatus st = impl_->start();
  if (!st.ok()) return std::move(st).error();
  yaml_event_t ev;
  yaml_document_end_event_initialize(&ev, 1);
  st = impl_->emit(ev);
  if (!st.ok()) return std::move(st).error();
  yaml_stream_end_event_initialize(&ev);
  st = impl_->emit(ev);
  if (!st.ok()) return std::move(st).error();
  // The emitter buffers its output; the flush makes sure the last bytes have reached `out` before
  // it is returned.
  yaml_emitter_flush(&impl_->em);
  return impl_->out;
}

}  // namespace korvel::records
