#include "boundary/derive/generic_words.hpp"

#include "text/text.hpp"

namespace korvel::boundary::derive {

extern const std::string_view kGenericWordsText;

std::string_view generic_words_text() { return kGenericWordsText; }

std::unordered_set<std::string_view> words_of(std::string_view text) {
  std::unordered_set<std::string_view> set;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    set.insert(line);
  }
  return set;
}

const std::unordered_set<std::string_view>& generic_words() {
  static const std::unordered_set<std::string_view> set = words_of(kGenericWordsText);
  return set;
}

}  // namespace korvel::boundary::derive
