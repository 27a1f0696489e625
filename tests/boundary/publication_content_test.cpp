// What a publication's file content lets through to a public origin, through the built program:
// `publish-branch` under local-direct of the public github.com/o/n, with the private
// github.com/acme/gizmo registered (its name "gizmo" is a term, and it declares a Japanese one).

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

// A 1x1 PNG, with a text chunk of `comment` when one is given.
std::string png(const std::string& comment = "", char pixel = '\x01') {
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  if (!comment.empty()) {
    const std::string data = std::string("Comment\0", 8) + comment;
    out += std::string(3, '\0') + static_cast<char>(data.size()) + "tEXt" + data + "\x12\x34\x56\x78";
  }
  out += std::string("\0\0\0\rIDATx\x9c" "c\0\x01\0\0\x05\0", 17) + pixel + "\r\n-\xb4";
  return out + std::string("\0\0\0\0IEND\xae" "B`\x82", 12);
}

// The private repository's declared term, in UTF-8: 日本語テスト.
const std::string kJapaneseTerm = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88";
const std::string kRefused = "korvel: gate failed: public output carries a term of a private repository in an added line";

struct Row {
  const char* name;
  std::optional<std::string> on_base;  // the file's content on main before the branch
  std::string bytes;                   // its content on the branch
  int exit;
  std::string err;
  std::optional<std::string> reading = std::nullopt;  // how the evidence says the term was read
};

// Publishes a branch that gives b2.txt the row's bytes: a pass lands it and records nothing, a
// refusal leaves the origin as it was, names nothing private in public, and records privately
// where the term is and how the content was read.
void publish_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::HostedWorld w;
    w.build_world({.private_repository = true});
    write_file(w.home.path() / "rules.yml",
               "version: 4\nrules: []\ndefault: {publication: local-direct, approvals: none}\n");
    const fs::path gizmo = w.dir.path() / "gizmo";
    write_file(gizmo / "private-terms.toml", "schema_version = 1\nterms = [\"" + kJapaneseTerm + "\"]\n");
    git(gizmo, {"add", "-A"});
    git(gizmo, {"commit", "-q", "-m", "declare a term"});
    if (row.on_base) {
      write_file(w.work / "b2.txt", *row.on_base);
      git(w.work, {"add", "-A"});
      git(w.work, {"commit", "-q", "-m", "a file"});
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
      EXPECT_FALSE(fs::exists(w.home.path() / "boundary" / "evidence")) << "a pass records nothing";
      continue;
    }
    EXPECT_EQ(w.rev(w.bare, "main"), before) << "nothing reached the public origin";
    EXPECT_EQ(r.err.find("gizmo"), std::string::npos) << "the public message names no term";
    EXPECT_EQ(r.err.find("b2.txt"), std::string::npos) << "nor a path";
    const std::string evidence = evidence_text(w.home.path());
    EXPECT_NE(evidence.find("\"at\": \"b2.txt\""), std::string::npos) << evidence;
    if (row.reading) EXPECT_NE(evidence.find("\"reading\": \"" + *row.reading + "\""), std::string::npos) << evidence;
    else EXPECT_EQ(evidence.find("\"reading\""), std::string::npos) << evidence;
  }
}

TEST(PublicationContent, TextIsSearchedAsItReads) {
  publish_rows({
      {"a control byte", {}, "the gizmo service\x01\n", 1, kRefused},
      {"a text file given a DEL byte", "the service\n", "the gizmo service\x7f\n", 1, kRefused},
      {"UTF-16 with a byte order mark", {}, utf16("the gizmo service\n", false), 1, kRefused, "UTF-16LE"},
      {"UTF-16 big-endian", {}, utf16("the gizmo service\n", true), 1, kRefused, "UTF-16BE"},
      {"UTF-16 without the term", {}, utf16("the service\n", false), 0, ""},
      {"valid UTF-8", {}, "the gizmo service \xe2\x80\x94 ok\n", 1, kRefused},
      {"valid UTF-8 without the term", {}, "caf\xc3\xa9 service\n", 0, ""},
  });
}

// Content that is neither UTF-8 text nor UTF-16 with a byte order mark: each legible reading of it
// is searched, and it publishes when none holds a term.
TEST(PublicationContent, EveryLegibleReadingOfOtherContentIsSearched) {
  publish_rows({
      {"a zero byte after the term", {}, std::string("the gizmo service\0\n", 19), 1, kRefused, "UTF-8"},
      {"a PNG", {}, png(), 0, ""},
      {"a gzip of hello world", {},
       std::string("\x1f\x8b\x08\0\0\0\0\0\x02\x03\xcbH\xcd\xc9\xc9W(\xcf/\xcaI\x01\0\x85\x11J\r\x0b\0\0\0", 31), 0, ""},
      {"Latin-1", {}, "d\xe9j\xe0 vu\n", 0, ""},
      {"Shift-JIS", {},
       "\x82\xb1\x82\xea\x82\xcd\x8e\xd0\x93\xe0\x82\xcc\x95\xb6\x8f\x91\x82\xc5\x82\xb7\x81\x42\x8c\xf6\x8a\x4a\x82"
       "\xb5\x82\xc4\x82\xe0\x82\xe6\x82\xa2\x93\xe0\x97\x65\x82\xbe\x82\xaf\x82\xf0\x8f\x91\x82\xab\x82\xdc\x82\xb7"
       "\x81\x42\x0a",
       0, ""},
      {"UTF-16 without a byte order mark", {}, utf16("the service\n", false).substr(2), 0, ""},
      {"a modified PNG the base carries", png(), png("", '\x02'), 0, ""},
      {"a PNG the base carries with the term, changed elsewhere", png("the gizmo service"),
       png("the gizmo service", '\x02'), 0, ""},
      {"a PNG whose legible bytes hold the term", {}, png("the gizmo service"), 1, kRefused, "UTF-8"},
      {"Latin-1 with the term", {}, "d\xe9j\xe0 vu at gizmo\n", 1, kRefused, "UTF-8"},
      {"UTF-16 without a byte order mark, with the term", {}, utf16("the gizmo service\n", false).substr(2), 1,
       kRefused, "UTF-16LE"},
      {"the term as a UTF-16 string inside a binary", {},
       std::string("\x7f" "ELF\x02\x01\0\0\x90\x91\x92", 11) + utf16("gizmo", false).substr(2) + std::string(4, '\0'), 1,
       kRefused, "ASCII and Latin-1 in UTF-16"},
      {"Shift-JIS with the declared term", {},
       "\x82\xb1\x82\xcc\x95\xb6\x8f\x91\x82\xcd\x81\x75\x93\xfa\x96\x7b\x8c\xea\x83\x65\x83\x58\x83\x67\x81\x76\x82"
       "\xc9\x82\xc2\x82\xa2\x82\xc4\x90\xe0\x96\xbe\x82\xb5\x82\xdc\x82\xb7\x81\x42\x0a",
       1, kRefused, "Shift_JIS"},
  });
}

}  // namespace
}  // namespace korvel::boundary
