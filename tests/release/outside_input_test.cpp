// What a repository, the home's files and a probe hand the release commands, read through the
// program: nesting too deep for any reader, declarations that are links, and text that reaches
// an answer from outside.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "error/error.hpp"
#include "support/release_world.hpp"

namespace korvel {
namespace {

using test_support::CmdResult;
using test_support::ReleaseWorld;
using test_support::write_file;

constexpr int kLevels = 100000;

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class OutsideInput : public ::testing::Test {
 protected:
  OutsideInput() {
    test_support::git(world.repo.work, {"remote", "set-head", "origin", "main"});
    test_support::git(world.repo.work, {"fetch", "-q", "origin"});
  }
  CmdResult korvel(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env = {}) const {
    args.insert(args.begin(), KORVEL_BINARY);
    auto all = test_support::hermetic_git_env();
    all["KORVEL_HOME"] = world.home.path().string();
    all["KORVEL_LOCK_TIMEOUT_SECONDS"] = "5";
    for (const auto& [k, v] : env) all[k] = v;
    return test_support::run(args, world.home.path(), all);
  }
  std::filesystem::path declaration() const { return world.repo.work / "release-targets.toml"; }

  ReleaseWorld world;
};

// Every reader of outside input refuses nesting past its bound with its usual refusal; none
// recurses on the depth of what it was given.
TEST_F(OutsideInput, NestingTooDeepIsRefusedByEveryReader) {
  const std::string declared = "schema_version = 3\n";
  const std::string x = ReleaseWorld::human_target("docs", "publish the docs");
  const struct Case {
    std::string what;
    std::function<void()> lay_out;
    std::vector<std::string> args;
    std::string refusal;  // a part of what it printed
    int exit = 2;
  } cases[] = {
      {"dotted keys",
       [&]() { write_file(declaration(), declared + repeat("x.", kLevels) + "y = 1\n"); },
       {"release", "declaration", world.repo.work.string()},
       "is not TOML: TOML parse error at line 2, column 1"},
      {"a table header",
       [&]() { write_file(declaration(), declared + "[a" + repeat(".a", kLevels) + "]\n"); },
       {"release", "declaration", world.repo.work.string()},
       "recursion limit exceeded"},
      {"an array of tables under a deep header",
       [&]() { write_file(declaration(), declared + "[[a" + repeat(".a", kLevels) + "]]\n"); },
       {"release", "declaration", world.repo.work.string()},
       "recursion limit exceeded"},
      {"inline tables holding dotted keys",
       [&]() {
         write_file(declaration(), declared + "x = " + repeat("{a.a.a.a.a.a.a.a.a.a = ", 200) + "1" + repeat("}", 200) + "\n");
       },
       {"release", "declaration", world.repo.work.string()},
       "recursion limit exceeded"},
      {"nested arrays",
       [&]() {
         write_file(declaration(), declared + "x = " + repeat("[", kLevels) + repeat("]", kLevels) + "\n");
       },
       {"release", "declaration", world.repo.work.string()},
       "is not TOML"},
      {"the declaration the release loader reads",
       [&]() {
         world.declare(x);
         write_file(declaration(), declared + repeat("x.", kLevels) + "y = 1\n");
       },
       {"release", "targets", "tool"},
       "declaration: unreadable: invalid input: the release declaration at ",
       0},
      {"a checkout's korvel.toml",
       [&]() {
         write_file(world.repo.work / "korvel.toml", "schema_version = 1\n[pool" + repeat(".a", kLevels) + "]\n");
       },
       {"pool", "declaration", world.repo.work.string()},
       "recursion limit exceeded"},
      {"the home's releases file",
       [&]() {
         write_file(world.home.path() / "releases.yml",
                    "version: 1\nrepositories: " + repeat("[", kLevels) + repeat("]", kLevels) + "\n");
       },
       {"release", "targets", "tool"},
       "recursion limit exceeded"},
      {"the release record",
       [&]() {
         world.declare(x);
         world.write_record("{\"version\": 1, \"identity\": \"example.com/acme/tool\", \"extra\": " +
                              repeat("[", kLevels) + repeat("]", kLevels) + "}\n");
       },
       {"release", "latest", "tool", "--target", "docs"},
       "recursion limit exceeded"},
      {"adoption instructions as deep as their length allows",
       [&]() {
         write_file(world.home.path() / "releases.yml",
                    "version: 1\nrepositories:\n  - match: {owner: acme, name: tool}\n    targets:\n"
                    "      - {name: docs, style: human-step, action: go, adoption_instructions: '{{ " +
                        repeat("(", 1990) + "x" + repeat(")", 1990) + " }}'}\n");
       },
       {"release", "targets", "tool"},
       "the template is nested too deeply"},
      {"an events filter",
       [&]() {
         write_file(world.home.path() / "filter.json",
                    "{\"include\": " + repeat("[", kLevels) + repeat("]", kLevels) + "}\n");
       },
       {"events", "--filter", (world.home.path() / "filter.json").string(), "s-0000000000e1"},
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(declaration());
    std::filesystem::remove(world.repo.work / "korvel.toml");
    std::filesystem::remove(world.home.path() / "releases.yml");
    std::filesystem::remove(world.record_file());
    c.lay_out();
    CmdResult r = korvel(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.what << "\n" << r.err.substr(0, 400);
    EXPECT_TRUE(contains(r.err + r.out, c.refusal)) << c.what << "\n" << r.err.substr(0, 400) << r.out.substr(0, 400);
  }
}

// Adoption instructions are judged as a default environment compiles them.
TEST_F(OutsideInput, AdoptionInstructionsAreJudgedAsTheyCompile) {
  const struct {
    std::string instructions;
    std::string refusal;  // empty: read
  } cases[] = {
      {"run {{ version|defalt(1) }}", "No filter named 'defalt'. (in adoption_instructions:1)"},
      {"{% if version is defind %}x{% endif %}", ""},
      {"{{ version is defind }}", "No test named 'defind'. (in adoption_instructions:1)"},
      {"{% block a %}{% endblock %}{% block a %}{% endblock %}", "block 'a' defined twice (in adoption_instructions:1)"},
      {"{% macro m(a, a) %}{% endmacro %}", "duplicate argument 'a' in function definition (in adoption_instructions:1)"},
      {"{{ 1\u0660 }} {{ '\\N{LINE FEED}' }} {% set ns.a, b = 1, 2 %}", ""},
  };
  for (const auto& c : cases) {
    write_file(declaration(), "schema_version = 3\n[[target]]\nid = \"crate:tool\"\nname = \"cli\"\nwhat = \"the program\"\n"
                              "published_by = \"ci\"\nadoption_instructions = '''" + c.instructions + "'''\n");
    CmdResult r = korvel({"release", "declaration", world.repo.work.string()});
    EXPECT_EQ(r.exit_code, c.refusal.empty() ? 0 : 2) << c.instructions << "\n" << r.err;
    if (!c.refusal.empty()) {
      EXPECT_TRUE(contains(r.err, c.refusal)) << c.instructions << "\n" << r.err;
    }
  }
}

// A declaration that leads out of the checkout is refused without a word of what it leads to,
// and a declaration's text quoted in a refusal is redacted and escaped, in every answer.
TEST_F(OutsideInput, DeclarationsThatLeadOutOrQuoteSecrets) {
  const std::string token = "ghp_" + std::string(36, 'Q');
  const std::string env_secret = "envsecret-0123456789";
  write_file(world.repo.dir.path() / "creds", "url = \"https://octo:" + token + "@github.com\"\n[[[\n");
  world.declare(ReleaseWorld::human_target("docs", "publish the docs"));
  const struct {
    std::string what;
    std::optional<std::filesystem::path> link;  // else the text below is the file
    std::string text;
    std::string shown;  // a part of the refusal
  } cases[] = {
      {"a link to a file beside the checkout", world.repo.dir.path() / "creds", "",
       "is a link out of the checkout; a declaration is a file the repository carries, so it is not read"},
      {"a link to the program's own environment", std::filesystem::path("/proc/self/environ"), "",
       "is a link out of the checkout"},
      {"a file of the checkout quoting secrets and control characters", std::nullopt,
       "schema_version = 3\nx = \"https://octo:" + token + "@github.com " + env_secret + "\x1b[31m\x07\" [\n",
       "x = \"https://octo:[redacted]@github.com [redacted]\\u{1b}[31m\\u{7}\" ["},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(declaration());
    if (c.link) std::filesystem::create_symlink(*c.link, declaration());
    else write_file(declaration(), c.text);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"release", "declaration", world.repo.work.string()},
          {"release", "targets", "tool"},
          {"release", "targets", "tool", "--json"},
          {"release", "discover", "tool"},
          {"release", "latest", "tool", "--target", "docs"}}) {
      CmdResult r = korvel(args, {{"GH_TOKEN", env_secret}});
      const std::string all = r.out + r.err;
      const std::string where = c.what + ": " + args[1] + (args.size() > 3 ? " " + args[3] : "");
      EXPECT_FALSE(contains(all, token)) << where << "\n" << all;
      EXPECT_FALSE(contains(all, env_secret)) << where << "\n" << all;
      EXPECT_FALSE(contains(all, "\x1b")) << where << "\n" << all;
      EXPECT_FALSE(contains(all, "\x07")) << where << "\n" << all;
      if (args[1] != "latest" && args.back() != "--json") {
        EXPECT_TRUE(contains(all, c.shown)) << where << "\n" << all;
      }
    }
  }
}

// A release record or releases file this build cannot read says why in its own words.
TEST_F(OutsideInput, RecordsAndFilesThatAreNotRead) {
  const std::string docs = ReleaseWorld::human_target("docs", "publish the docs");
  std::string many = "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {owner: acme, name: tool}\n    targets:\n" + docs +
                     "notes: [";
  for (int i = 0; i < 200001; ++i) many += i ? ",x" : "x";
  many += "]\n";
  const struct {
    std::string what;
    std::function<void()> lay_out;
    std::string refusal;
  } cases[] = {
      {"a record that is a directory",
       [&]() {
         world.declare(docs);
         std::filesystem::create_directories(world.record_file());
       },
       "korvel: invalid input: cannot read the release record at " + world.record_file().string() + ": " +
           error::os_error_text(EISDIR) + "\n"},
      {"a record string that is not UTF-8",
       [&]() {
         world.declare(docs);
         world.write_record(
             "{\"version\": 1, \"identity\": \"example.com/acme/tool\",\n \"observed\": {\"docs\": {\"abc\": \"1.0\xff\"}}}\n");
       },
       "korvel: invalid input: the release record at " + world.record_file().string() +
           " is not one this build reads: invalid UTF-8 at line 2 column 35\n"},
      {"a releases file of more nodes than a document may hold",
       [&]() { write_file(world.home.path() / "releases.yml", many); },
       "is malformed: the document is too large: it holds more than 200000 nodes at line "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(world.record_file());
    c.lay_out();
    CmdResult r = korvel({"release", "latest", "tool", "--target", "docs"});
    EXPECT_EQ(r.exit_code, 2) << c.what << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.refusal)) << c.what << "\n" << r.err;
  }
}

// A process reaped between the signal and the read leaves nothing to read: it has ended too.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool ends_soon(pid_t pid) {
  for (int i = 0; i < 40; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// One shell target `site` with its own probe line and time limit.
void declare_site(const ReleaseWorld& world, const std::string& line, const std::string& timeout) {
  write_file(world.home.path() / "releases.yml",
             "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {owner: acme, name: tool}\n    targets:\n"
             "      - {name: site, style: automated, probe: {shell: '" + line + "', timeout_seconds: " + timeout + "}}\n");
}

// A probe's command line, its time limit and how its answer ends.
struct ProbeCase {
  std::string what;
  std::string line;
  std::string timeout;
  std::string answer;
};

// A probe is bounded with everything it started, also what left its group and session, and a
// time limit of any size that the clock can wait out is a limit, not an instant time-out.
TEST_F(OutsideInput, ProbesAreBoundedWithWhatTheyStarted) {
  const auto pid_file = world.probes.path() / "orphan.pid";
  // The probe goes on once what it left behind has written its pid.
  const std::string written = "while [ ! -s " + pid_file.string() + " ]; do sleep 0.05; done; ";
  const std::string orphan = "setsid sh -c \"echo \\$\\$ > " + pid_file.string() + "; exec sleep 3000\"";
  const ProbeCase cases[] = {
      {"a limit past 10^10 seconds", "echo 1.2.3", "10000000000", "released: 1.2.3\n"},
      {"a limit near the clock's end", "echo 1.2.4", "9000000000000000000", "released: 1.2.4\n"},
      {"a new session left behind", orphan + " </dev/null >/dev/null 2>&1 & " + written + "echo 1.0.0", "5",
       "released: 1.0.0\n"},
      {"a new session holding the pipes", orphan + " & " + written + "echo 1.0.1", "1", "released: 1.0.1\n"},
      {"a new session of a probe that times out", orphan + " & sleep 30", "1", "timed out after 1s\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    declare_site(world, c.line, c.timeout);
    const auto start = std::chrono::steady_clock::now();
    CmdResult r = korvel({"release", "latest", "tool", "--target", "site"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.what;
    EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.err;
    EXPECT_TRUE(r.out.size() >= c.answer.size() && r.out.compare(r.out.size() - c.answer.size(), c.answer.size(), c.answer) == 0)
        << c.what << "\n" << r.out;
    if (c.line.find("setsid") == std::string::npos) continue;
    for (int i = 0; i < 40 && !std::filesystem::exists(pid_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(pid_file)) << c.what;
    const pid_t left = std::stoi(test_support::read_file(pid_file));
    const bool ended = ends_soon(left);
    EXPECT_TRUE(ended) << c.what << ": " << left;
    if (!ended) ::kill(left, SIGKILL);
  }
}

// A probe that prints without end is kept to a head of its output: its answer says what was cut,
// its time-out comes on time, and the program's memory stays small whatever it printed.
TEST_F(OutsideInput, AProbePrintingWithoutEndKeepsAHeadAndEndsOnTime) {
  const ProbeCase cases[] = {
      {"a hundred million bytes on one line", "head -c 100000000 /dev/zero | tr \"\\0\" 7", "30",
       "printed 100000000 bytes, of which only the first 64 KiB were kept, so no version was read from it"},
      {"a version line without end", "yes 1.2.3", "2", "timed out after 2s"},
      {"a version line without end on standard error", "yes 1.2.3 >&2", "2", "timed out after 2s"},
      // White space is trimmed before the head is kept, so it never hides the one version.
      {"a short line, then nothing but white space", "echo 1.2.3; head -c 50000000 /dev/zero | tr \"\\0\" \" \"",
       "30", "released: 1.2.3"},
  };
  for (const auto& c : cases) {
    declare_site(world, c.line, c.timeout);
    auto env = test_support::hermetic_git_env();
    env["KORVEL_HOME"] = world.home.path().string();
    test_support::RunLimits limits;
    limits.time = std::chrono::seconds(20);
    limits.memory_bytes = std::uint64_t{512} << 20;
    const auto start = std::chrono::steady_clock::now();
    CmdResult r = test_support::run_bounded({KORVEL_BINARY, "release", "latest", "tool", "--target", "site"}, limits,
                                            world.home.path(), env);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.err;
    EXPECT_TRUE(contains(r.out, c.answer)) << c.what << "\n" << r.out.substr(0, 400) << r.err.substr(0, 400);
    if (c.timeout == "2") {
      EXPECT_LT(took, std::chrono::milliseconds(3500)) << c.what;
    }
  }
}

// What a probe says on standard error reaches a prose answer as one line, control characters
// escaped; a secret in the probe's own line is redacted wherever prose names the probe.
TEST_F(OutsideInput, WhatAProbeSaysIsOneEscapedLineAndItsLabelKeepsSecrets) {
  const std::string token = "ghp_" + std::string(36, 'Z');
  const struct {
    std::string what;
    std::string line;
    std::string shown;  // a part of the answer
    std::string hidden;
  } cases[] = {
      {"escape sequences, a bell and two lines",
       "printf \"\\033[31mred\\007\\nsecond line\\n\" >&2; exit 3",
       "exited 3 and said \\u{1b}[31mred\\u{7}\\nsecond line\n", "\x1b"},
      {"a secret in the shell line", "echo " + token + " >/dev/null; exit 4",
       "the shell probe \"echo [redacted] >/dev/null; exit 4\" exited 4\n", token},
  };
  for (const auto& c : cases) {
    declare_site(world, c.line, "5");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"release", "latest", "tool", "--target", "site"}, {"release", "discover", "tool"}}) {
      CmdResult r = korvel(args);
      EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.err;
      EXPECT_TRUE(contains(r.out, c.shown)) << c.what << ": " << args[1] << "\n" << r.out;
      EXPECT_FALSE(contains(r.out, c.hidden)) << c.what << ": " << args[1] << "\n" << r.out;
      EXPECT_FALSE(contains(r.out, "\x07")) << c.what << ": " << args[1] << "\n" << r.out;
    }
    EXPECT_FALSE(contains(test_support::read_file(*stream::stream_path(ReleaseWorld::release_stream())), token));
  }
}

}  // namespace
}  // namespace korvel
