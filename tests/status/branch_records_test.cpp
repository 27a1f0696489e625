/*
 * Tests how the folded summaries of event streams are searched for what is known about one branch.
 * A summary belongs to a branch either by its labels, repository identity and branch, or by its
 * name, such as publish-branch-feature-x, or because the caller names it as the session. From the
 * summaries that belong, the newest record of each kind is chosen by stamp: opened change, merge,
 * draft, preserved push and retirement. The tests build summaries by hand, without stream files,
 * and give them stamps one second apart to show which record wins, what a tie does and which
 * records are passed over.
 */
#include "status/branch_records.hpp"

#include <gtest/gtest.h>

#include "ids/ids.hpp"
#include "registry/registered_key.hpp"

namespace korvel::status {
namespace {

using fold::LabelledScope;
using fold::RepositoryScope;
using fold::Stamp;

constexpr const char* kId = "github.com/acme/tool";
// These three stamps have a fixed width, so their text order is also their time order.
constexpr const char* kT1 = "2026-03-01T10:00:01.000Z";
constexpr const char* kT2 = "2026-03-01T10:00:02.000Z";
constexpr const char* kT3 = "2026-03-01T10:00:03.000Z";
// Forty characters, the length of a full SHA-1 object id.
const std::string kSha(40, 'a');
const std::string kSha2(40, 'b');

// Without identity and branch the summary has no labels and can be found by its name alone.
Recorded summary(std::string token, std::optional<std::string> identity = std::nullopt,
                 std::optional<std::string> branch = std::nullopt) {
  Recorded r;
  r.token = std::move(token);
  r.identity = std::move(identity);
  r.branch = std::move(branch);
  return r;
}

fold::Stamped<fold::Opened> opened(const char* at, std::string url, std::optional<std::string> id = std::nullopt) {
  return {Stamp{at}, fold::Opened{std::move(url), std::move(id), std::nullopt}};
}

// Reduces the references to their names, in order, so that one comparison checks both selection
// and order.
std::vector<std::string> tokens(const SummaryRefs& refs) {
  std::vector<std::string> out;
  for (const Recorded& r : refs) out.push_back(r.token);
  return out;
}

TEST(BranchRecords, StreamsThatSpeakOfABranch) {
  // The session's own stream comes first, then the names derived from the branch, with the slash
  // turned into a dash.
  EXPECT_EQ(stream_names_for_branch("feature/x", std::string("s-1")),
            (std::vector<std::string>{"s-1", "publish-branch-feature-x", "recover-feature-x", "preserve-feature-x"}));
  // A branch with a character outside plain ASCII gets its short id in the name instead. With no
  // session given, the publish-branch name moves up to index 0.
  const std::string odd = ids::short_id("feature/ä");
  EXPECT_EQ(stream_names_for_branch("feature/ä", std::nullopt)[0], "publish-branch-" + odd);

  // s-9 matches by labels and the first one by name. s-2 has the right repository but another
  // branch, s-3 the right branch in another repository, and s-1 has no labels at all.
  std::vector<Recorded> all = {summary("publish-branch-feature-x"), summary("s-9", kId, "feature/x"),
                               summary("s-1"), summary("s-2", kId, "other"), summary("s-3", "h/o/n", "feature/x")};
  EXPECT_EQ(tokens(summaries_for_branch(all, kId, "feature/x", std::nullopt)),
            (std::vector<std::string>{"publish-branch-feature-x", "s-9"}));
  // Naming s-1 as the session brings it in. It comes last because the result keeps the order of
  // the input, not the order of the derived names.
  EXPECT_EQ(tokens(summaries_for_branch(all, kId, "feature/x", std::string("s-1"))),
            (std::vector<std::string>{"publish-branch-feature-x", "s-9", "s-1"}));
  // By name alone: the labelled stream s-9 is not one of the branch's own streams.
  EXPECT_EQ(tokens(stream_names_for_branch(all, kId, "feature/x", std::string("s-1"))),
            (std::vector<std::string>{"publish-branch-feature-x", "s-1"}));
}

TEST(BranchRecords, NewestOpenedAndMergedRecordsOfTheRepository) {
  Recorded a = summary("s-1", kId, "feature/x");
  a.proofs[LabelledScope{kId}].opened = opened(kT1, "https://github.com/acme/tool/pull/1", "1");
  // Newer, but it names another repository: passed over.
  a.proofs[RepositoryScope{"github.com/ACME/tool"}].opened = opened(kT3, "https://github.com/acme/other/pull/9");
  // The scope spells the repository in another case and still counts as the same one. The landing
  // has no URL that could contradict it.
  a.proofs[RepositoryScope{"github.com/ACME/tool"}].landing =
      fold::Stamped<fold::RecordedLanding>{Stamp{kT2}, {fold::ObjectId{kSha}, std::nullopt, std::nullopt}};
  // No labels here: this summary reaches feature/x through its name.
  Recorded b = summary("publish-branch-feature-x");
  // Equal stamps across summaries: the later one wins.
  b.proofs[LabelledScope{kId}].opened = opened(kT1, "https://github.com/acme/tool/pull/2", "2");
  b.proofs[LabelledScope{kId}].landing = fold::Stamped<fold::RecordedLanding>{
      Stamp{kT1}, {fold::ObjectId{kSha2}, std::nullopt, fold::Url{"https://github.com/acme/other/pull/3"}}};

  // The record at kT3 is newer, but its URL belongs to acme/other, so the one at kT1 is the
  // answer.
  EXPECT_EQ(newest_opened_record(a, kId)->value.url, "https://github.com/acme/tool/pull/1");
  EXPECT_EQ(newest_merged_record(a, kId)->value.commit.text, kSha);  // no address: it counts
  EXPECT_FALSE(newest_merged_record(b, kId));                        // another repository's address

  std::vector<Recorded> all = {a, b};
  // Each kind of record is chosen by itself. Both opened records are stamped kT1, so pull/2 from
  // the later summary wins, while the merge comes from the first summary because the second one's
  // landing names acme/other.
  auto records = latest_publication_for_branch(all, kId, "feature/x", std::nullopt);
  EXPECT_EQ(records.change_url, "https://github.com/acme/tool/pull/2");
  EXPECT_EQ(records.opened->id, "2");
  EXPECT_EQ(records.opened_in, "publish-branch-feature-x");
  ASSERT_TRUE(records.change_address);
  EXPECT_EQ(records.merged->commit.text, kSha);
  auto merges = latest_merge_record_for_branch(all, kId, "feature/x", std::nullopt);
  EXPECT_EQ(merges.merged->commit.text, kSha);
  // The chosen landing carries no address, so the one given here is that of the newest opened
  // record.
  EXPECT_EQ(merges.change_address->href(), "https://github.com/acme/tool/pull/2");
}

// The draft is stamped kT2 and holds until it is lifted at the same moment or later: a lift at kT1
// came before it and changes nothing, a lift at kT2 ends it.
TEST(BranchRecords, DraftInForce) {
  struct Case {
    std::optional<const char*> lifted;
    bool in_force;
  } cases[] = {{std::nullopt, true}, {kT1, true}, {kT2, false}, {kT3, false}};
  for (const auto& c : cases) {
    Recorded s = summary("s-1", kId, "feature/x");
    s.draft = fold::Stamped<fold::DraftState>{Stamp{kT2}, fold::AwaitingChecks{}};
    if (c.lifted) s.lifted = Stamp{*c.lifted};
    auto records = latest_publication_for_branch({s}, kId, "feature/x", std::nullopt);
    EXPECT_EQ(records.draft.has_value(), c.in_force) << (c.lifted ? *c.lifted : "none");
  }
}

TEST(BranchRecords, PreservedPushDescribedAndQueued) {
  // The two summaries each hold a part of the answer: the first the preserved push and the merge
  // path, the second the description and the request to land.
  Recorded a = summary("s-1", kId, "feature/x");
  a.on_origin = fold::Stamped<fold::PreservedRecord>{Stamp{kT2}, {"feature/x", {"origin", kSha}}};
  a.merge_path = fold::Stamped<records::MergePathReport>{Stamp{kT2}, {records::MergePathVerdict::Pass, {}, "s-1"}};
  Recorded b = summary("preserve-feature-x");
  // Newer than the push above, but of another branch, although it sits in a stream named after
  // feature/x.
  b.on_origin = fold::Stamped<fold::PreservedRecord>{Stamp{kT3}, {"feature/other", {"origin", kSha2}}};
  b.asked_the_host_to_land = true;
  b.described = fold::Stamped<fold::DescribedReport>{Stamp{kT1}, {Stamp{kT1}, std::nullopt, "Title"}};
  auto records = latest_publication_for_branch({a, b}, kId, "feature/x", std::nullopt);
  // The branch inside the record decides, so the push at kT2 is returned and not the one at kT3.
  EXPECT_EQ(records.preserved, (records::OnOrigin{"origin", kSha}));
  EXPECT_EQ(records.push->recorded_by, "s-1");
  EXPECT_EQ(records.described->title, "Title");
  EXPECT_TRUE(records.merge_queued);
  // Asked for feature/other, the same two summaries give the push that was passed over above.
  EXPECT_EQ(newest_branch_record(std::vector<Recorded>{a, b}, "feature/other"), (records::OnOrigin{"origin", kSha2}));
}

// Builds a summary holding one retirement. Identity and branch go both on the labels and into the
// payload, so that they agree, and the time is kept twice: as the stamp that orders records and as
// the text in value.at.
Recorded retired(std::string token, const char* at, records::RetirementClass klass,
                 std::string identity = kId, std::string branch = "feature/x") {
  Recorded s = summary(std::move(token), identity, branch);
  fold::RetiredPayload p;
  p.identity = identity;
  p.branch = branch;
  p.tip = fold::Sha{kSha};
  p.klass = klass;
  p.proof = records::ContentIdentical{kSha2};
  s.retired = fold::Stamped<fold::RetiredRecord>{Stamp{at}, {p, at}};
  return s;
}

TEST(BranchRecords, RecordedRetirement) {
  // The newer record says Retirable and the older one Keep, so the class that comes back shows
  // which of them was used.
  std::vector<Recorded> all = {retired("s-1", kT2, records::RetirementClass::Retirable),
                               retired("s-2", kT1, records::RetirementClass::Keep)};
  // With 1 as the last argument the same records give no answer; with 0 the newest is returned.
  EXPECT_FALSE(recorded_retirement(all, kId, "feature/x", 1));
  auto r = recorded_retirement(all, kId, "feature/x", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at, kT2);
  EXPECT_EQ(r->tip, kSha);
  EXPECT_EQ(r->klass, records::RetirementClass::Retirable);
  // Spoils the time text but not the stamp. The record is still the newest, so recorded_retirement
  // gives no answer instead of falling back on s-2, while branch_retirement_records hands it out
  // as it is.
  all[0].retired->value.at = "yesterday";
  EXPECT_FALSE(recorded_retirement(all, kId, "feature/x", 0));
  EXPECT_EQ(branch_retirement_records(all, kId, "feature/x")->at, "yesterday");
}

TEST(BranchRecords, IdentitiesThatRetiredABranch) {
  // The tool repository retired the branch twice, lib once, and keep has a record of class Keep.
  std::vector<Recorded> all = {retired("a", kT2, records::RetirementClass::Retirable, "github.com/acme/tool"),
                               retired("b", kT2, records::RetirementClass::Retirable, "github.com/acme/lib"),
                               retired("c", kT3, records::RetirementClass::Retirable, "github.com/acme/tool"),
                               retired("d", kT3, records::RetirementClass::Keep, "github.com/acme/keep")};
  // One entry for each repository, in the order they first appear, and here the class Keep counts
  // too.
  EXPECT_EQ(identities_that_retired_branch(all, "feature/x", std::nullopt),
            (std::vector<WorkCandidate>{{"github.com/acme/tool", "feature/x"},
                                        {"github.com/acme/lib", "feature/x"},
                                        {"github.com/acme/keep", "feature/x"}}));
  EXPECT_EQ(identities_that_retired_branch(all, "feature/x", std::string("github.com/acme/lib")).size(), 1u);
  // One second after the last retirement, so nothing is left.
  EXPECT_TRUE(retirements_of_branch_since(all, "feature/x", "2026-03-01T10:00:04.000Z", std::nullopt, std::nullopt)
                  .empty());
  // The bound is inclusive: lib was retired exactly at kT2 and stays. The two are tool and lib;
  // the Keep record is left out although it is newer.
  EXPECT_EQ(retirements_of_branch_since(all, "feature/x", kT2, std::nullopt, std::nullopt).size(), 2u);
  // The address narrows the result to its repository, compared without regard to case.
  EXPECT_EQ(retirements_of_branch_since(all, "feature/x", kT2, std::string("https://github.com/ACME/LIB/pull/4"),
                                        std::nullopt),
            (std::vector<WorkCandidate>{{"github.com/acme/lib", "feature/x"}}));
  // An address naming none of them keeps them all.
  EXPECT_EQ(retirements_of_branch_since(all, "feature/x", kT2, std::string("https://h/o/n/pull/4"), std::nullopt)
                .size(),
            2u);
}

TEST(BranchRecords, SupersessionsInStampOrder) {
  // The second argument becomes superseded_by, which the test uses to tell the entries apart.
  auto entry = [](const char* at, std::string by) {
    return fold::Stamped<fold::SupersessionRecord>{
        Stamp{at}, {kId, "feature/x", std::move(by), fold::ChangeLanding{fold::Url{"https://h/o/n/pull/1"}}, {}}};
  };
  Recorded a = summary("s-1", kId, "feature/x");
  // Listed newest first, so the expected order can only come from sorting by stamp.
  a.superseded = {entry(kT2, "first"), entry(kT1, "oldest")};
  Recorded b = summary("publish-branch-feature-x");
  b.superseded = {entry(kT2, "second"), entry(kT1, "x")};
  // Moves the entry named x to another branch, and it must drop out although its stream is named
  // after feature/x.
  b.superseded[1].value.branch = "feature/y";
  std::vector<std::string> order;
  for (const auto& s : branch_superseded_records({a, b}, kId, "feature/x")) order.push_back(s.superseded_by);
  // oldest has kT1; first and second share kT2 and keep the order of their summaries.
  EXPECT_EQ(order, (std::vector<std::string>{"oldest", "first", "second"}));
}

TEST(BranchRecords, RegisteredKeyIgnoringCase) {
  std::map<std::string, registry::Identity> identities;
  identities["github.com/acme/tool"] = {};
  identities["github.com/acme/zed"] = {};
  // The answer is the key as registered, not the spelling that was asked for.
  EXPECT_EQ(registry::registered_key_ignoring_case(identities, "GitHub.com/ACME/Tool"), "github.com/acme/tool");
  // The whole key has to match; a registered key that is merely its beginning is not enough.
  EXPECT_FALSE(registry::registered_key_ignoring_case(identities, "github.com/acme/tool2"));
}

}  // namespace
}  // namespace korvel::status
