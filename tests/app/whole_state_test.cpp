// State that stays whole under hostile files, arguments and environments, through the built
// program: a lock somebody holds on a stream, a stream of hundreds of megabytes, a FIFO named for
// the diagnostics, a long pipe on standard input, a relative home, links planted in the home, an
// alias taken over, uncommitted work adopted, a token in an origin, control characters in names.
// Each row lays out its own situation, runs the program and holds it to its answer; nothing a row
// runs may take more than ten seconds of processor time, nor wait, where nothing is asked to wait:
// a wait that never ends runs into a wall-clock bound set well above what a loaded machine
// stretches a publication to.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ids/ids.hpp"
#include "support/command_world.hpp"
#include "support/release_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::read_file;
using test_support::write_file;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A whole-file lock held by this process on a file, as another korvel would hold it.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file) {
    fs::create_directories(file.parent_path());
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd_, 0) << file;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << file;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The text of one error line as printed: no escape character and no line break but the last.
void one_clean_line(const CmdResult& r, const std::string& what) {
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << what << ": " << r.err;
  ASSERT_FALSE(r.err.empty()) << what;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": " << r.err;
}

class WholeState : public test_support::CommandWorld {
 protected:
  void SetUp() override {
    build_world({.private_repository = true, .hosted_origin = true});
    quick_checks();
  }

  // Runs the program within ten seconds of processor time (and `memory` bytes of address space),
  // in `cwd`. A row that may wait is held to thirty seconds of wall-clock time as well: a loaded
  // machine stretches that, but not a wait that never ends.
  enum class Bound { Wall, Processor };
  CmdResult timed(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra = {},
                  const fs::path& cwd = {}, const std::string& input = {},
                  std::uint64_t memory = std::uint64_t{3} << 30, Bound bound = Bound::Wall) const {
    args.insert(args.begin(), KORVEL_BINARY);
    auto all = env;
    for (auto& [k, v] : extra) all[k] = v;
    test_support::RunLimits limits;
    limits.time = std::chrono::seconds(60);
    limits.memory_bytes = memory;
    const auto start = std::chrono::steady_clock::now();
    const auto cpu_before = test_support::children_cpu();
    CmdResult r = test_support::run_bounded(args, limits, cwd, all, input);
    const auto wall = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.timed_out) << args[1];
    EXPECT_LT(test_support::children_cpu() - cpu_before, std::chrono::seconds(10)) << args[1];
    if (bound == Bound::Wall) {
      EXPECT_LT(wall, std::chrono::seconds(30)) << args[1];
    }
    return r;
  }

  // A stored session of this process with its clone and worktree.
  workspace::Record session(const std::string& token) {
    workspace::Record r = session_clone(token, "korvel/" + token, "main");
    r.owner_started = workspace::process_start_time(r.owner_pid);
    EXPECT_TRUE(workspace::store_session_record(r).ok());
    return r;
  }

  fs::path stream_file(const std::string& token) const { return home.path() / "streams" / (token + ".ndjson"); }

  // A checkout at `dir` of an origin address; registered by the test through the program.
  fs::path checkout(const fs::path& dir, const std::string& origin) const {
    fs::create_directories(dir.parent_path());
    git(this->dir.path(), {"clone", "-q", bare.string(), dir.string()});
    git(dir, {"remote", "set-url", "origin", origin});
    return fs::canonical(dir);
  }
};

TEST_F(WholeState, EveryRowEndsInTimeAndKeepsItsState) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  const std::string hostile = "bad\x1b[31m\nname";
  struct Row {
    std::string name;
    std::function<void()> body;
  };
  const std::vector<Row> rows = {
      {"a stream whose lock another process holds costs the event, not the command",
       [&] {
         workspace::Record r = session("s-0000000057a1");
         HeldLock held(stream_file(r.token));
         CmdResult closed = timed({"session", "close", r.token}, {{"KORVEL_LOCK_TIMEOUT_SECONDS", "1"}});
         EXPECT_EQ(closed.exit_code, 0) << closed.err;
         EXPECT_TRUE(contains(closed.err, "timed out after 1s waiting for its lock")) << closed.err;
         auto stored = workspace::read_session_record(r.token);
         ASSERT_TRUE(stored.ok());
         EXPECT_EQ(stored->state, workspace::SessionState::Closed);
       }},
      {"an append to a stream of hundreds of megabytes with a torn tail of as many reads only its tail",
       [&] {
         workspace::Record r = session("s-0000000057a2");
         const fs::path file = stream_file(r.token);
         fs::create_directories(file.parent_path());
         // Sparse: three hundred megabytes of one torn line cost no disk.
         write_file(file, "");
         fs::resize_file(file, std::uint64_t{300} << 20);
         CmdResult closed = timed({"session", "close", r.token}, {}, {}, {}, std::uint64_t{256} << 20);
         EXPECT_EQ(closed.exit_code, 0) << closed.err;
         EXPECT_TRUE(contains(closed.err, "healed a torn record of 314572800 bytes at byte 0")) << closed.err;
         EXPECT_TRUE(contains(read_file(file), "\"seq\":1,")) << read_file(file).substr(0, 300);
       }},
      {"a session close beside a stream of hundreds of megabytes of records folds it a piece at a time",
       [&] {
         workspace::Record r = session("s-0000000057a3");
         const std::string other = "s-0000000057a4";
         const fs::path file = stream_file(other);
         fs::create_directories(file.parent_path());
         {
           std::ofstream out(file, std::ios::binary);
           const std::string output(4000, 'o');
           for (int seq = 1; seq <= 75000; ++seq)
             out << R"({"v":1,"ts":"2026-12-17T00:00:00.000Z","stream":")" << other << R"(","seq":)" << seq
                 << R"(,"source":"vcs","kind":"push","phase":"integrate","labels":{"session":")" << other
                 << R"(","significance":"progress"},"payload":{"branch":"b","remote":"origin","accepted":true,)"
                 << R"("output":")" << output << R"("},"artifacts":[]})" << '\n';
         }
         ASSERT_GT(fs::file_size(file), std::uint64_t{300} << 20);
         CmdResult closed = timed({"session", "close", r.token}, {}, {}, {}, std::uint64_t{256} << 20);
         EXPECT_EQ(closed.exit_code, 0) << closed.err;
         auto stored = workspace::read_session_record(r.token);
         ASSERT_TRUE(stored.ok());
         EXPECT_EQ(stored->state, workspace::SessionState::Closed);
         fs::remove(file);
       }},
      {"the diagnostics named as a FIFO nobody reads or as a directory are not written, and publishing goes on",
       [&] {
         write_file(home.path() / "rules.yml",
                    "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
         const fs::path fifo = dir.path() / "diagnostics.fifo";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
         const fs::path file = dir.path() / "diagnostics.ndjson";
         const std::vector<std::pair<fs::path, std::string>> targets = {
             {fifo, "it is a FIFO, not a regular file"},
             {dir.path(), "it is a directory, not a regular file"},
             {file, ""}};
         int n = 0;
         for (const auto& [target, why] : targets) {
           workspace::Record r = session("s-0000000057c" + std::to_string(++n));
           write_file(r.worktree / ("d" + std::to_string(n) + ".txt"), "d\n");
           git(r.worktree, {"add", "-A"});
           git(r.worktree, {"commit", "-q", "-m", "feat: d" + std::to_string(n)});
           CmdResult published = timed({"publish", r.token}, {{"KORVEL_BOUNDARY_DIAGNOSTICS", target.string()}});
           EXPECT_EQ(published.exit_code, 0) << target << published.err;
           const std::string warning = "korvel: warning: the boundary diagnostics could not be written to ";
           if (why.empty()) EXPECT_FALSE(contains(published.err, warning)) << published.err;
           else EXPECT_TRUE(contains(published.err, warning + target.string() + ": " + why)) << published.err;
         }
         EXPECT_TRUE(contains(read_file(file), "\"check\":")) << read_file(file);
         fs::remove(home.path() / "rules.yml");
       }},
      {"standard input from a pipe is read in time linear in its length, up to its limit",
       [&] {
         const std::string input((std::size_t{256} << 20) + 1, ' ');
         CmdResult r = timed({"boundary", "check", "--destination", "public", "--input", "-"}, {}, {}, input,
                             std::uint64_t{3} << 30, Bound::Processor);
         EXPECT_EQ(r.exit_code, 2);
         EXPECT_TRUE(contains(r.err, "cannot read standard input: it is larger than 256 MiB")) << r.err;
       }},
      {"a relative home is taken as the absolute directory it names",
       [&] {
         const std::map<std::string, std::optional<std::string>> relative = {
             {"KORVEL_HOME", home.path().filename().string()}};
         CmdResult opened = timed({"session", "open", alias}, relative, home.path().parent_path());
         ASSERT_EQ(opened.exit_code, 0) << opened.err;
         std::smatch m;
         ASSERT_TRUE(std::regex_search(opened.out, m, std::regex("\"token\":\"(s-[0-9a-f]+)\""))) << opened.out;
         const std::string token = m[1].str();
         EXPECT_TRUE(contains(opened.out, "\"worktree\":\"" + home.path().string())) << opened.out;
         const std::string record = read_file(home.path() / "sessions" / (token + ".json"));
         EXPECT_TRUE(contains(record, "\"worktree\": \"" + home.path().string())) << record;
         CmdResult closed = timed({"session", "close", token});
         EXPECT_EQ(closed.exit_code, 0) << closed.err;
       }},
      {"a registry.json link that leads nowhere is refused, not replaced",
       [&] {
         const fs::path registry = home.path() / "registry.json";
         const std::string kept = read_file(registry);
         fs::rename(registry, home.path() / "registry.kept");
         fs::create_symlink(home.path() / "gone" / "registry.json", registry);
         CmdResult r = timed({"register", work.string()});
         EXPECT_EQ(r.exit_code, 2);
         EXPECT_TRUE(contains(r.err, registry.string())) << r.err;
         EXPECT_TRUE(contains(r.err, "it is a symbolic link to " + (home.path() / "gone" / "registry.json").string() +
                                         ", which does not exist"))
             << r.err;
         EXPECT_TRUE(fs::is_symlink(registry));
         EXPECT_FALSE(fs::exists(home.path() / "gone"));
         fs::remove(registry);
         fs::rename(home.path() / "registry.kept", registry);
         EXPECT_EQ(read_file(registry), kept);
       }},
      {"links planted in the home are not written or read through",
       [&] {
         const fs::path lock = home.path() / "locks" / (ids::sha256_hex("registry") + ".lock");
         fs::create_directories(lock.parent_path());
         write_file(outside / "lock", "outside\n");
         fs::remove(lock);
         fs::create_symlink(outside / "lock", lock);
         CmdResult registered = timed({"register", work.string()});
         EXPECT_EQ(registered.exit_code, 2);
         EXPECT_TRUE(contains(registered.err, lock.string() + ": it is a symbolic link")) << registered.err;
         EXPECT_EQ(read_file(outside / "lock"), "outside\n");
         fs::remove(lock);

         workspace::Record r = session("s-0000000057a4");
         write_file(outside / "stream", "outside\n");
         fs::create_directories(stream_file(r.token).parent_path());
         fs::create_symlink(outside / "stream", stream_file(r.token));
         CmdResult closed = timed({"session", "close", r.token});
         EXPECT_EQ(closed.exit_code, 0) << closed.err;
         EXPECT_TRUE(contains(closed.err, stream_file(r.token).string() + ": it is a symbolic link")) << closed.err;
         EXPECT_EQ(read_file(outside / "stream"), "outside\n");

         write_file(outside / "artifact", "outside words\n");
         fs::create_directories(home.path() / "artifacts");
         fs::create_symlink(outside / "artifact", home.path() / "artifacts" / "a-0000000057a5");
         CmdResult shown = timed({"artifact", "cat", "a-0000000057a5"});
         EXPECT_EQ(shown.exit_code, 2);
         EXPECT_FALSE(contains(shown.out, "outside words"));
         EXPECT_TRUE(contains(shown.err, "it is a symbolic link")) << shown.err;
       }},
      {"an alias taken over by a checkout of the same name says what it cost",
       [&] {
         const fs::path first = checkout(dir.path() / "a" / "proj", "https://github.com/o/first.git");
         const fs::path second = checkout(dir.path() / "b" / "proj", "https://github.com/o/second.git");
         CmdResult one = timed({"register", first.string()});
         ASSERT_EQ(one.exit_code, 0) << one.err;
         EXPECT_FALSE(contains(one.err, "now names"));
         CmdResult two = timed({"register", second.string()});
         ASSERT_EQ(two.exit_code, 0) << two.err;
         EXPECT_TRUE(contains(two.err, "korvel: warning: the alias \"proj\" now names " + second.string() +
                                           ", no longer " + first.string() +
                                           "; the identity github.com/o/first has no registered checkout left"))
             << two.err;
         // Taking the alias back would leave github.com/o/second with none: both are kept under names of their own.
         EXPECT_TRUE(contains(two.err, "to keep both, move " + first.string() +
                                           " to a directory of another name and register it there (`korvel register "
                                           "PATH`)"))
             << two.err;
       }},
      {"an alias taken over from a registration that named its origin gives that origin back",
       [&] {
         const fs::path first = checkout(dir.path() / "c" / "named", "https://github.com/o/own.git");
         const fs::path second = checkout(dir.path() / "d" / "named", "https://github.com/o/other.git");
         CmdResult one = timed({"register", first.string(), "--origin", "https://github.com/o/given.git"});
         ASSERT_EQ(one.exit_code, 0) << one.err;
         CmdResult two = timed({"register", second.string()});
         ASSERT_EQ(two.exit_code, 0) << two.err;
         const std::string back = "korvel register PATH --origin https://github.com/o/given.git";
         ASSERT_TRUE(contains(two.err, "register it there (`" + back + "`)")) << two.err;
         const fs::path moved = dir.path() / "c" / "named-given";
         fs::rename(first, moved);
         CmdResult again = run_as_printed("korvel register " + moved.string() + " --origin https://github.com/o/given.git");
         EXPECT_EQ(again.exit_code, 0) << again.err;
         EXPECT_TRUE(contains(again.out, "github.com/o/given")) << again.out;
       }},
      {"a folder inside a checkout registers the checkout and says so",
       [&] {
         const fs::path top = checkout(dir.path() / "e" / "whole", "https://github.com/o/whole.git");
         fs::create_directories(top / "src" / "deep");
         CmdResult r = timed({"register", "."}, {}, top / "src" / "deep");
         ASSERT_EQ(r.exit_code, 0) << r.err;
         EXPECT_TRUE(contains(r.err, "korvel: " + (top / "src" / "deep").string() + " lies inside the checkout " +
                                         top.string() + ", so that checkout is registered"))
             << r.err;
         EXPECT_TRUE(contains(read_file(home.path() / "registry.json"), "\"" + top.string() + "\""))
             << read_file(home.path() / "registry.json");
         EXPECT_FALSE(contains(read_file(home.path() / "registry.json"), "deep"));
       }},
      {"a checkout without an origin is refused in korvel's words, naming --origin",
       [&] {
         const fs::path bare_dir = dir.path() / "f" / "lonely";
         fs::create_directories(bare_dir);
         git(bare_dir, {"init", "-q"});
         CmdResult r = timed({"register", bare_dir.string()});
         EXPECT_EQ(r.exit_code, 2) << r.err;
         EXPECT_FALSE(contains(r.err, "fatal:")) << r.err;
         EXPECT_TRUE(contains(r.err, "it has no remote named origin")) << r.err;
         EXPECT_TRUE(contains(r.err, "`--origin URL`")) << r.err;
       }},
      {"adopting a session commits its uncommitted files and names them",
       [&] {
         workspace::Record r = session("s-0000000057a6");
         write_file(r.worktree / "left.txt", "left behind\n");
         write_file(r.worktree / "README", "changed\n");
         r.owner_pid = 999999;  // its owner is gone
         r.owner_started = 1;
         ASSERT_TRUE(workspace::store_session_record(r).ok());
         CmdResult adopted = timed({"session", "adopt", r.token});
         ASSERT_EQ(adopted.exit_code, 0) << adopted.err;
         EXPECT_TRUE(contains(adopted.err, "korvel: committed the worktree's uncommitted work as ")) << adopted.err;
         EXPECT_TRUE(contains(adopted.err, ", marked an incomplete step: README, left.txt\n")) << adopted.err;
       }},
      {"closing a session commits its uncommitted files and names them",
       [&] {
         workspace::Record r = session("s-0000000057a7");
         write_file(r.worktree / "left.txt", "left behind\n");
         write_file(r.worktree / "README", "changed\n");
         CmdResult closed = timed({"session", "close", r.token});
         ASSERT_EQ(closed.exit_code, 0) << closed.err;
         EXPECT_TRUE(contains(closed.err, "korvel: committed the worktree's uncommitted work as ")) << closed.err;
         EXPECT_TRUE(contains(closed.err, ": README, left.txt\n")) << closed.err;
       }},
      {"a token in an origin is neither stored nor shown",
       [&] {
         const fs::path tokened = checkout(dir.path() / "c" / "tokened", "https://user:s3cr3tT0ken@github.com/o/tok.git");
         CmdResult registered = timed({"register", tokened.string()});
         ASSERT_EQ(registered.exit_code, 0) << registered.err;
         EXPECT_FALSE(contains(read_file(home.path() / "registry.json"), "s3cr3tT0ken"));
         EXPECT_TRUE(contains(read_file(home.path() / "registry.json"), "https://github.com/o/tok.git"));
         CmdResult resolved = timed({"resolve", "tokened"});
         ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
         EXPECT_FALSE(contains(resolved.out + resolved.err, "s3cr3tT0ken")) << resolved.out;
         CmdResult given = timed({"register", tokened.string(), "--origin", "https://x-token:ghp_s3cr3t@github.com/o/tok2.git"});
         ASSERT_EQ(given.exit_code, 0) << given.err;
         EXPECT_FALSE(contains(read_file(home.path() / "registry.json"), "ghp_s3cr3t"));
       }},
      {"control characters from outside texts are escaped in messages",
       [&] {
         const std::vector<std::vector<std::string>> commands = {
             {"retire", hostile, "--repo", alias},
             {"reclaim", hostile, "--repo", alias},
             {"preserve", hostile, "--repo", alias},
             {"stack-base", alias, "--branch", hostile, "--root", "main", "--parent", "a", "--parent", "b"},
             {"import", "x", "--repo", work.string(), "--from", hostile},
             {"import", "x", "--repo", work.string(), "--from", "origin/" + hostile},
             {"register", dir.path().string() + "/" + hostile},
         };
         for (const auto& words : commands) {
           CmdResult r = timed(words);
           EXPECT_NE(r.exit_code, 0) << words[0];
           one_clean_line(r, words[0]);
           EXPECT_TRUE(contains(r.err, "bad\\u{1b}[31m\\nname")) << words[0] << ": " << r.err;
         }
         // The owner's text of a lock that is not let go.
         HeldLock held(home.path() / "locks" / (ids::sha256_hex("registry") + ".lock"));
         const std::string owner = "pid=1\x1b[2J\ragain";
         ASSERT_EQ(::pwrite(held.fd(), owner.data(), owner.size(), 0), static_cast<ssize_t>(owner.size()));
         CmdResult waited = timed({"register", work.string()}, {{"KORVEL_LOCK_TIMEOUT_SECONDS", "1"}});
         EXPECT_EQ(waited.exit_code, 2);
         one_clean_line(waited, "register");
         EXPECT_TRUE(contains(waited.err, "owner: pid=1\\u{1b}[2J\\ragain")) << waited.err;
       }},
      {"an export's target directory no checkout can hold is refused",
       [&] {
         const std::vector<std::pair<std::string, std::string>> names = {
             {"docs/line\nbreak", "its target directory holds a control character"},
             {"docs/\x1b[31mred", "its target directory holds a control character"},
             {"docs/" + std::string(100000, 'x'), "its target directory is longer than 4095 bytes"},
             {"docs/" + std::string(256, 'x') + "/in", "its target directory has a component longer than 255 bytes"},
         };
         for (const auto& [name, why] : names) {
           CmdResult r = timed({"export", "--from", "gizmo", "--branch", "main", "--directory", "src", "--to", alias,
                                "--target-directory", name, "--branch-name", "neutral"});
           EXPECT_EQ(r.exit_code, 2) << why;
           EXPECT_TRUE(contains(r.err, "korvel: invalid input: the export is refused: " + why + ". Nothing was written"))
               << r.err.substr(0, 300);
         }
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.body();
  }
}

// A lock another process keeps is a wait that may last: it is said on standard error when it
// starts, with what it waits for and for how long at most; standard output is as it would have been.
// An identity on no host lands only locally: registering it under a policy that opens change
// requests says how it can publish.
TEST_F(WholeState, ALocalIdentityIsToldHowItCanPublish) {
  write_file(dir.path() / "rules.yml", "version: 4\ndefault: {publication: change-open, approvals: none}\nrules: []\n");
  CmdResult applied = timed({"rules", "apply", "--base", (dir.path() / "rules.yml").string()});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  const fs::path local = checkout(dir.path() / "g" / "local", bare.string());
  CmdResult r = timed({"register", local.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "is not a hosted repository, so it publishes only with local-direct, and its "
                              "publication here is change-open, which it cannot publish with: give "))
      << r.err;
  EXPECT_TRUE(contains(r.err, "`publication: local-direct` in the rules file and install it with `korvel rules apply`"))
      << r.err;
}

TEST_F(WholeState, ALongLockWaitSaysSoOnStandardErrorOnly) {
  const std::map<std::string, std::optional<std::string>> limit = {{"KORVEL_LOCK_TIMEOUT_SECONDS", "6"}};
  {
    SCOPED_TRACE("a named lock");
    HeldLock held(home.path() / "locks" / (ids::sha256_hex("registry") + ".lock"));
    const std::string owner = "pid=4242";
    ASSERT_EQ(::ftruncate(held.fd(), 0), 0);
    ASSERT_EQ(::pwrite(held.fd(), owner.data(), owner.size(), 0), static_cast<ssize_t>(owner.size()));
    CmdResult waited = timed({"register", work.string()}, limit);
    EXPECT_EQ(waited.exit_code, 2);
    EXPECT_EQ(waited.out, "");
    EXPECT_EQ(waited.err.rfind("korvel: waiting for the lock registry (held by pid=4242): taken the moment its holder "
                               "lets go, for at most 6s\n",
                               0),
              0u)
        << waited.err;
    EXPECT_TRUE(contains(waited.err, "timed out after 6s waiting for registry; owner: pid=4242")) << waited.err;
  }
  {
    SCOPED_TRACE("an event stream's lock");
    workspace::Record quick = session("s-0000000057c1");
    workspace::Record slow = session("s-0000000057c2");
    CmdResult unheld = timed({"session", "close", quick.token}, limit);
    ASSERT_EQ(unheld.exit_code, 0) << unheld.err;
    HeldLock held(stream_file(slow.token));
    CmdResult waited = timed({"session", "close", slow.token}, limit);
    EXPECT_EQ(waited.exit_code, 0) << waited.err;
    std::string expected = unheld.out;
    for (std::string::size_type at; (at = expected.find(quick.token)) != std::string::npos;)
      expected.replace(at, quick.token.size(), slow.token);
    EXPECT_EQ(waited.out, expected);
    EXPECT_EQ(waited.err.rfind("korvel: waiting for the lock of the event stream " + slow.token +
                                   ", which another process holds: taken the moment its holder lets go, for at most "
                                   "6s\n",
                               0),
              0u)
        << waited.err;
  }
}

// A release record and its event: when the event cannot be appended, the answer says which of
// the two was written. A record's actor is shown with its controls escaped.
TEST(WholeReleaseState, AnAcknowledgementSaysWhatWasWritten) {
  test_support::ReleaseWorld world;
  world.declare(test_support::ReleaseWorld::human_target("docs", "publish the docs"));
  test_support::ReleaseWorld::store(world.record("s-0000000057b1", "feature"));
  git(world.repo.work, {"remote", "set-head", "origin", "main"});
  git(world.repo.work, {"fetch", "-q", "origin"});
  git(world.repo.work, {"checkout", "-q", "-b", "feature", "main"});
  world.repo.commit("a.txt", "a\n", "feat: a");
  git(world.repo.work, {"checkout", "-q", "main"});
  git(world.repo.work, {"merge", "-q", "--no-ff", "-m", "Merge feature", "feature"});
  git(world.repo.work, {"push", "-q", "origin", "main"});
  git(world.repo.work, {"fetch", "-q", "origin"});
  test_support::ReleaseWorld::land("s-0000000057b1", world.repo.head());

  auto korvel = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KORVEL_BINARY);
    auto all = test_support::hermetic_git_env();
    all["KORVEL_HOME"] = world.home.path().string();
    all["KORVEL_LOCK_TIMEOUT_SECONDS"] = "1";
    const auto start = std::chrono::steady_clock::now();
    CmdResult r = test_support::run_bounded(args, test_support::RunLimits{std::chrono::seconds(20)}, world.home.path(), all);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << args[1];
    EXPECT_FALSE(r.timed_out);
    return r;
  };
  const fs::path stream = *stream::stream_path(test_support::ReleaseWorld::release_stream());
  {
    HeldLock held(stream);
    CmdResult r = korvel({"release", "acknowledge", "s-0000000057b1", "--target", "docs", "--version", "1.0.0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "timed out after 1s waiting for its lock")) << r.err;
    EXPECT_TRUE(contains(r.err, "korvel: warning: the acknowledgement of \"docs\" as \"1.0.0\" is stored in " +
                                    world.record_file().string() + ", but the release stream does not record it"))
        << r.err;
    EXPECT_TRUE(contains(world.record_text(), "\"1.0.0\""));
  }
  const std::string record = world.record_text();
  const std::string evil = record.substr(0, record.find("\"actor\": \"") + 10) + "ev\\u001b[2Jil" +
                           record.substr(record.find('"', record.find("\"actor\": \"") + 10));
  world.write_record(evil);
  CmdResult latest = korvel({"release", "latest", "tool", "--target", "docs"});
  EXPECT_EQ(latest.exit_code, 2) << latest.out;
  one_clean_line(latest, "release latest");
  EXPECT_TRUE(contains(latest.err, "ev\\u{1b}[2Jil")) << latest.err;
}

}  // namespace
}  // namespace korvel::app
