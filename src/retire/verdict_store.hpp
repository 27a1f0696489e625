#pragma once
// Stored branch verdicts: one record per identity and branch under the home directory's
// `verdicts`, holding the verdict and a key that lists everything its derivation rested on, so
// that a later pass with the same key takes the verdict instead of deriving it again.
//
// Records are read strictly (an unknown, repeated or missing member, a wrong type or an unknown
// word makes the record unreadable, which counts as absent); only `MergedChange` skips members it
// does not know, and only the key's `session` may be missing (it reads as null).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json.hpp"
#include "retire/retirement_vocabulary.hpp"
#include "records/types.hpp"

namespace korvel::retire {

using records::HolderKind;
using records::JsonResult;

enum class AnswerSource { Host, Records };
enum class Reached { Early, Concluded };
enum class OpenState { Open, NotOpen };

std::string_view word(AnswerSource v);
std::string_view word(Reached v);
std::string_view word(OpenState v);

struct MergedChange {
  std::string commit;
  std::string head;
  friend bool operator==(const MergedChange&, const MergedChange&) = default;
};

// The state of one question put to the host.
struct NotAsked {
  friend bool operator==(const NotAsked&, const NotAsked&) = default;
};
struct Failed {
  friend bool operator==(const Failed&, const Failed&) = default;
};
template <class T>
struct Answered {
  T value;
  friend bool operator==(const Answered&, const Answered&) = default;
};
template <class T>
using HostQuestion = std::variant<NotAsked, Answered<T>, Failed>;

// Answered with none: the change request did not merge.
using MergedAnswer = HostQuestion<std::optional<MergedChange>>;
using OpenAnswer = HostQuestion<OpenState>;

struct HostAnswer {
  MergedAnswer merged;
  OpenAnswer open;
  friend bool operator==(const HostAnswer&, const HostAnswer&) = default;
};

struct KeyedCopy {
  HolderKind kind = HolderKind::Checkout;
  std::string location;
  std::string tip;
  friend bool operator==(const KeyedCopy&, const KeyedCopy&) = default;
};

struct Key {
  std::string identity;
  std::string branch;
  std::string base;
  std::string base_tip;
  std::vector<KeyedCopy> copies;
  std::vector<std::string> unreadable;
  std::string records;
  std::optional<std::string> session;
  std::string landed_trailer;
  AnswerSource asking = AnswerSource::Records;
  friend bool operator==(const Key&, const Key&) = default;
};

struct Verdict {
  retire::AnyRetirement retirement;
  Reached reached = Reached::Early;
  bool consulted = false;
  HostAnswer host;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

inline constexpr std::uint32_t kVerdictFormat = 2;

struct VerdictRecord {
  std::uint32_t format = kVerdictFormat;
  std::string korvel;
  Key key;
  Verdict verdict;
  friend bool operator==(const VerdictRecord&, const VerdictRecord&) = default;
};

// ---- readers (each refuses with the JSON reader's usual texts) --------------------------------

JsonResult<AnswerSource> read_answer_source(const records::Value& v, const records::ReadCtx& ctx);
JsonResult<std::vector<KeyedCopy>> read_copies(const records::Value& v, const records::ReadCtx& ctx);
JsonResult<Key> read_key(const records::Value& v, const records::ReadCtx& ctx);
JsonResult<Reached> read_reached(const records::Value& v, const records::ReadCtx& ctx);
JsonResult<MergedAnswer> read_merged_answer(const records::Value& v, const records::ReadCtx& ctx);
JsonResult<OpenAnswer> read_open_answer(const records::Value& v, const records::ReadCtx& ctx);
JsonResult<HostAnswer> read_host_answer(const records::Value& v, const records::ReadCtx& ctx);
JsonResult<Verdict> read_verdict(const records::Value& v, const records::ReadCtx& ctx);
// A whole file's text: exactly one JSON value, the record as an object or as the array of its
// four values in order.
JsonResult<VerdictRecord> read_verdict_record(std::string_view text);

// The record pretty-printed, members in declared order, ending with one line feed.
JsonResult<std::string> render_verdict_record(const VerdictRecord& record);
// A host answer in its compact JSON form (the key of the host-answer questions).
void host_answer_to_json(records::JsonWriter& w, const HostAnswer& answer);

// The record file at `path` read and parsed; none when missing, unreadable or refused.
std::optional<VerdictRecord> load_verdict_record(const std::filesystem::path& path);
// Whether a stored record may stand for a freshly computed key: format 2, this program's version,
// and every key member equal.
bool is_current(const VerdictRecord& stored, const Key& fresh, std::string_view version);

// ---- the store ---------------------------------------------------------------------------------

// `dir` joined with the hex SHA-256 of "{identity}\n{branch}" and ".json". Pure.
std::filesystem::path verdict_file(const std::filesystem::path& dir, std::string_view identity,
                                   std::string_view branch);

// One per pass over finished branches; writes are never fatal, failures are kept for one warning.
struct VerdictStore {
  std::filesystem::path dir;
  std::vector<std::string> failures;
};

// Writes the record of one verdict; a failure becomes an entry of `failures`.
void store_verdicts(VerdictStore& store, const Key& key, const Verdict& verdict);
// The end-of-pass warning line (without "korvel: warning: " and line end), none without failures.
std::optional<std::string> unrecorded_verdicts_warning(const VerdictStore& store);
// Prints that warning on standard error when there is one.
void warn_unrecorded_verdicts(const VerdictStore& store);

}  // namespace korvel::retire
