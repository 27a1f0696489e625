/*
 * Checks that a draft's reason is validated field by field and written as JSON tagged with its
 * kind. Validation stops at the first fault, so the order of the fields decides which message is
 * returned. The two text helpers rebuild the expected messages from a field label, which keeps the
 * case table down to the input and the kind of fault. Writing is tested separately, on reasons
 * that validation would accept.
 */
#include "host/draft_reason.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "records/json.hpp"

namespace korvel::host {
namespace {

const std::string kHeld = "the reason the session is holding the change";
const std::string kAwaiting = "the repository whose release is awaited";
const std::string kReference = "the reference the change is pinned to";
const std::string kBecause = "the reason the change is not ready";

std::string must_say(const std::string& label) {
  return "a draft change request must say " + label +
         ", and this one names none: a draft whose reason cannot be read is a change request nobody knows how to "
         "finish";
}
// `quoted` is the value as the message shows it, with quotes and escapes already applied, so a tab
// is passed as a backslash and a t.
std::string control(const std::string& label, const std::string& quoted) {
  return label + " is " + quoted +
         ", which carries a control character: every field of a draft's reason is printed on one line, in a refusal "
         "and in the publication record, and a value that renders as something other than itself is not one";
}

AwaitingReleaseDraft awaiting(std::string repo, std::string target, std::string reference, std::string because) {
  return AwaitingReleaseDraft{std::move(repo), std::move(target), std::move(reference), std::move(because)};
}

// An empty field and a control character are the two faults. A single blank passes, since only
// emptiness is tested. Control characters are recognized by code point, not by byte: C2 85 is
// U+0085 and refused, while C3 A9 is an accented letter and accepted. The target is exempt from
// both rules.
TEST(DraftReason, ValidationNamesTheFirstFaultyField) {
  struct Case {
    const char* what;
    DraftReason reason;
    std::optional<std::string> error;  // none: accepted
  } cases[] = {
      {"held, empty", HeldDraft{""}, must_say(kHeld)},
      {"held, one blank", HeldDraft{" "}, std::nullopt},
      {"held, tab", HeldDraft{"wait\tfor it"}, control(kHeld, "\"wait\\tfor it\"")},
      {"held, DEL", HeldDraft{"x\x7f"}, control(kHeld, "\"x\\u{7f}\"")},
      {"held, C1", HeldDraft{"x\xc2\x85"}, control(kHeld, "\"x\\u{85}\"")},
      {"held, printable accents", HeldDraft{"caf\xc3\xa9"}, std::nullopt},
      {"awaiting empty", awaiting("", "t", "v1", "b"), must_say(kAwaiting)},
      // the reference is checked before the because, so its fault is the one reported
      {"reference empty before because with line feed", awaiting("acme/lib", "t", "", "one\ntwo"), must_say(kReference)},
      {"because with line feed", awaiting("acme/lib", "t", "v1", "one\ntwo"), control(kBecause, "\"one\\ntwo\"")},
      {"because empty", awaiting("acme/lib", "t", "v1", ""), must_say(kBecause)},
      {"target is not checked", awaiting("acme/lib", "bad\x1btarget", "v1", "b"), std::nullopt},
      {"target may be empty", awaiting("acme/lib", "", "v1", "b"), std::nullopt},
      {"awaiting with escape", awaiting("acme\x1b", "t", "v1", "b"), control(kAwaiting, "\"acme\\u{1b}\"")},
  };
  for (const auto& c : cases) {
    auto r = validate_draft_reason(c.reason);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().fmt();
      // Skips the error checks below, which would read an error that an accepted reason does not
      // have.
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << c.what;
    EXPECT_EQ(r.error().message(), *c.error) << c.what;
  }
}

// Comparing the compact text, not parsed values, also fixes the key order. The awaited repository
// is written under "awaiting", and "because" comes last in both kinds.
TEST(DraftReason, JsonIsTaggedByKindWithKeysInOrder) {
  EXPECT_EQ(records::to_compact(write_draft_reason(HeldDraft{"still typing"})),
            R"({"kind":"held","because":"still typing"})");
  EXPECT_EQ(records::to_compact(write_draft_reason(awaiting("github.com/acme/lib", "crates", "v2.0.0", "needs 2.0"))),
            R"({"kind":"awaiting-release","awaiting":"github.com/acme/lib","target":"crates","reference":"v2.0.0",)"
            R"("because":"needs 2.0"})");
}

}  // namespace
}  // namespace korvel::host
