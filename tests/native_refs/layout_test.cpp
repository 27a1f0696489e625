// Which repositories the layout reader accepts, and how its answers follow the read scope.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <cstdlib>

#include "native_objects/read_scope.hpp"
#include "native_refs/native_env.hpp"
#include "native_refs/native_refs.hpp"
#include "recovery_cache/recovery_cache.hpp"
#include "support/fixtures.hpp"

namespace korvel::native_refs {
namespace {
namespace fs = std::filesystem;
using native_objects::ReadCacheScope;
using test_native::git_line;
using test_support::git;
using test_support::RepoFixture;
using test_support::write_file;

// gtest builds a new fixture object for each test, so r is a fresh repository every time and a
// test may damage it freely. Tests that call read_layout get a new reading at each call, while
// those that go through resolve_revision, list_refs and the like must first open a ReadCacheScope
// and must empty the caches to see a later change.
class Layout : public ::testing::Test {
 protected:
  // The member r is already built when this runs, since gtest constructs the fixture before it
  // calls SetUp.
  void SetUp() override { test_native::hermetic_libgit2(); }
  RepoFixture r{false};
};

TEST_F(Layout, PlainRepositoryReads) {
  EXPECT_TRUE(read_layout(r.work));
  auto l = read_layout(r.work);
  EXPECT_EQ(l->ref("HEAD").kind, RefAnswer::Kind::Symbolic);
  EXPECT_EQ(l->ref("HEAD").target, "refs/heads/main");
  // A symbolic answer carries both the next name, in target, and the commit finally reached, in
  // id.
  EXPECT_EQ(l->ref("HEAD").id->hex(), r.head());
  EXPECT_EQ(l->worktrees.at(0).branch.value_or(""), "main");
}

// Each case makes one change to an otherwise ordinary repository and expects no layout at all,
// rather than a partial one. For several of them the mere presence of a file or folder is enough,
// even when it is empty.
TEST_F(Layout, RefusesRepositoriesGitMightReadDifferently) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"shallow", [](const fs::path& w) { write_file(w / ".git/shallow", ""); }},
      {"grafts", [](const fs::path& w) { write_file(w / ".git/info/grafts", ""); }},
      {"replace dir", [](const fs::path& w) { fs::create_directories(w / ".git/refs/replace"); }},
      {"reftable", [](const fs::path& w) { fs::create_directories(w / ".git/reftable"); }},
      {"warnAmbiguousRefs", [](const fs::path& w) { git(w, {"config", "core.warnAmbiguousRefs", "true"}); }},
      {"objectFormat", [](const fs::path& w) { git(w, {"config", "extensions.objectFormat", "sha1"}); }},
      {"worktreeConfig", [](const fs::path& w) {
         // Git defines its extensions settings for repository format 1, so the version is raised
         // before the extension is turned on.
         git(w, {"config", "core.repositoryformatversion", "1"});
         git(w, {"config", "extensions.worktreeConfig", "true"});
       }},
      {"replace ref in packed-refs", [](const fs::path& w) {
         // A packed-refs line is an id, a space and a full name. Here the commit is its own
         // replacement, so no object would read differently, yet the name under refs/replace/
         // alone must cause the refusal.
         std::string id = git_line(w, {"rev-parse", "HEAD"});
         write_file(w / ".git/packed-refs", id + " refs/replace/" + id + "\n");
       }},
  };
  for (const auto& c : cases) {
    // A new repository for each case keeps the changes apart, so a refusal can come only from the
    // case named in the failure message.
    RepoFixture f(false);
    c.make(f.work);
    EXPECT_FALSE(read_layout(f.work)) << c.what;
  }
}

// Three paths are refused: a folder below the top, a bare repository, and a working tree whose git
// directory is not called .git.
TEST_F(Layout, RefusesPathsThatAreNotTheTopOfAWorkingTree) {
  fs::create_directories(r.work / "sub");
  EXPECT_FALSE(read_layout(r.work / "sub"));
  test_support::TempDir d;
  git(d.path(), {"init", "-q", "--bare", (d.path() / "bare.git").string()});
  EXPECT_FALSE(read_layout(d.path() / "bare.git"));
  // A separate git directory whose last component is not ".git".
  auto sep_work = d.path() / "sepwork";
  fs::create_directories(sep_work);
  // Git leaves a .git file in sepwork that points to the real directory, store, so the working
  // tree is valid for git although the reader declines it.
  git(d.path(), {"init", "-q", "--separate-git-dir", (d.path() / "store").string(), sep_work.string()});
  EXPECT_FALSE(read_layout(sep_work));
}

// Symbolic references and HEAD, whether their targets are packed, loose, themselves symbolic or
// missing, resolve to what git resolves them to.
TEST_F(Layout, SymbolicTargetsResolveAsGitResolvesThem) {
  git(r.work, {"branch", "packed-one"});
  git(r.work, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  // The order of these commands fixes where each name lives. Packing comes before the second
  // commit, so packed-one and origin/main stay packed at the first commit, while main gets a loose
  // file at the second that must win over its packed entry.
  git(r.work, {"pack-refs", "--all"});
  git(r.work, {"commit", "-q", "--allow-empty", "-m", "second"});  // main now loose again
  git(r.work, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  // The chain is alias, then origin/HEAD, then origin/main, which is packed, so reading alias
  // takes two symbolic steps and ends at the first commit.
  git(r.work, {"symbolic-ref", "refs/heads/alias", "refs/remotes/origin/HEAD"});  // two levels
  struct Case {
    const char* head;  // "" leaves HEAD detached
  } cases[] = {{"refs/heads/main"}, {"refs/heads/packed-one"}, {"refs/heads/alias"}, {"refs/heads/unborn"}, {""}};
  for (const auto& c : cases) {
    // An empty string has the terminating zero as its first character, so this is false only for
    // the detached case.
    if (*c.head) {
      git(r.work, {"symbolic-ref", "HEAD", c.head});
    } else {
      git(r.work, {"checkout", "-q", "--detach", "packed-one"});
    }
    // Each name read on its own, and all of them listed at once, alike.
    auto l = read_layout(r.work);
    ASSERT_TRUE(l) << c.head;
    // The listing comes from a second reading, so it cannot lean on names already looked up
    // through l. The pointer it gives is used until the end of the loop body, so m has to stay
    // alive as long.
    auto m = read_layout(r.work);
    const RefListing* all = m ? m->listing() : nullptr;
    ASSERT_NE(all, nullptr) << c.head;
    for (const char* name : {"refs/remotes/origin/HEAD", "refs/heads/alias", "refs/heads/packed-one", "refs/heads/main"}) {
      EXPECT_EQ(l->ref(name).id->hex(), git_line(r.work, {"rev-parse", name})) << name;
      EXPECT_EQ(all->refs.at(name).hex(), git_line(r.work, {"rev-parse", name})) << name;
    }
    // The target is the next name only, not the end of the chain: alias gives origin/HEAD,
    // although its id is that of origin/main.
    EXPECT_EQ(l->ref("refs/heads/alias").target, "refs/remotes/origin/HEAD");
    EXPECT_EQ(all->symbolic.at("refs/heads/alias"), "refs/remotes/origin/HEAD");
    // The conversion to std::string makes this compare the text and not two pointers. For an
    // unborn branch HEAD has no id, so the listing leaves it out of refs, but the checks further
    // down still expect its target in symbolic.
    if (std::string(c.head) == "refs/heads/unborn") {
      EXPECT_FALSE(l->ref("HEAD").id);
      EXPECT_EQ(all->refs.count("HEAD"), 0u);
    } else {
      EXPECT_EQ(l->ref("HEAD").id->hex(), git_line(r.work, {"rev-parse", "HEAD"})) << c.head;
      EXPECT_EQ(all->refs.at("HEAD").hex(), git_line(r.work, {"rev-parse", "HEAD"})) << c.head;
    }
    if (*c.head) {
      EXPECT_EQ(l->ref("HEAD").target, c.head);
      EXPECT_EQ(all->symbolic.at("HEAD"), c.head);
    } else {
      EXPECT_EQ(l->ref("HEAD").kind, RefAnswer::Kind::Direct);
      EXPECT_EQ(all->symbolic.count("HEAD"), 0u);
    }
  }
}

// One name is read from its own file, else the packed file, as git reads it; a file git might read
// otherwise leaves that name (and a listing of all of them) to git, and no other name.
TEST_F(Layout, OneReferenceIsReadAsGitReadsIt) {
  using Kind = RefAnswer::Kind;
  // Each row sets up one repository, asks for one name and states the expected kind. In these rows
  // listed is false exactly where the kind is CannotTell: a file that cannot be judged spoils the
  // full listing, while an absent name does not.
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const fs::path&)> make;
    Kind kind;
    bool listed;  // whether a listing of every reference can still be read
  } cases[] = {
      {"loose", "refs/heads/main", [](const fs::path&) {}, Kind::Direct, true},
      {"packed only", "refs/heads/p",
       [](const fs::path& w) {
         git(w, {"branch", "p"});
         git(w, {"pack-refs", "--all"});
       },
       Kind::Direct, true},
      {"loose over packed", "refs/heads/main",
       [](const fs::path& w) {
         // Packing records main at the first commit and the next commit writes a loose file, so
         // the two places disagree and the loose id is the right answer.
         git(w, {"pack-refs", "--all"});
         git(w, {"commit", "-q", "--allow-empty", "-m", "again"});
       },
       Kind::Direct, true},
      {"missing", "refs/heads/none", [](const fs::path&) {}, Kind::Absent, true},
      {"below a file", "refs/heads/main/sub", [](const fs::path&) {}, Kind::Absent, true},
      {"a directory in its place, packed", "refs/heads/spot",
       [](const fs::path& w) {
         git(w, {"branch", "spot"});
         git(w, {"pack-refs", "--all"});
         // Packing with --all removes the loose file, which frees the path for a folder. The
         // reader must treat that folder as no loose file and go on to the packed entry.
         fs::create_directories(w / ".git/refs/heads/spot");
       },
       Kind::Direct, true},
      {"upper-case id", "refs/heads/upper",
       [](const fs::path& w) {
         std::string id = git_line(w, {"rev-parse", "HEAD"});
         // Only the letters a to f change, so the id still names the same commit but is not in the
         // lower-case form git writes.
         for (auto& c : id) c = static_cast<char>(std::toupper(c));
         write_file(w / ".git/refs/heads/upper", id + "\n");
       },
       Kind::CannotTell, false},
      {"a FIFO", "refs/heads/fifo",
       [](const fs::path& w) { ASSERT_EQ(::mkfifo((w / ".git/refs/heads/fifo").c_str(), 0644), 0); }, Kind::CannotTell,
       false},
      {"a link", "refs/heads/link",
       [](const fs::path& w) { fs::create_symlink(w / ".git/refs/heads/main", w / ".git/refs/heads/link"); },
       Kind::CannotTell, false},
  };
  for (const auto& c : cases) {
    RepoFixture f(false);
    c.make(f.work);
    auto l = read_layout(f.work);
    ASSERT_TRUE(l) << c.what;
    const RefAnswer a = l->ref(c.name);
    EXPECT_EQ(a.kind, c.kind) << c.what;
    // (git itself would wait on the FIFO for ever.)
    auto by_git = c.kind == Kind::CannotTell ? test_support::CmdResult{}
                                             : test_support::run({"git", "rev-parse", "-q", "--verify", c.name}, f.work);
    if (c.kind == Kind::Direct) {
      ASSERT_TRUE(a.id) << c.what;
      // The rev-parse command ends its output with a newline, so one is added to the id before
      // comparing.
      EXPECT_EQ(a.id->hex() + "\n", by_git.out) << c.what;
    }
    // Absent is a definite answer, so git must also fail to find the name.
    if (c.kind == Kind::Absent) {
      EXPECT_NE(by_git.exit_code, 0) << c.what;
    }
    // HEAD must still resolve in every row, including those with an unreadable file beside main:
    // the doubt stays with the one name.
    EXPECT_EQ(l->ref("HEAD").id->hex(), git_line(f.work, {"rev-parse", "HEAD"})) << c.what;
    EXPECT_EQ(read_layout(f.work)->listing() != nullptr, c.listed) << c.what;
  }
}

// The branches are listed from their own folder and the packed file alone, checked as a whole
// listing is: a remote head no read would ever end is not opened for them.
TEST_F(Layout, BranchesAreListedWithoutReadingOtherReferences) {
  // The order gives one branch in each place: packed-one is packed along with main, and loose-one,
  // made afterwards, has only its own file.
  git(r.work, {"branch", "packed-one"});
  git(r.work, {"pack-refs", "--all"});
  git(r.work, {"branch", "loose-one"});
  fs::create_directories(r.work / ".git/refs/remotes/origin");
  // Opening a FIFO for reading normally blocks until something writes to it, so a reader that
  // opened this one would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((r.work / ".git/refs/remotes/origin/fifo").c_str(), 0644), 0);
  auto l = read_layout(r.work);
  ASSERT_TRUE(l);
  const RefListing* heads = l->listing_under("refs/heads/");
  ASSERT_NE(heads, nullptr);
  std::vector<std::string> names;
  for (const auto& [name, id] : heads->refs) {
    names.push_back(name);
    EXPECT_EQ(id.hex(), git_line(r.work, {"rev-parse", name})) << name;
  }
  // The names are full and in sorted order, and HEAD is not among them because it lies outside the
  // prefix.
  EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/loose-one", "refs/heads/main", "refs/heads/packed-one"}));
  EXPECT_EQ(l->listing(), nullptr);  // the whole listing does not read a FIFO either
  // A branch whose loose file git might read otherwise leaves the listing to git.
  write_file(r.work / ".git/refs/heads/bad", "not an id\n");
  // The layout is read again after the bad file is written. The result is null for the whole
  // folder, not a list lacking one branch.
  EXPECT_EQ(read_layout(r.work)->listing_under("refs/heads/"), nullptr);
}

// Every reference of the store, as git lists them: packed ones, loose ones standing in for packed
// ones of their name (a direct one, and a symbolic one), and symbolic ones whose target is packed.
TEST_F(Layout, ListsEveryReferenceAsGitListsIt) {
  const std::string first = git_line(r.work, {"rev-parse", "HEAD"});
  for (const char* name : {"refs/heads/packed-only", "refs/heads/moved-after", "refs/heads/shadowed", "refs/tags/v1"})
    git(r.work, {"update-ref", name, "HEAD"});
  // All four names are packed at the first commit here, which gives the later steps older packed
  // values to override.
  git(r.work, {"pack-refs", "--all"});
  git(r.work, {"commit", "-q", "--allow-empty", "-m", "second"});
  git(r.work, {"update-ref", "refs/heads/moved-after", "HEAD"});
  git(r.work, {"update-ref", "refs/heads/loose-only", "HEAD"});
  git(r.work, {"update-ref", "refs/remotes/origin/main", first});
  // The second packing takes in main, moved-after, loose-only and origin/main, so loose-only is a
  // packed reference from here on, whatever its name says. The loose files left at the end are
  // those written below: origin/main, shadowed and origin/HEAD.
  git(r.work, {"pack-refs", "--all"});
  git(r.work, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  // The packed entry for shadowed holds the first commit, but its loose file now leads to
  // loose-only at the second. A listing that took the packed value would show the wrong id.
  write_file(r.work / ".git/refs/heads/shadowed", "ref: refs/heads/loose-only\n");
  git(r.work, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/heads/packed-only"});

  auto scope = native_objects::ReadCacheScope::open_native();
  const RepositoryLayout* layout_read = layout(r.work);
  ASSERT_NE(layout_read, nullptr);
  const RefListing* l = layout_read->listing();
  ASSERT_NE(l, nullptr);
  std::string listed;
  // The for-each-ref command does not print HEAD, so it is skipped here and checked by itself
  // below. Comparing the joined text checks the order of the names as well as their ids.
  for (const auto& [name, id] : l->refs)
    if (name != "HEAD") listed += id.hex() + " " + name + "\n";
  EXPECT_EQ(listed, git(r.work, {"for-each-ref", "--format=%(objectname) %(refname)"}));
  EXPECT_EQ(l->symbolic.at("refs/heads/shadowed"), "refs/heads/loose-only");
  EXPECT_EQ(l->symbolic.at("refs/remotes/origin/HEAD"), "refs/heads/packed-only");
  EXPECT_EQ(l->refs.at("HEAD").hex(), git_line(r.work, {"rev-parse", "HEAD"}));
}

TEST_F(Layout, UnbornHeadHasNoHeadRefButKeepsTheBranch) {
  test_support::TempDir d;
  git(d.path(), {"init", "-q", "-b", "fresh", (d.path() / "w").string()});
  auto l = read_layout(d.path() / "w");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->ref("HEAD").kind, RefAnswer::Kind::Symbolic);
  EXPECT_FALSE(l->ref("HEAD").id);
  EXPECT_EQ(l->worktrees.at(0).branch.value_or(""), "fresh");
  auto scope = ReadCacheScope::open_native();
  // None is a definite answer that there is no commit, unlike CannotTell, which hands the question
  // to git. The scope must be open first, or the answer would be CannotTell.
  EXPECT_EQ(resolve_revision(d.path() / "w", "HEAD").kind, RevisionAnswer::Kind::None);
}

TEST_F(Layout, LinkedWorktreeNeedsAnExactGitFile) {
  auto wt = r.dir.path() / "linked";
  git(r.work, {"worktree", "add", "-q", "-b", "lw", wt.string()});
  EXPECT_TRUE(read_layout(wt));
  std::string text = test_support::read_file(wt / ".git");
  // Only the line ending changes: the final newline is dropped and a carriage return and newline
  // take its place. The path is the same, yet the file is no longer accepted.
  write_file(wt / ".git", text.substr(0, text.size() - 1) + "\r\n");
  EXPECT_FALSE(read_layout(wt));
}

TEST_F(Layout, BusyStoreIsRetriedFiveTimesAQuietOneNot) {
  // The shallow file makes every attempt fail, so open_layout can never succeed early and the time
  // it takes shows whether it retried.
  write_file(r.work / ".git/shallow", "");
  // A store last written long ago is quiet; one written just now counts as busy.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The folder and everything below it are set an hour back, since the fixture has only just
  // written them and they would count as busy.
  fs::last_write_time(r.work / ".git/refs", old);
  for (const auto& e : fs::recursive_directory_iterator(r.work / ".git/refs")) fs::last_write_time(e.path(), old);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(open_layout(r.work));
  auto quiet = std::chrono::steady_clock::now() - t0;
  // The lock file alone turns the quiet store into a busy one; the old times under refs are left
  // as they are.
  write_file(r.work / ".git/packed-refs.lock", "");
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(open_layout(r.work));
  auto busy = std::chrono::steady_clock::now() - t0;
  // The two bounds do not overlap: retries must take at least 62 ms, and a call that does not
  // retry must end in under 60 ms.
  EXPECT_GE(busy, std::chrono::milliseconds(62));
  EXPECT_LT(quiet, std::chrono::milliseconds(60));
  // A packed-refs file written "in the future" does not count as busy.
  fs::remove(r.work / ".git/packed-refs.lock");
  write_file(r.work / ".git/packed-refs", "");
  // The time is set after the file is written, because writing would put it back to the present.
  fs::last_write_time(r.work / ".git/packed-refs", fs::file_time_type::clock::now() + std::chrono::hours(1));
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(open_layout(r.work));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
}

TEST_F(Layout, EnvironmentThatSteersGitSwitchesNativeAnswersOff) {
  // The environment belongs to the whole process, so it is restored before the test ends. The
  // checks use EXPECT, which carries on after a failure, so the unsetenv calls are still reached.
  setenv("GIT_DIR", "/nowhere", 1);
  EXPECT_TRUE(git_environment_steers());
  EXPECT_FALSE(read_layout(r.work));
  // No layout can be read at all, so a busy store is not waited out.
  write_file(r.work / ".git/packed-refs.lock", "");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(open_layout(r.work));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
  fs::remove(r.work / ".git/packed-refs.lock");
  unsetenv("GIT_DIR");
  // None of these names counts as steering: three are real git variables, GIT lacks the
  // underscore, and git_dir is in lower case. GIT_DIR has to be gone by now, or the answer would
  // still be true.
  for (const char* name : {"GIT_PAGER", "GIT_EDITOR", "GIT_OPTIONAL_LOCKS", "GIT", "git_dir"}) setenv(name, "x", 1);
  EXPECT_FALSE(git_environment_steers());
  // The bare prefix does count, although nothing follows the underscore.
  setenv("GIT_", "x", 1);
  EXPECT_TRUE(git_environment_steers());
  for (const char* name : {"GIT_PAGER", "GIT_EDITOR", "GIT_OPTIONAL_LOCKS", "GIT", "git_dir", "GIT_"}) unsetenv(name);
}

TEST_F(Layout, AnswersOnlyInsideANativeScopeAndCachedUntilCleared) {
  // With no scope open even a plain branch name gets CannotTell, so callers fall back to git.
  EXPECT_EQ(resolve_revision(r.work, "main").kind, RevisionAnswer::Kind::CannotTell);
  std::string first = r.head();
  {
    auto scope = ReadCacheScope::open_native();
    EXPECT_EQ(resolve_revision(r.work, "main").id, first);
    EXPECT_TRUE(objects_dir(r.work));
    // This moves main while the scope still holds its first reading, so the next check expects the
    // old id.
    std::string second = r.commit("f.txt", "x\n", "second");
    // Still the first reading until the caches are emptied (as before any writing git command).
    EXPECT_EQ(resolve_revision(r.work, "main").id, first);
    // Clearing drops what was read but leaves the scope open, so the next question reads the
    // repository again.
    recovery_cache::clear_thread_caches();
    EXPECT_EQ(resolve_revision(r.work, "main").id, second);
    EXPECT_FALSE(canonical_path(r.dir.path() / "missing"));
    fs::create_directories(r.dir.path() / "missing");
    EXPECT_FALSE(canonical_path(r.dir.path() / "missing"));  // the none is remembered
  }
  EXPECT_FALSE(objects_dir(r.work));
  // A scope opened with open_answers is not enough: reading references natively needs open_native.
  auto answers = ReadCacheScope::open_answers();
  EXPECT_EQ(list_refs(r.work), std::nullopt);
}

TEST_F(Layout, NamesGitWouldReadFromTheGitDirectoryAreLeftToGit) {
  git(r.work, {"branch", "MERGE_HEAD_LIKE"});
  auto wt = r.dir.path() / "linked";
  git(r.work, {"worktree", "add", "-q", "-b", "lw", wt.string()});
  auto scope = ReadCacheScope::open_native();
  // Git looks for a plain name in the git directory before it tries tags and branches, so a file
  // there takes the question away from the reader. HEAD is the exception and is still answered.
  write_file(r.work / ".git/FETCH_HEAD", r.head() + "\n");
  EXPECT_EQ(resolve_revision(r.work, "FETCH_HEAD").kind, RevisionAnswer::Kind::CannotTell);
  EXPECT_EQ(resolve_revision(r.work, "HEAD").kind, RevisionAnswer::Kind::Commit);
  // In a linked worktree: nothing there, resolution goes on; a stopped merge there is seen.
  EXPECT_EQ(resolve_revision(wt, "MERGE_HEAD").kind, RevisionAnswer::Kind::None);
  // The None just given for MERGE_HEAD must be dropped before the file is written, as answers are
  // kept while the scope is open.
  recovery_cache::clear_thread_caches();
  // For a linked worktree this is its own private folder, not the shared .git, and that is where a
  // merge stopped in that worktree leaves MERGE_HEAD.
  std::string gitdir = git_line(wt, {"rev-parse", "--absolute-git-dir"});
  write_file(fs::path(gitdir) / "MERGE_HEAD", r.head() + "\n");
  EXPECT_EQ(resolve_revision(wt, "MERGE_HEAD").kind, RevisionAnswer::Kind::CannotTell);
}

TEST_F(Layout, RevisionSyntaxAndAmbiguityAreLeftToGit) {
  // The tag is made before the second commit and the branch after it, so the two names called same
  // hold different ids and the answer shows which one was chosen.
  git(r.work, {"tag", "same"});
  r.commit("g.txt", "g\n", "later");
  git(r.work, {"branch", "same"});
  auto scope = ReadCacheScope::open_native();
  // Git tries refs/tags before refs/heads, so the tag wins.
  EXPECT_EQ(resolve_revision(r.work, "same").id, git_line(r.work, {"rev-parse", "refs/tags/same"}));
  // Each of these is a valid revision for git, even the full commit id, but only plain names are
  // answered here.
  for (const std::string& name : std::vector<std::string>{"main~1", "main^", "main@{1}", "@", r.head()})
    EXPECT_EQ(resolve_revision(r.work, name).kind, RevisionAnswer::Kind::CannotTell) << name;
  // The third argument names an extra object store. With this path even main, which is otherwise
  // answered, is left to git.
  EXPECT_EQ(resolve_revision(r.work, "main", fs::path("C:/store")).kind, RevisionAnswer::Kind::CannotTell);
  EXPECT_FALSE(list_refs(r.work));  // a tag and a branch share a name
  recovery_cache::clear_thread_caches();
  git(r.work, {"tag", "-d", "same"});
  // A branch whose name merely starts with HEAD does not stop the listing.
  git(r.work, {"branch", "HEAD_NOT"});
  EXPECT_TRUE(list_refs(r.work));
  std::string tree = git_line(r.work, {"rev-parse", "HEAD^{tree}"});
  git(r.work, {"tag", "treetag", tree});
  recovery_cache::clear_thread_caches();
  // The tag exists but leads to a tree, and since a revision must end at a commit the answer is
  // None.
  EXPECT_EQ(resolve_revision(r.work, "treetag").kind, RevisionAnswer::Kind::None);
}

TEST_F(Layout, RemoteUrlDeclinesWhenGitWouldRewriteOrInclude) {
  git(r.work, {"remote", "add", "origin", "https://example.com/a.git"});
  auto scope = ReadCacheScope::open_native();
  EXPECT_EQ(remote_url(r.work).value_or(""), "https://example.com/a.git");
  for (const auto& setting : std::vector<std::vector<std::string>>{
           {"url.https://x/.insteadOf", "https://example.com/"}, {"include.path", "/dev/null"},
           {"includeIf.gitdir:/x/.path", "/dev/null"}}) {
    RepoFixture f(false);
    git(f.work, {"remote", "add", "origin", "https://example.com/a.git"});
    git(f.work, {"config", setting[0], setting[1]});
    EXPECT_FALSE(remote_url(f.work)) << setting[0];
  }
  RepoFixture two(false);
  git(two.work, {"remote", "add", "origin", "https://example.com/a.git"});
  // With --add the remote keeps both addresses, and two values give no single answer.
  git(two.work, {"config", "--add", "remote.origin.url", "https://example.com/b.git"});
  EXPECT_FALSE(remote_url(two.work));
  RepoFixture other(false);
  // Git keeps the case of remote names, so Origin is a different remote from origin.
  git(other.work, {"remote", "add", "Origin", "https://example.com/a.git"});
  EXPECT_FALSE(remote_url(other.work));
}

TEST_F(Layout, AlternatesAndExtraStores) {
  test_support::TempDir d;
  fs::create_directories(d.path() / "store");
  fs::create_symlink(d.path() / "store", d.path() / "link");
  // Of the five lines two survive: the first without its carriage return, and /abs/two, which need
  // not exist. The relative path, the blank line and the comment are dropped.
  write_file(r.work / ".git/objects/info/alternates",
             (d.path() / "store").string() + "\r\nrelative/dir\n\n# comment\n/abs/two\n");
  auto scope = ReadCacheScope::open_native();
  auto list = alternates(r.work, std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], d.path() / "store");
  EXPECT_EQ(list[1], fs::path("/abs/two"));
  // The trailing slash does not make a new entry, so the count stays at 2, while the unlisted
  // /abs/three in the next check is added at the end.
  EXPECT_EQ(alternates(r.work, fs::path("/abs/two/")).size(), 2u);
  EXPECT_EQ(alternates(r.work, fs::path("/abs/three")).back(), fs::path("/abs/three"));
  // A symbolic link is refused as an extra store even though it leads to an existing folder.
  EXPECT_FALSE(extra_object_store(r.work, d.path() / "link"));
  EXPECT_EQ(*extra_object_store(r.work, fs::path("/abs/three")), fs::path("/abs/three"));

  EXPECT_EQ(store_from_environment({}).kind, EnvStore::Kind::NoStore);
  EXPECT_EQ(store_from_environment({{"GIT_ALTERNATE_OBJECT_DIRECTORIES", "/s"}}).kind, EnvStore::Kind::Store);
  // Only a single absolute path in that one variable is understood. A relative path, two paths
  // joined by a colon, a second variable beside it, or a different git variable each give
  // CannotTell.
  for (const EnvPairs& env : std::vector<EnvPairs>{{{"GIT_ALTERNATE_OBJECT_DIRECTORIES", "rel"}},
                                                   {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", "/a:/b"}},
                                                   {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", "/s"}, {"X", "y"}},
                                                   {{"GIT_OBJECT_DIRECTORY", "/s"}}})
    EXPECT_EQ(store_from_environment(env).kind, EnvStore::Kind::CannotTell);
}

// Commits that live only in an alternate store are found and answered like git does.
TEST_F(Layout, AnswersThroughAnAlternateStore) {
  RepoFixture lender(false);
  std::string borrowed = lender.commit("l.txt", "l\n", "lent");
  write_file(r.work / ".git/objects/info/alternates", (lender.work / ".git/objects").string() + "\n");
  auto scope = ReadCacheScope::open_native();
  EXPECT_EQ(commit_exists(r.work, {}, borrowed), Tri::Yes);
  // After the commit above lender.head() is the borrowed commit itself, and a commit counts as its
  // own ancestor.
  EXPECT_EQ(is_ancestor(r.work, {}, lender.head(), borrowed), Tri::Yes);
  EXPECT_EQ(is_ancestor(r.work, {}, borrowed, r.head()), Tri::No);
  // Through an extra store named for one question only.
  RepoFixture scratch(false);
  std::string extra = scratch.commit("s.txt", "s\n", "scratch");
  EnvPairs env{{"GIT_ALTERNATE_OBJECT_DIRECTORIES", (scratch.work / ".git/objects").string()}};
  // The same commit is asked for twice, first without the extra store and then with it. The
  // remembered No must not answer the second question, so the store has to be part of what is
  // asked.
  EXPECT_EQ(commit_exists(r.work, {}, extra), Tri::No);
  EXPECT_EQ(commit_exists(r.work, env, extra), Tri::Yes);
  // Here the extra store is passed as a path and not through the environment, and it does not
  // change what main resolves to.
  EXPECT_EQ(resolve_revision(r.work, "main", scratch.work / ".git/objects").id, r.head());
}

}  // namespace
}  // namespace korvel::native_refs
