/*
 * Carries what a command line asked for as plain data, with no behaviour beyond memberwise
 * equality. read_cli fills one record, wraps a subcommand's record in its group's variant first,
 * and stores the result in Cli::command. Absence has three forms: an empty optional, an empty
 * vector for a repeatable option, and false for a flag. Rules that tie two fields together are not
 * held by these types, so a consumer has to expect combinations such as body and body_file both
 * set.
 */
#pragma once
// The parsed command line: one arguments record per command and subcommand,
// the group values, and the top-level `Command` with its 27 variants.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/min_age.hpp"
#include "records/span.hpp"
#include "url/url.hpp"

namespace korvel::cli {

using Path = std::filesystem::path;
using records::Bound;
using records::Span;

// ---- value enumerations ----

enum class Policy { LocalDirect, ChangeOpen, ChangeAuto, ChangeDirect };
// The parser yields a position in recoverable_detail_values(), which read_cli casts to this type.
// The enumerators must therefore stay in that table's order: `decision` is entry 1 and becomes
// Decision.
enum class RecoverableDetail { Full, Decision };
enum class ReportFormat { Text, Json };
// Follows the row order of visibility_values(). The help there says that `unknown` is treated as
// private, so Unknown must not be handled as if it were Public.
enum class Visibility { Public, Private, Unknown };

// ---- shared ----

struct TermScopeArgs {
  // An empty list has two meanings, told apart by the flag below: with the flag false, terms come
  // from every registered private repository; with it true, from none. Test the flag before the
  // list.
  std::vector<std::string> term_scope;
  bool term_scope_empty = false;
  friend bool operator==(const TermScopeArgs&, const TermScopeArgs&) = default;
};

// ---- repository commands ----

struct RegisterArgs {
  Path path;
  // url_reader turns an unparsable URL into an error message, so an empty value means that the
  // option was not given.
  std::optional<url::Url> origin;  // an absolute URL, parsed
  friend bool operator==(const RegisterArgs&, const RegisterArgs&) = default;
};
struct ReposArgs {
  bool audit_gates = false;
  friend bool operator==(const ReposArgs&, const ReposArgs&) = default;
};
struct ResolveArgs {
  std::string repo;
  friend bool operator==(const ResolveArgs&, const ResolveArgs&) = default;
};

// ---- session ----

struct SessionOpenArgs {
  std::string repo;
  std::optional<std::string> branch{};
  std::optional<std::string> branch_name{};
  // An empty optional and an empty string differ: the first leaves the prefix to the host's
  // configuration, the second cuts branches with no prefix.
  std::optional<std::string> branch_prefix{};
  std::optional<std::string> base{};
  std::optional<std::string> execution_checkout{};
  // Zero is a real request, a session cut fresh outside the pool, so test for presence and not for
  // a non-zero value.
  std::optional<std::uint32_t> pool{};
  std::optional<Bound> overflow{};
  // KEY=VALUE texts as typed; nothing on the way into this record splits them or looks for a
  // repeated key.
  std::vector<std::string> label{};
  bool refuse_conflicts = false;
  friend bool operator==(const SessionOpenArgs&, const SessionOpenArgs&) = default;
};
struct SessionTokenArgs {
  std::string token;
  friend bool operator==(const SessionTokenArgs&, const SessionTokenArgs&) = default;
};
struct SessionHoldersArgs {
  std::string repo;
  std::vector<std::string> label;
  bool json = false;
  friend bool operator==(const SessionHoldersArgs&, const SessionHoldersArgs&) = default;
};
struct SessionOpen { SessionOpenArgs args; friend bool operator==(const SessionOpen&, const SessionOpen&) = default; };
// Shares SessionTokenArgs with SessionClose. The two wrappers exist as separate types because a
// variant holding the same type twice could not tell the requests apart by type.
struct SessionAdopt { SessionTokenArgs args; friend bool operator==(const SessionAdopt&, const SessionAdopt&) = default; };
struct SessionClose { SessionTokenArgs args; friend bool operator==(const SessionClose&, const SessionClose&) = default; };
struct SessionHolders { SessionHoldersArgs args; friend bool operator==(const SessionHolders&, const SessionHolders&) = default; };
using SessionCommand = std::variant<SessionOpen, SessionAdopt, SessionClose, SessionHolders>;

// ---- publishing ----

struct PublishArgs {
  std::string token;
  // Empty means that the policy the rules chose stands; that is not the same as LocalDirect, the
  // enumerator with value 0.
  std::optional<Policy> policy{};
  std::optional<std::string> title{};
  std::optional<std::string> body{};
  std::optional<Path> body_file{};
  bool draft = false;
  std::optional<std::string> draft_reason{};
  bool defer_checks = false;
  // URL of the draft that a defer_checks publication pushes into. The two fields belong together,
  // though the record can hold either one alone.
  std::optional<std::string> adopt{};
  TermScopeArgs term_scope{};
  friend bool operator==(const PublishArgs&, const PublishArgs&) = default;
};
struct PublishBranchArgs {
  std::string branch;
  Path repo;
  std::optional<std::string> title;
  std::optional<Policy> policy;
  std::optional<std::string> body;
  std::optional<Path> body_file;
  TermScopeArgs term_scope;
  friend bool operator==(const PublishBranchArgs&, const PublishBranchArgs&) = default;
};

// ---- change ----

struct ChangeShowArgs {
  std::string token;
  bool json = false;
  friend bool operator==(const ChangeShowArgs&, const ChangeShowArgs&) = default;
};
struct ChangeDescribeArgs {
  std::string token;
  std::optional<std::string> body;
  std::optional<Path> body_file;
  std::optional<std::string> title;
  bool json = false;
  TermScopeArgs term_scope;
  friend bool operator==(const ChangeDescribeArgs&, const ChangeDescribeArgs&) = default;
};
struct ChangeReadyArgs {
  std::string token;
  bool json = false;
  friend bool operator==(const ChangeReadyArgs&, const ChangeReadyArgs&) = default;
};
struct ChangeCommentsArgs {
  // A session token or a change request's URL, not yet told apart; the consumer has to decide
  // which of the two it is.
  std::string change;
  std::optional<std::string> since;
  bool json = false;
  friend bool operator==(const ChangeCommentsArgs&, const ChangeCommentsArgs&) = default;
};
struct ChangeReplyArgs {
  std::string change;
  std::string comment;
  // A repeated call with the same key posts nothing new, so a retry must reuse its key rather than
  // make another.
  std::string key;
  std::optional<std::string> body;
  std::optional<Path> body_file;
  std::optional<std::string> label;
  // Skips the read that would find an earlier reply with this key, so setting it without having
  // just read the thread can post a duplicate.
  bool verified_absent = false;
  bool json = false;
  TermScopeArgs term_scope;
  friend bool operator==(const ChangeReplyArgs&, const ChangeReplyArgs&) = default;
};
struct ChangeStandingsArgs {
  std::string repo;
  std::string root;
  std::vector<std::string> changes;
  bool review = false;
  bool json = false;
  friend bool operator==(const ChangeStandingsArgs&, const ChangeStandingsArgs&) = default;
};
struct ChangeRetargetArgs {
  std::string change;
  std::string base;
  std::optional<Path> body_file;
  bool remove_restored_base = false;
  std::optional<std::string> repo;
  bool json = false;
  friend bool operator==(const ChangeRetargetArgs&, const ChangeRetargetArgs&) = default;
};
struct ChangeReopenArgs {
  std::string change;
  std::string restore_base_at;
  std::optional<std::string> repo;
  bool json = false;
  friend bool operator==(const ChangeReopenArgs&, const ChangeReopenArgs&) = default;
};
using ChangeCommand = std::variant<ChangeShowArgs, ChangeDescribeArgs, ChangeReadyArgs, ChangeCommentsArgs,
                                   ChangeReplyArgs, ChangeStandingsArgs, ChangeRetargetArgs, ChangeReopenArgs>;

// ---- preserve, status, import ----

struct PreserveArgs {
  std::string branch;
  std::string repo;
  TermScopeArgs term_scope;
  friend bool operator==(const PreserveArgs&, const PreserveArgs&) = default;
};
struct StatusArgs {
  std::string reference;
  bool json = false;
  friend bool operator==(const StatusArgs&, const StatusArgs&) = default;
};
struct ImportArgs {
  std::string branch;
  Path repo;
  std::optional<std::string> from;
  std::optional<std::string> as;
  friend bool operator==(const ImportArgs&, const ImportArgs&) = default;
};

// ---- integrate, stack-base ----

struct IntegrateArgs {
  std::vector<std::string> branches;
  bool push = false;
  TermScopeArgs term_scope;
  friend bool operator==(const IntegrateArgs&, const IntegrateArgs&) = default;
};
struct StackBaseArgs {
  std::string repo;
  std::string branch;
  std::string root;
  std::vector<std::string> parents;
  std::vector<std::string> label;
  bool json = false;
  friend bool operator==(const StackBaseArgs&, const StackBaseArgs&) = default;
};

// ---- recover, recoverable, sync ----

struct RecoverArgs {
  std::string branch;
  Path repo;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<Path> body_file;
  TermScopeArgs term_scope;
  friend bool operator==(const RecoverArgs&, const RecoverArgs&) = default;
};
struct RecoverableArgs {
  RecoverableDetail detail = RecoverableDetail::Full;
  // Typed as a path, yet an alias, an identity key or an origin is also valid here, so a value
  // that names no file is not an error in itself.
  std::optional<Path> repo;
  bool all = false;
  std::vector<std::string> label;
  std::vector<std::string> session;
  bool json = false;
  friend bool operator==(const RecoverableArgs&, const RecoverableArgs&) = default;
};
struct SyncArgs {
  std::optional<std::string> branch;
  friend bool operator==(const SyncArgs&, const SyncArgs&) = default;
};

// ---- sweep, events ----

struct SweepArgs {
  bool dry_run = false;
  // 86400 is 24 x 3600, the same age as the `24` hours declare_sweep gives as default. Change both
  // together, since read_cli overwrites this value with the parsed one.
  cli::MinAge min_age_hours{86400, 0};
  ReportFormat format = ReportFormat::Text;
  friend bool operator==(const SweepArgs&, const SweepArgs&) = default;
};
struct EventsArgs {
  std::string token;
  bool follow = false;
  std::optional<std::string> filter;
  friend bool operator==(const EventsArgs&, const EventsArgs&) = default;
};

// ---- artifact, rules ----

struct ArtifactCatArgs {
  std::string id;
  friend bool operator==(const ArtifactCatArgs&, const ArtifactCatArgs&) = default;
};
using ArtifactCommand = std::variant<ArtifactCatArgs>;

struct RulesCheckArgs {
  std::string repo;
  friend bool operator==(const RulesCheckArgs&, const RulesCheckArgs&) = default;
};
struct RulesApplyArgs {
  Path base;
  // Laid over base from first to last; where two overlays have a rule for the same match the later
  // one wins, so the order must survive.
  std::vector<Path> overlay;
  bool dry_run = false;
  friend bool operator==(const RulesApplyArgs&, const RulesApplyArgs&) = default;
};
using RulesCommand = std::variant<RulesCheckArgs, RulesApplyArgs>;

// ---- release ----

struct ReleaseTargetsArgs {
  std::string repo;
  bool json = false;
  friend bool operator==(const ReleaseTargetsArgs&, const ReleaseTargetsArgs&) = default;
};
struct ReleaseDiscoverArgs {
  std::string repo;
  bool json = false;
  friend bool operator==(const ReleaseDiscoverArgs&, const ReleaseDiscoverArgs&) = default;
};
struct ReleaseLatestArgs {
  std::string repo;
  std::optional<std::string> target;  // a valid release target name
  bool json = false;
  friend bool operator==(const ReleaseLatestArgs&, const ReleaseLatestArgs&) = default;
};
struct ReleaseStatusArgs {
  std::string reference;
  std::optional<std::string> target;
  bool json = false;
  friend bool operator==(const ReleaseStatusArgs&, const ReleaseStatusArgs&) = default;
};
struct ReleaseAcknowledgeArgs {
  std::string reference;
  // Not optional, unlike the target in ReleaseStatusArgs: the version is recorded against one
  // named target, so no default is applied.
  std::string target;
  std::string version;
  bool supersede = false;
  bool json = false;
  friend bool operator==(const ReleaseAcknowledgeArgs&, const ReleaseAcknowledgeArgs&) = default;
};
struct ReleaseDeclarationArgs {
  Path path;
  bool json = false;
  friend bool operator==(const ReleaseDeclarationArgs&, const ReleaseDeclarationArgs&) = default;
};
using ReleaseCommand = std::variant<ReleaseTargetsArgs, ReleaseDiscoverArgs, ReleaseLatestArgs, ReleaseStatusArgs,
                                    ReleaseAcknowledgeArgs, ReleaseDeclarationArgs>;
using ReleaseSubcommand = ReleaseCommand;

// ---- pool ----

struct PoolStatusArgs {
  std::string repo;
  bool json = false;
  friend bool operator==(const PoolStatusArgs&, const PoolStatusArgs&) = default;
};
struct PoolDeclaration {
  Path path;
  bool json = false;
  friend bool operator==(const PoolDeclaration&, const PoolDeclaration&) = default;
};
struct PoolPruneArgs {
  std::string repo;
  bool json = false;
  friend bool operator==(const PoolPruneArgs&, const PoolPruneArgs&) = default;
};
struct PoolMaintainArgs {
  // Empty means every registered identity, the widest scope, so a lookup that fails must not be
  // turned into an empty value.
  std::optional<std::string> repo;
  std::optional<Span> older_than;
  bool json = false;
  friend bool operator==(const PoolMaintainArgs&, const PoolMaintainArgs&) = default;
};
using PoolCommand = std::variant<PoolStatusArgs, PoolDeclaration, PoolPruneArgs, PoolMaintainArgs>;

// ---- retirement ----

struct RetireArgs {
  std::string branch;
  std::optional<std::string> repo;
  bool dry_run = false;
  bool json = false;
  friend bool operator==(const RetireArgs&, const RetireArgs&) = default;
};
// Nests RetireArgs because declare_reclaim takes over the arguments of retire and adds one flag;
// read_retire fills the nested part for both commands.
struct ReclaimArgs {
  RetireArgs retire;
  bool discard = false;
  friend bool operator==(const ReclaimArgs&, const ReclaimArgs&) = default;
};
struct RetireFinishedArgs {
  std::optional<std::string> repo;
  std::vector<std::string> exclude;
  bool dry_run = false;
  bool json = false;
  friend bool operator==(const RetireFinishedArgs&, const RetireFinishedArgs&) = default;
};
struct SupersedeArgs {
  std::string branch;
  std::string repo;
  std::string by;
  std::string landing;
  std::vector<std::string> label;
  friend bool operator==(const SupersedeArgs&, const SupersedeArgs&) = default;
};

// ---- boundary, export ----

struct BoundaryInspectArgs {
  Path input;
  bool json = false;
  friend bool operator==(const BoundaryInspectArgs&, const BoundaryInspectArgs&) = default;
};
struct BoundaryCheckArgs {
  Visibility destination = Visibility::Unknown;
  Path input;
  friend bool operator==(const BoundaryCheckArgs&, const BoundaryCheckArgs&) = default;
};
struct BoundarySchemaArgs {
  bool json = false;
  friend bool operator==(const BoundarySchemaArgs&, const BoundarySchemaArgs&) = default;
};
using BoundaryCommand = std::variant<BoundaryInspectArgs, BoundaryCheckArgs, BoundarySchemaArgs>;

// from, branch and directory name the private side; to, target_directory and branch_name name the
// public side. All six are plain strings, so swapping two of them still compiles.
struct ExportArgs {
  std::string from;
  std::string branch;
  std::string directory;
  std::string to;
  std::string target_directory;
  std::string branch_name;
  bool json = false;
  TermScopeArgs term_scope;
  friend bool operator==(const ExportArgs&, const ExportArgs&) = default;
};

// ---- the top-level command, in the order of the command list ----

using Command = std::variant<RegisterArgs, ReposArgs, ResolveArgs, SessionCommand, PublishArgs, PublishBranchArgs,
                             ChangeCommand, PreserveArgs, StackBaseArgs, RecoverArgs, RecoverableArgs, StatusArgs,
                             ImportArgs, IntegrateArgs, SyncArgs, SweepArgs, EventsArgs, ArtifactCommand,
                             RulesCommand, ReleaseCommand, PoolCommand, RetireArgs, ReclaimArgs, RetireFinishedArgs,
                             SupersedeArgs, BoundaryCommand, ExportArgs>;

struct Cli {
  // A default-constructed Cli holds an empty RegisterArgs, the variant's first alternative, so a
  // failure has to travel as a CliError and not as a blank Cli.
  Command command;
};

}  // namespace korvel::cli
