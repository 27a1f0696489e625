#include "boundary/publication.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "boundary/visibility_fakes.hpp"
#include "world.hpp"

namespace korvel::boundary {
namespace {

using registry::Visibility;

class Publication : public testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    registered("github.com/acme/gizmo", Visibility::Private, repo("gizmo"));
    site = repo("site");
    registered("github.com/other/site", Visibility::Public, site);
    base = test_support::git(site, {"rev-parse", "HEAD"}).substr(0, 40);
  }
  ScanResult scan(std::optional<std::string> from_base, std::string revision = "HEAD") {
    PublicationInput in;
    in.repository = site;
    in.revision = std::move(revision);
    in.base = std::move(from_base);
    return scan_publication(in, TermScope::all_private());
  }
  // The (surface, at) of every finding of the term "gizmo".
  static std::vector<std::pair<std::string, std::string>> found(const ScanResult& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : r.findings)
      if (const auto* t = std::get_if<TermFinding>(&f); t && t->term == "gizmo")
        out.emplace_back(std::string(surface_word(t->surface)), t->at);
    return out;
  }
  using Found = std::vector<std::pair<std::string, std::string>>;
  std::filesystem::path site;
  std::string base;
};

TEST_F(Publication, RevisionAtItsBaseSearchesOnlyTheMetadata) {
  PublicationInput in{site, "HEAD", base, "feature/gizmo", "plain title", "about gizmo"};
  ScanResult r = scan_publication(in, TermScope::all_private());
  EXPECT_EQ(found(r), (Found{{"branch", "branch"}, {"body", "body"}}));
  EXPECT_EQ(r.verdict, BoundaryVerdict::refuse(Surface::Branch));
  EXPECT_EQ(r.stats.commits, 0u);
  EXPECT_EQ(r.stats.paths, 0u);
  EXPECT_EQ(r.stats.bytes, 0u);
  EXPECT_GT(r.stats.terms, 0u);
  EXPECT_EQ(r.stats.identities, 1u);
}

TEST_F(Publication, NewPathsContentAndMessages) {
  commit(site, {{"docs/plain.md", "nothing here\n"}}, "first");
  commit(site, {{"gizmo.txt", "one\nuses gizmo\r\nthree"}}, "second, for gizmo");
  ScanResult r = scan(base);
  EXPECT_EQ(found(r), (Found{{"commit-message", "commit 2"}, {"path", "gizmo.txt"}, {"content", "gizmo.txt"}}));
  EXPECT_EQ(r.verdict, BoundaryVerdict::refuse(Surface::CommitMessage));
  EXPECT_EQ(r.stats.commits, 2u);
  EXPECT_EQ(r.stats.paths, 2u);
  EXPECT_EQ(r.stats.bytes, std::string("nothing here\n").size() + std::string("one\nuses gizmo\r\nthree").size());

  ScanResult clean = scan(test_support::git(site, {"rev-parse", "HEAD~1"}).substr(0, 40), "HEAD~1");
  EXPECT_EQ(clean.verdict, BoundaryVerdict::pass());
  EXPECT_TRUE(clean.findings.empty());
}

TEST_F(Publication, ContentThatIsNotTextIsSearchedInEachLegibleReading) {
  commit(site, {{"gizmo.bin", std::string("\0\x01gizmo", 7)}, {"blob.bin", std::string("x\0gizmo", 7)}});
  ScanResult found_in = scan(base);
  EXPECT_EQ(found(found_in), (Found{{"content", "blob.bin"}, {"path", "gizmo.bin"}, {"content", "gizmo.bin"}}));
  EXPECT_EQ(found_in.verdict, BoundaryVerdict::refuse(Surface::Content));
  EXPECT_EQ(std::get<TermFinding>(found_in.findings[0]).reading, "UTF-8") << "the reading is recorded";
  EXPECT_EQ(std::get<TermFinding>(found_in.findings[1]).reading, std::nullopt) << "a path is no reading";

  // Without a term in any reading it passes, and nothing is left undecided.
  const std::string carried = test_support::git(site, {"rev-parse", "HEAD"}).substr(0, 40);
  commit(site, {{"image.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)}});
  ScanResult r = scan(carried);
  EXPECT_EQ(r.verdict, BoundaryVerdict::pass());
  EXPECT_TRUE(r.findings.empty());

  // Deleting a binary file the base carries shows nothing new; deleting one it lacks shows its terms.
  const std::string with_image = test_support::git(site, {"rev-parse", "HEAD"}).substr(0, 40);
  commit(site, {{"image.png", std::nullopt}, {"blob.bin", std::nullopt}});
  EXPECT_EQ(scan(with_image).verdict, BoundaryVerdict::pass());
  EXPECT_EQ(found(scan(base)), (Found{{"content", "blob.bin"},
                                      {"path", "gizmo.bin"},
                                      {"content", "gizmo.bin"},
                                      {"removal", "blob.bin"}}));
}

TEST_F(Publication, TextThatIsNotUtf8IsSearchedWithReplacement) {
  commit(site, {{"notes.txt", "caf\xe9 gizmo\n"}}, "msg \xff gizmo");
  EXPECT_EQ(found(scan(base)), (Found{{"commit-message", "commit 1"}, {"content", "notes.txt"}}));
}

TEST_F(Publication, RemovalsTheBaseCarriesAreNotReported) {
  commit(site, {{"conf.ini", "a = 1\nname = gizmo\r\nb = 2\n"}, {"gizmo.cfg", "x\n"}});
  std::string carried = test_support::git(site, {"rev-parse", "HEAD"}).substr(0, 40);
  commit(site, {{"conf.ini", "a = 1\nb = 2\n"}, {"gizmo.cfg", std::nullopt}});
  // the base still has the line and the file: the destination shows nothing new
  ScanResult r = scan(carried);
  EXPECT_TRUE(found(r).empty());
  EXPECT_EQ(r.verdict, BoundaryVerdict::pass());
  // without a base every removal counts (after the additions of the first commit)
  EXPECT_EQ(found(scan(std::nullopt)),
            (Found{{"content", "conf.ini"}, {"path", "gizmo.cfg"}, {"removal", "conf.ini"}, {"removal", "gizmo.cfg"}}));
}

TEST_F(Publication, RemovalOfWhatTheBaseNeverHadIsReported) {
  commit(site, {{"gizmo.md", "uses gizmo\n"}});
  commit(site, {{"gizmo.md", std::nullopt}});
  EXPECT_EQ(found(scan(base)), (Found{{"path", "gizmo.md"},
                                      {"content", "gizmo.md"},
                                      {"removal", "gizmo.md"},
                                      {"removal", "gizmo.md"}}));
  // A change's added lines come before its removed ones, however its patch interleaves them.
  const std::string before = test_support::git(site, {"rev-parse", "HEAD"}).substr(0, 40);
  commit(site, {{"notes.md", "a gizmo\nkeep\nb gizmo\n"}});
  commit(site, {{"notes.md", "c gizmo\nkeep\nd gizmo\n"}});
  EXPECT_EQ(found(scan(before)), (Found{{"content", "notes.md"},
                                        {"content", "notes.md"},
                                        {"content", "notes.md"},
                                        {"content", "notes.md"},
                                        {"removal", "notes.md"},
                                        {"removal", "notes.md"}}));
}

TEST_F(Publication, RemovedPathsAreLookedUpInTheBaseAsStored) {
  // "\" is an ordinary file-name character here: the base's "dir\gizmo" is not "dir/gizmo"
  commit(site, {{"dir\\gizmo", "x\n"}});
  std::string carried = test_support::git(site, {"rev-parse", "HEAD"}).substr(0, 40);
  commit(site, {{"dir\\gizmo", std::nullopt}});
  EXPECT_TRUE(found(scan(carried)).empty());
  EXPECT_EQ(found(scan(std::nullopt)), (Found{{"path", "dir/gizmo"}, {"removal", "dir/gizmo"}}));
}

TEST_F(Publication, RenamesAndCopiesShowAsNewPaths) {
  commit(site, {{"old.txt", "mentions gizmo\n"}});
  std::string carried = test_support::git(site, {"rev-parse", "HEAD"}).substr(0, 40);
  std::filesystem::create_directories(site / "gizmo");
  test_support::git(site, {"mv", "old.txt", "gizmo/new.txt"});
  test_support::write_file(site / "copy.txt", "mentions gizmo\n");
  commit(site, {}, "move");
  // the removed old file is carried by the base; the new paths and their content are not
  EXPECT_EQ(found(scan(carried)),
            (Found{{"content", "copy.txt"}, {"path", "gizmo/new.txt"}, {"content", "gizmo/new.txt"}}));
}

TEST_F(Publication, MergeCommitsAreDiffedAgainstEachParent) {
  test_support::git(site, {"checkout", "-q", "-b", "side"});
  commit(site, {{"notes", "gizmo\n"}}, "side");
  test_support::git(site, {"checkout", "-q", "main"});
  commit(site, {{"other", "plain\n"}}, "main");
  test_support::git(site, {"merge", "-q", "--no-ff", "-m", "merge", "side"});
  ScanResult r = scan(base);
  EXPECT_EQ(r.stats.commits, 3u);
  // once in the side commit, once in the merge against its first parent
  EXPECT_EQ(found(r), (Found{{"content", "notes"}, {"content", "notes"}}));
}

TEST_F(Publication, ReadingFailuresAreUnavailableHistory) {
  ScanResult r = scan(std::nullopt, "refs/heads/none");
  EXPECT_EQ(r.verdict, BoundaryVerdict::unavailable(Unavailability::History));
  ASSERT_EQ(r.findings.size(), 1u);
  const auto& u = std::get<UnavailableEntry>(r.findings[0]);
  EXPECT_EQ(u.detail.rfind("the published revision does not resolve: ", 0), 0u) << u.detail;
  EXPECT_GT(u.detail.size(), std::string("the published revision does not resolve: ").size());
  EXPECT_EQ(u.identity, std::nullopt);
  EXPECT_EQ(r.stats.commits, 0u);
  EXPECT_GT(r.stats.terms, 0u);

  r = scan(std::string("refs/heads/none"));
  EXPECT_EQ(std::get<UnavailableEntry>(r.findings[0]).detail.rfind("the destination base does not resolve: ", 0), 0u);
  PublicationInput in{work.path() / "missing", "HEAD"};
  r = scan_publication(in, TermScope::all_private());
  EXPECT_EQ(std::get<UnavailableEntry>(r.findings[0]).detail.rfind("the repository cannot be opened: ", 0), 0u);
}

// A history long enough to be compared in several runs of commits (on several threads where
// there are processors for them): `commits` commits on main after the base, each adding
// d{n}/notes.txt, those named in `with_term` adding gizmo-{n}.txt about gizmo too.
void long_history(const std::filesystem::path& repo, int commits, const std::set<int>& with_term) {
  std::string stream;
  for (int n = 1; n <= commits; ++n) {
    stream += "commit refs/heads/main\ncommitter A <a@example.com> " + std::to_string(1700000000 + n) +
              " +0000\ndata 7\nchange\n";
    if (n == 1) stream += "from refs/heads/main^0\n";
    const std::string notes = "clean " + std::to_string(n) + "\n";
    stream += "M 100644 inline d" + std::to_string(n) + "/notes.txt\ndata " + std::to_string(notes.size()) + "\n" +
              notes + "\n";
    if (with_term.count(n))
      stream += "M 100644 inline gizmo-" + std::to_string(n) + ".txt\ndata 11\nuses gizmo\n\n";
  }
  test_support::CmdResult r = test_support::run({"git", "-C", repo.string(), "fast-import", "--quiet"}, {},
                                                test_support::hermetic_git_env(), stream);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(Publication, ALongHistoryIsReadInOrderAsAShortOneIs) {
  long_history(site, 700, {5, 333, 690});
  ScanResult r = scan(base);
  EXPECT_EQ(r.stats.commits, 700u);
  EXPECT_EQ(r.stats.paths, 703u);
  EXPECT_EQ(found(r), (Found{{"path", "gizmo-5.txt"},
                             {"content", "gizmo-5.txt"},
                             {"path", "gizmo-333.txt"},
                             {"content", "gizmo-333.txt"},
                             {"path", "gizmo-690.txt"},
                             {"content", "gizmo-690.txt"}}));
  EXPECT_EQ(r.verdict, BoundaryVerdict::refuse(Surface::Path));
}

TEST_F(Publication, ATreeMissingLateInALongHistoryLeavesItUnavailable) {
  long_history(site, 700, {5});
  // Loose objects, so that one tree can be taken away: commit 600's own folder.
  const std::filesystem::path objects = site / ".git" / "objects";
  for (const auto& e : std::filesystem::directory_iterator(objects / "pack")) {
    if (e.path().extension() != ".pack") continue;
    const std::filesystem::path moved = work.path() / "history.pack";
    std::filesystem::rename(e.path(), moved);
    std::filesystem::remove(std::filesystem::path(e.path()).replace_extension(".idx"));
    test_support::CmdResult r = test_support::run({"git", "-C", site.string(), "unpack-objects", "-q"}, {},
                                                  test_support::hermetic_git_env(), test_support::read_file(moved));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    break;
  }
  const std::string tree = test_support::git(site, {"rev-parse", "main~100:d600"}).substr(0, 40);
  ASSERT_TRUE(std::filesystem::remove(objects / tree.substr(0, 2) / tree.substr(2)));
  ScanResult r = scan(base);
  EXPECT_EQ(r.verdict, BoundaryVerdict::unavailable(Unavailability::History));
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(std::get<UnavailableEntry>(r.findings[0]).detail.rfind("a commit cannot be diffed: ", 0), 0u)
      << std::get<UnavailableEntry>(r.findings[0]).detail;
}

TEST_F(Publication, AnEmptyScopeFindsNothing) {
  commit(site, {{"gizmo.txt", "gizmo\n"}});
  PublicationInput in{site, "HEAD"};
  ScanResult r = scan_publication(in, TermScope::of({}));
  EXPECT_EQ(r.verdict, BoundaryVerdict::pass());
  EXPECT_EQ(r.stats.terms, 0u);
  EXPECT_EQ(r.stats.commits, 2u);
}

TEST(TrimmedLines, EndsAndCarriageReturns) {
  std::string text = "a\r\r\nb\n\nc\r";
  LineIterator lines{text};
  std::vector<std::string> got;
  while (auto l = next_trimmed_line(lines)) got.push_back(*l);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
  LineIterator final_newline{"x\n"};
  EXPECT_EQ(next_trimmed_line(final_newline), "x");
  EXPECT_EQ(next_trimmed_line(final_newline), std::nullopt);
}

using test_fakes::declared;
using test_fakes::no_host;

TEST_F(Publication, CheckRefusesOnlyAPublicDestinationAndNamesNothingPrivate) {
  commit(site, {{"src/gizmo.c", "int gizmo;\n"}}, "add the driver");
  PublicationInput in{site, "HEAD", base};
  EXPECT_TRUE(check_publication(no_host(), "github.com/other/site", in, {}, declared(Visibility::Private)).ok());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "boundary"));
  auto r = check_publication(no_host(), "github.com/other/site", in, {}, declared(Visibility::Public));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::GateFailed);
  const std::string& m = r.error().message();
  EXPECT_EQ(m.rfind("public output carries a term of a private repository in a path. Nothing was written to the "
                    "remote; what it found is recorded privately at ", 0), 0u) << m;
  for (const char* secret : {"gizmo", "acme", "src/", "int "}) EXPECT_EQ(m.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace korvel::boundary
