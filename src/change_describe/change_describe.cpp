#include "change_describe/change_describe.hpp"

#include <algorithm>

#include "git/git_text.hpp"
#include "git/readers.hpp"
#include "git/scans.hpp"

namespace korvel::change_describe {

namespace {

bool same_repository(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string subject_of(std::string_view message) { return std::string(git::trim_end_view(git::first_line(message))); }

// True when a word of the line names a change request of another repository.
bool names_other_repository(std::string_view line, std::string_view repository) {
  std::string word;
  auto check = [&]() {
    while (!word.empty() && (word.back() == ',' || word.back() == '.' || word.back() == ';')) word.pop_back();
    bool other = false;
    if (!word.empty()) {
      auto url = change_url::parse(word);
      if (url.ok() && !same_repository(url->repository_key, repository)) other = true;
    }
    word.clear();
    return other;
  };
  for (char c : line) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::string_view("()[]<>\"'").find(c) != std::string_view::npos) {
      if (check()) return true;
    } else {
      word += c;
    }
  }
  return check();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The number as the host writes it in a subject: without leading zeros.
std::string plain_number(const std::string& number) {
  const std::size_t digits = number.find_first_not_of('0');
  return digits == std::string::npos ? std::string("0") : number.substr(digits);
}

}  // namespace

LandingMarkers markers_for(const change_url::ChangeUrl& url, const std::string& branch) {
  const std::string number = plain_number(url.number);
  return {url.repository_key, "(#" + number + ")", "Merge pull request #" + number + " from " + url.owner + "/" + branch};
}

std::optional<git::LoggedCommit> find_landing_commit(const std::vector<git::LoggedCommit>& records,
                                                     const LandingMarkers& markers) {
  for (const auto& r : records) {
    std::string subject = subject_of(r.message);
    if (names_other_repository(subject, markers.repository)) continue;
    if (ends_with(subject, markers.squash_marker) || subject == markers.merge_subject) return r;
  }
  return std::nullopt;
}

std::optional<std::string> message_names_change(const std::vector<git::LoggedCommit>& messages,
                                                const change_url::ChangeUrl& url, const std::string& branch) {
  if (url.number.empty()) return std::nullopt;
  auto markers = markers_for(url, branch);
  for (const auto& m : messages) {
    std::string line(git::first_line(m.message));
    if (names_other_repository(line, markers.repository)) continue;
    if (ends_with(line, markers.squash_marker) || line == markers.merge_subject) return m.commit;
  }
  return std::nullopt;
}

git::MessageNeedles change_needles(const change_url::ChangeUrl& url, const std::string& branch) {
  git::MessageNeedles needles;
  if (url.number.empty()) return needles;
  auto markers = markers_for(url, branch);
  needles.subject_numbers.push_back(plain_number(url.number));
  needles.subjects.push_back(markers.merge_subject);
  return needles;
}

std::vector<std::string> trailer_commit_ids(std::string_view message, std::string_view key) {
  std::vector<std::string> ids;
  for (auto& v : git::trailer_values(message, key)) {
    if (git::is_object_id(v)) ids.push_back(std::move(v));
  }
  return ids;
}

Result<LandingStanding> ancestry_if_present(const git::RepoPair& place, const std::string& base,
                                            const std::optional<std::string>& reference_base) {
  if (!reference_base) return LandingStanding(Unlanded{});
  KORVEL_TRY_ASSIGN(bool held, git::object_exists_and_ancestor(place, *reference_base, base));
  return held ? LandingStanding(Unlanded{}) : LandingStanding(Undecided{});
}

namespace {

// Of the branch's commits since the fork, how many follow the longest first part of them that
// `evidence` holds; none when it holds no such part (the whole branch is not asked).
struct LandedPart {
  std::optional<std::uint64_t> unlanded;
  std::uint64_t commits = 0;
};

Result<LandedPart> landed_part(const git::RepoPair& place, const std::string& branch, const std::string& fork,
                               const std::string& evidence) {
  KORVEL_TRY_ASSIGN(auto commits, git::git_log_messages(place, fork, branch));
  const std::size_t n = commits.size();
  LandedPart part{std::nullopt, static_cast<std::uint64_t>(n)};
  if (n < 2) return part;
  std::uint64_t count = 1;
  for (std::size_t i = n - 1; i-- > 0;) {
    KORVEL_TRY_ASSIGN(bool held, git::detect_landing_by_merge_tree(place, evidence, commits[i].commit));
    if (held) {
      part.unlanded = count;
      return part;
    }
    ++count;
  }
  return part;
}

std::uint64_t unlanded_of(const LandedPart& part) { return part.unlanded.value_or(std::max<std::uint64_t>(part.commits, 1)); }

// Whether the head the host reports merged is the branch's work: false for other work and for a
// host that reports no merge at all; none when nothing here can ask, the host cannot be asked, or
// the head is not here to judge.
std::optional<bool> host_merged_branch_work(const git::RepoPair& place, const std::string& branch,
                                            const LandingFacts& facts) {
  if (!facts.merged_head) return std::nullopt;
  auto head = facts.merged_head();
  if (!head.ok()) return std::nullopt;
  if (!*head) return false;
  return merged_head_is_branch_work(place, branch, **head);
}

}  // namespace

std::optional<bool> tip_contained_in(const git::RepoPair& repo, const std::string& tip, const std::string& head) {
  auto base = git::merge_base(repo, head, tip);
  if (!base.ok()) return std::nullopt;
  auto walk = git::first_parent_trees(repo, tip, *base);
  if (!walk.ok()) return std::nullopt;
  const std::string& changed = walk->reached;
  if (changed.empty() || !git::object_exists(repo, changed) || !git::object_exists(repo, head)) return false;
  auto contained = git::is_ancestor(repo, changed, head);
  if (!contained.ok()) return std::nullopt;
  return *contained;
}

std::optional<bool> merged_head_is_branch_work(const git::RepoPair& repo, const std::string& tip,
                                               const std::string& head) {
  if (!git::object_exists(repo, head)) return std::nullopt;
  auto contained = tip_contained_in(repo, tip, head);
  if (contained != false) return contained;
  auto gone_on = git::object_exists_and_ancestor(repo, head, tip);
  if (!gone_on.ok()) return std::nullopt;
  return *gone_on;
}

Result<std::uint64_t> landed_by_merge_tree(const git::RepoPair& place, const std::string& branch, const std::string& fork,
                                           const std::string& evidence) {
  KORVEL_TRY_ASSIGN(auto part, landed_part(place, branch, fork, evidence));
  return unlanded_of(part);
}

Result<bool> subject_in_base(const git::RepoPair& place, const std::string& fork, const std::string& branch,
                             const std::string& base, const trailers::TrailerKeys& keys) {
  KORVEL_TRY_ASSIGN(auto commits, git::git_log_messages(place, fork, branch));
  struct Candidate { int rank; std::string subject; };
  std::vector<Candidate> candidates;
  for (const auto& c : commits) {
    if (git::marks_a_step(c.message, keys)) continue;
    std::string s(git::first_line(c.message));
    candidates.push_back({git::conventional_rank(s), s});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.rank > b.rank; });
  auto fit = std::find_if(candidates.begin(), candidates.end(), [](const auto& c) { return c.subject.size() <= 120; });
  if (fit == candidates.end()) return false;
  git::MessageNeedles needles;
  needles.subjects.push_back(fit->subject);
  KORVEL_TRY_ASSIGN(auto base_messages, git::git_log_messages_matching(place, fork, base, needles));
  for (const auto& m : base_messages) {
    if (git::trim_view(git::first_line(m.message)) == fit->subject) return true;
  }
  return false;
}

Result<LandingStanding> describe_change(const git::RepoPair& place, const std::string& base,
                                        const std::optional<std::string>& reference_base, const std::string& branch_name,
                                        const LandingFacts& facts, const trailers::TrailerKeys& keys) {
  // git is given the branch in full; the name itself is what landing messages spell.
  const std::string branch = branch_name.rfind("refs/", 0) == 0 ? branch_name : "refs/heads/" + branch_name;
  KORVEL_TRY_ASSIGN(auto fork, git::merge_base(place, base, branch));
  if (!fork) {
    KORVEL_TRY_ASSIGN(bool differ, git::revisions_differ(place, base, branch));
    if (!differ) return LandingStanding(Undecided{});
    return ancestry_if_present(place, base, reference_base);
  }
  std::optional<LandingEvidence> pending;
  // The change request's number is the pending evidence; `behind_number` is the next, should the
  // number turn out to speak for other work.
  bool pending_by_number = false;
  std::optional<LandingEvidence> behind_number;
  auto commit_of = [](const LandingEvidence& e) {
    return std::visit([](const auto& v) { return v.commit; }, e);
  };
  auto try_evidence = [&](LandingEvidence e) -> Result<bool> {
    KORVEL_TRY_ASSIGN(bool landed, git::detect_landing_by_merge_tree(place, commit_of(e), branch));
    if (landed) return true;
    if (!pending) pending = std::move(e);
    else if (pending_by_number && !behind_number) behind_number = std::move(e);
    return false;
  };
  if (facts.recorded_landing) {
    KORVEL_TRY_ASSIGN(bool in_base, git::object_exists_and_ancestor(place, *facts.recorded_landing, base));
    if (in_base) {
      LandingEvidence e = RecordedLanding{*facts.recorded_landing};
      KORVEL_TRY_ASSIGN(bool landed, try_evidence(e));
      if (landed) return LandingStanding(Landed{e});
    }
  }
  // Of the base's messages since the fork, only those that may name the change or carry a
  // landing trailer are read.
  if (facts.change_url) {
    KORVEL_TRY_ASSIGN(auto base_messages, git::git_log_messages_matching(place, *fork, base,
                                                                         change_needles(*facts.change_url, branch_name)));
    if (auto named = message_names_change(base_messages, *facts.change_url, branch_name)) {
      LandingEvidence e = ChangeRequestInBase{*named, *facts.change_url};
      const bool before = pending.has_value();
      KORVEL_TRY_ASSIGN(bool landed, try_evidence(e));
      if (landed) return LandingStanding(Landed{e});
      pending_by_number = !before;
    }
  }
  git::MessageNeedles landing_trailer;
  landing_trailer.anywhere.push_back(keys.landed_commit_key);
  KORVEL_TRY_ASSIGN(auto trailer_messages, git::git_log_messages_matching(place, *fork, base, landing_trailer));
  for (const auto& m : trailer_messages) {
    for (const auto& id : trailer_commit_ids(m.message, keys.landed_commit_key)) {
      KORVEL_TRY_ASSIGN(bool in_branch, git::object_exists_and_ancestor(place, id, branch));
      if (!in_branch) continue;
      LandingEvidence e = LandingTrailer{m.commit};
      KORVEL_TRY_ASSIGN(bool landed, try_evidence(e));
      if (landed) return LandingStanding(Landed{e});
    }
  }
  // A number whose commit does not hold the whole branch speaks for it as far as the host's merge
  // does: not at all when the head it merged is other work (replaced on the host, say). Without the
  // host's answer, only the part of the branch that commit holds speaks, never the number alone.
  if (pending && pending_by_number) {
    KORVEL_TRY_ASSIGN(auto part, landed_part(place, branch, *fork, commit_of(*pending)));
    if (host_merged_branch_work(place, branch, facts).value_or(part.unlanded.has_value()))
      return LandingStanding(LandedInPart{*pending, unlanded_of(part)});
    pending = std::move(behind_number);
  }
  if (pending) {
    KORVEL_TRY_ASSIGN(std::uint64_t unlanded, landed_by_merge_tree(place, branch, *fork, commit_of(*pending)));
    return LandingStanding(LandedInPart{*pending, unlanded});
  }
  KORVEL_TRY_ASSIGN(bool carried, git::carries_changes(place, base, *fork, branch));
  if (carried) return LandingStanding(Undecided{});
  KORVEL_TRY_ASSIGN(bool subject, subject_in_base(place, *fork, branch, base, keys));
  if (subject) return LandingStanding(Undecided{});
  return ancestry_if_present(place, base, reference_base);
}

Result<bool> base_holds_work_of(const git::RepoPair& place, const std::string& base, const std::string& revision,
                                const trailers::TrailerKeys& keys) {
  KORVEL_TRY_ASSIGN(auto fork, git::merge_base(place, base, revision));
  if (!fork) return false;
  if (*fork == revision) return true;
  // Commits that change nothing are not proven held by what the base reads: they may be marks.
  KORVEL_TRY_ASSIGN(bool changes, git::revisions_differ(place, *fork, revision));
  if (!changes) return false;
  KORVEL_TRY_ASSIGN(bool carried, git::carries_changes(place, base, *fork, revision));
  if (carried) return true;
  // A squash landing whose paths the base changed again since: the trailer names the landed tip.
  git::MessageNeedles landing_trailer;
  landing_trailer.anywhere.push_back(keys.landed_commit_key);
  KORVEL_TRY_ASSIGN(auto messages, git::git_log_messages_matching(place, *fork, base, landing_trailer));
  for (const auto& m : messages) {
    for (const auto& id : trailer_commit_ids(m.message, keys.landed_commit_key)) {
      KORVEL_TRY_ASSIGN(bool named, git::object_exists_and_ancestor(place, id, revision));
      if (!named) continue;
      KORVEL_TRY_ASSIGN(bool landed, git::detect_landing_by_merge_tree(place, m.commit, revision));
      if (landed) return true;
    }
  }
  return false;
}

}  // namespace korvel::change_describe
