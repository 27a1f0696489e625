// Loose blobs read straight from their files, beside what the repository's own reader answers.

#include "native_objects/loose.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "native_objects/handles.hpp"
#include "native_objects/repositories.hpp"
#include "native_refs/native_env.hpp"
#include "support/fixtures.hpp"

namespace korvel::native_objects {
namespace {
namespace fs = std::filesystem;
using test_support::git;

// Writes the file and has git store it as a loose blob without touching the index. The output ends
// in a newline, so only the 40 hex digits of the id are parsed.
git_oid stored(const fs::path& repo, const std::string& name, const std::string& content) {
  test_support::write_file(repo / name, content);
  git_oid id;
  git_oid_fromstr(&id, git(repo, {"hash-object", "-w", name}).substr(0, 40).c_str());
  return id;
}

// The returned pointer takes over the raw handle and frees it.
RepoPtr opened(const fs::path& dir) {
  git_repository* raw = nullptr;
  EXPECT_EQ(git_repository_open(&raw, dir.c_str()), 0);
  return RepoPtr(raw);
}

TEST(LooseBlobs, ReadFromTheirOwnDirectoryOrAnAlternate) {
  test_native::hermetic_libgit2();
  test_support::RepoFixture r{false};
  std::string large;
  // The multiplier scatters the numbers, for example 0, 7919, 15838, and wraps at 100003. The text
  // is thus the same in every run but does not simply count up.
  for (int i = 0; large.size() < 3'000'000; ++i) large += "line " + std::to_string(i * 7919LL % 100003) + "\n";
  // The content with zero bytes is built with an explicit length of 4, as a plain literal would
  // end at its first zero.
  struct Row {
    const char* name;
    std::string content;
  } rows[] = {{"empty", ""}, {"one line", "hello\n"}, {"zero bytes", std::string("a\0b\0", 4)}, {"three megabytes", large}};
  // A clone that borrows the objects of the first through an alternate.
  test_support::TempDir other;
  // A shared clone copies no objects and points to the first repository's store, so blobs written
  // there after the clone are visible through it too.
  git(other.path(), {"clone", "-q", "--shared", r.work.string(), "borrower"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const git_oid id = stored(r.work, "f.bin", row.content);
    for (const fs::path& dir : {r.work, other.path() / "borrower"}) {
      RepoPtr repo = opened(dir);
      auto read = read_loose_blob(object_directories(repo.get()), id);
      ASSERT_TRUE(std::holds_alternative<LooseBlob>(read)) << dir;
      // Compared inside EXPECT_TRUE so that a mismatch does not print three megabytes.
      EXPECT_TRUE(std::get<LooseBlob>(read).bytes() == row.content);
    }
  }
}

TEST(LooseBlobs, WhatIsNoLooseBlobAndWhatIsCorrupt) {
  test_native::hermetic_libgit2();
  test_support::RepoFixture r{false};
  RepoPtr repo = opened(r.work);
  const auto dirs = object_directories(repo.get());
  git_oid commit;
  git_oid_fromstr(&commit, r.head().c_str());
  EXPECT_TRUE(std::holds_alternative<NotLoose>(read_loose_blob(dirs, commit))) << "a commit is no blob";
  git_oid missing;
  git_oid_fromstr(&missing, std::string(40, 'e').c_str());
  EXPECT_TRUE(std::holds_alternative<NotLoose>(read_loose_blob(dirs, missing)));

  const git_oid packed = stored(r.work, "p.txt", "packed away\n");
  // The commit makes the blob reachable, so the full repack puts it in a pack. Pruning then
  // removes any loose copy, and the id exists but has no loose file.
  git(r.work, {"add", "p.txt"});
  git(r.work, {"commit", "-q", "-m", "p"});
  git(r.work, {"repack", "-q", "-a", "-d"});
  git(r.work, {"prune-packed"});
  EXPECT_TRUE(std::holds_alternative<NotLoose>(read_loose_blob(dirs, packed)));

  // A loose file cut short.
  const git_oid cut = stored(r.work, "c.txt", std::string(5000, 'x') + "tail\n");
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &cut);
  // Git files a loose object under the first two digits of its id, with the other 38 as the file
  // name.
  const fs::path file = r.work / ".git" / "objects" / std::string(hex, 2) / std::string(hex + 2);
  // Git writes loose objects read-only, so the owner needs write permission before the file can be
  // cut to half its size.
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  fs::resize_file(file, fs::file_size(file) / 2);
  auto read = read_loose_blob(dirs, cut);
  // Corruption comes back as a message, apart from NotLoose, so a damaged file is not mistaken for
  // an absent one.
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read),
            "the loose object " + fs::weakly_canonical(file).string() + " is corrupt: it ends early");
}

}  // namespace
}  // namespace korvel::native_objects
