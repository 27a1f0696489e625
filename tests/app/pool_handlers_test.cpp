// `pool status`, `pool prune` and `pool maintain` through the built program.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <regex>
#include <thread>

#include "locks/locks.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "pool/acquire.hpp"
#include "support/pool_world.hpp"
#include "workspace/run_roots.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using pool::testing::PoolWorld;
using test_support::read_file;
using test_support::write_file;

class PoolHandlers : public PoolWorld {
 protected:
  void host_rule(const std::string& script, const std::string& timeout = "20s") {
    write_file(home / "workspaces.yml", "version: 1\ndefault:\n  pool: 9\n  maintain:\n    command: [sh, -c, '" +
                                            script + "']\n    timeout: " + timeout + "\n");
  }
  void set_record(std::uint32_t n, const std::function<void(pool::SlotRecord&)>& change) {
    pool::SlotRecord r = record_of(n);
    change(r);
    ASSERT_TRUE(pool::write_slot_record(slot_dir(n), r).ok());
  }
  std::string workspaces_file() const { return (home / "workspaces.yml").string(); }
  std::string q(const fs::path& p) const { return "\"" + p.string() + "\""; }
};

TEST_F(PoolHandlers, StatusOfAnEmptyPool) {
  auto prose = korvel({"pool", "status", "work"});
  EXPECT_EQ(prose.exit_code, 0) << prose.err;
  EXPECT_EQ(prose.out,
            "maintenance: none declared\nidentity: github.com/acme/web\n"
            "pool: 0 (slots: 0 created, 0 idle, 0 in use, 0 maintaining)\noverflow: unlimited (0 in use)\n"
            "admits: unlimited\n");
  auto json = korvel({"pool", "status", "work", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "{\"maintenance\":{\"source\":\"undeclared\",\"from\":" + q(checkout) +
                          ",\"command\":null,\"timeout\":null,\"reason\":null},\"capacity\":{\"identity\":"
                          "\"github.com/acme/web\",\"pool\":0,\"slots\":0,\"idle\":0,\"in_use\":0,\"maintaining\":0,"
                          "\"overflow\":\"unlimited\",\"overflow_in_use\":0,\"admits\":\"unlimited\",\"admitted\":true},"
                          "\"slots\":[]}\n");
}

TEST_F(PoolHandlers, StatusNamesEachFormOfMaintenance) {
  const fs::path toml = checkout / "korvel.toml";
  struct Case {
    std::string workspaces, korvel_toml, prose, json;
  };
  const Case cases[] = {
      {"", "schema_version = 1\n[pool.maintain]\ncommand = [\"make\", \"warm\"]\n",
       "maintenance: [\"make\",\"warm\"] (timeout 30m) — declared in " + toml.string(),
       "{\"source\":\"declared\",\"from\":" + q(toml) +
           ",\"command\":[\"make\",\"warm\"],\"timeout\":\"30m\",\"reason\":null}"},
      {"version: 1\ndefault:\n  maintain:\n    command: [sh, -c, true]\n    timeout: 2h\n", "",
       "maintenance: [\"sh\",\"-c\",\"true\"] (timeout 2h) — default: of " + workspaces_file(),
       "{\"source\":\"host-rule\",\"from\":\"default: of " + workspaces_file() +
           "\",\"command\":[\"sh\",\"-c\",\"true\"],\"timeout\":\"2h\",\"reason\":null}"},
      {"", "", "maintenance: none declared",
       "{\"source\":\"undeclared\",\"from\":" + q(checkout) + ",\"command\":null,\"timeout\":null,\"reason\":null}"},
      {"", "schema_version = 0\n",
       "maintenance: unreadable — invalid input: " + toml.string() + ", line 1: schema_version must be at least 1",
       "{\"source\":\"unreadable\",\"from\":null,\"command\":null,\"timeout\":null,\"reason\":\"invalid input: " +
           toml.string() + ", line 1: schema_version must be at least 1\"}"},
  };
  for (const auto& c : cases) {
    fs::remove(home / "workspaces.yml");
    fs::remove(toml);
    if (!c.workspaces.empty()) write_file(home / "workspaces.yml", c.workspaces);
    if (!c.korvel_toml.empty()) write_file(toml, c.korvel_toml);
    auto prose = korvel({"pool", "status", "work"});
    EXPECT_EQ(prose.exit_code, 0) << prose.err;
    EXPECT_EQ(prose.out.substr(0, prose.out.find('\n')), c.prose);
    auto json = korvel({"pool", "status", "work", "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out.rfind("{\"maintenance\":" + c.json + ",\"capacity\":", 0), 0u) << json.out;
  }
}

TEST_F(PoolHandlers, StatusOfEachSlot) {
  write_file(home / "workspaces.yml", "version: 1\ndefault: {pool: 2, overflow: 1}\n");
  make_slot(1);
  make_slot(2);
  open_session("s-fffffffffff2", slot_dir(2), 2);
  make_slot(3);
  set_record(3, [](pool::SlotRecord& r) {
    r.last_maintained = "2026-01-02T03:04:05.006Z";
    r.last_outcome = pool::MaintenanceOutcome::failed(3);
  });
  make_slot(4);
  set_record(4, [](pool::SlotRecord& r) { r.last_outcome = pool::MaintenanceOutcome::failed(std::nullopt); });
  make_slot(5);
  set_record(5, [](pool::SlotRecord& r) { r.last_outcome = pool::MaintenanceOutcome::timed_out(); });
  const std::uint32_t me = platform::current_pid();
  set_record(5, [&](pool::SlotRecord& r) {
    r.maintaining = pool::Claim{me, *platform::process_start_time(me), "2026-02-03T04:05:06.007Z"};
  });
  fs::create_directories(slot_dir(6));

  auto prose = korvel({"pool", "status", "work"});
  ASSERT_EQ(prose.exit_code, 0) << prose.err;
  const std::string path_of = "  path: ", bound = "  execution checkout: " + checkout.string() + "\n";
  const std::string expected =
      "maintenance: none declared\nidentity: github.com/acme/web\n"
      "pool: 2 (slots: 6 created, 3 idle, 1 in use, 1 maintaining)\noverflow: 1 (0 in use)\n"
      "admits: 1\n"
      "slot 1: idle\n" + path_of + slot_dir(1).string() + "\n" + bound +
      "  last maintained: never\n  last outcome: none\n"
      "slot 2: in use by s-fffffffffff2\n" + path_of + slot_dir(2).string() + "\n" + bound +
      "  last maintained: never\n  last outcome: none\n"
      "slot 3: idle\n" + path_of + slot_dir(3).string() + "\n" + bound +
      "  last maintained: 2026-01-02T03:04:05.006Z\n  last outcome: failed (exit 3)\n"
      "slot 4: idle\n" + path_of + slot_dir(4).string() + "\n" + bound +
      "  last maintained: never\n  last outcome: failed (ended by a signal)\n"
      "slot 5: maintaining (pid " + std::to_string(me) + ", since 2026-02-03T04:05:06.007Z)\n" + path_of +
      slot_dir(5).string() + "\n" + bound + "  last maintained: never\n  last outcome: timed out\n"
      "slot 6: broken: its record at " + (slot_dir(6) / "slot.json").string() +
      " cannot be read: No such file or directory (os error 2)\n" + path_of + slot_dir(6).string() +
      "\n  execution checkout: \n  last maintained: never\n  last outcome: none\n";
  EXPECT_EQ(prose.out, expected);

  auto json = korvel({"pool", "status", "work", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto slot_json = [&](int n, const std::string& state, const std::string& checkout_text, const std::string& last,
                       const std::string& outcome) {
    return "{\"number\":" + std::to_string(n) + ",\"path\":" + q(slot_dir(n)) + ",\"execution_checkout\":\"" +
           checkout_text + "\",\"state\":" + state + ",\"last_maintained\":" + last + ",\"last_outcome\":" + outcome +
           "}";
  };
  const std::string c = checkout.string();
  EXPECT_EQ(json.out,
            "{\"maintenance\":{\"source\":\"undeclared\",\"from\":" + q(checkout) +
                ",\"command\":null,\"timeout\":null,\"reason\":null},\"capacity\":{\"identity\":\"github.com/acme/"
                "web\",\"pool\":2,\"slots\":6,\"idle\":3,\"in_use\":1,\"maintaining\":1,\"overflow\":1,"
                "\"overflow_in_use\":0,\"admits\":1,\"admitted\":true},\"slots\":[" +
                slot_json(1, "{\"state\":\"idle\"}", c, "null", "null") + "," +
                slot_json(2, "{\"state\":\"in-use\",\"session\":\"s-fffffffffff2\"}", c, "null", "null") + "," +
                slot_json(3, "{\"state\":\"idle\"}", c, "\"2026-01-02T03:04:05.006Z\"", "{\"failed\":{\"exit\":3}}") +
                "," + slot_json(4, "{\"state\":\"idle\"}", c, "null", "{\"failed\":{\"exit\":null}}") + "," +
                slot_json(5,
                          "{\"state\":\"maintaining\",\"pid\":" + std::to_string(me) +
                              ",\"since\":\"2026-02-03T04:05:06.007Z\"}",
                          c, "null", "\"timed-out\"") +
                "," +
                slot_json(6,
                          "{\"state\":\"broken\",\"reason\":\"its record at " + (slot_dir(6) / "slot.json").string() +
                              " cannot be read: No such file or directory (os error 2)\"}",
                          "", "null", "null") +
                "]}\n");
}

TEST_F(PoolHandlers, AHomeWhosePathIsNotTextIsRefusedBeforeAnyAnswer) {
  const fs::path other_home = home / "h\xff";
  fs::create_directories(other_home);
  fs::copy_file(home / "registry.json", other_home / "registry.json");
  fs::path family = other_home / "workspaces" / workspace::run_root_family_name(kIdentity);
  fs::create_directories(family / "pool" / "1");
  for (bool json : {true, false}) {
    std::vector<std::string> words{"pool", "status", "work"};
    if (json) words.push_back("--json");
    auto answer = korvel(words, {{"KORVEL_HOME", other_home.string()}});
    EXPECT_EQ(answer.exit_code, 2) << json;
    EXPECT_EQ(answer.out, "") << json;
    EXPECT_EQ(answer.err.rfind("korvel: invalid input: KORVEL_HOME is not valid UTF-8 (", 0), 0u) << answer.err;
  }
}

TEST_F(PoolHandlers, PruneAnswers) {
  auto none = korvel({"pool", "prune", "work"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "no slots\n");
  EXPECT_EQ(korvel({"pool", "prune", "work", "--json"}).out, "{\"removed\":[],\"kept\":[]}\n");

  make_slot(1);
  open_session("s-ggggggggggg1", slot_dir(1), 1);
  make_slot(2);
  make_slot(3);
  write_file(slot_dir(3) / "worktree" / "draft.txt", "unsaved\n");
  auto prose = korvel({"pool", "prune", "work"});
  EXPECT_EQ(prose.exit_code, 0) << prose.err;
  EXPECT_EQ(prose.out, "removed slot 2\nkept slot 1: session s-ggggggggggg1 is working in it\nkept slot 3: its worktree at " +
                           (slot_dir(3) / "worktree").string() + " holds uncommitted changes\n");
  make_slot(2);
  auto json = korvel({"pool", "prune", "work", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "{\"removed\":[2],\"kept\":[[1,\"session s-ggggggggggg1 is working in it\"],[3,\"its worktree at " +
                          (slot_dir(3) / "worktree").string() + " holds uncommitted changes\"]]}\n");
}

TEST_F(PoolHandlers, MaintainReportsAndExitBytes) {
  auto nothing = korvel({"pool", "maintain"});
  EXPECT_EQ(nothing.exit_code, 0) << nothing.err;
  EXPECT_EQ(nothing.out,
            "korvel pool maintain: ran 0 command(s) — 0 succeeded, 0 failed, 0 timed out — over 1 identity(ies).\n"
            "github.com/acme/web — no maintain command\n");
  EXPECT_EQ(korvel({"pool", "maintain", "--json"}).out,
            "{\"identities\":[{\"identity\":\"github.com/acme/web\",\"outcome\":\"no-maintain-command\"}]}\n");

  host_rule("echo warmed; test $(basename $(dirname $PWD)) != 2 || exit 3");
  EXPECT_EQ(korvel({"pool", "maintain", "work"}).out,
            "korvel pool maintain: ran 0 command(s) — 0 succeeded, 0 failed, 0 timed out — over 1 identity(ies).\n"
            "github.com/acme/web — no slots\n");
  make_slot(1);
  make_slot(2);
  make_slot(3);
  open_session("s-hhhhhhhhhhh3", slot_dir(3), 3);
  auto prose = korvel({"pool", "maintain", "--older-than", "7d"});
  EXPECT_EQ(prose.exit_code, 1) << prose.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      prose.out, m,
      std::regex("korvel pool maintain: ran 2 command\\(s\\) — 1 succeeded, 1 failed, 0 timed out — over 1 "
                 "identity\\(ies\\), skipping slots maintained within 7d\\.\n"
                 "github\\.com/acme/web:\n"
                 "  slot 1 — ran: succeeded in \\d+ ms, log: korvel artifact cat (a-[0-9a-f]+), worktree \\d+\\.\\d kB → "
                 "\\d+\\.\\d kB\n"
                 "  slot 2 — ran: failed \\(exit 3\\) in \\d+ ms, log: korvel artifact cat a-[0-9a-f]+, worktree .*\n"
                 "  slot 3 — kept: session s-hhhhhhhhhhh3 is working in it\n")))
      << prose.out;
  auto log = korvel({"artifact", "cat", m[1].str()});
  EXPECT_EQ(log.out, "warmed\n");

  auto again = korvel({"pool", "maintain", "--older-than", "7d", "--json"});
  EXPECT_EQ(again.exit_code, 0) << again.err;  // nothing ran, so nothing failed
  const std::string last = record_of(1).last_maintained.value_or("?");
  EXPECT_EQ(again.out, "{\"identities\":[{\"identity\":\"github.com/acme/web\",\"outcome\":{\"slots\":["
                       "{\"number\":1,\"outcome\":{\"not-due\":{\"last_maintained\":\"" + last + "\"}}},"
                       "{\"number\":2,\"outcome\":{\"not-due\":{\"last_maintained\":\"" +
                           record_of(2).last_maintained.value_or("?") + "\"}}},"
                       "{\"number\":3,\"outcome\":{\"in-use\":{\"session\":\"s-hhhhhhhhhhh3\"}}}]}}]}\n");

  auto json = korvel({"pool", "maintain", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      json.out, std::regex("\\{\"identities\":\\[\\{\"identity\":\"github.com/acme/web\",\"outcome\":\\{\"slots\":\\["
                           "\\{\"number\":1,\"outcome\":\\{\"ran\":\\{\"outcome\":\"succeeded\",\"duration_ms\":\\d+,"
                           "\"log\":\"a-[0-9a-f]+\",\"disk\":\\{\"before_bytes\":\\d+,\"after_bytes\":\\d+\\}\\}\\}\\},"
                           "\\{\"number\":2,\"outcome\":\\{\"ran\":\\{\"outcome\":\\{\"failed\":\\{\"exit\":3\\}\\},"
                           "\"duration_ms\":\\d+,\"log\":\"a-[0-9a-f]+\",\"disk\":\\{[^}]*\\}\\}\\}\\},"
                           "\\{\"number\":3,\"outcome\":\\{\"in-use\":\\{\"session\":\"s-hhhhhhhhhhh3\"\\}\\}\\}"
                           "\\]\\}\\}\\]\\}\n")))
      << json.out;
}

TEST_F(PoolHandlers, MaintainEndsACommandAndWhatItLeftAtTheLimit) {
  host_rule("sleep 30 & echo $!; sleep 30", "1s");
  make_slot(1);
  auto started = std::chrono::steady_clock::now();
  auto r = korvel({"pool", "maintain", "work"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("  slot 1 — ran: timed out in (\\d+) ms, log: korvel artifact cat "
                                                     "(a-[0-9a-f]+)")))
      << r.out;
  EXPECT_GE(std::stoul(m[1].str()), 1000u);
  auto log = korvel({"artifact", "cat", m[2].str()}).out;
  const std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul(log));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (platform::process_start_time(grandchild) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(platform::process_start_time(grandchild)) << "pid " << grandchild << " outlived the limit";
  EXPECT_EQ(record_of(1).last_outcome, pool::MaintenanceOutcome::timed_out());
  EXPECT_FALSE(record_of(1).maintaining);
}

TEST_F(PoolHandlers, AnInterruptedMaintainEndsWhatItStarted) {
  // Ctrl-\ ends korvel as Ctrl-C does; no core file is wanted from that.
  struct rlimit no_core {0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  for (int sig : {SIGTERM, SIGQUIT}) {
  SCOPED_TRACE(sig);
  fs::remove(home / "grandchild.pid");
  host_rule("sleep 60 & echo $! > " + (home / "grandchild.pid").string() + "; sleep 60", "10m");
  const fs::path pid_file = home / "grandchild.pid";
  if (!fs::exists(slot_dir(1))) make_slot(1);
  std::vector<std::string> argv{KORVEL_BINARY, "pool", "maintain", "work"};
  platform::ProcessSpec spec;
  spec.argv = argv;
  auto korvel_run = platform::spawn(spec);
  ASSERT_TRUE(korvel_run.ok());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  while (std::chrono::steady_clock::now() < until) {
    text = fs::exists(pid_file) ? read_file(pid_file) : "";
    if (!text.empty() && text.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(text.empty()) << "the maintenance command never started";
  const std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul(text));
  ::kill(korvel_run->pid(), sig);
  auto ended = korvel_run->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(ended) << "korvel did not end on SIGTERM";
  EXPECT_EQ(*ended, platform::ChildExit::signaled(sig));
  until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (platform::process_start_time(grandchild) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(platform::process_start_time(grandchild)) << "pid " << grandchild << " outlived korvel";
  // The claim it left names a process that is gone: the next run takes the slot over.
  host_rule("true");
  auto next = korvel({"pool", "maintain", "work"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_NE(next.out.find("  slot 1 — ran: succeeded in "), std::string::npos) << next.out;
  }
}

TEST_F(PoolHandlers, AnotherMaintainHoldingThePool) {
  host_rule("true");
  make_slot(1);
  auto held = locks::try_lock("maintain:" + pool_dir.string(), false);
  ASSERT_TRUE(held.ok() && *held);
  auto r = korvel({"pool", "maintain", "work"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "korvel pool maintain: ran 0 command(s) — 0 succeeded, 0 failed, 0 timed out — over 1 identity(ies).\n"
                   "github.com/acme/web — claimed: another pool maintain (pid " +
                       std::to_string(platform::current_pid()) + ") is maintaining it right now\n");
  EXPECT_EQ(korvel({"pool", "maintain", "work", "--json"}).out,
            "{\"identities\":[{\"identity\":\"github.com/acme/web\",\"outcome\":{\"claimed\":{\"by_pid\":" +
                std::to_string(platform::current_pid()) + "}}}]}\n");
}

TEST_F(PoolHandlers, Refusals) {
  for (std::vector<std::string> args : {std::vector<std::string>{"pool", "status", "nowhere"},
                                        {"pool", "prune", "nowhere"},
                                        {"pool", "maintain", "nowhere"}}) {
    auto r = korvel(args);
    EXPECT_EQ(r.exit_code, 2) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err.rfind("korvel: invalid input: nowhere is not a registered repository; register it with `korvel "
                          "register PATH`. Known checkouts: ",
                          0),
              0u)
        << r.err;
  }
  make_slot(1);
  auto held = locks::acquire(pool::pool_lock_name(pool_dir));
  ASSERT_TRUE(held.ok());
  auto r = korvel({"pool", "prune", "work"}, {{"KORVEL_LOCK_TIMEOUT_SECONDS", "0.3"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("pid=" + std::to_string(platform::current_pid())), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(slot_dir(1)));
}

}  // namespace
}  // namespace korvel::app
