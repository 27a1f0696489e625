/*
 * Checks how a branch's verdict is written, read back, judged still current and kept on disk.
 * sample_key() and sample_verdict() build one fixed record that nearly all the tests start from.
 * They render it and edit the text, or change one field and compare. The sample's values are
 * repeated as literals in the text edits and expected strings, so changing one means changing
 * those too. The store tests write into a temporary home and read the files back through
 * load_verdict_record().
 */
#include "retire/verdict_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/grammar.hpp"
#include "support/fixtures.hpp"

namespace korvel::retire {
namespace {

namespace fs = std::filesystem;
using records::KeepReason;
using records::RetirementClass;

// The filler tips and digest use the letters a, b and c, so the edits in CurrencyRule, which use
// d, e and f, are sure to change the value they replace.
Key sample_key() {
  Key k;
  k.identity = "github.com/o/n";
  k.branch = "feature/x";
  k.base = "main";
  k.base_tip = std::string(40, 'a');
  // CurrencyRule edits copies by index and swaps the two, so there must be at least two entries
  // and they must differ. ReadingRules relies on the checkout being written first.
  k.copies = {{HolderKind::Checkout, "/w/c", std::string(40, 'b')}, {HolderKind::Origin, "https://github.com/o/n", std::string(40, 'b')}};
  k.records = std::string(64, 'c');
  k.session = "s-0123456789ab";
  k.landed_trailer = "Korvel-Landed-Commit:";
  k.asking = AnswerSource::Host;
  return k;
}

// A branch that is kept after the host answered both questions: nothing merged, and no open change
// request.
Verdict sample_verdict() {
  Verdict v;
  v.retirement.klass = RetirementClass::Keep;
  v.retirement.reason = KeepReason::ClosedChangeRequest;
  v.retirement.identity = "github.com/o/n";
  v.retirement.branch = "feature/x";
  v.retirement.tip = std::string(40, 'b');
  v.retirement.base = "main";
  v.retirement.holders = {{HolderKind::Checkout, "/w/c"}, {HolderKind::Origin, "https://github.com/o/n"}};
  v.reached = Reached::Early;
  v.consulted = true;
  // An answer holding nullopt is not the same as a question never asked: it renders as an object
  // whose "answered" is null, which is the text ReadingRules replaces, while NotAsked renders as a
  // bare word.
  v.host.merged = Answered<std::optional<MergedChange>>{std::nullopt};
  v.host.open = Answered<OpenState>{OpenState::NotOpen};
  return v;
}

// A failed render is reported without stopping the test, because gtest's ASSERT macros cannot be
// used in a function that returns a value. The empty string returned then lets the caller go on to
// fail in its own checks.
std::string rendered(const VerdictRecord& r) {
  auto text = render_verdict_record(r);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// The initializer follows the member order format, version, key, verdict. The version is
// cli::kVersion, so the record counts as current for the running program.
VerdictRecord sample_record() { return {kVerdictFormat, cli::kVersion, sample_key(), sample_verdict()}; }

TEST(VerdictRecord, WritesPrettyInDeclaredOrderAndReadsBack) {
  VerdictRecord r = sample_record();
  // Emptying the list and the session pins how absence is written: an empty list as [] on its own
  // line, a missing session as an explicit null.
  r.key.copies.clear();
  r.key.session.reset();
  // One question gets a full answer and the other none, so both shapes, nested object and bare
  // word, go through the same round trip.
  r.verdict.host.merged = Answered<std::optional<MergedChange>>{MergedChange{"m1", "h1"}};
  r.verdict.host.open = NotAsked{};
  const std::string text = rendered(r);
  EXPECT_EQ(text.back(), '\n');
  // rfind with position 0 can match only at the start of the text, so this is a prefix check. The
  // format number and program version are spelled out, so raising either one means editing this
  // line.
  EXPECT_EQ(text.rfind("{\n  \"format\": 2,\n  \"korvel\": \"0.51.1\",\n  \"key\": {\n    \"identity\": ", 0), 0u) << text;
  EXPECT_NE(text.find("\"copies\": [],\n    \"unreadable\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"session\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"merged\": {\n        \"answered\": {\n          \"commit\": \"m1\",\n          \"head\": \"h1\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"open\": \"not-asked\""), std::string::npos);
  auto back = read_verdict_record(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, r);

  // The unmodified sample covers what the record above left out: filled copies, a session, and a
  // merged answer of null.
  for (const VerdictRecord& other : {sample_record()}) {
    auto again = read_verdict_record(rendered(other));
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(*again, other);
  }
}

TEST(VerdictRecord, TextOutsideAsciiIsWrittenAsUtf8) {
  VerdictRecord r = sample_record();
  r.key.branch = "f\xC3\xA9" "ature";
  EXPECT_NE(rendered(r).find("\"f\xC3\xA9" "ature\""), std::string::npos);
}

// Each edit of the valid record's text and whether the record still reads.
TEST(VerdictRecord, ReadingRules) {
  const std::string good = rendered(sample_record());
  // Edits the first match only. The key is written before the verdict, so a pattern found in both,
  // such as the checkout kind, changes the key's copy. A pattern that no longer matches fails the
  // test; otherwise the unedited text would read fine and hide the stale case.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // Several cases mark the edge between neighbours. An extra member is skipped inside MergedChange
  // but refused in the record, the key, a copy and the host answer. White space may follow the
  // record but a second value may not. "failed" stands as a bare word, while "answered" needs an
  // object carrying its value.
  const Case cases[] = {
      {"as written", good, true},
      {"session absent", replaced("    \"session\": \"s-0123456789ab\",\n", ""), true},
      {"an extra member in MergedChange is skipped",
       replaced("\"merged\": {\n        \"answered\": null\n      }",
                "\"merged\": {\"answered\": {\"commit\": \"c\", \"head\": \"h\", \"extra\": 1}}"),
       true},
      {"white space around the value", "  \n" + good + "\n\n", true},
      {"an unknown member of the record", replaced("\"format\": 2,", "\"format\": 2, \"extra\": 0,"), false},
      {"an unknown member of the key", replaced("\"branch\": \"feature/x\",", "\"branch\": \"feature/x\", \"x\": 1,"), false},
      {"an unknown member of a copy", replaced("\"kind\": \"checkout\",", "\"kind\": \"checkout\", \"x\": 1,"), false},
      {"an unknown member of the host answer", replaced("\"open\": {", "\"x\": 1, \"open\": {"), false},
      {"a member given twice", replaced("\"format\": 2,", "\"format\": 2, \"format\": 2,"), false},
      {"a required member missing", replaced("    \"records\": \"" + std::string(64, 'c') + "\",\n", ""), false},
      {"format as a string", replaced("\"format\": 2,", "\"format\": \"2\","), false},
      {"consulted as a number", replaced("\"consulted\": true", "\"consulted\": 1"), false},
      {"an unknown holder kind", replaced("\"kind\": \"checkout\"", "\"kind\": \"clone\""), false},
      {"an unknown asking word", replaced("\"asking\": \"host\"", "\"asking\": \"both\""), false},
      {"an unknown reached word", replaced("\"reached\": \"early\"", "\"reached\": \"late\""), false},
      {"an unknown open word", replaced("\"answered\": \"not-open\"", "\"answered\": \"closed\""), false},
      {"answered as a bare string", replaced("\"open\": {\n        \"answered\": \"not-open\"\n      }", "\"open\": \"answered\""),
       false},
      {"failed is accepted", replaced("\"open\": {\n        \"answered\": \"not-open\"\n      }", "\"open\": \"failed\""), true},
      {"a MergedChange without its head",
       replaced("\"merged\": {\n        \"answered\": null\n      }", "\"merged\": {\"answered\": {\"commit\": \"c\"}}"), false},
      {"a second JSON value after the record", good + "{}", false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    auto r = read_verdict_record(c.text);
    EXPECT_EQ(r.ok(), c.reads) << c.what << (r.ok() ? std::string() : ": " + r.error().display());
  }
  // The absent session reads as none.
  auto no_session = read_verdict_record(replaced("    \"session\": \"s-0123456789ab\",\n", ""));
  ASSERT_TRUE(no_session.ok());
  EXPECT_FALSE(no_session->key.session.has_value());
}

// Only the outermost object becomes an array; the key and the verdict inside it stay objects. With
// no names left, position alone tells the four values apart.
TEST(VerdictRecord, AlsoReadsAsTheArrayOfItsFourValues) {
  const VerdictRecord r = sample_record();
  auto parsed = records::parse_json(rendered(r));
  ASSERT_TRUE(parsed.ok());
  records::Value array = records::Value::array();
  // Pushing in the order the members were written gives format, version, key, verdict, the order
  // the reader expects.
  for (const auto& m : parsed->as_object()) array.push(m.value);
  auto back = read_verdict_record(records::to_compact(array));
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, r);
  // Drops the verdict. Three values are refused, so a short array is not filled in with defaults.
  array.as_array().pop_back();
  EXPECT_FALSE(read_verdict_record(records::to_compact(array)).ok());
}

// Each change of one key member makes a stored record stale; so do another version or format.
TEST(VerdictRecord, CurrencyRule) {
  const VerdictRecord stored = sample_record();
  // The baseline: equal keys and versions are current, so each refusal below is due to its one
  // edit.
  EXPECT_TRUE(is_current(stored, sample_key(), cli::kVersion));
  struct Case {
    const char* what;
    std::function<void(Key&)> edit;
  };
  const Case cases[] = {
      {"identity", [](Key& k) { k.identity = "github.com/o/m"; }},
      {"branch", [](Key& k) { k.branch = "feature/y"; }},
      {"base", [](Key& k) { k.base = "trunk"; }},
      {"base tip", [](Key& k) { k.base_tip = std::string(40, 'd'); }},
      {"a copy's tip", [](Key& k) { k.copies[1].tip = std::string(40, 'e'); }},
      {"a copy's location", [](Key& k) { k.copies[0].location = "/w/d"; }},
      {"a copy's kind", [](Key& k) { k.copies[0].kind = HolderKind::Slot; }},
      {"the copies in another order", [](Key& k) { std::swap(k.copies[0], k.copies[1]); }},
      {"a copy fewer", [](Key& k) { k.copies.pop_back(); }},
      {"an unreadable copy", [](Key& k) { k.unreadable = {"/w/e: gone"}; }},
      {"records", [](Key& k) { k.records = std::string(64, 'f'); }},
      {"no session", [](Key& k) { k.session.reset(); }},
      {"another session", [](Key& k) { k.session = "s-ba9876543210"; }},
      {"trailer prefix", [](Key& k) { k.landed_trailer = "Acme-Landed-Commit:"; }},
      {"asking", [](Key& k) { k.asking = AnswerSource::Records; }},
  };
  for (const Case& c : cases) {
    // Built anew for each case so that edits do not add up, which would let one working comparison
    // hide a missing one.
    Key fresh = sample_key();
    c.edit(fresh);
    EXPECT_FALSE(is_current(stored, fresh, cli::kVersion)) << c.what;
  }
  // The key is equal here and only the running version differs from the one stored, so a verdict
  // does not outlive a change of program version.
  EXPECT_FALSE(is_current(stored, sample_key(), "0.51.0"));
  VerdictRecord old = stored;
  old.format = 1;
  EXPECT_FALSE(is_current(old, sample_key(), cli::kVersion));
  // A stored record without a session matches a fresh key without one.
  VerdictRecord no_session = stored;
  no_session.key.session.reset();
  Key fresh = sample_key();
  fresh.session.reset();
  EXPECT_TRUE(is_current(no_session, fresh, cli::kVersion));
}

TEST(VerdictFile, NamedByTheDigestOfIdentityAndBranch) {
  const fs::path dir = "/h/verdicts";
  // SHA-256 of the ten bytes "h/o/n\nmain".
  EXPECT_EQ(verdict_file(dir, "h/o/n", "main"), dir / "b1fd958fdb6edd213b67c960f8ed0f80d9eda52a61fd46650929c19cf65c2569.json");
  // Changing the branch alone or the identity alone must give another file, or two branches would
  // overwrite each other's verdict.
  EXPECT_NE(verdict_file(dir, "h/o/n", "main"), verdict_file(dir, "h/o/n", "main2"));
  EXPECT_NE(verdict_file(dir, "h/o/n", "main"), verdict_file(dir, "h/o/m", "main"));
  // The slash in the branch goes into the digest and not into the path, so the file lies directly
  // in the directory and no subdirectory is needed.
  const fs::path slashed = verdict_file(dir, "h/o/n", "feature/x");
  EXPECT_EQ(slashed.parent_path(), dir);
  EXPECT_EQ(slashed.filename().string().find('/'), std::string::npos);
}

TEST(VerdictStore, WritesRecordsAndCreatesItsDirectory) {
  test_support::TempDir home;
  // The directory does not exist yet; the first store_verdicts() call has to make it.
  VerdictStore store{home.path() / "verdicts", {}};
  store_verdicts(store, sample_key(), sample_verdict());
  EXPECT_TRUE(store.failures.empty());
  EXPECT_FALSE(unrecorded_verdicts_warning(store).has_value());
  auto loaded = load_verdict_record(verdict_file(store.dir, "github.com/o/n", "feature/x"));
  ASSERT_TRUE(loaded.has_value());
  // Only the key and verdict were passed in, so equality with the sample record shows that the
  // store adds the current format and version itself.
  EXPECT_EQ(*loaded, sample_record());
  // Rewritten whole by the next verdict.
  Verdict second = sample_verdict();
  // Same key, so the same file: the second verdict must replace the first, not join it.
  second.retirement.reason = KeepReason::OpenChangeRequest;
  second.host.open = Answered<OpenState>{OpenState::Open};
  store_verdicts(store, sample_key(), second);
  EXPECT_EQ(load_verdict_record(verdict_file(store.dir, "github.com/o/n", "feature/x"))->verdict, second);
  EXPECT_FALSE(load_verdict_record(store.dir / "absent.json").has_value());
}

TEST(VerdictStore, FailedWritesGiveOneWarningNamingTheFirst) {
  test_support::TempDir home;
  const fs::path dir = home.path() / "verdicts";
  // A plain file sits where the directory should be, so each write fails. The temporary stream
  // closes at the end of this statement, before the store touches the path.
  std::ofstream(dir) << "a plain file";
  VerdictStore store{dir, {}};
  Key second = sample_key();
  second.identity = "github.com/o/other";
  second.branch = "b2";
  Key third = sample_key();
  third.branch = "b3";
  // Failures collect in the one store across calls, in call order. The sample key goes first, so
  // its message is the one the warning must quote.
  for (const Key& k : {sample_key(), second, third}) store_verdicts(store, k, sample_verdict());
  ASSERT_EQ(store.failures.size(), 3u);
  EXPECT_EQ(store.failures[0].rfind("feature/x of github.com/o/n: invalid input: cannot ", 0), 0u) << store.failures[0];
  EXPECT_EQ(store.failures[1].rfind("b2 of github.com/o/other: ", 0), 0u);
  auto line = unrecorded_verdicts_warning(store);
  ASSERT_TRUE(line.has_value());
  // Three failures still give a single line, with the count and the first message in full.
  EXPECT_EQ(*line, "3 branch verdict(s) could not be recorded under " + dir.string() +
                       ", so the next pass derives them again; this pass is complete. The first: " + store.failures[0]);
  // The store must leave the file in its way alone and not replace it with a directory.
  EXPECT_TRUE(fs::is_regular_file(dir));
}

}  // namespace
}  // namespace korvel::retire
