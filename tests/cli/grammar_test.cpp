#include "cli/grammar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::cli {
namespace {

using Args = std::vector<std::string>;

Command parse_ok(const Args& args) {
  auto r = parse_command_line(args);
  if (auto* e = std::get_if<CliError>(&r)) {
    ADD_FAILURE() << "refused: " << e->message;
    return ReposArgs{};
  }
  return std::get<Cli>(r).command;
}

CliError parse_err(const Args& args) {
  auto r = parse_command_line(args);
  if (auto* e = std::get_if<CliError>(&r)) return *e;
  ADD_FAILURE() << "accepted";
  return CliError{CliErrorKind::UnknownArgument, "", {}, false};
}

struct OkCase {
  Args args;
  Command expected;
};

TEST(Grammar, CommandLinesBecomeCommandValues) {
  SessionOpenArgs open_all;
  open_all.repo = "r";
  open_all.branch = "b";
  open_all.branch_name = "n";
  open_all.branch_prefix = "";
  open_all.base = "main";
  open_all.execution_checkout = "alias";
  open_all.pool = 4294967295u;
  open_all.overflow = Bound{records::Unlimited{}};
  open_all.label = {"a=1", "a=2,3"};
  open_all.refuse_conflicts = true;

  PublishArgs publish_only;
  publish_only.token = "s-1";
  PublishArgs publish_all;
  publish_all.token = "t";
  publish_all.policy = Policy::ChangeOpen;
  publish_all.title = "T";
  publish_all.body = "";
  publish_all.body_file = Path("b.md");
  publish_all.draft = true;
  publish_all.draft_reason = "why";
  publish_all.defer_checks = true;
  publish_all.adopt = "u";
  publish_all.term_scope.term_scope = {"a", "a", "x,y"};

  ExportArgs exp{"f", "b", "d", "t", "td", "bn", false, {}};
  ExportArgs exp_json = exp;
  exp_json.json = true;
  exp_json.term_scope.term_scope_empty = true;

  ChangeReplyArgs reply;
  reply.change = "URL";
  reply.comment = "7";
  reply.key = "k";
  reply.verified_absent = true;
  reply.json = true;
  reply.term_scope.term_scope_empty = true;

  RecoverableArgs recoverable_default;
  RecoverableArgs recoverable_all;
  recoverable_all.detail = RecoverableDetail::Decision;
  recoverable_all.repo = Path("p");
  recoverable_all.all = true;
  recoverable_all.label = {"k=v"};
  recoverable_all.session = {"s1", "s2"};
  recoverable_all.json = true;

  SweepArgs sweep_default;
  SweepArgs sweep_set;
  sweep_set.dry_run = true;
  sweep_set.min_age_hours = {5400, 0};
  sweep_set.format = ReportFormat::Json;

  const OkCase cases[] = {
      {{"register", "."}, RegisterArgs{Path("."), std::nullopt}},
      {{"register", "p", "--origin", "ssh://git@host/o/n.git"}, RegisterArgs{Path("p"), *url::parse("ssh://git@host/o/n.git")}},
      {{"repos"}, ReposArgs{false}},
      {{"repos", "--audit-gates"}, ReposArgs{true}},
      {{"resolve", ""}, ResolveArgs{""}},
      {{"session", "open", "r"}, SessionCommand{SessionOpen{SessionOpenArgs{"r"}}}},
      {{"session", "open", "r", "--branch", "b", "--branch-name=n", "--branch-prefix=", "--base", "main",
        "--execution-checkout", "alias", "--pool", "4294967295", "--overflow", "unlimited", "--label", "a=1",
        "--label", "a=2,3", "--refuse-conflicts"},
       SessionCommand{SessionOpen{open_all}}},
      {{"session", "adopt", "anything"}, SessionCommand{SessionAdopt{{"anything"}}}},
      {{"session", "close", "tok"}, SessionCommand{SessionClose{{"tok"}}}},
      {{"session", "holders", "r", "--label", "nokey", "--json"},
       SessionCommand{SessionHolders{{"r", {"nokey"}, true}}}},
      {{"publish", "s-1"}, publish_only},
      {{"publish", "t", "--policy", "change-open", "--title", "T", "--body=", "--body-file", "b.md", "--draft",
        "--draft-reason", "why", "--defer-checks", "--adopt", "u", "--term-scope", "a", "--term-scope", "a",
        "--term-scope", "x,y"},
       publish_all},
      {{"publish-branch", "br", "--repo", "."}, PublishBranchArgs{"br", Path("."), {}, {}, {}, {}, {}}},
      {{"publish-branch", "br", "--repo", "r", "--policy", "local-direct"},
       PublishBranchArgs{"br", Path("r"), {}, Policy::LocalDirect, {}, {}, {}}},
      {{"change", "show", "t", "--json"}, ChangeCommand{ChangeShowArgs{"t", true}}},
      {{"change", "ready", "t"}, ChangeCommand{ChangeReadyArgs{"t", false}}},
      {{"change", "describe", "t", "--title", ""},
       ChangeCommand{ChangeDescribeArgs{"t", {}, {}, std::string(), false, {}}}},
      {{"change", "comments", "URL"}, ChangeCommand{ChangeCommentsArgs{"URL", {}, false}}},
      {{"change", "reply", "URL", "--comment", "7", "--key", "k", "--verified-absent", "--json",
        "--term-scope-empty"},
       ChangeCommand{reply}},
      {{"change", "standings", "r", "--root", "main", "--change", "u1", "--change", "u1=m,2"},
       ChangeCommand{ChangeStandingsArgs{"r", "main", {"u1", "u1=m,2"}, false, false}}},
      {{"change", "retarget", "u", "--base", "b"}, ChangeCommand{ChangeRetargetArgs{"u", "b", {}, false, {}, false}}},
      {{"change", "reopen", "u", "--restore-base-at", "abc", "--repo", "R"},
       ChangeCommand{ChangeReopenArgs{"u", "abc", "R", false}}},
      {{"preserve", "b", "--repo", "alias", "--term-scope-empty"}, PreserveArgs{"b", "alias", {{}, true}}},
      {{"stack-base", "r", "--branch", "sb", "--root", "main", "--parent", "x", "--parent", "y", "--parent", "x"},
       StackBaseArgs{"r", "sb", "main", {"x", "y", "x"}, {}, false}},
      {{"recover", "b", "--repo", "p"}, RecoverArgs{"b", Path("p"), {}, {}, {}, {}}},
      {{"recoverable"}, recoverable_default},
      {{"recoverable", "--detail", "decision", "--repo", "p", "--all", "--label", "k=v", "--session", "s1",
        "--session", "s2", "--json"},
       recoverable_all},
      {{"status", "REF"}, StatusArgs{"REF", false}},
      {{"import", "b", "--repo", ".", "--as", ""}, ImportArgs{"b", Path("."), {}, std::string()}},
      {{"integrate", "a", "b", "c"}, IntegrateArgs{{"a", "b", "c"}, false, {}}},
      {{"sync"}, SyncArgs{}},
      {{"sweep"}, sweep_default},
      {{"sweep", "--dry-run", "--min-age-hours", "1.5", "--format", "json"}, sweep_set},
      {{"events", "tok", "--follow", "--filter", "{ \"kind\": \"x\" }"},
       EventsArgs{"tok", true, "{ \"kind\": \"x\" }"}},
      {{"events", "tok", "--filter="}, EventsArgs{"tok", false, std::string()}},
      {{"artifact", "cat", "id1"}, ArtifactCommand{ArtifactCatArgs{"id1"}}},
      {{"rules", "check", "owner/name"}, RulesCommand{RulesCheckArgs{"owner/name"}}},
      {{"rules", "apply", "--overlay", "a.yml", "--base", "base.yml", "--overlay", "b.yml"},
       RulesCommand{RulesApplyArgs{Path("base.yml"), {Path("a.yml"), Path("b.yml")}, false}}},
      {{"release", "targets", "r"}, ReleaseCommand{ReleaseTargetsArgs{"r", false}}},
      {{"release", "discover", "r", "--json"}, ReleaseCommand{ReleaseDiscoverArgs{"r", true}}},
      {{"release", "latest", "r", "--target", "Web-1_x.y"}, ReleaseCommand{ReleaseLatestArgs{"r", "Web-1_x.y", false}}},
      {{"release", "status", "ref"}, ReleaseCommand{ReleaseStatusArgs{"ref", {}, false}}},
      {{"release", "acknowledge", "ref", "--target", "t", "--version", "not-semver", "--json"},
       ReleaseCommand{ReleaseAcknowledgeArgs{"ref", "t", "not-semver", false, true}}},
      {{"release", "declaration", "."}, ReleaseCommand{ReleaseDeclarationArgs{Path("."), false}}},
      {{"pool", "status", "r"}, PoolCommand{PoolStatusArgs{"r", false}}},
      {{"pool", "declaration", "p", "--json"}, PoolCommand{PoolDeclaration{Path("p"), true}}},
      {{"pool", "prune", "r"}, PoolCommand{PoolPruneArgs{"r", false}}},
      {{"pool", "maintain"}, PoolCommand{PoolMaintainArgs{}}},
      {{"pool", "maintain", "r", "--older-than", "36h"}, PoolCommand{PoolMaintainArgs{"r", Span{36, records::SpanUnit::Hours}, false}}},
      {{"retire", " b "}, RetireArgs{" b ", {}, false, false}},
      {{"reclaim", "b", "--discard", "--dry-run", "--json"}, ReclaimArgs{{"b", {}, true, true}, true}},
      {{"retire-finished"}, RetireFinishedArgs{}},
      {{"retire-finished", "--exclude", "a,b", "--exclude", "c"}, RetireFinishedArgs{{}, {"a,b", "c"}, false, false}},
      {{"supersede", "b", "--repo", "r", "--by", "b", "--landing", "u"}, SupersedeArgs{"b", "r", "b", "u", {}}},
      {{"boundary", "check", "--destination", "public", "--input", "-"},
       BoundaryCommand{BoundaryCheckArgs{Visibility::Public, Path("-")}}},
      {{"boundary", "check", "--destination", "unknown", "--input", "f"},
       BoundaryCommand{BoundaryCheckArgs{Visibility::Unknown, Path("f")}}},
      {{"boundary", "inspect", "--input", "-", "--json"}, BoundaryCommand{BoundaryInspectArgs{Path("-"), true}}},
      {{"boundary", "schema"}, BoundaryCommand{BoundarySchemaArgs{false}}},
      {{"boundary", "schema", "--json"}, BoundaryCommand{BoundarySchemaArgs{true}}},
      {{"export", "--from", "f", "--branch", "b", "--directory", "d", "--to", "t", "--target-directory", "td",
        "--branch-name", "bn"},
       exp},
      {{"export", "--term-scope-empty", "--from", "f", "--branch", "b", "--directory", "d", "--to", "t",
        "--target-directory", "td", "--branch-name", "bn", "--json"},
       exp_json},
      {{"publish", "--", "-dash"}, PublishArgs{"-dash"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_TRUE(parse_ok(c.args) == c.expected);
  }
}

struct ErrCase {
  Args args;
  std::string message;
};

TEST(Grammar, RefusalsCarryTheirTexts) {
  const ErrCase cases[] = {
      {{"publish"}, "the following required arguments were not provided:\n  <TOKEN>"},
      {{"publish-branch", "b"}, "the following required arguments were not provided:\n  --repo <PATH>"},
      {{"export", "--from", "f"},
       "the following required arguments were not provided:\n  --branch <REF>\n  --directory <RELATIVE-DIR>\n  --to "
       "<IDENTITY>\n  --target-directory <RELATIVE-DIR>\n  --branch-name <NEUTRAL-LOCAL-REF>"},
      {{"change", "reply", "u", "--comment", "7"}, "the following required arguments were not provided:\n  --key <KEY>"},
      {{"change", "reopen", "u"},
       "the following required arguments were not provided:\n  --restore-base-at <SHA>"},
      {{"change", "standings", "r", "--root", "m"},
       "the following required arguments were not provided:\n  --change <URL>"},
      {{"release", "acknowledge", "ref", "--version", "1"},
       "the following required arguments were not provided:\n  --target <NAME>"},
      {{"stack-base", "r", "--branch", "b", "--root", "m"},
       "the following required arguments were not provided:\n  --parent <P>"},
      {{"integrate"}, "the following required arguments were not provided:\n  <BRANCHES>..."},
      {{"boundary", "check", "--input", "x"},
       "the following required arguments were not provided:\n  --destination <VISIBILITY>"},
      {{"publish", "t", "--title", "a", "--title", "b"}, "the argument '--title <T>' cannot be used multiple times"},
      {{"repos", "--audit-gates", "--audit-gates"}, "the argument '--audit-gates' cannot be used multiple times"},
      {{"session", "open", "r", "--refuse-conflicts", "--refuse-conflicts"},
       "the argument '--refuse-conflicts' cannot be used multiple times"},
      {{"export", "--json", "--json"}, "the argument '--json' cannot be used multiple times"},
      {{"integrate", "a", "--term-scope-empty", "--term-scope-empty"},
       "the argument '--term-scope-empty' cannot be used multiple times"},
      {{"publish", "t", "--term-scope", "a", "--term-scope-empty"},
       "the argument '--term-scope <IDENTITY>' cannot be used with '--term-scope-empty'"},
      {{"publish", "t", "--term-scope-empty", "--term-scope", "a"},
       "the argument '--term-scope-empty' cannot be used with '--term-scope <IDENTITY>'"},
      {{"publish", "t", "--policy", "change_open"},
       "invalid value 'change_open' for '--policy <P>'\n  [possible values: local-direct, change-open, change-auto, "
       "change-direct]\n\n  tip: a similar value exists: 'change-open'"},
      {{"publish", "t", "--policy="},
       "invalid value '' for '--policy <P>'\n  [possible values: local-direct, change-open, change-auto, "
       "change-direct]"},
      {{"sweep", "--format", "JSON"},
       "invalid value 'JSON' for '--format <FORMAT>'\n  [possible values: text, json]\n\n  tip: a similar value "
       "exists: 'json'"},
      {{"recoverable", "--detail", "FULL"},
       "invalid value 'FULL' for '--detail <DETAIL>'\n  [possible values: full, decision]\n\n  tip: a similar value "
       "exists: 'full'"},
      {{"boundary", "check", "--destination", "internal", "--input", "-"},
       "invalid value 'internal' for '--destination <VISIBILITY>'\n  [possible values: public, private, unknown]"},
      {{"session", "open", "r", "--overflow", "Unlimited"},
       "invalid value 'Unlimited' for '--overflow <N|unlimited>': \"Unlimited\" is not a bound: write `unlimited` or "
       "a non-negative integer"},
      {{"session", "open", "r", "--pool", "4294967296"},
       "invalid value '4294967296' for '--pool <N>': not a whole number from 0 to 4294967295"},
      {{"pool", "maintain", "--older-than", "36"},
       "invalid value '36' for '--older-than <SPAN>': \"36\" is not a span: it names no unit; a span is one or more "
       "digits followed by exactly one unit letter — s, m, h or d — naming a positive duration, such as 7d, 36h, 90m "
       "or 600s"},
      {{"sweep", "--min-age-hours=-1"}, "invalid value '-1' for '--min-age-hours <HOURS>': -1 is not a number of hours at or above zero"},
      {{"sweep", "--min-age-hours", "abc"},
       "invalid value 'abc' for '--min-age-hours <HOURS>': abc is not a number of hours"},
      {{"sweep", "--min-age-hours", "-1"},
       "unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '-- -1'"},
      {{"release", "latest", "r", "--target", ""},
       "invalid value '' for '--target <NAME>': a release target's name cannot be empty"},
      {{"release", "status", "r", "--target", ".x"},
       "invalid value '.x' for '--target <NAME>': the release target name \".x\" must start with a letter or a "
       "digit"},
      {{"register", "p", "--origin", "git@github.com:o/n.git"},
       "invalid value 'git@github.com:o/n.git' for '--origin <URL>': relative URL without a base"},
      {{"repos", "extra"}, "unexpected argument 'extra' found"},
      {{"session", "close", "a", "b"}, "unexpected argument 'b' found"},
      {{"retire", "b", "--discard"}, "unexpected argument '--discard' found"},
      {{"pool", "status", "--repo", "r"}, "unexpected argument '--repo' found"},
      {{"stack-base", "r", "--repo", "x"}, "unexpected argument '--repo' found"},
      {{"publish", "t", "--jsn"}, "unexpected argument '--jsn' found"},
      {{"change", "show", "t", "--jsn"}, "unexpected argument '--jsn' found\n\n  tip: a similar argument exists: '--json'"},
      {{"change", "show", "t", "--json=yes"},
       "unexpected value 'yes' for '--json' found; no more were expected"},
      {{"publish", "t", "--title"}, "a value is required for '--title <T>' but none was supplied"},
      {{"publish", "t", "--title", "--draft"}, "a value is required for '--title <T>' but none was supplied"},
      {{"Register"}, "unrecognized subcommand 'Register'\n\n  tip: a similar subcommand exists: 'register'"},
      {{"registers"}, "unrecognized subcommand 'registers'\n\n  tip: a similar subcommand exists: 'register'"},
      {{"change", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"session", "--version"}, "unexpected argument '--version' found"},
      {{"resolve", std::string("\xff")}, "invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(parse_err(c.args).message, c.message);
  }
}

TEST(Grammar, PathsKeepTheirBytes) {
  auto cmd = parse_ok({"pool", "declaration", std::string("dir-\xff")});
  EXPECT_EQ(std::get<PoolDeclaration>(std::get<PoolCommand>(cmd)).path.native(), "dir-\xff");
}

TEST(Grammar, HelpVersionAndEmptyGroupsAreRequests) {
  EXPECT_EQ(parse_err({}).kind, CliErrorKind::HelpOnEmpty);
  EXPECT_EQ(parse_err({"pool"}).kind, CliErrorKind::HelpOnEmpty);
  EXPECT_EQ(parse_err({"--version"}).kind, CliErrorKind::DisplayVersion);
  EXPECT_EQ(parse_err({"-V"}).kind, CliErrorKind::DisplayVersion);
  auto h = parse_err({"help", "session", "open"});
  EXPECT_EQ(h.kind, CliErrorKind::DisplayHelp);
  EXPECT_TRUE(h.long_help);
  EXPECT_EQ(h.path, (std::vector<std::string>{"korvel", "session", "open"}));
  auto s = parse_err({"session", "help", "close"});
  EXPECT_EQ(s.path, (std::vector<std::string>{"korvel", "session", "close"}));
  auto short_help = parse_err({"publish", "-h"});
  EXPECT_EQ(short_help.kind, CliErrorKind::DisplayHelp);
  EXPECT_FALSE(short_help.long_help);
  // release acknowledge has an option of its own named --version.
  auto ack = parse_command_line({"release", "acknowledge", "r", "--target", "t", "--version", "1.0.0"});
  EXPECT_TRUE(std::holds_alternative<Cli>(ack));
}

TEST(Grammar, DefaultFormatIsComputedOnce) {
  EXPECT_EQ(default_format_text(), "text");
}

}  // namespace
}  // namespace korvel::cli
