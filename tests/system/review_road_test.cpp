// Review and the public/private boundary through the built program: a change request opened by
// `publish` gets review comments on the host, `change comments` reads them, `change reply`
// answers one twice with one key (one reply is posted), and every write bound for the public
// repository that carries the private repository's name is refused before it leaves the host.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/github_ids.hpp"
#include "support/review_world.hpp"
#include "system/system_world.hpp"

namespace korvel::system_test {
namespace {

using test_support::comment_node_id;
using test_support::review_comment;
using test_support::review_thread;

// Each test runs against its own host: the fixture registers both checkouts and installs the
// rules, then every step starts the built binary anew, so state passes between steps only through
// the git repositories, the home directory and the gh double's saved data. Tests judge a step by
// exit code, both output streams, the recorded host calls and the refs in git. A test that uses
// the session fields has to call `open()` first, and the call log or ledger snapshot has to be
// reset or taken just before the steps it measures.
class ReviewRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is pasted into a YAML flow mapping, so it is a list of members without outer
    // braces. `approvals: none` replaces the `required` default of the same rules file for the
    // public repository only.
    world.register_and_apply_rules("publication: change-open, approvals: none, drafts: {disabled: true}");
  }
  // A session on the public repository.
  void open() {
    // A failed open is recorded without stopping the test, and `str` gives an empty string for a
    // missing key, so the fields may end up empty.
    records::Value opened = world.open_session(world.pub);
    token = str(opened, {"token"});
    worktree = str(opened, {"worktree"});
    branch = str(opened, {"branch"});
  }

  // The calls to the host that posted something.
  std::size_t posts() const {
    std::size_t n = 0;
    for (const auto& call : world.gh.calls())
      for (const auto& w : call)
        if (w == "POST") {
          // Leaving the inner loop here counts a call once however many of its words match. Only a
          // whole argument equal to POST matches, not a body that merely contains it.
          ++n;
          break;
        }
    return n;
  }

  SystemWorld world;
  std::string token, branch;
  fs::path worktree;
  const std::string url = "https://github.com/octo/demo/pull/1";
};

TEST_F(ReviewRoad, CommentsAndARepliedKeyPostsOnce) {
  open();
  SystemWorld::commit_in(worktree, "src/a.cpp", "int a;\n", "feat: a");
  ASSERT_EQ(world.answer({"publish", token}), "change request open at " + url + "\n");
  // Drops whatever `publish` sent to the host, so that `posts()` below counts replies alone.
  world.gh.clear_calls();

  // Built from the same prefix and number as the comment below, so it is the id the program will
  // print and accept.
  const std::string root = comment_node_id("PRRC", 101);
  auto thread = records::parse_json("[" + review_thread("T1", {review_comment("PRRC", 101, "mona", "rename this")}) + "]");
  ASSERT_TRUE(thread.ok());
  // The `publish` process changed the host's state, so it is read again before the edit and saved
  // after it for the next process to see. The first pull request is the one just opened.
  world.gh.reload();
  world.gh.hosted(kPublicSlug).find("pulls")->as_array()[0].set("threads", *thread);
  world.gh.save();

  CmdResult comments = world.korvel({"change", "comments", token});
  ASSERT_EQ(comments.exit_code, 0) << comments.err;
  // `rfind` with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(comments.out.rfind("change request: " + url + "\ncomments: 1\n", 0), 0u) << comments.out;
  EXPECT_NE(comments.out.find("\n" + root + " — thread on src/a.cpp:3, by mona\n"), std::string::npos) << comments.out;
  EXPECT_NE(comments.out.find("\n  | rename this\n"), std::string::npos) << comments.out;
  // 8 is the length of "marker: ". The tail still holds the output's final newline, which `chomp`
  // removes before the marker is passed to `--since`.
  const std::string marker = comments.out.substr(comments.out.rfind("marker: ") + 8);

  // The standings read carries the same feedback.
  CmdResult standings =
      world.korvel({"change", "standings", world.pub.checkout.string(), "--root", "main", "--change", url, "--review"});
  ASSERT_EQ(standings.exit_code, 0) << standings.err;
  const auto lines = split_on(standings.out, '\n');
  // `split_on` drops empty pieces, so the final newline adds no fourth line.
  ASSERT_EQ(lines.size(), 3u) << standings.out;
  EXPECT_EQ(lines[0].rfind(url + " — open; base main, head " + branch + " at ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("  review: 1 comment(s); marker ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("cost: ", 0), 0u) << lines[2];

  // Ends with `--body` so that `with_body` only has to append the text; comment and key stay the
  // same for both attempts.
  const std::vector<std::string> reply = {"change", "reply", token, "--comment", root, "--key", "rename-1", "--body"};
  auto with_body = [&](const std::string& body) {
    auto args = reply;
    args.push_back(body);
    return args;
  };
  CmdResult first = world.korvel(with_body("Renamed."));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out.rfind("replied: https://github.com/octo/demo/pull/1#discussion_r", 0), 0u) << first.out;
  EXPECT_NE(first.out.find(" (in the comment's thread)\n"), std::string::npos) << first.out;
  // The body differs on purpose: the key alone decides that this is a repeat, and the answer names
  // the first reply's address.
  CmdResult again = world.korvel(with_body("Renamed, again."));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "already " + first.out);
  EXPECT_EQ(posts(), 1u);

  // The reply is read back as ours, and counts as a change since the first read.
  CmdResult since = world.korvel({"change", "comments", token, "--since", chomp(marker), "--json"});
  ASSERT_EQ(since.exit_code, 0) << since.err;
  records::Value read = json_of(since);
  // `str` renders a value that is not a string as compact JSON, so a boolean compares as text.
  EXPECT_EQ(str(read, {"unchanged"}), "false");
  // Both conditions must hold for the same comment, not for two different ones.
  bool ours = false;
  if (const records::Value* list = read.find("comments"))
    for (const auto& c : list->as_array())
      ours = ours || (str(c, {"ours"}) == "true" && str(c, {"reply_marker", "key"}) == "rename-1");
  EXPECT_TRUE(ours) << since.out;

  // A reply that names the private repository is refused, and nothing is posted.
  CmdResult leaked = world.korvel({"change", "reply", token, "--comment", root, "--key", "rename-2", "--body",
                                   std::string("as done in ") + kPrivateTerm});
  // The key `rename-2` is new, so this cannot be the repeat answer; the count of 1 below is still
  // the first reply.
  EXPECT_EQ(leaked.exit_code, 1) << leaked.err;
  EXPECT_NE(leaked.err.find("public output carries a term of a private repository"), std::string::npos) << leaked.err;
  EXPECT_EQ(leaked.err.find(kPrivateTerm), std::string::npos) << "the refusal never repeats the term";
  EXPECT_EQ(posts(), 1u);
}

TEST_F(ReviewRoad, BoundaryCheckRefusesAPrivateTermBoundForThePublicRepository) {
  struct Case {
    const char* name;
    std::string input;
    const char* destination;
    int exit;
    std::string out;
  };
  const std::string term = kPrivateTerm;
  // The raw strings join around the term, giving {"text":["Ported from quillwort."]} for the first
  // input. The last case sends that same input to a private destination and passes, so the
  // destination decides as well as the text.
  const std::vector<Case> cases = {
      {"a body naming the private repository", R"({"text":["Ported from )" + term + R"(."]})", "public", 1,
       "{\"verdict\":\"refuse\",\"surface\":\"text\"}\n"},
      {"a branch name carrying it", R"({"metadata":["fix/)" + term + R"("]})", "public", 1,
       "{\"verdict\":\"refuse\",\"surface\":\"metadata\"}\n"},
      {"a clean body", R"({"text":["Adds the library."],"paths":["src/lib.txt"]})", "public", 0,
       "{\"verdict\":\"pass\"}\n"},
      {"the same body bound for a private place", R"({"text":["Ported from )" + term + R"(."]})", "private", 0,
       "{\"verdict\":\"pass\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CmdResult r = world.korvel({"boundary", "check", "--destination", c.destination, "--input", "-"}, c.input);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.find(term), std::string::npos);
    // The verdict goes to standard output as JSON and the reason to standard error; a pass leaves
    // standard error empty.
    if (c.exit == 1)
      EXPECT_EQ(r.err.rfind("korvel: public output carries a term of a private repository in ", 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, "");
  }
  // The visibilities the check relied on are the ones registration recorded.
  for (const auto& [repo, visibility] : std::vector<std::pair<std::string, std::string>>{
           {"demo", "public"}, {"quillwort", "private"}}) {
    // The repository is named by its alias, the checkout's directory name, not by its slug.
    CmdResult r = world.korvel({"boundary", "inspect", "--input", "-"}, R"({"repository":")" + repo + R"("})");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, R"({"visibility":")" + visibility + "\"}\n");
  }
}

// What a publication writes to the public repository is checked whether it comes from an option,
// a commit message or a file; a refusal pushes and opens nothing, keeps the session open and
// loses none of its work.
TEST_F(ReviewRoad, APublicationNamingThePrivateRepositoryPushesNothing) {
  open();
  struct Case {
    const char* name;
    std::string file, content, message;
    std::vector<std::string> options;
  };
  const std::string term = kPrivateTerm;
  // Each case puts the term in one place and keeps the others clean, so a refusal can come from
  // that place only.
  const std::vector<Case> cases = {
      {"in the body", "src/a.cpp", "int a;\n", "feat: a", {"--body", "Ported from " + term + "."}},
      {"in a commit message", "src/a.cpp", "int a;\n", "feat: port from " + term, {}},
      {"in a file's content", "src/a.cpp", "// as " + term + " does\n", "feat: a", {}},
  };
  struct Attempt {
    std::string token, branch, tip;
  };
  std::vector<Attempt> attempts;
  // All sessions commit before the snapshot, since the ledger can report only tips it saw there.
  for (const auto& c : cases) {
    records::Value opened = world.open_session(world.pub);
    attempts.push_back({str(opened, {"token"}), str(opened, {"branch"}),
                        SystemWorld::commit_in(str(opened, {"worktree"}), c.file, c.content, c.message)});
  }
  auto ledger = world.ledger();
  const Snapshot before = ledger.take();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Attempt& a = attempts[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"publish", a.token};
    args.insert(args.end(), c.options.begin(), c.options.end());
    CmdResult r = world.korvel(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("public output carries a term of a private repository"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("korvel: the branch is preserved in " + world.pub.checkout.string() + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(term), std::string::npos) << "the refusal never repeats the term";
    // `rev` gives "" for a name that does not resolve, so this means the branch is absent.
    EXPECT_EQ(SystemWorld::rev(world.pub.origin, "refs/heads/" + a.branch), "") << "nothing reached the origin";
    EXPECT_EQ(SystemWorld::rev(world.pub.checkout, "refs/heads/" + a.branch), a.tip) << "the checkout keeps it";
    EXPECT_EQ(world.session_state(a.token), "open");
  }
  // One comparison after the loop covers all three attempts, because their tips are all in the
  // snapshot.
  EXPECT_EQ(ledger.losses(before), std::vector<std::string>{});
  EXPECT_TRUE(world.pull(world.pub, 1).is_null()) << "no change request was opened";

  // Clean work of the first session goes out.
  const std::string tip = SystemWorld::commit_in(worktree, "src/a.cpp", "int a;\n", "feat: a");
  // Still number 1, so the refused attempts used up none.
  EXPECT_EQ(world.answer({"publish", token, "--body", "Adds a."}), "change request open at " + url + "\n");
  // The same lookup that gave "" for the refused branches now finds the exact local commit.
  EXPECT_EQ(SystemWorld::rev(world.pub.origin, "refs/heads/" + branch), tip);
}

}  // namespace
}  // namespace korvel::system_test
