#pragma once
// UTF-8 reading and writing over byte strings. Ill-formed input never stops a reader: each
// ill-formed sequence reads as U+FFFD, so nothing is dropped silently.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Reads the code point at s[i] and moves i past it. An ill-formed sequence reads as U+FFFD
// and moves i past its maximal ill-formed prefix (at least one byte). Requires i < s.size().
char32_t next(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of c (a scalar value; surrogates and values above U+10FFFF append U+FFFD).
void append(std::string& out, char32_t c);

// The number of code points, an ill-formed sequence counting as one (as next() reads it).
std::size_t count(std::string_view s);

// True when s is well-formed UTF-8.
bool valid(std::string_view s);

// s with each ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace korvel::utf8
