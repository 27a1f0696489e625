#pragma once
// What judging one branch reads of its identity's census and of the copies of the branch, and
// the switches a caller judges with. The census and copy readers fill these; the judgement,
// the verdict cache and the evidence read them and never change them.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/remote_host.hpp"
#include "records/fold/recorded.hpp"
#include "records/types.hpp"
#include "registry/document.hpp"
#include "retire/change_evidence.hpp"
#include "retire/evidence.hpp"
#include "retire/options.hpp"
#include "retire/verdict_store.hpp"
#include "workspace/in_use.hpp"
#include "workspace/session_record.hpp"

namespace korvel::retire {

// A registered checkout, pool slot or run clone of the identity.
struct JudgePlace {
  std::filesystem::path path;
  records::HolderKind kind = records::HolderKind::Checkout;
  std::optional<std::filesystem::path> slot_dir{};  // the pool slot it belongs to (kind slot only)
};

struct JudgeCensus {
  std::string identity;
  std::filesystem::path checkout;  // the census checkout
  std::optional<std::filesystem::path> objects_dir;
  std::string origin_url;  // as a holder location shows it; empty when unread
  std::vector<JudgePlace> places;
  std::optional<std::string> base;
  std::optional<std::string> base_tip;
  std::optional<records::UnknownCause> failure;
  std::vector<workspace::Record> session_records;
  std::vector<records::fold::Recorded> streams;
  bool streams_unlisted = false;
  std::chrono::nanoseconds use_floor = workspace::kDefaultUseFloor;
  std::string landed_trailer = "Korvel-Landed-Commit:";
  const registry::Registry* registry = nullptr;
};

// One copy of the branch: on a census place (by index) or, without one, on the origin.
struct JudgeCopy {
  std::optional<std::size_t> place;
  std::string tip;
  friend bool operator==(const JudgeCopy&, const JudgeCopy&) = default;
};

struct JudgeCopies {
  std::vector<JudgeCopy> copies;
  std::vector<records::UnknownCause> problems;
};

struct JudgeOptions {
  const host::HostFactory* hosts = nullptr;
  retire::VerdictStore* store = nullptr;  // only the pass over finished branches keeps verdicts
  std::vector<Exclusion> exclusions;
  bool may_fetch = false;
  bool record_reported_landing = false;
  bool close_sessions = false;
  bool discard_worktree_state = false;
  ReportedMergeRecorder record_reported_merge;
  // The repository of this host that holds a copy's tip; the default looks in the copy's own
  // place, and for the origin's copy in the census checkout, and never fetches.
  std::function<std::optional<std::filesystem::path>(const JudgeCensus&, const JudgeCopy&)> find_repository;
};

// The holder of a copy as records and causes name it.
records::BranchHolder holder_of(const JudgeCensus& census, const JudgeCopy& copy);
std::vector<records::BranchHolder> holders_of(const JudgeCensus& census, const std::vector<JudgeCopy>& copies);

// The repository that holds the copy's tip, through the options' finder or the default.
std::optional<std::filesystem::path> repository_holding_copy(const JudgeCensus& census, const JudgeCopy& copy,
                                                             const JudgeOptions& options);

EvidenceScope evidence_scope(const JudgeCensus& census);

// A keep verdict over the copies: the first copy's tip, the census's base, one holder per copy.
AnyRetirement kept_verdict(const JudgeCensus& census, const std::string& branch, const std::vector<JudgeCopy>& copies,
                           records::KeepReason reason, std::optional<records::UnknownCause> cause = {});

}  // namespace korvel::retire
