#include "git/readers.hpp"

#include <algorithm>

#include "git/git_text.hpp"
#include "git/refs.hpp"

namespace korvel::git {

std::vector<std::pair<std::string, std::string>> name_and_id_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto line : split_lines(text)) {
    auto nul = line.find('\0');
    if (nul == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, nul)), std::string(line.substr(nul + 1)));
  }
  return out;
}

std::vector<std::string> rejected_ref_names(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split_all(text, '\n')) {
    auto fields = split_all(line, '\t');
    if (fields.size() < 2 || fields[0] != "!") continue;
    auto colon = fields[1].find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(fields[1].substr(colon + 1));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> log_message_records(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto piece : split_all(text, '\x1e')) {
    while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
    // Only the one NUL that ends the message: an empty message still makes its commit a record.
    if (!piece.empty() && piece.back() == '\0') piece.remove_suffix(1);
    auto nul = piece.find('\0');
    if (nul == std::string_view::npos) continue;
    out.emplace_back(std::string(piece.substr(0, nul)), std::string(trim_end_view(piece.substr(nul + 1))));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> commit_tree_pairs(std::string_view text) {
  return name_and_id_lines(text);
}

std::vector<std::string> trailer_values(std::string_view message, std::string_view key) {
  std::vector<std::string> out;
  // A message that does not hold the key has no line beginning with it.
  if (!key.empty() && message.find(key) == std::string_view::npos) return out;
  for (auto line : split_lines(message)) {
    auto t = trim_view(line);
    if (t.substr(0, key.size()) == key) out.emplace_back(trim_view(t.substr(key.size())));
  }
  return out;
}

std::vector<std::string> change_base_values(std::string_view message, const trailers::TrailerKeys& keys) {
  return trailer_values(message, keys.change_base_key);
}

std::vector<std::pair<std::string, std::string>> stack_base_declarations(std::string_view message,
                                                                         const trailers::TrailerKeys& keys) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& value : trailer_values(message, keys.stack_base_key)) {
    auto at = value.rfind('@');
    if (at == std::string::npos) continue;
    std::string branch = value.substr(0, at), id = value.substr(at + 1);
    if (!is_object_id(id) || !is_acceptable_branch_name(branch)) continue;
    out.emplace_back(std::move(branch), std::move(id));
  }
  return out;
}

bool is_marked_incomplete(std::string_view message, const trailers::TrailerKeys& keys) {
  return message.find(keys.incomplete_step_line) != std::string_view::npos ||
         message.find("(incomplete step)") != std::string_view::npos;
}

bool marks_a_step(std::string_view message, const trailers::TrailerKeys& keys) {
  return is_marked_incomplete(message, keys) || message.find(keys.recovered_incomplete_key) != std::string_view::npos ||
         message.find(keys.landed_commit_key) != std::string_view::npos;
}

std::vector<std::string> recovered_incomplete_lines(const std::vector<std::pair<std::string, std::string>>& records,
                                                    const trailers::TrailerKeys& keys,
                                                    const std::vector<std::string>& attested) {
  std::vector<std::string> out;
  for (const auto& [id, message] : records) {
    if (!is_marked_incomplete(message, keys)) continue;
    if (std::find(attested.begin(), attested.end(), id) == attested.end()) continue;
    out.push_back(keys.recovered_incomplete_key + " " + id);
  }
  return out;
}

std::string_view first_line(std::string_view message) {
  auto nl = message.find('\n');
  if (nl == std::string_view::npos) return message;
  auto line = message.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace korvel::git
