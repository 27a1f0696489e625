#include "boundary/readings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel::boundary {
namespace {

std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

std::vector<std::string> names(const std::string& bytes) {
  std::vector<std::string> out;
  for (const Reading& r : readings_of(bytes)) out.push_back(r.name().value_or("text"));
  return out;
}

std::vector<std::string> runs(const std::string& bytes, ReadingKind kind, std::size_t shortest = 0) {
  std::vector<std::string> out;
  ReadingText text(bytes, Reading{kind, {}}, shortest);
  for (std::string piece; text.next(piece);) {
    std::size_t from = 0;
    for (std::size_t nl; (nl = piece.find('\n', from)) != std::string::npos; from = nl + 1)
      out.push_back(piece.substr(from, nl - from));
    EXPECT_EQ(from, piece.size()) << "every run ends with its line end";
  }
  return out;
}

using Names = std::vector<std::string>;
using Runs = std::vector<std::string>;
const std::string kLatin16 = "ASCII and Latin-1 in UTF-16";
const char* const kCjk[] = {"Shift_JIS", "EUC-JP", "EUC-KR", "GB18030", "Big5", "JOHAB"};

TEST(Readings, WhichReadingsContentThatIsNotTextGets) {
  struct Row {
    const char* name;
    std::string bytes;
    Names want;
  } rows[] = {
      // Every multi-byte CJK encoding that decodes the whole content is searched too, however unsure
      // the detector is of it.
      {"a PNG header", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), {"UTF-8", "Latin-1", kLatin16, kCjk[0], kCjk[1], kCjk[2], kCjk[3], kCjk[4], kCjk[5]}},
      {"UTF-8 with a zero byte", std::string("caf\xc3\xa9\0 ok", 9), {"UTF-8", kLatin16, kCjk[0], kCjk[1], kCjk[2], kCjk[3], kCjk[4], kCjk[5]}},
      {"UTF-16 little-endian", utf16le("the service\n"), {"UTF-8", "UTF-16LE", kLatin16}},
      {"UTF-16 big-endian", std::string("\0t\0h\0e\0 \0s\0e\0r\0v\0i\0c\0e", 22), {"UTF-8", "UTF-16BE", kLatin16}},
      {"UTF-32 little-endian", std::string("h\0\0\0i\0\0\0!\0\0\0", 12), {"UTF-8", "UTF-32LE", kLatin16}},
      // No zero byte: Latin-1 two bytes at a time would read as CJK, but holds nothing below U+0100.
      // Legacy text without a zero byte is read in the single-byte Cyrillic encodings as well.
      {"Latin-1 of an even length", "d\xe9j\xe0 vu\n", {"UTF-8", "Latin-1", kLatin16, "KOI8-R", "windows-1251"}},
      {"Shift-JIS",
       "\x82\xb1\x82\xea\x82\xcd\x8e\xd0\x93\xe0\x82\xcc\x95\xb6\x8f\x91\x82\xc5\x82\xb7\x81\x42\x8c\xf6\x8a\x4a\x82"
       "\xb5\x82\xc4\x82\xe0\x82\xe6\x82\xa2\x93\xe0\x97\x65\x82\xbe\x82\xaf\x82\xf0\x8f\x91\x82\xab\x82\xdc\x82\xb7"
       "\x81\x42\x0a",
       // the detector's guesses, best first
       {"UTF-8", "Latin-1", kLatin16, "Shift_JIS", "windows-1252", "GB18030", "KOI8-R", "windows-1251"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string storage;
    EXPECT_FALSE(as_text(row.bytes, storage));
    EXPECT_EQ(names(row.bytes), row.want);
  }
}

TEST(Readings, RunsOfLegibleCharacters) {
  const std::string binary = std::string("\x01gizmo\x00\xc3\xa9t\xff\x7fz\x80", 14) + utf16le("wide") + "\x02";
  EXPECT_EQ(runs(binary, ReadingKind::Utf8), (Runs{"gizmo", "\xc3\xa9t", "z", "w", "i", "d", "e"}));
  EXPECT_EQ(runs(binary, ReadingKind::Latin1), (Runs{"gizmo", "\xc3\x83\xc2\xa9t\xc3\xbf", "z", "w", "i", "d", "e"}));
  // A little-endian letter and a big-endian one beside it share a byte: two runs, not one.
  EXPECT_EQ(runs(binary, ReadingKind::Utf16Latin), (Runs{"o", "\xc3\x83", "wide"}));
  // Runs too short for any term are left out: an ASCII one by its length, a Latin-1 one by the
  // length of its searched form (U+00BD reads "1⁄2", five bytes).
  EXPECT_EQ(runs(std::string("ab\0abcd\0\xbd\0", 10), ReadingKind::Latin1, 4), (Runs{"abcd", "\xc2\xbd"}));
  // UTF-16 in either byte order, a surrogate pair whole, an unpaired one ending a run.
  EXPECT_EQ(runs(std::string("h\0i\0=\xd8\x00\xde\x00\xd8!\0", 12), ReadingKind::Utf16Le),
            (Runs{"hi\xf0\x9f\x98\x80", "!"}));
  EXPECT_EQ(runs(std::string("\0h\0i", 4), ReadingKind::Utf16Be), (Runs{"hi"}));
}

TEST(Readings, APieceEndsAfterARun) {
  // Runs of 1000 bytes between zero bytes: a piece holds whole runs, about a megabyte of them.
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += std::string(1000, static_cast<char>('a' + i % 26)) + '\0';
  ReadingText text(bytes, Reading{ReadingKind::Utf8, {}});
  std::size_t pieces = 0, total = 0;
  for (std::string piece; text.next(piece); ++pieces) {
    EXPECT_EQ(piece.size() % 1001, 0u);
    EXPECT_LE(piece.size(), ReadingText::kPiece + 1001);
    total += piece.size();
  }
  EXPECT_EQ(pieces, 3u);
  EXPECT_EQ(total, bytes.size());
}

}  // namespace
}  // namespace korvel::boundary
