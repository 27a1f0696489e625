// The change verbs on a closed session whose run folder a later `session open` pruned, through
// the built program: the change request its journal records answers, else the caller is told
// how to name it.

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
  void add_pull(int number, const std::string& head) {
    auto pull = records::parse_json(
        R"({"number":)" + std::to_string(number) + R"(,"head":")" + head +
        R"(","base":"main","title":"feat: pruned","body":"what it does","state":"MERGED","merge_commit":"m1",)"
        R"("head_oid":"abc1","comments":[)" +
        test_support::review_comment("IC", 500, "lisa", "thanks") + "]}");
    ASSERT_TRUE(pull.ok());
    gh.hosted("o/n").find("pulls")->as_array().push_back(*pull);
    gh.save();
  }
  static std::string pull_url(int number) { return "https://github.com/o/n/pull/" + std::to_string(number); }
};

TEST_F(PrunedSession, TheChangeRequestItsJournalRecordsAnswers) {
  const std::string token = "s-0123456789ab";
  pruned(token, "gone", 9);
  add_pull(9, "gone");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"change", "comments", token}, "change request: " + pull_url(9) + "\ncomments: 1\n"},
      {{"change", "show", token}, "change request: " + pull_url(9) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    CmdResult r = korvel(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.says, 0), 0u) << r.out;
  }
}

TEST_F(PrunedSession, WithoutARecordedChangeRequestTheCallerIsToldToNameIt) {
  const std::string token = "s-ba9876543210";
  pruned(token, "lost", std::nullopt);
  for (const std::string verb : {"show", "ready", "comments"}) {
    SCOPED_TRACE(verb);
    CmdResult r = korvel({"change", verb, token});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_EQ(r.err.find("bad revision"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("session " + token + "'s run clone at "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Name the change request by its URL instead"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace korvel::app
