#pragma once
// The form private terms are compared and searched in: default-ignorable code points
// removed, compatibility normalisation (NFKC), and full lower-casing unless a term is
// case-sensitive.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::boundary {

// The normalised text: a view of `text` when nothing changes (every ASCII text), else a
// view of `storage`, which receives the new text.
std::string_view normalize_text(std::string_view text, std::string& storage);
// Full lower case (root locale): a view of `text` when nothing changes, else of `storage`.
std::string_view fold_case(std::string_view text, std::string& storage);
std::string normalize_and_fold(std::string_view text);
// Whether two texts have the same normalised, folded form.
bool same_term(std::string_view a, std::string_view b);

// For a character below U+0100: the most bytes its normalised form takes, folded or not (what is
// searched for it). None is told for any other character.
std::size_t searched_length(char32_t c);

// One of the code points removed from the normal form.
bool is_ignorable(char32_t c);
// Unicode Alphabetic, or a number (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// Alphanumeric or "_".
bool is_word_character(char32_t c);

}  // namespace korvel::boundary
