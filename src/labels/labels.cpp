#include "labels/labels.hpp"

#include "text/quote.hpp"

namespace korvel::labels {
namespace {

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

Result<void> check_label(std::string_view key, std::string_view value) {
  bool valid_key = !key.empty();
  for (char c : key) valid_key = valid_key && key_char(c);
  if (!valid_key) {
    return Error::InvalidInput(text::quoted(key) +
                               " is not a label key; a key is one or more of A-Z, a-z, 0-9, `_` and `-`");
  }
  if (value.find('\n') != std::string_view::npos) {
    return Error::InvalidInput("the value of label " + text::quoted(key) +
                               " holds a newline; a label's value is one line");
  }
  return ok();
}

Result<void> check_labels(const LabelMap& labels) {
  for (const auto& [key, value] : labels) KORVEL_TRY(check_label(key, value));
  return ok();
}

Result<LabelMap> parse_labels(const std::vector<std::string>& texts) {
  LabelMap out;
  for (const auto& t : texts) {
    const auto eq = t.find('=');
    if (eq == std::string::npos) {
      return Error::InvalidInput(text::quoted(t) + " is not a label; a label is spelled KEY=VALUE");
    }
    std::string key = t.substr(0, eq);
    std::string value = t.substr(eq + 1);
    KORVEL_TRY(check_label(key, value));
    if (out.contains(key)) {
      return Error::InvalidInput("the label key " + text::quoted(key) +
                                 " is given twice; a session carries one value per key");
    }
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

bool matches_all(const LabelMap& labels, const LabelMap& filter) {
  for (const auto& [key, value] : filter) {
    const auto it = labels.find(key);
    if (it == labels.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace korvel::labels
