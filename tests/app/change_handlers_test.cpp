// `change show`, `change ready` and `change describe` through the built program: a session whose
// branch has pull request 7 of "octo/demo" open on the gh double.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "session_host.hpp"
#include "support/full_disk.hpp"
#include "support/review_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;

// A session record naming one work tree for its clone, its worktree and its checkouts is stored
// before each test, with `topic` checked out there and `main` as its base. A test sets the host's
// pull request with pull(), or empties the list, then runs the built program with korvel() and
// compares exit code and output. What the run did is read back from two traces: writes() filters
// the calls logged by the gh double, and events() parses the session's stream. Both traces grow
// over the runs of one test, so a count covers them together unless gh.clear_calls() came between.
class ChangeCommands : public test_support::ReviewWorld {
 protected:
  void SetUp() override {
    ReviewWorld::SetUp();
    // korvel() hands no environment to the program it starts, so whatever the commands and their
    // git calls should see has to be in place before the first run.
    for (const auto& [k, v] : test_support::hermetic_git_env()) env.set(k, v);
    env.set("KORVEL_GIT_HOOK_TIMEOUT", std::nullopt);
    // The canonical path has no symbolic links left in it, so the record and the git calls below
    // name the work tree the same way.
    work = fs::canonical(repo.work);
    test_support::git(work, {"checkout", "-q", "-b", "topic"});
    workspace::Record record;
    record.token = token;
    record.identity = "github.com/octo/demo";
    record.alias = "demo";
    record.branch = "topic";
    record.base = "main";
    record.worktree = work;
    record.clone = work;
    record.run_root = work;
    record.execution_checkout = work;
    record.publication_checkout = work;
    auto stored = workspace::store_session_record(record);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a session
    // that was never stored.
    ASSERT_TRUE(stored.ok()) << stored.error().fmt();
  }

  // Replaces the host's whole list with this one request, so a second call also undoes what an
  // earlier command changed: the title is "t" again and the body is the one given. The program
  // runs as a separate process, so the state has to be saved before korvel() is called.
  void pull(bool draft, const std::string& body = "b") {
    records::Value p = records::Value::object();
    p.set("number", records::Value(7));
    p.set("head", records::Value("topic"));
    p.set("base", records::Value("main"));
    p.set("title", records::Value("t"));
    p.set("body", records::Value(body));
    p.set("draft", records::Value(draft));
    p.set("state", records::Value("OPEN"));
    p.set("head_oid", records::Value("abc7"));
    records::Value pulls = records::Value::array();
    pulls.push(std::move(p));
    gh.hosted("octo/demo").set("pulls", std::move(pulls));
    gh.save();
  }

  // The arguments are taken by value, so putting the binary in front leaves the caller's list as
  // it was.
  CmdResult korvel(std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run(args);
  }

  // The calls that could have changed the pull request.
  std::vector<std::vector<std::string>> writes() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : gh.calls()) {
      // The size check comes first because a call of one word has no call[1]. `pr ready` and `pr
      // edit` count by their first two words, and a call through the API counts by the word PATCH
      // wherever it stands. A call such as `pr view 7` matches neither and is left out.
      bool write = call.size() >= 2 && call[0] == "pr" && (call[1] == "ready" || call[1] == "edit");
      for (const auto& w : call) write = write || w == "PATCH";
      if (write) out.push_back(call);
    }
    return out;
  }

  fs::path stream_file() const { return home.path() / "streams" / (token + ".ndjson"); }
  // Returns the stream's events in file order, one JSON value per line; a stream that was never
  // created gives an empty list. A line that does not parse fails the test but is skipped, so the
  // rest is still read. EXPECT is used because a fatal ASSERT cannot stand in a function that
  // returns a value.
  std::vector<records::Value> events() const {
    std::vector<records::Value> out;
    if (!fs::exists(stream_file())) return out;
    const std::string text = test_support::read_file(stream_file());
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      // A last line without a newline runs to the end of the text; `at` then becomes size + 1 and
      // the loop ends.
      if (nl == std::string::npos) nl = text.size();
      auto v = records::parse_json(text.substr(at, nl - at));
      EXPECT_TRUE(v.ok());
      if (v.ok()) out.push_back(*v);
      at = nl + 1;
    }
    return out;
  }

  // Installs an untracked hook in the repository's own hooks directory. Git ignores a hook that is
  // not executable, hence the permission, which is added to those the file already has.
  void hook(const std::string& body) {
    const fs::path file = work / ".git" / "hooks" / "commit-msg";
    fs::create_directories(file.parent_path());
    test_support::write_file(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
  }

  const std::string token = "s-0123456789ab";
  test_support::RepoFixture repo{false};
  fs::path work;
};

// The body holds a CRLF to tell the two outputs apart: prose prints it as two indented lines
// without the carriage return, while JSON gives it back exactly as the host holds it.
TEST_F(ChangeCommands, ShowPrintsTheOpenChangeRequestAndWritesNothing) {
  pull(false, "a\r\nb\n");
  auto prose = korvel({"change", "show", token});
  ASSERT_EQ(prose.exit_code, 0) << prose.err;
  EXPECT_EQ(prose.out, "change request: " + url +
                           "\nid: 7\nbase: main\ndraft: no (open for review)\ntitle: t\nbody:\n  a\n  b\n");
  auto json = korvel({"change", "show", token, "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, R"({"url":")" + url + R"(","id":"7","base":"main","draft":false,"title":"t","body":"a\r\nb\n"})"
                      "\n");
  EXPECT_TRUE(writes().empty());
  // Asks for the file itself, since events() would return an empty list for an empty stream as
  // well.
  EXPECT_FALSE(fs::exists(stream_file()));
}

// Having no request is a valid answer for `show`, which exits 0 with `null` or a sentence, but
// `ready` needs one to act on and exits 2.
TEST_F(ChangeCommands, ShowWithoutAnOpenChangeRequestAnswersNone) {
  gh.hosted("octo/demo").set("pulls", records::Value::array());
  gh.save();
  auto json = korvel({"change", "show", token, "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "null\n");
  auto prose = korvel({"change", "show", token});
  EXPECT_EQ(prose.exit_code, 0) << prose.err;
  EXPECT_EQ(prose.out, "session " + token + " has no open change request on the host\n");
  auto ready = korvel({"change", "ready", token});
  EXPECT_EQ(ready.exit_code, 2);
  EXPECT_EQ(ready.err, "korvel: invalid input: session " + token +
                           " has no open change request from topic into main on the host, so there is nothing to act "
                           "on. Nothing here opens one: publish the session first — `korvel publish " +
                           token + " --draft` opens it as a draft the session holds while its work is still being made\n");
}

TEST_F(ChangeCommands, ReadyLiftsADraftOnceAndRecordsIt) {
  pull(true);
  auto r = korvel({"change", "ready", token, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"url":")" + url + R"(","id":"7","base":"main","draft":false,"title":"t","body":"b"})"
                   "\n");
  // The count is asserted before writes()[0] is indexed. Its second word tells the lift, `pr
  // ready`, from an edit.
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0][1], "ready");
  auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(test_support::str(recorded[0], "kind"), "draft-lifted") << records::to_compact(recorded[0]);
  const records::Value* payload = recorded[0].find("payload");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(records::to_compact(*payload), R"({"url":")" + url + R"(","id":"7"})");

  // Not a draft any more: nothing is written and nothing recorded.
  gh.clear_calls();
  // The call log was emptied just before, so writes() speaks of this run alone. The stream was
  // not, so its count must stay at the one event of the first run.
  auto again = korvel({"change", "ready", token});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("\ndraft: no (open for review)\n"), std::string::npos) << again.out;
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(events().size(), 1u);
}

// What a command did to the change request is said even when its answer is lost; what did nothing
// says nothing more.
TEST_F(ChangeCommands, AnAnswerThatCannotBeWrittenSaysWhatWasChanged) {
  const std::string lost = "korvel: cannot write the answer: No space left on device (os error 28)";
  struct Case {
    bool draft;
    std::vector<std::string> args;
    std::string said;  // standard error, whole
  };
  const std::vector<Case> cases = {
      {true, {"change", "ready", token},
       lost + "; the draft of " + url + " was lifted all the same: it is ready for review\n"},
      {false, {"change", "ready", token}, lost + "\n"},
      {false, {"change", "describe", token, "--body", "new body"},
       lost + "; the description of " + url + " was replaced all the same\n"},
      {false, {"change", "show", token}, lost + "\n"},
  };
  // pull() resets the request for each case, while the call log runs on through the loop. The two
  // writes counted at the end are therefore the lift in the first case and the new description in
  // the third; `ready` on a request that is no draft and `show` add none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.draft ? " of a draft" : ""));
    pull(c.draft);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), KORVEL_BINARY);
    CmdResult r = test_support::run_to_full_disk(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.said);
  }
  // What was said stands on the host.
  EXPECT_EQ(writes().size(), 2u);
}

// The first run gives no title, so the host keeps "t" and the event has no `title` key at all. The
// second gives one with spaces around it, and the trimmed form is what both the host and the event
// carry.
TEST_F(ChangeCommands, DescribeReplacesTheBodyAndTheTitleOnlyWhenGiven) {
  pull(false);
  auto body_only = korvel({"change", "describe", token, "--body", "new body"});
  ASSERT_EQ(body_only.exit_code, 0) << body_only.err;
  EXPECT_NE(body_only.out.find("\ntitle: t\nbody:\n  new body\n"), std::string::npos) << body_only.out;
  auto titled = korvel({"change", "describe", token, "--body", "second", "--title", "  Better title "});
  ASSERT_EQ(titled.exit_code, 0) << titled.err;
  EXPECT_NE(titled.out.find("\ntitle: Better title\nbody:\n  second\n"), std::string::npos) << titled.out;

  auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  for (const auto& e : recorded) EXPECT_EQ(test_support::str(e, "kind"), "change-described");
  const records::Value* first = recorded[0].find("payload");
  const records::Value* second = recorded[1].find("payload");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->find("title"), nullptr);
  EXPECT_EQ(test_support::str(*second, "title"), "Better title");
  EXPECT_EQ(test_support::str(*second, "base"), "main");
  EXPECT_FALSE(test_support::str(*second, "artifact").empty());
}

TEST_F(ChangeCommands, DescribeRefusalsWriteNothingToTheHost) {
  pull(false);
  // The hook refuses whatever it is given and stays in place for the whole test. It speaks on
  // standard output, and its words still have to reach the user through the program's standard
  // error.
  hook("echo 'subject must start with a ticket'\nexit 1\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole standard error, or its start when `prefix`
    bool prefix = false;
  };
  // A refusal by a gate, the hook or the private-term check, exits 1; a title of spaces alone is
  // invalid input and exits 2, with nothing from the hook in its message.
  const std::vector<Case> cases = {
      {"hook refuses the title",
       {"--body", "b2", "--title", "Better title"},
       1,
       "korvel: gate failed: the repository's own commit-msg hook rejected the subject publishing topic would land, "
       "Better title (exit 1). Reword the commit the subject comes from, or publish with an explicit title that "
       "satisfies it. The hook said:\nsubject must start with a ticket\n"},
      {"private term in the body",
       {"--body", "as done in gizmo"},
       1,
       "korvel: gate failed: public output carries a term of a private repository in its body. Nothing was written "
       "to the remote",
       true},
      {"blank title", {"--body", "b2", "--title", "  "}, 2, "korvel: invalid input: the explicit title is blank\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"change", "describe", token};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = korvel(args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (c.prefix) {
      // rfind from position 0 can match only at the start, so this asks whether the error begins
      // with the expected text. The refusal must also not repeat the private term it found.
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find("gizmo"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
  // Without a body there is nothing to replace the description with, so the command is refused
  // before it writes.
  auto missing = korvel({"change", "describe", token});
  EXPECT_EQ(missing.exit_code, 2) << missing.err;
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(events().empty());
  // Reads the double's saved state again, so the body compared is the one the commands left behind
  // and not the copy pull() set in this process.
  gh.reload();
  EXPECT_EQ(test_support::str(gh.pull("octo/demo", 7), "body"), "b");
}

// The project's tracked commit-msg hook judges a new title as the base carries it: a branch that
// rewrote its copy to accept everything does not judge its own title.
TEST_F(ChangeCommands, DescribeJudgesTheTitleWithTheTrackedHookAsTheBaseCarriesIt) {
  pull(false);
  // Unlike hook(), this writes into the work tree, where the file can be committed and so differ
  // between `main` and `topic`.
  const auto write_hook = [&](const std::string& body) {
    const fs::path file = work / ".githooks" / "commit-msg";
    fs::create_directories(file.parent_path());
    test_support::write_file(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
  };
  test_support::git(work, {"checkout", "-q", "main"});
  write_hook("if grep -q 'refuses' \"$1\"; then echo 'the project refuses this subject' >&2; exit 1; fi\nexit 0\n");
  test_support::git(work, {"add", "-A"});
  test_support::git(work, {"commit", "-q", "-m", "chore: the project's commit-msg hook"});
  test_support::git(work, {"checkout", "-q", "topic"});
  // `topic` has no commit of its own yet, so it can fast-forward to `main` and both branches start
  // with the same refusing hook.
  test_support::git(work, {"merge", "-q", "--ff-only", "main"});
  // The order matters: the second round commits an accepting hook on `topic` for good, while
  // `main` keeps the refusing one. The same refusal is expected in both rounds.
  for (const bool rewrites : {false, true}) {
    SCOPED_TRACE(rewrites ? "the branch rewrote the hook" : "the branch carries the base's hook");
    if (rewrites) {
      write_hook("exit 0\n");
      test_support::git(work, {"commit", "-q", "--no-verify", "-am", "chore: accept every subject"});
    }
    auto r = korvel({"change", "describe", token, "--body", "b2", "--title", "feat: a title the project refuses"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("korvel: gate failed: the repository's own commit-msg hook rejected the subject", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("the project refuses this subject"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(writes().empty());
}

// The installed hook would reject any title, so a successful run shows that it was not asked. Only
// `worktree` moves to a path that does not exist; the record's other checkouts still point to the
// repository holding the hook.
TEST_F(ChangeCommands, WithoutAWorkTreeNoHookJudgesTheTitle) {
  pull(false);
  hook("exit 1\n");
  // The record's worktree is gone; the state still names it.
  auto rec = workspace::read_session_record(token);
  ASSERT_TRUE(rec.ok());
  rec->worktree = home.path() / "gone";
  ASSERT_TRUE(workspace::store_session_record(*rec).ok());
  auto r = korvel({"change", "describe", token, "--body", "b2", "--title", "Anything"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\ntitle: Anything\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvel::app
