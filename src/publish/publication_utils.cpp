#include "publish/publication_utils.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "host/gh.hpp"
#include "policy/rules.hpp"
#include "registry/visibility.hpp"
#include "shell_words/shell_words.hpp"
#include "stream/artifact.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::publish {

namespace {

using records::Value;

constexpr std::string_view kDraftAdvice =
    "Run the required checks on drafts: their results attach to the head commit, so korvel then keeps the change a "
    "draft until they are green, and a workflow that runs on drafts needs no `ready_for_review` trigger — adding one "
    "only starts a second full run on every lift. Only a workflow that skips its required jobs on drafts needs "
    "`ready_for_review` to run them after a lift, at the cost of one more run per lift";

void warn(const std::string& line) {
  std::fputs(("korvel: warning: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

Value text_array(const std::vector<std::string>& texts) {
  Value list = Value::array();
  for (const auto& t : texts) list.push(Value(t));
  return list;
}


bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string_view draft_checks_advice() { return kDraftAdvice; }

Result<void> record_early_lift(ChecksWatch& watch, stream::EventStream& stream, const std::vector<std::string>& not_run,
                               std::chrono::duration<double> grace) {
  const std::string url = watch.change.url.href();
  KORVEL_TRY(stream::record_draft_lifted([&] { return watch.host->mark_ready(watch.change.number); }, url,
                                         watch.change.number, stream));
  const double seconds = grace.count();
  if (watch.warn_on_early_lift) {
    const std::string checks = not_run.empty() ? std::string("the host named none") : text::list_at_most_ten(not_run);
    warn(fmt::format("{} was lifted out of its draft before its required checks ran on it ({} had not run within {}s, "
                     "and nothing on its head was still running), which is what a workflow that skips drafts looks "
                     "like. It is watched as a ready change from here. {}. Set `drafts: {{warn_on_early_lift: false}}` "
                     "in the rules file to silence this",
                     url, checks, policy::number_text(seconds), kDraftAdvice));
  }
  Value payload = Value::object();
  payload.set("url", Value(url));
  payload.set("id", Value(watch.change.number));
  payload.set("base", Value(watch.change.base));
  payload.set("awaited", text_array(not_run));
  payload.set("grace_seconds", std::isfinite(seconds) ? Value(seconds) : Value(nullptr));
  payload.set("warned", Value(watch.warn_on_early_lift));
  stream::record_operation_event(stream, journal::EventKind::DraftLiftedEarly, records::Phase::Review,
                                 std::move(payload), {}, journal::EventOutcome::none());
  return ok();
}

void record_sync_conflict(stream::EventStream& stream, const std::string& branch, const std::string& base,
                          const SyncConflict& conflict, bool persisted) {
  std::vector<journal::ArtifactRef> artifacts;
  auto stored = stream::store_artifact("diff", conflict.hunks);
  if (stored.ok()) artifacts.push_back(*stored);
  else warn(fmt::format("the conflict on {} is recorded without its hunks: {}", branch, stored.error().fmt()));
  Value payload = Value::object();
  payload.set("branch", Value(branch));
  payload.set("base", Value(base));
  payload.set("paths", text_array(conflict.paths));
  if (persisted) payload.set("attempts", Value(3));
  stream::record_operation_event(stream, journal::EventKind::SyncConflict, records::Phase::Integrate,
                                 std::move(payload), std::move(artifacts), journal::EventOutcome::none());
}

Result<std::string> remote_host_for_identity(const std::string& identity) {
  if (auto slug = registry::repository_slug(identity)) return *slug;
  if (std::count(identity.begin(), identity.end(), '/') == 2)
    return Error::NotImplemented(std::string("RemoteHost for a host other than ") + registry::kGithubHost);
  return local_identity_refusal(identity);
}

std::string local_direct_way(const std::string& identity) {
  return fmt::format("give {} `publication: local-direct` in the rules file and install it with `korvel rules apply`",
                     text::quoted(identity));
}

Error local_identity_refusal(const std::string& identity) {
  return Error::InvalidInput(fmt::format(
      "identity {} is not a hosted repository, so it cannot publish a change request; a local identity publishes "
      "with local-direct",
      text::quoted(identity)));
}

Error merge_path_unread_error(const std::string& branch, const std::string& publication_checkout,
                              const std::optional<std::string>& pushed, const Error& error, bool landed) {
  switch (error.kind()) {
    case ErrorKind::NotImplemented:
    case ErrorKind::GateFailed:
    case ErrorKind::SyncConflict:
    case ErrorKind::RequiredCheckFailed:
    case ErrorKind::ChecksUnsettled:
    case ErrorKind::PublicationCancelled: return error;
    default: break;
  }
  const std::string command = shell_words::command_line({"korvel", "publish-branch", branch, "--repo", publication_checkout});
  if (landed)
    return Error::PushedMergePathUnverified(fmt::format(
        "{} is on origin{} and the merge path could not be read: {}. The work reached the remote, so re-publishing it "
        "would repeat what already landed there — read the change request on the host, and land the branch with `{}` "
        "once the host answers",
        branch, text::at_suffix(pushed), error.fmt(), command));
  // Only the push is known to have happened: nothing landed that a publication taken up again repeats.
  return Error::PushedMergePathUnverified(fmt::format(
      "{} is on origin{} and the merge path could not be read: {}. The branch reached the remote and nothing shows "
      "that it landed: once what stopped it is mended, `{}` takes the publication up again from what the remote "
      "holds",
      branch, text::at_suffix(pushed), error.fmt(), command));
}

std::optional<Moment> parse_moment(std::string_view raw) {
  const std::string_view s = text::trim_white_space(raw);
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  int millis = 0;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (at - start < 3) millis = millis * 10 + (s[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    for (std::size_t n = at - start; n < 3; ++n) millis *= 10;
  }
  std::chrono::minutes offset{0};
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const Moment local = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                       std::chrono::seconds(second) + std::chrono::milliseconds(millis);
  return local - offset;
}

std::optional<Moment> commit_time_millis(const std::function<Result<std::optional<std::string>>()>& reader) {
  auto text = reader();
  if (!text.ok() || !text->has_value()) return std::nullopt;
  return parse_moment(**text);
}

}  // namespace korvel::publish
