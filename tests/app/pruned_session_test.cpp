// The change verbs on a closed session whose run folder a later `session open` pruned, through
// the built program: the host is asked, by the branch the record names, whether a change request
// is still open, whatever the journal records of one.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "publish/change_opening.hpp"
#include "records/json.hpp"
#include "stream/stream.hpp"
#include "support/command_world.hpp"
#include "support/review_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using records::Value;
using test_support::CmdResult;

class PrunedSession : public test_support::CommandWorld {
 protected:
  void SetUp() override { build_world({.hosted_origin = true}); }

  // A closed session on `branch` whose run folder is gone; with `number`, its journal records
  // opening that change request.
  void pruned(const std::string& token, const std::string& branch, std::optional<int> number) {
    workspace::Record record = session_clone(token, branch, "main");
    record.state = workspace::SessionState::Closed;
    ASSERT_TRUE(workspace::store_session_record(record).ok());
    if (number) {
      auto s = stream::open(token);
      ASSERT_TRUE(s.ok()) << s.error().fmt();
      stream::with_label(*s, "identity", identity);
      publish::record_adopted_change("main", branch, *s, *url::parse(pull_url(*number)), {});
    }
    fs::remove_all(record.run_root);
  }
  void add_pull(int number, const std::string& head, const std::string& state) {
    auto pull = records::parse_json(
        R"({"number":)" + std::to_string(number) + R"(,"head":")" + head +
        R"(","base":"main","title":"feat: pruned","body":"what it does","state":")" + state +
        R"(","merge_commit":"m1","head_oid":"abc1","comments":[)" +
        test_support::review_comment("IC", 500, "lisa", "thanks") + "]}");
    ASSERT_TRUE(pull.ok());
    gh.hosted("o/n").find("pulls")->as_array().push_back(*pull);
    gh.save();
  }
  static std::string pull_url(int number) { return "https://github.com/o/n/pull/" + std::to_string(number); }
};

// What the host was asked to change: a draft lifted, a body or title written, a comment posted.
bool wrote_to_host(const std::vector<std::vector<std::string>>& calls) {
  for (const auto& call : calls) {
    if (call.size() >= 2 && call[0] == "pr" && (call[1] == "ready" || call[1] == "edit")) return true;
    for (const auto& w : call)
      if (w == "PATCH" || w == "POST") return true;
  }
  return false;
}

TEST_F(PrunedSession, TheHostSaysWhichChangeRequestIsOpen) {
  struct Case {
    std::string situation;
    std::string branch;
    std::optional<int> recorded;         // the change request its journal records opening
    std::optional<std::string> on_host;  // the state of that branch's pull on the host
    // What show, ready, describe and comments print first, or "" where the session has no open
    // change request: show says so and the others refuse.
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"merged by a person after the session closed", "merged-since", 9, "MERGED", ""},
      {"closed without landing", "closed-since", 10, "CLOSED", ""},
      {"still open", "still-open", 11, "OPEN", "change request: " + pull_url(11) + "\n"},
      {"open, and the journal records none", "unrecorded", std::nullopt, "OPEN",
       "change request: " + pull_url(12) + "\n"},
      {"none anywhere", "nothing", std::nullopt, std::nullopt, ""},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    const std::string token = "s-00000000000" + std::to_string(++serial);
    pruned(token, c.branch, c.recorded);
    if (c.on_host) add_pull(c.recorded.value_or(12), c.branch, *c.on_host);
    const std::string none = "session " + token + " has no open change request";

    CmdResult show = korvel({"change", "show", token});
    ASSERT_EQ(show.exit_code, 0) << show.err;
    if (c.shown.empty()) {
      EXPECT_EQ(show.out, none + " on the host\n");
      EXPECT_EQ(korvel({"change", "show", token, "--json"}).out, "null\n");
    } else {
      EXPECT_EQ(show.out.rfind(c.shown, 0), 0u) << show.out;
      EXPECT_NE(show.out.find("draft: no (open for review)\n"), std::string::npos) << show.out;
    }

    gh.clear_calls();
    const std::vector<std::vector<std::string>> verbs = {
        {"change", "ready", token}, {"change", "describe", token, "--body", "rewritten"}, {"change", "comments", token}};
    for (const auto& args : verbs) {
      SCOPED_TRACE(args[1]);
      CmdResult r = korvel(args);
      if (c.shown.empty()) {
        EXPECT_EQ(r.exit_code, 2) << r.out;
        EXPECT_NE(r.err.find(none + " from " + c.branch + " into main on the host"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.shown, 0), 0u) << r.out;
      }
    }
    if (c.shown.empty()) {
      EXPECT_FALSE(wrote_to_host(gh.calls()));
      if (c.recorded) {
        gh.reload();
        EXPECT_EQ(gh.pull("o/n", *c.recorded).find("body")->as_string(), "what it does");
      }
    }
  }
}

}  // namespace
}  // namespace korvel::app
