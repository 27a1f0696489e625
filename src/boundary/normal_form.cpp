#include "boundary/normal_form.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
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

// Well-formed UTF-8 goes through the library as UTF-8, without the round trip through UTF-16;
// ill-formed UTF-8 does (which reads each ill-formed sequence as U+FFFD).
void append_normalized_utf16(std::string_view piece, std::string& out) {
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

// Well-formed UTF-8 without its default-ignorable code points into `out`; false (and `out` left
// alone) when it has none.
bool strip_ignorables(std::string_view in, std::string& out) {
  // The first bytes an ignorable code point's UTF-8 can begin with; any other character is stepped
  // over by its first byte's count of bytes, and what lies between ignorables is kept whole.
  // Of the two-byte ones, U+00AD, U+034F and U+061C are told by their bytes alone.
  auto two = [](unsigned char b, unsigned char c) {
    return (b == 0xC2 && c == 0xAD) || (b == 0xCD && c == 0x8F) || (b == 0xD8 && c == 0x9C);
  };
  auto may_be_ignorable = [](unsigned char b) {
    return (b >= 0xE1 && b <= 0xE3) || b == 0xEF || b == 0xF0 || b == 0xF3;
  };
  bool any = false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    const std::size_t at = i;
    if (b >= 0xC0 && b < 0xE0) {
      i += 2;
      if (!two(b, i - 1 < in.size() ? static_cast<unsigned char>(in[i - 1]) : 0)) continue;
    } else if (!may_be_ignorable(b)) {
      i += b < 0xC0 ? 1 : b < 0xF0 ? 3 : 4;
      continue;
    } else if (!is_ignorable(utf8::next(in, i))) {
      continue;
    }
    if (!any) out.clear();
    any = true;
    out.append(in.substr(kept, at - kept));
    kept = i;
  }
  if (any) out.append(in.substr(kept));
  return any;
}

void append_normalized(std::string_view piece, std::string& out) {
  if (!utf8::valid(piece)) return append_normalized_utf16(piece, out);
  std::string stripped, normal, again;
  std::string_view p = strip_ignorables(piece, stripped) ? std::string_view(stripped) : piece;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  const icu::StringPiece sp(p.data(), static_cast<int32_t>(p.size()));
  if (U_SUCCESS(status) && !nfkc->isNormalizedUTF8(sp, status) && U_SUCCESS(status)) {
    icu::StringByteSink<std::string> sink(&normal, static_cast<int32_t>(p.size()));
    nfkc->normalizeUTF8(0, sp, sink, nullptr, status);
    if (U_SUCCESS(status)) p = normal;
  }
  out.append(strip_ignorables(p, again) ? std::string_view(again) : p);
}

void append_lowered(std::string_view piece, std::string& out) {
  const std::size_t before = out.size();
  if (utf8::valid(piece)) {
    UErrorCode status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(piece.size()));
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())), sink,
                              nullptr, status);
    if (U_SUCCESS(status)) return;
    out.resize(before);
  }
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

// Once a text's non-ASCII runs come thick (more than a few, less than 256 bytes apart on
// average), the rest of it goes through the library whole: a call per run costs more than the
// copy. The rest begins where a run ended, before an ASCII character, which composes with nothing
// before it and, for lower-casing, is no letter or mark, so ends any context.
bool dense(std::size_t runs, std::size_t span) { return runs > 16 && span < runs * 256; }

void append_ascii_folded(std::string_view piece, std::string& out) {
  std::size_t from = out.size();
  out.append(piece);
  for (std::size_t k = from; k < out.size(); ++k)
    if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] - 'A' + 'a');
}

// Text whose characters all lie below U+0100 (ASCII and two-byte UTF-8 led by C2 or C3): none
// of them is a combining mark, none composes with what stands before it, and each one's normal
// form begins with a character that is not a mark either, so its normal form is each character's
// own, one after the other; those forms are looked up, each computed once by the library.
bool below_u0100(std::string_view text, std::size_t from) {
  for (std::size_t i = from + first_non_ascii(text.substr(from)); i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b != 0xC2 && b != 0xC3) || i + 1 >= text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80)
      return false;
    i += 2;
    i += first_non_ascii(text.substr(i));
  }
  return true;
}

// Well-formed UTF-8 without a capital sigma: lower-casing looks at the neighbours of that letter
// alone, and maps each other character to one character but for U+0130, so each is looked up by
// itself.
bool lowers_alone(std::string_view text, std::size_t from) {
  return text.substr(from).find("\xCE\xA3") == std::string_view::npos && utf8::valid(text.substr(from));
}

char32_t two_byte(std::string_view text, std::size_t i) {
  return (char32_t{static_cast<unsigned char>(text[i]) & 0x1Fu} << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
}

// By character from U+0080 to U+00FF, its normal form and the most bytes it takes folded or not.
struct Forms {
  std::string normal[0x80];
  std::size_t searched[0x80] = {};
  char32_t lower[0x80] = {};
  Forms() {
    for (char32_t c = 0x80; c < 0x100; ++c) lower[c - 0x80] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    std::string one, folded;
    for (char32_t c = 0x80; c < 0x100; ++c) {
      one.clear();
      utf8::append(one, c);
      append_normalized_utf16(one, normal[c - 0x80]);
      folded.clear();
      append_lowered(normal[c - 0x80], folded);
      searched[c - 0x80] = std::max(normal[c - 0x80].size(), folded.size());
    }
  }
};
const Forms& forms() {
  static const Forms f;
  return f;
}

// Each character below U+0100 from `from` on rewritten to its normal form.
std::string_view normal_by_character(std::string_view text, std::size_t from, std::string& storage) {
  const Forms& f = forms();
  Rewrite out(text, storage);
  for (std::size_t i = from; i < text.size(); i += first_non_ascii(text.substr(i))) {
    const std::string& form = f.normal[two_byte(text, i) - 0x80];
    if (form != text.substr(i, 2)) out.replace(i, i + 2, form);
    i += 2;
  }
  return out.finish();
}

// Each character from `from` on lower-cased alone (see lowers_alone), ASCII a stretch at a time.
std::string_view lower_by_character(std::string_view text, std::size_t from, std::string& storage) {
  Rewrite out(text, storage);
  std::string piece;
  std::size_t done = 0;
  auto ascii = [&](std::size_t to) {
    const std::string_view part = text.substr(done, to - done);
    if (!has_ascii_upper(part)) return;
    piece.clear();
    append_ascii_folded(part, piece);
    out.replace(done, to, piece);
  };
  for (std::size_t i = from; (i += first_non_ascii(text.substr(i))) < text.size();) {
    ascii(i);
    const std::size_t at = i;
    const char32_t c = utf8::next(text, i);
    const char32_t l = c < 0x100 ? forms().lower[c - 0x80] : static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    if (c == 0x130) out.replace(at, i, "i\xCC\x87");
    else if (l != c) {
      piece.clear();
      utf8::append(piece, l);
      out.replace(at, i, piece);
    }
    done = i;
  }
  ascii(text.size());
  return out.finish();
}

}  // namespace

std::size_t searched_length(char32_t c) { return c < 0x80 ? 1 : forms().searched[c - 0x80]; }

bool is_ignorable(char32_t c) {
  for (const Range& r : kIgnorable) {  // in ascending order
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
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
  if (below_u0100(text, i)) return normal_by_character(text, i, storage);
  // An ASCII character is its own normal form and composes with nothing after it but a
  // non-ASCII mark: only the non-ASCII runs go through the library, each with the ASCII
  // character before it. The text is copied only from the first run whose form differs.
  Rewrite out(text, storage);
  std::string piece;
  std::size_t done = 0;
  for (std::size_t runs = 1, first = i; i < text.size(); ++runs) {
    if (dense(runs, i - first)) {
      piece.clear();
      append_normalized(text.substr(done), piece);
      out.replace(done, text.size(), piece);
      break;
    }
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
  if (lowers_alone(text, i)) return lower_by_character(text, i, storage);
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
  for (std::size_t runs = 1, first = i; i < text.size(); ++runs) {
    if (dense(runs, i - first)) {
      piece.clear();
      append_lowered(text.substr(done), piece);
      out.replace(done, text.size(), piece);
      return out.finish();
    }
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
