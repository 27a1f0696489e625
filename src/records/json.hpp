#pragma once
// JSON for records, journal lines and answers: a generic value, a fast reader with positions,
// a writer with compact and pretty forms, and the reader's error value.
//
// Quick use:
//   auto v = records::parse_json(text);            // JsonResult<Value>
//   if (!v) return records::json_error_text(v.error());   // korvel::Error (invalid input)
//   const Value* tok = v->find("token");            // object member lookup (nullptr if absent)
//   std::string line = records::to_compact(*v);     // no white space at all
//   std::string file = records::to_pretty(*v);      // two-space indent, "key": value, {} [] inline
//
//   JsonWriter w(JsonWriter::Style::Compact);       // streaming writer (commas/indent are automatic)
//   w.begin_object(); w.key("a"); w.string("x"); w.end_object();
//   std::string out = std::move(w).take();
//
// Typed records: see records/bind.hpp (one field table per record).
// Error texts: JsonError{message, line, column}; display() gives "{message} at line L column C".

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"

namespace korvel::records {

using u128 = unsigned __int128;

// ---------------------------------------------------------------------------------------------
// Error value
// ---------------------------------------------------------------------------------------------

// A message and an optional position (line from 1; 0 = no position; column in bytes).
struct JsonError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  bool has_position() const { return line != 0; }
  // "{message}" or "{message} at line {line} column {column}".
  std::string display() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Makes an error from a message text, splitting a trailing " at line L column C" back off
// into the position (so wrapping an error's display never doubles the suffix).
JsonError json_error_from_str(std::string_view message);
JsonError json_error_from_string(std::string message);
// Format-free variant of the custom constructor; callers format with fmt::format first.
inline JsonError json_error_custom(std::string_view message) { return json_error_from_str(message); }
JsonError json_error_value_missing();
JsonError json_error_display(JsonError e);

// Invalid input whose message is the reader's description (with its position suffix).
Error json_error_text(const JsonError& e);
// Invalid input "cannot {operation} {path}: {reason}".
Error json_failure(std::string_view operation, std::string_view path, const JsonError& e);

// A value, or success, or an error of a reader (JSON, YAML or TOML).
using korvel::Outcome;
using korvel::StatusOf;

template <class T>
using JsonResult = Outcome<T, JsonError>;
using JsonStatus = StatusOf<JsonError>;

#define KORVEL_JTRY(expr)                                          \
  do {                                                             \
    auto&& korvel_jtry_r_ = (expr);                                \
    if (!korvel_jtry_r_.ok()) return std::move(korvel_jtry_r_).error(); \
  } while (0)

// ---------------------------------------------------------------------------------------------
// Generic value
// ---------------------------------------------------------------------------------------------

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// A value kept as the JSON text it was read from: checked as any JSON is, but not built, since
// nothing here reads it; a writer writes it back in the writer's own form. The text is a part of
// the document it was read from, which every copy shares.
struct RawJson {
  std::shared_ptr<const std::string> document;  // none when the parse kept no text (keep_skimmed)
  std::size_t offset = 0, size = 0;
  char first = 0;  // the text's first byte, which tells an object, an array, a string...
  std::string_view text() const { return document ? std::string_view(*document).substr(offset, size) : std::string_view(); }
  friend bool operator==(const RawJson& a, const RawJson& b) { return a.text() == b.text(); }
};

// null, boolean, integer (negative: Int; zero or more: UInt, up to 128 bits), float, string,
// array, object, and raw text (a value a parse skimmed, ParseOptions::shape). Objects keep member
// order; a parse may keep repeated keys (ParseOptions).
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object, Raw };

  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(long i);
  Value(long long i);
  Value(unsigned i);
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(u128 i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  Value(RawJson r);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value array();
  static Value object();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }    // negative integer
  bool is_uint() const { return kind() == Kind::UInt; }  // integer >= 0
  bool is_integer() const { return is_int() || is_uint(); }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_raw() const { return kind() == Kind::Raw; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  u128 as_uint() const { return std::get<u128>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  const RawJson& as_raw() const { return std::get<RawJson>(v_); }

  // Object member lookup: the first member with this key, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets a member: an existing key keeps its position and takes the new value; a new key is
  // appended. Turns a null into an empty object first.
  Value& set(std::string_view key, Value v);
  // Appends a member without looking for an existing one (repeated keys allowed).
  void push_member(std::string key, Value v);
  // Appends an array element (turns a null into an empty array first).
  void push(Value v);
  // Removes and returns the member (nullopt when absent).
  std::optional<Value> take(std::string_view key);

  // Byte offset just past this value in the text it was parsed from (0 when built in memory).
  std::uint32_t end_offset() const { return end_; }
  void set_end_offset(std::uint32_t off) { end_ = off; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  void set_signed(long long i);
  std::variant<std::monostate, bool, std::int64_t, u128, double, std::string, Array, Object, RawJson> v_;
  std::uint32_t end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  std::uint32_t key_end = 0;  // byte offset just past the key's closing quote (parsed text)
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline void Value::set_signed(long long i) {
  if (i < 0) v_ = static_cast<std::int64_t>(i);
  else v_ = static_cast<u128>(i);
}
inline Value::Value(int i) { set_signed(i); }
inline Value::Value(long i) { set_signed(i); }
inline Value::Value(long long i) { set_signed(i); }
inline Value::Value(unsigned i) : v_(u128(i)) {}
inline Value::Value(unsigned long i) : v_(u128(i)) {}
inline Value::Value(unsigned long long i) : v_(u128(i)) {}
inline Value::Value(u128 i) : v_(i) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value::Value(RawJson r) : v_(std::move(r)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

// Which members of an object a parse builds: every other member is skimmed, checked as any JSON
// text is (with the same refusals at the same places) and kept as its text, a raw value. A
// document read only for some of its members is then read in one pass without building the rest.
struct Shape {
  struct Built {
    std::string_view key;
    const Shape* shape;  // of the member's value when it is an object; nullptr: built whole
  };
  std::vector<Built> built;
  // Every member of the object is built, each with this shape (an object of records by name).
  const Shape* each = nullptr;
};

struct ParseOptions {
  // Keep a repeated key twice (buffered values); otherwise the last value replaces the
  // first at the first position.
  bool keep_duplicates = false;
  // Nesting deeper than this fails with "recursion limit exceeded".
  std::uint32_t max_depth = 128;
  // The shape of the document when it is an object; nullptr builds all of it.
  const Shape* shape = nullptr;
  // Whether a skimmed value keeps its text; without it, only that it was JSON, and its first byte.
  bool keep_skimmed = true;
};

// Parses one JSON document (white space around it allowed; anything after it fails with
// "trailing characters"). Syntax errors carry their position.
JsonResult<Value> parse_json(std::string_view text, const ParseOptions& opts = {});
// The same, for a document whose skimmed members (ParseOptions::shape) share its text.
JsonResult<Value> parse_json(std::shared_ptr<const std::string> text, const ParseOptions& opts);

// Line and column (bytes consumed on the line) of a byte offset in a text.
std::pair<std::uint64_t, std::uint64_t> position_of(std::string_view text, std::size_t offset);

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

// Streaming writer. Commas, colons and (pretty) line breaks and indentation are automatic:
// call key() before each member value inside an object.
class JsonWriter {
 public:
  enum class Style { Compact, Pretty };
  explicit JsonWriter(Style style = Style::Compact) : pretty_(style == Style::Pretty) {}

  bool pretty() const { return pretty_; }
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void uint(u128 n);
  void integer(std::int64_t n);
  void floating(double d);  // non-finite numbers are written as null
  void value(const Value& v);
  // Writes already serialised JSON text as the next value.
  void raw(std::string_view json);

  // A path member or element: fails (and marks the writer failed) when not valid UTF-8.
  JsonStatus path_string(std::string_view path);

  // The first failure met while writing, if any.
  const std::optional<JsonError>& failure() const { return failure_; }
  void fail(JsonError e) {
    if (!failure_) failure_ = std::move(e);
  }

  const std::string& buffer() const { return out_; }
  std::string take() && { return std::move(out_); }
  // The text, or the first failure (the whole document is abandoned).
  JsonResult<std::string> finish() &&;

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  std::string out_;
  bool pretty_;
  struct Frame {
    bool any = false;
    bool object = false;
  };
  std::vector<Frame> stack_;
  bool after_key_ = false;
  std::optional<JsonError> failure_;
};

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

// Appends s as a JSON string (quotes and escapes).
void append_json_string(std::string& out, std::string_view s);
// Decimal digits of a 128-bit number.
std::string u128_to_string(u128 n);
bool valid_utf8(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Shared texts of the readers
// ---------------------------------------------------------------------------------------------

// {found}: "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe_found(const Value& v);
std::string found_float(double d);     // "floating point `1.0`"
std::string found_string(std::string_view s);  // "string \"x\""
// Float in display form: shortest digits, no exponent ("1e20" gives 100000000000000000000),
// "inf", "-inf", "NaN".
std::string float_display(double d);
// Text in double quotes, with \" \\ \t \r \n \0 and other control characters as \u{..}.
std::string debug_quote(std::string_view s);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (JSON and TOML readers).
std::string expected_names_json(const std::vector<std::string_view>& names);
// "one of a, b" (YAML reader).
std::string expected_names_yaml(const std::vector<std::string_view>& names);

// The generic refusals.
JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);
JsonError unknown_field(std::string_view key, const std::vector<std::string_view>& names);
JsonError unknown_variant(std::string_view word, const std::vector<std::string_view>& names);
JsonError invalid_type(std::string_view found, std::string_view expected);
JsonError invalid_value(std::string_view found, std::string_view expected);
JsonError invalid_length(std::size_t count, std::string_view expected);
// "struct X with n elements" ("with 1 element").
std::string with_elements(std::string_view head, std::size_t n);

}  // namespace korvel::records
