/*
 * Turns branch verdicts into JSON record files and back, and decides whether a stored record still
 * holds. Reading runs from the raw text through `parse_json` into nested slot readers, where the
 * first refusal travels up and the whole record is dropped. Writing runs from
 * `render_verdict_record` to an atomic write under a name hashed from identity and branch. The two
 * directions are separate code, so a member added to a writer needs a slot in the matching reader,
 * which otherwise refuses the new record. Write failures gather in the `VerdictStore` and come out
 * as one warning at the end of the pass.
 */
#include "retire/verdict_store.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "cli/grammar.hpp"
#include "platform/read_file.hpp"
#include "git/runner.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "records/bind.hpp"
#include "retire/retirement_vocabulary.hpp"

namespace korvel::retire {

namespace {

// A word's position is the numeric value of its enumerator: `word` indexes these tables and
// `read_word` casts the index back. Reordering a table or its enum alone would silently swap
// meanings; "records" at index 1 stands for `AnswerSource::Records`.
constexpr std::array<std::string_view, 2> kSourceWords = {"host", "records"};
constexpr std::array<std::string_view, 2> kReachedWords = {"early", "concluded"};
constexpr std::array<std::string_view, 2> kOpenWords = {"open", "not-open"};
// Used for reading only. Copies are written with `records::word`, so this table must agree with
// those texts as well as with the order of `HolderKind`.
constexpr std::array<std::string_view, 4> kHolderWords = {"checkout", "slot", "run-clone", "origin"};
// Serves the refusal text that lists the accepted words; the matching itself is done on literals
// in `read_question`.
constexpr std::array<std::string_view, 3> kQuestionWords = {"not-asked", "answered", "failed"};

using Slot = retire::StructSlot;

// An object whose members are exactly the slots' (each at most once, every required one
// present); with `skip_unknown` other members are passed over.
JsonStatus read_object(const Value& v, const ReadCtx& ctx, std::string_view type, std::vector<Slot>& slots,
                       bool skip_unknown = false) {
  // The slots write straight into the caller's local object, which may be half filled after an
  // error. Callers therefore return the error and never that object.
  if (!v.is_object()) return ctx.at(v, records::invalid_type(records::describe_found(v), "struct " + std::string(type)));
  return retire::read_members(v, ctx, slots, skip_unknown ? OtherMembers::skip : OtherMembers::refuse);
}

// Matches the exact, case-sensitive text and returns its index as the enumerator. For
// `kReachedWords`, "concluded" matches at k = 1 and gives `Reached::Concluded`.
template <class E, std::size_t N>
JsonResult<E> read_word(const Value& v, const ReadCtx& ctx, const std::array<std::string_view, N>& words) {
  if (!v.is_string()) return ctx.at(v, records::invalid_type(records::describe_found(v), "variant identifier"));
  for (std::size_t k = 0; k < N; ++k)
    if (v.as_string() == words[k]) return static_cast<E>(k);
  return ctx.at(v, records::unknown_variant(v.as_string(), std::vector<std::string_view>(words.begin(), words.end())));
}

// Builds the slot reader for a member that has a plain codec. The closure holds references to
// `out` and `ctx`, so it must not outlive either; the slot lists here are locals declared after
// the object they fill.
template <class T>
std::function<JsonStatus(const Value&)> into(T& out, const ReadCtx& ctx) {
  return [&out, &ctx](const Value& x) -> JsonStatus {
    auto r = records::JsonCodec<T>::read(x, ctx);
    if (!r) return std::move(r).error();
    // Assigned only after a successful read, so a refused value leaves the member at its default.
    out = std::move(r).value();
    return {};
  };
}

// One host question: "not-asked", "failed" or {"answered": value}.
template <class T>
JsonResult<HostQuestion<T>> read_question(const Value& v, const ReadCtx& ctx,
                                          const std::function<JsonResult<T>(const Value&)>& answer) {
  // The answer's own form is left to the `answer` callback; this function settles just the outer
  // shape, so both host questions share the same refusals.
  const std::vector<std::string_view> words(kQuestionWords.begin(), kQuestionWords.end());
  if (v.is_string()) {
    if (v.as_string() == "not-asked") return HostQuestion<T>(NotAsked{});
    if (v.as_string() == "failed") return HostQuestion<T>(Failed{});
    // "answered" needs its value.
    if (v.as_string() == "answered") return ctx.at(v, records::invalid_type("unit variant", "newtype variant"));
    return ctx.at(v, records::unknown_variant(v.as_string(), words));
  }
  if (!v.is_object()) return ctx.at(v, records::invalid_type(records::describe_found(v), "string or map"));
  const auto& members = v.as_object();
  // Exactly one member, so an empty object is refused, and so is a pair such as "answered" beside
  // "failed", which would leave the state ambiguous.
  if (members.size() != 1) return ctx.at(v, records::invalid_value(records::describe_found(v), "map with a single key"));
  // A known word in the wrong shape gets a different refusal from an unknown one: {"failed": 1} is
  // told that "failed" takes no value, while {"maybe": 1} gets the list of accepted words.
  if (members[0].key != "answered") {
    if (members[0].key == "not-asked" || members[0].key == "failed")
      return ctx.at_offset(members[0].key_end, records::invalid_type("newtype variant", "unit variant"));
    return ctx.at_offset(members[0].key_end, records::unknown_variant(members[0].key, words));
  }
  auto a = answer(members[0].value);
  if (!a) return ctx.at(members[0].value, std::move(a).error());
  return HostQuestion<T>(Answered<T>{std::move(a).value()});
}

// Mirror of `read_question`: the two states without a value become bare strings, an answer becomes
// an object with one member. The callback must write exactly one value, since it follows the key
// "answered".
template <class T>
void write_question(JsonWriter& w, const HostQuestion<T>& q, const std::function<void(const T&)>& answer) {
  if (std::holds_alternative<NotAsked>(q)) return w.string("not-asked");
  if (std::holds_alternative<Failed>(q)) return w.string("failed");
  w.begin_object();
  w.key("answered");
  answer(std::get<Answered<T>>(q).value);
  w.end_object();
}

JsonResult<MergedChange> read_merged_change(const Value& v, const ReadCtx& ctx) {
  MergedChange out;
  std::vector<Slot> slots = {{"commit", true, into(out.commit, ctx)}, {"head", true, into(out.head, ctx)}};
  // Extra members are passed over here, unlike in the other objects of the record; `commit` and
  // `head` are still required.
  KORVEL_JTRY(read_object(v, ctx, "MergedChange", slots, /*skip_unknown=*/true));
  return out;
}

// `location` and `tip` are taken as plain strings with no check of their form; they matter through
// the equality of keys.
JsonResult<KeyedCopy> read_keyed_copy(const Value& v, const ReadCtx& ctx) {
  KeyedCopy out;
  std::vector<Slot> slots = {
      {"kind", true,
       [&](const Value& x) -> JsonStatus {
         auto k = read_word<HolderKind>(x, ctx, kHolderWords);
         if (!k) return std::move(k).error();
         out.kind = *k;
         return {};
       }},
      {"location", true, into(out.location, ctx)},
      {"tip", true, into(out.tip, ctx)},
  };
  KORVEL_JTRY(read_object(v, ctx, "KeyedCopy", slots));
  return out;
}

// Reads the structure without judging it: a record with another format number or program version
// still parses if its members fit, and `is_current` turns it down later.
JsonResult<VerdictRecord> read_record(const Value& v, const ReadCtx& ctx) {
  VerdictRecord out;
  std::vector<Slot> slots = {
      {"format", true, into(out.format, ctx)},
      {"korvel", true, into(out.korvel, ctx)},
      {"key", true,
       [&](const Value& x) -> JsonStatus {
         auto k = read_key(x, ctx);
         if (!k) return std::move(k).error();
         out.key = std::move(k).value();
         return {};
       }},
      {"verdict", true,
       [&](const Value& x) -> JsonStatus {
         auto r = read_verdict(x, ctx);
         if (!r) return std::move(r).error();
         out.verdict = std::move(r).value();
         return {};
       }},
  };
  // The slot order doubles as the array order here, so moving a slot changes which element it
  // reads. This form is accepted for the outer record alone; the key and the verdict inside must
  // still be objects.
  if (v.is_array()) {
    // The same record given as the array of its four values in order.
    const auto& a = v.as_array();
    // The length must match exactly, which is why the loop below can index `slots` with the
    // array's position and no required value can be absent.
    if (a.size() != slots.size())
      return ctx.at(v, records::invalid_length(a.size(), records::with_elements("struct VerdictRecord", slots.size())));
    for (std::size_t k = 0; k < a.size(); ++k) {
      JsonStatus st = slots[k].read(a[k]);
      if (!st.ok()) return ctx.at(a[k], std::move(st).error());
    }
    return out;
  }
  KORVEL_JTRY(read_object(v, ctx, "VerdictRecord", slots));
  return out;
}

// The members written here must be the ones `read_key` has slots for, because that reader refuses
// unknown members and misses no required one.
void write_key(JsonWriter& w, const Key& key) {
  w.begin_object();
  w.key("identity");
  w.string(key.identity);
  w.key("branch");
  w.string(key.branch);
  w.key("base");
  w.string(key.base);
  w.key("base_tip");
  w.string(key.base_tip);
  w.key("copies");
  w.begin_array();
  for (const KeyedCopy& c : key.copies) {
    w.begin_object();
    w.key("kind");
    w.string(records::word(c.kind));
    w.key("location");
    w.string(c.location);
    w.key("tip");
    w.string(c.tip);
    w.end_object();
  }
  w.end_array();
  w.key("unreadable");
  w.begin_array();
  for (const std::string& u : key.unreadable) w.string(u);
  w.end_array();
  w.key("records");
  w.string(key.records);
  w.key("session");
  // A missing session is written as an explicit null rather than left out, so records from this
  // writer always carry the member.
  if (key.session) w.string(*key.session);
  else w.null();
  w.key("landed_trailer");
  w.string(key.landed_trailer);
  w.key("asking");
  w.string(word(key.asking));
  w.end_object();
}

}  // namespace

// The cast relies on the enumerators counting up from zero in table order; `Reached::Early` is 0
// and gives "early".
std::string_view word(AnswerSource v) { return kSourceWords[static_cast<std::size_t>(v)]; }
std::string_view word(Reached v) { return kReachedWords[static_cast<std::size_t>(v)]; }
std::string_view word(OpenState v) { return kOpenWords[static_cast<std::size_t>(v)]; }

JsonResult<AnswerSource> read_answer_source(const Value& v, const ReadCtx& ctx) {
  return read_word<AnswerSource>(v, ctx, kSourceWords);
}

JsonResult<Reached> read_reached(const Value& v, const ReadCtx& ctx) { return read_word<Reached>(v, ctx, kReachedWords); }

// The order of the array is kept, and it counts: keys compare their copies element by element, so
// the same copies in another order make a different key and the stored verdict is not taken.
JsonResult<std::vector<KeyedCopy>> read_copies(const Value& v, const ReadCtx& ctx) {
  if (!v.is_array()) return ctx.at(v, records::invalid_type(records::describe_found(v), "a sequence"));
  std::vector<KeyedCopy> out;
  for (const Value& e : v.as_array()) {
    auto c = read_keyed_copy(e, ctx);
    if (!c) return std::move(c).error();
    out.push_back(std::move(c).value());
  }
  return out;
}

// Whatever this reads is later compared with a freshly computed key, member by member. A record
// without `session` leaves it empty and so can match only a fresh key that has no session either.
JsonResult<Key> read_key(const Value& v, const ReadCtx& ctx) {
  Key out;
  std::vector<Slot> slots = {
      {"identity", true, into(out.identity, ctx)},
      {"branch", true, into(out.branch, ctx)},
      {"base", true, into(out.base, ctx)},
      {"base_tip", true, into(out.base_tip, ctx)},
      {"copies", true,
       [&](const Value& x) -> JsonStatus {
         auto c = read_copies(x, ctx);
         if (!c) return std::move(c).error();
         out.copies = std::move(c).value();
         return {};
       }},
      {"unreadable", true, into(out.unreadable, ctx)},
      {"records", true, into(out.records, ctx)},
      // Records of earlier writers may lack it: no session.
      {"session", false, into(out.session, ctx)},
      {"landed_trailer", true, into(out.landed_trailer, ctx)},
      {"asking", true,
       [&](const Value& x) -> JsonStatus {
         auto a = read_answer_source(x, ctx);
         if (!a) return std::move(a).error();
         out.asking = *a;
         return {};
       }},
  };
  KORVEL_JTRY(read_object(v, ctx, "Key", slots));
  return out;
}

// Keeps two kinds of "nothing" apart: {"answered": null} means the host replied that there was no
// merge, while "not-asked" and "failed" mean there is no reply to rely on.
JsonResult<MergedAnswer> read_merged_answer(const Value& v, const ReadCtx& ctx) {
  return read_question<std::optional<MergedChange>>(
      v, ctx, [&](const Value& x) -> JsonResult<std::optional<MergedChange>> {
        if (x.is_null()) return std::optional<MergedChange>();
        auto m = read_merged_change(x, ctx);
        if (!m) return std::move(m).error();
        return std::optional<MergedChange>(std::move(m).value());
      });
}

JsonResult<OpenAnswer> read_open_answer(const Value& v, const ReadCtx& ctx) {
  return read_question<OpenState>(v, ctx, [&](const Value& x) { return read_word<OpenState>(x, ctx, kOpenWords); });
}

// Both questions are required even when neither was put to the host; they then appear as
// "not-asked".
JsonResult<HostAnswer> read_host_answer(const Value& v, const ReadCtx& ctx) {
  HostAnswer out;
  std::vector<Slot> slots = {
      {"merged", true,
       [&](const Value& x) -> JsonStatus {
         auto m = read_merged_answer(x, ctx);
         if (!m) return std::move(m).error();
         out.merged = std::move(m).value();
         return {};
       }},
      {"open", true,
       [&](const Value& x) -> JsonStatus {
         auto o = read_open_answer(x, ctx);
         if (!o) return std::move(o).error();
         out.open = std::move(o).value();
         return {};
       }},
  };
  KORVEL_JTRY(read_object(v, ctx, "HostAnswer", slots));
  return out;
}

// `consulted` and `host` are read independently, and no agreement between them is checked here.
JsonResult<Verdict> read_verdict(const Value& v, const ReadCtx& ctx) {
  Verdict out;
  std::vector<Slot> slots = {
      {"retirement", true,
       [&](const Value& x) -> JsonStatus {
         auto r = retire::read_any_retirement(x, ctx);
         if (!r) return std::move(r).error();
         out.retirement = std::move(r).value();
         return {};
       }},
      {"reached", true,
       [&](const Value& x) -> JsonStatus {
         auto r = read_reached(x, ctx);
         if (!r) return std::move(r).error();
         out.reached = *r;
         return {};
       }},
      {"consulted", true, into(out.consulted, ctx)},
      {"host", true,
       [&](const Value& x) -> JsonStatus {
         auto h = read_host_answer(x, ctx);
         if (!h) return std::move(h).error();
         out.host = std::move(h).value();
         return {};
       }},
  };
  KORVEL_JTRY(read_object(v, ctx, "Verdict", slots));
  return out;
}

JsonResult<VerdictRecord> read_verdict_record(std::string_view text) {
  records::ParseOptions opts;
  // Repeated members must survive parsing, or the slot reader could not see and refuse them.
  opts.keep_duplicates = true;
  auto v = records::parse_json(text, opts);
  if (!v) return std::move(v).error();
  // The context is built over the same text the values were parsed from, so that offsets in
  // refusals can be placed in it. The text has to stay alive until the read is over.
  ReadCtx ctx(text);
  return read_record(*v, ctx);
}

void host_answer_to_json(JsonWriter& w, const HostAnswer& answer) {
  w.begin_object();
  w.key("merged");
  // An answered question without a merged change becomes {"answered": null}, the form
  // `read_merged_answer` turns back into an empty optional.
  write_question<std::optional<MergedChange>>(w, answer.merged, [&](const std::optional<MergedChange>& m) {
    if (!m) return w.null();
    w.begin_object();
    w.key("commit");
    w.string(m->commit);
    w.key("head");
    w.string(m->head);
    w.end_object();
  });
  w.key("open");
  write_question<OpenState>(w, answer.open, [&](const OpenState& o) { w.string(word(o)); });
  w.end_object();
}

// Writes `format` and `korvel` as the record holds them; filling in the current values is the task
// of `store_verdicts`.
JsonResult<std::string> render_verdict_record(const VerdictRecord& record) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("format");
  w.uint(record.format);
  w.key("korvel");
  w.string(record.korvel);
  w.key("key");
  write_key(w, record.key);
  w.key("verdict");
  w.begin_object();
  w.key("retirement");
  retire::any_retirement_to_json(w, record.verdict.retirement);
  w.key("reached");
  w.string(word(record.verdict.reached));
  w.key("consulted");
  w.boolean(record.verdict.consulted);
  w.key("host");
  host_answer_to_json(w, record.verdict.host);
  w.end_object();
  w.end_object();
  // The writer reports its errors at the end, so the calls above go unchecked and this is the one
  // place where rendering can fail.
  auto text = std::move(w).finish();
  if (!text) return std::move(text).error();
  return std::move(text).value() + "\n";
}

// The reason for a failure is dropped on purpose of the return type: a caller sees the same empty
// result for a missing file and a damaged one, and can derive the verdict afresh in both cases.
std::optional<VerdictRecord> load_verdict_record(const std::filesystem::path& path) {
  platform::FileRead file = platform::read_file(path, platform::file_kinds::kStateRecord);
  if (!file.ok()) return std::nullopt;
  auto record = read_verdict_record(file.text);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

// The stored verdict itself is not examined. One differing key member is enough to reject it: if
// the base branch has moved, `base_tip` differs and the result is false. A changed program version
// does the same even when the key is equal.
bool is_current(const VerdictRecord& stored, const Key& fresh, std::string_view version) {
  return stored.format == kVerdictFormat && stored.korvel == version && stored.key == fresh;
}

// Hashing keeps slashes in a branch name from becoming directories. The base is not part of the
// name, so a verdict for the same branch against another base replaces the earlier file instead of
// standing beside it.
std::filesystem::path verdict_file(const std::filesystem::path& dir, std::string_view identity,
                                   std::string_view branch) {
  std::string hashed;
  hashed.reserve(identity.size() + 1 + branch.size());
  // The line feed marks where the identity ends. Without it, "ab" with "c" and "a" with "bc" would
  // both hash "abc" and share a file; Git allows no line feed in a branch name.
  hashed.append(identity).push_back('\n');
  hashed.append(branch);
  return dir / (ids::sha256_hex(hashed) + ".json");
}

// Returns nothing because a lost record costs a later derivation, not this pass. The caller has to
// look at `store.failures` to learn of a problem.
void store_verdicts(VerdictStore& store, const Key& key, const Verdict& verdict) {
  VerdictRecord record{kVerdictFormat, cli::kVersion, key, verdict};
  auto failed = [&](const std::string& reason) {
    store.failures.push_back(fmt::format("{} of {}: {}", key.branch, key.identity, reason));
  };
  auto text = render_verdict_record(record);
  if (!text) {
    const JsonError& e = text.error();
    failed(e.line != 0 ? fmt::format("{} at line {} column {}", e.message, e.line, e.column) : e.message);
    return;
  }
  // The path comes from the key's own identity and branch, so file name and content cannot
  // disagree.
  auto written = home_files::write_atomically(verdict_file(store.dir, key.identity, key.branch), *text);
  if (!written.ok()) failed(written.error().fmt());
}

// The count covers the whole pass but just the first reason is shown: with three failures the text
// says 3 and quotes the oldest entry.
std::optional<std::string> unrecorded_verdicts_warning(const VerdictStore& store) {
  if (store.failures.empty()) return std::nullopt;
  return fmt::format(
      "{} branch verdict(s) could not be recorded under {}, so the next pass derives them again; this pass is "
      "complete. The first: {}",
      store.failures.size(), git::path_text(store.dir), store.failures.front());
}

// Meant to run once, after the last `store_verdicts` of a pass; the list is not cleared, so a
// second call would print the warning again.
void warn_unrecorded_verdicts(const VerdictStore& store) {
  if (auto line = unrecorded_verdicts_warning(store))
    std::fputs(("korvel: warning: " + *line + "\n").c_str(), stderr);
}

}  // namespace korvel::retire
