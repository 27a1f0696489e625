#pragma once
// Typed JSON binding: one field table per record gives reading (with the generic refusal texts
// and positions) and writing (members in declaration order).
//
// Declaring a record:
//
//   struct Checkout { std::filesystem::path path; std::string identity; std::optional<std::string> alias; };
//   template <> struct korvel::records::JsonCodec<Checkout> : korvel::records::RecordCodec<Checkout> {
//     static constexpr std::string_view type_name = "Checkout";        // "struct Checkout"
//     static constexpr bool deny_unknown = false;                     // true: "unknown field ..."
//     static const auto& fields() {
//       static const auto f = records::fields(
//           records::field("path", &Checkout::path),                   // required
//           records::field("identity", &Checkout::identity),
//           records::field("alias", &Checkout::alias).omit_if_absent());  // optional: absent/null -> nullopt
//       return f;
//     }
//   };
//
// Field options: .defaulted() (absent -> the member's current/default value, not required),
// .default_value(v), .omit_if_absent() (std::optional: leave the member out instead of null),
// .read_with(fn) / .write_with(fn) for a member with its own reading or writing rule:
//   read fn:  JsonResult<M>(const Value&, const ReadCtx&)
//   write fn: void(JsonWriter&, const M&)   (use w.fail(...) for a writer failure)
//
// Using it:
//   JsonResult<Checkout> c = records::from_json_text<Checkout>(text);  // errors carry " at line L column C"
//   JsonResult<Checkout> d = records::from_json_value<Checkout>(value); // errors carry no position
//   JsonResult<std::string> s = records::to_json(c, JsonWriter::Style::Pretty);
//
// A value type of its own (an enumeration word, a wrapper) specialises JsonCodec<T> with
//   static JsonResult<T> read(const Value&, const ReadCtx&);
//   static void write(JsonWriter&, const T&);
//   static std::string expecting();   // "a string", "struct X", ...
// For word enumerations use KORVEL_JSON_WORDS (below).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "records/json.hpp"

namespace korvel::records {

// Where a conversion reads from: text (errors get the position reached) or a parsed value.
class ReadCtx {
 public:
  ReadCtx() = default;
  explicit ReadCtx(std::string_view text) : text_(text), has_text_(true) {}
  bool from_text() const { return has_text_; }
  // Gives e the position just past v when reading text and e has none yet.
  JsonError at(const Value& v, JsonError e) const { return at_offset(v.end_offset(), std::move(e)); }
  JsonError at_offset(std::uint32_t offset, JsonError e) const {
    if (!has_text_ || e.has_position()) return e;
    auto [line, col] = position_of(text_, offset);
    e.line = line;
    e.column = col;
    return e;
  }

 private:
  std::string_view text_;
  bool has_text_ = false;
};

template <class T, class = void>
struct JsonCodec;  // specialise per type

// ---------------------------------------------------------------------------------------------
// Built-in value codecs
// ---------------------------------------------------------------------------------------------

template <>
struct JsonCodec<std::string> {
  static std::string expecting() { return "a string"; }
  static JsonResult<std::string> read(const Value& v, const ReadCtx& ctx) {
    if (!v.is_string()) return ctx.at(v, invalid_type(describe_found(v), expecting()));
    return v.as_string();
  }
  static void write(JsonWriter& w, const std::string& s) { w.string(s); }
};

template <>
struct JsonCodec<bool> {
  static std::string expecting() { return "a boolean"; }
  static JsonResult<bool> read(const Value& v, const ReadCtx& ctx) {
    if (!v.is_bool()) return ctx.at(v, invalid_type(describe_found(v), expecting()));
    return v.as_bool();
  }
  static void write(JsonWriter& w, bool b) { w.boolean(b); }
};

namespace detail {
template <class I>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, u128>) return "u128";
  else return "integer";
}
}  // namespace detail

template <class I>
struct JsonCodec<I, std::enable_if_t<(std::is_integral_v<I> && !std::is_same_v<I, bool>) || std::is_same_v<I, u128>>> {
  static std::string expecting() { return detail::int_name<I>(); }
  static JsonResult<I> read(const Value& v, const ReadCtx& ctx) {
    if (v.is_uint()) {
      u128 n = v.as_uint();
      if (n > static_cast<u128>(std::numeric_limits<I>::max()))
        return ctx.at(v, invalid_value(describe_found(v), expecting()));
      return static_cast<I>(n);
    }
    if (v.is_int()) {
      std::int64_t n = v.as_int();
      if constexpr (std::is_signed_v<I>) {
        if (n >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(n);
      }
      return ctx.at(v, invalid_value(describe_found(v), expecting()));
    }
    return ctx.at(v, invalid_type(describe_found(v), expecting()));
  }
  static void write(JsonWriter& w, I n) {
    if constexpr (std::is_same_v<I, u128> || std::is_unsigned_v<I>) w.uint(static_cast<u128>(n));
    else w.integer(static_cast<std::int64_t>(n));
  }
};

template <>
struct JsonCodec<double> {
  static std::string expecting() { return "f64"; }
  static JsonResult<double> read(const Value& v, const ReadCtx& ctx) {
    if (v.is_float()) return v.as_float();
    if (v.is_uint()) return static_cast<double>(v.as_uint());
    if (v.is_int()) return static_cast<double>(v.as_int());
    return ctx.at(v, invalid_type(describe_found(v), expecting()));
  }
  static void write(JsonWriter& w, double d) { w.floating(d); }
};

// Paths are written only when valid UTF-8 ("path contains invalid UTF-8 characters").
template <>
struct JsonCodec<std::filesystem::path> {
  static std::string expecting() { return "path string"; }
  static JsonResult<std::filesystem::path> read(const Value& v, const ReadCtx& ctx) {
    if (!v.is_string()) return ctx.at(v, invalid_type(describe_found(v), expecting()));
    return std::filesystem::path(v.as_string());
  }
  static void write(JsonWriter& w, const std::filesystem::path& p) { (void)w.path_string(p.native()); }
};

// Any JSON value held as parsed.
template <>
struct JsonCodec<Value> {
  static std::string expecting() { return "any valid JSON value"; }
  static JsonResult<Value> read(const Value& v, const ReadCtx&) { return v; }
  static void write(JsonWriter& w, const Value& v) { w.value(v); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static std::string expecting() { return "option"; }
  static JsonResult<std::optional<T>> read(const Value& v, const ReadCtx& ctx) {
    if (v.is_null()) return std::optional<T>();
    auto r = JsonCodec<T>::read(v, ctx);
    if (!r) return std::move(r).error();
    return std::optional<T>(std::move(r).value());
  }
  static void write(JsonWriter& w, const std::optional<T>& o) {
    if (o) JsonCodec<T>::write(w, *o);
    else w.null();
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static JsonResult<std::vector<T>> read(const Value& v, const ReadCtx& ctx) {
    if (!v.is_array()) return ctx.at(v, invalid_type(describe_found(v), expecting()));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      auto r = JsonCodec<T>::read(e, ctx);
      if (!r) return std::move(r).error();
      out.push_back(std::move(r).value());
    }
    return out;
  }
  static void write(JsonWriter& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& e : list) JsonCodec<T>::write(w, e);
    w.end_array();
  }
};

// Maps from text keys; written in ascending byte order of the keys.
template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static std::string expecting() { return "a map"; }
  static JsonResult<std::map<std::string, T>> read(const Value& v, const ReadCtx& ctx) {
    if (!v.is_object()) return ctx.at(v, invalid_type(describe_found(v), expecting()));
    std::map<std::string, T> out;
    for (const Member& m : v.as_object()) {
      auto r = JsonCodec<T>::read(m.value, ctx);
      if (!r) return std::move(r).error();
      out.insert_or_assign(m.key, std::move(r).value());
    }
    return out;
  }
  static void write(JsonWriter& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, e] : m) {
      w.key(k);
      JsonCodec<T>::write(w, e);
    }
    w.end_object();
  }
};

// An enumeration written as one word, its values 0..N-1 in declaration order:
//   KORVEL_JSON_WORDS(HolderKind, "checkout", "slot", "run-clone", "origin");   (at namespace scope
//   outside any namespace). JsonCodec<HolderKind>::word(k) gives the word.
template <class E>
JsonResult<E> read_word(const Value& v, const ReadCtx& ctx, std::span<const std::string_view> words) {
  if (!v.is_string()) return ctx.at(v, invalid_type(describe_found(v), "variant identifier"));
  for (std::size_t k = 0; k < words.size(); ++k)
    if (v.as_string() == words[k]) return static_cast<E>(k);
  std::vector<std::string_view> names(words.begin(), words.end());
  return ctx.at(v, unknown_variant(v.as_string(), names));
}

#define KORVEL_JSON_WORDS(Enum, ...)                                                            \
  template <>                                                                                  \
  struct korvel::records::JsonCodec<Enum> {                                                    \
    static constexpr std::string_view words_[] = {__VA_ARGS__};                                \
    static std::string expecting() { return "variant identifier"; }                           \
    static std::string_view word(Enum e) { return words_[static_cast<std::size_t>(e)]; }      \
    static korvel::records::JsonResult<Enum> read(const korvel::records::Value& v,            \
                                                  const korvel::records::ReadCtx& ctx) {      \
      return korvel::records::read_word<Enum>(v, ctx, std::span<const std::string_view>(words_)); \
    }                                                                                          \
    static void write(korvel::records::JsonWriter& w, Enum e) { w.string(word(e)); }          \
  }

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

// "{n} elements in sequence" / "1 element in sequence".
inline std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

template <class T, class M>
struct Field {
  using Record = T;
  using MemberType = M;
  std::string_view name;
  M T::*ptr = nullptr;
  bool required = true;
  bool omit_absent = false;
  std::optional<M> default_v;
  std::function<JsonResult<M>(const Value&, const ReadCtx&)> reader;
  std::function<void(JsonWriter&, const M&)> writer;

  Field defaulted() const {
    Field f = *this;
    f.required = false;
    return f;
  }
  Field default_value(M v) const {
    Field f = *this;
    f.required = false;
    f.default_v = std::move(v);
    return f;
  }
  Field omit_if_absent() const {
    Field f = *this;
    f.omit_absent = true;
    return f;
  }
  Field read_with(std::function<JsonResult<M>(const Value&, const ReadCtx&)> fn) const {
    Field f = *this;
    f.reader = std::move(fn);
    return f;
  }
  Field write_with(std::function<void(JsonWriter&, const M&)> fn) const {
    Field f = *this;
    f.writer = std::move(fn);
    return f;
  }
};

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class T, class M>
Field<T, M> field(std::string_view name, M T::*ptr) {
  Field<T, M> f;
  f.name = name;
  f.ptr = ptr;
  f.required = !is_optional<M>::value;
  return f;
}

template <class... F>
std::tuple<F...> fields(F... f) {
  return std::tuple<F...>(std::move(f)...);
}

namespace detail {

template <class F>
JsonResult<typename F::MemberType> read_member(const F& f, const Value& v, const ReadCtx& ctx) {
  if (f.reader) return f.reader(v, ctx);
  return JsonCodec<typename F::MemberType>::read(v, ctx);
}

template <class F>
void write_member(const F& f, JsonWriter& w, const typename F::MemberType& m) {
  if (f.writer) f.writer(w, m);
  else JsonCodec<typename F::MemberType>::write(w, m);
}

template <class F>
bool absent(const F& f, const typename F::Record& r) {
  if constexpr (is_optional<typename F::MemberType>::value) return f.omit_absent && !(r.*(f.ptr)).has_value();
  else return false;
}

}  // namespace detail

// Base of a record's codec. Derived: type_name, fields(), optionally deny_unknown.
template <class T>
struct RecordCodec {
  static constexpr bool deny_unknown = false;

  template <class Self = JsonCodec<T>>
  static std::string expecting() {
    return "struct " + std::string(Self::type_name);
  }

  template <class Self = JsonCodec<T>>
  static std::vector<std::string_view> names() {
    std::vector<std::string_view> out;
    std::apply([&](const auto&... f) { (out.push_back(f.name), ...); }, Self::fields());
    return out;
  }

  template <class Self = JsonCodec<T>>
  static JsonResult<T> read(const Value& v, const ReadCtx& ctx) {
    const auto& fs = Self::fields();
    constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fs)>>;
    T out{};
    if (v.is_object()) {
      std::array<bool, n> seen{};
      std::optional<JsonError> err;
      for (const Member& m : v.as_object()) {
        bool matched = false;
        std::size_t idx = 0;
        std::apply(
            [&](const auto&... f) {
              (([&] {
                 if (matched || err) return;
                 std::size_t my = idx++;
                 if (f.name != m.key) return;
                 matched = true;
                 if (seen[my]) {
                   err = ctx.at_offset(m.key_end, duplicate_field(m.key));
                   return;
                 }
                 seen[my] = true;
                 auto r = detail::read_member(f, m.value, ctx);
                 if (!r) err = ctx.at(m.value, std::move(r).error());
                 else out.*(f.ptr) = std::move(r).value();
               }()),
               ...);
            },
            fs);
        if (err) return std::move(*err);
        if (!matched && Self::deny_unknown)
          return ctx.at_offset(m.key_end, unknown_field(m.key, names<Self>()));
      }
      std::size_t idx = 0;
      std::apply(
          [&](const auto&... f) {
            (([&] {
               std::size_t my = idx++;
               if (err || seen[my]) return;
               if (f.required) err = ctx.at(v, missing_field(f.name));
               else if (f.default_v) out.*(f.ptr) = *f.default_v;
             }()),
             ...);
          },
          fs);
      if (err) return std::move(*err);
      return out;
    }
    if (v.is_array()) {
      const Array& a = v.as_array();
      std::optional<JsonError> err;
      std::size_t idx = 0;
      std::apply(
          [&](const auto&... f) {
            (([&] {
               std::size_t my = idx++;
               if (err) return;
               if (my >= a.size()) {
                 if (f.default_v) out.*(f.ptr) = *f.default_v;
                 else err = ctx.at(v, invalid_length(a.size(), with_elements(expecting<Self>(), n)));
                 return;
               }
               auto r = detail::read_member(f, a[my], ctx);
               if (!r) err = ctx.at(a[my], std::move(r).error());
               else out.*(f.ptr) = std::move(r).value();
             }()),
             ...);
          },
          fs);
      if (err) return std::move(*err);
      if (a.size() > n)
        return ctx.at(v, invalid_length(a.size(), elements_in_sequence(n)));
      return out;
    }
    return ctx.at(v, invalid_type(describe_found(v), expecting<Self>()));
  }

  template <class Self = JsonCodec<T>>
  static void write(JsonWriter& w, const T& r) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (detail::absent(f, r)) return;
             w.key(f.name);
             detail::write_member(f, w, r.*(f.ptr));
           }()),
           ...);
        },
        Self::fields());
    w.end_object();
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

// Reads a T from JSON text. Repeated keys reach the record reader ("duplicate field").
template <class T>
JsonResult<T> from_json_text(std::string_view text, std::uint32_t max_depth = 128) {
  ParseOptions opts;
  opts.keep_duplicates = true;
  opts.max_depth = max_depth;
  auto v = parse_json(text, opts);
  if (!v) return std::move(v).error();
  ReadCtx ctx(text);
  return JsonCodec<T>::read(*v, ctx);
}

// Reads a T from an already parsed value; errors carry no position.
template <class T>
JsonResult<T> from_json_value(const Value& v) {
  return JsonCodec<T>::read(v, ReadCtx());
}

template <class T>
void write_json(JsonWriter& w, const T& v) {
  JsonCodec<T>::write(w, v);
}

// The whole document, or the writer's first failure (nothing of the document is kept).
template <class T>
JsonResult<std::string> to_json(const T& v, JsonWriter::Style style = JsonWriter::Style::Compact) {
  JsonWriter w(style);
  JsonCodec<T>::write(w, v);
  return std::move(w).finish();
}

// The in-memory value a T serialises to.
template <class T>
JsonResult<Value> to_value(const T& v) {
  auto text = to_json(v);
  if (!text) return std::move(text).error();
  return parse_json(*text);
}

}  // namespace korvel::records
