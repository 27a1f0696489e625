/*
 * Converts slot records to and from JSON and judges whether a slot is idle, in use, under
 * maintenance or broken. Reading passes through a UTF-8 check, the field bindings, and then tests
 * of version, number, identity and checkout; writing builds the full text before the file is
 * replaced. inspect_slot combines the record with the sessions, the two directories and the
 * claiming process, and may write the record back to drop a dead claim. The outcome reader and
 * write_maintenance_outcome have to agree on the same three JSON forms.
 */
#include "pool/slot_record.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "platform/fd.hpp"
#include "platform/read_file.hpp"
#include "platform/system.hpp"
#include "pool/ordered_timestamp.hpp"
#include "pool/slot_record_json.hpp"
#include "workspace/in_use.hpp"
#include "workspace/liveness.hpp"
#include "workspace/worktree_work.hpp"
#include "git/refs.hpp"

namespace fs = std::filesystem;

namespace korvel::pool {

// Reads a string and passes it through ordered_timestamp, turning a refusal into a JSON error at
// the value's position. "2024-01-01T00:00:00Z" is refused, for example: it has 20 characters
// instead of 24 and would not sort correctly as text beside the others.
records::JsonResult<std::string> read_timestamp(const records::Value& v, const records::ReadCtx& ctx) {
  auto text = records::JsonCodec<std::string>::read(v, ctx);
  if (!text) return text;
  auto checked = ordered_timestamp(std::move(text).value());
  if (!checked) return ctx.at(v, records::json_error_custom(checked.error().message()));
  return std::move(checked).value();
}

records::JsonResult<std::optional<std::string>> read_optional_timestamp(const records::Value& v,
                                                                        const records::ReadCtx& ctx) {
  // Null has to be caught here, because read_timestamp accepts nothing but a string.
  if (v.is_null()) return std::optional<std::string>();
  auto r = read_timestamp(v, ctx);
  if (!r) return std::move(r).error();
  return std::optional<std::string>(std::move(r).value());
}

namespace {

// The body of the failed outcome: `exit` may be absent or null.
struct FailedBody {
  std::optional<std::int32_t> exit;
};

}  // namespace
}  // namespace korvel::pool

// A specialization must be declared in a namespace that encloses its template, so korvel::pool is
// closed first. It also has to come before the outcome reader below, which uses it.
template <>
struct korvel::records::JsonCodec<korvel::pool::FailedBody> : korvel::records::RecordCodec<korvel::pool::FailedBody> {
  static constexpr std::string_view type_name = "failed";
  static const auto& fields() {
    static const auto f = records::fields(records::field("exit", &korvel::pool::FailedBody::exit));
    return f;
  }
};

template <>
struct korvel::records::JsonCodec<korvel::pool::SlotRecord> : korvel::records::RecordCodec<korvel::pool::SlotRecord> {
  using R = korvel::pool::SlotRecord;
  static constexpr std::string_view type_name = "SlotRecord";
  static const auto& fields() {
    // Both timestamps use the checking readers, so a record with a misshapen `created` or
    // `last_maintained` fails to parse as a whole.
    static const auto f = records::fields(
        records::field("version", &R::version), records::field("number", &R::number),
        records::field("identity", &R::identity), records::field("execution_checkout", &R::execution_checkout),
        records::field("created", &R::created).read_with(korvel::pool::read_timestamp),
        records::field("maintaining", &R::maintaining),
        records::field("last_maintained", &R::last_maintained).read_with(korvel::pool::read_optional_timestamp),
        records::field("last_outcome", &R::last_outcome));
    return f;
  }
};

namespace korvel::records {

// Two outcomes are plain strings and the third is an object with one key: "succeeded" gives
// succeeded, and {"failed":{"exit":3}} gives failed with code 3. With {"failed":{}} or a null exit
// the outcome is failed without a code.
JsonResult<pool::MaintenanceOutcome> JsonCodec<pool::MaintenanceOutcome>::read(const Value& v, const ReadCtx& ctx) {
  static const std::vector<std::string_view> kNames = {"succeeded", "failed", "timed-out"};
  if (v.is_string()) {
    if (v.as_string() == "succeeded") return O::succeeded();
    if (v.as_string() == "timed-out") return O::timed_out();
    // A bare "failed" is a known name in the wrong form, so it gets a type error instead of the
    // unknown-name error.
    if (v.as_string() == "failed")
      return ctx.at(v, invalid_type("unit variant", "struct variant"));
    return ctx.at(v, unknown_variant(v.as_string(), kNames));
  }
  if (v.is_object()) {
    const Object& members = v.as_object();
    // This also refuses an empty object, which makes front() below valid.
    if (members.size() != 1) return ctx.at(v, invalid_value(describe_found(v), "map with a single key"));
    const Member& only = members.front();
    // A known name that takes no body is reported at its value; an unknown name is reported at the
    // end of its key.
    if (only.key != "failed") {
      if (only.key == "succeeded" || only.key == "timed-out")
        return ctx.at(only.value, invalid_type("non-unit variant", "unit variant"));
      return ctx.at_offset(only.key_end, unknown_variant(only.key, kNames));
    }
    auto body = JsonCodec<pool::FailedBody>::read(only.value, ctx);
    if (!body) return std::move(body).error();
    return O::failed(body->exit);
  }
  return ctx.at(v, invalid_type(describe_found(v), "string or map"));
}

}  // namespace korvel::records

namespace korvel::pool {

fs::path slot_record_path(const fs::path& slot_dir) { return slot_dir / "slot.json"; }

SlotRecord new_slot_record(std::uint32_t number, std::string identity, fs::path execution_checkout) {
  SlotRecord r;
  r.number = number;
  r.identity = std::move(identity);
  r.execution_checkout = std::move(execution_checkout);
  // The text made here must have the form read_timestamp accepts, or the new record could not be
  // read back.
  r.created = ids::timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  return r;
}

records::JsonResult<std::string> slot_record_text(const SlotRecord& record) {
  auto text = records::to_json(record, records::JsonWriter::Style::Pretty);
  if (!text) return text;
  return std::move(text).value() + "\n";
}

records::JsonResult<SlotRecord> parse_slot_record(std::string_view text) {
  return records::from_json_text<SlotRecord>(text);
}

Result<void> write_slot_record(const fs::path& slot_dir, const SlotRecord& record) {
  const fs::path file = slot_record_path(slot_dir);
  auto text = slot_record_text(record);
  if (!text) return records::json_failure("serialize", file.string(), text.error());
  return home_files::write_atomically(file, *text);
}

void write_maintenance_outcome(const MaintenanceOutcome& outcome, records::JsonWriter& w) {
  switch (outcome.kind) {
    case MaintenanceOutcome::Kind::Succeeded:
      w.string("succeeded");
      return;
    case MaintenanceOutcome::Kind::TimedOut:
      w.string("timed-out");
      return;
    case MaintenanceOutcome::Kind::Failed:
      w.begin_object();
      w.key("failed");
      w.begin_object();
      w.key("exit");
      // The key is written even without a code, as null, which the reader turns back into an empty
      // exit.
      if (outcome.exit) w.integer(*outcome.exit);
      else w.null();
      w.end_object();
      w.end_object();
      return;
  }
}

namespace {

// The whole file as UTF-8 text, or the reason it cannot be had.
std::variant<std::string, std::string> read_record_text(const fs::path& file) {
  using Answer = std::variant<std::string, std::string>;
  // Both alternatives of the answer are strings, so only the index tells them apart: 0 holds the
  // text, 1 the reason. Access by type would not compile.
  platform::FileRead read = platform::read_file(file, platform::file_kinds::kStateRecord);
  if (!read.ok()) return Answer(std::in_place_index<1>, read.reason());
  std::string& text = read.text;
  if (!records::valid_utf8(text)) return Answer(std::in_place_index<1>, std::string("stream did not contain valid UTF-8"));
  return Answer(std::in_place_index<0>, std::move(text));
}

// Steps that read and match the record: the record, or the broken reason.
std::variant<SlotRecord, std::string> read_matching_record(const fs::path& file, std::uint32_t expected_number,
                                                           std::string_view identity) {
  using Answer = std::variant<SlotRecord, std::string>;
  const std::string shown = file.string();
  auto text = read_record_text(file);
  if (text.index() == 1)
    return Answer(std::in_place_index<1>, "its record at " + shown + " cannot be read: " + std::get<1>(text));
  auto parsed = parse_slot_record(std::get<0>(text));
  if (!parsed)
    return Answer(std::in_place_index<1>, "its record at " + shown + " is malformed: " + parsed.error().display());
  SlotRecord record = std::move(parsed).value();
  // The version is compared after parsing, so a record of another version gets this message only
  // if its fields still fit the bindings; otherwise it is called malformed.
  if (record.version != kSlotRecordVersion)
    return Answer(std::in_place_index<1>, "its record at " + shown + " declares version " +
                                              std::to_string(record.version) + "; this build reads version " +
                                              std::to_string(kSlotRecordVersion));
  // The number and identity tests catch a well-formed record that lies in the wrong slot directory
  // or the wrong repository's pool.
  if (record.number != expected_number)
    return Answer(std::in_place_index<1>, "its record at " + shown + " is for slot " + std::to_string(record.number) +
                                              ", not for slot " + std::to_string(expected_number));
  if (record.identity != identity)
    return Answer(std::in_place_index<1>,
                  "its record at " + shown + " belongs to " + record.identity + ", not to " + std::string(identity));
  // A relative path would mean a different place depending on the working directory of the process
  // that reads it.
  if (!record.execution_checkout.is_absolute())
    return Answer(std::in_place_index<1>, "its record at " + shown + " names an execution checkout at " +
                                              record.execution_checkout.string() + ", which is not an absolute path");
  return Answer(std::in_place_index<0>, std::move(record));
}

}  // namespace

// The tests run in a fixed order and the first match decides: a session's hold, then the record,
// the clone, the worktree, the tie between those two, and last the maintenance claim. A claim is
// therefore looked at only in a slot that is otherwise sound, and the claim of a broken slot stays
// in its file.
SlotInspection inspect_slot(const fs::path& slot_dir, std::uint32_t expected_number, std::string_view identity,
                            const std::vector<workspace::Record>& sessions) {
  auto read = read_matching_record(slot_record_path(slot_dir), expected_number, identity);
  std::optional<SlotRecord> record;
  if (read.index() == 0) record = std::move(std::get<0>(read));

  // A session's hold is judged before anything that could call the slot broken: a damaged record
  // or a failing probe of a slot someone works in must never get it wiped, reissued or removed.
  for (const workspace::Record& session : sessions)
    if (workspace::same_place(session.run_root, slot_dir))
      return {std::move(record), SlotInUse{session.token}};

  // The record is empty exactly when the read gave a reason, so taking alternative 1 is valid
  // here.
  if (!record) return {std::nullopt, SlotBroken{std::move(std::get<1>(read))}};
  const fs::path clone = slot_dir / "clone";
  // Both directories are tested before foreign_worktree is asked about the pair. From here on a
  // broken slot keeps its record, since only a directory is at fault.
  if (!git::is_work_tree(clone))
    return {std::move(record), SlotBroken{"its clone at " + clone.string() + " is missing or not a repository"}};
  const fs::path worktree = slot_dir / "worktree";
  if (!git::is_work_tree(worktree))
    return {std::move(record), SlotBroken{"its worktree at " + worktree.string() + " is missing or not a repository"}};
  // A worktree made a repository of its own holds nothing its clone answers for: never handed out.
  if (auto why = workspace::foreign_worktree(clone, worktree)) return {std::move(record), SlotBroken{*why}};

  if (!record->maintaining) return {std::move(record), SlotIdle{}};
  const Claim& claim = *record->maintaining;
  // The start time guards against a reused pid. If a claim names pid 4100 started at 500, and pid
  // 4100 now belongs to a process started at 900, the claim is dead. A missing start time never
  // equals the claim's either.
  if (workspace::process_start_time(claim.pid) == std::optional<std::uint64_t>(claim.started)) {
    // `claim` refers into the record, so its values are copied out before the record is moved into
    // the result.
    SlotCondition live = SlotMaintaining{claim.since, claim.pid};
    return {std::move(record), std::move(live)};
  }
  // The claim's process is gone: clear it. A lost write is redone by the next inspection.
  record->maintaining.reset();
  (void)write_slot_record(slot_dir, *record);
  return {std::move(record), SlotIdle{}};
}

}  // namespace korvel::pool
