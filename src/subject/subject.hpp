#pragma once
// A change request's title and a landing commit's subject line: one line, trimmed, not blank,
// without control characters other than a tab, at most 120 bytes of UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "trailers/trailers.hpp"

namespace korvel::subject {

inline constexpr std::size_t kMaxBytes = 120;

class Subject {
 public:
  // The text when it already is a subject (no surrounding white space, not empty, one line, no
  // control character but a tab, at most kMaxBytes); none otherwise. For subjects chosen from a branch's own commits.
  static std::optional<Subject> of_line(std::string text);

  const std::string& text() const { return text_; }
  friend bool operator==(const Subject&, const Subject&) = default;

 private:
  explicit Subject(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A title given with --title: trimmed of Unicode white space; refused (with the reason as plain
// text, which every caller wraps) when blank, over the limit, spread over more than one line, or
// holding a control character (a terminal would act on it wherever the title is shown).
// A line break would let the title write lines of its own into a commit message, trailers
// included, so it is refused rather than kept. So is a title that begins as one of the program's
// own trailers (`trailer_prefix`, then a key and a colon): a landing whose subject reads as a
// trailer would be taken for the step that trailer records.
std::variant<Subject, std::string> from_explicit_title(std::string_view title,
                                                       std::string_view trailer_prefix = trailers::kDefaultPrefix);

}  // namespace korvel::subject
