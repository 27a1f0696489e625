#pragma once
// YAML for the host's configuration files: a single-document reader (libyaml) that gives a node
// tree keeping tags, scalar styles and positions, with aliases expanded under limits; helpers for
// record readers (key matching, duplicates, missing fields, typed scalars) with the generic texts;
// and a block-style writer.
//
// Scalars follow the YAML 1.2 core schema: only true/false (any of true, True, TRUE) are
// booleans, so yes/on/off stay strings. null: an unquoted empty value, "~", or null in any letter
// case. A quoted scalar is always a text.
//
// Quick use:
//   auto doc = records::parse_yaml(text);                  // YamlResult<YamlNode>
//   if (!doc) return records::yaml_error_text(doc.error()); // korvel::Error (invalid input)
//   YamlRecordSpec spec{"struct Checks", {"wait_seconds"}, /*refuse_unknown=*/true, {}};
//   auto st = records::read_mapping(*doc, spec, [&](std::size_t field, const YamlNode& v) -> YamlStatus {
//       ... read v into the record ...
//   });
//   Errors display as "{message} at line {line}, column {column}".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "records/json.hpp"

namespace korvel::records {

struct YamlError {
  std::string message;
  std::uint64_t line = 0;  // from 1; 0 = no position
  std::uint64_t column = 0;  // from 1
  // Set when the place above was reached through an alias: where the alias stands.
  std::uint64_t alias_line = 0;
  std::uint64_t alias_column = 0;
  bool has_position() const { return line != 0; }
  // "{message}" or "{message} at line {line}, column {column}" (then ", reached through the
  // alias at line {alias_line}, column {alias_column}" when set).
  std::string display() const;
  friend bool operator==(const YamlError&, const YamlError&) = default;
};

Error yaml_error_text(const YamlError& e);

template <class T>
using YamlResult = Outcome<T, YamlError>;
using YamlStatus = StatusOf<YamlError>;

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct YamlEntry;

inline constexpr std::string_view kYamlBinaryTag = "tag:yaml.org,2002:binary";

struct YamlNode {
  enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;  // scalars
  bool flow = false;                       // sequences and mappings
  std::string tag;                         // as written resolved by the parser ("!private", "tag:yaml.org,2002:binary"); empty when none
  std::string anchor;
  std::string text;                        // scalars
  std::vector<YamlNode> items;             // sequences
  std::vector<YamlEntry> entries;          // mappings, in document order, repeated keys kept
  std::uint64_t line = 0;                  // from 1
  std::uint64_t column = 0;                // from 1
  // A node read through an alias stands where the alias is (line, column); this is where the
  // anchored node itself is written. 0 for other nodes.
  std::uint64_t anchor_line = 0;
  std::uint64_t anchor_column = 0;

  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  // An unquoted empty value, "~" or null in any letter case, or the null tag.
  bool is_null() const;
  bool plain() const { return is_scalar() && style == ScalarStyle::Plain; }
  // The local tag's name without "!" ("!private" gives "private"), or empty.
  std::string_view local_tag() const;
  // The first value under a key (nullptr when absent or not a mapping).
  const YamlNode* find(std::string_view key) const;
};

struct YamlEntry {
  YamlNode key;
  YamlNode value;
};

struct YamlLimits {
  std::uint32_t max_depth = 128;
  // Nodes in the document after aliases are expanded (the copies kept for anchors count too).
  std::uint64_t max_nodes = 200000;
  // Bytes of scalar text after aliases are expanded, counted the same way.
  std::uint64_t max_bytes = 16u << 20;
  // Whether "<<" merges mappings (below). Off: "<<" is a key like any other, as the rules file
  // and the release configuration read it.
  bool merge_keys = false;
};

// Reads a single document. An empty text gives a null scalar. More than one document,
// nesting past the depth limit and alias expansion past the size limits ("repetition limit
// exceeded") are refused.
//
// Merge keys, when the limits turn them on: a plain "<<" key whose value is a mapping or a sequence of mappings (aliases
// mostly) lays their entries into the mapping that holds it, in its place; a key the mapping
// names itself wins, and among several merged mappings the earlier one wins.
//
// A scalar tagged !!binary is read as its base64 bytes (blanks and line breaks skipped), given
// as a flow sequence tagged binary with one unsigned integer per byte; text that is not base64
// is refused with "invalid base64 in a binary scalar".
YamlResult<YamlNode> parse_yaml(std::string_view text, const YamlLimits& limits = {});

// The error at a node's position.
YamlError yaml_error_at(const YamlNode& node, std::string message);
YamlError yaml_error(std::string message);
// Puts e at the node unless it has a position already.
YamlError yaml_place(const YamlNode& node, YamlError e);

// {found} of a node: "unit value", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string yaml_found(const YamlNode& node);

// Typed scalar readers (the YAML reader's own rules); errors carry the node's position.
YamlResult<std::string> yaml_read_string(const YamlNode& n);  // any non-null scalar
YamlResult<bool> yaml_read_bool(const YamlNode& n);
YamlResult<std::uint32_t> yaml_read_u32(const YamlNode& n);
YamlResult<std::uint64_t> yaml_read_u64(const YamlNode& n);
YamlResult<std::int64_t> yaml_read_i64(const YamlNode& n);
YamlResult<double> yaml_read_f64(const YamlNode& n);
YamlResult<std::vector<std::string>> yaml_read_string_list(const YamlNode& n);

// An unsigned integer read from a scalar's text as the configuration files spell one, quoted or
// not: blanks around it ignored, an optional "+", decimal digits (no leading "0" on more than one
// digit) or digits after "0x", "0o" or "0b" (either case), a single "_" between two digits; at
// most `max`. Anything else gives nothing.
std::optional<std::uint64_t> yaml_unsigned_text(std::string_view text, std::uint64_t max);

// How a plain scalar resolves.
struct YamlScalarValue {
  enum class Kind { Null, Bool, Int, Float, String } kind = Kind::String;
  bool b = false;
  std::int64_t i = 0;      // Int (fits i64) ...
  u128 u = 0;              // ... or as unsigned when non-negative
  bool negative = false;
  bool int_overflow = false;  // integer syntax beyond 128 bits
  double f = 0;
};
YamlScalarValue yaml_resolve(const YamlNode& n);

// Record reading: walks the keys of a mapping in document order.
struct YamlRecordSpec {
  std::string description;               // "struct Checks", used when the node is no mapping
  std::vector<std::string_view> names;   // declaration order
  bool refuse_unknown = false;           // else other keys are skipped whole
  std::vector<std::string_view> required;  // checked in declaration order after the walk
};
// Calls on_field(index, value) once per known key (a repeated key fails with "duplicate field").
// Absent required keys fail with "missing field `k`" at the mapping.
YamlStatus read_mapping(const YamlNode& node, const YamlRecordSpec& spec,
                        const std::function<YamlStatus(std::size_t, const YamlNode&)>& on_field);

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

// Block-style YAML with two-space indentation; strings are quoted only where a plain scalar
// would read as something else.
class YamlWriter {
 public:
  YamlWriter();
  ~YamlWriter();
  YamlWriter(const YamlWriter&) = delete;
  YamlWriter& operator=(const YamlWriter&) = delete;

  YamlStatus begin_mapping();
  YamlStatus end_mapping();
  YamlStatus begin_sequence();
  YamlStatus end_sequence();
  YamlStatus string(std::string_view s);
  YamlStatus plain(std::string_view word);  // a word written as is (enumeration words, numbers)
  YamlStatus null();
  YamlStatus boolean(bool b);
  YamlStatus number(double d);
  YamlStatus number(std::uint64_t n);
  // Ends the document and gives the text.
  YamlResult<std::string> finish();

 private:
  YamlStatus scalar(std::string_view s, bool quote);
  struct Impl;
  Impl* impl_;
};

// True when a plain scalar with this text would not read back as the same string.
bool yaml_needs_quotes(std::string_view s);
// Shortest spelling of a float that reads back as a float (".inf", "-.inf", ".nan", "600.0").
std::string yaml_float_text(double d);

}  // namespace korvel::records
