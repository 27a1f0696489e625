// The publication scan through the built program, on histories whose trees change shape and
// whose merges bring the same difference back against each parent: what it finds, in order, and
// that a difference seen again is not read again.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "records/json.hpp"
#include "support/command_world.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

// A public checkout under local-direct, and the private "gizmo", whose name is a term.
struct ScanWorld : test_support::HostedWorld {
  ScanWorld() {
    build_world({.private_repository = true});
    write_rules("{publication: local-direct, approvals: none}");
  }
  void commit(const std::string& message) const {
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", message});
  }
  // Merges `side` into the branch checked out, keeping a merge commit.
  void merge(const std::string& side) const { git(work, {"merge", "-q", "--no-ff", "-m", "merge " + side, side}); }
  CmdResult publish(const std::string& branch) const { return korvel({"publish-branch", branch, "--repo", work.string()}); }

  // The findings a refusal recorded privately, as surface and place, in their order.
  static std::vector<std::pair<std::string, std::string>> findings(const CmdResult& refused) {
    const std::string marker = "recorded privately at ";
    const std::size_t at = refused.err.find(marker);
    EXPECT_NE(at, std::string::npos) << refused.err;
    if (at == std::string::npos) return {};
    const std::size_t from = at + marker.size();
    const std::string file = refused.err.substr(from, refused.err.find(".json", from) + 5 - from);
    auto doc = records::parse_json(test_support::read_file(file));
    EXPECT_TRUE(doc.ok()) << file;
    std::vector<std::pair<std::string, std::string>> out;
    if (!doc.ok()) return out;
    for (const records::Value& f : doc.value().as_array())
      out.emplace_back(f.find("surface")->as_string(), f.find("at")->as_string());
    return out;
  }
};

TEST(PublicationScan, ReportsEveryChangeOfTreesThatChangeShape) {
  ScanWorld w;
  const fs::path& work = w.work;
  git(work, {"checkout", "-q", "-b", "shapes"});
  write_file(work / "a" / "b" / "deep.txt", "one gizmo\n");
  write_file(work / "a" / "keep.txt", "neutral\n");
  write_file(work / "a" / "same" / "still.txt", "gizmo stays put\n");
  write_file(work / "x.txt", "gizmo x\n");
  write_file(work / "x-y.txt", "neutral\n");
  write_file(work / "link", "gizmo link\n");
  w.commit("feat: lay out");
  // A file becomes a directory, a file a link, a mode changes alone, a deep file gains a line.
  fs::remove(work / "x.txt");
  write_file(work / "x.txt" / "inner.txt", "gizmo inner\n");
  fs::remove(work / "link");
  fs::create_symlink("gizmo-target", work / "link");
  git(work, {"update-index", "--chmod=+x", "a/keep.txt"});
  write_file(work / "a" / "b" / "deep.txt", "one gizmo\ntwo gizmo\n");
  w.commit("feat: reshape");
  // A side branch from main merged in: against its second parent the merge shows all of the above.
  git(work, {"checkout", "-q", "-b", "side", "main"});
  write_file(work / "side.txt", "gizmo side\n");
  w.commit("feat: side");
  git(work, {"checkout", "-q", "shapes"});
  w.merge("side");
  // The directory becomes a file again; a file goes.
  fs::remove_all(work / "x.txt");
  write_file(work / "x.txt", "gizmo back\n");
  fs::remove(work / "a" / "b" / "deep.txt");
  w.commit("feat: settle");

  const CmdResult r = w.publish("shapes");
  ASSERT_EQ(r.exit_code, 1) << r.err;
  using F = std::pair<std::string, std::string>;
  const std::vector<F> first_commit = {{"content", "a/b/deep.txt"}, {"content", "a/same/still.txt"},
                                       {"content", "link"},         {"content", "x.txt"}};
  // A type change is searched as a change: what the link's side adds, then what it removes.
  const std::vector<F> reshaped = {{"content", "a/b/deep.txt"}, {"content", "link"}, {"removal", "link"},
                                   {"removal", "x.txt"},        {"content", "x.txt/inner.txt"}};
  std::vector<F> expected = first_commit;
  expected.insert(expected.end(), reshaped.begin(), reshaped.end());
  expected.push_back({"content", "side.txt"});  // the side commit
  // The merge against its first parent brings the side file; against the second, everything the
  // branch made: its files as they stand after the reshaping.
  expected.push_back({"content", "side.txt"});
  // (each line of a text that holds the term is a finding of its own).
  for (const F& f : std::vector<F>{{"content", "a/b/deep.txt"}, {"content", "a/b/deep.txt"},
                                   {"content", "a/same/still.txt"}, {"content", "link"}, {"content", "x.txt/inner.txt"}})
    expected.push_back(f);
  expected.insert(expected.end(), {{"removal", "a/b/deep.txt"}, {"removal", "a/b/deep.txt"}, {"content", "x.txt"},
                                   {"removal", "x.txt/inner.txt"}});
  EXPECT_EQ(ScanWorld::findings(r), expected);
}

// A large file one commit adds comes back against the second parent of every merge of a branch
// cut before it; the scan reads it once, not once a merge.
struct MergedBlobWorld : ScanWorld {
  // The branch "big": the file, `merges` side branches from main merged in, and a last commit
  // whose message holds the term.
  explicit MergedBlobWorld(int merges) {
    git(work, {"checkout", "-q", "-b", "big"});
    std::string bytes(8u << 20, '\0');
    std::uint64_t x = 20;
    for (char& c : bytes) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>(x >> 56);
    }
    write_file(work / "blob.bin", bytes);
    commit("feat: a large binary file");
    for (int i = 0; i < merges; ++i) {
      const std::string side = "side" + std::to_string(i);
      git(work, {"checkout", "-q", "-b", side, "main"});
      write_file(work / (side + ".txt"), "neutral\n");
      commit("feat: " + side);
      git(work, {"checkout", "-q", "big"});
      merge(side);
    }
    write_file(work / "last.txt", "neutral\n");
    commit("feat: the last, from gizmo");
  }
  // The refused publication and the processor time its children took.
  std::pair<CmdResult, std::chrono::microseconds> timed_publish() const {
    const auto before = test_support::children_cpu();
    CmdResult r = publish("big");
    return {std::move(r), test_support::children_cpu() - before};
  }
};

TEST(PublicationScan, ADifferenceEachMergeRepeatsIsReadOnce) {
  constexpr int kMerges = 30;
  // The same publication with a single merge, timed alike: the file read twice, and everything
  // else a publication costs on this machine as loaded as it is now.
  const MergedBlobWorld one(1), many(kMerges);
  const auto [control, control_cpu] = one.timed_publish();
  ASSERT_EQ(control.exit_code, 1) << control.err;
  const auto [r, cpu] = many.timed_publish();
  ASSERT_EQ(r.exit_code, 1) << r.err;
  const auto found = ScanWorld::findings(r);
  // One of the file's readings holds the term: it is reported for the commit that adds it and
  // again for each merge that brings it back, as often as before.
  std::vector<std::pair<std::string, std::string>> expected = {{"commit-message", "commit 62"}};
  expected.insert(expected.end(), kMerges + 1, {"content", "blob.bin"});
  EXPECT_EQ(found, expected);
  // Read once a merge, the file would cost about fifteen times the control's reading of it more.
  EXPECT_LT(cpu, 2 * control_cpu + std::chrono::seconds(1))
      << "30 merges: " << cpu.count() << " us; 1 merge: " << control_cpu.count() << " us";
}

// After a local-direct landing the checkout takes up origin's base; the landing's content is in
// the checkout already, so origin packs nothing for it (every pack origin's git makes for a fetch
// goes through the hook named in the home's git configuration, which notes where it ran).
TEST(PublicationScan, ALandingIsNotSentBackToTheCheckoutItCameFrom) {
  ScanWorld w;
  const fs::path log = w.dir.path() / "packs.log", hook = w.dir.path() / "pack-hook";
  write_file(hook, "#!/bin/sh\nprintf '%s\\n' \"$PWD\" >> '" + log.string() + "'\nexec \"$@\"\n");
  fs::permissions(hook, fs::perms::owner_all);
  std::ofstream(w.home.path() / "gitconfig", std::ios::app) << "[uploadpack]\n\tpackObjectsHook = " << hook.string() << "\n";
  git(w.work, {"checkout", "-q", "-b", "large"});
  std::string text;
  for (int i = 0; text.size() < (4u << 20); ++i) text += "line " + std::to_string(i) + " of neutral notes\n";
  write_file(w.work / "large.txt", text);
  w.commit("feat: a large text");
  git(w.work, {"checkout", "-q", "main"});

  const CmdResult r = w.publish("large");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ScanWorld::rev(w.work, "main"), ScanWorld::rev(w.bare, "main"));
  EXPECT_EQ(test_support::read_file(w.work / "large.txt"), text);
  const std::string packs = fs::exists(log) ? test_support::read_file(log) : "";
  EXPECT_EQ(packs.find(fs::canonical(w.bare).string()), std::string::npos) << packs;
}

}  // namespace
}  // namespace korvel::app
