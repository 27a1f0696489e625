/*
 * Checks how a slot's record is written to and read from slot.json, and how a slot's condition is
 * judged from that record, its directories and the open sessions. The first tests work on text and
 * values: they compare the writer's bytes with a fixed sample, then feed edited copies of it to
 * the reader. The inspection tests build a real clone and worktree under a temporary home, damage
 * one thing at a time and call inspect_slot again. Together they fix the precedence: a session's
 * hold comes before any damage or claim, and a dead claim is erased on disk.
 */
#include "pool/slot_record.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "pool/ordered_timestamp.hpp"
#include "pool/slot_record_json.hpp"
#include "pool_support.hpp"
#include "workspace/liveness.hpp"

namespace korvel::pool {
namespace {

namespace fs = std::filesystem;
using pool_test::Home;
using pool_test::kIdentity;
using test_support::read_file;
using test_support::RepoFixture;
using test_support::TempDir;
using test_support::write_file;

// The writer's exact output for a record without claim or history, final line feed included. The
// other tests derive their variants from it with `with`, so its spacing matters to their search
// strings. Its number, 3, is also the slot number the inspection fixture asks for.
const char* const kSound = R"({
  "version": 1,
  "number": 3,
  "identity": "example.com/acme/tool",
  "execution_checkout": "/src/tool",
  "created": "2026-01-02T03:04:05.678Z",
  "maintaining": null,
  "last_maintained": null,
  "last_outcome": null
}
)";

// Replaces the first occurrence only. If `from` is absent, the expectation fails and replace then
// throws std::out_of_range, so a case cannot quietly run on unedited text.
std::string with(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(SlotRecord, WritesAllEightKeysInOrderWithOneLineFeed) {
  // The version is left at its default, which the expected text shows to be 1.
  SlotRecord r;
  r.number = 3;
  r.identity = kIdentity;
  r.execution_checkout = "/src/tool";
  r.created = "2026-01-02T03:04:05.678Z";
  auto text = slot_record_text(r);
  ASSERT_TRUE(text.ok()) << text.error().display();
  EXPECT_EQ(*text, kSound);

  // Filling the three optional fields turns their nulls into values; the nested objects are
  // indented two more spaces per level.
  r.maintaining = Claim{42, 9000, "2026-01-02T03:04:06.000Z"};
  r.last_maintained = "2026-01-01T00:00:00.000Z";
  r.last_outcome = MaintenanceOutcome::failed(1);
  text = slot_record_text(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({
  "version": 1,
  "number": 3,
  "identity": "example.com/acme/tool",
  "execution_checkout": "/src/tool",
  "created": "2026-01-02T03:04:05.678Z",
  "maintaining": {
    "pid": 42,
    "started": 9000,
    "since": "2026-01-02T03:04:06.000Z"
  },
  "last_maintained": "2026-01-01T00:00:00.000Z",
  "last_outcome": {
    "failed": {
      "exit": 1
    }
  }
}
)");
  // Reading the text back must give an equal record, so no field is lost or altered on the way.
  auto back = parse_slot_record(*text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, r);
}

TEST(SlotRecord, OutcomesWriteCompactlyAndReadBack) {
  struct Case {
    MaintenanceOutcome outcome;
    const char* json;
  } cases[] = {
      {MaintenanceOutcome::succeeded(), R"("succeeded")"},
      {MaintenanceOutcome::timed_out(), R"("timed-out")"},
      {MaintenanceOutcome::failed(1), R"({"failed":{"exit":1}})"},
      {MaintenanceOutcome::failed(-9), R"({"failed":{"exit":-9}})"},
      {MaintenanceOutcome::failed(std::nullopt), R"({"failed":{"exit":null}})"},
  };
  // Each outcome is checked in both directions against the same literal. A failure without an exit
  // code is written as an explicit null, not by dropping the key.
  for (const auto& c : cases) {
    records::JsonWriter w;
    write_maintenance_outcome(c.outcome, w);
    EXPECT_EQ(std::move(w).take(), c.json);
    auto back = records::from_json_text<MaintenanceOutcome>(c.json);
    ASSERT_TRUE(back.ok()) << c.json << ": " << back.error().display();
    EXPECT_EQ(*back, c.outcome) << c.json;
  }
  // A missing exit key, with or without unknown keys beside it, reads the same as a null one.
  for (const char* no_exit : {R"({"failed":{}})", R"({"failed":{"other":true}})"}) {
    auto r = records::from_json_text<MaintenanceOutcome>(no_exit);
    ASSERT_TRUE(r.ok()) << no_exit;
    EXPECT_EQ(*r, MaintenanceOutcome::failed(std::nullopt));
  }
  // Refused are an unknown word, an exit code of 2^32, which is too large for 32 bits, a bare
  // number, and an object with two keys where one outcome is expected.
  for (const char* bad : {R"("broke")", R"({"failed":{"exit":4294967296}})", R"(7)", R"({"a":1,"b":2})"})
    EXPECT_FALSE(records::from_json_text<MaintenanceOutcome>(bad).ok()) << bad;
}

TEST(SlotRecord, ReaderAcceptsAndRefuses) {
  // Accepted: keys in another order, extra keys, absent optional keys, an impossible calendar.
  for (const std::string& good : {
           // This text leaves out all three optional keys as well as changing the order.
           std::string(R"({"number":3,"version":1,"created":"2026-01-02T03:04:05.678Z","identity":"i","execution_checkout":"/x","zzz":1})"),
           with(kSound, "2026-01-02", "2026-13-40"),
           with(kSound, "\"maintaining\": null", "\"maintaining\": {\"pid\": 1, \"started\": 2, \"since\": \"2026-01-02T03:04:05.678Z\", \"x\": 0}"),
       }) {
    auto r = parse_slot_record(good);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(r.ok()) << good << ": " << r.error().display();
  }
  // Each text breaks one rule: a required key is missing, a timestamp has the wrong shape, a
  // claim's start time is 0 or absent, a number is one past the 32-bit maximum, a key is repeated,
  // or the document is empty or has trailing text.
  struct Bad {
    std::string text;
    std::string needle;  // part of the reader's message
  } bads[] = {
      {with(kSound, "  \"created\": \"2026-01-02T03:04:05.678Z\",\n", ""), "created"},
      {with(kSound, "\"2026-01-02T03:04:05.678Z\"", "\"2026-01-02T03:04:05Z\""),
       "\"2026-01-02T03:04:05Z\" is not a timestamp this build can order by (RFC3339, millisecond, UTC) at line"},
      {with(kSound, "\"maintaining\": null", "\"maintaining\": {\"pid\": 1, \"started\": 0, \"since\": \"2026-01-02T03:04:05.678Z\"}"), "a start time above 0"},
      {with(kSound, "\"maintaining\": null", "\"maintaining\": {\"pid\": 1, \"since\": \"2026-01-02T03:04:05.678Z\"}"), "started"},
      {with(kSound, "\"last_maintained\": null", "\"last_maintained\": \"yesterday\""), "\"yesterday\" is not a timestamp"},
      {with(kSound, "\"number\": 3", "\"number\": 4294967296"), "4294967296"},
      {with(kSound, "\"number\": 3,", "\"number\": 3, \"number\": 3,"), "number"},
      {"", ""},
      {"  \n", ""},
      {std::string(kSound) + "x", ""},
  };
  for (const auto& b : bads) {
    auto r = parse_slot_record(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.error().display().find(b.needle), std::string::npos) << r.error().display();
    // An empty needle is found in any string, so the check above proves nothing for these cases.
    // What is required instead is that the error carries a position.
    if (b.needle.empty()) {
      EXPECT_TRUE(r.error().has_position()) << r.error().display();
    }
  }
}

TEST(SlotRecord, NewRecordIsFreshAndWriteIsAtomicWithTheSerializeFailure) {
  TempDir dir;
  SlotRecord fresh = new_slot_record(2, kIdentity, "/src/tool");
  EXPECT_EQ(fresh.version, 1u);
  EXPECT_EQ(fresh.number, 2u);
  EXPECT_TRUE(ordered_timestamp(fresh.created).ok()) << fresh.created;
  EXPECT_FALSE(fresh.maintaining || fresh.last_maintained || fresh.last_outcome);

  // Neither pool nor pool/2 exists yet, so the write has to create the directories itself.
  const fs::path slot = dir / "pool/2";
  ASSERT_TRUE(write_slot_record(slot, fresh).ok());
  const std::string before = read_file(slot / "slot.json");
  auto back = parse_slot_record(before);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, fresh);

  SlotRecord bad = fresh;
  // The byte 0xff never occurs in valid UTF-8, so the path cannot be written as JSON. The write
  // must fail with the old file still in place, byte for byte.
  bad.execution_checkout = std::string("/src/\xff");
  auto w = write_slot_record(slot, bad);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().fmt(),
            "invalid input: cannot serialize " + (slot / "slot.json").string() + ": path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(slot / "slot.json"), before);
  // The count of 1 is slot.json itself.
  int entries = 0;
  for (auto& e : fs::directory_iterator(slot)) (void)e, ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

// ---- inspection ----

struct SlotInspectionTest : ::testing::Test {
  // Member order matters: Home sets the hermetic environment and KORVEL_HOME before the repository
  // is created, and `slot` and `record_file` are each built from the member above them.
  Home home;
  RepoFixture repo;
  fs::path slot = home.path() / "pool" / "3";
  fs::path record_file = slot / "slot.json";

  SlotInspection inspect(const std::vector<workspace::Record>& sessions = {}) {
    return inspect_slot(slot, 3, kIdentity, sessions);
  }
  std::string R() const { return record_file.string(); }
};

TEST_F(SlotInspectionTest, RecordFaultsMakeTheSlotBrokenWithoutARecord) {
  // The clone and worktree are real, so the record is the only possible cause of each broken
  // verdict.
  pool_test::make_slot_dirs(slot, repo.work);
  const std::string sound = with(kSound, "/src/tool", repo.work.string());
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::string reason;
  } cases[] = {
      {std::nullopt, "its record at " + R() + " cannot be read: No such file or directory (os error 2)"},
      {std::string("{\"a\":\"\xff\"}"), "its record at " + R() + " cannot be read: stream did not contain valid UTF-8"},
      {with(sound, "\"version\": 1", "\"version\": 2"), "its record at " + R() + " declares version 2; this build reads version 1"},
      {with(sound, "\"version\": 1", "\"version\": 0"), "its record at " + R() + " declares version 0; this build reads version 1"},
      {with(sound, "\"number\": 3", "\"number\": 4"), "its record at " + R() + " is for slot 4, not for slot 3"},
      {with(sound, "example.com/acme/tool", "example.com/acme/other"),
       "its record at " + R() + " belongs to example.com/acme/other, not to example.com/acme/tool"},
      {with(sound, repo.work.string(), "work/repo"),
       "its record at " + R() + " names an execution checkout at work/repo, which is not an absolute path"},
  };
  for (const auto& c : cases) {
    // Removing the previous case's file first is what leaves the nullopt case with no file at all.
    fs::remove(record_file);
    if (c.text) write_file(record_file, *c.text);
    auto got = inspect();
    EXPECT_FALSE(got.record.has_value()) << c.reason;
    EXPECT_EQ(got.condition, SlotCondition(SlotBroken{c.reason}));
  }
  // Empty text, blank text and one stray character after a sound record are all malformed. The
  // parser's wording is left open; only the prefix and the presence of a line position are fixed.
  for (const std::string& malformed : {std::string(), std::string(" \n"), sound + "x"}) {
    write_file(record_file, malformed);
    auto got = inspect();
    ASSERT_TRUE(is_broken(got.condition));
    const std::string& reason = std::get<SlotBroken>(got.condition).reason;
    EXPECT_EQ(reason.rfind("its record at " + R() + " is malformed: ", 0), 0u) << reason;
    EXPECT_NE(reason.find(" at line "), std::string::npos) << reason;
  }
}

TEST_F(SlotInspectionTest, DirectoryFaultsKeepTheRecord) {
  SlotRecord record = pool_test::make_slot(slot, 3, repo.work);
  auto idle = inspect();
  EXPECT_EQ(idle.condition, SlotCondition(SlotIdle{}));
  EXPECT_EQ(idle.record, record);

  // The worktree goes first and the clone second. With both gone the reason names the clone, so
  // the clone's fault takes precedence over the worktree's.
  fs::remove_all(slot / "worktree");
  auto no_tree = inspect();
  EXPECT_EQ(no_tree.condition,
            SlotCondition(SlotBroken{"its worktree at " + (slot / "worktree").string() + " is missing or not a repository"}));
  EXPECT_EQ(no_tree.record, record);

  fs::remove_all(slot / "clone");
  auto no_clone = inspect();
  EXPECT_EQ(no_clone.condition,
            SlotCondition(SlotBroken{"its clone at " + (slot / "clone").string() + " is missing or not a repository"}));
  EXPECT_EQ(no_clone.record, record);
}

TEST_F(SlotInspectionTest, AnOpenSessionsHoldBeatsBrokenAndMaintaining) {
  SlotRecord record = pool_test::make_slot(slot, 3, repo.work);
  // Written with a trailing separator: places compare component by component.
  std::vector<workspace::Record> sessions = {pool_test::session_in("s-other", home.path() / "pool/4", 4),
                                             pool_test::session_in("s-holder", fs::path(slot.string() + "/"), 3)};
  // s-other comes first in the list but holds slot 4, so the holder must be found by matching, not
  // by taking the first session.
  const SlotCondition held = SlotInUse{"s-holder"};

  // A live claim of this very process.
  record.maintaining = Claim{workspace::current_owner_pid(), *workspace::current_owner_started(), record.created};
  ASSERT_TRUE(write_slot_record(slot, record).ok());
  // Without sessions the same record reads as maintaining, which shows that the claim counts as
  // live and that the session is what changes the answer below.
  EXPECT_EQ(inspect().condition, SlotCondition(SlotMaintaining{record.created, workspace::current_owner_pid()}));
  auto in_use = inspect(sessions);
  EXPECT_EQ(in_use.condition, held);
  EXPECT_EQ(in_use.record, record);

  // Damaged directories or a damaged record never make a held slot broken.
  fs::remove_all(slot / "worktree");
  EXPECT_EQ(inspect(sessions).condition, held);
  write_file(record_file, "{ not json");
  auto unreadable = inspect(sessions);
  EXPECT_EQ(unreadable.condition, held);
  EXPECT_FALSE(unreadable.record.has_value());
  // Even with the whole slot directory gone, the session's hold alone decides the condition.
  fs::remove_all(slot);
  EXPECT_EQ(inspect(sessions).condition, held);
}

TEST_F(SlotInspectionTest, AStaleClaimIsClearedOnDiskAndTheSlotIsIdle) {
  SlotRecord record = pool_test::make_slot(slot, 3, repo.work);
  record.last_maintained = "2026-01-01T00:00:00.000Z";
  record.last_outcome = MaintenanceOutcome::timed_out();

  // A process that has exited, and this process's id with another start time.
  pid_t child = ::fork();
  // _exit ends the child without running the exit handlers or flushing the buffers it inherited
  // from the test process.
  if (child == 0) ::_exit(0);
  // A failed fork gives -1, which waitpid would take to mean any child. The wait itself matters
  // too: until the child is reaped, its process id still exists.
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // The second claim names a process that is running, but its start time is off by one. An id
  // reused by a later process looks like this, so the id alone must not keep a claim alive.
  const Claim dead[] = {Claim{static_cast<std::uint32_t>(child), 12345, "2026-01-02T00:00:00.000Z"},
                        Claim{workspace::current_owner_pid(), *workspace::current_owner_started() + 1,
                              "2026-01-02T00:00:00.000Z"}};
  for (const Claim& claim : dead) {
    SlotRecord claimed = record;
    claimed.maintaining = claim;
    ASSERT_TRUE(write_slot_record(slot, claimed).ok());
    // Inspection does the clearing itself: the returned record and the file must both equal
    // `record`, with the claim gone and the last maintenance time and outcome kept.
    auto got = inspect();
    EXPECT_EQ(got.condition, SlotCondition(SlotIdle{}));
    EXPECT_EQ(got.record, record);
    auto on_disk = parse_slot_record(read_file(record_file));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(*on_disk, record);
    // Parsing would accept an absent key too, so the raw text is searched to show that the key is
    // still written, as null.
    EXPECT_NE(read_file(record_file).find("\"maintaining\": null"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvel::pool
