#pragma once
// How an answer of gh appears inside a message: its beginning, at most kAnswerQuoteBytes of it,
// and how much of it was left out. An answer may be as large as gh's output bound, and a message
// that carried it whole would put all of it on a terminal or into a status report.

#include <cstddef>
#include <string>
#include <string_view>

#include "records/json.hpp"

namespace korvel::host {

inline constexpr std::size_t kAnswerQuoteBytes = 2048;

// The text in double quotes with backslash escapes (text::quoted); past kAnswerQuoteBytes it is
// cut at a character's start and followed by " (and {n} more bytes, left out)".
std::string quoted_answer(std::string_view text);
// The text as written (gh's own failure text, not quoted), cut in the same way.
std::string bounded_answer(std::string_view text);
// A JSON value on one line, cut in the same way.
std::string compact_answer(const records::Value& value);

}  // namespace korvel::host
