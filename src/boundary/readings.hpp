#pragma once
// How a publication's file content is read for the term search. Content that is text (UTF-8
// without a zero byte, or UTF-16 with a byte order mark) is read as its lines. Any other content
// (an image, an archive, a legacy encoding) is read every way that makes something legible of it,
// each reading a sequence of runs of legible characters: its UTF-8, its Latin-1, its UTF-16 and
// UTF-32 when the bytes look like them, the ASCII and Latin-1 characters of UTF-16 strings inside
// it, the text of the encoding a detector recognises in it, and each CJK encoding that reads it
// without an error. Text holding ISO-2022 escapes is read in those encodings too. A term found in
// any reading counts.

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::boundary {

enum class ReadingKind : std::uint8_t {
  Text,        // the content's lines: as it is, or decoded from UTF-16 with a byte order mark
  Utf8,        // the well-formed UTF-8 in it
  Latin1,      // every byte a Latin-1 character
  Utf16Le,     // all of it as UTF-16, when it looks like UTF-16 text
  Utf16Be,
  Utf32Le,     // all of it as UTF-32, likewise
  Utf32Be,
  Utf16Latin,  // UTF-16 strings of ASCII and Latin-1 characters inside it, either byte order
  Detected,    // decoded by the encoding a detector recognised (`charset`)
};

struct Reading {
  ReadingKind kind = ReadingKind::Text;
  std::string charset;  // for Detected: the converter's name
  // The name recorded privately with a finding: none for content read as the text it is.
  std::optional<std::string> name() const;
};

// The content when it is text: its bytes, or decoded into `storage`, with the reading that gives
// it (Text, or UTF-16 with a byte order mark).
struct TextContent {
  std::string_view text;
  std::optional<std::string> reading;  // e.g. "UTF-16LE" when decoded
};
std::optional<TextContent> as_text(std::string_view bytes, std::string& storage);

// The readings of content that is not text, in the order they are searched. Besides those a
// detector finds, each Chinese, Japanese or Korean multi-byte encoding that reads all of the
// bytes without an error is one.
std::vector<Reading> readings_of(std::string_view bytes);

// The ISO-2022 encodings (7-bit, so their text reads as ASCII) a text is read in as well: those
// whose escapes it holds and that read it without an error.
std::vector<Reading> escaped_readings(std::string_view text);

// One reading of some bytes (any bytes can be read any way), a piece at a time: its runs of
// legible characters as UTF-8, each ended by "\n" (for Text, the text itself, whose lines end as
// they do). A piece ends after a run once it holds about a megabyte, so that it can be searched
// whole and then dropped.
class ReadingText {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  // Runs whose searched form must be shorter than `shortest` bytes (see searched_length) are
  // left out: no term fits in them.
  ReadingText(std::string_view bytes, const Reading& reading, std::size_t shortest = 0);
  ~ReadingText();
  ReadingText(const ReadingText&) = delete;
  ReadingText& operator=(const ReadingText&) = delete;
  // The next piece, in place of what `piece` held; false once there is none.
  bool next(std::string& piece);

 private:
  struct Decoder;
  std::string_view bytes_;
  Reading reading_;
  std::size_t shortest_ = 0;
  std::size_t at_ = 0;
  std::unique_ptr<Decoder> decoder_;  // for Detected and Text
};

// Each line of a text: it ends at "\n", a "\r" before the "\n" is dropped, a last line without
// "\n" counts, and a final "\n" is not followed by an empty line.
void split_lines(std::string_view text, const std::function<void(std::string_view)>& line);

// Each run of one reading, in order (for Text: each line, a "\r" before its "\n" dropped).
void for_each_run(std::string_view bytes, const Reading& reading, const std::function<void(std::string_view)>& run);

}  // namespace korvel::boundary
