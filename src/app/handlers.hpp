#pragma once
// One handler per command and subcommand. The dispatcher calls exactly one of them.
// A handler returns the exit byte of a successful run, or a program error.

#include <cstdint>
#include <string>

#include "app/handler_context.hpp"
#include "cli/commands.hpp"
#include "error/error.hpp"

namespace korvel::app {

using ExitByte = std::uint8_t;
using HandlerResult = Result<ExitByte>;

HandlerResult register_command(const cli::RegisterArgs& args);  // korvel register
HandlerResult repos(bool audit_gates, const CommandContext& context);  // korvel repos
HandlerResult resolve(const std::string& repo, const CommandContext& context);  // korvel resolve
HandlerResult session_open(const cli::SessionOpenArgs& args, const Operations& operations);  // korvel session open
HandlerResult session_adopt(const std::string& token, const Operations& operations);  // korvel session adopt
HandlerResult session_close(const std::string& token, const Operations& operations);  // korvel session close
HandlerResult session_holders(const cli::SessionHoldersArgs& args);  // korvel session holders
HandlerResult publish(const cli::PublishArgs& args, const CommandContext& context);  // korvel publish
HandlerResult publish_branch(const cli::PublishBranchArgs& args, const CommandContext& context);  // korvel publish-branch
HandlerResult change_show(const cli::ChangeShowArgs& args, const CommandContext& context);  // korvel change show
HandlerResult change_describe(const cli::ChangeDescribeArgs& args, const CommandContext& context);  // korvel change describe
HandlerResult change_ready(const cli::ChangeReadyArgs& args, const CommandContext& context);  // korvel change ready
HandlerResult change_comments(const cli::ChangeCommentsArgs& args, const CommandContext& context);  // korvel change comments
HandlerResult change_reply(const cli::ChangeReplyArgs& args, const CommandContext& context);  // korvel change reply
HandlerResult change_standings(const cli::ChangeStandingsArgs& args, const CommandContext& context);  // korvel change standings
HandlerResult change_retarget(const cli::ChangeRetargetArgs& args, const CommandContext& context);  // korvel change retarget
HandlerResult change_reopen(const cli::ChangeReopenArgs& args, const CommandContext& context);  // korvel change reopen
HandlerResult preserve(const cli::PreserveArgs& args);  // korvel preserve
HandlerResult stack_base(const cli::StackBaseArgs& args, const CommandContext& context);  // korvel stack-base
HandlerResult recover(const cli::RecoverArgs& args, const CommandContext& context);  // korvel recover
HandlerResult recoverable(const cli::RecoverableArgs& args, const Operations& operations);  // korvel recoverable
HandlerResult status(const cli::StatusArgs& args, const CommandContext& context);  // korvel status
HandlerResult import_command(const cli::ImportArgs& args);  // korvel import
HandlerResult integrate(const cli::IntegrateArgs& args);  // korvel integrate
HandlerResult sync(const cli::SyncArgs& args);  // korvel sync
HandlerResult sweep(const cli::SweepArgs& args);  // korvel sweep
HandlerResult events(const cli::EventsArgs& args, const Operations& operations);  // korvel events
HandlerResult artifact_cat(const std::string& id);  // korvel artifact cat
HandlerResult rules_check(const cli::RulesCheckArgs& args);  // korvel rules check
HandlerResult rules_apply(const cli::RulesApplyArgs& args);  // korvel rules apply
HandlerResult release_targets(const cli::ReleaseTargetsArgs& args);  // korvel release targets
HandlerResult release_discover(const cli::ReleaseDiscoverArgs& args);  // korvel release discover
HandlerResult release_latest(const cli::ReleaseLatestArgs& args);  // korvel release latest
HandlerResult release_status(const cli::ReleaseStatusArgs& args, const HostFactory& hosts);  // korvel release status
HandlerResult release_acknowledge(const cli::ReleaseAcknowledgeArgs& args);  // korvel release acknowledge
HandlerResult release_declaration(const cli::ReleaseDeclarationArgs& args);  // korvel release declaration
HandlerResult pool_status(const cli::PoolStatusArgs& args);  // korvel pool status
HandlerResult pool_declaration(const cli::Path& path, bool json);  // korvel pool declaration
HandlerResult pool_prune(const cli::PoolPruneArgs& args);  // korvel pool prune
HandlerResult pool_maintain(const cli::PoolMaintainArgs& args);  // korvel pool maintain
HandlerResult retire(const cli::RetireArgs& args, const CommandContext& context);  // korvel retire
HandlerResult reclaim(const cli::ReclaimArgs& args, const CommandContext& context);  // korvel reclaim
HandlerResult retire_finished(const cli::RetireFinishedArgs& args, const HostFactory& hosts);  // korvel retire-finished
HandlerResult supersede(const cli::SupersedeArgs& args);  // korvel supersede
HandlerResult boundary_inspect(const cli::Path& input, const HostFactory& hosts);  // korvel boundary inspect
HandlerResult boundary_check(const cli::BoundaryCheckArgs& args);  // korvel boundary check
HandlerResult boundary_schema();  // korvel boundary schema
HandlerResult export_command(const cli::ExportArgs& args, const CommandContext& context);  // korvel export


}  // namespace korvel::app
