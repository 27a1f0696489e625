#include "boundary/normal_form.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cstdint>
#include <cstring>

#include "utf8/utf8.hpp"

namespace korvel::boundary {
namespace {

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The position of the first non-ASCII byte, or the size.
std::size_t first_non_ascii(std::string_view text) {
  std::size_t i = 0;
  // Eight bytes at a time while none has its high bit set.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < text.size() && is_ascii(text[i])) ++i;
  return i;
}

// Whether an ASCII text holds a letter A to Z; eight bytes at a time (no byte has its high bit
// set, so no sum carries into the next byte).
bool has_ascii_upper(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w + 0x3F3F3F3F3F3F3F3Full) & ~(w + 0x2525252525252525ull) & 0x8080808080808080ull) return true;
  }
  for (; i < text.size(); ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') return true;
  return false;
}

// ASCII that lower-casing reads as context: letters, and the marks it passes over.
bool is_soft_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'' || c == '.' || c == ':' || c == '^' ||
         c == '`';
}

// Fixed here rather than taken from the library's property, so that the normal form does
// not move with the library's Unicode version.
struct Range {
  char32_t first, last;
};
constexpr Range kIgnorable[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

icu::UnicodeString without_ignorables(const icu::UnicodeString& in) {
  bool any = false;
  for (int32_t i = 0; i < in.length() && !any;) {
    UChar32 c = in.char32At(i);
    any = is_ignorable(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  if (!any) return in;
  icu::UnicodeString out;
  for (int32_t i = 0; i < in.length();) {
    UChar32 c = in.char32At(i);
    if (!is_ignorable(static_cast<char32_t>(c))) out.append(c);
    i += U16_LENGTH(c);
  }
  return out;
}

void append_normalized(std::string_view piece, std::string& out) {
  icu::UnicodeString u = without_ignorables(
      icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size()))));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString n = nfkc->normalize(u, status);
    if (U_SUCCESS(status)) u = n;
  }
  without_ignorables(u).toUTF8String(out);
}

void append_lowered(std::string_view piece, std::string& out) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

// A text rewritten part by part, left to right: it is copied only once some part's new form
// differs from the part, and the text itself is the answer when none does.
class Rewrite {
 public:
  Rewrite(std::string_view text, std::string& storage) : text_(text), storage_(storage) {}
  // text[from, to) reads `with`; parts are given in order and do not overlap.
  void replace(std::size_t from, std::size_t to, std::string_view with) {
    if (!copying_) {
      if (text_.substr(from, to - from) == with) return;
      storage_.clear();
      storage_.reserve(text_.size() + with.size());
      copying_ = true;
    }
    storage_.append(text_.substr(kept_, from - kept_));
    storage_.append(with);
    kept_ = to;
  }
  std::string_view finish() {
    if (!copying_) return text_;
    storage_.append(text_.substr(kept_));
    return storage_;
  }

 private:
  std::string_view text_;
  std::string& storage_;
  bool copying_ = false;
  std::size_t kept_ = 0;  // text_ before it is in storage_ (once copying)
};

void append_ascii_folded(std::string_view piece, std::string& out) {
  std::size_t from = out.size();
  out.append(piece);
  for (std::size_t k = from; k < out.size(); ++k)
    if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] - 'A' + 'a');
}

}  // namespace

bool is_ignorable(char32_t c) {
  for (const Range& r : kIgnorable)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_word_character(char32_t c) { return c == U'_' || is_alphanumeric(c); }

std::string_view normalize_text(std::string_view text, std::string& storage) {
  std::size_t i = first_non_ascii(text);
  if (i == text.size()) return text;
  // An ASCII character is its own normal form and composes with nothing after it but a
  // non-ASCII mark: only the non-ASCII runs go through the library, each with the ASCII
  // character before it. The text is copied only from the first run whose form differs.
  Rewrite out(text, storage);
  std::string piece;
  std::size_t done = 0;
  while (i < text.size()) {
    std::size_t start = i > done ? i - 1 : i;
    std::size_t end = i;
    while (end < text.size() && !is_ascii(text[end])) ++end;
    piece.clear();
    append_normalized(text.substr(start, end - start), piece);
    out.replace(start, end, piece);
    done = end;
    i = end + first_non_ascii(text.substr(end));
  }
  return out.finish();
}

std::string_view fold_case(std::string_view text, std::string& storage) {
  std::size_t i = first_non_ascii(text);
  if (i == text.size()) {
    if (!has_ascii_upper(text)) return text;
    storage.assign(text);
    for (char& c : storage)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return storage;
  }
  // Lower-casing looks at the letters around a character (a final sigma), across letters and
  // case-ignorable marks only: each non-ASCII run goes through the library with the ASCII
  // letters and marks around it, and the rest of the text is folded byte by byte. The text is
  // copied only from the first part whose form differs.
  Rewrite out(text, storage);
  std::string piece;
  std::size_t done = 0;
  auto ascii_part = [&](std::size_t from, std::size_t to) {
    if (!has_ascii_upper(text.substr(from, to - from))) return;
    piece.clear();
    append_ascii_folded(text.substr(from, to - from), piece);
    out.replace(from, to, piece);
  };
  while (i < text.size()) {
    std::size_t start = i;
    while (start > done && is_soft_ascii(text[start - 1])) --start;
    std::size_t end = i;
    while (end < text.size() && (!is_ascii(text[end]) || is_soft_ascii(text[end]))) ++end;
    ascii_part(done, start);
    piece.clear();
    append_lowered(text.substr(start, end - start), piece);
    out.replace(start, end, piece);
    done = end;
    i = end + first_non_ascii(text.substr(end));
  }
  ascii_part(done, text.size());
  return out.finish();
}

std::string normalize_and_fold(std::string_view text) {
  std::string a, b;
  std::string_view n = normalize_text(text, a);
  return std::string(fold_case(n, b));
}

bool same_term(std::string_view a, std::string_view b) { return normalize_and_fold(a) == normalize_and_fold(b); }

}  // namespace korvel::boundary
