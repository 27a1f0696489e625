// What reaches a public origin through the built program: a registered public checkout whose
// hosted origin git reaches as a local bare repository, the gh double for the host, and the
// private github.com/acme/gizmo, whose name is a private term and which declares "café" as one.
// Each case lays out its own world, runs one verb, and then reads every object the origin's refs
// reach for the term's bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "registry/store.hpp"
#include "support/command_world.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using records::Value;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

struct LeakWorld : test_support::HostedWorld {
  LeakWorld() {
    build_boundary_world();
    rules("change-open");
  }

  void rules(const std::string& publication) const {
    write_rules("{publication: " + publication + ", approvals: none, drafts: {disabled: true}}");
  }
  void write_rules(const std::string& policy) const {
    write_file(home.path() / "rules.yml", "version: 4\nrules: []\ndefault: " + policy + "\n");
  }
  // Configuration in force for every git korvel runs (its global file), added after the setup.
  void git_config(const std::string& text) const {
    std::ofstream(home.path() / "gitconfig", std::ios::app) << text;
  }
  // `name` cut from `from` with one commit of `file`; the checkout goes back to main.
  // `commit` is git's whole command line for the commit, "commit -q -m feat: {file}" when empty.
  std::string branch(const std::string& name, const std::string& file, const std::string& from = "main",
                     std::vector<std::string> commit = {}) const {
    git(work, {"checkout", "-q", "-b", name, from});
    write_file(work / file, "neutral notes\n");
    git(work, {"add", "-A"});
    if (commit.empty()) commit = {"commit", "-q", "-m", "feat: " + file};
    git(work, commit);
    git(work, {"checkout", "-q", "main"});
    return rev(work, name);
  }
  // A commit whose message names the term, pushed to the origin's main and then taken off again.
  std::string rewound_leak() const {
    const std::string leak = branch("leaked", "leak.txt", "main", {"commit", "-q", "-m", "feat: from gizmo"});
    pushed_then_rewound(leak);
    return leak;
  }
  // `name` cut from main with one commit written byte for byte: main's tree plus one file, `message`.
  std::string raw_commit(const std::string& name, const std::string& message) const {
    git(work, {"checkout", "-q", "-b", name, "main"});
    write_file(work / "raw.txt", "neutral\n");
    git(work, {"add", "-A"});
    std::string tree = git(work, {"write-tree"});
    tree.pop_back();
    const std::string object = "tree " + tree + "\nparent " + rev(work, "main") +
                               "\nauthor A U Thor <a@example.com> 1700000000 +0000"
                               "\ncommitter A U Thor <a@example.com> 1700000000 +0000\n\n" +
                               message;
    CmdResult made = test_support::run({"git", "-C", work.string(), "hash-object", "-t", "commit", "-w", "--literally",
                                        "--stdin"},
                                       {}, test_support::hermetic_git_env(), object);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    std::string id = made.out.substr(0, made.out.find('\n'));
    git(work, {"update-ref", "refs/heads/" + name, id});
    git(work, {"checkout", "-q", "-f", "main"});
    return id;
  }
  // `commit` pushed to the origin's main and fetched, then the origin's main put back where it
  // was: what somebody does to take a leaked commit off a public repository.
  void pushed_then_rewound(const std::string& commit) const {
    const std::string before = rev(bare, "refs/heads/main");
    git(work, {"push", "-q", bare.string(), commit + ":refs/heads/main"});
    git(work, {"fetch", "-q", bare.string(), "+refs/heads/main:refs/remotes/origin/main"});
    git(bare, {"update-ref", "refs/heads/main", before});
  }
  // A hook in the hooks directory the checkout configures, which its run clones carry over.
  void hook(const std::string& name, const std::string& body) const {
    const fs::path file = hooks() / name;
    write_file(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
    git(work, {"config", "core.hooksPath", hooks().string()});
  }
  fs::path hooks() const { return dir.path() / "hooks"; }
  // A closed pull request 11 of `slug` whose base feature/base is gone from the origin.
  void closed_pull_over_deleted_base(const std::string& slug = "o/n") {
    Value p = Value::object();
    p.set("number", Value(11));
    p.set("head", Value("topic"));
    p.set("base", Value("feature/base"));
    p.set("title", Value("t"));
    p.set("body", Value("b"));
    p.set("draft", Value(false));
    p.set("state", Value("CLOSED"));
    p.set("base_deleted", Value(true));
    p.set("head_oid", Value("abc11"));
    Value pulls = Value::array();
    pulls.push(std::move(p));
    gh.hosted(slug).set("pulls", std::move(pulls));
    gh.save();
  }

  // `name` put on the origin as it is in the checkout.
  void on_origin(const std::string& name) const { git(work, {"push", "-q", bare.string(), name}); }

  CmdResult publish_branch(const std::string& name) const {
    return korvel({"publish-branch", name, "--repo", work.string()});
  }
  CmdResult preserve(const std::string& name) const { return korvel({"preserve", name, "--repo", work.string()}); }

  // Whether any object the origin's references reach holds these bytes.
  bool origin_carries(const std::string& bytes) const {
    const std::string listed = git(bare, {"rev-list", "--all", "--objects"});
    std::string ids;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) ids += line.substr(0, line.find(' ')) + "\n";
    CmdResult objects = test_support::run({"git", "-C", bare.string(), "cat-file", "--batch"}, {},
                                          test_support::hermetic_git_env(), ids);
    EXPECT_EQ(objects.exit_code, 0) << objects.err;
    return objects.out.find(bytes) != std::string::npos;
  }
  std::set<std::string> origin_refs() const {
    std::set<std::string> refs;
    std::istringstream lines(git(bare, {"for-each-ref", "--format=%(refname)"}));
    for (std::string line; std::getline(lines, line);) refs.insert(line);
    return refs;
  }
  // The "publication" lines of the boundary's diagnostics file, when it is switched on.
  int publication_checks() const {
    const fs::path file = home.path() / "diagnostics.ndjson";
    if (!fs::exists(file)) return 0;
    std::istringstream lines(test_support::read_file(file));
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find("\"publication\"") != std::string::npos) ++n;
    return n;
  }
};

struct Leak {
  const char* name;
  std::string term;  // the bytes that must not reach the origin
  std::function<CmdResult(LeakWorld&)> run;
  int exit;
};

// A branch whose commit message holds `term` (its bytes in `encoding`), the header naming that
// encoding, preserved to the public origin. The private repository declares the term's text in
// Cyrillic, Japanese and Korean too.
void declare_more_terms(LeakWorld& w) {
  const fs::path gizmo = w.dir.path() / "gizmo";
  write_file(gizmo / "private-terms.toml",
             "schema_version = 1\nterms = [\"café\", \"гизмо\", \"秘密計画\", \"비밀계획\"]\n");
  git(gizmo, {"commit", "-q", "-a", "-m", "declare more terms"});
}
std::function<CmdResult(LeakWorld&)> encoded_message(std::string encoding, std::string term) {
  return [encoding, term](LeakWorld& w) {
    declare_more_terms(w);
    write_file(w.dir.path() / "message", "feat: " + term + " notes\n");
    w.branch("feature/encoded", "encoded.txt", "main",
             {"-c", "i18n.commitEncoding=" + encoding, "commit", "-q", "-F", (w.dir.path() / "message").string()});
    return w.preserve("feature/encoded");
  };
}
// A branch adding a file of these bytes, preserved to the public origin.
std::function<CmdResult(LeakWorld&)> file_of(std::string bytes) {
  return [bytes](LeakWorld& w) {
    declare_more_terms(w);
    git(w.work, {"checkout", "-q", "-b", "feature/bytes", "main"});
    write_file(w.work / "data.bin", bytes);
    git(w.work, {"add", "-A"});
    git(w.work, {"commit", "-q", "-m", "feat: data"});
    git(w.work, {"checkout", "-q", "main"});
    return w.preserve("feature/bytes");
  };
}
// "♥gizmo♥" in UTF-16 of one byte order amid bytes that are no text.
std::string hearts(bool big_endian) {
  std::string units;
  for (char32_t c : std::u32string(U"\u2665gizmo\u2665")) {
    const char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
    units += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return "\xff\xff\xff" + units + "\xff\xff";
}
std::string utf16_of(const std::string& ascii, bool big_endian) {
  std::string out;
  for (char c : ascii) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

// UTF-16 code units in one byte order.
std::string utf16_units(const std::u16string& units, bool big_endian) {
  std::string out;
  for (char16_t u : units) {
    const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
    out += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return out;
}

// Each way a term reached a public origin: refused before the push, or pushed without it.
TEST(BoundaryLeaks, NoPrivateTermReachesAPublicOrigin) {
  const std::vector<Leak> leaks = {
      {"a commit message with a zero byte before the term", "gizmo",
       [](LeakWorld& w) {
         w.raw_commit("feature/nul", std::string("feat: neutral\0 from gizmo\n", 26));
         return w.publish_branch("feature/nul");
       },
       1},
      {"a commit message in the Latin-1 its encoding header declares", "caf\xe9",
       [](LeakWorld& w) {
         write_file(w.dir.path() / "message", "feat: caf\xe9 notes\n");
         w.branch("feature/latin1", "latin1.txt", "main",
                  {"-c", "i18n.commitEncoding=ISO-8859-1", "commit", "-q", "-F", (w.dir.path() / "message").string()});
         return w.preserve("feature/latin1");
       },
       1},
      // git decodes a declared encoding through iconv, which knows these names and ICU does not.
      {"a commit message in MS-ANSI", "caf\xe9", encoded_message("MS-ANSI", "caf\xe9"), 1},
      {"a commit message in ISO-8859-16", "caf\xe9", encoded_message("ISO-8859-16", "caf\xe9"), 1},
      {"a commit message in LATIN10", "caf\xe9", encoded_message("LATIN10", "caf\xe9"), 1},
      {"a commit message in EUCJP-MS", "caf\x8f\xab\xb1", encoded_message("EUCJP-MS", "caf\x8f\xab\xb1"), 1},
      {"a commit message in MS-CYRL", "\xe3\xe8\xe7\xec\xee", encoded_message("MS-CYRL", "\xe3\xe8\xe7\xec\xee"), 1},
      {"a commit message in KOI8-RU", "\xc7\xc9\xda\xcd\xcf", encoded_message("KOI8-RU", "\xc7\xc9\xda\xcd\xcf"), 1},
      {"a commit message in SJIS-WIN", "\x94\xe9\x96\xa7\x8c\x76\x89\xe6",
       encoded_message("SJIS-WIN", "\x94\xe9\x96\xa7\x8c\x76\x89\xe6"), 1},
      {"a commit message in UHC", "\xba\xf1\xb9\xd0\xb0\xe8\xc8\xb9",
       encoded_message("UHC", "\xba\xf1\xb9\xd0\xb0\xe8\xc8\xb9"), 1},
      {"a commit message in MSCP949", "\xba\xf1\xb9\xd0\xb0\xe8\xc8\xb9",
       encoded_message("MSCP949", "\xba\xf1\xb9\xd0\xb0\xe8\xc8\xb9"), 1},
      {"a commit message in JOHAB", "\xa7\xa1\xa3\xa9\x89\x81\xd2\x42",
       encoded_message("JOHAB", "\xa7\xa1\xa3\xa9\x89\x81\xd2\x42"), 1},
      // The UTF-16 strings inside binary content: a letter of the character beside them is none of theirs.
      {"UTF-16LE between two non-Latin characters in binary content", utf16_of("gizmo", false),
       file_of(hearts(false)), 1},
      {"UTF-16BE between two non-Latin characters in binary content", utf16_of("gizmo", true), file_of(hearts(true)),
       1},
      // Text in a CJK encoding that a detector has too little of, or too much ASCII before, to name.
      {"a short Shift-JIS text", "\x94\xe9\x96\xa7\x8c\x76\x89\xe6",
       file_of("\x94\xe9\x96\xa7\x8c\x76\x89\xe6\n"), 1},
      {"a short EUC-JP text", "\xc8\xeb\xcc\xa9\xb7\xd7\xb2\xe8", file_of("\xc8\xeb\xcc\xa9\xb7\xd7\xb2\xe8\n"), 1},
      {"a short EUC-KR text", "\xba\xf1\xb9\xd0\xb0\xe8\xc8\xb9", file_of("\xba\xf1\xb9\xd0\xb0\xe8\xc8\xb9\n"), 1},
      {"Shift-JIS after 64 KB of ASCII", "\x94\xe9\x96\xa7\x8c\x76\x89\xe6",
       file_of(std::string(70000, 'a') + "\n\x94\xe9\x96\xa7\x8c\x76\x89\xe6 \x82\xa0\n"), 1},
      {"ISO-2022-JP, whose escapes keep it ASCII", "\x1b$BHkL)7W2h\x1b(B",
       file_of("notes: \x1b$BHkL)7W2h\x1b(B\n"), 1},
      {"ISO-2022-KR", "\x0e:q9P0hH9\x0f", file_of("\x1b$)C\x0e:q9P0hH9\x0f\n"), 1},
      {"a short JOHAB text", "\xa7\xa1\xa3\xa9\x89\x81\xd2\x42", file_of("\xa7\xa1\xa3\xa9\x89\x81\xd2\x42\n"), 1},
      // UTF-16 behind a byte order mark is read in that order, whatever a byte after it does.
      {"UTF-16LE after a byte order mark, one stray byte at its end", utf16_units(u"гизмо", false),
       file_of("\xff\xfe" + utf16_units(u"notes: гизмо\n", false) + "\x01"), 1},
      {"UTF-16BE after a byte order mark, a lone surrogate in it", utf16_units(u"гизмо", true),
       file_of("\xfe\xff" + utf16_units(u"notes: гизмо\n", true) + "\xd8\x00" + utf16_units(u"more\n", true)), 1},
      {"short UTF-16 without a byte order mark or a Latin character", utf16_units(u"秘密計画", false),
       file_of(utf16_units(u"秘密計画", false)), 1},
      {"one word of KOI8-R", "\xc7\xc9\xda\xcd\xcf", file_of("\xc7\xc9\xda\xcd\xcf\n"), 1},
      {"one word of cp1251", "\xe3\xe8\xe7\xec\xee", file_of("\xe3\xe8\xe7\xec\xee\n"), 1},
      {"an annotated tag that push.followTags would send along", "gizmo",
       [](LeakWorld& w) {
         const std::string tip = w.branch("feature/tagged", "tagged.txt");
         git(w.work, {"tag", "-a", "v1", "-m", "built for gizmo", tip});
         w.git_config("[push]\n\tfollowTags = true\n");
         CmdResult r = w.publish_branch("feature/tagged");
         EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/tagged"), tip) << "the branch itself is published";
         return r;
       },
       0},
      {"preserve over a public origin rewound since the last fetch", "gizmo",
       [](LeakWorld& w) {
         w.branch("feature/rewound", "rewound.txt", w.rewound_leak());
         return w.preserve("feature/rewound");
       },
       1},
      {"change reopen over a public origin rewound since the last fetch", "gizmo",
       [](LeakWorld& w) {
         const std::string at = w.branch("feature/base", "base.txt", w.rewound_leak());
         w.closed_pull_over_deleted_base();
         return w.korvel({"change", "reopen", "https://github.com/o/n/pull/11", "--restore-base-at", at});
       },
       1},
      {"a pre-commit hook that writes the term into the local-direct squash", "gizmo",
       [](LeakWorld& w) {
         w.rules("local-direct");
         w.branch("feature/hooked", "hooked.txt");
         w.hook("pre-commit", "echo 'from gizmo' > hook.txt\ngit add hook.txt\n");
         return w.publish_branch("feature/hooked");
       },
       1},
  };
  for (const Leak& leak : leaks) {
    SCOPED_TRACE(leak.name);
    LeakWorld w;
    const std::string main_before = w.rev(w.bare, "refs/heads/main");
    CmdResult r = leak.run(w);
    EXPECT_EQ(r.exit_code, leak.exit) << r.err;
    if (leak.exit == 1) {
      EXPECT_EQ(r.err.rfind("korvel: gate failed: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("public output carries a term of a private repository"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(leak.term), std::string::npos) << "the refusal never names the term";
      EXPECT_EQ(w.rev(w.bare, "refs/heads/main"), main_before);
    }
    EXPECT_FALSE(w.origin_carries(leak.term));
  }
}

// In `repo`, on the branch checked out there: a merge of a signed tag whose message is the only
// place the term stands. git keeps the tag, signature and all, in the merge's "mergetag" header;
// the merge's own message is edited to say nothing.
void merge_signed_tag(const fs::path& repo) {
  git(repo, {"checkout", "-q", "-b", "tagged-side"});
  write_file(repo / "side.txt", "neutral notes\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "feat: side notes"});
  const std::string side = git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  git(repo, {"checkout", "-q", "-"});
  const std::string tag = "object " + side + "\ntype commit\ntag v1\ntagger T <t@example.com> 1700000000 +0000\n\n"
                          "the release for gizmo\n-----BEGIN PGP SIGNATURE-----\n\niQEzBAABCAAdFiEE\n=Ab1c\n"
                          "-----END PGP SIGNATURE-----\n";
  CmdResult made = test_support::run({"git", "-C", repo.string(), "mktag"}, {}, test_support::hermetic_git_env(), tag);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  git(repo, {"update-ref", "refs/tags/v1", made.out.substr(0, 40)});
  git(repo, {"merge", "-q", "--no-ff", "-m", "Merge the side notes", "v1"});
  git(repo, {"tag", "-d", "v1"});
  git(repo, {"branch", "-D", "tagged-side"});
  ASSERT_NE(git(repo, {"cat-file", "commit", "HEAD"}).find("mergetag object " + side), std::string::npos);
  ASSERT_EQ(git(repo, {"log", "-1", "--format=%B"}).find("gizmo"), std::string::npos);
}

// A merge of a signed tag carries the tag's message outside the merge's own: every path that
// writes a branch to the public origin reads it there and refuses.
TEST(BoundaryLeaks, AMergedTagsMessageIsReadWhereTheMergeCarriesIt) {
  const std::vector<std::pair<std::string, std::function<CmdResult(LeakWorld&)>>> paths = {
      {"preserve",
       [](LeakWorld& w) {
         git(w.work, {"checkout", "-q", "-b", "feature/merged", "main"});
         merge_signed_tag(w.work);
         git(w.work, {"checkout", "-q", "main"});
         return w.preserve("feature/merged");
       }},
      {"publish-branch",
       [](LeakWorld& w) {
         git(w.work, {"checkout", "-q", "-b", "feature/merged", "main"});
         merge_signed_tag(w.work);
         git(w.work, {"checkout", "-q", "main"});
         return w.publish_branch("feature/merged");
       }},
      {"recover",
       [](LeakWorld& w) {
         git(w.work, {"checkout", "-q", "-b", "feature/merged", "main"});
         merge_signed_tag(w.work);
         write_file(w.work / "step.txt", "neutral notes\n");
         git(w.work, {"add", "-A"});
         git(w.work, {"commit", "-q", "-m", "wip: more\n\nKorvel-Status: incomplete"});
         git(w.work, {"checkout", "-q", "main"});
         return w.korvel({"recover", "feature/merged", "--repo", w.work.string()});
       }},
      {"a session's publish",
       [](LeakWorld& w) {
         CmdResult opened = w.korvel({"session", "open", w.work.string()});
         EXPECT_EQ(opened.exit_code, 0) << opened.err;
         auto answer = records::parse_json(opened.out);
         if (!answer.ok()) return opened;
         merge_signed_tag(fs::path(answer->find("worktree")->as_string()));
         return w.korvel({"publish", answer->find("token")->as_string(), "--title", "feat: side notes"});
       }},
  };
  for (const auto& [name, run] : paths) {
    SCOPED_TRACE(name);
    LeakWorld w;
    const std::string main_before = w.rev(w.bare, "refs/heads/main");
    CmdResult r = run(w);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err.rfind("korvel: gate failed: public output carries a term of a private repository in a commit "
                          "message",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(w.rev(w.bare, "refs/heads/main"), main_before);
    EXPECT_FALSE(w.origin_carries("gizmo"));
  }
}

struct Hooked {
  const char* name;
  const char* hook;  // file name
  const char* body;
  int exit;
  int checks;                 // publication checks made
  const char* landed_file;    // a file the hook wrote that lands with the branch
};

// A local-direct squash commit runs the repository's commit hooks as ever; when they changed what
// it holds, what they made is checked before it goes out, and otherwise it is checked once.
TEST(BoundaryLeaks, ALocalDirectLandingIsCheckedAgainOnlyWhenItsHooksChangedIt) {
  const std::vector<Hooked> cases = {
      {"no hook", nullptr, nullptr, 0, 1, nullptr},
      {"a pre-commit hook that only reformats", "pre-commit", "echo formatted > hook.txt\ngit add hook.txt\n", 0, 2,
       "hook.txt"},
      {"a pre-commit hook that writes a term", "pre-commit", "echo 'from gizmo' > hook.txt\ngit add hook.txt\n", 1, 2,
       nullptr},
      {"a commit-msg hook that adds a term to the message", "commit-msg", "echo 'Seen-By: gizmo' >> \"$1\"\n", 1, 2,
       nullptr},
  };
  for (const Hooked& c : cases) {
    SCOPED_TRACE(c.name);
    LeakWorld w;
    w.rules("local-direct");
    w.env["KORVEL_BOUNDARY_DIAGNOSTICS"] = (w.home.path() / "diagnostics.ndjson").string();
    const std::string tip = w.branch("feature/hooked", "hooked.txt");
    if (c.hook) w.hook(c.hook, c.body);
    const std::string main_before = w.rev(w.bare, "refs/heads/main");
    CmdResult r = w.publish_branch("feature/hooked");
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_EQ(w.publication_checks(), c.checks);
    EXPECT_FALSE(w.origin_carries("gizmo"));
    if (c.exit == 0) {
      EXPECT_EQ(git(w.bare, {"show", "main:hooked.txt"}), "neutral notes\n");
      if (c.landed_file) {
        EXPECT_EQ(git(w.bare, {"show", std::string("main:") + c.landed_file}), "formatted\n");
      }
      continue;
    }
    EXPECT_EQ(r.err.rfind("korvel: gate failed: the landing commit of feature/hooked is not what was checked: the "
                          "commit hooks in " + w.hooks().string() +
                              " changed it as it was made, so it was checked again as it stands: public output carries a "
                              "term of a private repository in ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(w.rev(w.bare, "refs/heads/main"), main_before);
    EXPECT_EQ(w.rev(w.work, "feature/hooked"), tip) << "the branch stays as it was";
  }
}

struct Push {
  const char* name;
  std::function<CmdResult(LeakWorld&)> run;
  std::set<std::string> refs;  // the origin's references afterwards
};

// Configuration that would make git push more than was named, or refuse what was: every push
// korvel makes still sends exactly its own references.
TEST(BoundaryLeaks, EveryPushSendsOnlyTheReferencesItNames) {
  const std::string kPushEverything =
      "[push]\n\tfollowTags = true\n\tdefault = matching\n"
      "[remote \"origin\"]\n\tmirror = true\n\tpush = +refs/heads/*:refs/heads/*\n\tpush = +refs/tags/*:refs/tags/*\n";
  const std::vector<Push> pushes = {
      {"publish-branch under change-open",
       [](LeakWorld& w) { return w.publish_branch("feature/p"); },
       {"refs/heads/main", "refs/heads/feature/p"}},
      {"publish-branch under local-direct",
       [](LeakWorld& w) {
         w.rules("local-direct");
         return w.publish_branch("feature/p");
       },
       {"refs/heads/main"}},
      {"preserve", [](LeakWorld& w) { return w.preserve("feature/p"); }, {"refs/heads/main", "refs/heads/feature/p"}},
      {"integrate --push",
       [](LeakWorld& w) {
         w.rules("local-direct");
         return test_support::run({KORVEL_BINARY, "integrate", "feature/p", "--push"}, w.work, w.env);
       },
       {"refs/heads/main"}},
      {"stack-base",
       [](LeakWorld& w) {
         w.branch("p2", "p2.txt");
         w.on_origin("feature/p");
         w.on_origin("p2");
         return w.korvel({"stack-base", w.work.string(), "--branch", "agent/stack-base/plan/node", "--root", "main",
                          "--parent", "feature/p", "--parent", "p2"});
       },
       {"refs/heads/main", "refs/heads/feature/p", "refs/heads/p2", "refs/heads/agent/stack-base/plan/node"}},
      {"change reopen",
       [](LeakWorld& w) {
         w.closed_pull_over_deleted_base();
         return w.korvel({"change", "reopen", "https://github.com/o/n/pull/11", "--restore-base-at",
                          w.rev(w.work, "feature/p")});
       },
       {"refs/heads/main", "refs/heads/feature/base"}},
  };
  for (const Push& push : pushes) {
    SCOPED_TRACE(push.name);
    LeakWorld w;
    const std::string tip = w.branch("feature/p", "p.txt");
    w.branch("bystander", "bystander.txt");
    git(w.work, {"tag", "-a", "v1", "-m", "a release", tip});
    w.git_config(kPushEverything);
    CmdResult r = push.run(w);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(w.origin_refs(), push.refs);
  }
}

// A submodule commit the origin's submodule lacks is not pushed there along with the branch.
TEST(BoundaryLeaks, NoPushTakesSubmoduleCommitsAlong) {
  LeakWorld w;
  const fs::path sub_origin = w.dir.path() / "sub.git";
  git(w.dir.path(), {"init", "-q", "--bare", "-b", "main", sub_origin.string()});
  git(w.dir.path(), {"clone", "-q", sub_origin.string(), "sub-seed"});
  write_file(w.dir.path() / "sub-seed" / "s.txt", "s\n");
  git(w.dir.path() / "sub-seed", {"add", "-A"});
  git(w.dir.path() / "sub-seed", {"commit", "-q", "-m", "seed"});
  git(w.dir.path() / "sub-seed", {"push", "-q", "origin", "HEAD:main"});
  const std::string seeded = w.rev(sub_origin, "refs/heads/main");

  git(w.work, {"checkout", "-q", "-b", "feature/sub", "main"});
  git(w.work, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub_origin.string(), "sub"});
  write_file(w.work / "sub" / "t.txt", "unpublished\n");
  git(w.work / "sub", {"add", "-A"});
  git(w.work / "sub", {"commit", "-q", "-m", "only here"});
  git(w.work, {"add", "-A"});
  git(w.work, {"commit", "-q", "-m", "feat: a submodule"});
  w.git_config("[push]\n\trecurseSubmodules = on-demand\n[protocol \"file\"]\n\tallow = always\n");

  CmdResult r = w.preserve("feature/sub");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/sub"), w.rev(w.work, "feature/sub"));
  EXPECT_EQ(w.rev(sub_origin, "refs/heads/main"), seeded) << "the submodule's origin was left alone";
}

// A LeakWorld whose git, gh and hooks can be made to misbehave between a check and its push.
struct CheckedPushWorld : LeakWorld {
  // A git first on PATH that, the first time it is run for `verb`, adds a commit naming the
  // private term on top of `ref` and moves `ref` there: in the repository it runs in, or in `in`.
  void git_moves_on(const std::string& verb, const std::string& ref, const fs::path& in = {}) {
    const std::string real = test_support::real_git();
    const std::string git_path = real + (in.empty() ? "" : " -C '" + in.string() + "'");
    const fs::path marker = dir.path() / "moved";
    test_support::git_first_on_path(
        dir.path() / "bin",
        "#!/bin/sh\nif [ \"$1\" = '" + verb + "' ] && [ ! -e '" + marker.string() + "' ]; then\n  touch '" +
            marker.string() + "'\n  tree=$(" + git_path + " rev-parse '" + ref + "^{tree}')\n  c2=$(" + git_path +
            " commit-tree -p '" + ref + "' -m 'feat: from gizmo' \"$tree\")\n  " + git_path + " update-ref '" + ref +
            "' \"$c2\"\nfi\nexec " + real + " \"$@\"\n",
        env);
  }
  // Whether the git above has moved its ref.
  bool moved_on() const { return fs::exists(dir.path() / "moved"); }
  // A second bare repository, public, that git reaches at https://github.com/acme/pub.git.
  fs::path public_elsewhere() {
    const fs::path pub = dir.path() / "pub.git";
    git(dir.path(), {"init", "-q", "--bare", "-b", "main", pub.string()});
    git_config("[url \"" + pub.string() + "\"]\n\tinsteadOf = https://github.com/acme/pub.git\n");
    gh.set_repo_visibility("o/n", "private");
    gh.save();
    return pub;
  }
  void refusing_pre_push(const fs::path& hooks_dir) const {
    const fs::path file = hooks_dir / "pre-push";
    write_file(file, "#!/bin/sh\necho 'the pre-push gate refuses this push' >&2\nexit 1\n");
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
  }
  CmdResult audit() const { return korvel({"repos", "--audit-gates"}); }
  // A session opened on the checkout, with one commit of `file` in its worktree; its token.
  std::string session_with(const std::string& file, const std::string& subject) const {
    CmdResult opened = korvel({"session", "open", work.string()});
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    auto answer = records::parse_json(opened.out);
    EXPECT_TRUE(answer.ok()) << opened.out;
    if (!answer.ok()) return "";
    const fs::path worktree(answer->find("worktree")->as_string());
    write_file(worktree / file, "neutral notes\n");
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", subject});
    session_worktree = worktree;
    return answer->find("token")->as_string();
  }
  mutable fs::path session_worktree;
  // One interrupted step on top of `name`, which stays unpublished.
  void incomplete_step(const std::string& name) const {
    git(work, {"checkout", "-q", name});
    write_file(work / "step.txt", "neutral notes\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "wip: more\n\nKorvel-Status: incomplete"});
    git(work, {"checkout", "-q", "main"});
  }
  void tracked_refusing_pre_push() const {
    refusing_pre_push(work / ".githooks");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "chore: the project's gates"});
    git(work, {"push", "-q", bare.string(), "main"});
    git(work, {"fetch", "-q", bare.string(), "+refs/heads/main:refs/remotes/origin/main"});
    main_floor = rev(bare, "refs/heads/main");
  }
  // Where the origin's main stands once a row has laid out its situation: a refused publication
  // leaves it there.
  mutable std::string main_floor;
};

struct Row {
  const char* name;
  std::function<CmdResult(CheckedPushWorld&)> run;
  int exit;              // 0: what was checked went out; else the refusal's exit code
  std::string said;      // a part of standard error
  std::function<void(CheckedPushWorld&)> after = {};
};

// Every push after a check sends what was checked, to the repository that was checked, through
// the gate korvel names, and only once the host it needs afterwards can be asked.
TEST(BoundaryLeaks, WhatIsPushedIsWhatWasCheckedAndTheGateNamedRuns) {
  const std::string gate_said = "the pre-push gate refuses this push";
  const std::vector<Row> rows = {
      {"preserve, the branch moved on just before the push",
       [](CheckedPushWorld& w) {
         w.git_moves_on("push", "refs/heads/feature/moved");
         return w.preserve("feature/moved");
       },
       0, "",
       [](CheckedPushWorld& w) {
         EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/moved"), w.rev(w.work, "feature/moved^"))
             << "the checked commit, not the one added since, is on the origin";
       }},
      {"preserve, the branch moved on while the origin was asked where it is",
       [](CheckedPushWorld& w) {
         w.git_moves_on("ls-remote", "refs/heads/feature/moved");
         return w.preserve("feature/moved");
       },
       3, "feature/moved moved in "},
      {"integrate --push, the base moved on just before the push",
       [](CheckedPushWorld& w) {
         w.rules("local-direct");
         w.git_moves_on("push", "refs/heads/main");
         return test_support::run({KORVEL_BINARY, "integrate", "feature/moved", "--push"}, w.work, w.env);
       },
       0, "",
       [](CheckedPushWorld& w) {
         // The train's landing went on the base as it stood, without the commit added since, and the
         // checkout's base, moved meanwhile, is left as it was moved.
         EXPECT_EQ(w.rev(w.bare, "refs/heads/main^"), w.rev(w.work, "main^"));
         EXPECT_NE(w.rev(w.bare, "refs/heads/main"), w.rev(w.work, "main"));
       }},
      {"stack-base, the stack base moved on just before the push",
       [](CheckedPushWorld& w) {
         w.branch("p2", "p2.txt");
         w.on_origin("feature/moved");
         w.on_origin("p2");
         w.git_moves_on("push", "refs/heads/agent/stack-base/plan/node");
         return w.korvel({"stack-base", w.work.string(), "--branch", "agent/stack-base/plan/node", "--root", "main",
                          "--parent", "feature/moved", "--parent", "p2"});
       },
       0, "",
       [](CheckedPushWorld& w) {
         const std::string node = w.rev(w.bare, "refs/heads/agent/stack-base/plan/node");
         EXPECT_TRUE(w.moved_on());
         ASSERT_NE(node, "");
         EXPECT_EQ(w.rev(w.bare, node + "^2"), w.rev(w.bare, "refs/heads/p2"))
             << "the checked merge, not the commit added on it since, is on the origin";
       }},
      {"change reopen, the commit's branch moved on just before the push",
       [](CheckedPushWorld& w) {
         w.closed_pull_over_deleted_base();
         const std::string checked = w.rev(w.work, "feature/moved");
         w.git_moves_on("push", "refs/heads/feature/moved");
         return w.korvel({"change", "reopen", "https://github.com/o/n/pull/11", "--restore-base-at", checked});
       },
       0, "",
       [](CheckedPushWorld& w) {
         EXPECT_TRUE(w.moved_on());
         EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/base"), w.rev(w.work, "feature/moved^"));
       }},
      {"change retarget removing the restored base, a branch moved on just before the push",
       [](CheckedPushWorld& w) {
         w.closed_pull_over_deleted_base();
         CmdResult reopened = w.korvel({"change", "reopen", "https://github.com/o/n/pull/11", "--restore-base-at",
                                        w.rev(w.work, "feature/moved")});
         EXPECT_EQ(reopened.exit_code, 0) << reopened.err;
         w.git_moves_on("push", "refs/heads/feature/moved");
         return w.korvel({"change", "retarget", "https://github.com/o/n/pull/11", "--base", "main",
                          "--remove-restored-base"});
       },
       0, "",
       [](CheckedPushWorld& w) {
         EXPECT_TRUE(w.moved_on());
         EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/base"), "");
         EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/moved"), "") << "only the restored base was touched";
       }},
      {"export, its source branch moved on while the destination was fetched",
       [](CheckedPushWorld& w) {
         const fs::path gizmo = w.dir.path() / "gizmo";
         write_file(gizmo / "src" / "a.txt", "neutral notes\n");
         git(gizmo, {"add", "-A"});
         git(gizmo, {"commit", "-q", "-m", "notes"});
         w.git_moves_on("fetch", "refs/heads/main", gizmo);
         return w.korvel({"export", "--from", "gizmo", "--branch", "main", "--directory", "src", "--to", w.alias,
                          "--target-directory", "docs", "--branch-name", "neutral"});
       },
       0, "",
       [](CheckedPushWorld& w) {
         EXPECT_TRUE(w.moved_on());
         EXPECT_NE(w.rev(w.work, "neutral:docs/a.txt"), "");
         EXPECT_EQ(w.rev(w.work, "neutral:docs/a.txt"), w.rev(w.dir.path() / "gizmo", "main:src/a.txt"));
         EXPECT_EQ(w.origin_refs(), std::set<std::string>{"refs/heads/main"})
             << "an export pushes nothing";
       }},
      {"preserve with a push URL naming another repository",
       [](CheckedPushWorld& w) {
         const fs::path pub = w.public_elsewhere();
         git(w.work, {"config", "remote.origin.pushurl", "https://github.com/acme/pub.git"});
         w.branch("feature/private", "private.txt", "main", {"commit", "-q", "-m", "feat: for gizmo"});
         CmdResult r = w.preserve("feature/private");
         EXPECT_EQ(w.rev(pub, "refs/heads/feature/private"), "");
         return r;
       },
       1, "push URL"},
      {"preserve with a pushInsteadOf rule naming another repository",
       [](CheckedPushWorld& w) {
         const fs::path pub = w.public_elsewhere();
         w.git_config("[url \"" + pub.string() + "\"]\n\tpushInsteadOf = " + w.origin_url + "\n");
         w.branch("feature/private", "private.txt", "main", {"commit", "-q", "-m", "feat: for gizmo"});
         CmdResult r = w.preserve("feature/private");
         EXPECT_EQ(w.rev(pub, "refs/heads/feature/private"), "");
         return r;
       },
       1, "push URL"},
      {"publish-branch with a push URL naming another repository: its run clone pushes where the checkout fetches",
       [](CheckedPushWorld& w) {
         const fs::path pub = w.public_elsewhere();
         git(w.work, {"config", "remote.origin.pushurl", "https://github.com/acme/pub.git"});
         w.branch("feature/private", "private.txt");
         CmdResult r = w.publish_branch("feature/private");
         EXPECT_EQ(w.rev(pub, "refs/heads/feature/private"), "");
         EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/private"), w.rev(w.work, "feature/private"));
         return r;
       },
       0, ""},
      {"publish-branch with a pushInsteadOf rule naming another repository: its run clone pushes where the checkout "
       "fetches",
       [](CheckedPushWorld& w) {
         const fs::path pub = w.public_elsewhere();
         w.git_config("[url \"" + pub.string() + "\"]\n\tpushInsteadOf = " + w.origin_url + "\n");
         w.branch("feature/private", "private.txt");
         CmdResult r = w.publish_branch("feature/private");
         EXPECT_EQ(w.rev(pub, "refs/heads/feature/private"), "");
         EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/private"), w.rev(w.work, "feature/private"));
         return r;
       },
       0, ""},
      {"a refusing pre-push hook in the checkout's own hooks directory",
       [](CheckedPushWorld& w) {
         w.rules("local-direct");
         w.refusing_pre_push(w.work / ".git" / "hooks");
         CmdResult audit = w.audit();
         EXPECT_NE(audit.out.find("merge-path coverage: pre-push hook at " + (w.work / ".git" / "hooks" / "pre-push").string()),
                   std::string::npos)
             << audit.out;
         return w.publish_branch("feature/moved");
       },
       1, gate_said},
      {"a refusing pre-push hook in the project's tracked .githooks",
       [](CheckedPushWorld& w) {
         w.rules("local-direct");
         w.tracked_refusing_pre_push();
         CmdResult audit = w.audit();
         EXPECT_NE(audit.out.find("merge-path coverage: pre-push hook at " + (w.work / ".githooks" / "pre-push").string()),
                   std::string::npos)
             << audit.out;
         CmdResult registered = w.korvel({"register", w.work.string()});
         EXPECT_EQ(registered.err.find("Install an executable pre-push hook"), std::string::npos) << registered.err;
         w.branch("feature/gated", "gated.txt");
         return w.publish_branch("feature/gated");
       },
       1, gate_said},
      {"publish of a session from its run clone, a refusing pre-push hook in the checkout's own hooks",
       [](CheckedPushWorld& w) {
         w.rules("local-direct");
         w.refusing_pre_push(w.work / ".git" / "hooks");
         const std::string token = w.session_with("session.txt", "feat: the session's work");
         return w.korvel({"publish", token, "--title", "feat: the session's work"});
       },
       1, gate_said},
      {"recover of interrupted steps, a refusing pre-push hook in the checkout's own hooks",
       [](CheckedPushWorld& w) {
         w.rules("local-direct");
         w.incomplete_step("feature/moved");
         w.refusing_pre_push(w.work / ".git" / "hooks");
         return w.korvel({"recover", "feature/moved", "--repo", w.work.string()});
       },
       1, gate_said},
      {"recover of interrupted steps, a refusing pre-push hook in the project's tracked .githooks",
       [](CheckedPushWorld& w) {
         w.rules("local-direct");
         w.tracked_refusing_pre_push();
         w.branch("feature/gated", "gated.txt");
         w.incomplete_step("feature/gated");
         return w.korvel({"recover", "feature/gated", "--repo", w.work.string()});
       },
       1, gate_said},
      {"a deferred-checks publication into a repository recorded private and public now",
       [](CheckedPushWorld& w) {
         w.write_rules("{publication: change-open, approvals: required, drafts: {disabled: true}}");
         const std::string token = w.session_with("session.txt", "feat: the session's work");
         CmdResult opened = w.korvel({"publish", token, "--title", "feat: the session's work"});
         EXPECT_EQ(opened.exit_code, 0) << opened.err;
         // Learnt private once; the repository has been made public since.
         EXPECT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                       r.identities[w.identity].visibility = registry::Visibility::Private;
                       r.identities[w.identity].observation = registry::Observation::Host;
                       return ok();
                     }).ok());
         write_file(w.session_worktree / "later.txt", "neutral notes\n");
         git(w.session_worktree, {"add", "-A"});
         git(w.session_worktree, {"commit", "-q", "-m", "feat: for gizmo"});
         return w.korvel({"publish", token, "--defer-checks", "--adopt", "https://github.com/o/n/pull/1"});
       },
       1, "public output carries a term of a private repository"},
      {"a change request with gh missing",
       [](CheckedPushWorld& w) {
         w.env["KORVEL_GH"] = (w.dir.path() / "no-such-gh").string();
         return w.publish_branch("feature/moved");
       },
       1, "Nothing was pushed and nothing landed: a change request is opened through gh"},
      {"a change request with gh signed out",
       [](CheckedPushWorld& w) {
         w.gh.script({"api", "user"}, 4, "", "To get started with GitHub CLI, please run:  gh auth login\n", 0, true);
         return w.publish_branch("feature/moved");
       },
       1, "Nothing was pushed and nothing landed: sign in with `gh auth login`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckedPushWorld w;
    w.branch("feature/moved", "moved.txt");
    w.main_floor = w.rev(w.bare, "refs/heads/main");
    CmdResult r = row.run(w);
    EXPECT_EQ(r.exit_code, row.exit) << r.err;
    if (row.exit != 0) {
      EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("already landed"), std::string::npos) << r.err;
      EXPECT_EQ(w.rev(w.bare, "refs/heads/main"), w.main_floor);
      EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/moved"), "") << "nothing was pushed";
    }
    EXPECT_FALSE(w.origin_carries("gizmo"));
    if (row.after) row.after(w);
  }
}

}  // namespace
}  // namespace korvel::app

namespace korvel::app {
namespace {

// The private gizmo with an origin of its own, private on the host, that git reaches at
// https://github.com/acme/gizmo.git; its checkout's origin/HEAD names main.
fs::path host_gizmo(LeakWorld& w) {
  const fs::path gizmo = w.dir.path() / "gizmo", bare = w.dir.path() / "gizmo.git";
  git(w.dir.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  git(gizmo, {"remote", "add", "origin", bare.string()});
  git(gizmo, {"push", "-q", "origin", "main"});
  git(gizmo, {"fetch", "-q", "origin"});
  git(gizmo, {"remote", "set-head", "origin", "main"});
  git(gizmo, {"remote", "set-url", "origin", "https://github.com/acme/gizmo.git"});
  w.git_config("[url \"" + bare.string() + "\"]\n\tinsteadOf = https://github.com/acme/gizmo.git\n");
  w.gh.set_repo_visibility("acme/gizmo", "private");
  w.gh.save();
  return gizmo;
}
// A public repository elsewhere, octo/demo, that git reaches at https://github.com/octo/demo.git.
fs::path public_demo(LeakWorld& w) {
  const fs::path demo = w.dir.path() / "demo.git";
  git(w.dir.path(), {"init", "-q", "--bare", "-b", "main", demo.string()});
  w.git_config("[url \"" + demo.string() + "\"]\n\tinsteadOf = https://github.com/octo/demo.git\n");
  w.gh.set_repo_visibility("octo/demo", "public");
  w.gh.save();
  return demo;
}
// c-x cut from gizmo's main, one commit about gizmo's internals.
void gizmo_work(const fs::path& gizmo) {
  git(gizmo, {"checkout", "-q", "-b", "c-x", "main"});
  write_file(gizmo / "internals.txt", "how gizmo works\n");
  git(gizmo, {"add", "-A"});
  git(gizmo, {"commit", "-q", "-m", "feat: gizmo internals"});
  git(gizmo, {"checkout", "-q", "main"});
}
// Whether any object a repository's references reach holds these bytes.
bool carries(const fs::path& repo, const std::string& bytes) {
  std::string ids;
  std::istringstream lines(git(repo, {"rev-list", "--all", "--objects"}));
  for (std::string line; std::getline(lines, line);) ids += line.substr(0, line.find(' ')) + "\n";
  CmdResult objects = test_support::run({"git", "-C", repo.string(), "cat-file", "--batch"}, {},
                                        test_support::hermetic_git_env(), ids);
  return objects.out.find(bytes) != std::string::npos;
}

const std::string kDemo = "https://github.com/octo/demo.git";
const std::vector<std::string> kSecondUrl = {"set-url", "--add", "origin", kDemo};
const std::vector<std::string> kRepointed = {"set-url", "origin", kDemo};

// gizmo hosted with c-x cut there, its origin changed by `git remote {remote}`, octo/demo beside
// it; then `run` in gizmo, after which octo/demo holds none of gizmo's work.
std::function<CmdResult(LeakWorld&)> in_gizmo(std::vector<std::string> remote,
                                              std::function<CmdResult(LeakWorld&, const fs::path&)> run) {
  return [remote, run](LeakWorld& w) {
    const fs::path gizmo = host_gizmo(w), demo = public_demo(w);
    gizmo_work(gizmo);
    std::vector<std::string> args{"remote"};
    args.insert(args.end(), remote.begin(), remote.end());
    git(gizmo, args);
    CmdResult r = run(w, gizmo);
    EXPECT_FALSE(carries(demo, "how gizmo works"));
    return r;
  };
}
// in_gizmo running korvel `verb` on c-x (the checkout appended to its words, or the checkout as
// the working directory for integrate).
std::function<CmdResult(LeakWorld&)> from_gizmo(std::vector<std::string> remote, std::vector<std::string> verb) {
  return in_gizmo(remote, [verb](LeakWorld& w, const fs::path& gizmo) {
    if (verb.front() == "integrate") w.rules("local-direct");
    std::vector<std::string> argv{KORVEL_BINARY};
    argv.insert(argv.end(), verb.begin(), verb.end());
    if (verb.front() != "integrate") argv.push_back(gizmo.string());
    return test_support::run(argv, gizmo, w.env);
  });
}
// A pre-push hook in gizmo's own hooks directory that lets every push through: what judges a
// local-direct recovery there.
void passing_pre_push(const fs::path& gizmo) {
  const fs::path file = gizmo / ".git" / "hooks" / "pre-push";
  write_file(file, "#!/bin/sh\nexit 0\n");
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
}

// A local-direct world where c-x carries an incomplete step of its own, for `recover` to land.
void incomplete_step_on_cx(LeakWorld& w, const fs::path& gizmo) {
  w.rules("local-direct");
  passing_pre_push(gizmo);
  git(gizmo, {"checkout", "-q", "c-x"});
  write_file(gizmo / "step.txt", "more of how gizmo works\n");
  git(gizmo, {"add", "-A"});
  git(gizmo, {"commit", "-q", "-m", "wip: more\n\nKorvel-Status: incomplete"});
  git(gizmo, {"checkout", "-q", "main"});
}

struct Closed {
  const char* name;
  std::function<CmdResult(LeakWorld&)> run;
  int exit;
  std::string said;  // a part of standard error
  std::function<void(LeakWorld&)> after = {};
};

// The check passes only what it read and found clean, toward every place git will push to: a
// destination it cannot tie to the repository it judged, bytes it could not read and terms it
// could not trust leave nothing pushed.
TEST(BoundaryLeaks, TheCheckPassesOnlyWhatItReadTowardWhereGitPushes) {
  const std::vector<Closed> rows = {
      {"preserve in a private checkout whose origin has a second, public URL",
       from_gizmo({"set-url", "--add", "origin", kDemo}, {"preserve", "c-x", "--repo"}), 1, "push URL"},
      {"integrate --push in a private checkout whose origin has a second, public URL",
       from_gizmo({"set-url", "--add", "origin", kDemo}, {"integrate", "c-x", "--push"}), 1, "push URL"},
      {"preserve in a private checkout whose origin was repointed at a public repository",
       from_gizmo({"set-url", "origin", kDemo}, {"preserve", "c-x", "--repo"}), 1, "push URL"},
      {"publish-branch from a private checkout whose origin was repointed at a public repository",
       from_gizmo({"set-url", "origin", kDemo}, {"publish-branch", "c-x", "--repo"}), 1, "push URL"},
      {"change reopen --restore-base-at in a private checkout whose origin has a second, public URL",
       in_gizmo(kSecondUrl,
                [](LeakWorld& w, const fs::path& gizmo) {
                  w.closed_pull_over_deleted_base("acme/gizmo");
                  return w.korvel({"change", "reopen", "https://github.com/acme/gizmo/pull/11", "--restore-base-at",
                                   w.rev(gizmo, "c-x")});
                }),
       1, "push URL"},
      {"recover from a private checkout whose origin was repointed at a public repository",
       in_gizmo(kRepointed,
                [](LeakWorld& w, const fs::path& gizmo) {
                  incomplete_step_on_cx(w, gizmo);
                  return w.korvel({"recover", "c-x", "--repo", gizmo.string()});
                }),
       1, "push URL"},
      {"recover from a private checkout whose origin has a second, public URL: its run clone pushes where the "
       "checkout fetches",
       in_gizmo(kSecondUrl,
                [](LeakWorld& w, const fs::path& gizmo) {
                  incomplete_step_on_cx(w, gizmo);
                  CmdResult r = w.korvel({"recover", "c-x", "--repo", gizmo.string()});
                  EXPECT_TRUE(carries(w.dir.path() / "gizmo.git", "more of how gizmo works"));
                  return r;
                }),
       0, ""},
      // Its parents are on the repository git pushes to; the merge is not.
      {"stack-base in a private checkout whose origin was repointed at a public repository",
       in_gizmo(kRepointed,
                [](LeakWorld& w, const fs::path& gizmo) {
                  for (const char* name : {"p1", "p2"}) {
                    git(gizmo, {"checkout", "-q", "-b", name, "main"});
                    write_file(gizmo / (std::string(name) + ".txt"), "neutral notes\n");
                    git(gizmo, {"add", "-A"});
                    git(gizmo, {"commit", "-q", "-m", std::string("feat: ") + name});
                  }
                  git(gizmo, {"checkout", "-q", "main"});
                  const fs::path demo = w.dir.path() / "demo.git";
                  git(gizmo, {"push", "-q", demo.string(), "main", "p1", "p2"});
                  git(gizmo, {"fetch", "-q", demo.string(), "+refs/heads/*:refs/remotes/origin/*"});
                  CmdResult r = w.korvel({"stack-base", gizmo.string(), "--branch", "agent/stack-base/plan/node",
                                          "--root", "main", "--parent", "p1", "--parent", "p2"});
                  EXPECT_EQ(w.rev(demo, "refs/heads/agent/stack-base/plan/node"), "");
                  return r;
                }),
       1, "push URL"},
      {"a session's publish in a private checkout whose origin was repointed before it opened",
       in_gizmo(kRepointed,
                [](LeakWorld& w, const fs::path& gizmo) {
                  w.rules("local-direct");
                  passing_pre_push(gizmo);
                  CmdResult opened = w.korvel({"session", "open", gizmo.string()});
                  EXPECT_EQ(opened.exit_code, 0) << opened.err;
                  auto answer = records::parse_json(opened.out);
                  if (!answer.ok()) return opened;
                  const fs::path worktree(answer->find("worktree")->as_string());
                  write_file(worktree / "session.txt", "how gizmo works\n");
                  git(worktree, {"add", "-A"});
                  git(worktree, {"commit", "-q", "-m", "feat: the session's work"});
                  return w.korvel({"publish", answer->find("token")->as_string(), "--title", "feat: the session's work"});
                }),
       1, "push URL"},
      {"export into a public checkout whose origin was repointed at another repository",
       [](LeakWorld& w) {
         const fs::path gizmo = w.dir.path() / "gizmo", demo = public_demo(w);
         write_file(gizmo / "src" / "a.txt", "neutral notes\n");
         git(gizmo, {"add", "-A"});
         git(gizmo, {"commit", "-q", "-m", "notes"});
         git(w.work, {"push", "-q", demo.string(), "main"});
         git(w.work, {"remote", "set-url", "origin", kDemo});
         CmdResult r = w.korvel({"export", "--from", "gizmo", "--branch", "main", "--directory", "src", "--to",
                                 w.alias, "--target-directory", "docs", "--branch-name", "neutral"});
         EXPECT_EQ(w.rev(w.work, "neutral"), "") << "no branch is cut for git to push elsewhere";
         return r;
       },
       1, "push URL"},
      {"preserve to a remote that names no hosted repository",
       [](LeakWorld& w) {
         const fs::path elsewhere = w.dir.path() / "elsewhere.git";
         git(w.dir.path(), {"clone", "-q", "--bare", w.bare.string(), elsewhere.string()});
         git(w.dir.path(), {"clone", "-q", elsewhere.string(), "mirror"});
         const fs::path mirror = fs::canonical(w.dir.path() / "mirror");
         const std::string url = "ssh://git.example.com/mirror.git";
         git(mirror, {"remote", "set-url", "origin", url});
         w.git_config("[url \"" + elsewhere.string() + "\"]\n\tinsteadOf = " + url + "\n");
         EXPECT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                       r.identities["ssh://git.example.com/mirror"] = registry::Identity{url, "<no-op>"};
                       r.checkouts["mirror"] = registry::Checkout{mirror.string(), "ssh://git.example.com/mirror"};
                       return ok();
                     }).ok());
         git(mirror, {"checkout", "-q", "-b", "feature/elsewhere"});
         write_file(mirror / "e.txt", "neutral notes\n");
         git(mirror, {"add", "-A"});
         git(mirror, {"commit", "-q", "-m", "feat: for gizmo"});
         git(mirror, {"checkout", "-q", "main"});
         CmdResult r = w.korvel({"preserve", "feature/elsewhere", "--repo", mirror.string()});
         EXPECT_FALSE(carries(elsewhere, "for gizmo"));
         return r;
       },
       1, "public output carries a term of a private repository"},
      {"a private repository recorded public when it was registered",
       [](LeakWorld& w) {
         EXPECT_TRUE(registry::update([&](registry::Registry& r) -> Result<void> {
                       r.identities["github.com/acme/gizmo"].visibility = registry::Visibility::Public;
                       return ok();
                     }).ok());
         w.gh.set_repo_visibility("acme/gizmo", "private");
         w.gh.save();
         w.branch("feature/private", "private.txt", "main", {"commit", "-q", "-m", "feat: for gizmo"});
         return w.preserve("feature/private");
       },
       1, "public output carries a term of a private repository"},
      {"terms the private repository's default branch declares, its checkout on an older branch",
       [](LeakWorld& w) {
         const fs::path gizmo = host_gizmo(w);
         git(gizmo, {"checkout", "-q", "-b", "old", "main~1"});
         w.branch("feature/declared", "declared.txt", "main", {"commit", "-q", "-m", "feat: caf\xc3\xa9 notes"});
         return w.preserve("feature/declared");
       },
       1, "public output carries a term of a private repository"},
      {"terms the private repository's default branch declares, its checkout on an unborn branch",
       [](LeakWorld& w) {
         const fs::path gizmo = host_gizmo(w);
         git(gizmo, {"checkout", "-q", "--orphan", "fresh"});
         w.branch("feature/declared", "declared.txt", "main", {"commit", "-q", "-m", "feat: caf\xc3\xa9 notes"});
         return w.preserve("feature/declared");
       },
       1, "public output carries a term of a private repository"},
      {"a branch whose blobs are left on a promisor remote",
       [](LeakWorld& w) {
         const fs::path side = w.dir.path() / "side.git";
         git(w.dir.path(), {"clone", "-q", "--bare", w.bare.string(), side.string()});
         git(side, {"config", "uploadpack.allowFilter", "true"});
         git(w.dir.path(), {"clone", "-q", side.string(), "side-work"});
         const fs::path side_work = w.dir.path() / "side-work";
         git(side_work, {"checkout", "-q", "-b", "c-x"});
         write_file(side_work / "a.txt", "from gizmo\n");
         write_file(side_work / "b.txt", "more from gizmo\n");
         git(side_work, {"add", "-A"});
         git(side_work, {"commit", "-q", "-m", "feat: notes"});
         git(side_work, {"push", "-q", "origin", "c-x"});
         git(w.work, {"remote", "add", "side", side.string()});
         git(w.work, {"fetch", "-q", "--filter=blob:none", "side", "c-x:c-x"});
         return w.preserve("c-x");
       },
       2, "what is being published could not be read"},
      // git re-encodes the whole commit, headers too, and finds no message in it: the commit still
      // counts, and without a subject to name the change the publication is refused.
      {"publish-branch of commits whose every message declares an encoding git cannot decode them in",
       [](LeakWorld& w) {
         w.branch("feature/ebcdic", "ebcdic.txt", "main", {"-c", "i18n.commitEncoding=IBM500", "commit", "-q", "-m", "feat: notes"});
         return w.publish_branch("feature/ebcdic");
       },
       2, "no commit subject on branch feature/ebcdic",
       [](LeakWorld& w) { EXPECT_EQ(w.rev(w.bare, "refs/heads/feature/ebcdic"), ""); }},
      {"integrate --push refused takes its landing back",
       [](LeakWorld& w) {
         w.rules("local-direct");
         const std::string main_before = w.rev(w.work, "main");
         w.branch("c-x", "x.txt", "main", {"commit", "-q", "-m", "feat: for gizmo"});
         CmdResult r = test_support::run({KORVEL_BINARY, "integrate", "c-x", "--push"}, w.work, w.env);
         EXPECT_EQ(w.rev(w.work, "main"), main_before) << "the refused landing is off main";
         EXPECT_EQ(r.err.find("not pushed"), std::string::npos) << r.err;
         w.branch("c-y", "y.txt");
         CmdResult clean = test_support::run({KORVEL_BINARY, "integrate", "c-y", "--push"}, w.work, w.env);
         EXPECT_EQ(clean.exit_code, 0) << clean.err;
         EXPECT_EQ(w.rev(w.bare, "refs/heads/main"), w.rev(w.work, "main"));
         return r;
       },
       1, "was taken back"},
  };
  for (const Closed& row : rows) {
    SCOPED_TRACE(row.name);
    LeakWorld w;
    CmdResult r = row.run(w);
    EXPECT_EQ(r.exit_code, row.exit) << r.err;
    if (row.exit != 0) {
      EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
    }
    EXPECT_FALSE(w.origin_carries("gizmo"));
    if (row.after) row.after(w);
  }
}

}  // namespace
}  // namespace korvel::app
