#include "release/core.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "platform/system.hpp"
#include "probe/probe_runner.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "release/load_targets.hpp"
#include "release/semver.hpp"
#include "shell_words/shell_words.hpp"
#include "stream/reported.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::release {

namespace {

using journal::EventKind;
using journal::EventOutcome;
using records::Phase;
using records::Value;

std::string now_text() { return ids::timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())); }

void warn(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view form_of(const TargetKind& probe) {
  return std::holds_alternative<ShellProbe>(probe) ? "shell" : "script";
}

// Brings the publication checkout up to its origin: fetched, and moved forward when it has the
// base checked out. A checkout without an origin is left alone.
Result<void> fast_forward_checkout(const std::filesystem::path& checkout) {
  auto has_origin = git::origin_get_url(checkout);
  if (!has_origin.ok()) return has_origin.error();
  if (has_origin->code != 0) return {};
  KORVEL_TRY_ASSIGN(auto base, git::default_branch_of_origin(checkout));
  KORVEL_TRY(git::fetch_origin_quiet_checked(checkout));
  KORVEL_TRY_ASSIGN(auto current, git::current_branch(checkout));
  if (current != base) return {};
  KORVEL_TRY(git::fast_forward_checked(checkout, "refs/remotes/origin/" + base, git::QuietWord::Long));
  return {};
}

// A reason that is stored: redacted and one printable line, so the record always reads back.
std::string storable_reason(std::string_view reason) {
  return one_printable_line(stream::redact_with_environment(reason));
}

}  // namespace

// A secret written into the probe stays out of every answer that names it.
std::string probe_label(const TargetKind& probe) {
  if (auto* s = std::get_if<ShellProbe>(&probe))
    return fmt::format("the shell probe {}", text::quoted(stream::redact_with_environment(s->line)));
  const auto& sc = std::get<ScriptProbe>(probe);
  std::string label = fmt::format("the probe script {}", text::escaped_controls(sc.path));
  for (const auto& a : sc.args) label += " " + text::escaped_controls(a);
  return stream::redact_with_environment(label);
}

ReleaseAnswer probe_target(const ReleaseTargets& targets, const std::string& name, const TargetKind& probe,
                           stream::EventStream& events) {
  const auto entered = std::chrono::steady_clock::now();
  ReleaseAnswer answer = NoRelease{};
  if (auto* shell = std::get_if<ShellProbe>(&probe)) {
    auto home = home_files::home_dir();
    if (!home.ok()) {
      answer = NotAnswered{fmt::format("a shell probe has nowhere to run: {}", home.error().fmt())};
    } else {
      const auto scratch = *home / "probes" / ids::unique_suffix();
      auto made = home_files::create_dir_all(scratch);
      if (!made.ok()) {
        answer = NotAnswered{fmt::format("a shell probe has nowhere to run: {}", made.error().fmt())};
      } else {
        answer = probe::run_probe(probe::ProbeCommand{"sh", {"-c", shell->line}, scratch, true},
                                  shell->timeout_seconds, probe_label(probe));
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
      }
    }
  } else {
    const auto& script = std::get<ScriptProbe>(probe);
    if (auto* reason = std::get_if<std::string>(&targets.script_checkout)) {
      answer = NotAnswered{*reason};
    } else {
      const auto& checkout = std::get<std::filesystem::path>(targets.script_checkout);
      const auto full = checkout / script.path;
      if (!regular_file_at(full)) {
        answer = NotAnswered{fmt::format(
            "the probe script {} is not a file in {}, so the repository being released does not carry it",
            text::escaped_controls(script.path), text::escaped_controls(checkout.string()))};
      } else {
        answer = probe::run_probe(probe::ProbeCommand{full.string(), script.args, checkout}, script.timeout_seconds,
                                  probe_label(probe));
      }
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - entered).count();
  Value payload = Value::object();
  payload.push_member("identity", Value(targets.identity));
  payload.push_member("target", Value(name));
  payload.push_member("form", Value(form_of(probe)));
  std::string_view outcome = std::holds_alternative<Released>(answer)  ? "released"
                             : std::holds_alternative<NoRelease>(answer) ? "no-release"
                                                                         : "not-answered";
  payload.push_member("outcome", Value(outcome));
  payload.push_member("elapsed_ms", Value(static_cast<unsigned long long>(elapsed)));
  if (auto* r = std::get_if<Released>(&answer)) payload.push_member("version", Value(r->version));
  stream::record_operation_event(events, EventKind::ReleaseProbed, Phase::Release, std::move(payload), {},
                                 std::holds_alternative<NotAnswered>(answer) ? EventOutcome::failed()
                                                                             : EventOutcome::none());
  return answer;
}

// ---- baselines ----

Result<void> capture_baselines(const ReleaseTargets& targets, const std::string& landing,
                               const std::optional<std::string>& reason, stream::EventStream& events) {
  for (const auto& target : targets.targets) {
    if (std::holds_alternative<HumanStep>(target.kind)) continue;
    KORVEL_TRY_ASSIGN(auto record, load_record(targets.identity));
    if (baseline_at(record.baselines, target.name, landing)) continue;
    StoredBaseline baseline;
    if (reason) {
      baseline = BaselineUnestablished{storable_reason(*reason), now_text()};
    } else {
      auto answer = probe_target(targets, target.name, target.kind, events);
      if (auto* r = std::get_if<Released>(&answer)) baseline = BaselineAt{r->version};
      else if (std::holds_alternative<NoRelease>(answer)) baseline = BaselineNoRelease{};
      else baseline = BaselineUnestablished{storable_reason(std::get<NotAnswered>(answer).reason), now_text()};
    }
    KORVEL_TRY(store_baselines(targets.identity, target.name, landing, std::move(baseline)));
  }
  return {};
}

Result<void> store_baselines(const std::string& identity, const std::string& target, const std::string& landing,
                             StoredBaseline baseline) {
  return update_record(identity, [&](ReleaseRecord& record) -> Result<void> {
    record.baselines[target].try_emplace(landing, std::move(baseline));
    return {};
  });
}

// ---- observations ----

Result<void> record_observation(const std::string& identity, const ValidatedTarget& target, const std::string& landing,
                                const std::string& version, stream::EventStream& events) {
  bool fresh = false;
  KORVEL_TRY(update_record(identity, [&](ReleaseRecord& record) -> Result<void> {
    fresh = record.observed[target.name].try_emplace(landing, version).second;
    return {};
  }));
  if (!fresh) return {};
  Value payload = Value::object();
  payload.push_member("identity", Value(identity));
  payload.push_member("target", Value(target.name));
  payload.push_member("style", Value(records::release_style_display(target.style())));
  payload.push_member("version", Value(version));
  payload.push_member("landing_commit", Value(landing));
  stream::record_operation_event(events, EventKind::ReleaseObserved, Phase::Release, std::move(payload), {},
                                 EventOutcome::none());
  return {};
}

Result<ReleaseStatus> status_lines(const std::string& identity, const ValidatedTarget& target, const std::string& landing,
                                   std::string version, stream::EventStream& events) {
  KORVEL_TRY(record_observation(identity, target, landing, version, events));
  return ReleaseStatus{StatusReleased{target.name, std::move(version), target.style(), ObservationKind::Probed}};
}

Result<std::optional<std::string>> recorded_latest(const std::string& identity, const std::string& target) {
  KORVEL_TRY_ASSIGN(auto record, load_record(identity));
  auto t = record.acknowledgements.find(target);
  if (t == record.acknowledgements.end()) return std::optional<std::string>();
  const StoredAcknowledgement* best = nullptr;
  for (const auto& [landing, ack] : t->second)
    if (!best || ack.recorded_at >= best->recorded_at) best = &ack;
  if (!best) return std::optional<std::string>();
  return std::optional<std::string>(best->version);
}

// ---- late landings ----

bool reconcile_publication_checkout(const registry::Registry& registry, const ReleaseTargets& targets,
                                    const std::string& branch, const std::optional<JournalRequest>& journal,
                                    const LateLanding& landing, const std::string& change_url,
                                    stream::EventStream& caller) {
  auto fail = [&](std::string_view clause, const Error& e) {
    warn(fmt::format(
        "korvel: warning: {} landed {} at {}, discovered after the publication that made it ended, and {}: {}",
        targets.identity, branch, landing.commit, clause, stream::redact_with_environment(e.fmt())));
    return false;
  };
  auto resolved = registry::resolve_repository(registry, targets.identity);
  if (!resolved.ok()) return fail("it has no publication checkout to reconcile", resolved.error());
  const std::filesystem::path checkout = resolved->checkout;
  auto forwarded = fast_forward_checkout(checkout);
  if (!forwarded.ok())
    return fail("the publication checkout could not be fast-forwarded, so nothing was captured for it yet",
                forwarded.error());
  std::optional<std::string> reason;
  auto tags = git::tags_containing_checked(checkout, landing.commit);
  if (!tags.ok()) {
    reason = fmt::format(
        "the landing was discovered after the publication that made it had ended, and whether a release has been cut "
        "from it since could not be read ({}), so what the probe answers now cannot stand for what was out when it "
        "landed",
        tags.error().fmt());
  } else {
    std::vector<std::string> names;
    std::string_view out = tags->out;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t lf = out.find('\n', pos);
      std::string_view line = text::trim_white_space(out.substr(pos, lf == std::string_view::npos ? out.npos : lf - pos));
      if (!line.empty()) names.emplace_back(line);
      if (lf == std::string_view::npos) break;
      pos = lf + 1;
    }
    if (!names.empty())
      reason = fmt::format(
          "the landing was discovered after the publication that made it had ended, and by then the tag(s) {} already "
          "contained it — a release may already carry this change, so what the probe answers now cannot stand for what "
          "was out when it landed",
          text::join(names, ", "));
  }
  auto captured = capture_baselines(targets, landing.commit, reason, caller);
  if (!captured.ok()) return fail("its release baselines were not captured", captured.error());
  if (!journal) return false;
  Value payload = Value::object();
  payload.push_member("url", Value(change_url));
  payload.push_member("sha", Value(landing.commit));
  if (landing.head) payload.push_member("head", Value(*landing.head));
  payload.push_member("landed_at", landing.landed_at ? Value(*landing.landed_at) : Value(nullptr));
  payload.push_member("landing", Value(landing.commit));
  Result<stream::EventStream> opened = Error::InvalidInput("no stream");
  if (journal->session_token) {
    opened = stream::open(*journal->session_token);
    if (opened.ok()) {
      stream::with_label(*opened, "identity", journal->session_identity.value_or(targets.identity));
      payload.push_member("branch", Value(branch));
    }
  } else {
    opened = stream::open(journal->named_stream.value_or(""));
    if (opened.ok()) stream::with_label(*opened, "identity", targets.identity);
  }
  if (!opened.ok()) return fail("the landing was not recorded", opened.error());
  stream::inherit_operation_labels(*opened, caller);
  stream::record_operation_event(*opened, EventKind::ChangeMerged, Phase::Review, std::move(payload), {},
                                 EventOutcome::none());
  return true;
}

Result<ReleaseStatus> landing_wait_since(const std::string& identity, const ValidatedTarget& target,
                                         const std::string& landing, const WorkStatus& work) {
  KORVEL_TRY_ASSIGN(auto record, load_record(identity));
  if (auto ack = acknowledgement_at(record.acknowledgements, target.name, landing))
    return ReleaseStatus{StatusReleased{target.name, ack->version, target.style(), ObservationKind::Acknowledged}};
  std::string action;
  if (auto* h = std::get_if<HumanStep>(&target.kind))
    action = h->acknowledged_here ? acknowledge_action(target.name, work.reference) : h->action;
  std::optional<std::string> since;
  if (work.history_dir) {
    git::RepoPair pair(*work.history_dir, work.history_store);
    // The landing comes from records and the host: it is only ever a revision, never an option.
    auto shown =
        git::commit_date_iso_in(pair, landing);
    if (shown.ok() && shown->code == 0) {
      std::string t(text::trim_white_space(shown->out));
      if (!t.empty()) since = t;
    }
  }
  if (since) return ReleaseStatus{StatusAwaiting{target.name, action, *since}};
  return ReleaseStatus{StatusNotAnswered{fmt::format(
      "the landing {} is not readable in any repository this host holds, so how long {} has waited cannot be said",
      landing, target.name)}};
}

// ---- acknowledgements ----

ReleaseAcknowledgement acknowledgement_result(const std::string& identity, const std::string& target,
                                              const std::string& landing, const StoredAcknowledgement& stored) {
  ReleaseAcknowledgement a;
  a.identity = identity;
  a.target = target;
  a.landing_commit = landing;
  a.version = stored.version;
  a.recorded_at = stored.recorded_at;
  a.actor = stored.actor;
  a.superseded = stored.superseded;
  return a;
}

Result<ReleaseAcknowledgement> store_acknowledgement(const std::string& identity, const std::string& target,
                                                     const std::string& landing, const std::string& version,
                                                     const std::string& actor, const std::string& reference,
                                                     bool supersede) {
  ReleaseAcknowledgement answer;
  KORVEL_TRY(update_record(identity, [&](ReleaseRecord& record) -> Result<void> {
    auto& map = record.acknowledgements[target];
    auto found = map.find(landing);
    if (found == map.end()) {
      StoredAcknowledgement fresh{version, now_text(), actor, {}};
      map.emplace(landing, fresh);
      answer = acknowledgement_result(identity, target, landing, fresh);
      answer.outcome = AcknowledgementOutcome::Recorded;
      return {};
    }
    StoredAcknowledgement& stored = found->second;
    if (stored.version == version) {
      answer = acknowledgement_result(identity, target, landing, stored);
      answer.outcome = AcknowledgementOutcome::Unchanged;
      return {};
    }
    if (!supersede) {
      return Error::InvalidInput(fmt::format(
          "the release target {} is already acknowledged as {} for landing {}, and a consumer may have read that answer "
          "and started work on it; recording {} over it would change a fact somebody has acted on. Replace it "
          "explicitly with `korvel release acknowledge {} --target {} --version {} --supersede`",
          text::quoted(target), text::quoted(stored.version), landing, text::quoted(version), reference, target,
          version));
    }
    StoredAcknowledgement next{version, now_text(), actor, stored.superseded};
    next.superseded.push_back(SupersededRelease{stored.version, stored.recorded_at, stored.actor});
    std::string replaced = stored.version;
    stored = next;
    answer = acknowledgement_result(identity, target, landing, stored);
    answer.outcome = AcknowledgementOutcome::Superseded;
    answer.replaced = replaced;
    return {};
  }));
  return answer;
}

Result<std::string> resolve_actor() {
  if (const char* raw = std::getenv("KORVEL_ACTOR")) {
    std::string trimmed(text::trim_white_space(utf8::lossy(raw)));
    if (names_an_actor(trimmed)) return trimmed;
    return Error::InvalidInput(fmt::format(
        "{} is set to {}, which cannot name whoever performed a release: it must be one line of at most {} characters, "
        "and not blank",
        "KORVEL_ACTOR", text::quoted(trimmed), 128));
  }
  for (const char* name : {"USER", "LOGNAME"}) {
    if (const char* raw = std::getenv(name)) {
      std::string trimmed(text::trim_white_space(utf8::lossy(raw)));
      if (names_an_actor(trimmed)) return trimmed;
    }
  }
  return std::string("unknown");
}

Result<ReleaseAcknowledgement> acknowledge_release(const std::string& reference, const std::string& target_name,
                                                   const std::string& version, bool supersede) {
  KORVEL_TRY_ASSIGN(auto registry, registry::load());
  KORVEL_TRY_ASSIGN(auto work, work_status_source().assemble(registry, reference, nullptr));
  KORVEL_TRY_ASSIGN(auto targets, load_release_targets(registry, work.identity));
  KORVEL_TRY_ASSIGN(const ValidatedTarget* target, choose_target(targets, target_name));
  std::string landing;
  if (std::holds_alternative<NotLanded>(work.landing)) {
    return Error::InvalidInput(fmt::format(
        "{} has not landed, so there is no release to acknowledge for it yet; `korvel status {}` says what it is waiting on",
        text::quoted(reference), reference));
  }
  if (std::holds_alternative<Unrecorded>(work.landing)) {
    return Error::InvalidInput(fmt::format(
        "nothing records that {} reached its base, so there is no landing commit to record a release against; `korvel "
        "status {}` reports what history does say",
        text::quoted(reference), reference));
  }
  landing = std::get<Landed>(work.landing).commit;
  if (!std::holds_alternative<HumanStep>(target->kind)) {
    KORVEL_TRY_ASSIGN(auto record, load_record(targets.identity));
    auto baseline = baseline_at(record.baselines, target->name, landing);
    if (baseline && !std::holds_alternative<BaselineUnestablished>(*baseline)) {
      return Error::InvalidInput(fmt::format(
          "the release target {} has an established baseline from its {} probe at landing {}, so its release must be "
          "answered by that probe",
          text::quoted(target->name), form_of(target->kind), landing));
    }
  }
  if (!is_semver(version)) {
    return Error::InvalidInput(fmt::format(
        "{} is not a semantic version, and a release is compared against others by semantic-version ordering; record "
        "the version the release actually carries, e.g. 2026.8.23 rather than 2026.08.23",
        text::quoted(version)));
  }
  KORVEL_TRY_ASSIGN(auto actor, resolve_actor());
  // Opened before anything is stored: an acknowledgement stored without its event could never
  // get one, since a second run answers "unchanged".
  KORVEL_TRY_ASSIGN(auto events, stream::open_release_stream(targets.identity));
  KORVEL_TRY_ASSIGN(auto answer, store_acknowledgement(targets.identity, target->name, landing, version, actor,
                                                       reference, supersede));
  if (answer.outcome == AcknowledgementOutcome::Unchanged) return answer;
  Value payload = Value::object();
  payload.push_member("identity", Value(targets.identity));
  payload.push_member("target", Value(target->name));
  payload.push_member("version", Value(version));
  payload.push_member("landing_commit", Value(landing));
  payload.push_member("actor", Value(actor));
  if (answer.replaced) payload.push_member("superseded", Value(*answer.replaced));
  if (!stream::record_operation_event_reported(events, EventKind::ReleaseAcknowledged, Phase::Release, std::move(payload), {},
                                      EventOutcome::none())) {
    // The record is written and cannot wait for the stream: which of the two holds it is said.
    auto record = record_path(targets.identity);
    warn(fmt::format("korvel: warning: the acknowledgement of {} as {} is stored{}, but the release stream does not "
                     "record it; `korvel status` and `korvel release status` answer from the stored acknowledgement",
                     text::quoted(target->name), text::quoted(version),
                     record ? " in " + text::escaped_controls(record->string()) : std::string()));
  }
  if (answer.outcome == AcknowledgementOutcome::Recorded)
    KORVEL_TRY(record_observation(targets.identity, *target, landing, version, events));
  return answer;
}

// ---- release status ----

Result<ReleaseStatus> release_status_of(const std::string& reference, const std::optional<std::string>& requested,
                                        const host::HostFactory* hosts) {
  KORVEL_TRY_ASSIGN(auto registry, registry::load());
  KORVEL_TRY_ASSIGN(auto work, work_status_source().assemble(registry, reference, hosts));
  for (const auto& copy : work.unreadable_copies) warn("korvel: warning: " + copy);
  for (const auto& note : work.notes) warn("korvel: warning: " + note);
  KORVEL_TRY_ASSIGN(auto targets, load_release_targets(registry, work.identity));
  KORVEL_TRY_ASSIGN(const ValidatedTarget* target, choose_target(targets, requested));
  const bool unrecorded = std::holds_alternative<Unrecorded>(work.landing);
  if (std::holds_alternative<NotLanded>(work.landing) || unrecorded) {
    if (!work.unreadable_copies.empty()) {
      return ReleaseStatus{StatusNotAnswered{fmt::format(
          "whether {} reached its base could not be decided, and {} of this identity's copies of its work could not be "
          "read: {}",
          work.branch, work.unreadable_copies.size(), text::join(work.unreadable_copies, "; "))}};
    }
    // The command that reads what history says, for the reference as it was given here.
    const std::string status_command = shell_words::command_line({"korvel", "status", work.reference});
    if (work.host_unanswered) {
      return ReleaseStatus{StatusNotAnswered{fmt::format(
          "whether {} landed could not be decided: {}. `{}` says what is known without it", work.branch,
          *work.host_unanswered, status_command)}};
    }
    if (!unrecorded) return ReleaseStatus{StatusNotLanded{}};
    return ReleaseStatus{StatusNotAnswered{fmt::format(
        "nothing records that {0} reached its base — no landing, no change request's number in the base's history, and "
        "no landing trailer — and {1}, so there is no landing commit to compare a release against. `{2}` reports what "
        "history does say",
        work.branch, std::get<Unrecorded>(work.landing).found, status_command)}};
  }
  const Landed& landed = std::get<Landed>(work.landing);
  const std::string& landing = landed.commit;
  KORVEL_TRY_ASSIGN(auto events, stream::open_release_stream(targets.identity));
  if (landed.late_change_url) {
    std::optional<JournalRequest> journal;
    if (work.stream) journal = JournalRequest{std::nullopt, std::nullopt, *work.stream};
    reconcile_publication_checkout(registry, targets, work.branch, journal, LateLanding{std::nullopt, landing, std::nullopt},
                                   *landed.late_change_url, events);
  }
  if (std::holds_alternative<HumanStep>(target->kind)) return landing_wait_since(targets.identity, *target, landing, work);

  KORVEL_TRY_ASSIGN(auto record, load_record(targets.identity));
  if (auto ack = acknowledgement_at(record.acknowledgements, target->name, landing))
    return ReleaseStatus{StatusReleased{target->name, ack->version, ReleaseStyle::Automated, ObservationKind::Acknowledged}};
  auto baseline = baseline_at(record.baselines, target->name, landing);
  auto answer = probe_target(targets, target->name, target->kind, events);
  const bool established = baseline && !std::holds_alternative<BaselineUnestablished>(*baseline);
  if (established) {
    if (auto* failed = std::get_if<NotAnswered>(&answer)) return ReleaseStatus{StatusNotAnswered{failed->reason}};
    std::optional<std::string> at;
    if (auto* b = std::get_if<BaselineAt>(&*baseline)) at = b->version;
    if (std::holds_alternative<NoRelease>(answer)) return ReleaseStatus{StatusNotReleased{at, ""}};
    std::string now = std::get<Released>(answer).version;
    if (!at) return status_lines(targets.identity, *target, landing, std::move(now), events);
    auto not_semver = [&](std::string_view which, std::string_view v) {
      return ReleaseStatus{StatusNotAnswered{fmt::format(
          "the {} version {} of the release target {} is not a semantic version, so this build cannot say whether one "
          "carries the other; a string comparison would report a yank or a re-tag as a release",
          which, text::quoted(v), text::quoted(target->name))}};
    };
    auto b = parse_semver(*at);
    if (!b) return not_semver("landing", *at);
    auto n = parse_semver(now);
    if (!n) return not_semver("current", now);
    if (compare_semver(*n, *b) > 0) return status_lines(targets.identity, *target, landing, std::move(now), events);
    return ReleaseStatus{StatusNotReleased{at, now}};
  }
  if (std::holds_alternative<NoRelease>(answer)) {
    // Only an absent or unestablished entry gives way: a baseline another process established
    // meanwhile stays, and the answer is then the one that baseline gives.
    std::optional<std::string> at;
    KORVEL_TRY(update_record(targets.identity, [&](ReleaseRecord& r) -> Result<void> {
      auto& map = r.baselines[target->name];
      auto found = map.find(landing);
      if (found == map.end()) map.emplace(landing, BaselineNoRelease{});
      else if (std::holds_alternative<BaselineUnestablished>(found->second)) found->second = BaselineNoRelease{};
      else if (auto* b = std::get_if<BaselineAt>(&found->second)) at = b->version;
      return {};
    }));
    return ReleaseStatus{StatusNotReleased{at, ""}};
  }
  std::string detail = "no probe was run for this target at that landing";
  if (baseline) {
    const auto& u = std::get<BaselineUnestablished>(*baseline);
    detail = fmt::format("no baseline could be established at {}: {}", u.attempted_at, u.reason);
  }
  std::string version = "<VERSION>";
  if (auto* r = std::get_if<Released>(&answer)) version = r->version;
  return ReleaseStatus{StatusNotAnswered{fmt::format(
      "no baseline was captured for the release target {} at landing {}, so a comparison would be unsound — the release "
      "carrying this very change may already be included in whatever the probe answers now. {}. Record the release that "
      "carries this landing with `korvel release acknowledge {} --target {} --version {}`",
      text::quoted(target->name), landing, detail, reference, target->name, version)}};
}

}  // namespace korvel::release
