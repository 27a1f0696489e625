/*
 * Reduces an event stream to one summary that holds mostly the last record of each kind.
 * fold_event_stream has fold_pieces read the file in blocks and cut it into lines; fold_line
 * decodes each line, checks its envelope, version and stamp, and hands known events to fold_event,
 * which updates the summary. Within a stream, file order decides: a later line replaces an earlier
 * one without their stamps being compared. A line failing the checks of fold_line costs a warning
 * and is skipped, whereas a read error or invalid UTF-8 discards everything the stream recorded.
 */
#include "records/retirement/payload.hpp"
#include "registry/canonical_key.hpp"
#include "status/summary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <fmt/format.h>

#include "change_url/repository.hpp"
#include "declaration/target_name.hpp"
#include "error/error.hpp"
#include "git/refs.hpp"
#include "host/draft_reason.hpp"
#include "ids/ids.hpp"
#include "journal/whole_writes.hpp"
#include "journal/journal_record.hpp"
#include "platform/read_file.hpp"
#include "labels/labels.hpp"
#include "records/bind.hpp"
#include "records/fold/retired_json.hpp"
#include "registry/identity_key.hpp"
#include "stream/reader.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "url/url.hpp"
#include "workspace/session_holds.hpp"

namespace korvel::status {

namespace fs = std::filesystem;
namespace fold = records::fold;
using journal::EventKind;
using records::Value;

// An absent member, one that is not a string and an empty string all read as none, so a caller
// that gets a value holds a string that is not empty.
std::optional<std::string> payload_text(const Value& payload, std::string_view member) {
  const Value* v = payload.find(member);
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> checked_branch_name(std::string_view name) {
  std::string text(name);
  if (!git::is_acceptable_branch_name(text)) return std::nullopt;
  return text;
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
// Checks nothing itself: the n characters from at must lie within s and be digits already. Callers
// ask for at most four, so the int cannot overflow.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
  return v;
}

}  // namespace

// Returns the text unchanged once it is known to be a real date and time in this one form. Because
// the fields have fixed widths, run from year to millisecond and are all UTC, comparing two
// accepted stamps as text compares their times; the newest-record scans depend on that.
std::optional<std::string> parse_envelope_stamp(std::string_view s) {
  static constexpr std::string_view shape = "0000-00-00T00:00:00.000Z";
  if (s.size() != shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A 0 in the shape admits any digit and every other character must match itself.
    // 2023-02-30T10:00:00.000Z therefore passes this loop and is refused by the day check below.
    if (shape[i] == '0' ? !digit(s[i]) : s[i] != shape[i]) return std::nullopt;
  }
  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  const int hour = number(s, 11, 2), minute = number(s, 14, 2), second = number(s, 17, 2);
  // Year and milliseconds need no range check, as any digits there are valid. A second of 60 is
  // refused, so a leap second is not accepted. The month must be checked before it indexes the
  // table of days.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 and 2024 are leap years and 1900 is not, so February 29 is accepted in the first two
  // only.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int in_month = month == 2 && leap ? 29 : days[month - 1];
  if (day > in_month) return std::nullopt;
  return std::string(s);
}

std::optional<fold::RetiredPayload> fold_retired_payload(const Value& payload) {
  // This settles only whether the payload can be read; fold_event passes the result through
  // sound_retirement before keeping it.
  auto read = records::retirement::read_retired_payload(payload);
  if (!read) return std::nullopt;
  return std::move(*read);
}

namespace {

// U+0000 to U+001F and U+007F to U+009F, read from UTF-8 (C1 controls are two bytes, C2 80-9F).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C2 85 is a control and returns true, while C2 A0, the no-break space, passes. The bound
    // check keeps a C2 in last position from reading past the end.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

bool is_web_url(std::string_view text) {
  const auto parsed = url::parse(text);
  return parsed.ok() && (parsed->scheme() == "https" || parsed->scheme() == "http");
}

namespace {

bool full_object_id(const std::optional<std::string>& s) { return s && workspace::parse_object_id(*s); }

// Shared by the steps of folding one stream. It refers to the summary and warnings and does not
// own them, so both must outlive it.
struct Folding {
  Recorded& summary;
  std::vector<std::string>& warnings;
  std::string path;  // the file's path as shown in warnings
};

// Finds the repository an event speaks for. A non-empty identity label decides, and each change
// request URL among the payload's top-level strings must agree with it; without a label, those
// URLs must agree with each other. A disagreement gives none, as does having neither label nor
// URL, and the caller then drops the event rather than filing it under a doubtful key.
std::optional<ChangeKey> change_key(const journal::Envelope& e) {
  const Value* label = e.labels.find_extra("identity");
  const bool labelled = label && label->is_string() && !label->as_string().empty();
  std::optional<std::string> first;
  if (e.payload.is_object()) {
    for (const auto& member : e.payload.as_object()) {
      if (!member.value.is_string()) continue;
      auto repository = change_url::change_url_repository(member.value.as_string());
      // Strings that are not change request URLs, such as a title or a commit, have no say in the
      // key.
      if (!repository) continue;
      if (labelled) {
        if (!change_url::equal_ignoring_ascii_case(*repository, label->as_string())) return std::nullopt;
      } else if (!first) {
        first = std::move(repository);
      } else if (!change_url::equal_ignoring_ascii_case(*repository, *first)) {
        return std::nullopt;
      }
    }
  }
  if (labelled) return ChangeKey{fold::LabelledScope{label->as_string()}};
  if (first) return ChangeKey{fold::RepositoryScope{*first}};
  return std::nullopt;
}

// The draft state a change-drafted payload names, or nothing when its reason cannot be read.
std::optional<fold::DraftState> draft_state(const Value& p) {
  const Value* kind = p.find("kind");
  // A missing kind, or one that is not a string, becomes the empty word, which is read below as
  // awaiting-release.
  const std::string word = kind && kind->is_string() ? kind->as_string() : std::string();
  host::DraftReason reason;
  if (word == "awaiting-checks") return fold::DraftState{fold::AwaitingChecks{}};
  if (word == "held") {
    auto because = payload_text(p, "because");
    if (!because) return std::nullopt;
    reason = host::HeldDraft{*because};
  } else if (word.empty() || word == "awaiting-release") {
    auto awaiting = payload_text(p, "awaiting"), target = payload_text(p, "target");
    auto reference = payload_text(p, "reference"), because = payload_text(p, "because");
    // All four texts are needed: a draft that waits for a release but lacks one of them counts as
    // unreadable, and fold_event warns about it.
    if (!awaiting || !target || !reference || !because) return std::nullopt;
    if (declaration::refused(declaration::validate_target_name(*target))) return std::nullopt;
    reason = host::AwaitingReleaseDraft{*awaiting, *target, *reference, *because};
  } else {
    return std::nullopt;
  }
  if (!host::validate_draft_reason(reason).ok()) return std::nullopt;
  if (const auto* held = std::get_if<host::HeldDraft>(&reason))
    return fold::DraftState{fold::Asked{fold::Held{held->because}}};
  // Past the returns above, reason holds one of the two alternatives assigned here, so this
  // std::get cannot throw.
  const auto& a = std::get<host::AwaitingReleaseDraft>(reason);
  return fold::DraftState{fold::Asked{fold::AwaitingRelease{a.awaiting, a.target, a.reference, a.because}}};
}

// All or nothing: one missing or malformed member refuses the whole record, and fold_event then
// passes over the event without a warning. Labels alone may be absent or null, which leaves them
// empty.
std::optional<fold::SupersessionRecord> supersession(const Value& p) {
  fold::SupersessionRecord out;
  const Value* labels = p.find("labels");
  if (labels && !labels->is_null()) {
    if (!labels->is_object()) return std::nullopt;
    LabelMap checked;
    for (const auto& member : labels->as_object()) {
      if (!member.value.is_string()) return std::nullopt;
      checked[member.key] = member.value.as_string();
    }
    if (!labels::check_labels(checked).ok()) return std::nullopt;
    out.labels.insert(checked.begin(), checked.end());
  }
  const Value* identity = p.find("identity");
  if (!identity || !identity->is_string() || !registry::is_canonical_identity_key(identity->as_string()))
    return std::nullopt;
  out.identity = identity->as_string();
  const Value* branch = p.find("branch");
  if (!branch || !branch->is_string() || !checked_branch_name(branch->as_string())) return std::nullopt;
  out.branch = branch->as_string();
  const Value* by = p.find("superseded_by");
  if (!by || !by->is_string() || !checked_branch_name(by->as_string())) return std::nullopt;
  out.superseded_by = by->as_string();
  const Value* landing = p.find("landing");
  if (!landing || !landing->is_string()) return std::nullopt;
  // The text is tried as an object id first and as a web address second, which decides the kind of
  // landing stored; text that is neither refuses the record.
  if (auto commit = workspace::parse_object_id(landing->as_string()))
    out.landing = fold::CommitLanding{fold::ObjectId{*commit}};
  else if (is_web_url(landing->as_string()))
    out.landing = fold::ChangeLanding{fold::Url{landing->as_string()}};
  else
    return std::nullopt;
  return out;
}

bool is_absolute_path(std::string_view s) { return !s.empty() && fs::path(std::string(s)).is_absolute(); }

// A location on the origin need not be a path, so only the other kinds must be absolute. Empty
// text and control characters are refused for every kind.
bool sound_place(records::HolderKind kind, std::string_view location) {
  if (location.empty() || has_control(location)) return false;
  return kind == records::HolderKind::Origin || is_absolute_path(location);
}

bool sound_path(std::string_view s) {
  return !s.empty() && !stream::utf8_problem(s) && !has_control(s) && is_absolute_path(s);
}

bool has_non_white_space(std::string_view s) { return !text::trim_white_space(s).empty(); }

// Gives the one commit that vouches for the proof, whichever form the proof takes. The reference
// points into the argument, so the proof must outlive it.
const std::string& proof_commit(const records::RetirementProof& proof) {
  return std::visit(
      [](const auto& p) -> const std::string& {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, records::MergedChangeRequest>) return p.head;
        else if constexpr (std::is_same_v<P, records::RecordedLanding>) return p.commit;
        else return p.base_commit;
      },
      proof);
}

// First checks that each text is well formed, then that class, mode, proof, reason and
// superseded_by fit together. One bad entry in any list refuses the whole retirement; an empty
// list passes.
bool sound_retirement(const fold::RetiredPayload& r) {
  using records::RetirementClass;
  using records::RetirementMode;
  if (!checked_branch_name(r.branch) || !workspace::parse_object_id(r.tip.text) ||
      !registry::is_canonical_identity_key(r.identity))
    return false;
  for (const auto& h : r.deleted)
    if (!sound_place(h.kind, h.location)) return false;
  for (const auto& h : r.failed)
    if (!sound_place(h.kind, h.location) || !has_non_white_space(h.error)) return false;
  for (const auto& p : r.slots_returned)
    if (!sound_path(p)) return false;
  for (const auto& p : r.run_roots_removed)
    if (!sound_path(p)) return false;
  for (const auto& t : r.sessions_closed)
    if (!ids::is_safe_component(t)) return false;
  for (const auto& d : r.differing_paths)
    if (d.empty()) return false;
  if (r.proof && !workspace::parse_object_id(proof_commit(*r.proof))) return false;
  if (r.superseded_by) {
    LabelMap labels(r.superseded_by->labels.begin(), r.superseded_by->labels.end());
    const std::string& landing = r.superseded_by->landing;
    if (!checked_branch_name(r.superseded_by->branch) ||
        !(workspace::parse_object_id(landing) || is_web_url(landing)) ||
        !labels::check_labels(labels).ok())
      return false;
  }
  // Each class goes with exactly one ground: Retirable with a proof in any mode,
  // SupersededWithChanges with superseded_by when reclaiming or discarding, and Keep with a reason
  // when discarding. A Retirable record that also carries a reason is refused.
  switch (r.klass) {
    case RetirementClass::Retirable:
      return r.proof && !r.reason && !r.superseded_by;
    case RetirementClass::SupersededWithChanges:
      return (r.mode == RetirementMode::Reclaim || r.mode == RetirementMode::Discard) && r.superseded_by &&
             !r.proof && !r.reason;
    case RetirementClass::Keep:
      return r.mode == RetirementMode::Discard && r.reason == records::KeepReason::UnmergedUniqueCommits &&
             !r.proof && !r.superseded_by;
  }
  return false;
}

// Applies one event to the summary. An event lacking what its kind needs changes nothing, so an
// earlier record of that kind stays in force. Only an unreadable draft adds a warning, which is
// what line is needed for.
void fold_event(Folding& f, EventKind kind, const journal::Envelope& e, std::uint64_t line) {
  Recorded& s = f.summary;
  const Value& p = e.payload;
  const fold::Stamp at{e.ts};
  switch (kind) {
    case EventKind::BranchPreserved: {
      auto outcome = payload_text(p, "outcome");
      // Any other outcome does not show that the remote holds the commit, so on_origin keeps what
      // an earlier event set.
      if (!outcome || (*outcome != "pushed" && *outcome != "already-on-origin")) return;
      auto branch = payload_text(p, "branch");
      if (!branch || !checked_branch_name(*branch)) return;
      auto remote = payload_text(p, "remote");
      if (!remote || !has_non_white_space(*remote)) return;
      auto commit = payload_text(p, "commit");
      if (!full_object_id(commit)) return;
      s.on_origin = fold::Stamped<fold::PreservedRecord>{at, {*branch, records::OnOrigin{*remote, *commit}}};
      return;
    }
    case EventKind::Push: {
      records::MergePathReport report;
      const Value* accepted = p.find("accepted");
      // A push without a boolean accepted is kept as Unrecorded, not skipped, so it still replaces
      // the verdict of an older push.
      report.verdict = !accepted || !accepted->is_bool() ? records::MergePathVerdict::Unrecorded
                       : accepted->as_bool()             ? records::MergePathVerdict::Pass
                                                         : records::MergePathVerdict::Fail;
      report.log = payload_text(p, "preserved_log");
      report.recorded_by = s.token;
      s.merge_path = fold::Stamped<records::MergePathReport>{at, std::move(report)};
      return;
    }
    case EventKind::ChangeOpened: {
      auto url = payload_text(p, "url");
      auto key = change_key(e);
      if (!url || !key) return;
      // Filed by repository, so one stream can hold an opened record for each of several. Only the
      // last for a key is kept, and a landing under that key is untouched.
      s.proofs[*key].opened =
          fold::Stamped<fold::Opened>{at, {*url, payload_text(p, "id"), payload_text(p, "base")}};
      return;
    }
    case EventKind::ChangeDrafted: {
      auto state = draft_state(p);
      if (!state) {
        f.warnings.push_back(fmt::format(
            "line {} of the event stream at {} records a draft whose reason cannot be read, so why {} is held back "
            "is not in this report",
            line, f.path, s.branch ? *s.branch : std::string("this change")));
        return;
      }
      s.draft = fold::Stamped<fold::DraftState>{at, std::move(*state)};
      return;
    }
    // A draft lifted early is no longer held, just as one lifted after its checks.
    case EventKind::DraftLifted:
    case EventKind::DraftLiftedEarly:
      // The draft itself stays in the summary. The lifting may lie in another stream than the
      // draft, so latest_publication_for_branch weighs the two stamps once all streams are at
      // hand.
      s.lifted = at;
      return;
    case EventKind::DraftKeptForReview:
      s.kept_for_review = at;
      return;
    case EventKind::ChangeDescribed: {
      fold::DescribedReport report{at, std::nullopt, payload_text(p, "title")};
      // An artifact name that is not a safe component is left out, and the description still
      // counts with its title.
      if (auto artifact = payload_text(p, "artifact"); artifact && ids::is_safe_component(*artifact))
        report.artifact = fold::ArtifactId{*artifact};
      s.described = fold::Stamped<fold::DescribedReport>{at, std::move(report)};
      return;
    }
    case EventKind::ChangeMerged:
    case EventKind::MergeCompleted: {
      // A queued merge the host refused ends with no commit, naming the change request and why.
      if (kind == EventKind::MergeCompleted) {
        auto url = payload_text(p, "url");
        auto refused = payload_text(p, "refused");
        // With a sha present the event is read as a landing, even if it carries a refused text as
        // well.
        if (url && refused && !payload_text(p, "sha")) {
          s.merge_refused = fold::Stamped<fold::MergeRefusal>{at, {*url, *refused}};
          return;
        }
      }
      auto sha = payload_text(p, "sha");
      auto key = change_key(e);
      if (!full_object_id(sha) || !key) return;
      fold::RecordedLanding landing{fold::ObjectId{*sha}, std::nullopt, std::nullopt};
      // Head and URL are extras: one that is malformed is left empty and the landing is still
      // recorded.
      if (auto head = payload_text(p, "head"); full_object_id(head)) landing.head = fold::ObjectId{*head};
      if (auto url = payload_text(p, "url"); url && url::parse(*url).ok()) landing.change = fold::Url{*url};
      auto& recorded = s.proofs[*key].landing;
      // The merge-completed event that follows a change-merged one names the same commit and
      // nothing more: what the first said of it stays.
      if (recorded && recorded->value.commit == landing.commit) {
        // A change-merged event with commit c, head h and URL u, followed by a merge-completed
        // event with c alone, leaves c, h and u under the later stamp. A different commit inherits
        // nothing.
        if (!landing.head) landing.head = recorded->value.head;
        if (!landing.change) landing.change = recorded->value.change;
      }
      recorded = fold::Stamped<fold::RecordedLanding>{at, std::move(landing)};
      return;
    }
    case EventKind::MergeQueued:
      if (payload_text(p, "url")) {
        s.asked_the_host_to_land = true;
        s.queued_at = at;
        // A new queuing makes the earlier refusal out of date. A refusal later in the stream sets
        // it again.
        s.merge_refused.reset();
      }
      return;
    case EventKind::BranchSuperseded:
      // Supersessions accumulate instead of replacing each other, so a stream can report several.
      if (auto record = supersession(p)) s.superseded.push_back({at, std::move(*record)});
      return;
    case EventKind::BranchRetired: {
      auto payload = fold_retired_payload(p);
      if (!payload || !sound_retirement(*payload)) return;
      // The stamp is stored twice: beside the record for ordering, and inside it because
      // newest_branch_retirement returns the bare value.
      s.retired = fold::Stamped<fold::RetiredRecord>{at, {std::move(*payload), e.ts}};
      return;
    }
    default:
      return;
  }
}

void fold_line(Folding& f, std::string_view text, std::uint64_t line) {
  Recorded& s = f.summary;
  std::variant<stream::StreamEvent, std::string> entry;
  // An unreadable line is passed on as its error text, so that the one check_envelope call below
  // deals with both cases and has the token and line number at hand.
  if (auto read = journal::read_record(text)) entry = stream::decode_event(std::move(*read));
  else entry = read.error().display();
  auto checked = stream::check_envelope(std::move(entry), s.token, line);
  if (!checked.ok()) {
    f.warnings.push_back(fmt::format("{}, so whatever it recorded is not in this report ({})", checked.error().fmt(),
                                     f.path));
    return;
  }
  const stream::StreamEvent& event = *checked;
  const journal::Envelope& e = event.envelope;
  // Checked before the payload is touched, since the members of another version cannot be assumed
  // to mean the same.
  if (e.v != 1) {
    f.warnings.push_back(fmt::format(
        "line {} of the event stream at {} declares envelope version {}, and this build reads version {}, so what it "
        "recorded is not in this report",
        line, f.path, e.v, 1));
    return;
  }
  // An ill-formed stamp would still compare as text, but the result would say nothing about time.
  if (!parse_envelope_stamp(e.ts)) {
    f.warnings.push_back(fmt::format(
        "line {} of the event stream at {} is stamped {}, which is not the RFC3339 millisecond UTC the envelope "
        "declares, so what it recorded cannot be ordered against the rest and is not in this report",
        line, f.path, text::quoted(e.ts)));
    return;
  }
  // An unknown kind is passed over without a warning, and before it can give the stream an
  // identity or branch. It also has to come before event.kind is dereferenced below.
  if (!event.known()) return;
  // The first known event that names an identity settles it for the stream; a later, different
  // label does not change it.
  if (!s.identity) {
    const Value* identity = e.labels.find_extra("identity");
    if (identity && identity->is_string() && !identity->as_string().empty()) s.identity = identity->as_string();
  }
  // Likewise the first branch stays, whatever the kind of event. If a later event preserves
  // another branch, s.branch and the branch in on_origin differ, which is why readers compare the
  // latter themselves.
  if (!s.branch) s.branch = payload_text(e.payload, "branch");
  fold_event(f, *event.kind, e, line);
}

// Folds the stream at `path` a piece at a time, so that memory holds one piece and one line
// however long the stream. Why it could not be read, when it could not: then nothing it holds
// counts, as for a stream read whole.
std::optional<std::string> fold_pieces(const fs::path& path, Folding& f) {
  const platform::FileKind& kind = platform::file_kinds::kJournal;
  platform::Fd fd;
  std::uint64_t size = 0;
  if (platform::FileRead opened = platform::open_file(path, kind, fd, size); !opened.ok()) return opened.reason();
  // The size seen at opening refuses a file that is too large before anything is read; the running
  // total below catches one that grows meanwhile.
  if (size > kind.limit) return platform::too_large(kind).reason();
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  std::string pending;           // the start of a line the next piece ends
  std::uint64_t line_start = 0;  // where that line starts in the file
  std::uint64_t total = 0, line = 0;
  // A line is judged with its line end: a sequence cut short by it is invalid, as in the whole.
  auto fold = [&](std::string_view text, bool ended) -> std::optional<std::string> {
    // The check runs before line_start moves on, so that the start passed to it is this line's own
    // offset in the file.
    if (auto problem = stream::utf8_problem(text, line_start)) return "stream did not contain valid UTF-8: " + *problem;
    line_start += text.size();
    if (ended) {
      // An ended line holds at least its newline, so this cannot underflow. Dropping the carriage
      // return as well makes CRLF and LF files fold alike.
      text.remove_suffix(1);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    }
    // Counting starts at 1 and includes blank and refused lines, so the numbers in warnings match
    // the file.
    fold_line(f, text, ++line);
    return std::nullopt;
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.get(), kPiece);
    if (n < 0) {
      // A read interrupted by a signal has taken nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      platform::FileRead failed;
      failed.refusal = platform::FileRead::Refusal::System;
      failed.error = errno;
      return failed.reason();
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kind.limit) return platform::too_large(kind).reason();
    std::string_view piece(buffer.get(), static_cast<std::size_t>(n));
    while (!piece.empty()) {
      const std::size_t nl = piece.find('\n');
      // Pieces "ab\ncd" and "e\nf" give the lines ab, then cde joined through pending, then f
      // after the loop.
      if (nl == std::string_view::npos) {
        pending.append(piece);
        break;
      }
      std::optional<std::string> problem;
      // A line lying wholly within the piece is folded from the buffer without a copy; the buffer
      // is not refilled until the piece is used up.
      if (pending.empty()) {
        problem = fold(piece.substr(0, nl + 1), true);
      } else {
        pending.append(piece.substr(0, nl + 1));
        problem = fold(pending, true);
        // Cleared only after the fold, because the text being folded is a view into pending.
        pending.clear();
      }
      if (problem) return problem;
      piece.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline still counts. A file that ends in one leaves pending empty, so
  // no extra blank line is folded.
  if (!pending.empty()) return fold(pending, false);
  return std::nullopt;
}

}  // namespace

Recorded fold_event_stream(const fs::path& streams_dir, std::string_view name, std::vector<std::string>& warnings) {
  const fs::path path = streams_dir / (std::string(name) + ".ndjson");
  // Folded apart first: a stream found unreadable part way counts for nothing.
  Recorded summary;
  // Set before folding starts, because fold_line gives the token to check_envelope and a push
  // report records it as its source.
  summary.token = std::string(name);
  std::vector<std::string> found;
  Folding f{summary, found, path.string()};
  if (auto problem = fold_pieces(path, f)) {
    warnings.push_back(fmt::format("the event stream at {} could not be read ({}), so what it recorded is not in this "
                                   "report",
                                   f.path, *problem));
    // The half-filled summary is dropped, along with its line warnings. The token is kept, so the
    // stream can still be chosen by name but contributes no records.
    Recorded nothing;
    nothing.token = std::string(name);
    return nothing;
  }
  // Reached only when the stream was read to its end, so these warnings concern single lines that
  // were left out.
  for (std::string& w : found) warnings.push_back(std::move(w));
  return summary;
}

}  // namespace korvel::status
