// Every file the program reads from a checkout or from its home, and every file a user names,
// laid out in each form a hostile checkout or a slip can give it: a regular file, a link to an
// endless device, a FIFO nobody writes, a directory, a link out of where it belongs, and one
// larger than its kind may be. Each command ends within seconds, with a clear answer.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/read_file.hpp"
#include "support/command_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
namespace kinds = platform::file_kinds;
using test_support::CmdResult;
using test_support::write_file;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

enum class Form { Regular, DevZero, Fifo, Directory, LinkOut, OverLimit };

const char* form_name(Form f) {
  switch (f) {
    case Form::Regular: return "a regular file";
    case Form::DevZero: return "a link to /dev/zero";
    case Form::Fifo: return "a FIFO";
    case Form::Directory: return "a directory";
    case Form::LinkOut: return "a link out of its place";
    case Form::OverLimit: return "a file over the limit";
  }
  return "";
}

// What a command answers: its exit code and parts of what it printed.
struct Answer {
  int exit;
  std::vector<std::string> said;
  std::vector<std::string> unsaid = {};
};

struct FileKind {
  std::string name;
  fs::path file;
  std::string content;            // the regular form
  std::vector<std::string> args;  // a command that reads it
  Answer read;                    // what it answers once it read the regular form
  std::uint64_t limit;
  bool in_checkout = false;  // a repository's own file: a link out of the checkout is refused
  // Where a directory, a FIFO or a device in its place counts as no file at all.
  std::optional<Answer> no_file = std::nullopt;
  // A file the program keeps in its home: a link in its place is refused, never followed out.
  bool own = false;
};

class BoundedReads : public test_support::CommandWorld {
 protected:
  BoundedReads() { build_world(); }

  CmdResult bounded(std::vector<std::string> args) const {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run_bounded(args, test_support::RunLimits{}, {}, env);
  }

  void lay_out(const FileKind& k, Form form) {
    std::error_code ec;
    fs::remove_all(k.file, ec);
    fs::create_directories(k.file.parent_path());
    switch (form) {
      case Form::Regular: write_file(k.file, k.content); break;
      case Form::DevZero: fs::create_symlink("/dev/zero", k.file); break;
      case Form::Fifo: ASSERT_EQ(::mkfifo(k.file.c_str(), 0644), 0) << k.file; break;
      case Form::Directory: fs::create_directories(k.file); break;
      case Form::LinkOut: {
        const fs::path outside = dir.path() / "outside" / k.file.filename();
        fs::create_directories(outside.parent_path());
        write_file(outside, k.content);
        fs::create_symlink(outside, k.file);
        break;
      }
      case Form::OverLimit:
        write_file(k.file, k.content);
        fs::resize_file(k.file, k.limit + 1);
        break;
    }
  }

  // What the command must answer for the file in that form.
  static Answer expected(const FileKind& k, Form form) {
    auto refused = [&](std::string why) { return Answer{2, {k.file.string(), std::move(why)}}; };
    const Answer out_of_checkout{2, {k.file.string(), "is a link out of the checkout"}};
    if (k.own && (form == Form::DevZero || form == Form::LinkOut)) return refused("it is a symbolic link");
    switch (form) {
      case Form::Regular: return k.read;
      // A repository's link to a device leads out of its checkout before it leads anywhere else.
      case Form::DevZero:
        if (k.no_file) return *k.no_file;
        return k.in_checkout ? out_of_checkout : refused("it is a character device, not a regular file");
      case Form::Fifo: return k.no_file.value_or(refused("it is a FIFO, not a regular file"));
      case Form::Directory: return k.no_file.value_or(refused("Is a directory (os error 21)"));
      case Form::LinkOut: return k.in_checkout ? out_of_checkout : k.read;
      case Form::OverLimit: return refused("it is larger than " + platform::size_text(k.limit) + ", the most ");
    }
    return {};
  }
};

TEST_F(BoundedReads, EveryFileInEveryFormEndsWithAClearAnswer) {
  const fs::path home_dir = home.path();
  const fs::path streams = home_dir / "streams";
  // A session of this host, for its record and its stream.
  const std::string token = "s-0000000000b1";
  workspace::Record session = session_clone(token, "korvel/" + token, "main");
  ASSERT_TRUE(workspace::store_session_record(session).ok());
  const std::string record = test_support::read_file(home_dir / "sessions" / (token + ".json"));
  write_file(streams / "filtered.ndjson", "");
  const std::string releases =
      "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {owner: o, name: n}\n    targets:\n"
      "      - {name: docs, style: human-step, action: publish the docs}\n";
  write_file(home_dir / "releases.yml", releases);
  const std::string registry = test_support::read_file(home_dir / "registry.json");

  const std::vector<FileKind> files = {
      {"a checkout's korvel.toml", work / "korvel.toml", "schema_version = 1\n",
       {"pool", "declaration", work.string()}, {0, {"none declared"}}, kinds::kRepositoryConfig.limit, true},
      {"a checkout's release declaration", work / "release-targets.toml",
       "schema_version = 3\n[[target]]\nid = \"crate:tool\"\nname = \"cli\"\nwhat = \"the program\"\npublished_by = \"ci\"\n",
       {"release", "declaration", work.string()}, {0, {"cli"}}, kinds::kReleaseDeclaration.limit, true,
       Answer{2, {"declares no release targets: there is no release-targets.toml there"}}},
      {"the registry", home_dir / "registry.json", registry, {"repos"}, {0, {identity}},
       kinds::kRegistry.limit},
      {"a session record", home_dir / "sessions" / (token + ".json"), record, {"session", "adopt", token},
       {0, {token}}, kinds::kStateRecord.limit},
      {"a journal stream", streams / (token + ".ndjson"), "", {"events", token}, {0, {}}, kinds::kJournal.limit,
       false, Answer{2, {"no event stream for \"" + token + "\""}}},
      {"an artifact", home_dir / "artifacts" / "a-0000000000c1", "stored words", {"artifact", "cat", "a-0000000000c1"},
       {0, {"stored words"}}, kinds::kArtifact.limit, false, std::nullopt, true},
      {"the rules file", home_dir / "rules.yml",
       "version: 4\ndefault: {publication: change-open, approvals: none}\nrules: []\n", {"rules", "check", alias},
       {0, {"approvals: none"}}, kinds::kRulesFile.limit, false, Answer{0, {"rules: the built-in default policy", "approvals: required"}}},
      {"a rules file to apply", dir.path() / "base.yml",
       "version: 4\ndefault: {publication: change-open, approvals: none}\nrules: []\n",
       {"rules", "apply", "--base", (dir.path() / "base.yml").string(), "--dry-run"}, {0, {"approvals: none"}},
       kinds::kRulesFile.limit},
      {"the host configuration", home_dir / "workspaces.yml", "version: 1\ndefault: {pool: 7}\n",
       {"pool", "status", alias}, {0, {"pool: 7 "}}, kinds::kHostConfig.limit, false, Answer{0, {"pool: 0 "}}},
      {"the releases file", home_dir / "releases.yml", releases, {"release", "targets", alias}, {0, {"docs"}},
       kinds::kReleasesFile.limit, false, Answer{0, {"cli"}, {"docs"}}},
      {"a release record", home_dir / "releases" / "github.com-o-n.json",
       "{\"version\": 1, \"identity\": \"" + identity + "\"}\n", {"release", "latest", alias, "--target", "docs"},
       {0, {"no release yet"}}, kinds::kReleaseRecord.limit},
      {"the branches file", home_dir / "branches.yml", "version: 1\nprefix: 'two words'\n",
       {"session", "open", alias, "--branch-name", "///"}, {2, {"two words"}}, kinds::kBranchesFile.limit, false,
       Answer{2, {"has nothing in it a branch name can be made of"}, {"two words"}}},
      {"a boundary input", dir.path() / "input.json", "{}",
       {"boundary", "check", "--destination", "public", "--input", (dir.path() / "input.json").string()},
       {0, {"{\"verdict\":\"pass\"}"}}, kinds::kBoundaryInput.limit},
      {"an event filter", dir.path() / "filter.json", "{\"include\": []}",
       {"events", "--filter", (dir.path() / "filter.json").string(), "filtered"}, {0, {}}, kinds::kEventFilter.limit},
      {"a change request's body", dir.path() / "body.md", "the body",
       {"publish-branch", "no-such-branch", "--repo", alias, "--body-file", (dir.path() / "body.md").string()},
       {2, {"no-such-branch"}}, kinds::kBody.limit},
  };
  for (const FileKind& k : files) {
    for (Form form : {Form::Regular, Form::DevZero, Form::Fifo, Form::Directory, Form::LinkOut, Form::OverLimit}) {
      const std::string what = k.name + " as " + form_name(form);
      lay_out(k, form);
      const auto start = std::chrono::steady_clock::now();
      CmdResult r = bounded(k.args);
      const auto took = std::chrono::steady_clock::now() - start;
      const Answer want = expected(k, form);
      EXPECT_FALSE(r.timed_out) << what;
      EXPECT_LT(took, std::chrono::seconds(5)) << what;
      EXPECT_EQ(r.exit_code, want.exit) << what << "\n" << r.err.substr(0, 600);
      for (const std::string& part : want.said)
        EXPECT_TRUE(contains(r.out + r.err, part)) << what << ": " << part << "\n" << r.out.substr(0, 600) << r.err.substr(0, 600);
      for (const std::string& part : want.unsaid)
        EXPECT_FALSE(contains(r.out + r.err, part)) << what << ": " << part << "\n" << r.out.substr(0, 600);
    }
    lay_out(k, Form::Regular);
  }
}

}  // namespace
}  // namespace korvel
