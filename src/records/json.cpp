/*
 * Reads JSON text into Value trees, writes trees back as compact or indented text, and words the
 * errors the codecs report. A Parser makes one pass with a single cursor: it builds values, or,
 * where a shape leaves a member out, only checks it and keeps it as a raw slice of the document.
 * JsonWriter tracks the open containers on a stack to place commas and indents, and expands a raw
 * slice by running a Parser whose walk feeds the writer. Parser methods return false once an error
 * is stored, and the callers stop there. String scanning and string writing share one fast skip
 * over bytes that need no attention.
 */
#include "records/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unordered_map>

#include "text/quote.hpp"

namespace korvel::records {

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

namespace {

// Accepts decimal digits alone: no sign, no space, not an empty text. `out` is untouched on
// failure.
bool parse_word_number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161 the digit
    // 5 gives exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

JsonError json_error_from_str(std::string_view text) {
  JsonError e;
  static constexpr std::string_view kAt = " at line ";
  static constexpr std::string_view kCol = " column ";
  // Searches from the back because the message may itself contain " at line "; only the last one
  // can be the position.
  std::size_t at = text.rfind(kAt);
  if (at != std::string_view::npos) {
    std::string_view rest = text.substr(at + kAt.size());
    std::size_t col = rest.find(kCol);
    std::uint64_t line = 0, column = 0;
    if (col != std::string_view::npos && parse_word_number(rest.substr(0, col), line) &&
        parse_word_number(rest.substr(col + kCol.size()), column)) {
      e.message = std::string(text.substr(0, at));
      e.line = line;
      e.column = line == 0 ? 0 : column;
      return e;
    }
  }
  e.message = std::string(text);
  return e;
}

JsonError json_error_from_string(std::string message) { return json_error_from_str(message); }

JsonError json_error_value_missing() { return JsonError{"value is missing", 0, 0}; }

// Renders and parses again, so a position that sat at the end of the message text moves into the
// line and column fields.
JsonError json_error_display(JsonError e) { return json_error_from_str(e.display()); }

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Error json_error_text(const JsonError& e) { return Error::InvalidInput(e.display()); }

Error json_failure(std::string_view operation, std::string_view path, const JsonError& e) {
  return Error::InvalidInput(fmt::format("cannot {} {}: {}", operation, path, e.display()));
}

// ---------------------------------------------------------------------------------------------
// Value
// ---------------------------------------------------------------------------------------------

const Value* Value::find(std::string_view key) const {
  // Asking a value that is not an object gives null rather than an error. With repeated keys,
  // which the parser keeps on request, the first one is found.
  if (!is_object()) return nullptr;
  for (const Member& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // The cast only takes back the const added for the shared lookup; this object was not const to
  // begin with.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::set(std::string_view key, Value v) {
  // A null value turns into an empty object on its first member, so a tree can be grown from a
  // default Value.
  if (is_null()) v_ = Object{};
  Object& o = as_object();
  for (Member& m : o) {
    if (m.key == key) {
      // Replacing keeps the member's place in the order, so output order is that of first
      // insertion. The returned reference lasts only until the object gains or loses a member.
      m.value = std::move(v);
      return m.value;
    }
  }
  // The 0 stands where the parser stores the offset just past the key; a member added by code has
  // no place in a document.
  o.push_back(Member{std::string(key), std::move(v), 0});
  return o.back().value;
}

// Appends without looking for the key, so the caller must know it is new or want it repeated. Use
// `set` to replace.
void Value::push_member(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  as_object().push_back(Member{std::move(key), std::move(v), 0});
}

void Value::push(Value v) {
  if (is_null()) v_ = Array{};
  as_array().push_back(std::move(v));
}

std::optional<Value> Value::take(std::string_view key) {
  if (!is_object()) return std::nullopt;
  Object& o = as_object();
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it->key == key) {
      // Moved out before the erase, which shifts the later members down and would destroy the
      // value. The remaining members keep their order.
      Value v = std::move(it->value);
      o.erase(it);
      return v;
    }
  }
  return std::nullopt;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

std::pair<std::uint64_t, std::uint64_t> position_of(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  const char* p = text.data();
  const char* end = p + offset;
  while (true) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - text.data());
  }
  return {line, offset - line_start};
}

namespace {

// Whether any of eight bytes is a quote, a backslash or a control character. A borrow can
// only flag a byte above one that is truly flagged, so "none" is exact.
bool any_special(std::uint64_t w) {
  // XOR turns a sought byte into zero, and subtracting 1 from a zero byte sets its top bit. For
  // controls 0x20 is subtracted: 0x1F borrows and is flagged, 0x20 becomes 0 and is not. Masking
  // with the inverse drops bytes of 0x80 and above, so UTF-8 text passes.
  constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  auto zero_byte = [&](std::uint64_t x) { return (x - ones) & ~x & high; };
  return (zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & high)) != 0;
}

// The first byte from `p` on that a string cannot hold as it stands (a quote, a backslash or a
// control character), or one a little before it, never after; `end` when there is none.
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  // SSE2 has no unsigned byte comparison, so "at most 0x1F" is asked as min(v, 0x1F) == v. A
  // signed comparison would take bytes from 0x80 up for control characters.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  // Stops at the start of a group that holds a special byte without locating it, and leaves a tail
  // of under eight bytes unexamined. Callers therefore test the byte at the result themselves and
  // step on if it is plain.
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (any_special(w)) break;
    p += 8;
  }
  return p;
}

// One parse over one text. `i_` is the next unread byte and moves only forward, apart from the
// rereads in walk_string and skim_value. The options are held by reference and must outlive the
// parser.
class Parser {
 public:
  // Borrows the text, so its bytes must stay in place while the parser runs.
  Parser(std::string_view text, const ParseOptions& opts)
      : s_(text.data()), n_(text.size()), opts_(opts) {}
  // Members are initialized in declaration order, and `document_` is declared last, so `text` is
  // still set when its data and size are read. Moving the pointer leaves the string's bytes where
  // they are.
  Parser(std::shared_ptr<const std::string> text, const ParseOptions& opts)
      : s_(text->data()), n_(text->size()), opts_(opts), document_(std::move(text)) {}

  JsonResult<Value> run() {
    Value v;
    skip_ws();
    // Only the outermost value gets the caller's shape; parse_object hands the parts of it further
    // down.
    if (!parse_value(v, 0, opts_.shape)) return std::move(*err_);
    skip_ws();
    // A document is exactly one value, so "1 2" is refused at the 2. Whitespace on either side is
    // allowed.
    if (i_ != n_) {
      fail_here("trailing characters");
      return std::move(*err_);
    }
    return v;
  }

 private:
  // The error at the byte being looked at (column counts it); at the end, bytes on the line.
  bool fail_here(std::string_view msg) {
    std::size_t consumed = i_ < n_ ? i_ + 1 : n_;
    fail_at(msg, consumed);
    return false;
  }
  // Takes the count of bytes consumed, for errors found only after a whole escape or number has
  // been read, when `i_` already stands past it.
  bool fail_at(std::string_view msg, std::size_t consumed) {
    auto [line, col] = position_of(std::string_view(s_, n_), consumed);
    err_ = JsonError{std::string(msg), line, col};
    return false;
  }
  bool fail_eof(std::string_view msg) {
    // Moves the cursor to the end so that fail_here counts the whole text and does not add one for
    // a byte that is not there.
    i_ = n_;
    return fail_here(msg);
  }

  void skip_ws() {
    while (i_ < n_) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i_;
      else break;
    }
  }

  // Walks one value, handing what it meets to `sink` (a writer, or nothing when only checked):
  // the same refusals at the same places as building it, without building anything.
  template <class Sink>
  bool walk_value(Sink& sink, std::uint32_t depth) {
    if (i_ >= n_) return fail_eof("EOF while parsing a value");
    switch (s_[i_]) {
      case '{': return walk_container<Sink, true>(sink, depth);
      case '[': return walk_container<Sink, false>(sink, depth);
      case '"':
        ++i_;
        // walk_string leaves the text in the sink and `text()` uses it up. A key goes through the
        // same scan but ends in `key()`, which is how the sink tells the two apart.
        if (!walk_string(sink)) return false;
        sink.text();
        return true;
      case 't':
        if (!ident("true")) return false;
        sink.value(Value(true));
        return true;
      case 'f':
        if (!ident("false")) return false;
        sink.value(Value(false));
        return true;
      case 'n':
        if (!ident("null")) return false;
        sink.value(Value());
        return true;
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
          // The number is parsed to a Value even when only checked, because its range is part of
          // the check. A writing sink then prints the number, not its source text: 1e2 comes out
          // as 100.0.
          Value number;
          if (!parse_number(number)) return false;
          sink.value(number);
          return true;
        }
        return fail_here("expected value");
    }
  }

  template <class Sink>
  bool walk_string(Sink& sink) {
    const std::size_t start = i_;
    // The first scan checks the whole string and finds its end, so an error is reported before
    // anything reaches the sink.
    if (!scan_string<false>(nullptr)) return false;
    if constexpr (Sink::kText) {
      // A string without escapes is its own text; only one with them is unescaped.
      const std::string_view body(s_ + start, i_ - 1 - start);
      if (body.find('\\') == std::string_view::npos) {
        sink.current = body;
        return true;
      }
      // Rereads the same string into the one reused buffer. `current` then points into that buffer
      // and holds only until the next string, so the sink must use it at once.
      i_ = start;
      sink.scratch.clear();
      if (!scan_string<true>(&sink.scratch)) return false;
      sink.current = sink.scratch;
    }
    return true;
  }

  template <class Sink, bool Object>
  bool walk_container(Sink& sink, std::uint32_t depth) {
    constexpr char close = Object ? '}' : ']';
    const std::string_view eof = Object ? "EOF while parsing an object" : "EOF while parsing a list";
    // Tested before the bracket is passed, so a depth error points at the bracket itself.
    if (!enter(depth)) return false;
    ++i_;
    sink.begin(Object);
    skip_ws();
    if (i_ >= n_) return fail_eof(eof);
    if (s_[i_] != close) {
      while (true) {
        if constexpr (Object) {
          if (i_ >= n_) return fail_eof(eof);
          if (s_[i_] != '"') return fail_here("key must be a string");
          ++i_;
          if (!walk_string(sink)) return false;
          sink.key();
          skip_ws();
          if (i_ >= n_) return fail_eof(eof);
          if (s_[i_] != ':') return fail_here("expected `:`");
          ++i_;
          skip_ws();
        }
        if (!walk_value(sink, depth + 1)) return false;
        skip_ws();
        if (i_ >= n_) return fail_eof(eof);
        if (s_[i_] == ',') {
          ++i_;
          skip_ws();
          // Caught here so that "[1,]" says "trailing comma"; otherwise the bracket would be read
          // as a value and give "expected value".
          if (i_ < n_ && s_[i_] == close) return fail_here("trailing comma");
          continue;
        }
        if (s_[i_] == close) break;
        return fail_here(Object ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
    ++i_;
    sink.end(Object);
    return true;
  }

  // Where the value at i_ ends, when it is plain JSON: well-formed, no deeper than the limit, no
  // control character or surrogate escape in its strings, no number near the edge of a double's
  // range. Nothing else is decided here: a value it does not vouch for gives none.
  std::optional<std::size_t> plain_extent(std::uint32_t depth) const {
    // Works on its own pointer in a const method: neither `i_` nor `err_` changes, so skim_value
    // can start over from the same byte when this gives up.
    const char* p = s_ + i_;
    const char* const end = s_ + n_;
    // Stands in for recursion, so nesting costs one bit a level rather than a stack frame. The
    // last entry says which bracket closes the current container and whether a key must come next.
    std::vector<bool> open;  // per level: an object (else an array)
    auto ws = [&] {
      while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    };
    auto digits = [&] {
      const char* from = p;
      while (p < end && *p >= '0' && *p <= '9') ++p;
      return static_cast<std::size_t>(p - from);
    };
    auto string = [&]() -> bool {  // p at the opening quote
      ++p;
      while (true) {
        p = skip_plain(p, end);
        if (p >= end) return false;
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
          ++p;
          return true;
        }
        if (c < 0x20) return false;
        // skip_plain may stop short of a special byte, so a plain byte here is stepped over and
        // the skip tried again.
        if (c != '\\') {
          ++p;
          continue;
        }
        if (++p >= end) return false;
        switch (*p) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': ++p; break;
          case 'u': {
            // `p` is at the 'u', and the escape needs it and four hex digits: five bytes.
            if (end - p < 5) return false;
            unsigned cp = 0;
            for (int k = 1; k <= 4; ++k) {
              const int h = hexval(p[k]);
              if (h < 0) return false;
              cp = cp * 16 + static_cast<unsigned>(h);
            }
            // Valid surrogate pairs are turned down here too. They are rare, and the full walk
            // does the pairing.
            if (cp >= 0xD800 && cp <= 0xDFFF) return false;
            p += 5;
            break;
          }
          default: return false;
        }
      }
    };
    auto member_key = [&]() -> bool {  // p at a member's key; after it, at the member's value
      if (p >= end || *p != '"' || !string()) return false;
      ws();
      if (p >= end || *p != ':') return false;
      ++p;
      ws();
      return true;
    };
    auto number = [&]() -> bool {
      if (*p == '-') ++p;
      if (p >= end) return false;
      if (*p == '0') {
        ++p;
        if (p < end && *p >= '0' && *p <= '9') return false;
      } else if (digits() == 0) {
        return false;
      }
      if (p < end && *p == '.') {
        ++p;
        if (digits() == 0) return false;
      }
      // An exponent may reach past a double's range: that is the walk's to judge.
      return p >= end || (*p != 'e' && *p != 'E');
    };
    while (true) {
      // A value.
      if (p >= end) return std::nullopt;
      switch (*p) {
        case '{':
        case '[':
          // The same limit as `enter`, with the levels opened here added to those around the
          // value. Were it looser, a skimmed member could nest deeper than a built one.
          if (depth + open.size() + 1 > opts_.max_depth) return std::nullopt;
          open.push_back(*p == '{');
          ++p;
          ws();
          if (p < end && *p == (open.back() ? '}' : ']')) {
            ++p;
            open.pop_back();
            break;
          }
          if (open.back() && !member_key()) return std::nullopt;
          // Goes straight to the first element, or to the value of the first member whose key was
          // just read. The `break` of the empty container above instead treats it as a finished
          // value.
          continue;
        case '"':
          if (!string()) return std::nullopt;
          break;
        case 't':
          if (end - p < 4 || std::memcmp(p, "true", 4) != 0) return std::nullopt;
          p += 4;
          break;
        case 'f':
          if (end - p < 5 || std::memcmp(p, "false", 5) != 0) return std::nullopt;
          p += 5;
          break;
        case 'n':
          if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return std::nullopt;
          p += 4;
          break;
        default: {
          // Without an exponent, 300 characters stay below 1e300, and a nonzero one is at least
          // about 1e-298. Both lie inside a double's range, so parse_number would accept the text
          // too.
          const char* from = p;
          if (!(*p == '-' || (*p >= '0' && *p <= '9')) || !number()) return std::nullopt;
          // Far from the edges of a double: a very long number is left to the walk.
          if (p - from > 300) return std::nullopt;
          break;
        }
      }
      // After a value: the end of the skimmed value, or what follows it in its container.
      while (true) {
        // The outermost value is done. The result is an offset from the start of the document, as
        // `i_` is, not a length.
        if (open.empty()) return static_cast<std::size_t>(p - s_);
        ws();
        if (p >= end) return std::nullopt;
        if (*p == ',') {
          ++p;
          ws();
          if (open.back()) {
            if (!member_key()) return std::nullopt;
          } else if (p < end && *p == ']') {
            return std::nullopt;
          }
          break;
        }
        if (*p != (open.back() ? '}' : ']')) return std::nullopt;
        ++p;
        // Closing a container finishes a value of its parent, so the loop goes round again: the
        // "]]}" at the end of nested data is unwound here one level at a time.
        open.pop_back();
      }
    }
  }

  // Skims one value into its text, checked.
  bool skim_value(Value& out, std::uint32_t depth) {
    // The caller has already skipped whitespace, so the slice starts at the value's first byte,
    // which is also stored beside it.
    const std::size_t start = i_;
    // What the quick scan takes is taken; anything it is unsure of is walked again, which
    // accepts or refuses it in the reader's own words.
    if (std::optional<std::size_t> end = plain_extent(depth)) {
      i_ = *end;
    } else {
      i_ = start;
      Checked sink;
      if (!walk_value(sink, depth)) return false;
    }
    // A document read from a view is copied once for what it keeps.
    if (!document_ && opts_.keep_skimmed) document_ = std::make_shared<const std::string>(s_, n_);
    // Keeps offsets rather than a copy, so skimmed members share one document. The offsets hold
    // for the copy made above because it takes the whole text. Without keep_skimmed the value has
    // no document, and the skim served to check it and to note its extent.
    out = Value(RawJson{opts_.keep_skimmed ? document_ : nullptr, start, i_ - start, s_[start]});
    // Offsets are stored in 32 bits and stop at UINT32_MAX in longer documents, so that value
    // means "at or beyond".
    out.set_end_offset(static_cast<std::uint32_t>(std::min<std::size_t>(i_, UINT32_MAX)));
    return true;
  }

 public:
  // A walk that only checks.
  struct Checked {
    // Makes walk_string leave out the unescaping, so checking needs no `scratch` or `current`.
    static constexpr bool kText = false;
    void begin(bool) {}
    void end(bool) {}
    void key() {}
    void text() {}
    void value(const Value&) {}
  };
  // A walk that writes what it meets.
  struct Written {
    static constexpr bool kText = true;
    JsonWriter& w;
    std::string scratch;
    std::string_view current;  // the string last met
    void begin(bool object) { object ? w.begin_object() : w.begin_array(); }
    void end(bool object) { object ? w.end_object() : w.end_array(); }
    void key() { w.key(current); }
    void text() { w.string(current); }
    void value(const Value& v) { w.value(v); }
  };
  // Writes a raw value's text through `w`, as the value it holds would be written.
  bool write_raw(JsonWriter& w) {
    // Starts at depth 0 whatever the writer's own nesting; the writer's stack, not the parser's
    // depth, decides commas and indents.
    Written sink{w, {}, {}};
    skip_ws();
    return walk_value(sink, 0);
  }

 private:
  // `shape` names the members of an object to build. It means nothing for other kinds, and an
  // array does not pass it on, so what lies inside an array is built whole.
  bool parse_value(Value& out, std::uint32_t depth, const Shape* shape = nullptr) {
    if (i_ >= n_) return fail_eof("EOF while parsing a value");
    char c = s_[i_];
    switch (c) {
      case '{': return parse_object(out, depth, shape);
      case '[': return parse_array(out, depth);
      case '"': {
        ++i_;
        std::string str;
        if (!scan_string<true>(&str)) return false;
        out = Value(std::move(str));
        break;
      }
      case 't':
        if (!ident("true")) return false;
        out = Value(true);
        break;
      case 'f':
        if (!ident("false")) return false;
        out = Value(false);
        break;
      case 'n':
        if (!ident("null")) return false;
        out = Value();
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!parse_number(out)) return false;
          break;
        }
        return fail_here("expected value");
    }
    out.set_end_offset(static_cast<std::uint32_t>(std::min<std::size_t>(i_, UINT32_MAX)));
    return true;
  }

  // The caller has matched the first letter. A mismatch is reported at the letter that differs, as
  // at column 4 of "trux". What follows the word is not looked at: in "truex" the x is refused by
  // whoever reads on.
  bool ident(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ >= n_) return fail_eof("EOF while parsing a value");
      if (s_[i_] != word[k]) return fail_here("expected ident");
      ++i_;
    }
    return true;
  }

  bool enter(std::uint32_t depth) {
    // `depth` counts the containers around this one, so a limit of 1 admits [] and refuses [[]].
    if (depth + 1 > opts_.max_depth) return fail_here("recursion limit exceeded");
    return true;
  }

  bool parse_array(Value& out, std::uint32_t depth) {
    if (!enter(depth)) return false;
    ++i_;
    Array arr;
    skip_ws();
    if (i_ >= n_) return fail_eof("EOF while parsing a list");
    if (s_[i_] == ']') {
      ++i_;
      out = Value(std::move(arr));
      out.set_end_offset(static_cast<std::uint32_t>(std::min<std::size_t>(i_, UINT32_MAX)));
      return true;
    }
    while (true) {
      // The element is created first and filled in place, which saves a move. The reference stays
      // good because parsing the element does not touch `arr`.
      arr.emplace_back();
      if (!parse_value(arr.back(), depth + 1)) return false;
      skip_ws();
      if (i_ >= n_) return fail_eof("EOF while parsing a list");
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ < n_ && s_[i_] == ']') return fail_here("trailing comma");
        continue;
      }
      if (c == ']') {
        ++i_;
        break;
      }
      return fail_here("expected `,` or `]`");
    }
    out = Value(std::move(arr));
    out.set_end_offset(static_cast<std::uint32_t>(std::min<std::size_t>(i_, UINT32_MAX)));
    return true;
  }

  bool parse_object(Value& out, std::uint32_t depth, const Shape* shape) {
    if (!enter(depth)) return false;
    ++i_;
    Object obj;
    // Its keys are views into the members' own strings, so each entry holds only while those
    // strings stay where they are.
    std::unordered_map<std::string_view, std::size_t> index;  // used for large objects only
    skip_ws();
    if (i_ >= n_) return fail_eof("EOF while parsing an object");
    if (s_[i_] == '}') {
      ++i_;
      out = Value(std::move(obj));
      out.set_end_offset(static_cast<std::uint32_t>(std::min<std::size_t>(i_, UINT32_MAX)));
      return true;
    }
    while (true) {
      if (i_ >= n_) return fail_eof("EOF while parsing an object");
      if (s_[i_] != '"') return fail_here("key must be a string");
      ++i_;
      std::string key;
      if (!scan_string<true>(&key)) return false;
      // Taken right after the key's closing quote, before the colon, and kept in the member so
      // that later messages can point at the key.
      std::uint32_t key_end = static_cast<std::uint32_t>(std::min<std::size_t>(i_, UINT32_MAX));
      skip_ws();
      if (i_ >= n_) return fail_eof("EOF while parsing an object");
      if (s_[i_] != ':') return fail_here("expected `:`");
      ++i_;
      skip_ws();
      Value v;
      // There are three cases. Without a shape the value is built whole. With `each`, the value
      // under whatever key is built by that one shape. Otherwise listed keys are built by their
      // own shape and the rest are skimmed, so their syntax is checked though no tree is made.
      if (!shape) {
        if (!parse_value(v, depth + 1)) return false;
      } else if (shape->each) {
        if (!parse_value(v, depth + 1, shape->each)) return false;
      } else {
        auto built = std::find_if(shape->built.begin(), shape->built.end(),
                                  [&](const Shape::Built& b) { return b.key == key; });
        if (built == shape->built.end() ? !skim_value(v, depth + 1) : !parse_value(v, depth + 1, built->shape))
          return false;
      }
      bool placed = false;
      if (!opts_.keep_duplicates) {
        if (obj.size() < 16) {
          for (Member& m : obj) {
            if (m.key == key) {
              // The last value wins but stays in the first one's place: {"a":1,"b":2,"a":3} gives
              // a = 3, then b = 2. The earlier value was fully checked before being replaced.
              m.value = std::move(v);
              placed = true;
              break;
            }
          }
        } else {
          // Up to 16 members a linear search does. When the 17th key arrives the index is filled
          // once from those present, and later keys are looked up by hash, which keeps large
          // objects from taking quadratic time.
          if (index.empty())
            for (std::size_t k = 0; k < obj.size(); ++k) index.emplace(obj[k].key, k);
          auto it = index.find(key);
          if (it != index.end()) {
            obj[it->second].value = std::move(v);
            placed = true;
          }
        }
      }
      if (!placed) {
        // Keys in the index point into the members' strings: rebuild when the vector moves.
        bool realloc = obj.size() == obj.capacity();
        obj.push_back(Member{std::move(key), std::move(v), key_end});
        if (!index.empty()) {
          // A short string keeps its characters inside the string object itself, so growing the
          // vector moves them and leaves the views dangling. `realloc` is therefore worked out
          // before the push.
          if (realloc) {
            index.clear();
            for (std::size_t k = 0; k < obj.size(); ++k) index.emplace(obj[k].key, k);
          } else {
            index.emplace(obj.back().key, obj.size() - 1);
          }
        }
      }
      skip_ws();
      if (i_ >= n_) return fail_eof("EOF while parsing an object");
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ < n_ && s_[i_] == '}') return fail_here("trailing comma");
        continue;
      }
      if (c == '}') {
        ++i_;
        break;
      }
      return fail_here("expected `,` or `}`");
    }
    out = Value(std::move(obj));
    out.set_end_offset(static_cast<std::uint32_t>(std::min<std::size_t>(i_, UINT32_MAX)));
    return true;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits. A bad one is reported at its own place, and `out` is then 0.
  bool hex4(unsigned& out) {
    unsigned v = 0;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= n_) return fail_eof("EOF while parsing a string");
      int h = hexval(s_[i_]);
      if (h < 0) return fail_here("invalid escape");
      v = v * 16 + static_cast<unsigned>(h);
      ++i_;
    }
    out = v;
    return true;
  }

  template <bool Keep>
  static void put(std::string* out, char c) {
    // Without Keep `out` is null, and this test at compile time is what stops it from being
    // dereferenced.
    if constexpr (Keep) out->push_back(c);
  }

  static void put_utf8(std::string& out, unsigned cp) {
    // The limits are the largest code points of 7, 11 and 16 bits. For example 0xE9 falls in the
    // second range and becomes the bytes C3 A9.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads the string body after its opening quote. Bytes at or above 0x80 are copied as they
  // stand, so whatever the writer wrote reads back.
  // The length of the string's body in the document (its end quote is the first one after an
  // even run of backslashes), or what is left of the document when it has none.
  std::size_t body_extent() const {
    std::size_t j = i_;
    while (j < n_) {
      const void* q = std::memchr(s_ + j, '"', n_ - j);
      if (!q) break;
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - s_), k = at;
      while (k > i_ && s_[k - 1] == '\\') --k;
      // In a\\" the two backslashes escape each other and the quote ends the string; in a\" the
      // single one escapes the quote and the search goes on. The count stops at the body's start,
      // so it cannot run into earlier text.
      if ((at - k) % 2 == 0) return at - i_;
      j = at + 1;
    }
    return n_ - i_;
  }

  // With Keep, appends the unescaped string to `out`; without, only checks it.
  template <bool Keep>
  bool scan_string(std::string* out) {
    // A long string is read into room made once: it can only shrink on unescaping.
    if constexpr (Keep)
      if (n_ - i_ > 4096) out->reserve(out->size() + body_extent());
    while (true) {
      std::size_t start = i_;
      i_ = static_cast<std::size_t>(skip_plain(s_ + i_, s_ + n_) - s_);
      // Finishes bytewise what skip_plain left: a group it stopped before, or the short tail. The
      // whole run is then appended in one go.
      while (i_ < n_) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if constexpr (Keep) out->append(s_ + start, i_ - start);
      if (i_ >= n_) return fail_eof("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      // The loop above stops only at a quote, a backslash or a control character, and the first
      // two are ruled out by now.
      if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      ++i_;
      if (i_ >= n_) return fail_eof("EOF while parsing a string");
      char e = s_[i_];
      switch (e) {
        case '"': put<Keep>(out, '"'); ++i_; break;
        case '\\': put<Keep>(out, '\\'); ++i_; break;
        case '/': put<Keep>(out, '/'); ++i_; break;
        case 'b': put<Keep>(out, '\b'); ++i_; break;
        case 'f': put<Keep>(out, '\f'); ++i_; break;
        case 'n': put<Keep>(out, '\n'); ++i_; break;
        case 'r': put<Keep>(out, '\r'); ++i_; break;
        case 't': put<Keep>(out, '\t'); ++i_; break;
        case 'u': {
          ++i_;
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate cannot come first. The error is placed at the last hex digit, since
          // only the whole number shows the problem.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", i_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ >= n_) return fail_eof("EOF while parsing a string");
            if (s_[i_] != '\\') return fail_here("unexpected end of hex escape");
            ++i_;
            if (i_ >= n_) return fail_eof("EOF while parsing a string");
            if (s_[i_] != 'u') return fail_here("unexpected end of hex escape");
            ++i_;
            unsigned lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail_at("lone leading surrogate in hex escape", i_);
            // Each half gives ten bits above 0x10000. For D83D DE00 that is 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if constexpr (Keep) put_utf8(*out, cp);
          break;
        }
        default:
          return fail_here("invalid escape");
      }
    }
  }

  // Called with `i_` at a minus sign or a digit. Whole numbers stay exact where they fit:
  // non-negative ones as unsigned 128-bit, negative ones as signed 64-bit. The rest become
  // doubles.
  bool parse_number(Value& out) {
    std::size_t start = i_;
    bool neg = false;
    if (s_[i_] == '-') {
      neg = true;
      ++i_;
      if (i_ >= n_) return fail_eof("EOF while parsing a value");
    }
    if (s_[i_] < '0' || s_[i_] > '9') return fail_here("invalid number");
    bool is_float = false;
    bool overflow = false;
    u128 mag = 0;
    // Whether mag * 10 + d still fits, without a 128-bit division per digit.
    static constexpr u128 kTenth = ~u128(0) / 10;
    // The largest 128-bit value ends in 5, so when `mag` equals `kTenth` a further digit up to 5
    // still fits and 6 does not.
    static constexpr unsigned kLast = static_cast<unsigned>(~u128(0) % 10);
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused.
      if (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') return fail_here("invalid number");
    } else {
      // The digits that fit 64 bits are read in 64 bits; the rest, if any, in 128.
      std::size_t k = i_;
      std::uint64_t small = 0;
      // Nineteen digits make at most 9999999999999999999, which is below 2^64, so the fast loop
      // needs no overflow test.
      const std::size_t fast_end = std::min(n_, k + 19);
      while (k < fast_end && s_[k] >= '0' && s_[k] <= '9') small = small * 10 + static_cast<unsigned>(s_[k++] - '0');
      mag = small;
      while (k < n_ && s_[k] >= '0' && s_[k] <= '9') {
        unsigned d = static_cast<unsigned>(s_[k] - '0');
        if (!overflow) {
          if (mag > kTenth || (mag == kTenth && d > kLast)) overflow = true;
          else mag = mag * 10 + d;
        }
        // Digits are consumed even after an overflow, because the whole text is still needed for
        // the conversion to a double below.
        ++k;
      }
      i_ = k;
    }
    if (i_ < n_ && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= n_) return fail_eof("EOF while parsing a value");
      if (s_[i_] < '0' || s_[i_] > '9') return fail_here("invalid number");
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_) return fail_eof("EOF while parsing a value");
      if (s_[i_] < '0' || s_[i_] > '9') return fail_here("invalid number");
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (!is_float && !overflow) {
      if (!neg) {
        out = Value(mag);
        return true;
      }
      // The bound is the magnitude of INT64_MIN. Negating in 128 bits lets 2^63 itself become
      // -9223372036854775808, which a signed 64-bit negation could not do. A larger magnitude
      // falls through to a double.
      if (mag <= (u128(1) << 63)) {
        out = Value(static_cast<std::int64_t>(-static_cast<__int128>(mag)));
        // "-0" is stored as the unsigned zero, the same as "0", so a signed integer from this
        // parser is below zero. "-0.0" goes the double way and keeps its sign.
        if (mag == 0) out = Value(u128(0));
        return true;
      }
    }
    double d = 0;
    // Converts from the original text, sign included, rather than from `mag`, so the result is
    // rounded once. from_chars leaves `d` alone and gives the same code for too large and too
    // small, hence the question to tiny_magnitude.
    auto r = std::from_chars(s_ + start, s_ + i_, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (!tiny_magnitude(start)) return fail_at("number out of range", i_);
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return fail_here("invalid number");
    }
    out = Value(d);
    return true;
  }

  // Whether an out-of-range number is too small (reads as zero) rather than too large.
  bool tiny_magnitude(std::size_t start) const {
    // Finds the power of ten of the first nonzero digit and adds the written exponent. "0.001" has
    // one integer digit and its first nonzero digit at index 3, so lead = 1 - 1 - 3 = -3; "1e-400"
    // gives 0 - 400. A negative sum means too small.
    std::size_t k = start;
    if (s_[k] == '-') ++k;
    long long int_digits = 0, idx = 0, first = -1;
    bool in_frac = false;
    for (; k < i_ && s_[k] != 'e' && s_[k] != 'E'; ++k) {
      if (s_[k] == '.') {
        in_frac = true;
        continue;
      }
      if (!in_frac) ++int_digits;
      if (s_[k] != '0' && first < 0) first = idx;
      ++idx;
    }
    if (first < 0) return true;  // all zeros
    long long lead = int_digits - 1 - first;
    long long exp = 0;
    if (k < i_) {
      ++k;
      bool eneg = false;
      if (s_[k] == '+' || s_[k] == '-') eneg = s_[k++] == '-';
      for (; k < i_; ++k) {
        // Stops growing at nine digits, so a long exponent cannot overflow the sum.
        if (exp < 100000000) exp = exp * 10 + (s_[k] - '0');
      }
      if (eneg) exp = -exp;
    }
    return lead + exp < 0;
  }

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  const ParseOptions& opts_;
  // Set by the fail methods before they return false; `run` dereferences it on the strength of
  // that.
  std::optional<JsonError> err_;
  std::shared_ptr<const std::string> document_;  // what raw values share, once there is one
};

}  // namespace

// The tree does not point into `text`: strings are copied, and kept raw values share a copy of the
// document. The caller may drop the text afterwards.
JsonResult<Value> parse_json(std::string_view text, const ParseOptions& opts) {
  Parser p(text, opts);
  return p.run();
}

// Raw values share the caller's document here instead of a copy of it, and keep it alive as long
// as one of them exists.
JsonResult<Value> parse_json(std::shared_ptr<const std::string> text, const ParseOptions& opts) {
  Parser p(std::move(text), opts);
  return p.run();
}

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // `start` marks the first byte not yet written. Plain runs are appended in one piece when an
  // escape interrupts them, and the last run after the loop.
  std::size_t start = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // Past runs that need no escape, many bytes a step.
    k = static_cast<std::size_t>(skip_plain(s.data() + k, s.data() + s.size()) - s.data());
    if (k >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[k]);
    // skip_plain may stop early at a plain byte, which simply joins the run. Bytes from 0x80 up
    // are copied as they stand, without a UTF-8 check.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, k - start);
    start = k + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

std::string u128_to_string(u128 n) {
  // The largest 128-bit value has 39 digits. They are filled in from the back, and the loop body
  // runs once even for 0, giving "0".
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  return std::string(p, buf + sizeof buf);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned cp;
    // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses what the lead byte alone does not show: E0 80 80 is overlong, ED A0 80 is the
    // surrogate D800, and F4 90 80 80 is 0x110000, past the last code point.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

void JsonWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
  // The key has already placed the comma and the indent, so its value adds neither. Each value
  // method has to come through here first, or the next separator goes wrong.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.any) out_.push_back(',');
  f.any = true;
  if (pretty_) newline_indent(stack_.size());
}

void JsonWriter::key(std::string_view k) {
  // Needs an open container; with none the stack is empty and has no last frame to read.
  Frame& f = stack_.back();
  if (f.any) out_.push_back(',');
  f.any = true;
  if (pretty_) newline_indent(stack_.size());
  append_json_string(out_, k);
  if (pretty_) out_.append(": ");
  else out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(Frame{false, true});
}

void JsonWriter::end_object() {
  bool any = stack_.back().any;
  stack_.pop_back();
  // Indented after the pop, so the bracket lines up with the line that opened the container. An
  // empty container stays "{}" on one line.
  if (pretty_ && any) newline_indent(stack_.size());
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Frame{false, false});
}

// Shares the layout with objects: end_object writes a brace as its last character, which is then
// overwritten.
void JsonWriter::end_array() { end_object(), out_.back() = ']'; }

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::uint(u128 n) {
  before_value();
  if (n <= UINT64_MAX) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(n));
    out_.append(buf, r.ptr);
  } else {
    out_.append(u128_to_string(n));
  }
}

void JsonWriter::integer(std::int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void JsonWriter::floating(double d) {
  before_value();
  // JSON has no notation for infinity or NaN, so they are written as null and do not read back as
  // numbers.
  if (!std::isfinite(d)) {
    out_.append("null");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  out_.append(t);
  // The shortest form of a whole double has no point: 100.0 prints as "100" and would read back as
  // an integer. A form with an exponent, such as 1e+22, already reads back as a double.
  if (t.find_first_of(".eEn") == std::string_view::npos) out_.append(".0");
}

// Inserts the text as it stands, with its own spacing even in the pretty style, so the caller must
// pass one complete JSON value. `value` lays a raw Value out anew instead.
void JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

JsonStatus JsonWriter::path_string(std::string_view path) {
  if (!valid_utf8(path)) {
    JsonError e = json_error_from_str("path contains invalid UTF-8 characters");
    fail(e);
    // Keep the container balanced for callers that go on; the document is abandoned anyway.
    null();
    return e;
  }
  string(path);
  return {};
}

void JsonWriter::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); break;
    case Value::Kind::Bool: boolean(v.as_bool()); break;
    case Value::Kind::Int: integer(v.as_int()); break;
    case Value::Kind::UInt: uint(v.as_uint()); break;
    case Value::Kind::Float: floating(v.as_float()); break;
    case Value::Kind::String: string(v.as_string()); break;
    case Value::Kind::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      break;
    case Value::Kind::Object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
    case Value::Kind::Raw: {
      // Written as the value it holds would be: the same escapes, numbers and layout.
      ParseOptions unbounded;
      // One below the maximum, so `enter` still refuses before depth + 1 can wrap to 0 and slip
      // under the limit.
      unbounded.max_depth = UINT32_MAX - 1;
      Parser reader(v.as_raw().text(), unbounded);
      if (!reader.write_raw(*this)) fail(json_error_from_str("a raw value holds no JSON"));
      break;
    }
  }
}

JsonResult<std::string> JsonWriter::finish() && {
  // A recorded failure takes the place of the text, so output written before or after it is not
  // handed out. Callable only on an rvalue, as the buffer is moved away.
  if (failure_) return std::move(*failure_);
  return std::move(out_);
}

std::string to_compact(const Value& v) {
  JsonWriter w(JsonWriter::Style::Compact);
  w.value(v);
  return std::move(w).take();
}

std::string to_pretty(const Value& v) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.value(v);
  return std::move(w).take();
}

// ---------------------------------------------------------------------------------------------
// Shared texts
// ---------------------------------------------------------------------------------------------

std::string float_display(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation has no exponent: the largest doubles take 309 digits and the smallest run to
  // over 320 decimals, all of which fit. Whole numbers come out without a point, which found_float
  // adds.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string found_float(double d) {
  std::string t = float_display(d);
  if (std::isfinite(d) && t.find('.') == std::string::npos) t += ".0";
  return fmt::format("floating point `{}`", t);
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    switch (c) {
      case '"': out.append("\\\""); ++i; continue;
      case '\\': out.append("\\\\"); ++i; continue;
      case '\t': out.append("\\t"); ++i; continue;
      case '\r': out.append("\\r"); ++i; continue;
      case '\n': out.append("\\n"); ++i; continue;
      case '\0': out.append("\\0"); ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out.append(fmt::format("\\u{{{:x}}}", c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One UTF-8 sequence; a byte that starts none is shown as \x{..}.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Only the one byte is shown and passed over when the sequence is broken, so decoding resumes
    // at the next byte and valid text after it is still legible.
    if (len == 1 || i + len > n || !valid_utf8(s.substr(i, len))) {
      out.append(fmt::format("\\x{{{:x}}}", c));
      ++i;
      continue;
    }
    unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    bool unprintable = (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                       (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
    if (unprintable) out.append(fmt::format("\\u{{{:x}}}", cp));
    else out.append(s.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string found_string(std::string_view s) { return "string " + text::quoted(s); }

std::string describe_found(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Int: return fmt::format("integer `{}`", v.as_int());
    case Value::Kind::UInt: return fmt::format("integer `{}`", u128_to_string(v.as_uint()));
    case Value::Kind::Float: return found_float(v.as_float());
    case Value::Kind::String: return found_string(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
    case Value::Kind::Raw: {
      // A raw value is parsed just to name its kind, so a message reads the same whether the
      // member was built or skimmed.
      auto parsed = parse_json(v.as_raw().text());
      return parsed ? describe_found(*parsed) : "raw text";
    }
  }
  return "null";
}

std::string expected_names_json(const std::vector<std::string_view>& names) {
  // The wording follows the count: none, `a`, `a` or `b`, then "one of `a`, `b`, `c`". The YAML
  // form below keeps "one of" for each count and sets no backquotes.
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += '`';
    out += names[k];
    out += '`';
  }
  return out;
}

std::string expected_names_yaml(const std::vector<std::string_view>& names) {
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += names[k];
  }
  return out;
}

// These builders fill in the message alone; a position, where one is known, has to be added by the
// caller.
JsonError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }
JsonError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }
JsonError unknown_field(std::string_view key, const std::vector<std::string_view>& names) {
  return {fmt::format("unknown field `{}`, expected {}", key, expected_names_json(names))};
}
JsonError unknown_variant(std::string_view word, const std::vector<std::string_view>& names) {
  return {fmt::format("unknown variant `{}`, expected {}", word, expected_names_json(names))};
}
JsonError invalid_type(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected)};
}
JsonError invalid_value(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}
JsonError invalid_length(std::size_t count, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", count, expected)};
}
std::string with_elements(std::string_view head, std::size_t n) {
  return fmt::format("{} with {} element{}", head, n, n == 1 ? "" : "s");
}

}  // namespace korvel::records
