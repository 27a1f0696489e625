/*
 * Exercises an on-disk cache of git answers, from its JSON records up to lookups checked against
 * real git runs. A question is first turned into a plan, which names the entry file, the object
 * ids and the stores the answer rests on; lookup and store then work from that plan. Planning
 * needs an open ReadCacheScope, and KORVEL_HOME decides where entries are written. Repository
 * facts are remembered per thread, so tests that change a repository inside a scope call
 * clear_thread_caches before planning again.
 */
#include "recovery_cache/recovery_cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "git/history.hpp"
#include "git/read_cache.hpp"
#include "native_objects/read_scope.hpp"
#include "recovery_cache/internal.hpp"
#include "native_refs/native_env.hpp"
#include "support/fixtures.hpp"

namespace korvel::recovery_cache {
namespace {
namespace fs = std::filesystem;
using native_objects::ReadCacheScope;
using test_native::git_line;
using test_support::git;
using test_support::git_result;
using test_support::RepoFixture;

std::string internal_sha(std::string_view s) { return internal::sha256_hex(s); }
// Full 40-digit ids that the fixtures never create. Planning looks at the form of an id, so
// questions naming them can still be cacheable.
const std::string X = "0123456789abcdef0123456789abcdef01234567";
const std::string Y = "89abcdef0123456789abcdef0123456789abcdef";

// ---- Records ----

TEST(Records, EncodingChecksumAndGenerationRule) {
  Entry e;
  e.key = std::string(64, 'a');
  e.answer = Answer{Answer::Kind::Success, ""};
  auto sum = entry_checksum(e.key, e.answer, {});
  std::string text = "6";
  // The checksum covers version, key, answer JSON and stores JSON, joined by single NUL bytes. The
  // NULs are added as chars because the string literal "\0" would append nothing.
  text += '\0' + e.key + '\0' + "{\"kind\":\"success\",\"stdout\":\"\"}" + '\0' + "[]";
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, internal_sha(text));
  e.checksum = *sum;
  auto enc = encode_entry(e);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, "{\"version\":6,\"key\":\"" + e.key + "\",\"answer\":{\"kind\":\"success\",\"stdout\":\"\"},\"stores\":[],\"checksum\":\"" + *sum + "\"}");
  EXPECT_EQ(*decode_entry(*enc), e);
  // The kind of answer is part of the checksummed text, so an entry cannot change from success to
  // different under the same sum.
  EXPECT_NE(*entry_checksum(e.key, Answer{Answer::Kind::Different, {}}, {}), *sum);
  EXPECT_EQ(*encode_answer(Answer{Answer::Kind::Different, {}}), "{\"kind\":\"different\"}");

  // Each name is hashed with a newline after it, in the order given. The function does not sort,
  // so the same names in another order make another generation.
  EXPECT_EQ(generation_of({"a", "b"}), internal_sha("a\nb\n"));
  EXPECT_EQ(generation_of({"b", "a"}), internal_sha("b\na\n"));
  EXPECT_EQ(generation_of({}), internal_sha(""));
}

TEST(Records, ReadersAreStrict) {
  std::string k(64, 'a');
  // The checksum "c" is not a real one: decode_entry judges only the shape, and comparing the sum
  // is left to lookup.
  std::string good = "{\"version\":6,\"key\":\"" + k + "\",\"answer\":{\"kind\":\"success\",\"stdout\":\"x\"},\"stores\":[],\"checksum\":\"c\"}";
  EXPECT_TRUE(decode_entry(good));
  // Same values, other spacing and member order, and the array form: still read.
  EXPECT_TRUE(decode_entry("{ \"key\":\"" + k + "\", \"version\":6,\n\"stores\":[],\"checksum\":\"c\",\"answer\":{\"stdout\":\"x\",\"kind\":\"success\"}}"));
  // In the array form the values stand in member order. A different answer tolerates an extra
  // member, while the first bad case below shows that a success answer does not.
  EXPECT_TRUE(decode_entry("[6,\"" + k + "\",{\"kind\":\"different\",\"extra\":1},[],\"c\"]"));
  // In order: an extra member in a success answer, a kind in the wrong case, a repeated version,
  // an unknown top-level member, a version given as a string, a version of 2^32 that is too large
  // for 32 bits, a store record without its other members, cut-off text, and text that is not
  // JSON.
  for (const std::string& bad : {
           "{\"version\":6,\"key\":\"" + k + "\",\"answer\":{\"kind\":\"success\",\"stdout\":\"x\",\"more\":1},\"stores\":[],\"checksum\":\"c\"}",
           "{\"version\":6,\"key\":\"" + k + "\",\"answer\":{\"kind\":\"Success\",\"stdout\":\"x\"},\"stores\":[],\"checksum\":\"c\"}",
           "{\"version\":6,\"version\":6,\"key\":\"" + k + "\",\"answer\":{\"kind\":\"different\"},\"stores\":[],\"checksum\":\"c\"}",
           "{\"version\":6,\"key\":\"" + k + "\",\"answer\":{\"kind\":\"different\"},\"stores\":[],\"checksum\":\"c\",\"x\":1}",
           "{\"version\":\"6\",\"key\":\"" + k + "\",\"answer\":{\"kind\":\"different\"},\"stores\":[],\"checksum\":\"c\"}",
           "{\"version\":4294967296,\"key\":\"" + k + "\",\"answer\":{\"kind\":\"different\"},\"stores\":[],\"checksum\":\"c\"}",
           "{\"version\":6,\"key\":\"" + k + "\",\"answer\":{\"kind\":\"different\"},\"stores\":[{\"store\":\"/s\"}],\"checksum\":\"c\"}",
           std::string("{\"version\":6"), std::string("not json")})
    EXPECT_FALSE(decode_entry(bad)) << bad;
  EXPECT_TRUE(decode_listing("{\"version\":6,\"store\":\"/s\",\"generation\":\"g\",\"held\":[\"a\"]}"));
  EXPECT_FALSE(decode_listing("{\"version\":6,\"store\":\"/s\",\"generation\":\"g\",\"held\":[1]}"));
}

// ---- Planning ----

TEST(Planning, WhatIsCacheable) {
  RepoFixture r(false);
  test_native::hermetic_libgit2();
  test_support::TempDir home;
  setenv("KORVEL_HOME", home.path().c_str(), 1);
  // The scope must stay open for the whole table, since without one every row would be refused.
  auto scope = ReadCacheScope::open_native();
  // Rows that are not cacheable leave out the last two fields, because the loop stops before
  // reading them. Neighbouring rows differ in one detail: a shortened id or HEAD is refused where
  // a full id is accepted, X...Y where X..Y is accepted, and a diff path without the -- before it.
  struct Case {
    std::vector<std::string> args;
    EnvPairs env;
    bool cacheable;
    // Says which exit codes count as answers. diff --quiet and merge-base --is-ancestor use 1 to
    // say no, and merge-tree uses it for a conflict, so those codes must be kept apart from
    // failures.
    ExitReading reading = ExitReading::OnlySuccess;
    std::size_t ids = 0;
  } cases[] = {
      {{"rev-parse", "--verify", X + "^{commit}"}, {}, true, ExitReading::OnlySuccess, 1},
      {{"rev-parse", "--verify", X.substr(0, 12) + "^{commit}"}, {}, false},
      {{"rev-parse", "--verify", "HEAD^{commit}"}, {}, false},
      {{"rev-parse", "--verify", X + "^2"}, {}, false},
      {{"rev-list", "--count", X, "--"}, {}, false},
      {{"rev-list", "--count", X, "--not", Y, "--"}, {}, true, ExitReading::OnlySuccess, 2},
      {{"log", "--format=%H", X + ".." + Y, "--"}, {}, true, ExitReading::OnlySuccess, 2},
      {{"log", "--format=%H", X + "..." + Y, "--"}, {}, false},
      {{"diff", "--quiet", X, Y}, {}, true, ExitReading::SuccessOrDifferent, 2},
      {{"diff", X, Y, "--", ":(literal)a/b"}, {}, true, ExitReading::OnlySuccess, 2},
      {{"diff", X, Y, ":(literal)a/b"}, {}, false},
      {{"cat-file", "-e", X + "^{tree}"}, {}, false},
      {{"cat-file", "-e", X + "^{commit}"}, {}, true, ExitReading::OnlySuccess, 1},
      {{"merge-base", "--is-ancestor", X, Y}, {}, true, ExitReading::SuccessOrDifferent, 2},
      {{"merge-tree", "--write-tree", X, Y}, {}, true, ExitReading::SuccessOrConflict, 2},
      {{"merge-tree", "--write-tree", X, Y}, {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", "C:/s"}}, false},
      {{"merge-tree", "--write-tree", X, Y}, {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", "/s"}, {"A", "b"}}, false},
      {{"merge-tree", "--write-tree", X, Y}, {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", "/tmp"}}, true, ExitReading::SuccessOrConflict, 2},
      {{"status"}, {}, false},
  };
  for (const auto& c : cases) {
    auto plan = plan_git_answer(c.args, r.work, c.env);
    std::string words;
    for (const auto& w : c.args) words += w + " ";
    // An assertion that ends the test, because the lines below use the plan of a row expected to
    // have one.
    ASSERT_EQ(plan.has_value(), c.cacheable) << words;
    if (!plan) continue;
    EXPECT_EQ(plan->exit_reading, c.reading) << words;
    EXPECT_EQ(plan->object_ids.size(), c.ids) << words;
    EXPECT_EQ(plan->entry_path.parent_path(), home.path() / "cache/recoverable/v1/git");
  }
  EXPECT_EQ(plan_git_answer({"log", "--format=%H", X + ".." + Y, "--"}, r.work, {})->id_length, 0u);
  // The same words are cacheable in the first row; here only the repository directory is absent.
  EXPECT_FALSE(plan_git_answer({"rev-parse", "--verify", X + "^{commit}"}, std::nullopt, {}));
  EXPECT_EQ(question_kind({"diff", "--name-only", X, Y}), 0);
  // One option that needs file contents is enough: --numstat makes the question kind 1 even beside
  // --name-only, which alone is kind 0.
  EXPECT_EQ(question_kind({"diff", "--numstat", "--name-only", X, Y}), 1);
  EXPECT_EQ(question_kind({"merge-tree", X, Y}), 1);
  unsetenv("KORVEL_HOME");
}

TEST(Planning, OutsideEveryScopeOrForUnreadableRepositoriesNothingIsCacheable) {
  RepoFixture r(false);
  test_native::hermetic_libgit2();
  // Asked before the scope is opened, on words that are cacheable inside one, so the refusal is
  // due to the scope alone. Moving the scope up would defeat the check.
  EXPECT_FALSE(plan_git_answer({"rev-parse", "--verify", X + "^{commit}"}, r.work, {}));
  auto scope = ReadCacheScope::open_native();
  test_support::TempDir d;
  // The directory is not a repository. Asking twice checks that a repeated question gets the same
  // refusal as the first.
  EXPECT_FALSE(memo_lookup(d.path(), 0, std::nullopt));
  EXPECT_FALSE(memo_lookup(d.path(), 0, std::nullopt));
  EXPECT_TRUE(memo_lookup(r.work, 0, std::nullopt));
  // Kind 0 questions rest on no object store, so a description exists but lists none.
  EXPECT_TRUE(memo_lookup(r.work, 0, std::nullopt)->records.empty());
  // With and without an extra store: two entries, each described on its own.
  auto extra = memo_lookup(r.work, 1, fs::path("/tmp"));
  ASSERT_TRUE(extra);
  // The extra store comes last, after the repository's own.
  EXPECT_EQ(extra->records.back().store, fs::path("/tmp"));
  // Content questions carry the configuration in their text.
  std::string before = extra->text;
  git(r.work, {"config", "diff.algorithm", "histogram"});
  // The description is remembered within the thread, so without this the text from before the
  // configuration change could be returned again.
  clear_thread_caches();
  EXPECT_NE(memo_lookup(r.work, 1, fs::path("/tmp"))->text, before);
  // Configuration that changes what git prints for history questions: nothing is described.
  git(r.work, {"config", "i18n.logOutputEncoding", "ISO-8859-1"});
  clear_thread_caches();
  // Kind 0 was described for this same repository above, so it is the encoding setting that now
  // prevents it.
  EXPECT_FALSE(memo_lookup(r.work, 0, std::nullopt));
  git(r.work, {"config", "--unset", "i18n.logOutputEncoding"});
  clear_thread_caches();
  auto with_store = memo_lookup(r.work, 1, std::nullopt);
  ASSERT_TRUE(with_store);
  ASSERT_FALSE(with_store->records.empty());
  // generation_of depends on order, so the stored generation has to be taken over the held names
  // in the order the container yields them.
  EXPECT_EQ(with_store->records[0].generation,
            generation_of(std::vector<std::string>(with_store->records[0].held->begin(), with_store->records[0].held->end())));
}

TEST(Helpers, FirstLineAndListingPath) {
  EXPECT_TRUE(first_line_is_object_id(40, X + "\nconflict\n"));
  // The first line may end in LF, in CRLF or with the text itself; the carriage return is not
  // counted as part of the id.
  EXPECT_TRUE(first_line_is_object_id(40, X + "\r\n"));
  EXPECT_TRUE(first_line_is_object_id(40, X));
  EXPECT_FALSE(first_line_is_object_id(64, X + "\n"));
  EXPECT_FALSE(first_line_is_object_id(40, ""));
  // Listings live in a stores directory beside the entry's own directory. A bare file name has no
  // such parent, so there is no path to give.
  EXPECT_FALSE(listing_path("e.json", "/s"));
  EXPECT_EQ(*listing_path("/h/cache/recoverable/v1/git/e.json", "/s"),
            fs::path("/h/cache/recoverable/v1/stores") / (internal_sha("/s") + ".json"));
}

// ---- The cache against real git runs ----

class Cache : public ::testing::Test {
 protected:
  // KORVEL_HOME is set before any plan is made, because entry paths are built from it. Commit b is
  // the direct child of a and adds a.txt, which fixes the answers expected below.
  void SetUp() override {
    test_native::hermetic_libgit2();
    setenv("KORVEL_HOME", home.path().c_str(), 1);
    a = r.head();
    b = r.commit("a.txt", "a\n", "one");
  }
  // Runs before the fixture's members are destroyed, so the variable is gone by the time the
  // directory it names is removed.
  void TearDown() override { unsetenv("KORVEL_HOME"); }
  // Plans, looks up, and on a miss runs git and stores: like the runner does.
  std::pair<GitAnswer, bool> ask(const std::vector<std::string>& args) {
    // Needs an open scope. The second value of the returned pair is true when the answer came from
    // the cache.
    auto plan = plan_git_answer(args, r.work, {});
    EXPECT_TRUE(plan);
    if (!plan) return {};
    if (auto hit = lookup(*plan)) return {*hit, true};
    auto res = git_result(r.work, args);
    // The exit code is passed on even when it is not zero, since a code of 1 can be the answer
    // itself.
    GitAnswer out{res.out, res.err, {}, res.exit_code};
    store(*plan, out);
    return {out, false};
  }
  std::vector<fs::path> entries() {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error code overload gives an empty list when nothing has been stored and the directory
    // does not exist, instead of throwing.
    for (const auto& e : fs::directory_iterator(home.path() / "cache/recoverable/v1/git", ec)) out.push_back(e.path());
    return out;
  }
  test_support::TempDir home;
  RepoFixture r{false};
  std::string a, b;
};

TEST_F(Cache, SecondRunHitsWithTheSameBytes) {
  std::vector<std::string> q{"rev-list", "--count", b, "--not", a, "--"};
  GitAnswer first;
  {
    auto scope = ReadCacheScope::open_native();
    auto [out, hit] = ask(q);
    EXPECT_FALSE(hit);
    first = out;
  }
  {
    // A second scope stands for a later run, so the hit shows that the answer outlives the scope
    // that stored it.
    auto scope = ReadCacheScope::open_native();
    auto [out, hit] = ask(q);
    EXPECT_TRUE(hit);
    EXPECT_EQ(out, first);
    // Only b is reachable from b and not from a, so the count is 1.
    EXPECT_EQ(out.out, "1\n");
  }
  auto scope = ReadCacheScope::open_native();
  auto [diff, hit] = ask({"diff", "--quiet", a, b});
  EXPECT_FALSE(hit);
  // The commits differ by a.txt, so git exits with 1. That code is kept, and the repeated question
  // must return it with no output.
  EXPECT_EQ(diff.code, 1);
  auto [again, hit2] = ask({"diff", "--quiet", a, b});
  EXPECT_TRUE(hit2);
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
}

TEST_F(Cache, TornEditedOrForeignFilesAreNeverTrusted) {
  std::vector<std::string> q1{"rev-list", "--count", b, "--not", a, "--"};
  std::vector<std::string> q2{"merge-base", "--is-ancestor", a, b};
  auto scope = ReadCacheScope::open_native();
  ask(q1);
  auto p1 = plan_git_answer(q1, r.work, {});
  ask(q2);
  auto p2 = plan_git_answer(q2, r.work, {});
  // The same plan is used after each edit below, so lookup has to read the file again each time
  // and cannot rely on this first hit.
  ASSERT_TRUE(lookup(*p1));
  std::string text = test_support::read_file(p1->entry_path);
  // Flip one byte of the output.
  std::string edited = text;
  // In the JSON file the output is the five characters "1\n" with an escaped newline. Putting 7
  // for 1 leaves valid JSON of the right shape, so only the checksum can reveal the change.
  edited.replace(edited.find("\"1\\n\""), 5, "\"7\\n\"");
  test_support::write_file(p1->entry_path, edited);
  EXPECT_FALSE(lookup(*p1));
  // Torn.
  test_support::write_file(p1->entry_path, text.substr(0, text.size() / 2));
  EXPECT_FALSE(lookup(*p1));
  // Another question's entry under this name.
  test_support::write_file(p1->entry_path, test_support::read_file(p2->entry_path));
  // This entry is whole and its checksum fits its own contents; it is refused because the key
  // inside is not the one the plan asks for.
  EXPECT_FALSE(lookup(*p1));
  // Same values rewritten with other spacing still pass.
  std::string spaced = text;
  // Adds a space after the opening brace. The checksum is taken over the values and not the file's
  // bytes, so it still matches.
  spaced.replace(0, 1, "{ ");
  test_support::write_file(p1->entry_path, spaced);
  EXPECT_TRUE(lookup(*p1));
  // No temporary files are left behind.
  for (const auto& e : entries()) EXPECT_EQ(e.extension(), ".json") << e;
}

// An answer with no git command line of its own is kept by its words and the ids it names:
// other words are another entry, an id not given whole or words that could be a git command's
// are not kept, and a named object gone turns the hit into a miss.
TEST_F(Cache, AnswersWithoutACommandLineAreKeptByTheirWordsAndIds) {
  auto scope = ReadCacheScope::open_native();
  const std::vector<std::string> words{"korvel:touched-paths", a + ".." + b};
  auto plan = plan_id_answer(words, {a, b}, r.work, {});
  // The first word is no git command, which is what lets these words be kept; the same question
  // starting with log is refused below.
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->entry_path.parent_path(), home.path() / "cache/recoverable/v1/git");
  EXPECT_NE(plan_id_answer({"korvel:touched-paths", b + ".." + a}, {b, a}, r.work, {})->entry_path, plan->entry_path);
  EXPECT_NE(plan_git_answer({"log", "--format=%H", a + ".." + b, "--"}, r.work, {})->entry_path, plan->entry_path);
  EXPECT_FALSE(plan_id_answer({"log", a + ".." + b}, {a, b}, r.work, {}));
  EXPECT_FALSE(plan_id_answer(words, {a.substr(0, 12)}, r.work, {}));
  EXPECT_FALSE(plan_id_answer(words, {}, r.work, {}));

  EXPECT_FALSE(lookup(*plan));
  // The answer is handed over directly, as no git command would produce it.
  store(*plan, GitAnswer{"a.txt", "", {}, 0});
  auto kept = lookup(*plan);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->out, "a.txt");
  EXPECT_EQ(kept->code, 0);

  // A loose object's path is the first two digits of its id as a directory and the other 38 as the
  // file name.
  fs::path obj = r.work / ".git/objects" / b.substr(0, 2) / b.substr(2);
  // Git writes loose objects read-only, and some platforms refuse to remove such a file until it
  // is writable.
  fs::permissions(obj, fs::perms::owner_all, fs::perm_options::add);
  fs::remove(obj);
  // Drops what the thread remembers of the repository, which could otherwise still count b as
  // present.
  recovery_cache::clear_thread_caches();
  EXPECT_FALSE(lookup(*plan_id_answer(words, {a, b}, r.work, {})));
}

TEST_F(Cache, AMissingObjectTurnsAHitIntoAMissAndPreventsStoring) {
  // A third commit is made so that the object removed later is c, leaving a and b whole.
  std::string c = r.commit("b.txt", "b\n", "two");
  std::vector<std::string> q{"rev-list", "--count", c, "--not", b, "--"};
  auto scope = ReadCacheScope::open_native();
  ask(q);
  auto plan = plan_git_answer(q, r.work, {});
  ASSERT_TRUE(lookup(*plan));
  // Remove the loose object of c.
  fs::path obj = r.work / ".git/objects" / c.substr(0, 2) / c.substr(2);
  fs::permissions(obj, fs::perms::owner_all, fs::perm_options::add);
  fs::remove(obj);
  recovery_cache::clear_thread_caches();
  plan = plan_git_answer(q, r.work, {});
  EXPECT_FALSE(lookup(*plan));
  // The old entry is removed first, so that a file found afterwards could only have come from the
  // store call.
  fs::remove(plan->entry_path);
  // The answer itself is a plain success, so the missing object is the one thing that can keep it
  // from being stored.
  store(*plan, GitAnswer{"1\n", "", {}, 0});
  EXPECT_FALSE(fs::exists(plan->entry_path));
}

TEST_F(Cache, StoreGenerationsFollowTheStore) {
  // Kind-1 questions rest on the object stores: a store that only gained objects still serves
  // the entry; one that lost a name it held does not.
  std::vector<std::string> q{"diff", "--numstat", a, b};
  {
    auto scope = ReadCacheScope::open_native();
    EXPECT_FALSE(ask(q).second);
    EXPECT_TRUE(ask(q).second);
    auto plan = plan_git_answer(q, r.work, {});
    // A repository without alternates rests on a single store, its own.
    ASSERT_EQ(plan->stores.size(), 1u);
    EXPECT_TRUE(read_listing(plan->entry_path, plan->stores[0].store));
  }
  r.commit("c.txt", "c\n", "grows");
  {
    auto scope = ReadCacheScope::open_native();
    // The new commit adds object names but removes none, so the entry still holds although the
    // store has changed.
    EXPECT_TRUE(ask(q).second);
  }
  git(r.work, {"gc", "-q", "--prune=now"});  // loose objects move into a pack
  {
    auto scope = ReadCacheScope::open_native();
    // Names the entry relied on left the loose directories when gc packed them. The question is
    // asked of git again and stored against the new state, so the next one hits.
    EXPECT_FALSE(ask(q).second);
    EXPECT_TRUE(ask(q).second);
  }
  // Changing the configuration changes the key of content questions.
  git(r.work, {"config", "diff.algorithm", "patience"});
  auto scope = ReadCacheScope::open_native();
  // The stores have not changed since the last hit, so this miss comes from the key alone.
  EXPECT_FALSE(ask(q).second);
}

TEST_F(Cache, WriteThroughTemporaryReplacesWholeOrNothing) {
  // The parent directories do not exist yet; the write has to create them.
  fs::path target = home.path() / "deep" / "dir" / "f.json";
  write_through_temporary(target, "stem", "one");
  EXPECT_EQ(test_support::read_file(target), "one");
  write_through_temporary(target, "stem", "two");
  EXPECT_EQ(test_support::read_file(target), "two");
  std::size_t n = 0;
  // The comma expression only marks e as used and adds one for each file. A count of one shows
  // that both temporaries are gone.
  for (const auto& e : fs::directory_iterator(target.parent_path())) n += (void(e), 1);
  EXPECT_EQ(n, 1u);
  write_through_temporary(fs::path("/proc/nope/f.json"), "stem", "x");  // cannot be written: silent
}

// Whether one commit holds another, asked by branch name, is answered in process and kept for
// later runs under the commits' ids; the next run reads back git's answer.
TEST_F(Cache, AncestryByBranchNameIsAnsweredInProcessAndKeptForLaterRuns) {
  // old points at a and main at b, so old is held by main but not the other way round.
  git(r.work, {"branch", "-q", "old", a});
  const git::RepoPair pair(r.work);
  struct Row {
    std::string from, to;
    bool held;
  } rows[] = {{"refs/heads/old", "refs/heads/main", true}, {"refs/heads/main", "refs/heads/old", false}};
  for (const auto& row : rows) {
    // Checks the row against git itself first. This run bypasses the cache, so it cannot cause the
    // hit expected below.
    EXPECT_EQ(git_result(r.work, {"merge-base", "--is-ancestor", row.from, row.to}).exit_code, row.held ? 0 : 1);
    {
      auto scope = ReadCacheScope::open_native();
      // Counts the child processes started so far; an equal count after the question means it was
      // answered in process.
      const std::uint64_t before = git::read_cache_detail::children_started();
      auto held = git::is_ancestor(pair, row.from, row.to);
      EXPECT_EQ(git::read_cache_detail::children_started(), before) << row.from << " " << row.to;
      ASSERT_TRUE(held.ok());
      EXPECT_EQ(*held, row.held);
    }
    auto scope = ReadCacheScope::open_native();
    // Asked for the first time through ask, and by ids instead of branch names, so a hit proves
    // that is_ancestor stored its answer under the commits the names stood for.
    auto [kept, hit] = ask({"merge-base", "--is-ancestor", row.held ? a : b, row.held ? b : a});
    EXPECT_TRUE(hit) << row.from << " " << row.to;
    EXPECT_EQ(kept.code, row.held ? 0 : 1);
  }
}

}  // namespace
}  // namespace korvel::recovery_cache
