#pragma once
// The built-in list of generic words: a bare repository or package name whose normal form is
// on it is looked for only as part of its owner/name.

#include <string_view>
#include <unordered_set>

namespace korvel::boundary::derive {

// The list as built into the program.
std::string_view generic_words_text();
// The words of a list text: lines trimmed, empty ones and those beginning with "#" skipped.
std::unordered_set<std::string_view> words_of(std::string_view text);
// The set of the built-in list, built on first use.
const std::unordered_set<std::string_view>& generic_words();

}  // namespace korvel::boundary::derive
