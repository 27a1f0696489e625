#include "publish/publication_message.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "boundary/world.hpp"
#include "support/fixtures.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::trimmed;

class PublicationMessageTest : public boundary::testing::World {
 protected:
  fs::path clone;
  PublicationText text;

  void SetUp() override {
    World::SetUp();
    clone = repo("tool");
    git(clone, {"checkout", "-q", "-b", "feature"});
    text.clone = clone;
    text.branch = "feature";
    text.identity = "github.com/acme/tool";
    text.title = "Add the widget";
  }
  std::string tip() { return trimmed(git(clone, {"rev-parse", "feature"})); }
  void commit_hook(const std::string& body) {
    const fs::path hook = clone / ".git" / "hooks" / "commit-msg";
    test_support::write_file(hook, "#!/bin/sh\n" + body);
    ::chmod(hook.c_str(), 0755);
  }
};

TEST_F(PublicationMessageTest, CarriedLinesThenRecoveredStepsThenTheLanding) {
  const std::string one = commit(clone, {{"a", "1\n"}}, "feat: step one\n\nKorvel-Status: incomplete");
  const std::string two = commit(clone, {{"b", "2\n"}}, "feat: step two (incomplete step)");
  commit(clone, {{"c", "3\n"}},
         "fix: finish the steps\n\nKorvel-Recovered-Incomplete: " + one + "\nKorvel-Recovered-Incomplete: " + two);
  text.lines = {"Korvel-Change-Base: main"};
  auto message = publication_message(text, "main");
  ASSERT_TRUE(message.ok()) << message.error().fmt();
  EXPECT_EQ(message->title, "Add the widget");
  EXPECT_EQ(message->lines, (std::vector<std::string>{"Korvel-Change-Base: main", "Korvel-Recovered-Incomplete: " + one,
                                                      "Korvel-Recovered-Incomplete: " + two,
                                                      "Korvel-Landed-Commit: " + tip()}));
}

TEST_F(PublicationMessageTest, TheLandingLineFollowsTheTrailerPrefix) {
  commit(clone, {{"a", "1\n"}}, "feat: the widget");
  text.trailer_keys = trailers::TrailerKeys::from_prefix("Acme-");
  text.title.reset();
  auto message = publication_message(text, "main");
  ASSERT_TRUE(message.ok()) << message.error().fmt();
  EXPECT_EQ(message->title, "feat: the widget");
  EXPECT_EQ(message->lines, std::vector<std::string>{"Acme-Landed-Commit: " + tip()});
}

TEST_F(PublicationMessageTest, TheCommitMsgHookJudgesTheTitle) {
  commit(clone, {{"a", "1\n"}}, "feat: the widget");
  commit_hook("grep -q widget \"$1\" && { echo 'no widgets here' >&2; exit 1; }\nexit 0\n");
  auto refused = publication_message(text, "main");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::GateFailed);
  EXPECT_NE(refused.error().message().find("no widgets here"), std::string::npos) << refused.error().message();
  text.title = "Add the gadget";
  EXPECT_TRUE(publication_message(text, "main").ok());
}

// The publication mentions "gizmo", a private repository's name.
class PublicationBoundaryTest : public PublicationMessageTest {
 protected:
  void SetUp() override {
    PublicationMessageTest::SetUp();
    registered("github.com/acme/gizmo", registry::Visibility::Private, repo("gizmo"));
    commit(clone, {{"notes.txt", "ported from gizmo\n"}}, "feat: port the parser");
    text.adopted = *url::parse("https://github.com/acme/tool/pull/4");
  }
  void rules(const std::string& visibility) {
    test_support::write_file(home.path() / "rules.yml",
                             "version: 4\ndefault: {publication: change-open, approvals: required}\nrules:\n"
                             "  - match: {name: tool}\n    visibility: " + visibility + "\n");
  }
};

TEST_F(PublicationBoundaryTest, TheDeferredRoadTrustsOnlyTheRulesForAPrivateDestination) {
  struct Case {
    const char* name;
    std::optional<std::string> rules;
    std::optional<registry::Visibility> recorded;  // none: not registered
    bool scanned;
  };
  const Case cases[] = {
      {"rules say private over a public record", "private", registry::Visibility::Public, false},
      {"rules say public over a private record", "public", registry::Visibility::Private, true},
      {"recorded public", std::nullopt, registry::Visibility::Public, true},
      // Learnt before this call: the repository may have been made public since.
      {"recorded private, hosted", std::nullopt, registry::Visibility::Private, true},
      {"recorded unknown, hosted", std::nullopt, registry::Visibility::Unknown, true},
      {"unregistered, hosted", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    fs::remove(home.path() / "rules.yml");
    if (c.rules) rules(*c.rules);
    if (c.recorded) registered("github.com/acme/tool", *c.recorded, clone);
    else ASSERT_TRUE(registry::update([](registry::Registry& r) -> Result<void> {
                       r.identities.erase("github.com/acme/tool");
                       r.checkouts.erase("tool");
                       return ok();
                     }).ok());
    auto checked = check_publication_boundary(text, "main", "Port the parser");
    if (c.scanned) {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().kind(), ErrorKind::GateFailed) << c.name << ": " << checked.error().fmt();
    } else {
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().fmt();
    }
  }
}

TEST_F(PublicationBoundaryTest, TitleAndBodyAreScannedAndAnUnresolvedBaseIsLeftOut) {
  registered("github.com/acme/tool", registry::Visibility::Public, clone);
  // Only the title carries the term when the base is given: the commit is scanned from main.
  git(clone, {"checkout", "-q", "main"});
  git(clone, {"branch", "-q", "-f", "feature", "main"});
  git(clone, {"checkout", "-q", "feature"});
  commit(clone, {{"clean.txt", "nothing private\n"}}, "feat: a clean change");
  EXPECT_TRUE(check_publication_boundary(text, "main", "A clean title").ok());
  EXPECT_FALSE(check_publication_boundary(text, "main", "Borrowed from gizmo").ok());
  text.body = "see gizmo";
  EXPECT_FALSE(check_publication_boundary(text, "main", "A clean title").ok());
  text.body.reset();
  auto unresolved = check_publication_boundary(text, "origin/nowhere", "A clean title");
  EXPECT_TRUE(unresolved.ok()) << unresolved.error().fmt();
}

}  // namespace
}  // namespace korvel::publish
