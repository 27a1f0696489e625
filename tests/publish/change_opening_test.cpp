/*
 * Covers the way from a finished branch to a change request: choosing the subject, finding or
 * opening the request, and recording one that was opened elsewhere. Subjects are chosen from real
 * commits between main and a feature branch. For the opening tests the host is scripted: hosts
 * made by the factory share one script, which supplies their answers and logs what they were
 * asked. The last step is a callback that notes what it was given, so a test can tell whether
 * control got that far. The journal and the verified record are then read back to see what was
 * kept.
 */
#include "publish/change_opening.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "publish/journal_lines.hpp"
#include "publish/watch_world.hpp"
#include "records/json.hpp"
#include "verified/verified.hpp"

namespace korvel::publish {
namespace {

using test_support::git;
using test_support::records_of_kind;

// A work checkout with `feature` cut from main and pushed main on origin.
class SubjectChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    git(repo.work, {"push", "-q", "origin", "main"});
    git(repo.work, {"checkout", "-q", "-b", "feature"});
  }
  // The message doubles as the file's content and the file names count up, so no commit in a call
  // is empty. Numbering restarts at f0 on the next call, which is why the tables reset the branch
  // to main between rows.
  void commits(const std::vector<std::string>& messages) {
    int n = 0;
    for (const auto& m : messages) repo.commit("f" + std::to_string(n++), m, m);
  }
  Result<subject::Subject> choose(const std::optional<std::string>& title = std::nullopt,
                                  const SubjectJudge& judge = {}) {
    return change_subject(repo.work, "main", "feature", title, trailers::TrailerKeys::defaults(), judge);
  }
  // The sentence wrapped around a reason, used for refusals drawn from the commits and for a bad
  // explicit title alike. An error from the judge comes back without it.
  static std::string refusal(const std::string& reason) {
    return "cannot publish feature: " + reason +
           ". A subject that names no change would make the base branch a worse record than this refusal does.";
  }
  test_support::TempDir home;
  // Members are initialised in declaration order, so `home` must stay above this line: its path is
  // read here.
  test_support::ScopedEnv env{"KORVEL_HOME", home.path().string()};
  test_support::RepoFixture repo;
};

// A feat wins over a fix that came before it, and between two feats the older one wins. A subject
// over the limit is passed over, so "fix: short" beats the long feat, and so is a commit marked
// incomplete. The carriage return of a CRLF ending is not part of the subject.
TEST_F(SubjectChoice, TheMostTellingCommitNamesTheChange) {
  // Six bytes of prefix plus 115 make 121, one more than the limit of 120.
  const std::string long_feat = "feat: " + std::string(115, 'x');  // 121 bytes
  struct Case {
    std::vector<std::string> messages;  // oldest first
    std::string subject;
  } cases[] = {
      {{"fix: a", "feat: b", "chore: c"}, "feat: b"},
      {{"feat: older", "feat: newer"}, "feat: older"},
      {{long_feat, "fix: short"}, "fix: short"},
      {{"wip\n\nKorvel-Status: incomplete\n", "docs: d"}, "docs: d"},
      {{"feat!: breaks", "feat: adds"}, "feat!: breaks"},
      {{"fix: carried\r\n\r\nbody\r\n"}, "fix: carried"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    git(repo.work, {"reset", "-q", "--hard", "main"});
    commits(c.messages);
    auto s = choose();
    ASSERT_TRUE(s.ok()) << s.error().fmt();
    EXPECT_EQ(s->text(), c.subject);
  }
}

// Empty messages are skipped, but the first one with any text decides, even if its first line is
// blank: "\nbody only" gives an empty subject of kind None and later messages are not tried. A
// carriage return is dropped just before a newline; inside a line, as in "docs: a\rb", it stays.
TEST(FirstSubjectKind, TheFirstLineOfTheFirstMessageThatIsNotEmpty) {
  using git::CommitKind;
  struct Case {
    std::vector<std::string_view> messages;
    std::optional<SubjectKind> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{"", ""}, std::nullopt},
      {{"", "feat(cli): add\r\n\nbody", "fix: later"}, SubjectKind{"feat(cli): add", CommitKind::Feat}},
      {{"refactor!: drop\n"}, SubjectKind{"refactor!: drop", CommitKind::Breaking}},
      {{"\nbody only"}, SubjectKind{"", CommitKind::None}},
      {{"docs: a\rb"}, SubjectKind{"docs: a\rb", CommitKind::Minor}},
      {{"plain words"}, SubjectKind{"plain words", CommitKind::None}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages.empty() ? "(none)" : std::string(c.messages.back()));
    EXPECT_EQ(first_subject_kind(c.messages), c.expected);
  }
}

// Commits marked as an incomplete step, by subject or by trailer, and those with a landed or
// recovered trailer do not count as describing a change. A branch whose one real subject is too
// long gets a different reason, since shortening it or passing --title would help.
TEST_F(SubjectChoice, RefusesWhatNamesNoChange) {
  struct Case {
    std::vector<std::string> messages;
    std::optional<std::string> title;
    std::string reason;
  } cases[] = {
      {{"step one (incomplete step)", "two\n\nKorvel-Status: incomplete\n"},
       std::nullopt,
       "branch feature has no commit that describes a change"},
      {{"x\n\nKorvel-Landed-Commit: abc\n", "y\n\nKorvel-Recovered-Incomplete: def\n"},
       std::nullopt,
       "branch feature has no commit that describes a change"},
      {{"feat: " + std::string(115, 'x')},
       std::nullopt,
       "no commit subject on branch feature fits the 120-character limit; shorten one, or publish with --title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    git(repo.work, {"reset", "-q", "--hard", "main"});
    commits(c.messages);
    auto s = choose(c.title);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(s.error().message(), refusal(c.reason));
  }
}

// The branch holds just an incomplete step, which would be refused by itself, so the accepted
// title shows that the commits are not consulted when one is given. Surrounding spaces are trimmed
// off.
TEST_F(SubjectChoice, AnExplicitTitleIsValidatedAndStillJudged) {
  commits({"step (incomplete step)"});
  auto titled = choose("  feat: titled  ");
  ASSERT_TRUE(titled.ok()) << titled.error().fmt();
  EXPECT_EQ(titled->text(), "feat: titled");

  // One title is a single byte over the limit; the other carries a trailer below its subject line.
  for (const std::string& bad : {std::string(121, 't'), std::string("feat: x\n\nKorvel-Landed-Commit: forged")}) {
    // std::get throws if the title was accepted, so this line also checks that both titles really
    // are bad.
    auto reason = std::get<std::string>(subject::from_explicit_title(bad));
    auto s = choose(bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), refusal(reason));
  }

  std::vector<std::string> judged;
  // The judge is called once, with the validated subject, and its error is returned as it stands
  // without the usual refusal text around it.
  auto rejected = choose("feat: titled", [&](const subject::Subject& s) -> Result<void> {
    judged.push_back(s.text());
    return Error::InvalidInput("the repository's own commit-msg hook rejected the subject");
  });
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().message(), "the repository's own commit-msg hook rejected the subject");
  EXPECT_EQ(judged, std::vector<std::string>{"feat: titled"});
}

// A failing git log is reported as git's own error, command and exit code included, and not as a
// branch with no usable commit.
TEST_F(SubjectChoice, AnUnreadableRangeIsReturned) {
  auto s = change_subject(repo.work, "no-such-base", "feature", std::nullopt, trailers::TrailerKeys::defaults(), {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().fmt(),
            "invalid input: git log --reverse --format=%H%x00%B%x00%x1e no-such-base..refs/heads/feature -- failed "
            "(exit 128): fatal: bad revision 'no-such-base..refs/heads/feature'");
}

// What the opening host was asked and answers; shared by every host the factory opens.
struct HostScript {
  // The defaults describe a signed-in user with no open change requests.
  Result<std::string> user = std::string("someone");
  Result<std::vector<host::ChangeRequest>> open = std::vector<host::ChangeRequest>{};
  // An error unless a test sets it, so a test that reaches open_change without meaning to fails
  // instead of passing on a made-up change.
  Result<host::ChangeRequest> opened = Error::NotImplemented("opened");
  std::vector<host::OpenChangeRequest> asked;
  std::vector<std::pair<std::string, std::string>> finds;
  std::vector<std::string> slugs;
};

class OpeningHost : public test_support::ScriptedHost {
 public:
  explicit OpeningHost(HostScript& s) : script(s) {}
  Result<std::string> authenticated_user() override { return script.user; }
  Result<std::vector<host::ChangeRequest>> find_open_change(const std::string& head, const std::string& base) override {
    script.finds.emplace_back(head, base);
    return script.open;
  }
  Result<host::ChangeRequest> open_change(const host::OpenChangeRequest& request) override {
    script.asked.push_back(request);
    return script.opened;
  }
  // A reference, so what is logged outlives the host, which is destroyed with the pointer the
  // factory hands out. The script must outlive both.
  HostScript& script;
};

class OpeningFactory : public host::HostFactory {
 public:
  explicit OpeningFactory(HostScript& s) : script(s) {}
  Result<std::unique_ptr<host::RemoteHost>> open_host(const std::string& slug) const override {
    // open_host is const, yet this append is allowed because `script` is a reference and constness
    // does not reach through it.
    script.slugs.push_back(slug);
    return std::unique_ptr<host::RemoteHost>(std::make_unique<OpeningHost>(script));
  }
  HostScript& script;
};

host::ChangeRequest change_numbered(const std::string& number, const std::string& head) {
  return host::ChangeRequest{number, *url::parse("https://github.com/acme/tool/pull/" + number), head, "main"};
}

class OpeningChanges : public ::testing::Test {
 protected:
  // No feature/x branch is created in the repository. The opening gets its branch as a name and
  // its tip as kTip, so these tests rest on what is passed in and on what the host answers.
  void SetUp() override {
    git(repo.work, {"push", "-q", "origin", "main"});
    git(repo.work, {"fetch", "-q", "origin"});
    opening.identity = "github.com/acme/tool";
    opening.branch = "feature/x";
    opening.base = "main";
    opening.checkouts.work = repo.work;
    opening.checkouts.worktree = repo.work;
    opening.trailer_keys = trailers::TrailerKeys::defaults();
    stream = *stream::open("s-open");
  }
  // Runs the function under test with a final step that notes its arguments and returns LeftOpen.
  // An outcome of LeftOpen therefore means that the step was reached with that change.
  Result<PublicationOutcome> open() {
    return open_or_find_change(opening, factory, stream, *subject::Subject::of_line("feat: x"), kTip,
                               [this](host::RemoteHost&, const host::ChangeRequest& change, bool found,
                                      const std::string& tip) -> Result<PublicationOutcome> {
                                 followed.push_back({change, found, tip});
                                 return PublicationOutcome{LeftOpen{change}};
                               });
  }
  struct Followed {
    host::ChangeRequest change;
    // True for a change request that was already open, false for one opened just now.
    bool found;
    std::string tip;
  };
  const std::string kTip = std::string(40, 'a');
  test_support::TempDir home;
  test_support::ScopedEnv env{"KORVEL_HOME", home.path().string()};
  test_support::RepoFixture repo;
  HostScript script;
  OpeningFactory factory{script};
  ChangeOpening opening;
  stream::EventStream stream;
  std::vector<Followed> followed;
};

TEST_F(OpeningChanges, AnOpenChangeRequestIsReusedNotOpenedAgain) {
  // Two are open for the same head and base; the first in the host's list, number 5, is the one
  // used.
  script.open = std::vector<host::ChangeRequest>{change_numbered("5", kTip), change_numbered("6", kTip)};
  auto outcome = open();
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(*outcome, PublicationOutcome{LeftOpen{change_numbered("5", kTip)}});
  EXPECT_TRUE(script.asked.empty());
  // The slug is the identity with its host part removed: "github.com/acme/tool" becomes
  // "acme/tool".
  EXPECT_EQ(script.slugs, std::vector<std::string>{"acme/tool"});
  EXPECT_EQ(script.finds, (std::vector<std::pair<std::string, std::string>>{{"feature/x", "main"}}));
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_TRUE(followed[0].found);
  EXPECT_EQ(followed[0].tip, kTip);
  // Reusing a change still writes the verified record for the branch, with the change's number and
  // the tip.
  auto record = verified::read_record(opening.identity, opening.branch);
  ASSERT_TRUE(std::holds_alternative<verified::Boundary>(record));
  EXPECT_EQ(std::get<verified::Boundary>(record).change, "5");
  EXPECT_EQ(std::get<verified::Boundary>(record).tip, kTip);
}

// A draft is opened when there is a reason or when drafts are not turned off. So `drafts_off`
// makes a difference just when no reason is given: of the four rows, the second alone opens a
// change ready for review.
TEST_F(OpeningChanges, ANewChangeRequestIsADraftUnlessDraftsAreOffWithoutAReason) {
  const host::DraftReason held = host::HeldDraft{"held for review"};
  struct Case {
    std::optional<host::DraftReason> reason;
    bool drafts_off;
    bool draft;
  } cases[] = {
      {std::nullopt, false, true},
      {std::nullopt, true, false},
      {held, false, true},
      {held, true, true},
  };
  opening.body = "the body";
  script.opened = change_numbered("9", kTip);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reason.has_value() << c.drafts_off);
    // The fixture lives through all the rows, so both logs are emptied first or the size checks
    // below would count earlier rounds.
    script.asked.clear();
    followed.clear();
    opening.draft_reason = c.reason;
    opening.drafts_off = c.drafts_off;
    auto outcome = open();
    ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
    ASSERT_EQ(script.asked.size(), 1u);
    const auto& asked = script.asked[0];
    EXPECT_EQ(asked.head, "feature/x");
    EXPECT_EQ(asked.base, "main");
    EXPECT_EQ(asked.title, "feat: x");
    EXPECT_EQ(asked.body, std::optional<std::string>("the body"));
    // The reason is sent along unchanged beside the draft flag, also when there is none.
    EXPECT_EQ(asked.draft_reason, c.reason);
    EXPECT_EQ(asked.draft, c.draft);
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_FALSE(followed[0].found);
    EXPECT_EQ(followed[0].change, change_numbered("9", kTip));
  }
}

// Each row breaks one step: turning the identity into a slug, asking for the user, looking for an
// open change, or opening one. In all four the final step is not reached and no verified record
// appears.
TEST_F(OpeningChanges, FailuresAreReturnedAndRecordNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    ErrorKind kind;
  } cases[] = {
      {"unhosted identity", [this] { opening.identity = "nowhere"; }, ErrorKind::InvalidInput},
      {"no user", [this] { script.user = Error::HostPrerequisiteMissing("gh is not signed in"); },
       ErrorKind::HostPrerequisiteMissing},
      {"find fails", [this] { script.open = Error::InvalidInput("find"); }, ErrorKind::InvalidInput},
      {"open fails", [this] { script.opened = Error::PushRejected("open"); }, ErrorKind::PushRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row. The first row changes the identity and the others change the
    // script, so without this the failures would pile up.
    script = HostScript{};
    opening.identity = "github.com/acme/tool";
    c.arrange();
    auto outcome = open();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind(), c.kind);
    EXPECT_TRUE(followed.empty());
    // Spelled out instead of read from `opening`, because the first row replaces the identity
    // there.
    EXPECT_TRUE(std::holds_alternative<verified::NoRecord>(verified::read_record("github.com/acme/tool", "feature/x")));
  }
}

// The id comes from the URL. One without a pull number is still recorded, with an empty id, and
// the outcome carries the URL as given.
TEST_F(OpeningChanges, AnAdoptedChangeIsRecordedWithItsNumber) {
  struct Case {
    std::string url;
    std::string id;
  } cases[] = {
      {"https://github.com/o/n/pull/17", "17"},
      {"https://github.com/o/n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> heads;
    auto outcome = record_adopted_change("main", "feature/x", stream, *url::parse(c.url),
                                         [&](const std::string& b) { heads.push_back(b); });
    EXPECT_EQ(outcome, PublicationOutcome{ChangeOpened{c.url}});
    EXPECT_EQ(heads, std::vector<std::string>{"feature/x"});
    // Both rows write to the same stream, so the last event is the one that belongs to this row.
    auto events = records_of_kind(stream.path, "change-opened");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(records::to_compact(events.back().payload),
              R"({"url":")" + c.url + R"(","host":"github","id":")" + c.id + R"(","base":"main"})");
  }
  EXPECT_TRUE(script.slugs.empty()) << "an adopted change asks nothing of the host";
}

}  // namespace
}  // namespace korvel::publish
