// What a publication's file content lets through to a public origin, through the built program:
// `publish-branch` under local-direct of the public github.com/o/n, with the private
// github.com/acme/gizmo registered (its name "gizmo" is a term).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/command_world.hpp"

namespace korvel::boundary {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::write_file;

std::string utf16(const std::string& ascii, bool big_endian) {
  std::string out = big_endian ? "\xfe\xff" : "\xff\xfe";
  for (char c : ascii) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

std::string evidence_text(const fs::path& home) {
  std::string all;
  const fs::path dir = home / "boundary" / "evidence";
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

TEST(PublicationContent, WhatIsNotPlainTextIsReadOrHoldsThePublicationBack) {
  const std::string refused = "korvel: gate failed: public output carries a term of a private repository in an added line";
  const std::string undecided =
      "korvel: invalid input: the public boundary check is unavailable: what is being published could not be read";
  struct Row {
    const char* name;
    std::optional<std::string> on_base;  // the file's content on main before the branch
    std::string bytes;                   // its content on the branch
    int exit;
    std::string err;
  } rows[] = {
      {"a zero byte after the term", {}, std::string("the gizmo service\0\n", 19), 1, refused},
      {"a control byte", {}, "the gizmo service\x01\n", 1, refused},
      {"a text file given a DEL byte", "the service\n", "the gizmo service\x7f\n", 1, refused},
      {"UTF-16 with a byte order mark", {}, utf16("the gizmo service\n", false), 1, refused},
      {"UTF-16 big-endian", {}, utf16("the gizmo service\n", true), 1, refused},
      {"UTF-16 without the term", {}, utf16("the service\n", false), 0, ""},
      {"valid UTF-8", {}, "the gizmo service \xe2\x80\x94 ok\n", 1, refused},
      {"valid UTF-8 without the term", {}, "caf\xc3\xa9 service\n", 0, ""},
      {"a real binary", {}, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20), 2, undecided},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::HostedWorld w;
    w.build_world({.private_repository = true});
    write_file(w.home.path() / "rules.yml",
               "version: 4\nrules: []\ndefault: {publication: local-direct, approvals: none}\n");
    if (row.on_base) {
      write_file(w.work / "b2.txt", *row.on_base);
      git(w.work, {"add", "-A"});
      git(w.work, {"commit", "-q", "-m", "a text file"});
      git(w.work, {"push", "-q", w.bare.string(), "main"});
      git(w.work, {"update-ref", "refs/remotes/origin/main", "main"});
    }
    git(w.work, {"checkout", "-q", "-b", "feature/c", "main"});
    write_file(w.work / "b2.txt", row.bytes);
    git(w.work, {"add", "-A"});
    git(w.work, {"commit", "-q", "-m", "add a file"});
    git(w.work, {"checkout", "-q", "main"});
    const std::string before = w.rev(w.bare, "main");

    test_support::CmdResult r = w.korvel({"publish-branch", "feature/c", "--repo", w.work.string()});
    EXPECT_EQ(r.exit_code, row.exit) << r.err;
    EXPECT_EQ(r.err.rfind(row.err, 0), 0u) << r.err;
    if (row.exit == 0) {
      EXPECT_EQ(w.rev(w.bare, "main^{tree}"), w.rev(w.work, "feature/c^{tree}"));
      continue;
    }
    EXPECT_EQ(w.rev(w.bare, "main"), before) << "nothing reached the public origin";
    EXPECT_EQ(r.err.find("gizmo"), std::string::npos) << "the public message names no term";
    EXPECT_EQ(r.err.find("b2.txt"), std::string::npos) << "nor a path";
    // The evidence names the file: where the term is, or which file could not be read.
    EXPECT_NE(evidence_text(w.home.path()).find("b2.txt"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvel::boundary
