#include "workspace/opened_payload.hpp"

#include <gtest/gtest.h>

#include "places_world.hpp"

namespace korvel::workspace {
namespace {

TEST(SessionOpenedPayload, ExactJson) {
  Record run = places_test::session("s-0123456789ab", "github.com/acme/tool", "/runs/s-0123456789ab");
  run.branch = "agents/fix";
  Record slot = run;
  slot.slot = 2;
  slot.run_root = "/pool/2";
  slot.clone = "/pool/2/clone";
  slot.worktree = "/pool/2/worktree";
  const std::string common =
      R"("token":"s-0123456789ab","identity":"github.com/acme/tool","branch":"agents/fix","base":"main",)";
  const struct {
    const char* name;
    Record record;
    OpenedMark mark;
    bool created;
    std::optional<BranchPrefix> prefix;
    std::optional<OpenedConflict> conflict;
    std::string json;
  } cases[] = {
      {"fresh run root with a prefix", run, OpenedMark::None, true, BranchPrefix{"agents/", "prefix: of /h/branches.yml"},
       {},
       "{" + common +
           R"("worktree":"/runs/s-0123456789ab/worktree","clone":"/runs/s-0123456789ab/clone","execution_checkout":"/src/tool","publication_checkout":"/src/tool","placement":{"kind":"run-root"},"branch_prefix":{"prefix":"agents/","from":"prefix: of /h/branches.yml"}})"},
      {"continued in a new slot worktree, with a conflict", slot, OpenedMark::Continued, true, {},
       OpenedConflict{{"a.txt", "b/c.txt"}, "1111", "2222"},
       "{" + common +
           R"("worktree":"/pool/2/worktree","clone":"/pool/2/clone","execution_checkout":"/src/tool","publication_checkout":"/src/tool","placement":{"kind":"slot","slot":2,"created":true},"continued":true,"conflict":{"paths":["a.txt","b/c.txt"],"base_commit":"1111","branch_tip":"2222"}})"},
      {"resumed in its slot", slot, OpenedMark::Reused, false, {}, {},
       "{" + common +
           R"("worktree":"/pool/2/worktree","clone":"/pool/2/clone","execution_checkout":"/src/tool","publication_checkout":"/src/tool","placement":{"kind":"slot","slot":2,"created":false},"reused":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::to_compact(session_opened_payload(c.record, c.mark, c.created, c.prefix, c.conflict)), c.json)
        << c.name;
  }
}

}  // namespace
}  // namespace korvel::workspace
