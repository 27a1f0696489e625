#include "git/scans.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "git/commit_kinds.hpp"
#include "git/git_text.hpp"
#include "git/native.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"

namespace korvel::git {

namespace {

std::vector<std::string> attested_ids(const std::vector<LoggedCommit>& commits, const trailers::TrailerKeys& keys) {
  std::vector<std::string> ids;
  for (const auto& c : commits) {
    for (auto& v : trailer_values(c.message, keys.recovered_incomplete_key)) ids.push_back(std::move(v));
  }
  return ids;
}

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::vector<std::pair<std::string, std::string>> records_of(const std::vector<LoggedCommit>& commits) {
  std::vector<std::pair<std::string, std::string>> r;
  for (const auto& c : commits) r.emplace_back(c.commit, c.message);
  return r;
}

}  // namespace

int conventional_rank(std::string_view subject) { return rank(conventional_commit_kind(subject)); }

std::optional<std::string> incomplete_status_prefix(std::string_view line) {
  auto t = trim_view(line);
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto key = t.substr(0, colon);
  if (trim_view(t.substr(colon + 1)) != "incomplete") return std::nullopt;
  if (key.size() < 6 || key.substr(key.size() - 6) != "Status") return std::nullopt;
  std::string prefix(key.substr(0, key.size() - 6));
  if (!trailers::check_prefix(prefix).valid) return std::nullopt;
  return prefix;
}

bool looks_like_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (char c : text.substr(0, sep)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  auto rest = text.substr(sep + 3);
  auto host_end = rest.find_first_of("/?#");
  auto host = rest.substr(0, host_end);
  if (host.empty()) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20) return false;
  }
  return true;
}

Result<std::vector<std::string>> incomplete_commits_in_range(const RepoPair& repo, const std::string& from,
                                                             const std::string& to, const trailers::TrailerKeys& keys) {
  KORVEL_TRY_ASSIGN(auto commits, git_log_messages(repo, from, to));
  auto attested = attested_ids(commits, keys);
  std::vector<std::string> out;
  for (const auto& c : commits) {
    if (is_marked_incomplete(c.message, keys) && !contains(attested, c.commit)) out.push_back(c.commit);
  }
  return out;
}

Result<std::vector<std::string>> incomplete_trailer_prefixes(const RepoPair& repo, const std::string& from,
                                                             const std::string& to, const std::string& own_prefix) {
  KORVEL_TRY_ASSIGN(auto commits, git_log_messages(repo, from, to));
  std::vector<std::string> out;
  for (const auto& c : commits) {
    for (auto line : split_lines(c.message)) {
      auto p = incomplete_status_prefix(line);
      if (p && *p != own_prefix && !contains(out, *p)) out.push_back(*p);
    }
  }
  return out;
}

Result<bool> range_has_incomplete_step(const RepoPair& repo, const std::string& from, const std::string& to,
                                       const std::string& marker_line) {
  KORVEL_TRY_ASSIGN(auto commits, git_log_messages(repo, from, to));
  for (const auto& c : commits) {
    if (c.message.find(marker_line) != std::string::npos || c.message.find("(incomplete step)") != std::string::npos) {
      return true;
    }
  }
  return false;
}

Result<IncompleteStepState> incomplete_step_state(const RepoPair& repo, const std::string& from, const std::string& to,
                                                  const trailers::TrailerKeys& keys) {
  KORVEL_TRY_ASSIGN(auto prefixes, incomplete_trailer_prefixes(repo, from, to, keys.prefix));
  if (!prefixes.empty()) return IncompleteStepState::Unattested;
  KORVEL_TRY_ASSIGN(auto unattested, incomplete_commits_in_range(repo, from, to, keys));
  if (!unattested.empty()) return IncompleteStepState::Unattested;
  KORVEL_TRY_ASSIGN(bool marked, range_has_incomplete_step(repo, from, to, keys.incomplete_step_line));
  return marked ? IncompleteStepState::Attested : IncompleteStepState::Clean;
}

Result<std::vector<std::string>> incomplete_commit_lines(const RepoPair& repo, const std::string& from,
                                                         const std::string& to, const trailers::TrailerKeys& keys) {
  KORVEL_TRY_ASSIGN(auto commits, git_log_messages(repo, from, to));
  return recovered_incomplete_lines(records_of(commits), keys, attested_ids(commits, keys));
}

Result<std::optional<std::string>> incomplete_step_change_base(const RepoPair& repo, const std::string& from,
                                                               const std::string& to, const trailers::TrailerKeys& keys) {
  KORVEL_TRY_ASSIGN(auto commits, git_log_messages(repo, from, to));
  for (auto it = commits.rbegin(); it != commits.rend(); ++it) {
    if (!is_marked_incomplete(it->message, keys)) continue;
    for (auto& v : change_base_values(it->message, keys)) {
      if (!v.empty()) return std::optional<std::string>(std::move(v));
    }
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{};
}

std::optional<std::string> latest_trailer_value(const RepoPair& repo, const std::string& from, const std::string& to,
                                                const trailers::TrailerKeys& keys) {
  auto commits = git_log_messages(repo, from, to);
  if (!commits.ok()) return std::nullopt;
  for (auto it = commits->rbegin(); it != commits->rend(); ++it) {
    for (auto& v : trailer_values(it->message, keys.change_url_key)) {
      if (looks_like_url(v)) return v;
    }
  }
  return std::nullopt;
}

Result<std::vector<std::pair<std::string, std::string>>> stack_base_trailers(const RepoPair& repo, const std::string& from,
                                                                             const std::string& to,
                                                                             const std::string& excluded,
                                                                             const trailers::TrailerKeys& keys) {
  KORVEL_TRY_ASSIGN(auto commits, git_log_messages(repo, from, to));
  auto end = [&](const std::string& e) {
    auto n = native::resolve_revision(repo.dir, e);
    return n.kind == native::Revision::Kind::Id ? n.id : e;
  };
  KORVEL_TRY_ASSIGN(GitOutput out,
                    run_git_checked_with_alternates({"rev-list", "--first-parent", end(from) + ".." + end(to), "--"}, repo));
  std::set<std::string> first_parent;
  for (auto line : split_lines(out.out)) first_parent.emplace(line);
  std::vector<std::pair<std::string, std::string>> result;
  for (const auto& c : commits) {
    if (!first_parent.count(c.commit)) continue;
    for (auto& [branch, id] : stack_base_declarations(c.message, keys)) {
      if (branch == excluded) continue;
      auto it = std::find_if(result.begin(), result.end(), [&](const auto& e) { return e.first == branch; });
      if (it == result.end()) result.emplace_back(branch, id);
      else it->second = id;
    }
  }
  return result;
}

Result<ChangeSubject> change_subject(const std::filesystem::path& checkout, const std::string& base,
                                     const trailers::TrailerKeys& keys, const std::string& tip) {
  KORVEL_TRY_ASSIGN(auto commits, git_log_messages(checkout, base, tip));
  struct Candidate {
    int rank;
    std::string subject;
  };
  std::vector<Candidate> candidates;
  bool any = false;
  for (const auto& c : commits) {
    if (marks_a_step(c.message, keys)) continue;
    any = true;
    std::string subject(first_line(c.message));
    candidates.push_back({conventional_rank(subject), subject});
  }
  if (!any) return ChangeSubject{false, "branch " + debug_quoted("HEAD") + " has no commit that describes a change"};
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.rank > b.rank; });
  for (const auto& c : candidates) {
    if (c.subject.size() <= 120) return ChangeSubject{true, c.subject};
  }
  return ChangeSubject{false, "no commit subject on branch " + debug_quoted("HEAD") +
                                  " fits the 120-character limit; shorten one, or publish with --title"};
}

}  // namespace korvel::git
