/*
 * Checks when a branch that was already verified may carry on without being verified again.
 * ResumeWorld sets up a record, a registry and a host answer that agree, and the tests disturb
 * them before calling resume_verified_publication. The outcomes are a ResumablePublication that
 * holds a lease, a silent NotResumable that keeps the record, a refusal that deletes the record
 * and gives its reason on standard error, and an error when the location is in use. run()
 * condenses the first three into an Answer.
 */
#include "publish/publication_resume.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "branch_world.hpp"
#include "locks/locks.hpp"
#include "verified/verified.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::rev_of;
using test_support::write_file;
using verified::forget_record;
using verified::record_path;
using verified::record_verified_publication;
using verified::Unreadable;
using verified::VerifiedPublication;

const std::string kUrl = "https://github.com/o/r/pull/7";

// A branch published through a change request: its record written the way the change-request
// opening writes it, and the host answering that change request open at the verified tip.
struct ResumeWorld : test_support::BranchWorld {
  const std::string branch = "feature/x";
  std::string tip;

  // The order counts: write_record stores `tip`, and the host's open change must carry the same
  // commit, so the branch has to be made first.
  ResumeWorld() {
    save_registry();
    tip = make_branch(branch);
    write_record();
    host.open = std::vector<host::ChangeRequest>{change("7", tip)};
  }

  static host::ChangeRequest change(const std::string& number, const std::string& head) {
    host::ChangeRequest c;
    c.number = number;
    // The url stays kUrl whatever the number, so change("8", tip) differs from the recorded change
    // request in its number alone.
    c.url = *url::parse(kUrl);
    c.head = head;
    c.base = "main";
    return c;
  }

  // Writes the record from the checkout's present state, including its hooks configuration. A test
  // that moves the tip or the hooks calls this again when the record should match, and leaves it
  // out when a mismatch is wanted.
  void write_record() {
    VerifiedPublication publication{identity, branch, "main", work, work, trailers::TrailerKeys::defaults()};
    record_verified_publication(publication, tip, "7", kUrl);
  }

  fs::path record_file() const { return *record_path(identity, branch); }

  Result<Resumption> resume(std::optional<records::MergePolicy> requested = std::nullopt) {
    auto opener = [this](const std::string& slug) { return hosts.open_host(slug); };
    return resume_verified_publication(reg, work, branch, requested, opener);
  }
};

struct Answer {
  bool resumable = false;
  bool record_kept = true;
  std::string said;  // standard error
};

// `r` lives until the return, so the lease is given up by the time the caller has its Answer, and
// run can be called repeatedly on one world. The record file is looked for after the resumption,
// which shows whether that removed it.
Answer run(ResumeWorld& w, std::optional<records::MergePolicy> requested = std::nullopt) {
  testing::internal::CaptureStderr();
  auto r = w.resume(requested);
  Answer a;
  a.said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok()) << r.error().fmt();
  if (r.ok()) a.resumable = std::holds_alternative<ResumablePublication>(*r);
  a.record_kept = fs::exists(w.record_file());
  return a;
}

// Gives the whole expected text of standard error, so a case also fails if anything else is
// printed.
std::string refused(const std::string& reason) {
  return fmt::format("korvel: the verified publication of feature/x cannot be resumed \u2014 {} \u2014 so it is verified "
                     "again\n",
                     reason);
}

TEST(ResumeVerifiedPublication, AWrittenRecordResumes) {
  ResumeWorld w;
  testing::internal::CaptureStderr();
  auto r = w.resume();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  auto* resumed = std::get_if<ResumablePublication>(&*r);
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ(resumed->repository.identity, w.identity);
  EXPECT_EQ(resumed->merge_policy, records::MergePolicy::ChangeAuto);
  EXPECT_EQ(resumed->location, w.work);
  EXPECT_EQ(resumed->record.tip, w.tip);
  EXPECT_EQ(resumed->record.base_commit, rev_of(w.work, "origin/main"));
  EXPECT_EQ(resumed->change, ResumeWorld::change("7", w.tip));
  EXPECT_EQ(resumed->trailer_keys, trailers::TrailerKeys::defaults());
  EXPECT_EQ(w.host.asked, (std::vector<std::pair<std::string, std::string>>{{"feature/x", "main"}}));
  EXPECT_TRUE(fs::exists(w.record_file()));
  // The location is leased while the answer lives, and free once it is gone.
  const std::string lock = publish::publication_lock_name(w.work);
  EXPECT_TRUE(resumed->lease.lock.has_value());
  EXPECT_TRUE(*locks::is_held(lock));
  // Overwriting the held answer destroys the publication and the lease inside it, which frees the
  // lock. `resumed` points into `r` and must not be used after this.
  r = NotResumable{};
  EXPECT_FALSE(*locks::is_held(lock));
}

TEST(ResumeVerifiedPublication, SilentAnswersKeepTheRecord) {
  struct Case {
    std::string name;
    std::function<void(ResumeWorld&)> arrange;
    std::optional<records::MergePolicy> requested;
  };
  const Case cases[] = {
      {"no record", [](ResumeWorld& w) { forget_record(w.identity, w.branch); }, std::nullopt},
      {"requested local-direct widens change-auto", [](ResumeWorld&) {}, records::MergePolicy::LocalDirect},
      {"requested change-direct widens change-auto", [](ResumeWorld&) {}, records::MergePolicy::ChangeDirect},
      {"unregistered repository",
       [](ResumeWorld& w) { w.reg.checkouts.clear(); },
       std::nullopt},
      {"an incomplete step above the verified base",
       [](ResumeWorld& w) {
         git(w.work, {"checkout", "-q", w.branch});
         // The tip, the record and the host's answer are all moved to this new commit, so they
         // agree and only the incomplete-step mark in its message is left to stop the resumption.
         w.tip = w.repo.commit("half.txt", "half\n", "wip (incomplete step)");
         git(w.work, {"checkout", "-q", "main"});
         w.write_record();
         w.host.open = std::vector<host::ChangeRequest>{ResumeWorld::change("7", w.tip)};
       },
       std::nullopt},
      {"an incomplete-step trailer under another prefix",
       [](ResumeWorld& w) {
         git(w.work, {"checkout", "-q", w.branch});
         // The blank line puts the status in the message's last paragraph, where git looks for
         // trailers.
         w.tip = w.repo.commit("half.txt", "half\n", "feat: half\n\nOther-Status: incomplete");
         git(w.work, {"checkout", "-q", "main"});
         w.write_record();
         w.host.open = std::vector<host::ChangeRequest>{ResumeWorld::change("7", w.tip)};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeWorld w;
    c.arrange(w);
    // Taken after arrange, because the "no record" case has already deleted the file; the check is
    // that resuming changes nothing either way.
    bool had_record = fs::exists(w.record_file());
    Answer a = run(w, c.requested);
    EXPECT_FALSE(a.resumable);
    EXPECT_EQ(a.said, "");
    EXPECT_EQ(a.record_kept, had_record);
  }
}

TEST(ResumeVerifiedPublication, ANarrowerRequestedPolicyGoesOn) {
  ResumeWorld w;
  auto r = w.resume(records::MergePolicy::ChangeOpen);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  auto* resumed = std::get_if<ResumablePublication>(&*r);
  ASSERT_NE(resumed, nullptr);
  // The request narrows only this resumption's merge_policy; policy.publication still holds the
  // repository's own change-auto.
  EXPECT_EQ(resumed->merge_policy, records::MergePolicy::ChangeOpen);
  EXPECT_EQ(resumed->policy.publication, records::MergePolicy::ChangeAuto);
}

TEST(ResumeVerifiedPublication, RefusalsRemoveTheRecordAndSayWhy) {
  struct Case {
    std::string name;
    std::function<void(ResumeWorld&)> arrange;
    std::function<std::string(ResumeWorld&)> reason;
  };
  const std::string changed =
      "what verified it \u2014 its hooks, the environment they were handed, or the rules \u2014 has changed";
  // Shared by four cases: no open request, another head, another number, and a host that cannot be
  // asked. An error from the host is thus refused like a closed change request and also removes
  // the record.
  const std::string gone = kUrl + " is no longer open from feature/x into main at the commit it verified";
  const Case cases[] = {
      {"damaged record",
       [](ResumeWorld& w) { write_file(w.record_file(), "{\"identity\": "); },
       [](ResumeWorld& w) {
         auto read = verified::read_record(w.identity, w.branch);
         return "it cannot be read: " + std::get<Unreadable>(read).reason;
       }},
      {"the identity now publishes local-direct", [](ResumeWorld& w) { w.rules("local-direct"); },
       [](ResumeWorld&) { return std::string("this identity now publishes local-direct"); }},
      {"a commit added after the verification",
       [](ResumeWorld& w) {
         // w.tip and the record stay at the old commit, which is what makes the branch count as
         // moved.
         git(w.work, {"checkout", "-q", w.branch});
         w.repo.commit("more.txt", "more\n", "feat: more");
         git(w.work, {"checkout", "-q", "main"});
       },
       [](ResumeWorld&) { return std::string("the branch has moved since it was verified"); }},
      {"the base moved on the origin", [](ResumeWorld& w) { w.advance_origin_main(); },
       [](ResumeWorld&) { return std::string("its base main is not where it was verified against"); }},
      {"a hooks directory configured since",
       [](ResumeWorld& w) {
         // Configured after the record was written, so the fingerprint no longer matches, even
         // though the hook does nothing but exit 0.
         fs::create_directories(w.work / "hooks");
         write_file(w.work / "hooks" / "pre-push", "#!/bin/sh\nexit 0\n");
         git(w.work, {"config", "core.hooksPath", (w.work / "hooks").string()});
       },
       [changed](ResumeWorld&) { return changed; }},
      {"a trailer prefix set in the rules", [](ResumeWorld& w) { w.rules("change-auto", "trailer_prefix: Acme-\n"); },
       [changed](ResumeWorld&) { return changed; }},
      {"the change request is no longer open",
       [](ResumeWorld& w) { w.host.open = std::vector<host::ChangeRequest>{}; },
       [gone](ResumeWorld&) { return gone; }},
      {"pushed to from elsewhere",
       [](ResumeWorld& w) { w.host.open = std::vector<host::ChangeRequest>{ResumeWorld::change("7", std::string(40, 'a'))}; },
       [gone](ResumeWorld&) { return gone; }},
      {"another change request from the branch",
       [](ResumeWorld& w) { w.host.open = std::vector<host::ChangeRequest>{ResumeWorld::change("8", w.tip)}; },
       [gone](ResumeWorld&) { return gone; }},
      {"the host cannot be asked",
       [](ResumeWorld& w) { w.host.open = Error::InvalidInput("gh is not signed in"); },
       [gone](ResumeWorld&) { return gone; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeWorld w;
    c.arrange(w);
    // Worked out before run, because the refusal deletes the record that the damaged-record case
    // reads its reason from.
    const std::string reason = c.reason(w);
    Answer a = run(w);
    EXPECT_FALSE(a.resumable);
    EXPECT_EQ(a.said, refused(reason));
    EXPECT_FALSE(a.record_kept);
  }
}

TEST(ResumeVerifiedPublication, AnInTreeHooksPathRoundTrips) {
  // The record is fingerprinted from the hooks path the publication's worktree has configured;
  // resumption must arrive at the same fingerprint from the branch's own checkout.
  ResumeWorld w;
  git(w.work, {"config", "core.hooksPath", ".githooks"});
  w.write_record();
  EXPECT_TRUE(run(w).resumable);
  fs::create_directories(w.work / "hooks");
  write_file(w.work / "hooks" / "commit-msg", "#!/bin/sh\nexit 0\n");
  git(w.work, {"config", "core.hooksPath", (w.work / "hooks").string()});
  // A new hooks path needs a fresh record, as the fingerprint comes from the configuration at the
  // time of writing. Without this the next run would refuse and delete the record.
  w.write_record();
  EXPECT_TRUE(run(w).resumable);
  // An edited hook is another fingerprint.
  write_file(w.work / "hooks" / "commit-msg", "#!/bin/sh\nexit 1\n");
  Answer a = run(w);
  EXPECT_FALSE(a.resumable);
  EXPECT_FALSE(a.record_kept);
}

TEST(ResumeVerifiedPublication, ALocationAlreadyInUseFailsTheCommand) {
  ResumeWorld w;
  // Held in a named variable to the end of the test, so the lock is still taken during resume.
  // That is an error and not a refusal, and the record stays for a later try.
  auto holder = locks::try_lock(publish::publication_lock_name(w.work), false);
  ASSERT_TRUE(holder.ok() && holder->has_value());
  auto r = w.resume();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::exists(w.record_file()));
}

}  // namespace
}  // namespace korvel::publish
