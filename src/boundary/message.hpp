#pragma once
// The message of a commit or an annotated tag as a public reader sees it: every byte the object
// holds after its header, with the words its header carries beyond its structure, decoded by the
// encoding its header declares.

#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::boundary {

// The readings of one message to search, the declared one first: the message, followed by the
// words of its header fields beyond the object's structure (a merged tag's name and message in
// "mergetag", any field git does not define; never ids, identity lines or signatures' encoded
// lines), decoded by the `encoding` its header names (through ICU, else the C library's iconv as git does; UTF-8 when
// it names none or one neither knows), and, when that differs, the same bytes read as UTF-8, as a reader that ignores the
// header shows them. Invalid sequences read as U+FFFD; a zero byte is kept.
std::vector<std::string> message_readings(std::string_view object_bytes);

// The message bytes of a raw commit or tag object (everything after the first empty line), the
// encoding its header declares, and the words of its other fields, each on lines of its own.
struct RawMessage {
  std::string_view bytes;
  std::optional<std::string> encoding;
  std::string field_words;
};
RawMessage raw_message(std::string_view object_bytes);

// `bytes` in the encoding named, as UTF-8; none when the name is one neither ICU nor iconv knows.
std::optional<std::string> decoded(std::string_view bytes, std::string_view encoding);

// Reads the object whole from the object database (never as a C string, which would end at a
// zero byte): its readings, or libgit2's error code.
std::variant<std::vector<std::string>, int> read_message(git_odb* odb, const git_oid& id);

}  // namespace korvel::boundary
