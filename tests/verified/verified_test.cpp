/*
 * Checks the records kept of verified publications, one JSON file per identity and branch under
 * the home directory. The first tests cover the file's path, the shape of its fields, the digest
 * of the inputs and what reading refuses. RecordingPublications then writes records through a real
 * repository with a bare origin, reads them back, and makes the write fail in different ways.
 * Failures show up only as warnings on stderr, so those tests capture it around the call. A fresh
 * home directory for each test keeps records from leaking between them.
 */
#include "verified/verified.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "git/git_env.hpp"
#include "ids/ids.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::verified {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::read_file;
using test_support::write_file;

const std::string kIdentity = "github.com/acme/tool";
// These have only the shape of ids: 40 and 64 lower-case hex digits. No repository here holds such
// a commit, so recording a tip does not need the commit to exist.
const std::string kTip = std::string(40, 'a');
const std::string kDigest = std::string(64, 'e');

class VerifiedRecords : public ::testing::Test {
 protected:
  // KORVEL_HOME must point at the scratch directory before a record call, since the record paths
  // are derived from it.
  void SetUp() override {
    git_test::hermetic_process_env();
    env.set("KORVEL_HOME", home.path().string());
  }
  // Works the path out independently of record_path: the digest of identity, a line feed and the
  // branch. Hashing turns the slash in "feature/x" into a flat file name.
  fs::path path_of(const std::string& branch) const {
    return home.path() / "verified" / (ids::sha256_hex(kIdentity + "\n" + branch) + ".json");
  }
  // The field order follows Boundary's aggregate initialisation; strings put in the wrong order
  // would still compile.
  Boundary sample(const std::string& branch = "feature/x") const {
    return Boundary{kIdentity, branch, kTip, "main", std::string(40, 'b'), kDigest, "7",
                    "https://github.com/acme/tool/pull/7"};
  }
  test_support::ScopedEnv env;
  test_support::TempDir home{"korvel-home"};
};

TEST_F(VerifiedRecords, OneFilePerIdentityAndBranch) {
  auto a = record_path(kIdentity, "feature/x");
  ASSERT_TRUE(a.ok()) << a.error().fmt();
  EXPECT_EQ(*a, path_of("feature/x"));
  EXPECT_EQ(*record_path(kIdentity, "feature/x"), *a);
  // The branch is hashed as written, so names differing only in case get separate files.
  EXPECT_NE(*record_path(kIdentity, "Feature/X"), *a);
  EXPECT_NE(*record_path("github.com/acme/other", "feature/x"), *a);

  env.set("KORVEL_HOME", "");
  EXPECT_FALSE(record_path(kIdentity, "feature/x").ok());
  forget_record(kIdentity, "feature/x");  // no home: nothing happens
}

TEST_F(VerifiedRecords, ForgettingRemovesTheFileAndIgnoresAMissingOne) {
  // The content is no valid record, which shows that forgetting does not have to read the file
  // first.
  write_file(path_of("b"), "{}");
  forget_record(kIdentity, "b");
  EXPECT_FALSE(fs::exists(path_of("b")));
  forget_record(kIdentity, "b");
  // A missing file reads as NoRecord, distinct from Unreadable, which is for a file that exists
  // but is refused.
  EXPECT_TRUE(std::holds_alternative<NoRecord>(read_record(kIdentity, "b")));
}

TEST(VerifiedFields, FirstMalformedFieldInOrder) {
  // The base commit has 64 digits while the tip has 40: both id lengths are accepted, each field
  // on its own.
  Boundary good{kIdentity, "b", kTip, "main", std::string(64, '0'), kDigest, "1", "u"};
  // Each edit spoils a copy of the good record. Where two fields are bad, the earlier one is
  // reported: a 39-digit tip with an empty base gives "tip". Commit ids may be upper case, but the
  // inputs digest may not.
  struct Case {
    const char* what;
    void (*edit)(Boundary&);
    std::optional<std::string> field;
  } cases[] = {
      {"well formed", [](Boundary&) {}, std::nullopt},
      {"upper-case ids", [](Boundary& r) { r.tip = std::string(40, 'A'); r.base_commit = std::string(64, 'F'); },
       std::nullopt},
      {"39-digit tip and empty base", [](Boundary& r) { r.tip = std::string(39, 'a'); r.base.clear(); }, "tip"},
      {"tip not hex", [](Boundary& r) { r.tip = std::string(39, 'a') + "g"; }, "tip"},
      {"base starting with a dash", [](Boundary& r) { r.base = "-main"; }, "base"},
      {"base with a double dot", [](Boundary& r) { r.base = "a..b"; }, "base"},
      {"41-digit base commit", [](Boundary& r) { r.base_commit = std::string(41, 'a'); }, "base_commit"},
      {"upper-case digest", [](Boundary& r) { r.inputs = std::string(64, 'E'); }, "inputs"},
      {"digest with a line feed", [](Boundary& r) { r.inputs = std::string(64, 'e') + "\n"; }, "inputs"},
      {"short digest", [](Boundary& r) { r.inputs = std::string(63, 'e'); }, "inputs"},
  };
  for (const auto& c : cases) {
    // A copy per case, so one edit cannot carry over into the next.
    Boundary r = good;
    c.edit(r);
    EXPECT_EQ(malformed_field(r), c.field) << c.what;
  }
}

TEST_F(VerifiedRecords, InputsDigestCoversVersionGateEnvironmentTrailersAndHooks) {
  const auto keys = trailers::TrailerKeys::defaults();
  fs::path hooks = home.path() / "hooks";
  write_file(hooks / "pre-push", "#!/bin/sh\nexit 0\n");
  write_file(hooks / "commit-msg", "#!/bin/sh\n");
  fs::create_directories(hooks / "nested");

  // The exact text digested, written out once.
  std::string text = "korvel 0.51.1\n"
                     "env KORVEL_COMPARISON_REMOTE=origin\n"
                     "env KORVEL_COMPARISON_BASE=main\n"
                     "trailers Korvel-Landed-Commit:\nKorvel-Status: incomplete\n"
                     "hooks " + hooks.string() + "\n"
                     "hook commit-msg " + ids::sha256_hex("#!/bin/sh\n") + "\n"
                     "hook pre-push " + ids::sha256_hex("#!/bin/sh\nexit 0\n") + "\n";
  auto full = inputs_digest(hooks, "main", keys);
  ASSERT_TRUE(full.ok()) << full.error().fmt();
  EXPECT_EQ(*full, ids::sha256_hex(text));

  // Uses EXPECT rather than ASSERT because a fatal assertion returns without a value, which a
  // lambda returning a string cannot do. A failure yields an empty string, which equals no digest.
  auto digest = [&](const std::optional<fs::path>& k, const std::string& base,
                    const trailers::TrailerKeys& t) -> std::string {
    auto d = inputs_digest(k, base, t);
    EXPECT_TRUE(d.ok()) << d.error().fmt();
    return d.ok() ? *d : std::string();
  };
  const std::string none = digest(std::nullopt, "main", keys);
  EXPECT_EQ(none, ids::sha256_hex("korvel 0.51.1\nenv KORVEL_COMPARISON_REMOTE=origin\nenv "
                                  "KORVEL_COMPARISON_BASE=main\ntrailers Korvel-Landed-Commit:\nKorvel-Status: "
                                  "incomplete\nhooks none\n"));
  // A relative hooks path goes in by name alone, marked in-tree, with no hook lines.
  EXPECT_EQ(digest(fs::path(".githooks"), "main", keys),
            ids::sha256_hex("korvel 0.51.1\nenv KORVEL_COMPARISON_REMOTE=origin\nenv "
                            "KORVEL_COMPARISON_BASE=main\ntrailers Korvel-Landed-Commit:\nKorvel-Status: "
                            "incomplete\nhooks in-tree .githooks\n"));
  EXPECT_NE(digest(std::nullopt, "develop", keys), none);
  EXPECT_NE(digest(std::nullopt, "main", trailers::TrailerKeys::from_prefix("Acme-")), none);

  // Every file counts, samples included; a missing directory has no hook lines.
  write_file(hooks / "pre-push.sample", "sample\n");
  EXPECT_NE(digest(hooks, "main", keys), *full);
  fs::remove(hooks / "pre-push.sample");
  // Removing the sample brings back the first digest, so it depends on names and contents and not
  // on when the directory changed.
  EXPECT_EQ(digest(hooks, "main", keys), *full);
  // Only the exit status differs, and the name stays the same: the content's own digest is what
  // changes the result.
  write_file(hooks / "pre-push", "#!/bin/sh\nexit 1\n");
  EXPECT_NE(digest(hooks, "main", keys), *full);
  // An absent directory still gives its path line, so it digests differently from having no hooks
  // path at all.
  EXPECT_EQ(digest(home.path() / "absent", "main", keys),
            ids::sha256_hex("korvel 0.51.1\nenv KORVEL_COMPARISON_REMOTE=origin\nenv "
                            "KORVEL_COMPARISON_BASE=main\ntrailers Korvel-Landed-Commit:\nKorvel-Status: "
                            "incomplete\nhooks " + (home.path() / "absent").string() + "\n"));

  // Unlike an absent directory, a path that exists but is no directory is an error.
  write_file(home.path() / "plain-file", "x");
  auto refused = inputs_digest(home.path() / "plain-file", "main", keys);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  // rfind with position 0 matches only at the start, which leaves the system's own error text
  // after the colon unchecked.
  EXPECT_EQ(refused.error().message().rfind("cannot list the hooks in " + (home.path() / "plain-file").string() + ": ", 0),
            0u)
      << refused.error().message();
}

TEST_F(VerifiedRecords, ReadingRefusesWhatCannotBeTrusted) {
  const std::string p = path_of("feature/x").string();
  // Serialises through record_text, so cases built from it differ from a good file only in the
  // field or text they change.
  auto stored = [&](const Boundary& r) {
    auto text = record_text(r);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
  };
  Boundary other_tip = sample();
  other_tip.tip = std::string(39, 'a');
  Boundary upper_inputs = sample();
  upper_inputs.inputs = std::string(64, 'E');
  // Holds the sample's eight fields plus an unknown "extra" whose value is an array, placed before
  // change_url so that reading has to skip it and go on.
  const std::string ninth =
      R"({"identity":"github.com/acme/tool","branch":"feature/x","tip":")" + kTip +
      R"(","base":"main","base_commit":")" + std::string(40, 'b') + R"(","inputs":")" + kDigest +
      R"(","change":"7","extra":[1,2],"change_url":"https://github.com/acme/tool/pull/7"})";
  // The repeated-key case cuts the closing brace off ninth and appends a second "change" with its
  // own brace. The other branch's record is well formed but lies at feature/x's path, so the names
  // inside the file are checked against those asked for.
  struct Case {
    const char* what;
    std::string content;
    std::string reason_start;  // empty: the sample record reads back
  } cases[] = {
      {"a ninth key is ignored", ninth, ""},
      {"missing change_url",
       R"({"identity":"github.com/acme/tool","branch":"feature/x","tip":"a","base":"main","base_commit":"b","inputs":"c","change":"7"})",
       p + ": missing field `change_url`"},
      {"repeated key", ninth.substr(0, ninth.size() - 1) + R"(,"change":"8"})", p + ": duplicate field `change`"},
      {"value not a string", R"({"identity":1})", p + ": invalid type: integer `1`, expected a string"},
      {"text after the object", stored(sample()) + "x", p + ": trailing characters"},
      {"empty file", "", p + ": EOF while parsing"},
      {"another branch's record", stored(sample("feature/y")), p + " records another branch's publication"},
      {"upper-case inputs", stored(upper_inputs), p + " records a inputs that is not one"},
      {"short tip", stored(other_tip), p + " records a tip that is not one"},
      {"not UTF-8", "\xff", p + ": "},
  };
  for (const auto& c : cases) {
    write_file(p, c.content);
    ReadRecord r = read_record(kIdentity, "feature/x");
    if (c.reason_start.empty()) {
      ASSERT_TRUE(std::holds_alternative<Boundary>(r)) << c.what;
      EXPECT_EQ(std::get<Boundary>(r), sample()) << c.what;
      continue;
    }
    // The reason is matched by its start only; every one begins with the file's path, so a reader
    // of the warning can find the file.
    ASSERT_TRUE(std::holds_alternative<Unreadable>(r)) << c.what;
    EXPECT_EQ(std::get<Unreadable>(r).reason.rfind(c.reason_start, 0), 0u) << c.what << ": " << std::get<Unreadable>(r).reason;
  }
}

// A checkout with a bare origin: main is on origin, `local-only` is not.
class RecordingPublications : public VerifiedRecords {
 protected:
  // The base SetUp runs first so that the git commands here already have the hermetic environment.
  // local-only is created before the second commit and therefore stays at the commit origin/main
  // has, while the local main moves one ahead.
  void SetUp() override {
    VerifiedRecords::SetUp();
    repo.commit("a.txt", "one\n", "one");
    git(repo.work, {"push", "-q", "origin", "main"});
    git(repo.work, {"fetch", "-q", "origin"});
    origin_main = git_line(repo.work, {"rev-parse", "origin/main"});
    git(repo.work, {"branch", "local-only"});
    repo.commit("b.txt", "two\n", "two");  // main moves on locally; origin/main stays
  }
  static std::string git_line(const fs::path& dir, const std::vector<std::string>& args) {
    return test_support::git_line(dir, args);
  }
  VerifiedPublication publication(const std::string& base) const {
    return VerifiedPublication{kIdentity, "feature/x", base, repo.work, repo.work, trailers::TrailerKeys::defaults()};
  }
  test_support::RepoFixture repo;
  std::string origin_main;
};

TEST_F(RecordingPublications, WrittenRecordsReadBackFieldByField) {
  testing::internal::CaptureStderr();
  record_verified_publication(publication("main"), kTip, "7", "https://github.com/acme/tool/pull/7");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // No hooks path is configured in this repository, hence nullopt; the digest must match the one
  // recorded from the checkout.
  auto expected_inputs = inputs_digest(std::nullopt, "main", trailers::TrailerKeys::defaults());
  ASSERT_TRUE(expected_inputs.ok());
  Boundary want{kIdentity, "feature/x", kTip, "main", origin_main, *expected_inputs, "7",
                "https://github.com/acme/tool/pull/7"};
  ReadRecord back = read_record(kIdentity, "feature/x");
  ASSERT_TRUE(std::holds_alternative<Boundary>(back));
  EXPECT_EQ(std::get<Boundary>(back), want);  // the base resolved through origin/main, not the local main
  EXPECT_EQ(read_file(path_of("feature/x")), *record_text(want));
  // Spells out the bytes as well, since comparing with record_text alone would not notice a change
  // of layout: two-space indent, fixed key order and a final line feed.
  EXPECT_EQ(read_file(path_of("feature/x")),
            "{\n  \"identity\": \"github.com/acme/tool\",\n  \"branch\": \"feature/x\",\n  \"tip\": \"" + kTip +
                "\",\n  \"base\": \"main\",\n  \"base_commit\": \"" + origin_main + "\",\n  \"inputs\": \"" +
                *expected_inputs +
                "\",\n  \"change\": \"7\",\n  \"change_url\": \"https://github.com/acme/tool/pull/7\"\n}\n");

  // The same pair again replaces the file; a base without a remote-tracking branch resolves by name.
  record_verified_publication(publication("local-only"), std::string(40, 'c'), "8", "u8");
  ReadRecord again = read_record(kIdentity, "feature/x");
  ASSERT_TRUE(std::holds_alternative<Boundary>(again));
  EXPECT_EQ(std::get<Boundary>(again).tip, std::string(40, 'c'));
  EXPECT_EQ(std::get<Boundary>(again).base_commit, origin_main);
  EXPECT_EQ(std::get<Boundary>(again).change, "8");
  // Exactly one entry in the directory: the second write replaced the first and left no temporary
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "verified"), fs::directory_iterator()), 1);
}

TEST_F(RecordingPublications, ABaseThatResolvesToNothingWritesNothingAndSaysNothing) {
  // An unresolvable base is passed over without a warning, unlike the failures in the next test.
  testing::internal::CaptureStderr();
  record_verified_publication(publication("gone"), kTip, "7", "u");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(path_of("feature/x")));
}

TEST_F(RecordingPublications, TroubleWarnsAndKeepsTheEarlierRecord) {
  record_verified_publication(publication("main"), kTip, "7", "u7");
  // Kept as text, so the later comparison shows that the failed call left the file untouched down
  // to the byte.
  const std::string before = read_file(path_of("feature/x"));

  // A hooks path that is a file: the inputs cannot be read.
  write_file(home.path() / "hooks-file", "x");
  git(repo.work, {"config", "core.hooksPath", (home.path() / "hooks-file").string()});
  testing::internal::CaptureStderr();
  record_verified_publication(publication("main"), std::string(40, 'd'), "9", "u9");
  std::string err = testing::internal::GetCapturedStderr();
  // Only the start is compared; the hooks path and the system's message follow it.
  EXPECT_EQ(err.rfind("korvel: warning: what verified feature/x could not be read back, so publishing it again "
                      "verifies it again: invalid input: cannot list the hooks in ",
                      0),
            0u)
      << err;
  EXPECT_EQ(read_file(path_of("feature/x")), before);

  // A verified directory that is a file: nothing can be recorded.
  git(repo.work, {"config", "--unset", "core.hooksPath"});
  // The directory has to go before a plain file can take its name. This also drops the earlier
  // record, so only the warning is checked afterwards.
  fs::remove_all(home.path() / "verified");
  write_file(home.path() / "verified", "not a directory");
  testing::internal::CaptureStderr();
  record_verified_publication(publication("main"), kTip, "7", "u7");
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("korvel: warning: the verified boundary of feature/x could not be recorded, so publishing it "
                      "again verifies it again: cannot create " + (home.path() / "verified").string() + ": ",
                      0),
            0u)
      << err;
}

}  // namespace
}  // namespace korvel::verified
