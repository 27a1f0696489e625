#pragma once
// Whether a session still holds its branch and its place: its owner runs, its branch has not
// provably landed, or its worktree carries uncommitted changes. Also the own-tree test (does a
// closed slot session still have its slot's worktree to itself?) and the object-id rule.
// Nothing here writes anything.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "policy/rules.hpp"
#include "registry/document.hpp"
#include "trailers/trailers.hpp"
#include "workspace/holders_services.hpp"
#include "workspace/in_use.hpp"
#include "workspace/session_record.hpp"

namespace korvel::workspace {

// One open session: which run root it works in.
struct SessionSummary {
  std::string token;
  std::filesystem::path run_root;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// What the census and the branch judgment need, loaded once per query.
struct HoldersContext {
  registry::Registry registry;
  policy::LoadedRules rules;
  std::shared_ptr<const StreamSummaries> streams;  // nullptr: none known
  trailers::TrailerKeys trailer_keys;
  std::span<const Record> records;  // borrowed from the caller
  // How long an open session stays in use after its last use; the sweep's floor when it asks.
  std::chrono::nanoseconds use_floor = kDefaultUseFloor;
  const HoldingsServices* services = nullptr;
};

// One census per identity for the life of one query, whether taking it succeeded or not.
class CensusCache {
 public:
  explicit CensusCache(const HoldersContext& context) : context_(context) {}
  const HoldersContext& context() const { return context_; }
  const HoldingsServices& services() const { return *context_.services; }
  // The identity's census, taken on the first ask; nullptr when taking it failed.
  const Census* census_of(const std::string& identity);

 private:
  const HoldersContext& context_;
  std::map<std::string, std::shared_ptr<const Census>, std::less<>> taken_;
};

enum class Holdings {
  Holds,         // the place must be left alone
  HoldsNothing,  // the place may be taken or swept
};

// The summaries of the open records, in the given order.
std::vector<SessionSummary> open_session_summaries(std::span<const Record> records);

// Registry, rules, stream summaries and trailer keys, in that order; the first failure is returned.
Result<HoldersContext> holders_context(std::span<const Record> records, const HoldingsServices& services);

// Never fails: a question that cannot be answered holds, except a worktree that cannot be seen.
Holdings session_holdings(const Record& record, std::span<const SessionSummary> open_sessions, CensusCache& cache);

// The text back when it is a full object id: 40 or 64 hexadecimal digits, either letter case.
std::optional<std::string> parse_object_id(std::string_view text);

// Lists this host's records itself when the record is a closed slot session.
Result<bool> owns_its_tree(const Record& record);
bool owns_its_tree_among(const Record& record, std::span<const SessionSummary> open_sessions);

}  // namespace korvel::workspace
