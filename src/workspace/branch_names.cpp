#include "workspace/branch_names.hpp"

#include "ids/ids.hpp"
#include "text/quote.hpp"

namespace korvel::workspace {

Result<std::string> check_session_token(std::string token) {
  if (!ids::is_safe_component(token)) return Error::InvalidInput(text::quoted(token) + " is not a session token");
  return token;
}

std::optional<std::string> clean_branch_component(std::string_view component) {
  std::string s;
  for (char c : component) {
    if ((c == '-' || c == '.') && !s.empty() && s.back() == c) continue;
    s.push_back(c);
  }
  const auto trim = [](std::string& t) {
    std::size_t b = 0;
    while (b < t.size() && (t[b] == '-' || t[b] == '.')) ++b;
    std::size_t e = t.size();
    while (e > b && (t[e - 1] == '-' || t[e - 1] == '.')) --e;
    t = t.substr(b, e - b);
  };
  trim(s);
  while (s.size() > 4 && s.ends_with(".lock")) {
    s.resize(s.size() - 5);
    while (!s.empty() && (s.back() == '-' || s.back() == '.')) s.pop_back();
  }
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> BranchComponents::next() {
  while (!done_) {
    const std::size_t slash = rest_.find('/');
    std::string_view part = rest_.substr(0, slash);
    if (slash == std::string_view::npos) done_ = true;
    else rest_.remove_prefix(slash + 1);
    if (auto cleaned = clean_branch_component(part)) return cleaned;
  }
  return std::nullopt;
}

}  // namespace korvel::workspace
