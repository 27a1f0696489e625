// What lives beside a place's clone, through the built program, on each command that removes
// places: large-file objects only its store has, worktrees and repositories that borrow the clone,
// repositories inside the place vouching for each other, and commits only a worktree's own refs
// hold. Each keeps the place, and a command that says why a place stays names it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace held_beside_clone {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

constexpr std::int64_t kLongAgo = 1000000000;  // 2001

// A place a command may remove: its directory, its clone and the clone's linked worktree.
struct Place {
  fs::path dir, clone, worktree;
};

void commit_all(const fs::path& dir, const std::string& message) {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", message});
}

// The repository ignores build output, as a build leaves it in every worktree.
void build_ignored(SessionHost& host) {
  write_file(host.work / ".gitignore", "build/\n");
  git(host.work, {"add", ".gitignore"});
  git(host.work, {"commit", "-q", "-m", "ignore build output"});
  git(host.work, {"push", "-q", "origin", "HEAD:main"});
}

void pool_of(SessionHost& host, int size) {
  write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: " + std::to_string(size) + "\n");
}

Place slot_place(const fs::path& worktree) { return {worktree.parent_path(), worktree.parent_path() / "clone", worktree}; }

// The idle slot a session opened and closed.
Place idle_slot(SessionHost& host) {
  build_ignored(host);
  pool_of(host, 1);
  const records::Value opened = host.open();
  EXPECT_EQ(host.korvel({"session", "close", str(opened, "token")}).exit_code, 0);
  return slot_place(str(opened, "worktree"));
}

// What makes the place hold something of its own, given a directory outside it.
using Arrange = std::function<void(SessionHost&, const Place&, const fs::path& outside)>;

// One command that removes places: it lays a place out (arranging it at the moment its kind
// allows), and answers the command's outcome. `says` starts the line in which the command names
// why a place stays; empty when its output does not say.
struct RemovingPath {
  std::string name;
  std::function<Place(SessionHost&, const Arrange&, const fs::path& outside)> lay;
  std::function<CmdResult(SessionHost&)> remove;
  std::function<std::string(const Place&)> says;
};

std::string slot_line(const Place&) { return "kept slot 1: "; }

std::vector<RemovingPath> removing_paths() {
  return {
      {"pool prune of an idle slot",
       [](SessionHost& host, const Arrange& arrange, const fs::path& outside) {
         const Place place = idle_slot(host);
         arrange(host, place, outside);
         return place;
       },
       [](SessionHost& host) { return host.korvel({"pool", "prune", host.work.string()}); }, slot_line},
      {"the trim of a session open once the pool is 0",
       [](SessionHost& host, const Arrange& arrange, const fs::path& outside) {
         const Place place = idle_slot(host);
         arrange(host, place, outside);
         pool_of(host, 0);
         return place;
       },
       [](SessionHost& host) { return host.korvel({"session", "open", host.work.string()}); }, nullptr},
      {"open-time pruning of an abandoned run root",
       [](SessionHost& host, const Arrange& arrange, const fs::path& outside) {
         build_ignored(host);
         const records::Value opened = host.open();
         const fs::path worktree = str(opened, "worktree");
         const Place place{worktree.parent_path(), worktree.parent_path() / "clone", worktree};
         arrange(host, place, outside);
         fs::remove(host.record_path(str(opened, "token")));
         return place;
       },
       [](SessionHost& host) { return host.korvel({"session", "open", host.work.string()}); }, nullptr},
      {"retire-finished of a landed session's run root",
       [](SessionHost& host, const Arrange& arrange, const fs::path& outside) {
         build_ignored(host);
         host.land_topic_by_squash("topic.txt", "landed\n");
         // Opened from a shell that exits at once, as an agent opens it: its owner is gone.
         CmdResult r = test_support::run_from_a_passing_shell(
             {KORVEL_BINARY, "session", "open", host.work.string(), "--pool", "0", "--branch", "topic"}, {}, host.env);
         EXPECT_EQ(r.exit_code, 0) << r.err;
         auto opened = records::parse_json(r.out);
         if (!opened.ok()) return Place{};
         const fs::path worktree = str(*opened, "worktree");
         const Place place{worktree.parent_path(), worktree.parent_path() / "clone", worktree};
         arrange(host, place, outside);
         test_support::age_session(host.home.path(), str(*opened, "token"), std::chrono::hours(25));
         return place;
       },
       [](SessionHost& host) { return host.korvel({"retire-finished"}); }, nullptr},
      {"sweep of a publication's finished run root",
       [](SessionHost& host, const Arrange& arrange, const fs::path& outside) {
         build_ignored(host);
         const fs::path root = host.home.path() / "workspaces" / "publications" / "1-0-1-finished";
         fs::create_directories(root);
         git(root, {"clone", "-q", "--shared", host.repo.origin.string(), "clone"});
         git(root / "clone", {"worktree", "add", "-q", "--detach", (root / "worktree").string()});
         write_file(root / "gate-logs" / "1" / "gate-0001.log", "passed\n");
         const Place place{root, root / "clone", root / "worktree"};
         arrange(host, place, outside);
         test_support::age_tree(root, kLongAgo);
         return place;
       },
       [](SessionHost& host) { return host.korvel({"sweep", "--min-age-hours", "0"}); },
       [](const Place& place) { return "  " + place.dir.string() + " \u2014 "; }},
  };
}

// The id and path of a large-file object with `content`, and its pointer file's text.
struct LargeFile {
  std::string oid, pointer;
  fs::path under(const fs::path& git_dir) const {
    return git_dir / "lfs" / "objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid;
  }
};

LargeFile large_file(const fs::path& scratch, const std::string& content) {
  write_file(scratch / "content", content);
  const std::string sum = test_support::run({"sha256sum", (scratch / "content").string()}).out.substr(0, 64);
  fs::remove(scratch / "content");
  return {sum, "version https://git-lfs.github.com/spec/v1\noid sha256:" + sum + "\nsize " +
                   std::to_string(content.size()) + "\n"};
}

const std::string kLargeContent = "a large file only the place's large-file store holds\n";

// The place's worktree commits a large-file pointer, as a session with the large-file filter
// does, and the object sits only in the clone's store: what a push without the large-file hooks
// leaves. The commit itself reached the origin, so no branch holds work it lacks.
void pointer_commit_pushed(SessionHost& host, const Place& place, const fs::path& outside) {
  const LargeFile large = large_file(outside, kLargeContent);
  write_file(place.worktree / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  write_file(place.worktree / "big.bin", large.pointer);
  commit_all(place.worktree, "add a large file");
  git(place.worktree, {"push", "-q", "origin", "HEAD:refs/heads/large"});
  git(host.work, {"fetch", "-q", "origin"});
  write_file(large.under(place.clone / ".git"), kLargeContent);
}

// A commit beside the worktree's HEAD that only `ref`, written into the worktree's own refs,
// holds: no branch, no reflog.
void commit_only_worktree_ref(const Place& place, const std::string& ref) {
  const std::string commit =
      git(place.worktree, {"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "only " + ref + " holds this"});
  git(place.worktree, {"update-ref", ref, test_support::trimmed(commit)});
}

// Two repositories in the ignored build output, each the other's origin, one commit between them.
void nested_pair_vouching(SessionHost&, const Place& place, const fs::path&) {
  const fs::path build = place.worktree / "build";
  fs::create_directories(build);
  git(build, {"init", "-q", "-b", "main", "a"});
  write_file(build / "a" / "a.txt", "only the place holds this\n");
  commit_all(build / "a", "a");
  git(build, {"clone", "-q", "a", "b"});
  git(build / "a", {"remote", "add", "origin", "../b"});
  git(build / "a", {"fetch", "-q", "origin"});
}

// A repository in the build output and a bare repository beside it it pushed to, each the other's origin.
void nested_clone_of_bare_beside(SessionHost&, const Place& place, const fs::path&) {
  const fs::path build = place.worktree / "build";
  fs::create_directories(build);
  git(build, {"init", "-q", "-b", "main", "c"});
  write_file(build / "c" / "c.txt", "only the place holds this\n");
  commit_all(build / "c", "c");
  git(build, {"init", "-q", "--bare", "-b", "main", "origin.git"});
  git(build / "c", {"remote", "add", "origin", "../origin.git"});
  git(build / "c", {"push", "-q", "origin", "main"});
  git(build / "origin.git", {"remote", "add", "origin", "../c"});
  git(build / "origin.git", {"fetch", "-q", "origin"});
}

// A shape of the place and how it must read once the command ran.
struct Shape {
  std::string name;
  Arrange arrange;
  // A piece of the reason a command that says why gives; empty: the place goes.
  std::function<std::string(const SessionHost&, const Place&, const fs::path& outside)> kept_for;
  // What must still hold once the command ran, whatever it said.
  std::function<void(const SessionHost&, const Place&, const fs::path& outside)> intact;
};

std::vector<Shape> shapes() {
  return {
      {"nothing of its own", [](SessionHost&, const Place&, const fs::path&) {}, nullptr, nullptr},
      {"a large-file object only the clone's store has", pointer_commit_pushed,
       [](const SessionHost&, const Place&, const fs::path& outside) {
         return "large-file object(s) (the first " + large_file(outside, kLargeContent).oid + ")";
       },
       [](const SessionHost&, const Place& place, const fs::path& outside) {
         EXPECT_TRUE(fs::exists(large_file(outside, kLargeContent).under(place.clone / ".git")));
       }},
      {"a worktree added from the clone outside the place",
       [](SessionHost&, const Place& place, const fs::path& outside) {
         git(place.clone, {"worktree", "add", "-q", "-b", "mine", (outside / "mywt").string()});
       },
       [](const SessionHost&, const Place&, const fs::path& outside) { return (outside / "mywt").string(); },
       [](const SessionHost&, const Place&, const fs::path& outside) {
         EXPECT_EQ(test_support::git_result(outside / "mywt", {"status", "--porcelain"}).exit_code, 0);
       }},
      {"a registered checkout cloned from the clone with --shared",
       [](SessionHost& host, const Place& place, const fs::path& outside) {
         git(outside, {"clone", "-q", "--shared", place.clone.string(), "borrower"});
         git(outside / "borrower", {"remote", "set-url", "origin", host.repo.origin.string()});
         CmdResult r = host.korvel({"register", (outside / "borrower").string()});
         EXPECT_EQ(r.exit_code, 0) << r.err;
       },
       [](const SessionHost&, const Place&, const fs::path& outside) { return (outside / "borrower").string(); },
       [](const SessionHost&, const Place&, const fs::path& outside) {
         EXPECT_EQ(test_support::git_result(outside / "borrower", {"fsck", "--connectivity-only"}).exit_code, 0);
       }},
      {"a slot of another repository borrowing the clone's objects",
       [](SessionHost& host, const Place& place, const fs::path&) {
         const fs::path other = host.home.path() / "workspaces" / "elsewhere-0" / "pool" / "1";
         fs::create_directories(other);
         git(other, {"clone", "-q", "--shared", "--no-checkout", place.clone.string(), "clone"});
       },
       [](const SessionHost& host, const Place&, const fs::path&) {
         return (host.home.path() / "workspaces" / "elsewhere-0" / "pool" / "1" / "clone").string();
       },
       [](const SessionHost& host, const Place&, const fs::path&) {
         const fs::path other = host.home.path() / "workspaces" / "elsewhere-0" / "pool" / "1" / "clone";
         EXPECT_EQ(test_support::git_result(other, {"fsck", "--connectivity-only"}).exit_code, 0);
       }},
      {"two repositories in the build output, each the other's origin", nested_pair_vouching,
       [](const SessionHost&, const Place&, const fs::path&) { return std::string("build/a"); },
       [](const SessionHost&, const Place& place, const fs::path&) {
         EXPECT_TRUE(fs::exists(place.worktree / "build" / "a" / "a.txt"));
       }},
      {"a repository in the build output and a bare one it pushed to, each the other's origin", nested_clone_of_bare_beside,
       [](const SessionHost&, const Place&, const fs::path&) { return std::string("build/c"); },
       [](const SessionHost&, const Place& place, const fs::path&) {
         EXPECT_TRUE(fs::exists(place.worktree / "build" / "c" / "c.txt"));
       }},
      {"a commit only a ref under refs/worktree/ holds",
       [](SessionHost&, const Place& place, const fs::path&) { commit_only_worktree_ref(place, "refs/worktree/keep"); },
       [](const SessionHost&, const Place&, const fs::path&) { return std::string("refs/worktree/keep"); },
       [](const SessionHost&, const Place& place, const fs::path&) {
         EXPECT_EQ(test_support::git_result(place.worktree, {"rev-parse", "--verify", "refs/worktree/keep"}).exit_code,
                   0);
       }},
      {"a commit only a ref under refs/bisect/ holds",
       [](SessionHost&, const Place& place, const fs::path&) { commit_only_worktree_ref(place, "refs/bisect/bad"); },
       [](const SessionHost&, const Place&, const fs::path&) { return std::string("refs/bisect/bad"); },
       [](const SessionHost&, const Place& place, const fs::path&) {
         EXPECT_EQ(test_support::git_result(place.worktree, {"rev-parse", "--verify", "refs/bisect/bad"}).exit_code, 0);
       }},
  };
}

class HeldBesideTheClone : public ::testing::TestWithParam<std::size_t> {};

// Every shape on one removing path: the place stays, whole, and where the command says why a
// place stays, it names what keeps it; with nothing of its own the place goes.
TEST_P(HeldBesideTheClone, KeepsThePlaceAndSaysWhy) {
  const RemovingPath path = removing_paths().at(GetParam());
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(path.name + ": " + shape.name);
    SessionHost host;
    test_support::TempDir outside{"korvel-outside"};
    const Place place = path.lay(host, shape.arrange, outside.path());
    ASSERT_FALSE(place.dir.empty());
    const CmdResult r = path.remove(host);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    if (!shape.kept_for) {
      EXPECT_FALSE(fs::exists(place.dir)) << r.out << r.err;
      continue;
    }
    EXPECT_TRUE(fs::exists(place.clone / ".git")) << "the place was removed: " << r.out << r.err;
    if (path.says) {
      const std::string why = shape.kept_for(host, place, outside.path());
      const auto line = r.out.find(path.says(place));
      const std::string said = line == std::string::npos ? std::string() : r.out.substr(line, r.out.find('\n', line) - line);
      EXPECT_NE(said.find(why), std::string::npos) << "expected " << why << " in: " << r.out;
    }
    shape.intact(host, place, outside.path());
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, HeldBesideTheClone, ::testing::Range<std::size_t>(0, removing_paths().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = removing_paths().at(info.param).name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The close carries the pointer commit into the checkout, never the object it points at: the
// prune keeps the slot for the object until the checkout's own store holds it whole.
TEST(HeldBesideTheCloneLargeFiles, APruneAfterTheCloseKeepsTheObjectUntilTheCheckoutHoldsIt) {
  SessionHost host;
  test_support::TempDir scratch{"korvel-large"};
  build_ignored(host);
  pool_of(host, 1);
  const records::Value opened = host.open();
  const Place place = slot_place(str(opened, "worktree"));
  const LargeFile large = large_file(scratch.path(), kLargeContent);
  write_file(place.worktree / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  write_file(place.worktree / "big.bin", large.pointer);
  commit_all(place.worktree, "add a large file");
  write_file(large.under(place.clone / ".git"), kLargeContent);
  const CmdResult closed = host.korvel({"session", "close", str(opened, "token")});
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_EQ(git(host.work, {"show", str(opened, "branch") + ":big.bin"}), large.pointer);

  const std::string kept = "kept slot 1: its clone at " + place.clone.string() +
                           " holds 1 large-file object(s) (the first " + large.oid + ") that its lender " +
                           host.work.string() + " would not take, and removing the slot is what would make them "
                           "unreachable\n";
  CmdResult pruned = host.korvel({"pool", "prune", host.work.string()});
  EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_EQ(pruned.out, kept);
  EXPECT_EQ(test_support::read_file(large.under(place.clone / ".git")), kLargeContent);
  // A copy cut short in the checkout's store is not the object.
  write_file(large.under(host.work / ".git"), kLargeContent.substr(0, 10));
  pruned = host.korvel({"pool", "prune", host.work.string()});
  EXPECT_EQ(pruned.out, kept);
  write_file(large.under(host.work / ".git"), kLargeContent);
  pruned = host.korvel({"pool", "prune", host.work.string()});
  EXPECT_EQ(pruned.out, "removed slot 1\n") << pruned.err;
}

// Removing a run clone's worktree deletes the refs it keeps for itself: a close keeps it while one
// of them holds a commit nothing else does, and goes through once none does.
TEST(HeldBesideTheCloneWorktreeRefs, ARunCloneCloseKeepsAWorktreeWhoseOwnRefHoldsACommit) {
  for (const std::string ref : {"refs/worktree/keep", "refs/bisect/bad"}) {
    SCOPED_TRACE(ref);
    SessionHost host;
    const records::Value opened = host.open();
    const std::string token = str(opened, "token");
    const fs::path worktree = str(opened, "worktree");
    const Place place{worktree.parent_path(), worktree.parent_path() / "clone", worktree};
    ASSERT_TRUE(fs::exists(place.clone / ".git" / "worktrees"));
    commit_only_worktree_ref(place, ref);

    const CmdResult closed = host.korvel({"session", "close", token});
    EXPECT_EQ(closed.exit_code, 2) << closed.out;
    EXPECT_NE(closed.err.find("session \"" + token + "\" was not closed: " + worktree.string() + " keeps " + ref +
                              " for itself, which removing it deletes, and 1 commit(s) only that ref leads to"),
              std::string::npos)
        << closed.err;
    EXPECT_EQ(test_support::git_result(worktree, {"rev-parse", "--verify", ref}).exit_code, 0);
    EXPECT_EQ(str(host.record(token), "state"), "open");

    git(worktree, {"update-ref", "-d", ref});
    const CmdResult again = host.korvel({"session", "close", token});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_FALSE(fs::exists(worktree));
  }
}

}  // namespace held_beside_clone
}  // namespace korvel::app
