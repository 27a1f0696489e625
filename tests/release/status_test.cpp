/*
 * Drives release_status_of and acknowledge_release for the work ses-1, using a world of real probe
 * scripts and a faked answer about where the work landed. A test first sets the landing, any
 * stored baseline and the probe, since the call under test reads them when it runs. The typed
 * answer is then flattened to one line of text by describe and compared whole. Afterwards the
 * tests look at the side effects: the baseline and observation in the record file, and the events
 * in the release stream or the work's own stream.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "release/core.hpp"
#include "release/release_record.hpp"
#include "support/release_world.hpp"
#include "text/text.hpp"

namespace korvel::release {
namespace {

using test_support::FakeWorkStatus;
using test_support::kWorldIdentity;
using test_support::ReleaseWorld;

// Flattens an answer into one line so that a table row can hold its expectation as plain text. A
// failed call starts with "error: ", which keeps it apart from a call that succeeded with
// "not-answered: ".
std::string describe(const Result<ReleaseStatus>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        // The branches must be `if constexpr`, because each reads members that the other
        // alternatives lack. The last branch names no type, so an alternative added to
        // ReleaseStatus would compile and be described as "not-landed" until it gets its own
        // branch.
        if constexpr (std::is_same_v<T, StatusReleased>)
          return fmt::format("released {} {} {} {}", s.target, s.version, records::release_style_display(s.style),
                             word(s.source));
        else if constexpr (std::is_same_v<T, StatusNotReleased>)
          return fmt::format("not-released {} | {}", s.at_landing.value_or("<none>"), s.now);
        else if constexpr (std::is_same_v<T, StatusAwaiting>)
          return fmt::format("awaiting {} since {}: {}", s.target, s.since, s.action);
        else if constexpr (std::is_same_v<T, StatusNotAnswered>)
          return "not-answered: " + s.reason;
        else
          return "not-landed";
      },
      *r);
}

// "none" means that no baseline is stored for the landing, while "no-release" means that one is
// stored and says nothing was out. The closing std::get would throw on an alternative not handled
// here.
std::string describe(const std::optional<StoredBaseline>& b) {
  if (!b) return "none";
  if (auto* at = std::get_if<BaselineAt>(&*b)) return "at " + at->version;
  if (std::holds_alternative<BaselineNoRelease>(*b)) return "no-release";
  const auto& u = std::get<BaselineUnestablished>(*b);
  return "unestablished " + u.attempted_at + ": " + u.reason;
}

// Builds the long refusal given when there is no baseline to compare with. The detail says why it
// is missing, and the version goes into the suggested command: 2.0.0 if the probe printed that, or
// the literal <VERSION> if the probe failed. The target and the work are fixed to site and ses-1.
std::string no_baseline(const std::string& landing, const std::string& detail, const std::string& version) {
  return "not-answered: no baseline was captured for the release target \"site\" at landing " + landing +
         ", so a comparison would be unsound — the release carrying this very change may already be included in "
         "whatever the probe answers now. " +
         detail + ". Record the release that carries this landing with `korvel release acknowledge ses-1 --target site "
                  "--version " +
         version + "`";
}

// Googletest builds a new fixture for each test, so records, streams and probes start fresh per
// test, but are shared by the rows looped over inside one.
class ReleaseStatusOf : public ::testing::Test {
 protected:
  // Declares one automated target and one human-step target. The tests that call status() without
  // a target get their answer for site.
  ReleaseStatusOf() {
    world.declare(world.shell_target("site") + ReleaseWorld::human_target("docs", "publish the docs"), "site");
  }
  // Replaces the faked landing. A late_url marks a landing that the host reported late, which
  // makes the status call reconcile it before answering.
  void landed(const std::string& commit, std::optional<std::string> late_url = std::nullopt) {
    fake.work.landing = Landed{commit, std::move(late_url)};
  }
  Result<ReleaseStatus> status(std::optional<std::string> target = std::nullopt) {
    return release_status_of("ses-1", target, nullptr);
  }
  // Loads the record again on each call, so it sees what the status call stored. A record that
  // fails to load fails the test and then reads as "none".
  std::optional<StoredBaseline> baseline(const std::string& landing, const std::string& target = "site") {
    auto r = load_record(kWorldIdentity);
    EXPECT_TRUE(r.ok()) << r.error().fmt();
    return r.ok() ? baseline_at(r->baselines, target, landing) : std::nullopt;
  }
  // The exit code and the word boom must match the failing script used by the table below.
  std::string failing_reason() const {
    return "the shell probe \"sh " + world.probe_script("site").string() + "\" exited 3 and said boom";
  }

  ReleaseWorld world;
  // Supplies what the status call learns about the work: its landing, unreadable copies,
  // unanswered host question, history directory and stream. Tests change it before calling
  // status().
  FakeWorkStatus fake;
};

// Every row of the decision between the baseline at the landing and what the probe says now.
TEST_F(ReleaseStatusOf, BaselineAgainstTheProbe) {
  // The reason and the time are repeated in the text expected for the <unestablished:...> rows, so
  // they have to change together.
  const StoredBaseline unestablished = BaselineUnestablished{"the probe timed out", "2026-01-02T03:04:05.678Z"};
  const std::string fails = "echo boom >&2; exit 3";
  const struct Case {
    std::optional<StoredBaseline> before;
    std::string probe;
    std::string status;  // "<fails>" stands for the failing probe's reason
    std::string after;   // the baseline afterwards
    // Empty means that no observation is recorded for the landing. It is filled in the rows that
    // answer "released".
    std::string observed;
  } cases[] = {
      {BaselineAt{"1.2.0"}, "echo 1.2.0", "not-released 1.2.0 | 1.2.0", "at 1.2.0", ""},
      {BaselineAt{"1.2.0"}, "echo 1.3.0", "released site 1.3.0 automated probed", "at 1.2.0", "1.3.0"},
      {BaselineAt{"1.2.0"}, "echo 1.2.0+build.7", "released site 1.2.0+build.7 automated probed", "at 1.2.0",
       "1.2.0+build.7"},
      {BaselineAt{"1.2.0"}, "echo 1.2.0-rc.1", "not-released 1.2.0 | 1.2.0-rc.1", "at 1.2.0", ""},
      // Not a text comparison: 1.9.0 is older than 1.10.0.
      {BaselineAt{"1.10.0"}, "echo 1.9.0", "not-released 1.10.0 | 1.9.0", "at 1.10.0", ""},
      {BaselineAt{"1.2"}, "echo 1.3.0",
       "not-answered: the landing version \"1.2\" of the release target \"site\" is not a semantic version, so this "
       "build cannot say whether one carries the other; a string comparison would report a yank or a re-tag as a release",
       "at 1.2", ""},
      {BaselineAt{"1.2.0"}, "echo v1.3.0",
       "not-answered: the current version \"v1.3.0\" of the release target \"site\" is not a semantic version, so "
       "this build cannot say whether one carries the other; a string comparison would report a yank or a re-tag as a "
       "release",
       "at 1.2.0", ""},
      {BaselineAt{"1.2.0"}, ":", "not-released 1.2.0 | ", "at 1.2.0", ""},
      {BaselineAt{"1.2.0"}, fails, "<fails>", "at 1.2.0", ""},
      {BaselineNoRelease{}, "echo 1.0.0", "released site 1.0.0 automated probed", "no-release", "1.0.0"},
      // A version after no release need not be a semantic one.
      {BaselineNoRelease{}, "echo nightly", "released site nightly automated probed", "no-release", "nightly"},
      {BaselineNoRelease{}, ":", "not-released <none> | ", "no-release", ""},
      {BaselineNoRelease{}, fails, "<fails>", "no-release", ""},
      // Without an established baseline only "nothing is released" can be answered, and it
      // becomes the baseline.
      {std::nullopt, ":", "not-released <none> | ", "no-release", ""},
      {unestablished, ":", "not-released <none> | ", "no-release", ""},
      {std::nullopt, "echo 2.0.0", "<none:2.0.0>", "none", ""},
      {std::nullopt, fails, "<none:<VERSION>>", "none", ""},
      {unestablished, "echo 2.0.0", "<unestablished:2.0.0>", describe(unestablished), ""},
      {unestablished, fails, "<unestablished:<VERSION>>", describe(unestablished), ""},
  };
  int row = 0;
  for (const auto& c : cases) {
    // Rows share one record file, so each needs its own landing. The row number is padded to 40
    // hexadecimal digits: row 1 becomes 39 zeros and a 1, and row 10 ends in a.
    const std::string landing = fmt::format("{:040x}", ++row);
    SCOPED_TRACE(landing + " " + describe(c.before) + " / " + c.probe);
    if (c.before) {
      ASSERT_TRUE(store_baselines(kWorldIdentity, "site", landing, *c.before).ok());
    }
    world.set_probe("site", c.probe);
    landed(landing);
    std::string expected = c.status;
    if (expected == "<fails>") expected = "not-answered: " + failing_reason();
    else if (expected.rfind("<none:", 0) == 0)
      expected = no_baseline(landing, "no probe was run for this target at that landing",
                             expected.substr(6, expected.size() - 7));
    else if (expected.rfind("<unestablished:", 0) == 0)
      expected = no_baseline(landing, "no baseline could be established at 2026-01-02T03:04:05.678Z: the probe timed out",
                             expected.substr(15, expected.size() - 16));
    // The status call has to come before the record is read, since an answer of "nothing is
    // released" may itself store the baseline.
    EXPECT_EQ(describe(status()), expected);
    EXPECT_EQ(describe(baseline(landing)), c.after);
    auto record = load_record(kWorldIdentity);
    ASSERT_TRUE(record.ok());
    // Looked up with find and count, because the target may have no observations yet, and those
    // present may belong to earlier rows.
    auto t = record->observed.find("site");
    std::string observed;
    if (t != record->observed.end() && t->second.count(landing)) observed = t->second.at(landing);
    EXPECT_EQ(observed, c.observed);
  }
}

// Two runs give two release-probed events but one release-observed event. The answer follows the
// probe to 1.4.0, while the record keeps 1.3.0, the version first seen to carry the landing.
TEST_F(ReleaseStatusOf, ObservedOnceOverRepeatedRuns) {
  const std::string landing(40, 'a');
  ASSERT_TRUE(store_baselines(kWorldIdentity, "site", landing, BaselineAt{"1.2.0"}).ok());
  landed(landing);
  world.set_probe("site", "echo 1.3.0");
  EXPECT_EQ(describe(status()), "released site 1.3.0 automated probed");
  world.set_probe("site", "echo 1.4.0");
  EXPECT_EQ(describe(status()), "released site 1.4.0 automated probed");
  const auto stream = ReleaseWorld::release_stream();
  EXPECT_EQ(ReleaseWorld::count_of(stream, "release-probed"), 2u);
  EXPECT_EQ(ReleaseWorld::count_of(stream, "release-observed"), 1u);
  auto record = load_record(kWorldIdentity);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->observed.at("site").at(landing), "1.3.0");
}

// The probe runs between the unlocked read of the baseline and the store of "no release": a
// baseline another process establishes in that window is kept, and answers.
TEST_F(ReleaseStatusOf, NoReleaseNeverOverwritesABaselineEstablishedMeanwhile) {
  const std::string landing(40, 'b');
  // Doubled braces are how fmt writes a literal brace, so the result is an ordinary JSON record
  // holding "at 1.0.0" for this landing.
  const std::string theirs = fmt::format(
      R"({{"version": 1, "identity": "{}", "baselines": {{"site": {{"{}": {{"state": "at", "version": "1.0.0"}}}}}}}})",
      kWorldIdentity, landing);
  test_support::write_file(world.probes.path() / "theirs.json", theirs + "\n");
  for (const auto& before : {std::optional<StoredBaseline>(), std::optional<StoredBaseline>(BaselineUnestablished{
                                                                  "the probe timed out", "2026-01-02T03:04:05.678Z"})}) {
    SCOPED_TRACE(describe(before));
    // Without this, the second round would start from the 1.0.0 baseline that the first one left
    // behind.
    std::filesystem::remove(world.record_file());
    if (before) {
      ASSERT_TRUE(store_baselines(kWorldIdentity, "site", landing, *before).ok());
    }
    // The probe plays the other process by copying the prepared record into place while it runs.
    // It creates the directory first, as nothing may have been stored yet, and it prints nothing,
    // which reads as no release.
    world.set_probe("site", "mkdir -p " + world.record_file().parent_path().string() + " && cp " +
                                (world.probes.path() / "theirs.json").string() + " " + world.record_file().string());
    landed(landing);
    EXPECT_EQ(describe(status()), "not-released 1.0.0 | ");
    EXPECT_EQ(describe(baseline(landing)), "at 1.0.0");
  }
}

TEST_F(ReleaseStatusOf, WorkThatHasNotLanded) {
  // The command named is the reference as it was asked, which `korvel status` reads as well.
  const std::string unrecorded =
      "not-answered: nothing records that feature reached its base — no landing, no change request's number in the "
      "base's history, and no landing trailer — and the base already carries what it changed, so there is no landing "
      "commit to compare a release against. `korvel status ses-1` reports what history does say";
  // Unreadable copies outweigh both NotLanded and Unrecorded. The count and the reasons, joined by
  // "; ", come from the unreadable_copies list.
  const std::string undecided =
      "not-answered: whether feature reached its base could not be decided, and 2 of this identity's copies of its "
      "work could not be read: copy one is gone; copy two is locked";
  const std::string unanswered =
      "not-answered: whether feature landed could not be decided: the host could not be asked what became of "
      "https://github.com/o/n/pull/7: HTTP 502. `korvel status ses-1` says what is known without it";
  const std::string asked = "the host could not be asked what became of https://github.com/o/n/pull/7: HTTP 502";
  const struct {
    WorkLanding landing;
    std::vector<std::string> unreadable;
    std::string status;
    std::optional<std::string> host_unanswered;
  } cases[] = {
      {NotLanded{}, {}, "not-landed", std::nullopt},
      {NotLanded{}, {"copy one is gone", "copy two is locked"}, undecided, std::nullopt},
      {Unrecorded{"the base already carries what it changed"}, {}, unrecorded, std::nullopt},
      {Unrecorded{}, {"copy one is gone", "copy two is locked"}, undecided, std::nullopt},
      // A host that could not be asked leaves the landing undecided, whatever the copies say.
      {NotLanded{}, {}, unanswered, asked},
      {Unrecorded{"the base already carries what it changed"}, {}, unanswered, asked},
  };
  // The probe would create this file, so its absence after the loop shows that no row ran the
  // probe.
  const auto marker = world.probes.path() / "ran";
  world.set_probe("site", "touch " + marker.string());
  for (const auto& c : cases) {
    fake.work.landing = c.landing;
    fake.work.unreadable_copies = c.unreadable;
    fake.work.host_unanswered = c.host_unanswered;
    // The capture has to be closed again in each round, since googletest allows one stderr capture
    // at a time. A row with no unreadable copies expects no output at all.
    testing::internal::CaptureStderr();
    auto s = status();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(describe(s), c.status);
    std::string warnings;
    for (const auto& u : c.unreadable) warnings += "korvel: warning: " + u + "\n";
    EXPECT_EQ(err, warnings);
  }
  // Neither a probe nor the release stream was touched.
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(*stream::stream_path(ReleaseWorld::release_stream())));
}

TEST_F(ReleaseStatusOf, AcknowledgedAutomatedTargetRunsNoProbe) {
  const std::string landing(40, 'c');
  ASSERT_TRUE(store_acknowledgement(kWorldIdentity, "site", landing, "2.1.0", "Ann", "ses-1", false).ok());
  const auto marker = world.probes.path() / "ran";
  // If the probe ran, it would leave the marker and offer 9.9.9. The answer must be the
  // acknowledged 2.1.0 instead.
  world.set_probe("site", "touch " + marker.string() + "; echo 9.9.9");
  landed(landing);
  EXPECT_EQ(describe(status()), "released site 2.1.0 automated acknowledged");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(ReleaseWorld::count_of(ReleaseWorld::release_stream(), "release-probed"), 0u);
}

TEST_F(ReleaseStatusOf, HumanStepTarget) {
  const std::string commit = world.repo.head();
  // The wait is counted from the commit's committer date. Git ends its output with a newline,
  // hence the trim below.
  const std::string since = test_support::git(world.repo.work, {"show", "-s", "--format=%cI", commit});
  landed(commit);
  fake.work.history_dir = world.repo.work;
  EXPECT_EQ(describe(status("docs")), "awaiting docs since " + std::string(text::trim_white_space(since)) +
                                          ": publish the docs");
  fake.work.history_dir = world.probes.path();  // holds no repository
  EXPECT_EQ(describe(status("docs")), "not-answered: the landing " + commit +
                                          " is not readable in any repository this host holds, so how long docs has "
                                          "waited cannot be said");
  // A landing spelt like an option is asked about as a revision, and is not one.
  fake.work.history_dir = world.repo.work;
  const auto written = world.probes.path() / "shown";
  // Git would take this landing as its option to write output to a file. The directory must still
  // be empty afterwards, which shows that it was not taken that way.
  const std::string option = "--output=" + written.string();
  landed(option);
  EXPECT_EQ(describe(status("docs")), "not-answered: the landing " + option +
                                          " is not readable in any repository this host holds, so how long docs has "
                                          "waited cannot be said");
  EXPECT_TRUE(std::filesystem::directory_iterator(world.probes.path()) == std::filesystem::directory_iterator());
  landed(commit);
  ASSERT_TRUE(store_acknowledgement(kWorldIdentity, "docs", commit, "3.0.0", "Ann", "ses-1", false).ok());
  // With no history directory the commit's date cannot be looked up, so this shows that an
  // acknowledged target is answered without it.
  fake.work.history_dir.reset();
  EXPECT_EQ(describe(status("docs")), "released docs 3.0.0 human-step acknowledged");
}

// A target that is not declared fails the call, so the text starts with "error: " and not
// "not-answered: ". The message lists the declared names in their order of declaration.
TEST_F(ReleaseStatusOf, TargetChoiceRefusalsPass) {
  landed(std::string(40, 'd'));
  EXPECT_EQ(describe(status("blog")),
            "error: the repository example.com/acme/tool declares no release target blog; it declares site, docs. "
            "`korvel release targets example.com/acme/tool` lists them");
}

// A landing the host reported after its publication had ended is reconciled first: the
// baseline is captured from the probe and the landing journaled in the work's stream.
TEST_F(ReleaseStatusOf, LateLandingIsReconciledFirst) {
  const std::string commit = world.repo.commit("late.txt", "late\n");
  test_support::git(world.repo.work, {"push", "-q", "origin", "main"});
  // Names the stream that the late landing is journaled in, which is separate from the release
  // stream.
  fake.work.stream = "ses-1";
  landed(commit, "https://example.com/acme/tool/pull/9");
  world.set_probe("site", "echo 1.0.0");
  // The baseline is captured from the same probe that gives the current version, so the first
  // answer compares 1.0.0 with 1.0.0.
  EXPECT_EQ(describe(status()), "not-released 1.0.0 | 1.0.0");
  EXPECT_EQ(describe(baseline(commit)), "at 1.0.0");
  auto journaled = ReleaseWorld::events("ses-1");
  // Must stop the test on a mismatch, because the lines below index the first event.
  ASSERT_EQ(journaled.size(), 1u);
  EXPECT_EQ(journaled[0].kind, "change-merged");
  EXPECT_EQ(journaled[0].payload.find("url")->as_string(), "https://example.com/acme/tool/pull/9");
  EXPECT_EQ(journaled[0].payload.find("landing")->as_string(), commit);
  EXPECT_EQ(journaled[0].payload.find("branch"), nullptr);
}

// Nothing is stored when the release stream cannot be opened, so running the command again,
// once it can be, records the event and the observation that go with the acknowledgement.
TEST_F(ReleaseStatusOf, AcknowledgementWaitsForItsStream) {
  const std::string landing(40, 'f');
  landed(landing);
  const auto streams = world.home.path() / "streams";
  std::filesystem::remove_all(streams);
  // A plain file where the streams directory belongs keeps the release stream from being opened.
  test_support::write_file(streams, "in the way\n");
  test_support::ScopedEnv actor("KORVEL_ACTOR", "Ann");
  EXPECT_FALSE(acknowledge_release("ses-1", "docs", "1.0.0", false).ok());
  EXPECT_FALSE(std::filesystem::exists(world.record_file()));

  std::filesystem::remove(streams);
  auto again = acknowledge_release("ses-1", "docs", "1.0.0", false);
  ASSERT_TRUE(again.ok()) << again.error().fmt();
  // The outcome Recorded shows that the failed attempt left nothing that would turn this one into
  // a repeat.
  EXPECT_EQ(again->outcome, AcknowledgementOutcome::Recorded);
  EXPECT_EQ(ReleaseWorld::event_kinds(ReleaseWorld::release_stream()),
            (std::vector<std::string>{"release-acknowledged", "release-observed"}));
}

}  // namespace
}  // namespace korvel::release
