/*
 * Tests the text form of a session record in both directions. session_record_text turns a Record
 * into indented JSON with a fixed key order and leaves out absent optionals; decode_session_record
 * turns text back, checks it against the expected token and uses the path in its error messages.
 * What the reader finds no field value for, such as an unknown key or a null, travels with the
 * Record and is written after the known keys, so a rewrite does not drop it. The reading cases are
 * mostly made by editing the text of a small valid record.
 */
#include "workspace/session_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::workspace {
namespace {

const std::filesystem::path kPath = "/home/u/.korvel/sessions/s-0123456789ab.json";
constexpr const char* kToken = "s-0123456789ab";

// Sets the optional fields too, so the text made from it has all the keys. The labels are given as
// b then a, while the write test expects them in ascending order.
Record full_record() {
  Record r;
  r.token = kToken;
  r.identity = "github.com/acme/tool";
  r.alias = "tool";
  r.branch = "korvel/s-0123456789ab";
  r.base = "main";
  r.change_base = "release";
  r.stack_tip = "0123456789abcdef0123456789abcdef01234567";
  r.worktree = "/w/runs/s-0123456789ab/tree";
  r.clone = "/w/runs/s-0123456789ab/clone";
  r.run_root = "/w/runs/s-0123456789ab";
  r.slot = 2;
  r.execution_checkout = "/src/tool";
  r.publication_checkout = "/src/tool-pub";
  r.state = SessionState::Closed;
  r.owner_pid = 4242;
  r.owner_started = 123456789;
  r.retried_by = "s-111111111111";
  r.labels = {{"b", "2"}, {"a", "1"}};
  return r;
}

// Clears what may be absent, which leaves 13 keys in the text. Tests that add a key such as `slot`
// or `labels` rely on it being missing here.
Record minimal_record() {
  Record r = full_record();
  r.change_base.reset();
  r.stack_tip.reset();
  r.slot.reset();
  r.owner_started.reset();
  r.retried_by.reset();
  r.labels.clear();
  r.state = SessionState::Open;
  return r;
}

// A failed write is reported as a test failure and gives an empty string, so the caller can go on
// without touching a missing value.
std::string text_of(const Record& r) {
  auto t = session_record_text(r);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().display());
  return t.ok() ? *t : std::string();
}

// Keeps the order of the parsed members, so tests can check a key's position as well as its
// presence. The text has to parse to an object.
std::vector<std::string> keys_of(const std::string& text) {
  auto v = records::parse_json(text);
  std::vector<std::string> out;
  for (const auto& m : v->as_object()) out.push_back(m.key);
  return out;
}

TEST(SessionRecordWrite, FullRecordHasTheNineteenKeysInOrder) {
  const std::string text = text_of(full_record());
  // full_record sets no version; the writer supplies that key itself and puts it first.
  EXPECT_EQ(keys_of(text),
            (std::vector<std::string>{"version", "token", "identity", "alias", "branch", "base", "change_base",
                                      "stack_tip", "worktree", "clone", "run_root", "slot", "execution_checkout",
                                      "publication_checkout", "state", "owner_pid", "owner_started", "retried_by",
                                      "labels"}));
  EXPECT_NE(text.find("  \"labels\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  }\n}\n"), std::string::npos) << text;
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(text.rfind("{\n  \"version\": 3,\n  \"token\": \"s-0123456789ab\",\n", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST(SessionRecordWrite, AbsentOptionalsAreLeftOut) {
  EXPECT_EQ(keys_of(text_of(minimal_record())),
            (std::vector<std::string>{"version", "token", "identity", "alias", "branch", "base", "worktree", "clone",
                                      "run_root", "execution_checkout", "publication_checkout", "state", "owner_pid"}));
}

TEST(SessionRecordWrite, APathThatIsNotTextCannotBeWritten) {
  Record r = minimal_record();
  // The bytes 0xFF and 0xFE do not occur in UTF-8, so this path has no JSON form; the write has to
  // fail rather than alter the path.
  r.worktree = std::string("/w/\xff\xfe");
  auto t = session_record_text(r);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "path contains invalid UTF-8 characters");
}

TEST(SessionRecordRead, RoundTripsEveryField) {
  const Record r = full_record();
  auto back = decode_session_record(text_of(r), kPath, kToken);
  ASSERT_TRUE(back.ok()) << back.error().fmt();
  // Comparing the two texts covers the written fields and their order in one step.
  EXPECT_EQ(text_of(*back), text_of(r));
  EXPECT_EQ(back->owner_started, r.owner_started);
  EXPECT_EQ(back->slot, r.slot);
  EXPECT_EQ(back->state, SessionState::Closed);
  EXPECT_TRUE(back->preserved_keys.empty());
}

// Replaces the member `key` of the minimal record's text (or removes it when value is empty,
// or adds it when absent).
std::string with_member(const std::string& key, const std::string& value, std::string text = {}) {
  // Passing the result of an earlier call as `text` chains several edits in one record.
  if (text.empty()) text = text_of(minimal_record());
  auto v = records::parse_json(text);
  if (value.empty()) {
    v->take(key);
  } else {
    // `value` is JSON source, so a string needs quotes of its own: "\"w\"" sets a string, while
    // "null" sets a null.
    v->set(key, *records::parse_json(value));
  }
  return records::to_pretty(*v) + "\n";
}

TEST(SessionRecordRead, Refusals) {
  // Text that cannot be turned into a record gives an error starting with `prefix`; a readable
  // record that breaks a rule gives one starting with `declared`. Cases with two faults fix the
  // order of the checks: a bad branch is reported ahead of a missing alias, a missing field ahead
  // of a wrong version, and a relative worktree ahead of a relative clone. The pid 4294967296 is
  // 2^32, one more than 32 bits can hold.
  const std::string prefix = "invalid input: cannot read the session record at " + kPath.string() + ": ";
  const std::string declared = "invalid input: the session record at " + kPath.string();
  const struct {
    const char* what;
    std::string text;
    std::string starts;  // expected beginning of the error text
  } cases[] = {
      {"not JSON", "{", prefix},
      {"not an object", "\"x\"", prefix + "invalid type: string \"x\", expected struct Record"},
      {"bad token", with_member("token", "\"a/b\""), prefix + "\"a/b\" is not a session token"},
      {"bad branch", with_member("branch", "\"bad..name\""), prefix + "\"bad..name\" is a name git would not accept"},
      {"bad change base", with_member("change_base", "\"-x\""), prefix + "\"-x\" is a name git would not accept"},
      {"bad retry", with_member("retried_by", "\"..\""), prefix + "\"..\" is not a session token"},
      {"unknown state", with_member("state", "\"paused\""), prefix + "unknown variant `paused`"},
      {"start time 0", with_member("owner_started", "0"), prefix + "invalid value: integer `0`"},
      {"labels null", with_member("labels", "null"), prefix + "invalid type: null"},
      {"negative pid", with_member("owner_pid", "-1"), prefix + "invalid value: integer `-1`"},
      {"pid too large", with_member("owner_pid", "4294967296"), prefix + "invalid value: integer `4294967296`"},
      {"fraction", with_member("slot", "1.5"), prefix + "invalid type: floating point `1.5`"},
      {"missing alias", with_member("alias", ""), prefix + "missing field `alias`"},
      {"missing alias and pid", with_member("owner_pid", "", with_member("alias", "")), prefix + "missing field `alias`"},
      {"bad branch before missing alias", with_member("branch", "\"bad..name\"", with_member("alias", "")),
       prefix + "\"bad..name\" is a name git would not accept"},
      {"version 2", with_member("version", "2"), declared + " declares version 2; this build reads version 3"},
      {"version 4", with_member("version", "4"), declared + " declares version 4; this build reads version 3"},
      {"version 2 lacking a key", with_member("version", "2", with_member("clone", "")), prefix + "missing field `clone`"},
      {"other token", with_member("token", "\"s-999999999999\""),
       declared + " is for \"s-999999999999\", not for \"s-0123456789ab\""},
      {"relative worktree and clone", with_member("clone", "\"c\"", with_member("worktree", "\"w\"")),
       declared + " names a worktree at w, which is not an absolute path"},
      {"relative run root", with_member("run_root", "\"r\""), declared + " names a run root at r, which is not an absolute path"},
      {"relative publication checkout", with_member("publication_checkout", "\"p\""),
       declared + " names a publication checkout at p, which is not an absolute path"},
  };
  for (const auto& c : cases) {
    auto r = decode_session_record(c.text, kPath, kToken);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().exit_code(), 2) << c.what;
    // Only the beginning is compared, as the expected texts stop short of any detail that may
    // follow.
    EXPECT_EQ(r.error().fmt().rfind(c.starts, 0), 0u) << c.what << ": " << r.error().fmt();
  }
}

TEST(SessionRecordRead, NullsMeanAbsentAndAreWrittenBackAfterTheOtherKeys) {
  // The minimal record has none of these three keys, so each is added, and the rewrite must show
  // them in this same order.
  std::string text = with_member("slot", "null");
  text = with_member("change_base", "null", text);
  text = with_member("labels", "{}", text);
  auto r = decode_session_record(text, kPath, kToken);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_FALSE(r->slot);
  EXPECT_FALSE(r->change_base);
  EXPECT_TRUE(r->labels.empty());
  const std::string again = text_of(*r);
  auto keys = keys_of(again);
  // The 13 keys of the minimal record plus the three that were kept.
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"slot", "change_base", "labels"}));
  // A field that gained a value in memory takes its own place, the kept null goes.
  r->change_base = "main";
  auto keys2 = keys_of(text_of(*r));
  // Index 6 is the place right after version, token, identity, alias, branch and base.
  EXPECT_EQ(keys2[6], "change_base");
  EXPECT_EQ(std::count(keys2.begin(), keys2.end(), "change_base"), 1);
}

TEST(SessionRecordRead, UnknownKeysSurviveARewriteInTheirOrder) {
  std::string text = with_member("note", "\"x\"");
  text = with_member("extra", "{\"deep\": [1, 2]}", text);
  Record full = full_record();
  auto r = decode_session_record(text, kPath, kToken);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  // The text had no labels, so this field gains its value after reading; it still has to be
  // written ahead of the preserved keys.
  r->labels = {{"k", "v"}};
  const std::string again = text_of(*r);
  auto keys = keys_of(again);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()), (std::vector<std::string>{"labels", "note", "extra"}));
  // The nested value went in as `[1, 2]` on one line and comes out in the writer's own layout,
  // with a line break after the bracket.
  EXPECT_NE(again.find("\"deep\": [\n"), std::string::npos) << again;
}

TEST(SessionRecordRead, UnknownKeysInsideLabelsAreNotNeeded) {
  // Labels are bound whole; a stored key order other than ascending is rewritten ascending.
  auto r = decode_session_record(with_member("labels", "{\"b\": \"2\", \"a\": \"1\"}"), kPath, kToken);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  const std::string again = text_of(*r);
  EXPECT_LT(again.find("\"a\""), again.find("\"b\""));
}

TEST(SessionRecordRead, ARepeatedKeyCountsWithItsLastValue) {
  std::string text = text_of(minimal_record());
  // owner_pid is the last member of the minimal text, so the 18 characters matched here contain no
  // comma. The replacement adds one and then a second alias, after the first one with the value
  // "tool".
  text.replace(text.find("\"owner_pid\": 4242\n"), 18, "\"owner_pid\": 4242,\n\"alias\": \"second\"\n");
  auto r = decode_session_record(text, kPath, kToken);
  ASSERT_TRUE(r.ok()) << r.error().fmt() << text;
  EXPECT_EQ(r->alias, "second");
}

}  // namespace
}  // namespace korvel::workspace
