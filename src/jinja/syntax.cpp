/*
 * Decides whether a Jinja template would compile, without rendering it, and gives the first error
 * with its line. check_syntax() evens out the line ends, the Lexer cuts the text into tokens, and
 * the Parser walks them by recursive descent, keeping a small Node per expression in place of a
 * tree. A lexer error is not reported at once: it travels with the tokens and is raised when the
 * parser reaches the place where they stop, so an earlier parse error wins. Syntax errors are
 * thrown as Failure on the spot, while faults that belong to compiling are queued and sorted after
 * a full parse. Both kinds leave through check_syntax(), which catches Failure.
 */
#include "jinja/syntax.hpp"

#include "jinja/char_names.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <stdexcept>
#include <vector>

#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::jinja {
namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 100;

// Comments and the raw markers have no token of their own; the text inside a raw section comes out
// as ordinary Data.
enum class Tok { Data, VariableBegin, VariableEnd, BlockBegin, BlockEnd, Name, String, Integer, Float, Op, Eof };

struct Token {
  Tok type = Tok::Eof;
  std::string value;  // names, operators, data
  std::uint32_t line = 1;
  bool is(Tok t) const { return type == t; }
  bool op(std::string_view o) const { return type == Tok::Op && value == o; }
  bool name(std::string_view n) const { return type == Tok::Name && value == n; }
};

// Raised inside this file only; check_syntax() turns it into its answer.
struct Failure {
  SyntaxError error;
};

// Being noreturn, it may stand as the last statement of a function that gives a value, as in
// parse_primary().
[[noreturn]] void fail(std::string detail, std::uint32_t line) { throw Failure{SyntaxError{std::move(detail), line}}; }

// Names and operators show their own text, so a message reads "got 'endif'"; the other kinds show
// a fixed phrase and not their value.
std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::Name:
    case Tok::Op: return t.value;
    case Tok::Data: return "template data / text";
    case Tok::VariableBegin: return "begin of print statement";
    case Tok::VariableEnd: return "end of print statement";
    case Tok::BlockBegin: return "begin of statement block";
    case Tok::BlockEnd: return "end of statement block";
    case Tok::String: return "string";
    case Tok::Integer: return "integer";
    case Tok::Float: return "float";
    case Tok::Eof: return "end of template";
  }
  return "token";
}

// ---------------------------------------------------------------------------------------------
// Lexer
// ---------------------------------------------------------------------------------------------

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Python's str.isspace, which the template language's \s follows.
bool space(char32_t c) { return c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F || text::is_white_space(c); }

// Positions are byte offsets into UTF-8 text. The view is not copied, so the source must outlive
// the lexer; tokens own their strings and may outlive both.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : s_(source) {}

  // The tokens, then either the end token or, when the text breaks off, the error that the
  // token after the last one raises.
  void run(std::vector<Token>& out, std::optional<SyntaxError>& error) {
    // Tokens emitted before a failure stay in `out`, with no end token after them, which is how
    // the parser can tell that the text broke off.
    try {
      root(out);
      std::uint32_t line = out.empty() ? 1 : out.back().line;
      out.push_back(Token{Tok::Eof, "", line});
    } catch (Failure& f) {
      error = std::move(f.error);
    }
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  // Closing brackets still awaited, innermost last. While it holds any, tag() does not look for
  // the end of the tag.
  std::vector<char> balance_;

  // Moves pos_ and counts the line feeds passed. Changing pos_ in another way would leave line_
  // behind and put later errors on the wrong line.
  void advance(std::size_t n) {
    for (std::size_t i = 0; i < n && pos_ < s_.size(); ++i, ++pos_)
      if (s_[pos_] == '\n') ++line_;
  }
  // `p` may equal the size, where substr() gives an empty view and the match fails; a larger `p`
  // would make substr() throw.
  bool at(std::size_t p, std::string_view t) const { return s_.substr(p, t.size()) == t; }
  // The decoded position is kept only when the character was white space, so the result is the
  // start of the first other character, or the end of the text.
  std::size_t skip_spaces(std::size_t p) const {
    while (p < s_.size()) {
      std::size_t q = p;
      char32_t c = utf8::next(s_, q);
      if (!space(c)) break;
      p = q;
    }
    return p;
  }
  // Code points before a byte offset (the position the error names).
  std::size_t char_offset(std::size_t p) const {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter
    // adds one.
    for (std::size_t i = 0; i < p; ++i)
      if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++n;
    return n;
  }

  // Callers pass line_ before they advance over the text, so a token that spans several lines
  // carries the line it starts on.
  void emit(std::vector<Token>& out, Tok t, std::string value, std::uint32_t line) {
    out.push_back(Token{t, std::move(value), line});
  }

  // `{%` [-+] \s* raw \s* (-%} \s* | %}) at p: the length, else 0.
  std::size_t raw_begin(std::size_t p) const {
    // `{% raw %}` gives 9. With `-%}` the white space after the marker is part of the length, so
    // raw() skips it together with the marker.
    if (!at(p, "{%")) return 0;
    std::size_t q = p + 2;
    if (q < s_.size() && (s_[q] == '-' || s_[q] == '+')) ++q;
    q = skip_spaces(q);
    if (!at(q, "raw")) return 0;
    // What follows the word must be a closing delimiter, so `{% rawish %}` gives 0 and is read as
    // an ordinary block tag.
    q = skip_spaces(q + 3);
    if (at(q, "-%}")) return skip_spaces(q + 3) - p;
    if (at(q, "%}")) return q + 2 - p;
    return 0;
  }
  // `{%` [-+] \s* endraw \s* (+%} | -%} \s* | %}) at p: the length, else 0.
  std::size_t raw_end(std::size_t p) const {
    if (!at(p, "{%")) return 0;
    std::size_t q = p + 2;
    if (q < s_.size() && (s_[q] == '-' || s_[q] == '+')) ++q;
    q = skip_spaces(q);
    if (!at(q, "endraw")) return 0;
    q = skip_spaces(q + 6);
    // A `+%}` close is taken here but not by raw_begin(): `{% raw +%}` becomes an ordinary tag,
    // which the parser then refuses as unknown.
    if (at(q, "+%}")) return q + 3 - p;
    if (at(q, "-%}")) return skip_spaces(q + 3) - p;
    if (at(q, "%}")) return q + 2 - p;
    return 0;
  }

  void root(std::vector<Token>& out) {
    while (pos_ < s_.size()) {
      // The earliest opening delimiter.
      std::size_t p = pos_;
      enum { None, Raw, Comment, Block, Variable } kind = None;
      std::size_t raw_len = 0;
      // Stops one byte short of the end because a delimiter takes two, so a lone `{` at the very
      // end stays data.
      for (; p + 1 < s_.size(); ++p) {
        if (s_[p] != '{') continue;
        char c = s_[p + 1];
        if (c == '%') {
          // A raw marker also begins with `{%`, so it must be ruled out before the tag is taken as
          // a block.
          raw_len = raw_begin(p);
          kind = raw_len ? Raw : Block;
          break;
        }
        if (c == '#') {
          kind = Comment;
          break;
        }
        if (c == '{') {
          kind = Variable;
          break;
        }
      }
      if (kind == None) {
        emit(out, Tok::Data, std::string(s_.substr(pos_)), line_);
        advance(s_.size() - pos_);
        return;
      }
      // No empty data token is emitted when two tags touch.
      if (p > pos_) emit(out, Tok::Data, std::string(s_.substr(pos_, p - pos_)), line_);
      advance(p - pos_);
      // Each of these handlers advances past at least the two bytes of its delimiter, which is
      // what brings the outer loop to an end.
      switch (kind) {
        case Raw: raw(out, raw_len); break;
        case Comment: comment(); break;
        case Block:
        case Variable: tag(out, kind == Block); break;
        case None: break;
      }
    }
  }

  void raw(std::vector<Token>& out, std::size_t begin_len) {
    advance(begin_len);
    // The end marker is tried at every byte, since the data may itself hold `{%` or `{{` that
    // means nothing here.
    for (std::size_t p = pos_; p < s_.size(); ++p) {
      std::size_t len = raw_end(p);
      if (!len) continue;
      if (p > pos_) emit(out, Tok::Data, std::string(s_.substr(pos_, p - pos_)), line_);
      advance(p - pos_ + len);
      return;
    }
    // Text that ends exactly at the opening marker gives no error: `{% raw %}` alone passes, while
    // `{% raw %}x` fails below.
    if (pos_ >= s_.size()) return;
    fail("Missing end of raw directive", line_);
  }

  void comment() {
    // Skipping `{#` before the search keeps the two delimiters from sharing a `#`: `{#}` is an
    // open comment, not an empty one.
    advance(2);
    std::size_t end = s_.find("#}", pos_);
    if (end == std::string_view::npos) {
      // As in raw(), an opening at the very end of the text is let through.
      if (pos_ >= s_.size()) return;
      fail("Missing end of comment tag", line_);
    }
    // The bound keeps the test within the comment's own text, so `{##}` has no strip mark and
    // `{#-#}` has one.
    bool strip = end > pos_ && s_[end - 1] == '-';
    advance(end + 2 - pos_);
    if (strip) advance(skip_spaces(pos_) - pos_);
  }

  // Inside `{% %}` or `{{ }}`.
  void tag(std::vector<Token>& out, bool block) {
    emit(out, block ? Tok::BlockBegin : Tok::VariableBegin, "", line_);
    advance(2);
    // A sign that touches the opener is a white space mark, not an operator: `{{-1}}` yields the
    // integer 1 with no minus before it.
    if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) advance(1);
    balance_.clear();
    while (true) {
      // Closers count only outside brackets, and are tried before operators. In `{{ {'a': {}} }}`
      // the first `}}` comes while two brackets are open, so it is read as two operators that
      // empty balance_; the second one then ends the tag.
      if (balance_.empty()) {
        if (block) {
          if (at(pos_, "+%}") || at(pos_, "%}")) {
            emit(out, Tok::BlockEnd, "", line_);
            advance(at(pos_, "+%}") ? 3 : 2);
            return;
          }
          if (at(pos_, "-%}")) {
            emit(out, Tok::BlockEnd, "", line_);
            advance(3);
            advance(skip_spaces(pos_) - pos_);
            return;
          }
        } else {
          // There is no `+}}` form for a print: the `+` is read as an operator, and the parser
          // then misses its operand.
          if (at(pos_, "-}}")) {
            emit(out, Tok::VariableEnd, "", line_);
            advance(3);
            advance(skip_spaces(pos_) - pos_);
            return;
          }
          if (at(pos_, "}}")) {
            emit(out, Tok::VariableEnd, "", line_);
            advance(2);
            return;
          }
        }
      }
      if (pos_ >= s_.size()) return;  // the parser meets the end of the template
      std::size_t sp = skip_spaces(pos_);
      if (sp > pos_) {
        advance(sp - pos_);
        continue;
      }
      // The order of these attempts matters. An integer tried first would cut `1.5` after the 1,
      // and a name tried before numbers would swallow digits, since word_char() accepts them.
      if (std::size_t n = float_length(); n) {
        emit(out, Tok::Float, std::string(s_.substr(pos_, n)), line_);
        advance(n);
        continue;
      }
      if (std::size_t n = integer_length(); n) {
        emit(out, Tok::Integer, std::string(s_.substr(pos_, n)), line_);
        advance(n);
        continue;
      }
      if (std::size_t n = name_length(); n) {
        // name_length() takes a whole run of word characters, so a bad one fails the run as a
        // whole and does not split it into two tokens.
        check_identifier(s_.substr(pos_, n));
        emit(out, Tok::Name, std::string(s_.substr(pos_, n)), line_);
        advance(n);
        continue;
      }
      if (std::size_t n = string_length(); n) {
        // The length counts both quotes, so it is at least 2 and the body between them may be
        // empty.
        check_escapes(s_.substr(pos_ + 1, n - 2), line_);
        emit(out, Tok::String, std::string(s_.substr(pos_ + 1, n - 2)), line_);
        advance(n);
        continue;
      }
      if (std::size_t n = operator_length(); n) {
        std::string o(s_.substr(pos_, n));
        if (o == "(" || o == "[" || o == "{") {
          balance_.push_back(o == "(" ? ')' : o == "[" ? ']' : '}');
        } else if (o == ")" || o == "]" || o == "}") {
          // A stray `}` ends up here: in `{{ a } }}` it is not followed by another brace, so it is
          // no tag end, and no bracket is open.
          if (balance_.empty()) fail(fmt::format("unexpected '{}'", o), line_);
          char want = balance_.back();
          balance_.pop_back();
          // For `(]` the awaited closer is `)`, and the message names both.
          if (want != o[0]) fail(fmt::format("unexpected '{}', expected '{}'", o, want), line_);
        }
        emit(out, Tok::Op, std::move(o), line_);
        advance(n);
        continue;
      }
      // No token fits. An unclosed quote arrives here too, because string_length() gives 0 for it.
      // Control characters are shown as an escape such as \x07, and a single quote is put between
      // double quotes.
      std::size_t q = pos_;
      char32_t c = utf8::next(s_, q);
      std::string shown;
      utf8::append(shown, c);
      if (c < 0x20 || c == 0x7F) shown = fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      fail(fmt::format("unexpected char {} at {}", c == '\'' ? "\"'\"" : "'" + shown + "'", char_offset(pos_)), line_);
    }
  }

  // The bytes of the decimal digit at p (any script's, as the language's \\d reads them), or 0.
  std::size_t digit_at(std::size_t p) const {
    if (p >= s_.size()) return 0;
    if (ascii_digit(s_[p])) return 1;
    if (static_cast<unsigned char>(s_[p]) < 0x80) return 0;
    std::size_t q = p;
    char32_t c = utf8::next(s_, q);
    // Gives the character's byte length, so callers can add it to their position: a two-byte
    // Arabic-Indic digit gives 2.
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER ? q - p : 0;
  }

  // Digits with single underscores between them ((\d+_)*\d+), from p: the end, or p.
  std::size_t digits(std::size_t p) const {
    std::size_t q = p;
    if (!digit_at(q)) return p;
    while (true) {
      while (std::size_t n = digit_at(q)) q += n;
      // An underscore is passed only when a digit follows it: `1_000` is read whole, while `1__0`
      // stops after the 1 and `1_` leaves its underscore.
      if (q + 1 < s_.size() && s_[q] == '_' && digit_at(q + 1)) {
        ++q;
        continue;
      }
      return q;
    }
  }

  // Gives the end of an exponent that starts at `p`, or `p` itself when there is none. In `1e` or
  // `1e+` no digit follows, so the letter is left for the next token.
  std::size_t exponent(std::size_t p) const {
    if (p >= s_.size() || (s_[p] != 'e' && s_[p] != 'E')) return p;
    std::size_t q = p + 1;
    if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
    std::size_t e = digits(q);
    return e == q ? p : e;
  }

  std::size_t float_length() const {
    // Digits right after a dot are an index, not a fraction: `a.0.1` must give the integers 0 and
    // 1, each behind its own dot.
    if (pos_ > 0 && s_[pos_ - 1] == '.') return 0;
    std::size_t a = digits(pos_);
    if (a == pos_) return 0;
    // Either (\.digits)? exponent, or \.digits.
    std::size_t frac = a;
    // A dot with no digit after it is left alone, so `1.` is the integer 1 and then a dot
    // operator.
    if (a < s_.size() && s_[a] == '.') {
      std::size_t f = digits(a + 1);
      if (f > a + 1) frac = f;
    }
    std::size_t n = 0;
    // For `1.5e3`, counted from the token's start, the whole digits end at 1, the fraction at 3
    // and the exponent at 5, so the length is 5. A number with neither fraction nor exponent gives
    // 0 and falls to integer_length().
    std::size_t e = exponent(frac);
    if (e > frac) n = e - pos_;
    else if ((e = exponent(a)) > a) n = e - pos_;
    else if (frac > a) n = frac - pos_;
    // A float's value is read with ASCII digits only.
    for (std::size_t k = pos_; k < pos_ + n; ++k)
      if (static_cast<unsigned char>(s_[k]) >= 0x80) fail("invalid decimal literal", line_);
    return n;
  }

  std::size_t integer_length() const {
    std::size_t p = pos_;
    // Runs only after float_length() gave 0, so what starts here has neither a fraction nor an
    // exponent that belongs to it.
    if (p >= s_.size() || !ascii_digit(s_[p])) return 0;
    // Each `ok` gives the bytes of one digit at a position, or 0.
    auto prefixed = [&](char letter, auto ok) -> std::size_t {
      // Setting bit 0x20 turns an upper-case letter into its lower-case form, so `0X1F` and `0x1f`
      // both match.
      if (s_[p] != '0' || p + 1 >= s_.size() || (s_[p + 1] | 0x20) != letter) return 0;
      std::size_t q = p + 2;
      std::size_t last = 0;
      while (true) {
        std::size_t r = q;
        // One underscore may stand before each digit, the first one included: `0x_ff` is read
        // whole. A trailing one is not taken, because `last` moves only when a digit follows.
        if (r < s_.size() && s_[r] == '_') ++r;
        if (std::size_t n = ok(r)) {
          q = r + n;
          last = q;
        } else {
          break;
        }
      }
      // With no digit after the letter this gives 0, and the zero alone is then read by the run
      // below: `0x` becomes the integer 0 and the name x.
      return last ? last - p : 0;
    };
    auto ascii = [&](auto pred) {
      return [&, pred](std::size_t r) -> std::size_t { return r < s_.size() && pred(s_[r]) ? 1 : 0; };
    };
    if (auto n = prefixed('b', ascii([](char c) { return c == '0' || c == '1'; }))) return n;
    if (auto n = prefixed('o', ascii([](char c) { return c >= '0' && c <= '7'; }))) return n;
    // Besides the hex digits, this run takes decimal digits of other scripts through digit_at().
    if (auto n = prefixed('x', [&](std::size_t r) -> std::size_t {
          if (r < s_.size() && hex_digit(s_[r])) return 1;
          return digit_at(r);
        }))
      return n;
    auto run = [&](auto ok) {
      std::size_t q = p + 1;
      while (true) {
        std::size_t r = q;
        if (r < s_.size() && s_[r] == '_') ++r;
        if (std::size_t n = ok(r)) q = r + n;
        else return q - p;
      }
    };
    // After a leading zero just more zeros belong to the number: `007` becomes the integers `00`
    // and `7`, which the parser then refuses side by side.
    if (s_[p] != '0') return run([&](std::size_t r) { return digit_at(r); });
    return run(ascii([](char c) { return c == '0'; }));
  }

  // Wider than what an identifier may hold; check_identifier() narrows it afterwards.
  static bool word_char(char32_t c) {
    if (c < 0x80) return ascii_alpha(static_cast<char>(c)) || ascii_digit(static_cast<char>(c)) || c == '_';
    return u_isalnum(static_cast<UChar32>(c)) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE);
  }

  std::size_t name_length() const {
    std::size_t p = pos_;
    while (p < s_.size()) {
      std::size_t q = p;
      char32_t c = utf8::next(s_, q);
      if (!word_char(c)) break;
      p = q;
    }
    return p - pos_;
  }

  // The first character must be an underscore or able to start an identifier, and later ones may
  // also be digits or continuing marks. A character that passes word_char() but not this test is
  // an error.
  void check_identifier(std::string_view n) const {
    std::size_t i = 0;
    bool first = true;
    while (i < n.size()) {
      char32_t c = utf8::next(n, i);
      bool ok = c == '_' || (c < 0x80 ? ascii_alpha(static_cast<char>(c)) || (!first && ascii_digit(static_cast<char>(c)))
                                      : u_hasBinaryProperty(static_cast<UChar32>(c), first ? UCHAR_XID_START : UCHAR_XID_CONTINUE));
      if (!ok) fail("Invalid character in identifier", line_);
      first = false;
    }
  }

  // Gives the length with both quotes, or 0 when no string starts here or it is not closed. Line
  // feeds may stand inside.
  std::size_t string_length() const {
    if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) return 0;
    char q = s_[pos_];
    for (std::size_t p = pos_ + 1; p < s_.size(); ++p) {
      // A backslash hides the next byte from the search for the closing quote, so `'a\'b'` is one
      // string of 6 bytes.
      if (s_[p] == '\\') {
        ++p;
        continue;
      }
      if (s_[p] == q) return p + 1 - pos_;
    }
    return 0;
  }

  // The escapes a string literal may not hold; others (\n, \q, octal) are fine.
  static void check_escapes(std::string_view body, std::uint32_t line) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '\\' || i + 1 >= body.size()) continue;
      // Steps onto the character after the backslash, so an escaped backslash is used up as a pair
      // and an `x` after it is plain text.
      char c = body[++i];
      // Expects `i` on the escape letter and leaves it on the last digit. All `count` digits are
      // known to be hex before stoul() sees them, so it cannot throw, and 8 of them still fit 32
      // bits.
      auto hex = [&](std::size_t count, const char* what) {
        std::size_t n = 0;
        while (n < count && i + 1 + n < body.size() && hex_digit(body[i + 1 + n])) ++n;
        if (n < count) fail(fmt::format("truncated {} escape", what), line);
        std::uint32_t v = static_cast<std::uint32_t>(std::stoul(std::string(body.substr(i + 1, count)), nullptr, 16));
        i += count;
        return v;
      };
      if (c == 'x') {
        hex(2, "\\xXX");
      } else if (c == 'u') {
        hex(4, "\\uXXXX");
      } else if (c == 'U') {
        // Eight digits can exceed the Unicode range: `\U0010FFFF` passes, `\U00110000` does not.
        if (hex(8, "\\UXXXXXXXX") > 0x10FFFF) fail("illegal Unicode character", line);
      } else if (c == 'N') {
        if (i + 1 >= body.size() || body[i + 1] != '{') fail("malformed \\N character escape", line);
        std::size_t close = body.find('}', i + 2);
        // An empty name, `\N{}`, is refused along with one that is not closed.
        if (close == std::string_view::npos || close == i + 2) fail("malformed \\N character escape", line);
        std::string name(body.substr(i + 2, close - i - 2));
        // The name is looked up among the formal names, then among ICU's aliases, then in
        // character_alias().
        UErrorCode status = U_ZERO_ERROR;
        UChar32 cp = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
        if (U_FAILURE(status) || cp < 0) {
          // ICU functions return at once when handed a status that already holds a failure, so it
          // must be reset before the next try.
          status = U_ZERO_ERROR;
          cp = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
        }
        if ((U_FAILURE(status) || cp < 0) && character_alias(name)) {
          status = U_ZERO_ERROR;
          cp = static_cast<UChar32>(*character_alias(name));
        }
        if (U_FAILURE(status) || cp < 0) fail("unknown Unicode character name", line);
        // Resumes after the closing brace, so the name's own letters are not looked at again.
        i = close;
      }
    }
  }

  std::size_t operator_length() const {
    // Tried before the single characters, or `//` would become two divisions. `!` is not among the
    // single ones, so it is an error unless `=` follows.
    static constexpr std::array<std::string_view, 6> kTwo = {"//", "**", "==", "!=", ">=", "<="};
    for (auto o : kTwo)
      if (at(pos_, o)) return 2;
    static constexpr std::string_view kOne = "+-/*%~[](){}=.:|,;<>";
    if (pos_ < s_.size() && kOne.find(s_[pos_]) != std::string_view::npos) return 1;
    return 0;
  }
};

// ---------------------------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------------------------

enum class Kind { Name, Const, Tuple, List, Dict, NSRef, Call, Other };

// The filters and tests of a default environment: a template naming another one does not compile.
constexpr std::string_view kFilters[] = {
    "abs",      "attr",       "batch",    "capitalize", "center",   "count",     "d",          "default",
    "dictsort", "e",          "escape",   "filesizeformat", "first", "float",    "forceescape", "format",
    "groupby",  "indent",     "int",      "items",      "join",     "last",      "length",     "list",
    "lower",    "map",        "max",      "min",        "pprint",   "random",    "reject",     "rejectattr",
    "replace",  "reverse",    "round",    "safe",       "select",   "selectattr", "slice",     "sort",
    "string",   "striptags",  "sum",      "title",      "tojson",   "trim",      "truncate",   "unique",
    "upper",    "urlencode",  "urlize",   "wordcount",  "wordwrap", "xmlattr"};
constexpr std::string_view kTests[] = {
    "!=",       "<",          "<=",       "==",         ">",        ">=",        "boolean",    "callable",
    "defined",  "divisibleby", "eq",      "equalto",    "escaped",  "even",      "false",      "filter",
    "float",    "ge",         "greaterthan", "gt",      "in",       "integer",   "iterable",   "le",
    "lessthan", "lower",      "lt",       "mapping",    "ne",       "none",      "number",     "odd",
    "sameas",   "sequence",   "string",   "test",       "true",     "undefined", "upper"};

// The array's size is deduced, so either table can grow with no count to keep in step.
template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view n) {
  return std::find(std::begin(names), std::end(names), n) != std::end(names);
}

// What callers need to know about a parsed expression: whether it may be assigned to, its kind for
// the message or for the call block's check, and the line to blame. The defaults describe an
// expression that cannot be assigned to.
struct Node {
  Kind kind = Kind::Other;
  bool assignable = false;
  std::uint32_t line = 1;
};

// Just these two spellings of each constant count; `TRUE` is an ordinary name and may be assigned.
bool constant_name(std::string_view n) {
  return n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None";
}

// These words appear in the "can't assign to" message.
std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Name: return "name";
    case Kind::Const: return "const";
    case Kind::Tuple: return "tuple";
    case Kind::List: return "list";
    case Kind::Dict: return "dict";
    case Kind::NSRef: return "nsref";
    case Kind::Call: return "call";
    case Kind::Other: return "expression";
  }
  return "expression";
}

// Each parse method starts with cur() on the first token of its construct and leaves it on the
// first token after. A syntax error is thrown at once, but a compile fault is queued, so a syntax
// error late in the template is reported ahead of a fault near its top.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::optional<SyntaxError> lex_error)
      : toks_(std::move(tokens)), lex_error_(std::move(lex_error)) {
    // Raises the lexer's error when it broke off before the first token, so the object must be
    // built where Failure is caught. Past this point toks_ holds at least one token, which cur()
    // relies on.
    reach(0);
  }

  void parse() {
    // With no end tags given, this runs to the end of the template, so the checks after it see the
    // faults and block names of the whole text.
    subparse(nullptr);
    compile_checks();
  }

 private:
  std::vector<Token> toks_;
  std::optional<SyntaxError> lex_error_;
  std::size_t i_ = 0;
  // Shared by statements and expressions, since both use up the same stack.
  int depth_ = 0;

  // What compiling adds to parsing. Faults are found in the order the compiler meets them:
  // repeated block names first, then the template's own code, then each block's body in
  // document order; a repeated argument is the generated code's own fault, found after all.
  struct CompileFrame {
    bool soft;      // inside an if statement or a conditional expression, in that frame
    bool toplevel;  // where extends may stand
  };
  struct CompileFault {
    // The sort key. Phase 0 is for repeated block names, 1 for the template's own code, and 1 + n
    // for the nth block; `seq` orders the faults within a phase.
    std::uint64_t phase, seq;
    std::string detail;
    std::uint32_t line;
    bool unknown_name;  // an unknown filter or test, forgiven inside a conditional expression
  };
  struct Use {
    bool filter;
    std::string name;
    std::uint32_t line;
  };
  // Added to a phase, it puts the fault behind those of ordinary phases while keeping the order
  // among its own kind: a repeated argument in the third block gets this value plus 4.
  static constexpr std::uint64_t kGeneratedCode = 1u << 30;
  // The outermost frame is not popped, so frames_.back() is valid throughout the parse.
  std::vector<CompileFrame> frames_{{false, true}};
  std::vector<CompileFault> faults_;
  // Name and line in document order. The count also numbers the blocks' phases, so entries must
  // not be removed.
  std::vector<std::pair<std::string, std::uint32_t>> blocks_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fors_;  // open for loops: where they are compiled
  std::uint64_t phase_ = 1, seq_ = 0;
  // Macros and call blocks being read, for the rule on an explicit `caller` argument: it needs a
  // default once the body reads `caller` before writing it (blocks inside are not looked into).
  struct CallerScope {
    bool explicit_without_default;
    std::uint32_t line;
    std::uint64_t phase, seq;
    int blocks;  // block depth where the body stands
    // Whichever is set first settles the matter; caller_named() ignores later uses.
    bool written = false, read = false;
  };
  std::vector<CallerScope> callers_;
  int blocks_open_ = 0;
  bool storing_ = false;  // names being read are assignment targets

  // Marks every open scope at the current block depth, so a use in an inner macro counts for the
  // outer one too. After `{% set caller = 1 %}` in a body, a later read no longer calls for a
  // default.
  void caller_named(bool read) {
    for (auto& c : callers_) {
      if (c.blocks != blocks_open_ || c.written || c.read) continue;
      if (read) c.read = true;
      else c.written = true;
    }
  }
  void open_caller_scope(bool explicit_without_default, std::uint32_t line) {
    // Takes its place in the order now, because the fault becomes known only when the body has
    // been read and must still sort where the macro stands.
    callers_.push_back({explicit_without_default, line, phase_, seq_++, blocks_open_});
  }
  void close_caller_scope() {
    // A copy, as a reference into the vector would dangle after pop_back().
    const CallerScope c = callers_.back();
    callers_.pop_back();
    if (c.explicit_without_default && c.read)
      faults_.push_back({c.phase, c.seq,
                         "When defining macros or call blocks the special \"caller\" argument must be omitted or be "
                         "given a default.",
                         c.line, false});
  }

  // The destructor pops the frame even when fail() throws, so frames open and close with the C++
  // scope that holds the guard.
  struct FrameGuard {
    FrameGuard(std::vector<CompileFrame>& frames, CompileFrame f) : frames_(frames) { frames_.push_back(f); }
    ~FrameGuard() { frames_.pop_back(); }
    std::vector<CompileFrame>& frames_;
  };
  // Softness is not handed down. Directly inside an if, an unknown filter is passed over, but
  // inside a for loop within that if it is a fault again.
  CompileFrame inner() const { return {false, false}; }

  void fault(std::string detail, std::uint32_t line, bool unknown_name = false) {
    faults_.push_back({phase_, seq_++, std::move(detail), line, unknown_name});
  }
  // The compiler meets a chain's outermost filter or test first.
  void use_all(std::vector<Use>& chain) {
    // For `x|a|b` the chain holds a, then b, and b is checked first, so it is the one reported
    // when both are unknown.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (frames_.back().soft) continue;
      if (it->filter ? listed(kFilters, it->name) : listed(kTests, it->name)) continue;
      fault(fmt::format("No {} named '{}'.", it->filter ? "filter" : "test", it->name), it->line, true);
    }
    // Leaves the chain empty, so a caller cannot queue the same names twice.
    chain.clear();
  }

  void compile_checks() {
    for (std::size_t i = 0; i < blocks_.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (blocks_[j].first == blocks_[i].first) {
          faults_.push_back({0, 0, fmt::format("block '{}' defined twice", blocks_[i].first), blocks_[i].second, false});
          // Jumps to the last index so that the outer loop ends too; one repeated name is enough,
          // as phase 0 comes before the rest.
          i = blocks_.size() - 1;
          break;
        }
    if (faults_.empty()) return;
    // The list is not in order by itself: a macro's fault is added after those of its body, and
    // blocks interrupt the code around them.
    auto first = std::min_element(faults_.begin(), faults_.end(), [](const CompileFault& a, const CompileFault& b) {
      return a.phase != b.phase ? a.phase < b.phase : a.seq < b.seq;
    });
    fail(first->detail, first->line);
  }
  std::vector<std::string> tags_;  // statements being parsed, innermost last

  // Several methods on the way down each hold one of these, so the limit is not a count of
  // brackets. In a top-level print, a plain name reaches depth 5 and each pair of parentheses adds
  // 4: 23 pairs give 97 and pass, 24 give 101 and fail.
  struct Depth {
    explicit Depth(int& d) : d_(d) {
      if (++d_ > kMaxDepth) fail("the template is nested too deeply", 1);
    }
    ~Depth() { --d_; }
    int& d_;
  };

  // Tokens come from the lexer one at a time: reaching the place where it broke off raises its error.
  void reach(std::size_t index) {
    // Without a lexer error the list ends in an end token that next() does not pass, so there is
    // nothing to raise.
    if (index >= toks_.size()) {
      if (lex_error_) throw Failure{*lex_error_};
    }
  }
  // The tokens do not change after construction, so a reference from here stays valid, and keeps
  // naming the same token, after next() has moved on.
  const Token& cur() const { return toks_[std::min(i_, toks_.size() - 1)]; }
  // The end token is not consumed, so it can be read again and again. Stepping onto the place
  // where the lexer broke off throws, even though the token just taken was sound.
  Token next() {
    Token t = cur();
    if (t.type != Tok::Eof) {
      ++i_;
      reach(i_);
    }
    return t;
  }
  // Peeks one token ahead without moving. As the peeked token may be the missing one, this too can
  // raise the lexer's error.
  const Token& look() {
    if (cur().type == Tok::Eof) return cur();
    reach(i_ + 1);
    return toks_[i_ + 1];
  }
  void skip(int n) {
    for (int k = 0; k < n; ++k) next();
  }
  bool skip_if_name(std::string_view n) {
    if (!cur().name(n)) return false;
    next();
    return true;
  }
  bool skip_if_op(std::string_view o) {
    if (!cur().op(o)) return false;
    next();
    return true;
  }
  [[noreturn]] void expected(std::string_view what) {
    if (cur().is(Tok::Eof)) fail(fmt::format("unexpected end of template, expected '{}'.", what), cur().line);
    fail(fmt::format("expected token '{}', got '{}'", what, describe(cur())), cur().line);
  }
  Token expect(Tok t, std::string_view what) {
    if (!cur().is(t)) expected(what);
    return next();
  }
  Token expect_op(std::string_view o) {
    if (!cur().op(o)) expected(o);
    return next();
  }
  Token expect_name(std::string_view n) {
    if (!cur().name(n)) expected(n);
    return next();
  }
  // Words such as `if` or `in` are Name tokens like the others, so they are accepted here.
  Token expect_any_name() { return expect(Tok::Name, "name"); }
  void expect_block_end() { expect(Tok::BlockEnd, "end of statement block"); }

  // --- templates and statements ---

  // What a body holds, for the rule that a required block holds only white space.
  struct Body {
    bool blank = true;
  };

  using EndTags = std::initializer_list<std::string_view>;

  // With no end tags given, as at the top level, no name ends the body, and a stray `endif` goes
  // on to be refused as an unknown tag.
  bool is_end(const EndTags* ends) const {
    if (!ends || !cur().is(Tok::Name)) return false;
    for (auto e : *ends)
      if (cur().value == e) return true;
    return false;
  }

  // Stops either at the end of the template or on the name of an end tag, with its `{%` already
  // taken. The caller has to find out which of the two it was.
  Body subparse(const EndTags* ends) {
    Depth guard(depth_);
    Body body;
    while (!cur().is(Tok::Eof)) {
      const Token& t = cur();
      if (t.is(Tok::Data)) {
        // Comments leave no token behind, so white space and comments together keep the body
        // blank.
        for (std::size_t k = 0; k < t.value.size();) {
          if (!space(utf8::next(t.value, k))) body.blank = false;
        }
        next();
      } else if (t.is(Tok::VariableBegin)) {
        next();
        parse_tuple(false, true, {}, false);
        expect(Tok::VariableEnd, "end of print statement");
        // A print counts as content whatever its value would be.
        body.blank = false;
      } else if (t.is(Tok::BlockBegin)) {
        next();
        if (is_end(ends)) return body;
        if (!parse_statement()) body.blank = false;
        // For a statement with a body, this closes the end tag, whose name the statement has
        // already taken.
        expect_block_end();
      } else {
        fail("internal parsing error", t.line);
      }
    }
    return body;
  }

  [[noreturn]] void unknown_tag(const std::string& name, std::uint32_t line) {
    std::string msg = fmt::format("Encountered unknown tag '{}'.", name);
    // Badly nested tags show up here: an `endif` inside an open for loop is no end tag of that
    // loop, and the message names `for`.
    if (!tags_.empty()) msg += fmt::format(" The innermost block that needs to be closed is '{}'.", tags_.back());
    fail(msg, line);
  }

  // Reads the rest of the opening tag, then the body up to one of `ends`. With `drop_needle` the
  // end tag's name is consumed; without it, cur() stays on that name so the caller can see which
  // one it was. The list is a view of the caller's temporary array, so it must not be kept after
  // the call.
  Body statements(EndTags ends, bool drop_needle) {
    // A colon before the tag's end is optional, as in `{% if x: %}`.
    skip_if_op(":");
    expect_block_end();
    Body b = subparse(&ends);
    if (cur().is(Tok::Eof)) {
      std::string msg = "Unexpected end of template. Jinja was looking for the following tags: ";
      bool first = true;
      for (auto e : ends) {
        msg += fmt::format("{}'{}'", first ? "" : " or ", e);
        first = false;
      }
      msg += ".";
      if (!tags_.empty()) msg += fmt::format(" The innermost block that needs to be closed is '{}'.", tags_.back());
      fail(msg, cur().line);
    }
    if (drop_needle) next();
    return b;
  }

  // Gives whether the statement keeps a required block blank (only an empty print does).
  bool parse_statement() {
    const Token t = cur();
    if (!t.is(Tok::Name)) fail("tag name expected", t.line);
    static constexpr std::string_view kStatements[] = {"for", "if",  "block", "extends", "print", "macro", "include",
                                                       "from", "import", "set", "with", "autoescape", "call", "filter"};
    if (std::find(std::begin(kStatements), std::end(kStatements), t.value) == std::end(kStatements))
      unknown_tag(t.value, t.line);
    // Pushed only after the name was found in the table, so an unknown tag is reported with the
    // statement around it and not with itself.
    tags_.push_back(t.value);
    bool blank = false;
    const std::string& s = t.value;
    if (s == "for") parse_for();
    else if (s == "if") parse_if();
    else if (s == "block") parse_block();
    else if (s == "extends") {
      // Queued and not thrown, so the rest of the template is still checked for syntax errors,
      // which take precedence.
      if (!frames_.back().toplevel) fault("cannot use extend from a non top-level scope", t.line);
      next();
      parse_expression(true);
    }
    else if (s == "print") blank = parse_print();
    else if (s == "macro") parse_macro();
    else if (s == "include") parse_include();
    else if (s == "from") parse_from();
    else if (s == "import") parse_import();
    else if (s == "set") parse_set();
    else if (s == "with") parse_with();
    else if (s == "autoescape") { next(); parse_expression(true); statements({"endautoescape"}, true); }
    else if (s == "call") parse_call_block();
    else if (s == "filter") {
      // The frame opens before the filter's name is read, so even inside an if an unknown name
      // here is a fault.
      FrameGuard frame(frames_, inner());
      next();
      std::vector<Use> chain;
      // The first filter has no pipe before it: `{% filter upper|trim %}`.
      parse_filter(true, chain);
      use_all(chain);
      statements({"endfilter"}, true);
    }
    tags_.pop_back();
    return blank;
  }

  void parse_for() {
    next();
    // Claims the loop's place in the order before its target is read; assign_target() uses this
    // entry for a fault about `loop`.
    fors_.emplace_back(phase_, seq_++);
    {
      FrameGuard frame(frames_, inner());
      // `in` counts as an end of the tuple, so a trailing comma is fine: `{% for a, in b %}`.
      assign_target(true, false, {"in"}, false);
    }
    expect_name("in");
    // Conditional expressions are off here, because an `if` after the iterable is the loop's own
    // filter, as in `for x in y if x`.
    parse_tuple(false, false, {"recursive"}, false);  // the loop's own frame is not yet open
    FrameGuard frame(frames_, inner());
    if (skip_if_name("if")) parse_expression(true);
    skip_if_name("recursive");
    // The end tag's name is left in place so that the next line can tell `else` from `endfor`. The
    // else body is read in the same frame.
    statements({"endfor", "else"}, false);
    if (next().value != "endfor") statements({"endfor"}, true);
    fors_.pop_back();
  }

  void parse_if() {
    // The frame opens before the first test, so unknown filters in the tests are passed over as
    // well. `toplevel` is carried along, which allows `extends` inside an if at the top level.
    FrameGuard frame(frames_, {true, frames_.back().toplevel});
    next();
    while (true) {
      parse_tuple(false, false, {}, false);
      statements({"elif", "else", "endif"}, false);
      Token t = next();
      if (t.name("elif")) continue;
      if (t.name("else")) statements({"endif"}, true);
      break;
    }
  }

  void parse_block() {
    next();
    std::string name = expect_any_name().value;
    // The order is fixed: `scoped required` is read, while `required scoped` fails at the end of
    // the tag.
    skip_if_name("scoped");
    bool required = skip_if_name("required");
    if (cur().op("-"))
      fail("Block names in Jinja have to be valid Python identifiers and may not contain hyphens, use an underscore "
           "instead.",
           cur().line);
    // A block's body is compiled on its own, after the template's code, in a frame of its own.
    blocks_.emplace_back(name, cur().line);
    const std::uint64_t outer = phase_;
    // The block is already in the list, so the first gets phase 2. A block b inside a block a gets
    // 3 while a has 2, and a's phase is restored once b ends.
    phase_ = 1 + blocks_.size();
    Body b;
    {
      FrameGuard frame(frames_, inner());
      // Puts the body at a depth of its own, so a `caller` inside does not count for a macro
      // around the block.
      ++blocks_open_;
      b = statements({"endblock"}, true);
      --blocks_open_;
    }
    phase_ = outer;
    if (required && !b.blank) fail("Required blocks can only contain comments or whitespace", cur().line);
    // The name may be repeated after `endblock`. A different one is left in place and fails where
    // the tag should end.
    skip_if_name(name);
  }

  bool parse_print() {
    next();
    bool any = false;
    while (!cur().is(Tok::BlockEnd)) {
      if (any) expect_op(",");
      parse_expression(true);
      any = true;
    }
    // An empty print gives true, which lets a required block around it stay blank.
    return !any;
  }

  // Gives whether an argument named `caller` has no default.
  bool signature() {
    expect_op("(");
    bool any = false, defaults = false;
    bool caller_without_default = false;
    std::vector<std::string> names;
    while (!cur().op(")")) {
      // Unlike a call, a signature takes no trailing comma: after one, a name must follow.
      if (any) expect_op(",");
      const Token arg = cur();
      assign_target(true, true, {}, false);
      // The parser accepts a repeated name; the fault goes behind the ordinary ones and shows only
      // if none of those exists.
      if (std::find(names.begin(), names.end(), arg.value) != names.end())
        faults_.push_back({kGeneratedCode + phase_, seq_++,
                           fmt::format("duplicate argument '{}' in function definition", arg.value), arg.line, false});
      names.push_back(arg.value);
      // A parameter of an inner definition hides `caller` from an outer one.
      if (arg.value == "caller") caller_named(false);
      bool has_default = false;
      if (skip_if_op("=")) {
        parse_expression(true);
        // `defaults` stays set for the rest of the list, so `(a=1, b)` fails at b, while
        // `has_default` belongs to this argument.
        defaults = has_default = true;
      } else if (defaults) {
        fail("non-default argument follows default argument", cur().line);
      }
      if (arg.value == "caller") caller_without_default = !has_default;
      any = true;
    }
    expect_op(")");
    return caller_without_default;
  }

  void parse_macro() {
    const std::uint32_t line = next().line;
    assign_target(true, true, {}, false);
    FrameGuard frame(frames_, inner());
    // Read before the scope opens, so the macro's own `caller` parameter marks the scopes around
    // it as written, but not its own.
    const bool caller = signature();
    open_caller_scope(caller, line);
    statements({"endmacro"}, true);
    close_caller_scope();
  }

  void parse_call_block() {
    std::uint32_t line = next().line;
    bool caller = false;
    if (cur().op("(")) {
      FrameGuard frame(frames_, inner());
      caller = signature();
    }
    open_caller_scope(caller, line);  // the body is compiled before the call
    Node call = parse_expression(true);
    // The outermost part must be the call itself: `f(x)` is accepted, but neither `f` nor
    // `f(x)|upper`.
    if (call.kind != Kind::Call) fail("expected call", line);
    FrameGuard frame(frames_, inner());
    statements({"endcall"}, true);
    close_caller_scope();
  }

  void import_context() {
    // Both words are needed before either is taken, so a lone `with` is left to fail at the end of
    // the tag.
    if ((cur().name("with") || cur().name("without")) && look().name("context")) skip(2);
  }

  void parse_include() {
    next();
    parse_expression(true);
    if (cur().name("ignore") && look().name("missing")) skip(2);
    import_context();
  }

  void parse_import() {
    next();
    parse_expression(true);
    expect_name("as");
    assign_target(true, true, {}, false);
    import_context();
  }

  void parse_from() {
    next();
    parse_expression(true);
    expect_name("import");
    bool any = false;
    // Consumes the two words and gives true when they are there. `with` not followed by `context`
    // is an importable name like any other.
    auto context = [&] {
      if ((cur().value == "with" || cur().value == "without") && cur().is(Tok::Name) && look().name("context")) {
        skip(2);
        return true;
      }
      return false;
    };
    while (true) {
      if (any) expect_op(",");
      if (cur().is(Tok::Name)) {
        if (context()) break;
        Token name = cur();
        assign_target(true, true, {}, false);
        // Checked on the imported name, not on the one it is given: `_x as y` is refused and `x as
        // _y` passes.
        if (!name.value.empty() && name.value[0] == '_')
          fail("names starting with an underline can not be imported", name.line);
        if (skip_if_name("as")) assign_target(true, true, {}, false);
        any = true;
        // Without a comma the list is over. After one, the next round wants a name or the context
        // words, so a comma at the end of the tag is an error.
        if (context() || !cur().op(",")) break;
      } else {
        expect_any_name();
      }
    }
  }

  void parse_set() {
    next();
    assign_target(true, false, {}, true);
    // With `=` this is the one-line form. Otherwise the value is a body up to `endset`, with
    // optional filters before it, as in `{% set x | upper %}`.
    if (skip_if_op("=")) {
      parse_tuple(false, true, {}, false);
      return;
    }
    FrameGuard frame(frames_, inner());
    std::vector<Use> chain;
    parse_filter(false, chain);
    use_all(chain);
    statements({"endset"}, true);
  }

  void parse_with() {
    next();
    bool any = false;
    while (!cur().is(Tok::BlockEnd)) {
      if (any) expect_op(",");
      assign_target(true, false, {}, false);
      expect_op("=");
      parse_expression(true);
      any = true;
    }
    // Opened after the values, so a filter in a value is judged by the surrounding frame and one
    // in the body by this frame.
    FrameGuard frame(frames_, inner());
    statements({"endwith"}, true);
  }

  // --- expressions ---

  Node assign_target(bool with_tuple, bool name_only, EndTags extra, bool with_namespace) {
    // Reads one of three forms: a bare name, a tuple or single target, or one primary. It accepts
    // more than can be assigned, and the check at the end sorts that out, so the message can name
    // the kind found.
    Node target;
    if (name_only) {
      Token t = expect_any_name();
      target = Node{Kind::Name, !constant_name(t.value), t.line};
    } else {
      // Remembers where the target starts, so its tokens can be searched for `loop` once it has
      // been read.
      const std::size_t from = i_;
      const bool was_storing = storing_;
      // Makes parse_primary() count a `caller` in the target as written, not read. The old value
      // is put back afterwards, as targets can be read while another construct is open.
      storing_ = true;
      target = with_tuple ? parse_tuple(true, true, extra, false, with_namespace) : parse_primary();
      storing_ = was_storing;
      // A for loop may not write its special variable anywhere inside it, its own target included.
      for (std::size_t k = from; k < i_ && k < toks_.size() && !fors_.empty(); ++k)
        if (toks_[k].name("loop") && !(k + 1 < toks_.size() && toks_[k + 1].op("."))) {
          // Takes the place that the outermost open loop claimed, so it sorts ahead of faults met
          // later in that loop. `loop` followed by a dot is not counted.
          faults_.push_back({fors_.front().first, fors_.front().second,
                             "Can't assign to special loop variable in for-loop target", toks_[k].line, false});
          break;
        }
    }
    // For `{% set (a, 1) = x %}` the tuple holds a constant, so it is not assignable and the
    // message says 'tuple'.
    if (!target.assignable) fail(fmt::format("can't assign to '{}'", kind_name(target.kind)), target.line);
    return target;
  }

  // `name.attr` as an assignment target inside a tuple.
  Node namespace_ref() {
    Token t = expect_any_name();
    // Takes the dot, which parse_tuple() has already seen with look().
    next();
    expect_any_name();
    return Node{Kind::NSRef, true, t.line};
  }

  // The tokens before which a tuple may stop after a comma, as in `(a,)` or `{{ a, }}`.
  bool tuple_end(EndTags extra) const {
    if (cur().is(Tok::VariableEnd) || cur().is(Tok::BlockEnd) || cur().op(")")) return true;
    for (auto e : extra)
      if (cur().name(e)) return true;
    return false;
  }

  // A comma makes the tuple: without one the single item is given back unchanged, so `(a)` is
  // still an assignable name. Having no item at all is an error unless `explicit_parentheses` is
  // set, for `()`. With `simplified`, items are primaries, with no operators between them.
  Node parse_tuple(bool simplified, bool with_condexpr, EndTags extra, bool explicit_parentheses,
                   bool with_namespace = false) {
    Depth guard(depth_);
    std::uint32_t line = cur().line;
    std::vector<Node> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) expect_op(",");
      if (tuple_end(extra)) break;
      if (simplified && with_namespace && cur().is(Tok::Name) && look().op(".")) items.push_back(namespace_ref());
      else items.push_back(simplified ? parse_primary() : parse_expression(with_condexpr));
      if (cur().op(",")) is_tuple = true;
      else break;
      line = cur().line;
    }
    if (!is_tuple) {
      if (!items.empty()) return items.front();
      if (!explicit_parentheses) fail(fmt::format("Expected an expression, got '{}'", describe(cur())), cur().line);
    }
    // all_of() is true for an empty list, so `()` counts as assignable.
    bool assignable = std::all_of(items.begin(), items.end(), [](const Node& n) { return n.assignable; });
    return Node{Kind::Tuple, assignable, line};
  }

  Node parse_expression(bool with_condexpr) {
    Depth guard(depth_);
    if (!with_condexpr) return parse_or();
    std::uint32_t line = cur().line;
    // An index, not an iterator, because the vector may reallocate while the expression is read.
    // Faults before it belong to earlier text and must survive the removal below.
    const std::size_t mark = faults_.size();
    Node expr = parse_or();
    bool conditional = false;
    // The `else` part may be left out, and another `if` may follow, so this loops.
    while (skip_if_name("if")) {
      parse_or();
      if (skip_if_name("else")) parse_expression(true);
      expr = Node{Kind::Other, false, line};
      line = cur().line;
      conditional = true;
    }
    // A conditional expression is compiled in a soft frame: an unknown name there fails only
    // when the template runs.
    if (conditional)
      faults_.erase(std::remove_if(faults_.begin() + static_cast<std::ptrdiff_t>(mark), faults_.end(),
                                   [](const CompileFault& f) { return f.unknown_name; }),
                    faults_.end());
    return expr;
  }

  // The top of the precedence ladder, from loosest to tightest: or, and, not, comparisons, + and
  // -, ~, the multiplying operators, **, signs. Each level reads its operands from the next. With
  // no operator of its own it passes the operand's Node up unchanged, which keeps a plain name
  // assignable; otherwise the result is not.
  Node parse_or() {
    Node left = parse_and();
    while (skip_if_name("or")) {
      parse_and();
      left = Node{Kind::Other, false, left.line};
    }
    return left;
  }

  Node parse_and() {
    Node left = parse_not();
    while (skip_if_name("and")) {
      parse_not();
      left = Node{Kind::Other, false, left.line};
    }
    return left;
  }

  Node parse_not() {
    if (cur().name("not")) {
      // Guarded because `not` calls itself directly, so a long run of them would otherwise deepen
      // the stack unchecked.
      Depth guard(depth_);
      std::uint32_t line = next().line;
      parse_not();
      return Node{Kind::Other, false, line};
    }
    return parse_compare();
  }

  Node parse_compare() {
    std::uint32_t line = cur().line;
    Node expr = parse_math1();
    bool any = false;
    while (true) {
      const Token& t = cur();
      if (t.op("==") || t.op("!=") || t.op("<") || t.op("<=") || t.op(">") || t.op(">=")) {
        next();
        parse_math1();
      } else if (skip_if_name("in")) {
        parse_math1();
      } else if (t.name("not") && look().name("in")) {
        skip(2);
        parse_math1();
      } else {
        break;
      }
      any = true;
    }
    return any ? Node{Kind::Other, false, line} : expr;
  }

  Node parse_math1() {
    Node left = parse_concat();
    while (cur().op("+") || cur().op("-")) {
      next();
      parse_concat();
      left = Node{Kind::Other, false, left.line};
    }
    return left;
  }

  // Binds tighter than + and -, so `a + b ~ c` groups as `a + (b ~ c)`.
  Node parse_concat() {
    Node left = parse_math2();
    bool any = false;
    while (cur().op("~")) {
      next();
      parse_math2();
      any = true;
    }
    return any ? Node{Kind::Other, false, left.line} : left;
  }

  Node parse_math2() {
    Node left = parse_pow();
    while (cur().op("*") || cur().op("/") || cur().op("//") || cur().op("%")) {
      next();
      parse_pow();
      left = Node{Kind::Other, false, left.line};
    }
    return left;
  }

  Node parse_pow() {
    // The operand includes its sign and filters, so `-a ** b` groups as `(-a) ** b`.
    Node left = parse_unary(true);
    while (cur().op("**")) {
      next();
      parse_unary(true);
      left = Node{Kind::Other, false, left.line};
    }
    return left;
  }

  Node parse_unary(bool with_filter) {
    Depth guard(depth_);
    Node node;
    if (cur().op("-") || cur().op("+")) {
      std::uint32_t line = next().line;
      // The inner operand is read without filters, so in `-x|abs` the filter applies to `-x` as a
      // whole.
      parse_unary(false);
      node = Node{Kind::Other, false, line};
    } else {
      node = parse_primary();
    }
    node = parse_postfix(node);
    if (with_filter) node = parse_filter_expr(node);
    return node;
  }

  Node parse_primary() {
    Depth guard(depth_);
    const Token t = cur();
    if (t.is(Tok::Name)) {
      next();
      if (constant_name(t.value)) return Node{Kind::Const, false, t.line};
      // A constant or an attribute after a dot does not get this far, so this sees `caller` as a
      // plain name only.
      if (t.value == "caller") caller_named(!storing_);
      return Node{Kind::Name, true, t.line};
    }
    if (t.is(Tok::String)) {
      // Neighbouring strings form one constant, as in `'a' 'b'`.
      next();
      while (cur().is(Tok::String)) next();
      return Node{Kind::Const, false, t.line};
    }
    if (t.is(Tok::Integer) || t.is(Tok::Float)) {
      next();
      return Node{Kind::Const, false, t.line};
    }
    if (t.op("(")) {
      next();
      Node n = parse_tuple(false, true, {}, true);
      expect_op(")");
      return n;
    }
    if (t.op("[")) {
      next();
      bool any = false;
      while (!cur().op("]")) {
        if (any) expect_op(",");
        // Tested again after the comma, which allows a trailing one: `[1,]` passes, while `[,]`
        // fails for want of an expression.
        if (cur().op("]")) break;
        parse_expression(true);
        any = true;
      }
      expect_op("]");
      return Node{Kind::List, false, t.line};
    }
    if (t.op("{")) {
      next();
      bool any = false;
      while (!cur().op("}")) {
        if (any) expect_op(",");
        if (cur().op("}")) break;
        parse_expression(true);
        expect_op(":");
        parse_expression(true);
        any = true;
      }
      expect_op("}");
      return Node{Kind::Dict, false, t.line};
    }
    fail(fmt::format("unexpected '{}'", describe(t)), t.line);
  }

  // The last suffix decides the kind: `a.b(x)` is a call, `a(x).b` is not.
  Node parse_postfix(Node node) {
    while (true) {
      if (cur().op(".") || cur().op("[")) node = parse_subscript(node);
      else if (cur().op("(")) node = parse_call(node);
      else return node;
    }
  }

  Node parse_filter_expr(Node node) {
    // Filters and tests share one chain and are checked at the end of it, as the outermost, and so
    // the last written, has to come first.
    std::vector<Use> chain;
    while (true) {
      if (cur().op("|")) node = parse_filter(false, chain);
      else if (cur().name("is")) node = parse_test(node, chain);
      else if (cur().op("(")) node = parse_call(node);
      else break;
    }
    use_all(chain);
    return node;
  }

  Node parse_subscript(Node node) {
    Token t = next();
    if (t.op(".")) {
      Token attr = next();
      // An integer may follow the dot, as in `a.0`; float_length() sees to it that `a.0.1` arrives
      // as separate integers.
      if (attr.is(Tok::Name) || attr.is(Tok::Integer)) return Node{Kind::Other, false, t.line};
      fail("expected name or number", attr.line);
    }
    bool any = false;
    while (!cur().op("]")) {
      if (any) expect_op(",");
      subscribed();
      any = true;
    }
    expect_op("]");
    (void)node;
    return Node{Kind::Other, false, t.line};
  }

  void subscribed() {
    // Reads one index or slice, in which the parts around the colons may be left out. For `::2`
    // the first colon is taken here, the second is seen at once so no stop value is read, and 2 is
    // the step.
    if (cur().op(":")) {
      next();
    } else {
      parse_expression(true);
      // An expression with no colon after it is a plain index.
      if (!cur().op(":")) return;
      next();
    }
    if (!cur().op(":") && !cur().op("]") && !cur().op(",")) parse_expression(true);
    if (cur().op(":")) {
      next();
      if (!cur().op("]") && !cur().op(",")) parse_expression(true);
    }
  }

  void call_args() {
    Token open = expect_op("(");
    bool require_comma = false, dyn_args = false, dyn_kwargs = false, kwargs = false;
    std::vector<std::string> keywords;  // a keyword given twice does not compile
    // Blames the opening parenthesis, so in a call spread over lines the error gives the line
    // where its arguments begin.
    auto ensure = [&](bool ok) {
      if (!ok) fail("invalid syntax for function call expression", open.line);
    };
    while (!cur().op(")")) {
      if (require_comma) {
        expect_op(",");
        if (cur().op(")")) break;
      }
      if (cur().op("*")) {
        // After `*x` no second one and no positional argument may come, though keywords still may;
        // after `**y` none of these forms is accepted.
        ensure(!dyn_args && !dyn_kwargs);
        next();
        parse_expression(true);
        dyn_args = true;
      } else if (cur().op("**")) {
        ensure(!dyn_kwargs);
        next();
        parse_expression(true);
        dyn_kwargs = true;
      } else if (cur().is(Tok::Name) && look().op("=")) {
        ensure(!dyn_kwargs);
        const Token keyword = cur();
        // As with repeated parameters, this is queued behind the ordinary faults and reading goes
        // on.
        if (std::find(keywords.begin(), keywords.end(), keyword.value) != keywords.end())
          faults_.push_back({kGeneratedCode + phase_, seq_++,
                             fmt::format("keyword argument repeated: {}", keyword.value), keyword.line, false});
        keywords.push_back(keyword.value);
        skip(2);
        parse_expression(true);
        kwargs = true;
      } else {
        // A positional argument must come before keywords and both starred forms: `f(a=1, b)`
        // fails here. `f(a==1)` is positional, since `==` is one token and not the `=` looked for
        // above.
        ensure(!dyn_args && !dyn_kwargs && !kwargs);
        parse_expression(true);
      }
      require_comma = true;
    }
    expect_op(")");
  }

  Node parse_call(Node node) {
    std::uint32_t line = cur().line;
    call_args();
    (void)node;
    // The one place that gives Kind::Call, which parse_call_block() tests for.
    return Node{Kind::Call, false, line};
  }

  // `| name(args)` repeated; `inline_first` when the first filter has no pipe before it.
  Node parse_filter(bool inline_first, std::vector<Use>& chain) {
    std::uint32_t line = cur().line;
    // Without `inline_first` there may be no filter at all, and then the chain is left as it was.
    while (cur().op("|") || inline_first) {
      if (!inline_first) next();
      Token name = expect_any_name();
      line = name.line;
      while (cur().op(".")) {
        next();
        // A dotted name is joined and looked up as a whole.
        name.value += "." + expect_any_name().value;
      }
      chain.push_back({true, name.value, line});
      if (cur().op("(")) call_args();
      // Cleared after the first filter, so the later ones need their pipe.
      inline_first = false;
    }
    return Node{Kind::Other, false, line};
  }

  Node parse_test(Node node, std::vector<Use>& chain) {
    Token is = next();
    skip_if_name("not");
    std::string name = expect_any_name().value;
    while (cur().op(".")) {
      next();
      name += "." + expect_any_name().value;
    }
    // Queued under the line of `is`, not of the test's name, when the two stand on different
    // lines.
    chain.push_back({false, name, is.line});
    const Token& t = cur();
    if (t.op("(")) {
      // Arguments come in parentheses or as one bare operand, as in `x is divisibleby 3`. The
      // words `else`, `or` and `and` are not operands, so `x is defined and y` goes on as a
      // logical expression.
      call_args();
    } else if ((t.is(Tok::Name) || t.is(Tok::String) || t.is(Tok::Integer) || t.is(Tok::Float) || t.op("[") ||
                t.op("{")) &&
               !t.name("else") && !t.name("or") && !t.name("and")) {
      if (t.name("is")) fail("You cannot chain multiple tests with is", t.line);
      // Takes suffixes but no filters, so a pipe after the operand continues the chain of the
      // whole expression.
      parse_postfix(parse_primary());
    }
    (void)node;
    return Node{Kind::Other, false, is.line};
  }
};

}  // namespace

// Gives nothing when the template compiles, else the one error that comes first.
std::optional<SyntaxError> check_syntax(std::string_view text) {
  // Line ends are read as the template language reads them: \r\n, \r and \n are one line
  // feed each, and one line feed at the very end is dropped.
  std::string source;
  source.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // Skips the second half of a `\r\n` pair, which would otherwise count as two lines and shift
      // later line numbers.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      source += '\n';
    } else {
      source += text[i];
    }
  }
  if (!source.empty() && source.back() == '\n') source.pop_back();

  std::vector<Token> tokens;
  std::optional<SyntaxError> lex_error;
  // The lexer's error is handed on and not returned here, because the tokens before it may hold an
  // earlier error.
  Lexer(source).run(tokens, lex_error);
  try {
    Parser parser(std::move(tokens), std::move(lex_error));
    parser.parse();
  } catch (Failure& f) {
    return std::move(f.error);
  }
  return std::nullopt;
}

std::string describe(const SyntaxError& e, std::string_view template_name) {
  // A typical result is `syntax error: tag name expected (in page.html:3)`.
  return fmt::format("syntax error: {} (in {}:{})", e.detail, template_name, e.line);
}

}  // namespace korvel::jinja
