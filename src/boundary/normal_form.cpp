#include "boundary/normal_form.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "utf8/utf8.hpp"

namespace korvel::boundary {
namespace {

bool all_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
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
  icu::UnicodeString out;
  for (int32_t i = 0; i < in.length();) {
    UChar32 c = in.char32At(i);
    if (!is_ignorable(static_cast<char32_t>(c))) out.append(c);
    i += U16_LENGTH(c);
  }
  return out;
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
  if (all_ascii(text)) return text;
  icu::UnicodeString u = without_ignorables(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString n = nfkc->normalize(u, status);
    if (U_SUCCESS(status)) u = n;
  }
  u = without_ignorables(u);
  storage.clear();
  u.toUTF8String(storage);
  if (storage == text) return text;
  return storage;
}

std::string_view fold_case(std::string_view text, std::string& storage) {
  if (all_ascii(text)) {
    bool upper = false;
    for (char c : text)
      if (c >= 'A' && c <= 'Z') upper = true;
    if (!upper) return text;
    storage.assign(text);
    for (char& c : storage)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return storage;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  storage.clear();
  u.toUTF8String(storage);
  if (storage == text) return text;
  return storage;
}

std::string normalize_and_fold(std::string_view text) {
  std::string a, b;
  std::string_view n = normalize_text(text, a);
  return std::string(fold_case(n, b));
}

bool same_term(std::string_view a, std::string_view b) { return normalize_and_fold(a) == normalize_and_fold(b); }

}  // namespace korvel::boundary
