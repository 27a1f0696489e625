#include "publish/change_opening.hpp"
#include "git/refs.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "git/history.hpp"
#include "git/git_text.hpp"
#include "git/readers.hpp"
#include "git/scans.hpp"
#include "publish/head_records.hpp"
#include "publish/publication_utils.hpp"
#include "verified/verified.hpp"

namespace korvel::publish {

namespace {

using records::Value;

Error refusal(const std::string& branch, const std::string& reason) {
  return Error::InvalidInput(fmt::format(
      "cannot publish {}: {}. A subject that names no change would make the base branch a worse record than this "
      "refusal does.",
      branch, reason));
}

// The most telling subject line of at most 120 bytes: the highest commit kind first, the older
// commit first among equal kinds.
std::optional<subject::Subject> most_telling(std::vector<std::pair<int, std::string>> lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [rank, line] : lines) {
    if (line.size() > subject::kMaxBytes) continue;
    if (auto chosen = subject::Subject::of_line(line)) return chosen;
  }
  return std::nullopt;
}

// The commits of the range that an earlier landing of the branch already took: those up to a
// commit of the range that records a landing (the change-request road), or up to a commit of
// the range that a base commit names as landed (the squash road). A continued branch is titled
// by what it lands now, not by what it landed before.
Result<std::set<std::string>> landed_before(const git::RepoPair& repo, const std::string& base_ref,
                                            const std::vector<git::LoggedCommit>& commits,
                                            const trailers::TrailerKeys& keys) {
  std::set<std::string> landed;
  if (commits.empty()) return landed;
  std::set<std::string> in_range;
  for (const auto& c : commits) in_range.insert(c.commit);
  std::vector<std::string> tips;
  // A recorded landing counts while the base still holds what it landed (a rewound base does not).
  for (const auto& c : commits)
    for (const auto& id : git::trailer_values(c.message, keys.landed_commit_key)) {
      if (!git::is_object_id(id)) continue;
      auto held = git::object_exists_and_ancestor(repo, id, base_ref);
      if (held.ok() && *held) {
        tips.push_back(c.commit);
        break;
      }
    }
  git::MessageNeedles needles;
  needles.anywhere.push_back(keys.landed_commit_key);
  KORVEL_TRY_ASSIGN(auto base_messages,
                    git::git_log_messages_matching(repo, commits.front().commit, base_ref, needles));
  for (const auto& m : base_messages)
    for (const auto& id : git::trailer_values(m.message, keys.landed_commit_key))
      if (git::is_object_id(id) && in_range.count(id)) tips.push_back(id);
  for (const auto& tip : tips) {
    if (landed.count(tip)) continue;
    KORVEL_TRY_ASSIGN(auto taken, git::git_log_messages(repo, base_ref, tip));
    for (const auto& t : taken) landed.insert(t.commit);
  }
  return landed;
}

}  // namespace

std::optional<SubjectKind> first_subject_kind(const std::vector<std::string_view>& messages) {
  for (std::string_view message : messages) {
    if (message.empty()) continue;
    const std::string_view line = git::first_line(message);
    return SubjectKind{std::string(line), git::conventional_commit_kind(line)};
  }
  return std::nullopt;
}

Result<subject::Subject> change_subject(const std::filesystem::path& work_checkout, const std::string& base_ref,
                                        const std::string& branch, const std::optional<std::string>& explicit_title,
                                        const trailers::TrailerKeys& keys, const SubjectJudge& judge) {
  std::optional<subject::Subject> chosen;
  if (explicit_title) {
    auto title = subject::from_explicit_title(*explicit_title, keys.prefix);
    if (auto* reason = std::get_if<std::string>(&title)) return refusal(branch, *reason);
    chosen = std::get<subject::Subject>(std::move(title));
  } else {
    const git::RepoPair repo(work_checkout);
    KORVEL_TRY_ASSIGN(auto commits, git::git_log_messages(repo, base_ref, git::branch_ref(branch)));
    KORVEL_TRY_ASSIGN(auto landed, landed_before(repo, base_ref, commits, keys));
    std::vector<std::pair<int, std::string>> lines, landed_lines;
    bool any = false;
    for (const auto& c : commits) {
      if (git::marks_a_step(c.message, keys)) continue;
      any = true;
      auto& into = landed.count(c.commit) ? landed_lines : lines;
      if (auto s = first_subject_kind({c.message})) into.emplace_back(git::rank(s->kind), std::move(s->line));
    }
    if (!any) return refusal(branch, fmt::format("branch {} has no commit that describes a change", branch));
    // Nothing new beside what landed before: the earlier work still names the branch.
    if (lines.empty()) lines = std::move(landed_lines);
    // Said before `lines` is handed on: why no subject serves.
    std::size_t too_long = 0;
    std::optional<std::string> unprintable;
    for (const auto& [rank, line] : lines) {
      if (line.size() > subject::kMaxBytes) ++too_long;
      else if (!unprintable && !subject::Subject::of_line(line)) unprintable = line;
    }
    chosen = most_telling(std::move(lines));
    if (!chosen && !unprintable) {
      return refusal(branch, fmt::format("no commit subject on branch {} fits the 120-character limit; shorten one, "
                                         "or publish with --title",
                                         branch));
    }
    if (!chosen) {
      // A subject refused for what it holds, not for its length: saying "the limit" would send
      // the user to shorten a line that is already short.
      std::string over;
      if (too_long > 0)
        over = fmt::format(", and {} other subject(s) are over the 120-byte limit", too_long);
      return refusal(branch, fmt::format("no commit subject on branch {} can title its change request: {} holds a "
                                         "control character (or is blank or white space at its ends), which a "
                                         "terminal would act on wherever the title is shown{}; reword it, or publish "
                                         "with --title",
                                         branch, git::debug_quoted(*unprintable), over));
    }
  }
  if (judge) KORVEL_TRY(judge(*chosen));
  return *chosen;
}

Result<std::optional<subject::Subject>> subject_of_incomplete_steps(const std::filesystem::path& work_checkout,
                                                                   const std::string& base_ref,
                                                                   const std::string& branch,
                                                                   const trailers::TrailerKeys& keys) {
  KORVEL_TRY_ASSIGN(auto commits, git::git_log_messages(git::RepoPair(work_checkout), base_ref, git::branch_ref(branch)));
  constexpr std::string_view kMarker = " (incomplete step)";
  std::vector<std::pair<int, std::string>> lines;
  for (const auto& c : commits) {
    if (!git::marks_a_step(c.message, keys)) return std::optional<subject::Subject>();
    if (!git::is_marked_incomplete(c.message, keys)) continue;
    auto s = first_subject_kind({c.message});
    if (!s) continue;
    std::string line = std::move(s->line);
    if (line.size() > kMarker.size() && line.compare(line.size() - kMarker.size(), kMarker.size(), kMarker) == 0)
      line.erase(line.size() - kMarker.size());
    lines.emplace_back(git::rank(git::conventional_commit_kind(line)), std::move(line));
  }
  return most_telling(std::move(lines));
}

Result<PublicationOutcome> open_or_find_change(const ChangeOpening& opening, const host::HostFactory& hosts,
                                               stream::EventStream& /*stream*/,
                                               const subject::Subject& subject, const std::string& pushed_tip,
                                               const FollowChange& follow) {
  KORVEL_TRY_ASSIGN(std::string slug, remote_host_for_identity(opening.identity));
  KORVEL_TRY_ASSIGN(auto remote, hosts.open_host(slug));
  KORVEL_TRY(remote->authenticated_user());
  KORVEL_TRY_ASSIGN(auto open, remote->find_open_change(opening.branch, opening.base));
  const bool found = !open.empty();
  host::ChangeRequest change;
  if (found) {
    change = open.front();
  } else if (opening.merged_meanwhile && opening.merged_meanwhile()) {
    return PublicationOutcome{NothingToPublish{}};
  } else {
    host::OpenChangeRequest asked;
    asked.head = opening.branch;
    asked.base = opening.base;
    asked.title = subject.text();
    asked.body = opening.body;
    asked.draft_reason = opening.draft_reason;
    asked.draft = opening.draft_reason.has_value() || !opening.drafts_off;
    KORVEL_TRY_ASSIGN(change, remote->open_change(asked));
  }
  verified::VerifiedPublication publication{opening.identity, opening.branch, opening.base, opening.checkouts.work,
                                            opening.checkouts.worktree, opening.trailer_keys};
  verified::record_verified_publication(publication, pushed_tip, change.number, change.url.href());
  if (!follow) return PublicationOutcome{ChangeOpened{change.url.href()}};
  return follow(*remote, change, found, pushed_tip);
}

std::string change_id_of(const url::Url& change_url) {
  const auto& segments = change_url.path_segments();
  return segments.size() >= 4 ? segments[3] : std::string();
}

PublicationOutcome record_adopted_change(const std::string& base, const std::string& branch, stream::EventStream& stream,
                                         const url::Url& change_url,
                                         const std::function<void(const std::string&)>& record_head) {
  Value payload = Value::object();
  payload.set("url", Value(change_url.href()));
  payload.set("host", Value("github"));
  payload.set("id", Value(change_id_of(change_url)));
  payload.set("base", Value(base));
  stream::record_operation_event(stream, journal::EventKind::ChangeOpened, records::Phase::Review, std::move(payload),
                                 {}, journal::EventOutcome::none());
  if (record_head) record_head(branch);
  return ChangeOpened{change_url.href()};
}

PublicationOutcome push_into_adopted_draft(const std::string& base, const std::string& branch,
                                           stream::EventStream& stream, const url::Url& change_url) {
  return record_adopted_change(base, branch, stream, change_url,
                               [&](const std::string& url) { write_head_record(url, branch); });
}

}  // namespace korvel::publish
