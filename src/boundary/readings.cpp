#include "boundary/readings.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "boundary/normal_form.hpp"
#include "platform/charset.hpp"
#include "utf8/utf8.hpp"

namespace korvel::boundary {
namespace {

// A character that can be part of a term: not a control (a tab is kept; a line ending separates
// runs), not a surrogate, not the replacement character or a noncharacter.
bool legible(char32_t c) {
  if (c < 0x80) return c == '\t' || (c >= 0x20 && c != 0x7F);
  if (c <= 0x9F) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != utf8::kReplacement && c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

bool legible_latin1(unsigned char b) { return b == '\t' || (b >= 0x20 && b != 0x7F && (b < 0x80 || b >= 0xA0)); }

// UTF-16 in one byte order, as UTF-8 into `out`; false when a unit is zero or a surrogate is unpaired.
bool from_utf16(std::string_view bytes, bool big_endian, std::string& out) {
  if (bytes.size() % 2 != 0) return false;
  out.clear();
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char32_t {
    auto x = static_cast<unsigned char>(bytes[i]), y = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (char32_t{x} << 8 | y) : (char32_t{y} << 8 | x);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c == 0 || (c >= 0xDC00 && c <= 0xDFFF)) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return false;
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    utf8::append(out, c);
  }
  return true;
}

// The code points of UTF-16 or UTF-32 in one byte order, an unpaired surrogate or a value past
// U+10FFFF read as U+FFFD, each with the offset just past it, until `each` answers false; true
// when every one was given.
template <class F>
bool each_unit_character(std::string_view bytes, unsigned width, bool big_endian, F&& each) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size() / width * width;
  auto unit = [&](std::size_t i) -> char32_t {
    char32_t u = 0;
    for (unsigned k = 0; k < width; ++k) u |= char32_t{b[i + (big_endian ? width - 1 - k : k)]} << (8 * k);
    return u;
  };
  for (std::size_t i = 0; i < n; i += width) {
    char32_t c = unit(i);
    if (width == 2 && c >= 0xD800 && c <= 0xDBFF && i + 2 < n) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        if (!each(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00), i + 2)) return false;
        continue;
      }
    }
    if (!each((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? utf8::kReplacement : c, i + width)) return false;
  }
  return true;
}

// Characters few enough to be one short phrase.
constexpr std::size_t kShortText = 16;

// Han, kana, hangul and their punctuation and full-width forms: the scripts a short text may be
// written in without a character below U+0100.
bool east_asian(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

// Whether all of the bytes read as text in UTF-16 or UTF-32 of one byte order: a whole number of
// units, no unpaired surrogate, no value past U+10FFFF, at most one unit in a hundred a control
// other than a tab or a line ending, and at least one in 64 below U+0100 (spaces, line ends,
// digits: text in any script has some; Latin-1 or Shift-JIS text read two bytes at a time has
// none). `latin` counts the characters below U+0100.
bool looks_like(std::string_view bytes, unsigned width, bool big_endian, std::size_t& latin) {
  if (bytes.empty() || bytes.size() % width != 0) return false;
  const std::size_t allowed = bytes.size() / width / 100;
  std::size_t controls = 0, eastern = 0;
  latin = 0;
  bool fits = true;
  each_unit_character(bytes, width, big_endian, [&](char32_t c, std::size_t) {
    if (c == utf8::kReplacement || c == 0xFFFE || c == 0xFFFF) return fits = false;
    if (east_asian(c)) ++eastern;
    if (c < 0x100) {
      ++latin;
      if (!(c == '\t' || c == '\n' || c == '\r' || c == '\f') && (c < 0x20 || (c >= 0x7F && c <= 0x9F)) &&
          ++controls > allowed)
        return fits = false;
    }
    return true;
  });
  // A word or two of kana, hangul or Han needs no space or digit among them.
  const std::size_t characters = bytes.size() / width;
  return fits && (latin >= (characters + 63) / 64 || (characters <= kShortText && eastern * width >= bytes.size()));
}

// The first bytes the encoding detector looks at.
constexpr std::size_t kDetectedPrefix = 64 * 1024;
// Detections below this confidence (out of 100) are the detector's guesses at noise.
constexpr std::int32_t kDetectedConfidence = 20;
constexpr std::size_t kDetectedAtMost = 3;

struct DetectorClose {
  void operator()(UCharsetDetector* d) const noexcept { ucsdet_close(d); }
};
struct ConverterClose {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

// The legacy encodings a detector recognises in the bytes from their first non-ASCII byte on
// (ASCII before it tells no encoding from another), best first; only for content that looks like
// text in one (no zero byte there), and without those read already.
std::vector<std::string> detected_encodings(std::string_view bytes) {
  std::vector<std::string> out;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t from = 0;
  while (from < bytes.size() && b[from] < 0x80) ++from;
  if (from == bytes.size()) return out;
  // A line or so of what comes before, so that the detector sees the text it stands in.
  from = from > 256 ? from - 256 : 0;
  const std::string_view prefix = bytes.substr(from, kDetectedPrefix);
  if (prefix.find('\0') != std::string_view::npos) return out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, DetectorClose> detector(ucsdet_open(&status));
  if (U_FAILURE(status)) return out;
  ucsdet_setText(detector.get(), prefix.data(), static_cast<int32_t>(prefix.size()), &status);
  int32_t found = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &found, &status);
  if (U_FAILURE(status)) return out;
  for (int32_t i = 0; i < found && out.size() < kDetectedAtMost; ++i) {
    UErrorCode s = U_ZERO_ERROR;
    const int32_t confidence = ucsdet_getConfidence(matches[i], &s);
    const char* name = ucsdet_getName(matches[i], &s);
    if (U_FAILURE(s) || !name || confidence < kDetectedConfidence) continue;
    const std::string_view n(name);
    if (n == "UTF-8" || n == "ISO-8859-1" || n.rfind("UTF-16", 0) == 0 || n.rfind("UTF-32", 0) == 0) continue;
    out.emplace_back(n);
  }
  return out;
}

// The multi-byte encodings of Chinese, Japanese and Korean text: any of them can be what short
// text is in, where a detector has too little to go on, so each that reads the bytes without an
// error is read. The ISO-2022 ones are 7-bit, and read only where their escapes stand. ICU has no
// converter for JOHAB: the C library's reads it, as it does for git.
constexpr std::string_view kEightBitCjk[] = {"Shift_JIS", "EUC-JP", "EUC-KR", "GB18030", "Big5", "JOHAB"};
constexpr std::string_view kEscapedCjk[] = {"ISO-2022-JP", "ISO-2022-KR", "ISO-2022-CN"};
// The single-byte Cyrillic encodings, which a detector cannot tell from Latin-1 in a word or two:
// read where the bytes look like legacy text (no zero byte).
constexpr std::string_view kEightBitCyrillic[] = {"KOI8-R", "windows-1251"};

// Whether the converter of `charset` reads all of the bytes without an invalid or unmapped
// sequence; it stops at the first.
bool decodes_cleanly(std::string_view bytes, std::string_view charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(std::string(charset).c_str(), &status));
  if (U_FAILURE(status) || !converter) return platform::iconv_to_utf8_exactly(bytes, std::string(charset)).has_value();
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return false;
  UChar units[8192];
  const char* source = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  while (true) {
    UChar* target = units;
    status = U_ZERO_ERROR;
    ucnv_toUnicode(converter.get(), &target, units + std::size(units), &source, end, nullptr, true, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    return U_SUCCESS(status);
  }
}

// An escape that designates a multi-byte set of ISO-2022 (ESC $ …).
bool holds_iso2022_escape(std::string_view bytes) { return bytes.find("\x1b$") != std::string_view::npos; }

void add_clean_decodings(std::string_view bytes, std::vector<Reading>& out) {
  auto read_already = [&](std::string_view charset) {
    return std::any_of(out.begin(), out.end(), [&](const Reading& r) {
      return r.kind == ReadingKind::Detected && ucnv_compareNames(r.charset.c_str(), std::string(charset).c_str()) == 0;
    });
  };
  auto consider = [&](std::string_view charset) {
    if (!read_already(charset) && decodes_cleanly(bytes, charset))
      out.push_back({ReadingKind::Detected, std::string(charset)});
  };
  if (holds_iso2022_escape(bytes))
    for (std::string_view charset : kEscapedCjk) consider(charset);
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::any_of(b, b + bytes.size(), [](unsigned char c) { return c >= 0x80; })) {
    for (std::string_view charset : kEightBitCjk) consider(charset);
    if (bytes.find('\0') == std::string_view::npos)
      for (std::string_view charset : kEightBitCyrillic) consider(charset);
  }
}

// By byte: a legible ASCII character, a legible Latin-1 one, and the bytes the searched form of
// that Latin-1 character takes.
struct ByteClasses {
  bool ascii[256] = {}, latin[256] = {};
  std::uint8_t searched[256] = {};
  ByteClasses() {
    for (unsigned b = 0; b < 256; ++b) {
      ascii[b] = b < 0x80 && legible(b);
      latin[b] = legible_latin1(static_cast<unsigned char>(b));
      searched[b] = latin[b] ? static_cast<std::uint8_t>(searched_length(b)) : 0;
    }
  }
};
const ByteClasses& classes() {
  static const ByteClasses k;
  return k;
}

}  // namespace

std::optional<std::string> Reading::name() const {
  switch (kind) {
    case ReadingKind::Text: return std::nullopt;
    case ReadingKind::Utf8: return "UTF-8";
    case ReadingKind::Latin1: return "Latin-1";
    case ReadingKind::Utf16Le: return "UTF-16LE";
    case ReadingKind::Utf16Be: return "UTF-16BE";
    case ReadingKind::Utf32Le: return "UTF-32LE";
    case ReadingKind::Utf32Be: return "UTF-32BE";
    case ReadingKind::Utf16Latin: return "ASCII and Latin-1 in UTF-16";
    case ReadingKind::Detected: return charset;
  }
  return std::nullopt;
}

std::optional<TextContent> as_text(std::string_view bytes, std::string& storage) {
  if (bytes.find('\0') == std::string_view::npos && utf8::valid(bytes)) return TextContent{bytes, std::nullopt};
  if (bytes.size() >= 2) {
    auto a = static_cast<unsigned char>(bytes[0]), b = static_cast<unsigned char>(bytes[1]);
    if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF))
      if (from_utf16(bytes.substr(2), a == 0xFE, storage))
        return TextContent{storage, std::string(a == 0xFE ? "UTF-16BE" : "UTF-16LE")};
  }
  return std::nullopt;
}

std::vector<Reading> readings_of(std::string_view bytes) {
  std::vector<Reading> out{{ReadingKind::Utf8, {}}};
  if (!utf8::valid(bytes)) out.push_back({ReadingKind::Latin1, {}});
  // Both byte orders can look like text (ASCII read the wrong way round is CJK); the one whose
  // characters are mostly Latin is the one, when only one is.
  for (unsigned width : {2u, 4u}) {
    std::size_t latin_le = 0, latin_be = 0;
    const bool le = looks_like(bytes, width, false, latin_le), be = looks_like(bytes, width, true, latin_be);
    const std::size_t half = bytes.size() / width / 2;
    const bool only_le = le && be && latin_le > half && latin_be <= half;
    const bool only_be = le && be && latin_be > half && latin_le <= half;
    const ReadingKind kle = width == 2 ? ReadingKind::Utf16Le : ReadingKind::Utf32Le;
    const ReadingKind kbe = width == 2 ? ReadingKind::Utf16Be : ReadingKind::Utf32Be;
    // A byte order mark names the byte order however the rest reads: a stray byte or a lone
    // surrogate after it does not make the text illegible.
    const bool marked_le = width == 2 && bytes.starts_with("\xff\xfe") && !bytes.starts_with(std::string_view("\xff\xfe\0\0", 4));
    const bool marked_be = width == 2 && bytes.starts_with("\xfe\xff");
    if ((le && !only_be) || marked_le) out.push_back({kle, {}});
    if ((be && !only_le) || marked_be) out.push_back({kbe, {}});
  }
  out.push_back({ReadingKind::Utf16Latin, {}});
  for (std::string& charset : detected_encodings(bytes)) out.push_back({ReadingKind::Detected, std::move(charset)});
  add_clean_decodings(bytes, out);
  return out;
}

std::vector<Reading> escaped_readings(std::string_view text) {
  std::vector<Reading> out;
  if (!holds_iso2022_escape(text)) return out;
  for (std::string_view charset : kEscapedCjk)
    if (decodes_cleanly(text, charset)) out.push_back({ReadingKind::Detected, std::string(charset)});
  return out;
}

// The state a reading keeps from one piece to the next: the converter of a detected encoding
// with the characters it gave beyond the last piece, or the text the Text reading cuts.
struct ReadingText::Decoder {
  std::unique_ptr<UConverter, ConverterClose> converter;
  UChar units[8192];
  std::size_t unit_at = 0, unit_end = 0;
  bool flushed = false;  // the converter has been given the end of the bytes
  char32_t high = 0;     // a lead surrogate whose trail is in the next units
  std::string storage;   // the Text reading's decoded or repaired text
  std::string_view text;
};

ReadingText::ReadingText(std::string_view bytes, const Reading& reading, std::size_t shortest)
    : bytes_(bytes), reading_(reading), shortest_(shortest) {
  if (reading.kind == ReadingKind::Detected) {
    decoder_ = std::make_unique<Decoder>();
    UErrorCode status = U_ZERO_ERROR;
    decoder_->converter.reset(ucnv_open(reading.charset.c_str(), &status));
    if (U_FAILURE(status)) decoder_->converter.reset();
    // A set only the C library knows is decoded whole, and its text read as the UTF-8 it is.
    if (!decoder_->converter) {
      if (auto text = platform::iconv_to_utf8_exactly(bytes, reading.charset)) {
        decoder_->storage = std::move(*text);
        bytes_ = decoder_->storage;
        reading_.kind = ReadingKind::Utf8;
      }
    }
  } else if (reading.kind == ReadingKind::Text) {
    decoder_ = std::make_unique<Decoder>();
    if (auto text = as_text(bytes, decoder_->storage)) decoder_->text = text->text;
    else decoder_->text = decoder_->storage = utf8::lossy(bytes);
  }
}

ReadingText::~ReadingText() = default;

bool ReadingText::next(std::string& piece) {
  piece.clear();
  // The open run begins at `run`; `fits` bounds the bytes of its searched form (unbounded once
  // it holds a character from U+0100 on).
  std::size_t run = 0, fits = 0;
  auto grow = [&](std::size_t n) { fits = fits > SIZE_MAX - n ? SIZE_MAX : fits + n; };
  auto measure = [&](char32_t c) { grow(c < 0x100 ? searched_length(c) : SIZE_MAX); };
  // A run ends: its "\n", or it is left out when no term fits in it. A piece full enough ends
  // after one.
  auto end_run = [&] {
    if (piece.size() > run) {
      if (fits < shortest_) piece.resize(run);
      else piece.push_back('\n');
    }
    run = piece.size();
    fits = 0;
  };
  auto full = [&] { return piece.size() >= kPiece && run == piece.size(); };
  auto add = [&](char32_t c) {
    if (!legible(c)) return end_run();
    measure(c);
    if (c < 0x80) piece.push_back(static_cast<char>(c));
    else utf8::append(piece, c);
  };
  const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data());
  const std::size_t n = bytes_.size();
  const ByteClasses& k = classes();
  switch (reading_.kind) {
    case ReadingKind::Text: {
      const std::string_view text = decoder_->text;
      if (at_ >= text.size()) return false;
      std::size_t cut = text.size() - at_ <= kPiece ? std::string_view::npos : text.find('\n', at_ + kPiece);
      cut = cut == std::string_view::npos ? text.size() : cut + 1;
      piece.assign(text.substr(at_, cut - at_));
      at_ = cut;
      return true;
    }
    case ReadingKind::Utf8:
      while (at_ < n && !full()) {
        std::size_t j = at_;
        while (j < n && k.ascii[b[j]]) ++j;
        if (j > at_) {
          piece.append(bytes_.substr(at_, j - at_));
          grow(j - at_);
          at_ = j;
          if (at_ == n) break;
        }
        const unsigned char x = b[at_];
        if (x < 0x80) {
          end_run();
          ++at_;
          continue;
        }
        const std::size_t from = at_;
        char32_t c;
        if (x >= 0xC2 && x <= 0xDF && at_ + 1 < n && (b[at_ + 1] & 0xC0) == 0x80) {
          c = (char32_t{x & 0x1Fu} << 6) | (b[at_ + 1] & 0x3Fu);
          at_ += 2;
        } else {
          c = utf8::next(bytes_, at_);
        }
        if (!legible(c)) {
          end_run();
          continue;
        }
        grow(c < 0x100 ? k.searched[c] : SIZE_MAX);
        piece.append(bytes_.substr(from, at_ - from));
      }
      break;
    case ReadingKind::Latin1:
      while (at_ < n && !full()) {
        std::size_t j = at_;
        while (j < n && k.latin[b[j]]) ++j;
        if (j > at_) {
          const std::size_t old = piece.size();
          piece.resize(old + 2 * (j - at_));
          char* w = piece.data() + old;
          std::size_t length = 0;
          for (std::size_t q = at_; q < j; ++q) {
            const unsigned char c = b[q];
            length += k.searched[c];
            if (c < 0x80) {
              *w++ = static_cast<char>(c);
            } else {
              *w++ = static_cast<char>(0xC0 | (c >> 6));
              *w++ = static_cast<char>(0x80 | (c & 0x3F));
            }
          }
          piece.resize(static_cast<std::size_t>(w - piece.data()));
          grow(length);
          at_ = j;
          if (at_ == n) break;
        }
        end_run();
        ++at_;
      }
      break;
    case ReadingKind::Utf16Le:
    case ReadingKind::Utf16Be:
    case ReadingKind::Utf32Le:
    case ReadingKind::Utf32Be: {
      const bool wide = reading_.kind == ReadingKind::Utf32Le || reading_.kind == ReadingKind::Utf32Be;
      const bool big = reading_.kind == ReadingKind::Utf16Be || reading_.kind == ReadingKind::Utf32Be;
      const unsigned width = wide ? 4 : 2;
      // A piece ends after a whole character; the next begins where this one stopped.
      std::size_t used = 0;
      const bool all = each_unit_character(bytes_.substr(at_), width, big, [&](char32_t c, std::size_t end) {
        add(c);
        used = end;
        return !full();
      });
      at_ = all ? n : at_ + used;
      break;
    }
    case ReadingKind::Utf16Latin: {
      auto at = [&](std::size_t i) { return b[i] != 0 && k.latin[b[i]]; };
      while (at_ + 2 < n && !full()) {
        // A run has a zero byte second: the first zero from here tells where one may begin.
        const void* zero = std::memchr(b + at_ + 1, 0, n - at_ - 1);
        if (!zero) {
          at_ = n;
          break;
        }
        const auto z = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - b);
        if (z + 1 >= n || !at(z - 1) || !at(z + 1)) {
          at_ = z;
          continue;
        }
        // Letters at first, first + 2, …, last with a zero byte between each two. Little-endian,
        // each is a character with the zero after it, so the last is one only when a zero follows
        // it; big-endian, with the zero before it, so the first is one only when a zero precedes
        // it. Otherwise that end byte is half of some other character and no letter of the run.
        const std::size_t first = z - 1;
        std::size_t last = first;
        while (last + 2 < n && b[last + 1] == 0 && at(last + 2)) last += 2;
        auto letters = [&](std::size_t from, std::size_t to) {
          for (std::size_t q = from; q <= to; q += 2) add(b[q]);
          end_run();
        };
        if ((last + 1 < n && b[last + 1] == 0) || (first > 0 && b[first - 1] == 0)) {
          letters(first, last);
        } else {
          letters(first, last - 2);
          letters(first + 2, last);
        }
        at_ = last + 1;
      }
      if (at_ + 2 >= n) at_ = n;
      break;
    }
    case ReadingKind::Detected: {
      Decoder& d = *decoder_;
      if (!d.converter) return false;
      while (!full()) {
        if (d.unit_at == d.unit_end) {
          if (d.flushed) break;
          UChar* target = d.units;
          const char* source = bytes_.data() + at_;
          UErrorCode status = U_ZERO_ERROR;
          ucnv_toUnicode(d.converter.get(), &target, d.units + std::size(d.units), &source, bytes_.data() + n, nullptr,
                         true, &status);
          at_ = static_cast<std::size_t>(source - bytes_.data());
          d.flushed = status != U_BUFFER_OVERFLOW_ERROR;
          d.unit_at = 0;
          d.unit_end = static_cast<std::size_t>(target - d.units);
          continue;
        }
        const char32_t c = d.units[d.unit_at++];
        if (d.high != 0) {
          const char32_t high = d.high;
          d.high = 0;
          if (c >= 0xDC00 && c <= 0xDFFF) {
            add(0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00));
            continue;
          }
          end_run();
        }
        if (c >= 0xD800 && c <= 0xDBFF) d.high = c;
        else add(c);
      }
      if (d.flushed && d.unit_at == d.unit_end) at_ = n;
      break;
    }
  }
  end_run();
  return !piece.empty() || at_ < n;
}

void split_lines(std::string_view text, const std::function<void(std::string_view)>& line) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void for_each_run(std::string_view bytes, const Reading& reading, const std::function<void(std::string_view)>& run) {
  ReadingText text(bytes, reading);
  for (std::string piece; text.next(piece);) split_lines(piece, run);
}

}  // namespace korvel::boundary
