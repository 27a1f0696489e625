// What status, session open and publish ask git, through the built program on a user's machine:
// a one-commit repository with a local bare origin, registered under local-direct with a pool of
// two slots, no GIT_ variable in the environment (any of them turns the in-process answers off)
// and the identity in a ~/.gitconfig of its own. A recording git stands first on PATH.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../git/driver.hpp"
#include "support/fixtures.hpp"


namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::write_file;
using Env = std::map<std::string, std::optional<std::string>>;

std::string field(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  auto at = json.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return json.substr(at, json.find('"', at) - at);
}

std::string words(const git_test::FakeCall& c) { return "[" + c.dir + "] git " + c.line(); }

bool starts(const git_test::FakeCall& c, const std::vector<const char*>& prefix) {
  std::size_t i = 0;
  for (const char* w : prefix)
    if (i >= c.args.size() || c.args[i++] != w) return false;
  return true;
}

// Questions whose answers nothing but a write changes.
bool read_only(const git_test::FakeCall& c) {
  for (const auto& prefix : std::vector<std::vector<const char*>>{
           {"rev-parse"}, {"show-ref"}, {"log"}, {"diff"}, {"merge-base"}, {"for-each-ref"}, {"cat-file", "-e"},
           {"remote", "get-url"}, {"config", "--get"}, {"ls-remote"}, {"rev-list"}})
    if (starts(c, prefix)) return true;
  return starts(c, {"symbolic-ref"}) && c.args.size() <= 3 && c.args.back().rfind("refs/", 0) == 0 &&
         c.args[c.args.size() - 2].rfind("-", 0) == 0;
}

// Each read-only question that stands as an earlier one with no command that may write between.
std::vector<std::string> asked_again(const std::vector<git_test::FakeCall>& calls) {
  std::vector<std::string> again;
  std::map<std::string, bool> since_write;
  for (const auto& c : calls) {
    if (!read_only(c)) {
      since_write.clear();
      continue;
    }
    if (since_write[words(c)]) again.push_back(words(c));
    since_write[words(c)] = true;
  }
  return again;
}

// A host as a user has it. With `by_git`, a GIT_ variable in the program's environment turns its
// own readers off, so that git answers everything: the road every answer is held against.
class World {
 public:
  explicit World(bool by_git = false) {
    fs::create_directories(user);
    write_file(user / ".gitconfig", "[user]\n\tname = Test Author\n\temail = author@example.com\n");
    // Nothing in the environment steers git, as on a user's machine.
    test_support::without_git_variables(env);
    for (const char* unset : {"KORVEL_POOL", "KORVEL_OVERFLOW", "KORVEL_BRANCH_PREFIX", "KORVEL_BOUNDARY_DIAGNOSTICS",
                              "KORVEL_CHECK_SOURCE", "XDG_CONFIG_HOME"})
      env[unset] = std::nullopt;
    env["HOME"] = user.string();
    env["KORVEL_HOME"] = home.string();
    env["KORVEL_GH"] = "/bin/false";
    env["KORVEL_LOCK_TIMEOUT_SECONDS"] = "20";
    if (by_git) program_env["GIT_AUTHOR_NAME"] = "Test Author";

    git(root.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
    git(root.path(), {"clone", "-q", origin.string(), work.string()});
    git(work, {"checkout", "-q", "-B", "main"});
    git(work, {"commit", "-q", "--allow-empty", "-m", "init"});
    git(work, {"push", "-q", "origin", "main"});
    must({"register", work.string()}, root.path());
    write_file(root / "rules.yml", "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
    must({"rules", "apply", "--base", (root / "rules.yml").string()}, root.path());
    write_file(home / "workspaces.yml", "version: 1\ndefault:\n  pool: 2\n");
  }

  std::string git(const fs::path& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    CmdResult r = test_support::run(argv, dir, env);
    EXPECT_EQ(r.exit_code, 0) << "git " << args[0] << ": " << r.err;
    return r.out;
  }
  // A question that may have no answer (a branch the repository lacks): its output, whatever the exit.
  std::string git_answer(const fs::path& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    CmdResult r = test_support::run(argv, dir, env);
    return r.exit_code == 0 ? r.out : "(none)\n";
  }
  CmdResult korvel(const std::vector<std::string>& args, const fs::path& dir, const Env& extra = {}) const {
    std::vector<std::string> argv{KORVEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Env e = env;
    for (const auto& [k, v] : program_env) e[k] = v;
    for (const auto& [k, v] : extra) e[k] = v;
    return test_support::run(argv, dir, e);
  }
  CmdResult must(const std::vector<std::string>& args, const fs::path& dir) const {
    CmdResult r = korvel(args, dir);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    return r;
  }
  // The program run with the recording git first on PATH; what it asked comes back.
  std::vector<git_test::FakeCall> asked(const std::vector<std::string>& args, const fs::path& dir,
                                        CmdResult* result = nullptr) {
    fs::remove(fake.log());
    Env e;
    for (const auto& [k, v] : fake.env()) e[k] = v;
    CmdResult r = korvel(args, dir, e);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    if (result) *result = r;
    return fake.calls();
  }

  struct Session {
    std::string token;
    fs::path worktree;
  };
  static std::vector<std::string> open_args(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"session", "open", "work"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static Session opened(const CmdResult& r) { return {field(r.out, "token"), field(r.out, "worktree")}; }
  Session open(const std::vector<std::string>& extra = {}) const { return opened(must(open_args(extra), root.path())); }
  void commit(const Session& s, const std::string& name) const {
    write_file(s.worktree / (name + ".txt"), name + "\n");
    git(s.worktree, {"add", "-A"});
    git(s.worktree, {"commit", "-q", "-m", "feat: " + name});
  }
  static std::vector<std::string> publish_args(const Session& s) { return {"publish", s.token, "--title", "feat: " + s.token}; }

  test_support::TempDir root{"korvel-questions"};
  fs::path user = root / "user", home = root / "home", origin = root / "origin.git", work = root / "work";
  Env env, program_env;
  git_test::FakeGit fake;
};

class GitQuestions : public ::testing::Test, public World {};

TEST_F(GitQuestions, StatusLeavesToGitOnlyWhatItsOwnReadersCannotAnswer) {
  Session landed = open();
  commit(landed, "landed");
  must({"publish", landed.token, "--title", "feat: landed"}, landed.worktree);
  Session held = open({"--pool", "0"});
  commit(held, "held");

  struct Case {
    const char* name;
    Session session;
  };
  for (const Case& c : {Case{"the work just landed", landed}, Case{"open work in a run clone", held}}) {
    SCOPED_TRACE(c.name);
    for (const char* json : {"", "--json"}) {
      std::vector<std::string> args{"status", c.session.token};
      if (*json) args.push_back(json);
      CmdResult answered;
      auto calls = asked(args, c.session.worktree, &answered);
      // The same report when every answer comes from git (a GIT_ variable turns the readers off).
      CmdResult by_git = korvel(args, c.session.worktree, {{"GIT_AUTHOR_NAME", "Test Author"}});
      EXPECT_EQ(answered.out, by_git.out);
      EXPECT_EQ(answered.err, by_git.err);
      EXPECT_EQ(asked_again(calls), std::vector<std::string>{});
      for (const auto& call : calls)
        for (const auto& prefix : std::vector<std::vector<const char*>>{
                 {"rev-parse", "--is-inside-work-tree"}, {"rev-parse", "--git-path"}, {"show-ref"}, {"cat-file"},
                 {"merge-base", "--is-ancestor"}, {"remote"}, {"symbolic-ref"}})
          EXPECT_FALSE(starts(call, prefix)) << words(call);
      // A reference is read from the repository's files; only a tree looked up in a scratch store goes to git.
      for (const auto& call : calls)
        if (starts(call, {"rev-parse", "--verify"})) {
          EXPECT_EQ(call.args[2].rfind("refs/", 0), std::string::npos) << words(call);
        }
    }
  }
}


// The sessions of one home, their streams read in the order the sessions were opened.
std::string streams_of(const World& w, const std::vector<World::Session>& sessions) {
  std::string text;
  for (const auto& s : sessions) {
    const fs::path stream = w.home / "streams" / (s.token + ".ndjson");
    text += "stream " + s.token + ":\n" + (fs::exists(stream) ? test_support::read_file(stream) : "(none)\n");
  }
  return text;
}

// What differs between two runs of the same work and nothing else: the scratch root, commit ids
// and tokens (numbered in the order they first appear), times, process ids and durations.
std::string normalised(std::string text, const World& w) {
  auto replace_all = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  };
  replace_all(w.root.path().string(), "<root>");
  auto numbered = [&](const std::regex& pattern, const std::string& label) {
    std::map<std::string, std::string> seen;
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), pattern);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      const std::string found = it->str();
      if (!seen.count(found)) seen[found] = "<" + label + " " + std::to_string(seen.size() + 1) + ">";
      out += text.substr(last, static_cast<std::size_t>(it->position()) - last) + seen[found];
      last = static_cast<std::size_t>(it->position() + it->length());
    }
    text = out + text.substr(last);
  };
  numbered(std::regex("workspaces/[^/\"\\s]+"), "family");
  numbered(std::regex("a-[0-9a-f]{12}"), "artifact");
  numbered(std::regex("[0-9a-f]{7}\\.\\.[0-9a-f]{7}"), "pushed range");
  numbered(std::regex("s-[0-9a-f]{12}"), "token");
  // A push names the id it pushed after an escaped tab, where no word boundary stands.
  text = std::regex_replace(text, std::regex("\\\\t([0-9a-f]{40})\\b"), "\\t $1");
  numbered(std::regex("\\b[0-9a-f]{40}\\b"), "id");
  // A slot's clone is every session's that worked in it: which one a copy names follows the order
  // of the tokens, which are random.
  text = std::regex_replace(text, std::regex("run clone of session <token \\d+>"), "run clone of session <token>");
  text = std::regex_replace(text, std::regex("(\"kind\":\"run-clone\",\"session\":)\"<token \\d+>\""), "$1\"<token>\"");
  text = std::regex_replace(text, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?Z"), "<time>");
  text = std::regex_replace(text, std::regex("(publish|korvel-hooks)-\\d+-\\d+-\\d+"), "$1-<n>");
  text = std::regex_replace(text, std::regex("\"(elapsed|[a-z_]*pid|owner_started|[a-z_]*_ms|[a-z_]*seconds)\":[0-9.e+-]+"),
                            "\"$1\":<n>");
  return text;
}

// Everything the three commands answer and leave behind, read off one host.
std::string transcript(World& w) {
  std::string text;
  auto step = [&](const std::vector<std::string>& args, const fs::path& dir) {
    CmdResult r = w.korvel(args, dir);
    std::string line;
    for (const auto& a : args) line += " " + a;
    text += "$ korvel" + line + "\nexit " + std::to_string(r.exit_code) + "\n" + r.out + "--\n" + r.err + "==\n";
    return r;
  };
  std::vector<World::Session> sessions;
  auto open = [&](const std::vector<std::string>& extra = {}) {
    sessions.push_back(World::opened(step(World::open_args(extra), w.root.path())));
    return sessions.back();
  };
  const World::Session first = open();
  w.commit(first, "one");
  step(World::publish_args(first), first.worktree);
  const World::Session second = open();  // the warm slot the first gave back, its branch still there
  w.commit(second, "two");
  step(World::publish_args(second), second.worktree);
  const World::Session held = open({"--pool", "0"});
  w.commit(held, "three");
  for (const World::Session* s : {&held, &second})
    for (const char* json : {"", "--json"}) {
      std::vector<std::string> args{"status", s->token};
      if (*json) args.push_back(json);
      step(args, s->worktree);
    }
  step({"session", "close", held.token}, w.root.path());
  const World::Session idle = open();
  step({"session", "close", idle.token}, w.root.path());
  text += streams_of(w, sessions);
  // Branch by branch in the order the sessions were opened: a listing would sort the random tokens.
  std::vector<std::string> refs = {"refs/heads/main", "refs/remotes/origin/main"};
  for (const auto& s : sessions) refs.push_back("refs/heads/korvel/" + s.token);
  for (const fs::path& repo : {w.origin, w.work})
    for (const auto& ref : refs)
      text += repo.string() + " " + ref + ": " +
              w.git_answer(repo, {"log", "-1", "--format=%H %s", ref, "--"});
  return normalised(text, w);
}

TEST_F(GitQuestions, SessionOpenAndPublishAskEachQuestionOnce) {
  // A slot the last publication gave back, its worktree still on that branch.
  Session first = open();
  commit(first, "first");
  must(publish_args(first), first.worktree);

  CmdResult opened_now;
  auto opening = asked(open_args(), root.path(), &opened_now);
  Session s = opened(opened_now);
  commit(s, "second");
  auto publishing = asked(publish_args(s), s.worktree);
  struct Case {
    const char* name;
    const std::vector<git_test::FakeCall>& calls;
  };
  for (const Case& c : {Case{"session open", opening}, Case{"publish", publishing}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.calls.empty());
    EXPECT_EQ(asked_again(c.calls), std::vector<std::string>{});
    // git's automatic maintenance is left to the user's own git runs.
    for (const auto& call : c.calls)
      if (starts(call, {"fetch"})) {
        EXPECT_TRUE(starts(call, {"fetch", "--no-auto-maintenance"})) << words(call);
      }
    // What origin names as its HEAD is asked of it once: nothing the command does changes it.
    EXPECT_LE(std::count_if(c.calls.begin(), c.calls.end(), [](const auto& call) { return starts(call, {"ls-remote"}); }), 1);
    // Where a repository keeps its hooks, its git directories, what HEAD names and which
    // references it has are read from its files.
    for (const auto& call : c.calls)
      for (const auto& prefix : std::vector<std::vector<const char*>>{
               {"rev-parse", "--git-path"}, {"rev-parse", "--git-common-dir"}, {"rev-parse", "--absolute-git-dir"},
               {"rev-parse", "HEAD"}, {"rev-parse", "--is-inside-work-tree"}, {"symbolic-ref", "-q", "HEAD"},
               {"show-ref"}, {"remote", "get-url"}})
        EXPECT_FALSE(starts(call, prefix)) << words(call);
    // What an earlier command already wrote is not written again: the checkout's object
    // retention and the name the slot's clone keeps for origin's HEAD.
    for (const auto& call : c.calls)
      for (const auto& prefix : std::vector<std::vector<const char*>>{
               {"config", "gc.auto"}, {"config", "gc.pruneExpire"}, {"symbolic-ref", "refs/remotes/origin/HEAD"}})
        EXPECT_FALSE(starts(call, prefix)) << words(call);
  }
}

// A local-direct publish looks at the session's worktree and at the publication checkout at the
// same time, asks origin once (in the session's clone), and brings the publication checkout up to
// the landing without asking origin again: the landing is there, whole, and clean.
TEST_F(GitQuestions, LocalDirectPublishAsksOriginOnceAndLooksAtBothTreesAtOnce) {
  Session s = open();
  commit(s, "one");
  fs::remove(fake.log());
  // Each status takes a while, so that two run one after the other cannot seem to overlap.
  Env e;
  for (const auto& [k, v] : fake.env({{"FAKE_GIT_ONLY", "status"}, {"FAKE_GIT_SLEEP", "0.5"}})) e[k] = v;
  CmdResult r = korvel(publish_args(s), s.worktree, e);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto calls = fake.calls();
  std::vector<git_test::FakeCall> statuses, fetches_here, fetches_elsewhere;
  for (const auto& c : calls) {
    if (starts(c, {"status"})) statuses.push_back(c);
    if (starts(c, {"fetch"})) (c.dir == work.string() ? fetches_here : fetches_elsewhere).push_back(c);
  }
  std::string listed;
  for (const auto& c : calls) listed += words(c) + "\n";
  ASSERT_EQ(statuses.size(), 2u) << listed;
  EXPECT_TRUE(statuses[0].start_ns < statuses[1].end_ns && statuses[1].start_ns < statuses[0].end_ns) << listed;
  EXPECT_EQ(fetches_elsewhere.size(), 1u) << listed;
  EXPECT_EQ(fetches_here.size(), 0u) << listed;
  const std::string landed = git(origin, {"rev-parse", "main"});
  EXPECT_EQ(git(work, {"rev-parse", "HEAD"}), landed);
  EXPECT_EQ(git(work, {"rev-parse", "refs/remotes/origin/main"}), landed);
  EXPECT_EQ(git(work, {"show", "HEAD:one.txt"}), "one\n");
  EXPECT_EQ(git(work, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(work, {"fsck", "--connectivity-only", "--no-dangling"}), "");
}

// What the publication checkout is when a session lands decides how it learns of the landing: a
// checkout that then holds all the landing's repository has takes it without a fetch, any other is
// fetched into as before, and it ends where origin's base is, with everything that names. One
// that is dirty or on another branch is refused, and nothing lands.
TEST_F(GitQuestions, ThePublicationCheckoutEndsAtTheLandingHoweverItLearnsOfIt) {
  struct Case {
    const char* name;
    std::function<void(const Session&)> before;  // after the session's commit, before the publish
    bool fetched;                                // the publication checkout is fetched into
    std::string refusal;                         // empty: it lands
    std::function<void()> after;                 // puts the checkout back
  };
  const fs::path other = root / "other";
  git(root.path(), {"clone", "-q", origin.string(), other.string()});
  const std::vector<Case> cases = {
      {"nothing moved meanwhile", [](const Session&) {}, false, "", [] {}},
      {"another pusher landed first",
       [&](const Session&) {
         git(other, {"pull", "-q", "--ff-only"});
         write_file(other / "elsewhere.txt", "x\n");
         git(other, {"add", "-A"});
         git(other, {"commit", "-q", "-m", "feat: from elsewhere"});
         git(other, {"push", "-q", "origin", "main"});
       },
       false, "", [] {}},
      {"the session's clone keeps a pack of its own",
       [&](const Session& s) { git(s.worktree, {"repack", "-q", "-d"}); }, true, "", [] {}},
      {"an untracked file in the publication checkout",
       [&](const Session&) { write_file(work / "stray.txt", "stray\n"); }, false, "is dirty; it is never worked in",
       [&] { fs::remove(work / "stray.txt"); }},
      {"the publication checkout on another branch",
       [&](const Session&) { git(work, {"switch", "-q", "-c", "aside"}); }, false,
       "has aside checked out, not the base main", [&] { git(work, {"switch", "-q", "main"}); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = open();
    commit(s, "case-" + std::to_string(++n));
    c.before(s);
    const std::string before = git(origin, {"rev-parse", "main"});
    fs::remove(fake.log());
    Env e;
    for (const auto& [k, v] : fake.env()) e[k] = v;
    CmdResult r = korvel(publish_args(s), s.worktree, e);
    // Of origin: a refused publication hands its branch back to the checkout from the clone.
    std::size_t fetched_here = 0;
    for (const auto& call : fake.calls())
      if (starts(call, {"fetch"}) && call.dir == work.string() &&
          std::find(call.args.begin(), call.args.end(), "origin") != call.args.end())
        ++fetched_here;
    EXPECT_EQ(fetched_here, c.fetched ? 1u : 0u);
    const std::string after = git(origin, {"rev-parse", "main"});
    c.after();
    if (!c.refusal.empty()) {
      EXPECT_NE(r.exit_code, 0);
      EXPECT_NE((r.out + r.err).find(c.refusal), std::string::npos) << r.out << r.err;
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(after, before);
    EXPECT_EQ(git(work, {"rev-parse", "HEAD"}), after);
    EXPECT_EQ(git(work, {"rev-parse", "refs/remotes/origin/main"}), after);
    EXPECT_EQ(git(work, {"status", "--porcelain"}), "");
    EXPECT_EQ(git(work, {"fsck", "--connectivity-only", "--no-dangling"}), "");
  }
}

// A close after its publication: what the settlement and the retirement ask of the same
// repositories is asked once, and what the repositories' own files say is read from them.
TEST_F(GitQuestions, SessionCloseAsksEachQuestionOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> open;
  };
  for (const Case& c : {Case{"a run clone", {"--pool", "0"}}, Case{"a slot", {}}}) {
    SCOPED_TRACE(c.name);
    Session s = open(c.open);
    commit(s, std::string("closed-") + (c.open.empty() ? "slot" : "run"));
    must(publish_args(s), s.worktree);
    CmdResult closed;
    auto calls = asked({"session", "close", s.token}, root.path(), &closed);
    EXPECT_EQ(closed.out, s.token + " closed\n");
    EXPECT_NE(closed.err.find("retired korvel/" + s.token), std::string::npos) << closed.err;
    EXPECT_EQ(git_answer(work, {"rev-parse", "--verify", "-q", "refs/heads/korvel/" + s.token}), "(none)\n");
    EXPECT_EQ(asked_again(calls), std::vector<std::string>{});
    for (const auto& call : calls)
      for (const auto& prefix : std::vector<std::vector<const char*>>{
               {"rev-parse", "--git-path"}, {"rev-parse", "--git-common-dir"}, {"rev-parse", "--absolute-git-dir"},
               {"rev-parse", "HEAD"}, {"rev-parse", "--is-inside-work-tree"}, {"symbolic-ref", "-q", "HEAD"},
               {"show-ref"}, {"remote", "get-url"}, {"cat-file"}})
        EXPECT_FALSE(starts(call, prefix)) << words(call);
    // Where the origin has the branch and the base just before the deletion: one conversation.
    std::vector<std::string> now;
    for (const auto& call : calls)
      if (starts(call, {"ls-remote"}) &&
          std::find(call.args.begin(), call.args.end(), "refs/heads/korvel/" + s.token) != call.args.end())
        now.push_back(words(call));
    ASSERT_EQ(now.size(), 1u) << testing::PrintToString(now);
    EXPECT_NE(now[0].find(" refs/heads/main"), std::string::npos) << now[0];
  }
}

// A run clone whose opener has exited goes with the close that retires its branch. Its clone
// holds nothing the base and the retired tip do not carry, so nothing there needs the origin's
// word: the origin is not fetched into the clone, and the whole of it is judged in process.
TEST_F(GitQuestions, ARunRootItsOpenerLeftGoesWithTheCloseWithoutAskingTheOriginAgain) {
  struct Case {
    const char* name;
    bool stash;  // work stashed in the session's worktree, which only its clone keeps
  };
  for (const Case& c : {Case{"nothing left behind", false}, Case{"a stash", true}}) {
    SCOPED_TRACE(c.name);
    // Opened by a shell that is gone when the close runs, as an agent's one-off command is.
    Env e = env;
    for (const auto& [k, v] : program_env) e[k] = v;
    CmdResult r = test_support::run(
        {"sh", "-c", "\"$0\" \"$@\"; :", KORVEL_BINARY, "session", "open", "work", "--pool", "0"}, root.path(), e);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Session s = opened(r);
    commit(s, std::string("gone-") + (c.stash ? "stash" : "clean"));
    must(publish_args(s), s.worktree);
    const fs::path run_root = s.worktree.parent_path();
    if (c.stash) {
      write_file(s.worktree / "README.stash", "kept aside\n");
      git(s.worktree, {"add", "README.stash"});
      git(s.worktree, {"stash", "-q"});
    }
    if (c.stash) {
      // Whatever the close decides, the stash is still where it was.
      CmdResult closed = korvel({"session", "close", s.token}, root.path());
      EXPECT_NE(git_answer(run_root / "clone", {"rev-parse", "--verify", "-q", "refs/stash"}), "(none)\n")
          << closed.out << closed.err;
      continue;
    }
    CmdResult closed;
    auto calls = asked({"session", "close", s.token}, root.path(), &closed);
    EXPECT_NE(closed.err.find("retired korvel/" + s.token), std::string::npos) << closed.err;
    EXPECT_FALSE(fs::exists(run_root)) << closed.err;
    EXPECT_EQ(asked_again(calls), std::vector<std::string>{});
    for (const auto& call : calls) {
      EXPECT_FALSE(starts(call, {"rev-list"})) << words(call);
      EXPECT_FALSE(starts(call, {"rev-parse"})) << words(call);
      EXPECT_FALSE(starts(call, {"fetch"}) && fs::path(call.dir) == run_root / "clone") << words(call);
    }
  }
}

// publish-branch releases its run root's build output and keeps the clone: what the origin lists
// now decides nothing there, so it is not asked on the way out.
TEST_F(GitQuestions, PublishBranchReleasesItsRunRootWithoutAskingTheOrigin) {
  git(work, {"switch", "-q", "-c", "topic"});
  write_file(work / "topic.txt", "topic\n");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "feat: topic"});
  git(work, {"switch", "-q", "main"});
  const auto calls = asked({"publish-branch", "topic", "--repo", work.string()}, root.path());
  EXPECT_FALSE(calls.empty());
  for (const auto& call : calls) EXPECT_FALSE(starts(call, {"ls-remote", "--heads"})) << words(call);
}

TEST_F(GitQuestions, SessionOpenPinsObjectRetentionUnlessTheCheckoutItselfPinsIt) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> before;  // git config commands run in the checkout first
    bool written;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, true},
      {"automatic collection on", {{"gc.auto", "5"}}, true},
      {"pruning after two weeks", {{"gc.auto", "0"}, {"gc.pruneExpire", "2.weeks.ago"}}, true},
      {"pinned only in the user's own configuration",
       {{"--unset", "gc.auto"}, {"--unset", "gc.pruneExpire"}, {"--global", "gc.auto", "0"},
        {"--global", "gc.pruneExpire", "never"}},
       true},
      {"pinned in the checkout", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& words : c.before) {
      std::vector<std::string> args{"config"};
      args.insert(args.end(), words.begin(), words.end());
      git(work, args);
    }
    CmdResult r;
    auto calls = asked(open_args(), root.path(), &r);
    const bool wrote = std::any_of(calls.begin(), calls.end(), [&](const auto& call) {
      return starts(call, {"config", "gc.auto", "0"}) && call.dir == work.string();
    });
    EXPECT_EQ(wrote, c.written);
    EXPECT_EQ(git(work, {"config", "--local", "gc.auto"}), "0\n");
    EXPECT_EQ(git(work, {"config", "--local", "gc.pruneExpire"}), "never\n");
    must({"session", "close", opened(r).token}, root.path());
  }
}

// The lines where two transcripts part, with the line before each.
std::string first_differences(const std::string& a, const std::string& b) {
  std::istringstream ia(a), ib(b);
  std::string la, lb, before, out;
  int shown = 0;
  while (shown < 5) {
    bool more_a = static_cast<bool>(std::getline(ia, la)), more_b = static_cast<bool>(std::getline(ib, lb));
    if (!more_a && !more_b) break;
    if (!more_a) la = "(end)";
    if (!more_b) lb = "(end)";
    if (la != lb) {
      out += "after: " + before + "\n  in-process: " + la + "\n  git alone:  " + lb + "\n";
      ++shown;
    }
    before = more_a ? la : lb;
  }
  return out;
}

TEST(NativeAnswers, ChangeNothingSessionOpenPublishAndStatusAnswerOrLeaveBehind) {
  World native;
  World by_git(true);
  const std::string in_process = transcript(native), git_alone = transcript(by_git);
  EXPECT_TRUE(in_process == git_alone) << first_differences(in_process, git_alone);
}

}  // namespace
}  // namespace korvel::app
