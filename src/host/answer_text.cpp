#include "host/answer_text.hpp"

#include <fmt/format.h>

#include "text/quote.hpp"

namespace korvel::host {
namespace {

// The length of the longest prefix within the bound that ends where a character ends.
std::size_t cut_at(std::string_view text) {
  std::size_t at = kAnswerQuoteBytes;
  // A byte 10xxxxxx continues the character before it; at most three of them are stepped back over.
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++back) --at;
  return at;
}

std::string left_out(std::size_t n) { return fmt::format(" (and {} more bytes, left out)", n); }

}  // namespace

std::string quoted_answer(std::string_view text) {
  if (text.size() <= kAnswerQuoteBytes) return text::quoted(text);
  const std::size_t at = cut_at(text);
  return text::quoted(text.substr(0, at)) + left_out(text.size() - at);
}

std::string bounded_answer(std::string_view text) {
  if (text.size() <= kAnswerQuoteBytes) return std::string(text);
  const std::size_t at = cut_at(text);
  return std::string(text.substr(0, at)) + left_out(text.size() - at);
}

std::string compact_answer(const records::Value& value) { return bounded_answer(records::to_compact(value)); }

}  // namespace korvel::host
