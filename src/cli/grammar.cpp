/*
 * Declares the whole command line and turns a matched one into a Cli record. parse_command_line
 * builds the definition tree with build_root, hands it and the arguments to parse, then read_cli
 * picks a reader by command word: a command without subcommands goes through read_record, a group
 * through read_group and lift. A declaration and its reader are tied together only by the argument
 * id strings, so a rename must touch both. Closed-choice options travel as an index into a values
 * table, which is cast to an enum of the same order. Errors come back as the CliError alternative
 * of a variant.
 */
#include "cli/grammar.hpp"

#include <mutex>

#include "declaration/target_name.hpp"
#include "records/span.hpp"
#include "url/url.hpp"

namespace korvel::cli {

namespace {

// Shared by the REPO positionals of several commands, from resolve to pool prune, so an edit here
// changes the help in many places. pool maintain has its own text because there the argument may
// be left out.
constexpr const char* kRepoHelp = "An identity key, a registered alias, an origin URL, or a path";

// ---- value enumerations ----

template <class E>
std::optional<E> enum_at(std::optional<std::size_t> i) {
  // An absent option stays absent instead of becoming enumerator 0; without this test a publish
  // with no --policy would ask for Policy::LocalDirect.
  if (!i) return std::nullopt;
  // The cast makes no range check. It holds because the index comes from the option's one_of
  // table, whose rows follow the enumerators: `change-auto` is row 2 and Policy::ChangeAuto is 2.
  return static_cast<E>(*i);
}

// ---- value readers ----

ValueReader bound_reader() {
  // The two alternatives stand for success and failure: std::any holds the parsed value,
  // std::string the message for the user. The return type is written out because the lambda's
  // returns have different types, which deduction would not accept.
  return [](const std::string& t) -> std::variant<std::any, std::string> {
    auto r = records::parse_bound(t);
    if (!r.ok()) return r.error().message();
    // The type put into the any must be the one read_session names in
    // optional_read<Bound>("overflow"), because a std::any gives its content back only under the
    // exact type that was stored.
    return std::any(r.value());
  };
}

// Same shape as bound_reader, for a Span that read_pool takes out with
// optional_read<Span>("older_than"). The text carries its unit, as in `36h`, and parse_span does
// the whole interpretation.
ValueReader span_reader() {
  return [](const std::string& t) -> std::variant<std::any, std::string> {
    auto r = records::parse_span(t);
    if (!r.ok()) return r.error().message();
    return std::any(r.value());
  };
}

ValueReader url_reader() {
  return [](const std::string& t) -> std::variant<std::any, std::string> {
    auto r = url::parse(t);
    // The URL parser's own reason becomes the message; the std::string made here does not depend
    // on `r`, which ends with the lambda.
    if (!r.ok()) return std::string(r.reason());
    // Moves the URL out of the result instead of copying it; `r` is not used again.
    return std::any(std::move(r).value());
  };
}

// parse_min_age_hours already answers with a variant in which a string means failure, so this only
// repacks it: the string goes through as the message, and the MinAge is wrapped in an any for
// required_read in read_cli.
ValueReader min_age_reader() {
  return [](const std::string& t) -> std::variant<std::any, std::string> {
    auto r = cli::parse_min_age_hours(t);
    if (auto* s = std::get_if<std::string>(&r)) return *s;
    return std::any(std::get<cli::MinAge>(r));
  };
}

ValueReader target_reader() {
  return [](const std::string& t) -> std::variant<std::any, std::string> {
    auto r = declaration::parse_target_name_arg(t);
    // Taken apart by index and not by type, which also works when both alternatives have the same
    // type. Index 1 is the message and index 0 the accepted name.
    if (r.index() == 1) return std::get<1>(r);
    // The explicit std::any matters if the name is a plain string: returned bare, it would select
    // the variant's string alternative and be taken for an error message.
    return std::any(std::get<0>(r));
  };
}

// ---- shared declarations ----

Arg json_flag(std::string help) { return Arg::flag("json").with_help(std::move(help)); }

// Adds the same two arguments to each command that records a term scope; read_term_scope is the
// counterpart. A command that calls one without the other would either take options it ignores or
// ask for ids it did not declare.
void declare_term_scope(CommandDef& c) {
  c.arg(Arg::option("term_scope", "IDENTITY")
            .with_help("Derive terms from this registered identity — repeatable. Unset, from every registered private "
                       "repository")
            .is_repeatable()
            .conflicts_with("term_scope_empty"));
  // The conflict is declared from both sides. Were the pair accepted, term_scope would name
  // identities while term_scope_empty asks for no terms.
  c.arg(Arg::flag("term_scope_empty")
            .with_help("Derive no terms at all: the work this writes names no private repository")
            .conflicts_with("term_scope"));
}

TermScopeArgs read_term_scope(MatchReader& r) {
  TermScopeArgs t;
  t.term_scope = r.texts("term_scope");
  t.term_scope_empty = r.flag("term_scope_empty");
  return t;
}

// Builds a command that has its texts but no arguments; callers add those and then move it into
// its parent. long_about stays empty unless given, as it is for `change` and `reclaim`.
CommandDef sub(std::string word, std::string about, std::string long_about = {}) {
  CommandDef c(std::move(word));
  c.about = std::move(about);
  c.long_about = std::move(long_about);
  return c;
}

CommandDef group(std::string word, std::string about, std::string long_about = {}) {
  CommandDef c = sub(std::move(word), std::move(about), std::move(long_about));
  // Marks the command as a group. It has no record of its own, and read_group answers with
  // missing_subcommand_error if a match arrives without a subcommand.
  c.subcommand_required = true;
  c.help_when_empty = true;
  return c;
}

// ---- repository commands ----

CommandDef declare_register() {
  CommandDef c = sub("register", "Register a checkout, resolving its origin to a repository identity");
  c.arg(Arg::positional_arg("path", "PATH").path().is_required().with_help("The checkout to register"));
  // The attached reader is what lets RegisterArgs hold a url::Url and not text. The path above has
  // no such reader and goes through as a filesystem path.
  c.arg(Arg::option("origin", "URL")
            .read_with(url_reader())
            .with_help("The origin to resolve the identity from, when the checkout's own remote is not the one to use"));
  return c;
}

CommandDef declare_repos() {
  CommandDef c = sub("repos", "List the registered repositories");
  c.arg(Arg::flag("audit_gates")
            .with_help("Also report, per identity, each check its host requires before a merge, and per checkout the "
                       "policy it publishes under and what on its merge path runs a gate"));
  return c;
}

CommandDef declare_resolve() {
  CommandDef c = sub("resolve", "Resolve a repository to its identity");
  c.arg(Arg::positional_arg("repo", "REPO").is_required().with_help(kRepoHelp));
  return c;
}

// ---- session ----

CommandDef declare_session() {
  CommandDef g = group("session", "Open, adopt, or close a session");
  // Built in a local of its own and moved into the group further down, so its arguments must be
  // added before that move; a later change would go to a moved-from object.
  CommandDef open = sub("open",
                        "Open a session over a clone and worktree: a warm pool slot where the host keeps one, else one "
                        "cut for this run");
  open.arg(Arg::positional_arg("repo", "REPO").is_required().with_help(kRepoHelp));
  open.arg(Arg::option("branch", "B").with_help(
      "The branch to work on. One that already exists is continued from its own tip; one that does not is cut from "
      "the base. Omitted, one is derived"));
  // --branch uses the name as given, while this option wants a new one: leaving the prefix aside,
  // with `topic` taken the first free of `topic-2`, `topic-3` is used. The exclusion between the
  // two is not declared with conflicts_with, so SessionOpenArgs can arrive with both set.
  open.arg(Arg::option("branch_name", "N")
               .with_help("A name to cut a branch at, which --branch is not: this one is sanitized, prefixed, and "
                          "given the first free of -2, -3, … where something already carries it. Refused together "
                          "with --branch"));
  open.arg(Arg::option("branch_prefix", "P")
               .with_help("The prefix every branch this open cuts is put in front of, over the host's configuration "
                          "and KORVEL_BRANCH_PREFIX. An empty value cuts unprefixed"));
  open.arg(Arg::option("base", "B").with_help(
      "The branch this work is merged with and published into, and the one a new branch is cut from. Omitted, the "
      "identity's registered base is used"));
  open.arg(Arg::option("execution_checkout", "ALIAS").with_help("Which registered checkout to clone from"));
  // Declared as u32 to match optional_u32 in read_session and the std::uint32_t field; a plain
  // text option would not fit either.
  open.arg(Arg::option("pool", "N").u32().with_help(
      "The pool size this open places against, over the host's configuration: 0 cuts this session fresh under runs/ "
      "(and still spends the overflow), N may cut a slot while fewer than N exist. It removes no slot"));
  // Has a reader instead of u32 because `unlimited` is also valid; bound_reader turns either
  // spelling into a Bound.
  open.arg(Arg::option("overflow", "N|unlimited")
               .read_with(bound_reader())
               .with_help("The overflow bound this open is admitted against, over the host's configuration: an "
                          "integer, or `unlimited` to opt this open out of the cap"));
  // Here --label stamps the session, while on `session holders` it filters: same KEY=VALUE form,
  // different effect. Neither declaration attaches a reader, so the KEY=VALUE form is not checked
  // by one and the text is stored as typed.
  open.arg(Arg::option("label", "KEY=VALUE")
               .is_repeatable()
               .with_help("A label to stamp on the session record, as KEY=VALUE; repeatable, one value per key. What "
                          "a key means is the caller's — a run, a node, a launcher — and `session holders` and "
                          "`recoverable` report and filter by it"));
  open.arg(Arg::flag("refuse_conflicts")
               .with_help("Refuse a continued branch whose base conflicts with it (exit 3, the branch untouched) "
                          "rather than open the session with the merge left in progress for it to conclude"));
  g.subcommand(std::move(open));
  // adopt and close take the same single token, so one loop declares both. std::pair deduces const
  // char* from the literals, so texts of different length still give one element type, as the
  // initializer list requires.
  for (auto [word, about] : {std::pair{"adopt", "Re-attach to an existing session"},
                             std::pair{"close", "Release a session's worktree and its occupancy lease"}}) {
    CommandDef c = sub(word, about);
    c.arg(Arg::positional_arg("token", "TOKEN").is_required().with_help("The token `korvel session open` printed"));
    g.subcommand(std::move(c));
  }
  CommandDef holders = sub("holders", "List every session recorded for a repository");
  holders.arg(Arg::positional_arg("repo", "REPO").is_required().with_help(kRepoHelp));
  holders.arg(Arg::option("label", "KEY=VALUE")
                  .is_repeatable()
                  .with_help("Only the sessions whose labels carry this KEY=VALUE; repeatable, and every pair given "
                             "must match"));
  holders.arg(json_flag("Report the holders as a JSON array"));
  g.subcommand(std::move(holders));
  return g;
}

// Picks the record by subcommand word. read_group has already checked the word against the group's
// definition, so the last case needs no test: what is not open, adopt or close is holders. A newly
// declared subcommand needs a branch above that last case, or it would be read as holders.
SessionCommand read_session(const std::string& word, MatchReader& r) {
  if (word == "open") {
    SessionOpenArgs a;
    a.repo = r.required_text("repo");
    a.branch = r.optional_text("branch");
    a.branch_name = r.optional_text("branch_name");
    a.branch_prefix = r.optional_text("branch_prefix");
    a.base = r.optional_text("base");
    a.execution_checkout = r.optional_text("execution_checkout");
    a.pool = r.optional_u32("pool");
    a.overflow = r.optional_read<Bound>("overflow");
    a.label = r.texts("label");
    a.refuse_conflicts = r.flag("refuse_conflicts");
    return SessionOpen{std::move(a)};
  }
  if (word == "adopt" || word == "close") {
    // One read serves both words; only the wrapper type records which was asked for.
    SessionTokenArgs t{r.required_text("token")};
    if (word == "adopt") return SessionAdopt{std::move(t)};
    return SessionClose{std::move(t)};
  }
  SessionHoldersArgs h;
  h.repo = r.required_text("repo");
  h.label = r.texts("label");
  h.json = r.flag("json");
  return SessionHolders{std::move(h)};
}

// ---- publish ----

constexpr const char* kPolicyHelp =
    "Override the policy the rules chose. It may narrow the stored policy but never widen it past requiring approvals";
// Shared by publish, publish-branch, recover and `change describe`. `change reply` and `change
// retarget` have texts of their own, so a change of wording here does not reach them.
constexpr const char* kBodyFileHelp =
    "A file holding the change request's body. A body is prose, so this is the form a caller with a real one uses";
// `change describe` does not use this text, because there nothing is opened and the given body
// replaces an existing one.
constexpr const char* kBodyHelp = "The change request's body. Omitted, it is opened with none";

CommandDef declare_publish() {
  CommandDef c = sub("publish", "Verify a session's work and publish it under its policy");
  c.arg(Arg::positional_arg("token", "TOKEN").is_required().with_help("The token of the session to publish"));
  // The choices come from policy_values(), so read_publish gets an index and not the word; enum_at
  // then maps it and keeps `not given` apart from the first policy.
  c.arg(Arg::option("policy", "P").one_of(policy_values()).with_help(kPolicyHelp));
  c.arg(Arg::option("title", "T").with_help("The change request's title"));
  c.arg(Arg::option("body", "TEXT").with_help(kBodyHelp));
  c.arg(Arg::option("body_file", "PATH").path().with_help(kBodyFileHelp));
  // --draft, --draft-reason, --defer-checks and --adopt depend on one another, but only the help
  // texts say so. No conflict or requirement is declared, so PublishArgs may hold a reason without
  // the draft flag.
  c.arg(Arg::flag("draft").with_help(
      "Open the change request as a draft the session holds while its work is still being made. `change ready` lifts "
      "it; a later `publish` without `--draft` lifts or keeps it on its checks' verdict"));
  c.arg(Arg::option("draft_reason", "TEXT")
            .with_help("Why the session is holding the change request as a draft, on one line. Omitted, a sentence "
                       "saying the session is holding it while its work is still being made. Refused without "
                       "`--draft`"));
  c.arg(Arg::flag("defer_checks")
            .with_help("Push into the draft `--adopt` names and ask the host nothing — no lookup, no check watch, no "
                       "lift — for a change request held for review. Its checks are read later, with `korvel change "
                       "standings`"));
  c.arg(Arg::option("adopt", "URL").with_help(
      "The draft change request a `--defer-checks` publication pushes into, by URL"));
  declare_term_scope(c);
  return c;
}

// Copies the declared arguments into the record one by one and does not test for failure itself;
// read_record asks r.failed() once the whole record is built.
PublishArgs read_publish(MatchReader& r) {
  PublishArgs a;
  a.token = r.required_text("token");
  a.policy = enum_at<Policy>(r.optional_index("policy"));
  a.title = r.optional_text("title");
  a.body = r.optional_text("body");
  a.body_file = r.optional_path("body_file");
  a.draft = r.flag("draft");
  a.draft_reason = r.optional_text("draft_reason");
  a.defer_checks = r.flag("defer_checks");
  a.adopt = r.optional_text("adopt");
  a.term_scope = read_term_scope(r);
  return a;
}

CommandDef declare_publish_branch() {
  // With no session token to go by, the branch and a checkout it can be reached from are both
  // required.
  CommandDef c = sub("publish-branch", "Verify and publish a completed branch no session holds");
  c.arg(Arg::positional_arg("branch", "BRANCH").is_required().with_help("The completed branch to verify and publish"));
  // Declared with path(), so read_publish_branch uses required_path. preserve declares its --repo
  // without path() and reads it as text; declaration, reader and field type have to agree within a
  // command.
  c.arg(Arg::option("repo", "PATH").path().is_required().with_help("The checkout the branch can be reached from"));
  c.arg(Arg::option("title", "T").with_help("The change request's title"));
  c.arg(Arg::option("policy", "P").one_of(policy_values()).with_help(kPolicyHelp));
  c.arg(Arg::option("body", "TEXT").with_help(kBodyHelp));
  c.arg(Arg::option("body_file", "PATH").path().with_help(kBodyFileHelp));
  declare_term_scope(c);
  return c;
}

PublishBranchArgs read_publish_branch(MatchReader& r) {
  PublishBranchArgs a;
  a.branch = r.required_text("branch");
  a.repo = r.required_path("repo");
  a.title = r.optional_text("title");
  a.policy = enum_at<Policy>(r.optional_index("policy"));
  a.body = r.optional_text("body");
  a.body_file = r.optional_path("body_file");
  a.term_scope = read_term_scope(r);
  return a;
}

// ---- change ----

CommandDef declare_change() {
  // The subcommands are built in blocks of their own, so the name `c` can be reused and the
  // moved-from object is gone when its block ends.
  CommandDef g = group("change", "Read, describe, or ready a session's own change request",
                       "Read, describe, or ready a session's own change request.\n\n`comments` and `reply` read and "
                       "answer a change request's review feedback, named by its session or by its URL.");
  {
    CommandDef c = sub("show", "Report the session's change request as the host holds it");
    c.arg(Arg::positional_arg("token", "TOKEN")
              .is_required()
              .with_help("The token of the session whose change request to report"));
    c.arg(json_flag("Report as JSON rather than as a human table"));
    g.subcommand(std::move(c));
  }
  {
    // Neither body nor body_file is required, and no conflict is declared between them, so
    // ChangeDescribeArgs may arrive with both or with no body at all, as when only --title is
    // given.
    CommandDef c = sub("describe", "Replace the session's change request's description");
    c.arg(Arg::positional_arg("token", "TOKEN")
              .is_required()
              .with_help("The token of the session whose change request to describe"));
    c.arg(Arg::option("body", "TEXT").with_help("The change request's body, replacing what it has"));
    c.arg(Arg::option("body_file", "PATH").path().with_help(kBodyFileHelp));
    c.arg(Arg::option("title", "T").with_help(
        "The change request's title, replacing what it has. Omitted, the title is left"));
    c.arg(json_flag("Report the change as it stands after the write as JSON"));
    declare_term_scope(c);
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("ready", "Mark the session's change request ready for review");
    c.arg(Arg::positional_arg("token", "TOKEN")
              .is_required()
              .with_help("The token of the session whose change request to mark ready for review"));
    c.arg(json_flag("Report the change as it stands as JSON"));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("comments",
                       "Read a change request's review threads, review summaries and conversation comments — every "
                       "one, or what changed since a marker");
    // The id is `change` and not `token`, because a URL is accepted as well; read_change asks for
    // the same id.
    c.arg(Arg::positional_arg("change", "SESSION|URL").is_required().with_help("A session token, or a change request's URL"));
    // The marker printed by an earlier read goes through as text; nothing here parses it.
    c.arg(Arg::option("since", "MARKER").with_help("The marker an earlier read answered: read only what changed since it"));
    c.arg(json_flag("Report the read as JSON rather than as lines a person reads"));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("reply", "Answer one review comment, in its thread where it has one");
    c.arg(Arg::positional_arg("change", "SESSION|URL").is_required().with_help("A session token, or a change request's URL"));
    c.arg(Arg::option("comment", "ID")
              .is_required()
              .with_help("The id of the comment to answer, as `korvel change comments` reports it"));
    c.arg(Arg::option("key", "KEY")
              .is_required()
              .with_help("The idempotency key: a call repeating it posts nothing and reports the reply already "
                         "carrying it"));
    c.arg(Arg::option("body", "TEXT").with_help("What the reply says"));
    c.arg(Arg::option("body_file", "PATH").path().with_help("A file holding what the reply says"));
    c.arg(Arg::option("label", "LABEL").with_help(
        "A single token of letters, digits and hyphens written into the reply marker"));
    c.arg(Arg::flag("verified_absent")
              .with_help("Post without reading the thread first: the caller has just read it and found no reply "
                         "carrying the key"));
    c.arg(json_flag("Report the reply as JSON"));
    declare_term_scope(c);
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("standings",
                       "Read where a repository's change requests stand — open, merged and into which branch, or "
                       "closed — with each one's base, head, draft state and required-check verdict, recording a "
                       "merge into the root as a landing");
    // The repository is the positional and the change requests are options, since one call reads
    // several of them; the root decides which merges count as landings.
    c.arg(Arg::positional_arg("repo", "REPO")
              .is_required()
              .with_help("The repository: its identity, or a registered checkout's path"));
    c.arg(Arg::option("root", "R").is_required().with_help("The root base: a change request merged into it is a landing"));
    // The id is `changes`, which read_change passes to r.texts; the singular third argument is not
    // the id. `parents` in declare_stack_base follows the same pattern. Required and repeatable
    // together ask for one entry or more.
    c.arg(Arg::option("changes", "URL", "change")
              .is_required()
              .is_repeatable()
              .with_help("A change request to read, by URL; repeat for each. With `--review`, `<URL>=<MARKER>` reads "
                         "its review feedback since that marker"));
    // Also affects how the change values are understood: with this flag an entry may carry
    // `=<MARKER>` after the URL. The texts are handed on whole in both cases, so the consumer has
    // to split them.
    c.arg(Arg::flag("review").with_help(
        "Read each change request's review feedback with its standing, in the same query"));
    c.arg(json_flag("Report the read as JSON"));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("retarget", "Move a change request onto another base, writing its description with it");
    // Meant for a URL only, while `comments` and `reply` accept a session token under the same id.
    // No reader is attached, so the text is stored as typed.
    c.arg(Arg::positional_arg("change", "URL").is_required().with_help("The change request, by URL"));
    c.arg(Arg::option("base", "B").is_required().with_help("The base it should target"));
    c.arg(Arg::option("body_file", "PATH").path().with_help("A file holding the description to write in the same request"));
    c.arg(Arg::flag("remove_restored_base")
              .with_help("Delete the previous base branch after the move — only a base `change reopen` restored on "
                         "this change request"));
    c.arg(Arg::option("repo", "R").with_help(
        "The repository: its identity, or a registered checkout's path. Omitted, the one the URL names"));
    c.arg(json_flag("Report what the move did as JSON"));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("reopen", "Restore a closed change request's deleted base and reopen it as the draft it was");
    c.arg(Arg::positional_arg("change", "URL").is_required().with_help("The change request, by URL"));
    // The base branch has been deleted by then, so the commit to restore it at has to come from
    // the caller.
    c.arg(Arg::option("restore_base_at", "SHA").is_required().with_help("The commit its deleted base branch is restored at"));
    c.arg(Arg::option("repo", "R").with_help(
        "The repository: its identity, or a registered checkout's path. Omitted, the one the URL names"));
    c.arg(json_flag("Report what the reopen did as JSON"));
    g.subcommand(std::move(c));
  }
  return g;
}

// One branch per subcommand of declare_change, with reopen as the untested last case. The branches
// return different record types, which convert to the matching alternative of ChangeCommand; show
// and ready have equal fields but separate types, so the choice survives in the variant.
ChangeCommand read_change(const std::string& word, MatchReader& r) {
  if (word == "show") {
    ChangeShowArgs a;
    a.token = r.required_text("token");
    a.json = r.flag("json");
    return a;
  }
  if (word == "describe") {
    ChangeDescribeArgs a;
    a.token = r.required_text("token");
    a.body = r.optional_text("body");
    a.body_file = r.optional_path("body_file");
    a.title = r.optional_text("title");
    a.json = r.flag("json");
    // In this group only describe and reply declare the term scope, so only those two read it.
    a.term_scope = read_term_scope(r);
    return a;
  }
  if (word == "ready") {
    ChangeReadyArgs a;
    a.token = r.required_text("token");
    a.json = r.flag("json");
    return a;
  }
  if (word == "comments") {
    ChangeCommentsArgs a;
    a.change = r.required_text("change");
    a.since = r.optional_text("since");
    a.json = r.flag("json");
    return a;
  }
  if (word == "reply") {
    ChangeReplyArgs a;
    a.change = r.required_text("change");
    a.comment = r.required_text("comment");
    a.key = r.required_text("key");
    a.body = r.optional_text("body");
    a.body_file = r.optional_path("body_file");
    a.label = r.optional_text("label");
    a.verified_absent = r.flag("verified_absent");
    a.json = r.flag("json");
    a.term_scope = read_term_scope(r);
    return a;
  }
  if (word == "standings") {
    ChangeStandingsArgs a;
    a.repo = r.required_text("repo");
    a.root = r.required_text("root");
    a.changes = r.texts("changes");
    a.review = r.flag("review");
    a.json = r.flag("json");
    return a;
  }
  if (word == "retarget") {
    ChangeRetargetArgs a;
    a.change = r.required_text("change");
    a.base = r.required_text("base");
    a.body_file = r.optional_path("body_file");
    a.remove_restored_base = r.flag("remove_restored_base");
    a.repo = r.optional_text("repo");
    a.json = r.flag("json");
    return a;
  }
  ChangeReopenArgs a;
  a.change = r.required_text("change");
  a.restore_base_at = r.required_text("restore_base_at");
  a.repo = r.optional_text("repo");
  a.json = r.flag("json");
  return a;
}

// ---- preserve, stack-base, recover, recoverable, status, import, integrate, sync, sweep, events ----

CommandDef declare_preserve() {
  CommandDef c = sub("preserve", "Put an unpublished branch on its identity's origin, without publishing it");
  c.arg(Arg::positional_arg("branch", "BRANCH")
            .is_required()
            .with_help("The unpublished branch to put on its identity's origin under its own name"));
  c.arg(Arg::option("repo", "REPO")
            .is_required()
            .with_help("The repository the branch belongs to: an identity key, a registered alias, an origin URL, or "
                       "a path — read exactly as `publish-branch --repo` reads one"));
  declare_term_scope(c);
  return c;
}

CommandDef declare_stack_base() {
  CommandDef c = sub("stack-base",
                     "Assemble or advance a stack base: a branch cut from a root carrying a merge of several parent "
                     "branches, pushed with no change request");
  c.arg(Arg::positional_arg("repo", "REPO")
            .is_required()
            .with_help("The repository: an identity key, a registered alias, an origin URL, or a path"));
  c.arg(Arg::option("branch", "B").is_required().with_help("The stack base branch to assemble, under its full name"));
  c.arg(Arg::option("root", "R").is_required().with_help("The root the branch is cut from and kept level with, e.g. `main`"));
  // Only presence is enforced: the `at least twice` of the help is not declared, so a single
  // parent can reach StackBaseArgs.
  c.arg(Arg::option("parents", "P", "parent")
            .is_required()
            .is_repeatable()
            .with_help("A parent branch to merge; repeatable, at least twice, merged in the order given"));
  c.arg(Arg::option("label", "KEY=VALUE")
            .is_repeatable()
            .with_help("A label to stamp on the session the assembly is made in, as KEY=VALUE; repeatable, one value "
                       "per key, exactly as `session open --label` takes one"));
  c.arg(json_flag("Answer with the stack base as one JSON object"));
  return c;
}

CommandDef declare_recover() {
  // Takes the arguments of publish-branch except --policy, so RecoverArgs has no policy field and
  // the command line offers no override for a recovered branch.
  CommandDef c = sub("recover", "Verify and publish a preserved branch that was left behind");
  c.arg(Arg::positional_arg("branch", "BRANCH").is_required().with_help("The preserved branch to verify and publish"));
  c.arg(Arg::option("repo", "PATH").path().is_required().with_help("The checkout the branch can be reached from"));
  c.arg(Arg::option("title", "T").with_help(
      "The published change's title, which replaces the subject synthesized from the branch"));
  c.arg(Arg::option("body", "TEXT").with_help(kBodyHelp));
  c.arg(Arg::option("body_file", "PATH").path().with_help(kBodyFileHelp));
  declare_term_scope(c);
  return c;
}

CommandDef declare_recoverable() {
  CommandDef c = sub("recoverable", "List preserved work that has not been published");
  // The default is what lets read_cli use required_index when the option is left out. Its text has
  // to be one of the words in recoverable_detail_values().
  c.arg(Arg::option("detail", "DETAIL")
            .one_of(recoverable_detail_values())
            .defaults_to("full")
            .with_help("Detail to compute; decision retains every classification and recovery command"));
  c.arg(Arg::option("repo", "PATH")
            .path()
            .with_help("Answer for the one identity this names, wherever it is run: a registered alias, a registered "
                       "checkout's path, an identity key, or an origin — read exactly as `publish-branch --repo` "
                       "reads it"));
  c.arg(Arg::flag("all").with_help(
      "List every preserved branch, including the ones whose work reached their base and the ones nothing here can "
      "decide about"));
  c.arg(Arg::option("label", "KEY=VALUE")
            .is_repeatable()
            .with_help("Only the branches of sessions whose labels carry this KEY=VALUE; repeatable, and every pair "
                       "given must match. Combines with `--repo` and `--session`"));
  c.arg(Arg::option("session", "TOKEN")
            .is_repeatable()
            .with_help("Only the branches this session holds or held; repeatable. A token no session record on this "
                       "host names is refused by name"));
  c.arg(json_flag("Report as JSON rather than as a human table"));
  return c;
}

CommandDef declare_status() {
  CommandDef c = sub("status", "Report everything korvel knows about one piece of work");
  // One positional takes four kinds of text, and nothing here tells them apart. The order in the
  // help settles ambiguous input: a branch spelled like a session token is reported as the token.
  c.arg(Arg::positional_arg("reference", "REFERENCE")
            .is_required()
            .with_help("The work to report on: a change request's URL, a session token, a branch name, or a commit — "
                       "read in that order"));
  c.arg(json_flag("Report as JSON rather than as a human table"));
  return c;
}

CommandDef declare_import() {
  CommandDef c = sub("import", "Make a branch reachable from an identity's registered checkouts");
  c.arg(Arg::positional_arg("branch", "BRANCH").is_required().with_help("The branch to make reachable"));
  c.arg(Arg::option("repo", "PATH").path().is_required().with_help("The checkout whose identity the branch is imported into"));
  c.arg(Arg::option("from", "SOURCE")
            .with_help("Where to read it from: the path of a checkout or a run clone, or a remote ref. Omitted, "
                       "everywhere this identity keeps work is searched"));
  c.arg(Arg::option("as", "NAME").with_help("An alternate local name to import it under, for when the original is spent"));
  return c;
}

CommandDef declare_integrate() {
  CommandDef c = sub("integrate", "Merge finished branches into their base, in order");
  // The order typed is the merge order, so read_cli passes the list on without sorting it or
  // dropping repeats.
  c.arg(Arg::positional_arg("branches", "BRANCHES")
            .is_required()
            .is_repeatable()
            .with_help("The branches to merge, in the order they should land"));
  c.arg(Arg::flag("push").with_help("Push the base once every branch has landed"));
  declare_term_scope(c);
  return c;
}

CommandDef declare_sync() {
  CommandDef c = sub("sync", "Fast-forward a publication checkout to its origin");
  // Not required, so SyncArgs::branch stays empty when omitted; the registered base is not filled
  // in here.
  c.arg(Arg::positional_arg("branch", "BRANCH").with_help("The branch to fast-forward. Omitted, the registered base is used"));
  return c;
}

CommandDef declare_sweep() {
  CommandDef c = sub("sweep", "Reclaim the publication workspaces this host has finished with");
  c.arg(Arg::flag("dry_run").with_help("Report what would be reclaimed and remove nothing"));
  // The default lets read_cli use required_read<cli::MinAge>. It is given as text in hours, the
  // way a user would type it.
  c.arg(Arg::option("min_age_hours", "HOURS")
            .read_with(min_age_reader())
            .defaults_to("24")
            .with_help("Leave anything written inside this many hours alone"));
  // The default is looked up in the table instead of being typed again, so renaming the `text` row
  // in report_format_values() keeps default and choices in step.
  c.arg(Arg::option("format", "FORMAT")
            .one_of(report_format_values())
            .defaults_to(default_format_text())
            .with_help("How to write the report: prose, or one JSON object a consumer reads by field name"));
  return c;
}

CommandDef declare_events() {
  CommandDef c = sub("events", "Read a session's event stream");
  c.arg(Arg::positional_arg("token", "TOKEN").is_required().with_help("The token of the session whose stream to read"));
  c.arg(Arg::flag("follow").with_help("Keep reading as the session writes"));
  // The first character decides: a value opening with `{` is an inline spec, while `spec.json` is
  // a path. The text is stored unread, so reading the command line neither opens the file nor
  // validates the spec.
  c.arg(Arg::option("filter", "SPEC")
            .with_help("Report only the events a filter spec admits: the "
                       "spec inline as JSON when it opens with `{`, otherwise the path of a file holding one"));
  return c;
}

// ---- groups of the second half ----

CommandDef declare_artifact() {
  // A group with a single subcommand, which is why read_cli reads it without looking at the word.
  // A second subcommand needs a test there.
  CommandDef g = group("artifact", "Work with stored artifacts");
  CommandDef c = sub("cat", "Write a stored artifact to stdout");
  c.arg(Arg::positional_arg("id", "ID").is_required().with_help("The artifact id an event referenced"));
  g.subcommand(std::move(c));
  return g;
}

CommandDef declare_rules() {
  CommandDef g = group("rules", "Work with the rules file");
  CommandDef check = sub("check", "Report which rule a repository matches, and the policy that follows");
  check.arg(Arg::positional_arg("repo", "REPO").is_required().with_help(kRepoHelp));
  g.subcommand(std::move(check));
  CommandDef apply = sub("apply",
                         "Compose a base rules file and its overlays, validate the result, and install it where the "
                         "registry looks for rules");
  // Both file options are declared as paths, one required and the other repeatable, so read_cli
  // takes them with required_path and paths.
  apply.arg(Arg::option("base", "FILE")
                .path()
                .is_required()
                .with_help("The base rules file: the tracked policy every overlay is laid over"));
  apply.arg(Arg::option("overlay", "FILE")
                .path()
                .is_repeatable()
                .with_help("An overlay, laid over the base in the order given — repeatable. A later overlay's rule for "
                           "the same match, and its default's fields, win"));
  apply.arg(Arg::flag("dry_run").with_help("Report what would be installed, and install nothing"));
  g.subcommand(std::move(apply));
  return g;
}

CommandDef declare_release() {
  CommandDef g = group("release", "Ask about the releases that follow a landed change");
  // The two constants keep texts used by several subcommands below identical; declare_pool has a
  // kTable of its own that must be edited separately.
  constexpr const char* kTable = "Report as JSON rather than as a human table";
  constexpr const char* kTargetHelp = "Which target to ask about. Omitted, the repository's `default_target` is used";
  // Arranged like adopt and close in declare_session: the two commands differ in word and
  // description only, while read_release still gives each its own record type.
  for (auto [word, about] :
       {std::pair{"targets", "Report which release targets a repository has, and what it adopts"},
        std::pair{"discover", "Report every target a repository has and what each has released right now"}}) {
    CommandDef c = sub(word, about);
    c.arg(Arg::positional_arg("repo", "REPO").is_required().with_help(kRepoHelp));
    c.arg(json_flag(kTable));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("latest", "Report what version of a target is released right now");
    c.arg(Arg::positional_arg("repo", "REPO").is_required().with_help(kRepoHelp));
    // target_reader refuses a malformed name. When the option is left out the field stays empty,
    // and the repository's `default_target` is not looked up here.
    c.arg(Arg::option("target", "NAME").read_with(target_reader()).with_help(kTargetHelp));
    c.arg(json_flag(kTable));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("status", "Report whether the release carrying a landed change is out yet");
    c.arg(Arg::positional_arg("reference", "REFERENCE")
              .is_required()
              .with_help("The work to report on: a change request's URL, a session token, a branch name, or a commit "
                         "— the same four spellings `korvel status` takes"));
    c.arg(Arg::option("target", "NAME").read_with(target_reader()).with_help(kTargetHelp));
    c.arg(json_flag(kTable));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("acknowledge", "Record that somebody performed a human-step release");
    c.arg(Arg::positional_arg("reference", "REFERENCE")
              .is_required()
              .with_help("The landed work the release carries, in the same four spellings `korvel status` takes"));
    // Within this group only acknowledge requires the target, hence required_text in read_release
    // where latest and status use optional_text.
    c.arg(Arg::option("target", "NAME")
              .read_with(target_reader())
              .is_required()
              .with_help("The target that was released. Required: this operation records a fact somebody performed, "
                         "and which artifact they released is not a thing to infer"));
    // Unlike the target, the version has no reader, so it is stored as typed.
    c.arg(Arg::option("version", "VERSION").is_required().with_help("The version that was released"));
    c.arg(Arg::flag("supersede").with_help(
        "Replace a different version already recorded for this landing, keeping the old one in the record's own "
        "history"));
    c.arg(json_flag(kTable));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("declaration", "Report what a repository's own `release-targets.toml` declares it publishes");
    c.arg(Arg::positional_arg("path", "PATH")
              .path()
              .is_required()
              .with_help("A repository's root, or the `release-targets.toml` in it")
              .with_long_help("A repository's root, or the `release-targets.toml` in it.\n\nA path rather than the "
                              "identity spelling every other verb takes: this reads a file a *checkout* carries, and "
                              "a repository this host has never registered is exactly the case a consumer asks "
                              "about."));
    // json_flag hands back the Arg itself, so a longer help text can be chained on for this one
    // command.
    c.arg(json_flag(kTable).with_long_help(
        "Report as JSON rather than as a human table.\n\nThese are the only two renderings. Writing a declaration "
        "back as TOML is the library call `render_release_declaration`, not a verb: korvel does not keep a "
        "producer's comments, and a verb that wrote over a repository's own `release-targets.toml` would delete the "
        "reasoning those comments hold, the most valuable thing in it. A caller producing a declaration has no "
        "comments to lose and reaches that call through the library."));
    g.subcommand(std::move(c));
  }
  return g;
}

// declaration is the untested last case. The word `status` also exists as a top-level command and
// under pool, so a word has meaning only within the group whose reader receives it.
ReleaseCommand read_release(const std::string& word, MatchReader& r) {
  if (word == "targets") {
    ReleaseTargetsArgs a;
    a.repo = r.required_text("repo");
    a.json = r.flag("json");
    return a;
  }
  if (word == "discover") {
    ReleaseDiscoverArgs a;
    a.repo = r.required_text("repo");
    a.json = r.flag("json");
    return a;
  }
  if (word == "latest") {
    ReleaseLatestArgs a;
    a.repo = r.required_text("repo");
    a.target = r.optional_text("target");
    a.json = r.flag("json");
    return a;
  }
  if (word == "status") {
    ReleaseStatusArgs a;
    a.reference = r.required_text("reference");
    a.target = r.optional_text("target");
    a.json = r.flag("json");
    return a;
  }
  if (word == "acknowledge") {
    ReleaseAcknowledgeArgs a;
    a.reference = r.required_text("reference");
    a.target = r.required_text("target");
    a.version = r.required_text("version");
    a.supersede = r.flag("supersede");
    a.json = r.flag("json");
    return a;
  }
  ReleaseDeclarationArgs a;
  a.path = r.required_path("path");
  a.json = r.flag("json");
  return a;
}

// ---- pool ----

CommandDef declare_pool() {
  CommandDef g = group("pool", "Report, prune or maintain a repository's pool of warm worktree slots");
  constexpr const char* kTable = "Report as JSON rather than as a human table";
  {
    CommandDef c = sub("status", "Report a repository's capacity and every slot of its pool");
    c.arg(Arg::positional_arg("repo", "REPO").is_required().with_help(kRepoHelp));
    c.arg(json_flag(kTable));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("declaration", "Read a checkout’s repository maintenance declaration");
    // Takes a path where the other pool subcommands take a REPO, so PoolDeclaration has a Path and
    // read_pool uses required_path.
    c.arg(Arg::positional_arg("path", "PATH")
              .path()
              .is_required()
              .with_help("A repository root or its korvel.toml file; registration is not needed"));
    c.arg(json_flag("Print command and timeout as JSON, or null when undeclared"));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("prune", "Remove every idle slot whose clone retains no branch, and say why the rest were kept");
    c.arg(Arg::positional_arg("repo", "REPO").is_required().with_help(kRepoHelp));
    c.arg(json_flag(kTable));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("maintain",
                       "Run the resolved maintain command in each idle slot, one slot at a time, and record the attempt "
                       "on the slot");
    c.arg(Arg::positional_arg("repo", "REPO")
              .with_help("An identity key, a registered alias, an origin URL, or a path. Omitted, every registered "
                         "identity"));
    // With `7d`, a slot maintained 3 days ago is skipped and one maintained 8 days ago is due. A
    // slot with no maintenance recorded is due whatever the span.
    c.arg(Arg::option("older_than", "SPAN")
              .read_with(span_reader())
              .with_help("Skip a slot maintained within this span (`7d`, `36h`, `90m`, `600s`). Omitted, every idle "
                         "slot is due; a slot never maintained is always due"));
    c.arg(json_flag("Report as JSON rather than as a human report"));
    g.subcommand(std::move(c));
  }
  return g;
}

// Same rule as in read_session: add new words above the last case, which stands for maintain.
// There the repo is read with optional_text, since declare_pool does not require it.
PoolCommand read_pool(const std::string& word, MatchReader& r) {
  if (word == "status") {
    PoolStatusArgs a;
    a.repo = r.required_text("repo");
    a.json = r.flag("json");
    return a;
  }
  if (word == "declaration") {
    PoolDeclaration a;
    a.path = r.required_path("path");
    a.json = r.flag("json");
    return a;
  }
  if (word == "prune") {
    PoolPruneArgs a;
    a.repo = r.required_text("repo");
    a.json = r.flag("json");
    return a;
  }
  PoolMaintainArgs a;
  a.repo = r.optional_text("repo");
  a.older_than = r.optional_read<Span>("older_than");
  a.json = r.flag("json");
  return a;
}

// ---- retirement ----

void declare_retire_args(CommandDef& c) {
  // Shared by retire and reclaim, so both accept the same ids and read_retire can fill a
  // RetireArgs for either. An argument added here needs its field in RetireArgs and its read in
  // read_retire.
  c.arg(Arg::positional_arg("branch", "BRANCH").is_required().with_help("The branch to retire"));
  c.arg(Arg::option("repo", "REPO")
            .with_help("The repository it belongs to: an identity key, a registered alias, an origin URL, or a path. "
                       "Omitted, the one identity anything on this host holds it in"));
  c.arg(Arg::flag("dry_run").with_help("Report what would be retired, and change nothing"));
  c.arg(json_flag("Report as JSON rather than as prose"));
}

RetireArgs read_retire(MatchReader& r) {
  RetireArgs a;
  a.branch = r.required_text("branch");
  a.repo = r.optional_text("repo");
  a.dry_run = r.flag("dry_run");
  a.json = r.flag("json");
  return a;
}

CommandDef declare_retire() {
  // Offers no way to discard work: a branch that still differs from its base is a matter for
  // reclaim.
  CommandDef c = sub("retire", "Delete a branch everywhere this host holds it, where it provably holds no work beyond its base");
  declare_retire_args(c);
  return c;
}

CommandDef declare_reclaim() {
  // The short text is repeated as the opening of the long one, so an edit to either has to be made
  // in both.
  CommandDef c = sub("reclaim",
                     "Delete a branch a retry superseded and landed, discarding what it still differs from the base in",
                     "Delete a branch a retry superseded and landed, discarding what it still differs from the base "
                     "in.\n\nWith `--discard`, also a branch kept on purpose whose work nothing will land.");
  declare_retire_args(c);
  // Widens reclaim by one case: a branch whose commits neither landed nor were superseded. It is
  // declared here and not in declare_retire_args, so retire does not offer it.
  c.arg(Arg::flag("discard").with_help(
      "Also delete a branch kept only because it holds commits nothing landed and no retry superseded, discarding "
      "that work. Every other reason to keep a branch still refuses it"));
  return c;
}

CommandDef declare_retire_finished() {
  CommandDef c = sub("retire-finished", "Retire every branch in scope that provably holds no work beyond its base");
  // There is no branch argument; --repo and --exclude set the scope, and with neither given it
  // covers every registered identity.
  c.arg(Arg::option("repo", "REPO").with_help("The repository to examine. Omitted, every registered identity"));
  c.arg(Arg::option("exclude", "BRANCH").is_repeatable().with_help("A branch to leave alone, whatever it is; repeatable"));
  c.arg(Arg::flag("dry_run").with_help("Report what would be retired, and change nothing"));
  c.arg(json_flag("Report as JSON rather than as prose"));
  return c;
}

CommandDef declare_supersede() {
  CommandDef c = sub("supersede", "Record that a branch was superseded by a retry that landed");
  c.arg(Arg::positional_arg("branch", "BRANCH").is_required().with_help("The branch that was superseded"));
  c.arg(Arg::option("repo", "REPO")
            .is_required()
            .with_help("The repository it belongs to: an identity key, a registered alias, an origin URL, or a path"));
  c.arg(Arg::option("by", "BRANCH").is_required().with_help("The branch that superseded it"));
  // Two forms share one text, a full commit id or a URL. No reader is attached, so even an
  // abbreviated id is stored as typed.
  c.arg(Arg::option("landing", "SHA-OR-URL")
            .is_required()
            .with_help("Where that branch landed: a full commit id, or a change request's URL"));
  c.arg(Arg::option("label", "KEY=VALUE")
            .is_repeatable()
            .with_help("A label to record with it, as KEY=VALUE; repeatable, one value per key"));
  return c;
}

// ---- boundary, export ----

CommandDef declare_boundary() {
  CommandDef g = group("boundary",
                       "Ask the public boundary: a repository's visibility, or whether output may be written to a "
                       "destination");
  {
    CommandDef c = sub("inspect",
                       "Read `{\"repository\": ...}` and answer `{\"visibility\": ...}`, refreshed from the host unless "
                       "a rule overrides it");
    // Declared with path() although `-` is allowed, so BoundaryInspectArgs::input may be the path
    // `-`. Code that opens it has to look for that value first.
    c.arg(Arg::option("input", "PATH|-")
              .path()
              .is_required()
              .with_help("Where the request is read from: `-` for standard input, or a file"));
    // Accepted although the answer is JSON with or without it; `check` declares no such flag, as
    // its verdict is an exit status.
    c.arg(json_flag("Answer as JSON, which is the only answer it gives"));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("check",
                       "Read a boundary input and answer its verdict: exit 0 to pass, 1 to refuse, and any other "
                       "non-zero status when the check is unavailable");
    // Required, so read_boundary can use required_index; the Unknown that BoundaryCheckArgs starts
    // with is replaced by the choice made here.
    c.arg(Arg::option("destination", "VISIBILITY")
              .one_of(visibility_values())
              .is_required()
              .with_help("Where the output is going. A `destination` the input names must agree"));
    c.arg(Arg::option("input", "PATH|-")
              .path()
              .is_required()
              .with_help("Where the input is read from: `-` for standard input, or a file"));
    g.subcommand(std::move(c));
  }
  {
    CommandDef c = sub("schema", "Print the versioned JSON schemas `inspect` and `check` exchange");
    c.arg(json_flag("Print the schemas as JSON, which is the only form they take"));
    g.subcommand(std::move(c));
  }
  return g;
}

BoundaryCommand read_boundary(const std::string& word, MatchReader& r) {
  if (word == "inspect") {
    BoundaryInspectArgs a;
    a.input = r.required_path("input");
    a.json = r.flag("json");
    return a;
  }
  if (word == "check") {
    BoundaryCheckArgs a;
    // The cast relies on the row order of visibility_values(): `private` is row 1 and
    // Visibility::Private is 1.
    a.destination = static_cast<Visibility>(r.required_index("destination"));
    a.input = r.required_path("input");
    return a;
  }
  BoundarySchemaArgs a;
  a.json = r.flag("json");
  return a;
}

CommandDef declare_export() {
  CommandDef c = sub("export",
                     "Copy one directory of a private branch, as one new neutral commit, onto a local branch of a "
                     "public repository. Nothing is pushed");
  c.arg(Arg::option("from", "IDENTITY")
            .is_required()
            .with_help("The private repository the work is in: an identity key, alias, origin or path"));
  c.arg(Arg::option("branch", "REF").is_required().with_help("The branch holding the work, compared with its recorded base"));
  c.arg(Arg::option("directory", "RELATIVE-DIR")
            .is_required()
            .with_help("The one directory of that branch the work is confined to, relative to its root"));
  c.arg(Arg::option("to", "IDENTITY").is_required().with_help("The public repository to export into"));
  c.arg(Arg::option("target_directory", "RELATIVE-DIR")
            .is_required()
            .with_help("Where the directory's contents go in the public repository, relative to its root"));
  // Not the branch that holds the work, which is --branch: this names the new one cut in the
  // public checkout.
  c.arg(Arg::option("branch_name", "NEUTRAL-LOCAL-REF")
            .is_required()
            .with_help("The local branch cut in the public repository's checkout to hold the export"));
  c.arg(json_flag("Answer as JSON"));
  declare_term_scope(c);
  return c;
}

// Reads a group's chosen subcommand with the group's reader.
template <class V, class F>
std::variant<V, CliError> read_group(const Matches& m, F&& reader) {
  // Covers a group named without a subcommand; the dereference of m.sub below needs one to be
  // present.
  if (!m.sub) return missing_subcommand_error(m.path);
  const auto& [word, subm] = *m.sub;
  // Keeps words the group does not define away from the reader. The readers depend on this,
  // because their last case accepts whatever word is left.
  if (!m.def->find_subcommand(word)) return invalid_subcommand_error(m.path, word);
  MatchReader r(*subm);
  // Failure is asked about only after the reader has returned: it runs on with whatever the
  // MatchReader gave it, and the record is dropped if failed() is true. Readers must therefore
  // only store the values they read and not act on them.
  V v = reader(word, r);
  if (r.failed()) return r.take_error();
  return v;
}

// Counterpart of read_group for a command without subcommands: there is no word to check, so the
// reader gets only the MatchReader and its record goes straight into a Command. The caller has to
// spell out T, since it appears in no parameter and cannot be deduced.
template <class T, class F>
std::variant<Command, CliError> read_record(const Matches& m, F&& reader) {
  MatchReader r(m);
  T v = reader(r);
  if (r.failed()) return r.take_error();
  return Command(std::move(v));
}

// Changes the success type from a group's variant to Command, keeping that variant whole as one
// alternative: `pool prune` ends as a PoolCommand holding PoolPruneArgs, not as a bare
// PoolPruneArgs. An error passes through as it is.
template <class V>
std::variant<Command, CliError> lift(std::variant<V, CliError> v) {
  // *e is a reference into v, so a plain return would copy the error; std::move lets it be moved
  // out.
  if (auto* e = std::get_if<CliError>(&v)) return std::move(*e);
  return Command(std::get<V>(std::move(v)));
}

}  // namespace

// The row number is the value: rows must follow the enumerators of Policy, and a new policy goes
// in at the same place in both. The table is built on first use and lives until the program ends,
// so the returned reference stays valid.
const std::vector<PossibleValue>& policy_values() {
  static const std::vector<PossibleValue> v{
      {"local-direct", "Merged in a local checkout and pushed; no change request is opened"},
      {"change-open",
       "A change request is opened and left open — as a draft while its checks run, then ready, or kept a draft for "
       "its user's review where approvals are required"},
      {"change-auto", "A change request is opened and set to merge itself once its checks pass"},
      {"change-direct", "A change request is opened and merged immediately"},
  };
  return v;
}

// Row 0 stands for RecoverableDetail::Full and row 1 for Decision. declare_recoverable repeats the
// word `full` as its default, so renaming row 0 means changing it there too.
const std::vector<PossibleValue>& recoverable_detail_values() {
  static const std::vector<PossibleValue> v{
      {"full", "The complete recovery report"},
      {"decision",
       "Omit costly presentation: stopped text, change metadata and line statistics. Identity, branch/base, "
       "checkout/tip, landing evidence, holds, retirement, session, labels and recovery command remain identical to "
       "`Full`"},
  };
  return v;
}

// The row order is tied to ReportFormat twice: read_cli casts the index, and default_format_text
// looks up the row for Text.
const std::vector<PossibleValue>& report_format_values() {
  static const std::vector<PossibleValue> v{
      {"text", "The human report: what it did, then what it kept and why"},
      {"json", "One JSON object carrying the same report"},
  };
  return v;
}

// The rows follow Visibility, which read_boundary casts to. A row inserted ahead of `private`
// without a matching enumerator would turn `private` into Unknown.
const std::vector<PossibleValue>& visibility_values() {
  static const std::vector<PossibleValue> v{
      {"public", "Anybody can read it"},
      {"private", "It is private"},
      {"unknown", "Nobody has said; treated as private"},
  };
  return v;
}

// Takes the word from row 0, which is `text`, and keeps it in a static, so the returned reference
// does not dangle.
const std::string& default_format_text() {
  // Function-local statics are initialised once, safely across threads.
  static const std::string text = report_format_values()[static_cast<std::size_t>(ReportFormat::Text)].word;
  return text;
}

// Registers the 27 top-level commands in the order in which Command lists them. A new command
// needs four edits: a declaration, a line here, an alternative in Command and a branch in
// read_cli.
CommandDef build_root() {
  CommandDef root("korvel");
  root.about =
      "Version control and remote-host abstraction for agent workflows: host-neutral change requests, sessions, and "
      "a rules system.";
  root.version = kVersion;
  // The same two settings that group() makes, repeated because the root is built directly from
  // CommandDef and not through that helper.
  root.subcommand_required = true;
  root.help_when_empty = true;
  root.subcommand(declare_register());
  root.subcommand(declare_repos());
  root.subcommand(declare_resolve());
  root.subcommand(declare_session());
  root.subcommand(declare_publish());
  root.subcommand(declare_publish_branch());
  root.subcommand(declare_change());
  root.subcommand(declare_preserve());
  root.subcommand(declare_stack_base());
  root.subcommand(declare_recover());
  root.subcommand(declare_recoverable());
  root.subcommand(declare_status());
  root.subcommand(declare_import());
  root.subcommand(declare_integrate());
  root.subcommand(declare_sync());
  root.subcommand(declare_sweep());
  root.subcommand(declare_events());
  root.subcommand(declare_artifact());
  root.subcommand(declare_rules());
  root.subcommand(declare_release());
  root.subcommand(declare_pool());
  root.subcommand(declare_retire());
  root.subcommand(declare_reclaim());
  root.subcommand(declare_retire_finished());
  root.subcommand(declare_supersede());
  root.subcommand(declare_boundary());
  root.subcommand(declare_export());
  return root;
}

// Goes from the root match to one record. The chain below tests the words the declarations use,
// with hyphens where a command has them, as in `stack-base`, while the argument ids inside are
// written with underscores, as in `body_file`.
std::variant<Cli, CliError> read_cli(const Matches& root) {
  if (!root.sub) return missing_subcommand_error(root.path);
  const std::string& word = root.sub->first;
  const Matches& m = *root.sub->second;
  // Starts as the error for an unknown word, so a command that was registered but has no branch
  // below ends as an invalid-subcommand error and not as a blank record.
  std::variant<Command, CliError> out = invalid_subcommand_error(root.path, word);
  if (word == "register") {
    out = read_record<RegisterArgs>(m, [](MatchReader& r) {
      // The members are filled by position, so the order follows RegisterArgs: path, then origin.
      // optional_read names url::Url, the type url_reader stored.
      return RegisterArgs{r.required_path("path"), r.optional_read<url::Url>("origin")};
    });
  } else if (word == "repos") {
    out = read_record<ReposArgs>(m, [](MatchReader& r) { return ReposArgs{r.flag("audit_gates")}; });
  } else if (word == "resolve") {
    out = read_record<ResolveArgs>(m, [](MatchReader& r) { return ResolveArgs{r.required_text("repo")}; });
  } else if (word == "session") {
    // Groups take two steps: read_group yields a SessionCommand or an error, and lift makes a
    // Command of it.
    out = lift(read_group<SessionCommand>(m, read_session));
  } else if (word == "publish") {
    out = read_record<PublishArgs>(m, read_publish);
  } else if (word == "publish-branch") {
    out = read_record<PublishBranchArgs>(m, read_publish_branch);
  } else if (word == "change") {
    out = lift(read_group<ChangeCommand>(m, read_change));
  } else if (word == "preserve") {
    out = read_record<PreserveArgs>(m, [](MatchReader& r) {
      PreserveArgs a;
      a.branch = r.required_text("branch");
      a.repo = r.required_text("repo");
      a.term_scope = read_term_scope(r);
      return a;
    });
  } else if (word == "stack-base") {
    out = read_record<StackBaseArgs>(m, [](MatchReader& r) {
      StackBaseArgs a;
      a.repo = r.required_text("repo");
      a.branch = r.required_text("branch");
      a.root = r.required_text("root");
      a.parents = r.texts("parents");
      a.label = r.texts("label");
      a.json = r.flag("json");
      return a;
    });
  } else if (word == "recover") {
    out = read_record<RecoverArgs>(m, [](MatchReader& r) {
      RecoverArgs a;
      a.branch = r.required_text("branch");
      a.repo = r.required_path("repo");
      a.title = r.optional_text("title");
      a.body = r.optional_text("body");
      a.body_file = r.optional_path("body_file");
      a.term_scope = read_term_scope(r);
      return a;
    });
  } else if (word == "recoverable") {
    out = read_record<RecoverableArgs>(m, [](MatchReader& r) {
      RecoverableArgs a;
      // Cast directly, without enum_at: the option has a default, so an index is expected even
      // when the user leaves it out, unlike --policy.
      a.detail = static_cast<RecoverableDetail>(r.required_index("detail"));
      a.repo = r.optional_path("repo");
      a.all = r.flag("all");
      a.label = r.texts("label");
      a.session = r.texts("session");
      a.json = r.flag("json");
      return a;
    });
  } else if (word == "status") {
    out = read_record<StatusArgs>(m, [](MatchReader& r) {
      StatusArgs a;
      a.reference = r.required_text("reference");
      a.json = r.flag("json");
      return a;
    });
  } else if (word == "import") {
    out = read_record<ImportArgs>(m, [](MatchReader& r) {
      ImportArgs a;
      a.branch = r.required_text("branch");
      a.repo = r.required_path("repo");
      a.from = r.optional_text("from");
      a.as = r.optional_text("as");
      return a;
    });
  } else if (word == "integrate") {
    out = read_record<IntegrateArgs>(m, [](MatchReader& r) {
      IntegrateArgs a;
      a.branches = r.texts("branches");
      a.push = r.flag("push");
      a.term_scope = read_term_scope(r);
      return a;
    });
  } else if (word == "sync") {
    out = read_record<SyncArgs>(m, [](MatchReader& r) { return SyncArgs{r.optional_text("branch")}; });
  } else if (word == "sweep") {
    out = read_record<SweepArgs>(m, [](MatchReader& r) {
      SweepArgs a;
      a.dry_run = r.flag("dry_run");
      a.min_age_hours = r.required_read<cli::MinAge>("min_age_hours");
      a.format = static_cast<ReportFormat>(r.required_index("format"));
      return a;
    });
  } else if (word == "events") {
    out = read_record<EventsArgs>(m, [](MatchReader& r) {
      EventsArgs a;
      a.token = r.required_text("token");
      a.follow = r.flag("follow");
      a.filter = r.optional_text("filter");
      return a;
    });
  } else if (word == "artifact") {
    out = lift(read_group<ArtifactCommand>(
        m, [](const std::string&, MatchReader& r) { return ArtifactCommand{ArtifactCatArgs{r.required_text("id")}}; }));
  } else if (word == "rules") {
    // The trailing return type is needed because the two paths return different record types,
    // which both convert to RulesCommand. A word other than check means apply.
    out = lift(read_group<RulesCommand>(m, [](const std::string& w, MatchReader& r) -> RulesCommand {
      if (w == "check") return RulesCheckArgs{r.required_text("repo")};
      RulesApplyArgs a;
      a.base = r.required_path("base");
      a.overlay = r.paths("overlay");
      a.dry_run = r.flag("dry_run");
      return a;
    }));
  } else if (word == "release") {
    out = lift(read_group<ReleaseCommand>(m, read_release));
  } else if (word == "pool") {
    out = lift(read_group<PoolCommand>(m, read_pool));
  } else if (word == "retire") {
    out = read_record<RetireArgs>(m, read_retire);
  } else if (word == "reclaim") {
    out = read_record<ReclaimArgs>(m, [](MatchReader& r) {
      ReclaimArgs a;
      // Reads the shared arguments through the same MatchReader, so a failure in there is seen by
      // the single check in read_record.
      a.retire = read_retire(r);
      a.discard = r.flag("discard");
      return a;
    });
  } else if (word == "retire-finished") {
    out = read_record<RetireFinishedArgs>(m, [](MatchReader& r) {
      RetireFinishedArgs a;
      a.repo = r.optional_text("repo");
      a.exclude = r.texts("exclude");
      a.dry_run = r.flag("dry_run");
      a.json = r.flag("json");
      return a;
    });
  } else if (word == "supersede") {
    out = read_record<SupersedeArgs>(m, [](MatchReader& r) {
      SupersedeArgs a;
      a.branch = r.required_text("branch");
      a.repo = r.required_text("repo");
      a.by = r.required_text("by");
      a.landing = r.required_text("landing");
      a.label = r.texts("label");
      return a;
    });
  } else if (word == "boundary") {
    out = lift(read_group<BoundaryCommand>(m, read_boundary));
  } else if (word == "export") {
    out = read_record<ExportArgs>(m, [](MatchReader& r) {
      ExportArgs a;
      a.from = r.required_text("from");
      a.branch = r.required_text("branch");
      a.directory = r.required_text("directory");
      a.to = r.required_text("to");
      a.target_directory = r.required_text("target_directory");
      a.branch_name = r.required_text("branch_name");
      a.json = r.flag("json");
      a.term_scope = read_term_scope(r);
      return a;
    });
  }
  // Both alternatives leave by move, since `out` is a local that nothing reads after this.
  if (auto* e = std::get_if<CliError>(&out)) return std::move(*e);
  return Cli{std::get<Command>(std::move(out))};
}

std::variant<Cli, CliError> parse_command_line(const std::vector<std::string>& args) {
  // The matches reach their definition through `def`, which read_group uses after parsing has
  // ended. The tree therefore sits in a named local that lives until read_cli has returned, and
  // not in a temporary passed to parse.
  CommandDef root = build_root();
  auto outcome = parse(root, args);
  if (auto* e = std::get_if<CliError>(&outcome)) return std::move(*e);
  return read_cli(std::get<Matches>(outcome));
}

}  // namespace korvel::cli
