/*
 * Checks the code that judges git ref files by their exact bytes: single ref texts, packed refs,
 * the tree of loose refs, HEAD and ref names. The packed and loose readers answer with a bool and
 * add the names they find to a set the caller passes in, so the tests look at both results. Tables
 * put accepted and refused inputs side by side and print the text of a failing case.
 */
#include <gtest/gtest.h>

#include "native_refs/native_refs.hpp"
#include "native_refs/native_env.hpp"
#include "support/fixtures.hpp"

namespace korvel::native_refs {
namespace {
using test_support::TempDir;
using test_support::write_file;
const std::string kId = "0123456789abcdef0123456789abcdef01234567";

// One space after `ref:`, lowercase hex and a bare final newline are all required. Appending the
// first 24 digits of `kId` gives a 64-digit id, which is refused although its digits are valid.
TEST(RefFiles, PlainReferenceText) {
  struct Case {
    std::string text;
    bool plain;
  } cases[] = {
      {kId + "\n", true},
      {"ref: refs/heads/main\n", true},
      {"ref: refs/heads/main", false},
      {"ref:refs/heads/main\n", false},
      {"ref: refs/heads/main\r\n", false},
      {"0123456789ABCDEF0123456789abcdef01234567\n", false},
      {kId + kId.substr(0, 24) + "\n", false},
      {kId + " \n", false},
      {"ref:  refs/heads/main\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_ref_text(c.text), c.plain) << c.text;
}

// A `^` line belongs to the ref above it, so it fails directly after the header and fails when a
// second one follows. A comment line between the ref and its `^` line does not break that link.
TEST(RefFiles, PackedRefsGrammar) {
  std::string hdr = "# pack-refs with: peeled fully-peeled sorted \n";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {hdr + kId + " refs/heads/a\n", true},
      {hdr + kId + " refs/tags/t\n^" + kId + "\n", true},
      {hdr + "^" + kId + "\n", false},
      {hdr + kId + " refs/tags/t\n^" + kId + "\n^" + kId + "\n", false},
      {hdr + kId + " refs/tags/t\n# note\n^" + kId + "\n", true},
      {hdr + kId + " refs/heads/a\n\n" + kId + " refs/heads/b\n", false},
      {hdr + kId + " refs/heads/a\n" + kId + " refs/heads/a\n", false},
      {hdr + kId + "refs/heads/a\n", false},
      {hdr + kId + " refs/heads/a.lock\n", false},
      // Out of order: still accepted, and a repeat far from its first line still fails.
      {hdr + kId + " refs/heads/c\n" + kId + " refs/heads/a\n" + kId + " refs/heads/b\n", true},
      {hdr + kId + " refs/heads/c\n" + kId + " refs/heads/a\n" + kId + " refs/heads/c\n", false},
  };
  for (const auto& c : cases) {
    std::set<std::string> names;
    EXPECT_EQ(packed_refs_ok(c.text, names), c.ok) << c.text;
  }
  // A name the caller already holds is no duplicate; only a repeat within the packed text is. The
  // CRLF ending is accepted here and must not end up in the stored name.
  std::set<std::string> names{"refs/heads/a"};
  ASSERT_TRUE(packed_refs_ok(kId + " refs/heads/a\n" + kId + " refs/heads/b\r\n", names));
  EXPECT_EQ(names, (std::set<std::string>{"refs/heads/a", "refs/heads/b"}));
}

TEST(RefFiles, LooseWalkRefusesOddFiles) {
  TempDir d;
  auto refs = d.path() / "refs";
  std::set<std::string> names;
  EXPECT_TRUE(collect_loose_ref_names(refs, d.path(), names));  // no such directory
  write_file(refs / "heads" / "main", kId + "\n");
  write_file(refs / "heads" / "feature" / "x", "ref: refs/heads/main\n");
  EXPECT_TRUE(collect_loose_ref_names(refs, d.path(), names));
  EXPECT_EQ(names, (std::set<std::string>{"refs/heads/feature/x", "refs/heads/main"}));
  // Unlike a packed line, a loose file may not end in CRLF. One bad file beside good ones fails
  // the whole walk.
  for (const std::string& bad : {std::string("0123456789ABCDEF0123456789abcdef01234567\n"), kId + "\r\n", kId + " \n"}) {
    write_file(refs / "heads" / "bad", bad);
    std::set<std::string> n;
    EXPECT_FALSE(collect_loose_ref_names(refs, d.path(), n));
  }
  std::filesystem::remove(refs / "heads" / "bad");
  // The content is valid, so the `.lock` name alone must cause the refusal; that is why the bad
  // file is removed first.
  write_file(refs / "heads" / "main.lock", kId + "\n");
  std::set<std::string> n1;
  EXPECT_FALSE(collect_loose_ref_names(refs, d.path(), n1));
  std::filesystem::remove(refs / "heads" / "main.lock");
  // The link leads to a valid ref file, so the walk has to notice the link itself and not just
  // read through it.
  std::filesystem::create_symlink(refs / "heads" / "main", refs / "heads" / "link");
  std::set<std::string> n2;
  EXPECT_FALSE(collect_loose_ref_names(refs, d.path(), n2));
}

// HEAD is read more leniently than a loose ref: surrounding blanks, CRLF and uppercase ids pass.
// An id or a ref outside `refs/heads/` means no branch, while unreadable text or a missing file
// means the answer is unknown.
TEST(RefFiles, HeadBranch) {
  TempDir d;
  auto head = d.path() / "HEAD";
  using K = HeadBranch::Kind;
  struct Case {
    std::string text;
    HeadBranch want;
  } cases[] = {
      {"ref: refs/heads/main\n", {K::Branch, "main"}},
      {"  ref: refs/heads/topic/x \r\n", {K::Branch, "topic/x"}},
      {"ref: refs/remotes/origin/main\n", {K::NoBranch, ""}},
      {kId + "\n", {K::NoBranch, ""}},
      {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\n", {K::NoBranch, ""}},
      {"garbage\n", {K::CannotTell, ""}},
  };
  for (const auto& c : cases) {
    write_file(head, c.text);
    EXPECT_EQ(read_head_branch(head), c.want) << c.text;
  }
  EXPECT_EQ(read_head_branch(d.path() / "missing").kind, K::CannotTell);
}

// The dot and `.lock` rules apply to path components, so `a/.b` and `a/b.lock` fail while a bare
// `lock` passes.
TEST(RefNames, WellFormed) {
  for (const char* ok : {"main", "a/b/c", "v1.2-rc", "@", "-x", "lock"}) EXPECT_TRUE(ref_name_is_well_formed(ok)) << ok;
  for (const char* bad : {"", "a/", "/a", "a//b", "a/.b", "a/b.lock", "a..b", "a@{b", "a b", "a~", "a^", "a:",
                          "a?", "a*", "a[", "a\\b", "a.", ".lock"})
    EXPECT_FALSE(ref_name_is_well_formed(bad)) << bad;
}

}  // namespace
}  // namespace korvel::native_refs
