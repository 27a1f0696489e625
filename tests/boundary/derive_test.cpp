/*
 * Pins which terms the registered repositories yield, with the match mode of each and the identity
 * that gave it. Terms start from the owner and name in an identity and from files committed at
 * HEAD. Generic words, public repositories, the rules file and a repository's own exceptions then
 * narrow, drop or restore them. Tests set up the registry, call the derivation through one of two
 * fixture helpers, and compare the complete result or the reported failure.
 */
#include "boundary/derive/derive.hpp"

#include <gtest/gtest.h>

#include "world.hpp"

namespace korvel::boundary::derive {
namespace {

using registry::Visibility;
using Terms = std::vector<DerivedTerm>;
// Short names keep the expected tables compact. The flag between term and mode in those tables
// says whether case matters.
constexpr auto S = MatchMode::Substring;
constexpr auto W = MatchMode::WholeWord;
constexpr auto O = MatchMode::OwnerNameOnly;

class Derive : public testing::World {
 protected:
  // Unwraps a successful derivation. The function returns a value, so a fatal assertion cannot be
  // used; it records the failure and hands back an empty result, and the test carries on.
  DerivedTerms derived(const TermScope& scope = {}) {
    Derivation d = derive_terms(scope);
    if (auto* f = std::get_if<DerivationFailure>(&d)) {
      ADD_FAILURE() << "derivation failed: " << f->detail;
      return {};
    }
    return std::get<DerivedTerms>(d);
  }
  // The counterpart for tests that expect a failure: a derivation that succeeds is itself recorded
  // as a test failure.
  DerivationFailure failure(const TermScope& scope = {}) {
    Derivation d = derive_terms(scope);
    if (auto* f = std::get_if<DerivationFailure>(&d)) return *f;
    ADD_FAILURE() << "derivation passed";
    return {};
  }
};

TEST_F(Derive, OwnerNameNameAndOwner) {
  registered("github.com/acme/gizmo", Visibility::Private, repo("gizmo"));
  DerivedTerms d = derived();
  // The comparison depends on order: the terms of one identity come sorted by their bytes.
  EXPECT_EQ(d.terms, (Terms{{"acme", false, W}, {"acme/gizmo", false, S}, {"gizmo", false, W}}));
  // term_identities runs parallel to terms, so entry i names the repository that gave term i.
  EXPECT_EQ(d.term_identities, std::vector<std::string>(3, "github.com/acme/gizmo"));
  EXPECT_EQ(d.identity_count, 1u);
}

TEST_F(Derive, GenericNamesNarrowToTheOwnerName) {
  registered("github.com/acme/core", Visibility::Unknown, repo("core"));
  // core is a built-in generic word, so the bare name is replaced by an owner-name-only entry for
  // acme/core. A repository of unknown visibility still yields terms.
  EXPECT_EQ(derived().terms, (Terms{{"acme", false, W}, {"acme/core", false, S}, {"acme/core", false, O}}));
}

TEST_F(Derive, PublicRepositoriesMakeNamesGenericAndOwnersSilent) {
  registered("github.com/acme/gizmo", Visibility::Private, repo("gizmo"));
  registered("github.com/acme/widget", Visibility::Public, repo("widget"));
  registered("github.com/gizmo/site", Visibility::Public, repo("site"));
  // Two public repositories take effect here. acme/widget shares the owner, so acme alone is no
  // longer a term; gizmo/site has gizmo as its owner, so the bare name narrows to acme/gizmo.
  EXPECT_EQ(derived().terms, (Terms{{"acme/gizmo", false, S}, {"acme/gizmo", false, O}}));
}

TEST_F(Derive, ScopeForms) {
  registered("github.com/acme/gizmo", Visibility::Private, repo("gizmo"));
  registered("github.com/acme/widget", Visibility::Public, repo("widget"));
  // An explicitly empty scope selects no repository, unlike the default scope, which takes in the
  // registered ones.
  EXPECT_EQ(derived(TermScope::of({})).identity_count, 0u);
  EXPECT_TRUE(derived(TermScope::of({"github.com/acme/widget"})).terms.empty());
  // The plain identity and the clone address resolve to the same repository, which is counted
  // once.
  DerivedTerms twice = derived(TermScope::of({"github.com/acme/gizmo", "https://github.com/acme/gizmo.git"}));
  EXPECT_EQ(twice.identity_count, 1u);
  // The failure repeats the identity as the scope spelled it, capital letter included.
  EXPECT_EQ(failure(TermScope::of({"github.com/acme/Nope"})),
            (DerivationFailure{Unavailability::Unregistered, "not a registered identity", "github.com/acme/Nope"}));
}

TEST_F(Derive, EmptyScopeReadsNothingEvenABrokenRegistry) {
  test_support::write_file(home.path() / "registry.json", "{not json");
  EXPECT_TRUE(derived(TermScope::of({})).terms.empty());
  // The default scope does need the registry, so the same broken file now makes the derivation
  // fail.
  EXPECT_EQ(failure().reason, Unavailability::Registry);
}

TEST_F(Derive, RulesDeclarationOutranksTheRecordedVisibility) {
  registered("github.com/acme/gizmo", Visibility::Public, repo("gizmo"));
  registered("github.com/acme/tool", Visibility::Private, repo("tool"));
  // The rules reverse both recorded values: gizmo becomes private and yields terms, while tool
  // becomes public and yields none.
  test_support::write_file(home.path() / "rules.yml",
                           "version: 4\ndefault: {publication: change-open, approvals: required}\nrules:\n  - match: {name: gizmo}\n    visibility: private\n"
                           "  - match: {name: tool}\n    visibility: public\n");
  DerivedTerms d = derived();
  EXPECT_EQ(d.term_identities.front(), "github.com/acme/gizmo");
  for (const auto& t : d.terms) EXPECT_NE(t.term, "tool");
}

// A host without a dot in its name is known by the registered origin: its rules match by that
// host, and owner and name are read as a hosted repository's.
TEST_F(Derive, AHostWithoutADotIsReadFromTheOrigin) {
  registered("gitserver/acme/gizmo", Visibility::Public, repo("gizmo"));
  test_support::write_file(home.path() / "rules.yml",
                           "version: 4\ndefault: {publication: change-open, approvals: required}\nrules:\n"
                           "  - match: {host: gitserver}\n    visibility: private\n");
  DerivedTerms d = derived();
  // The registry records this repository as public, so terms appear only if the rule matched the
  // host gitserver.
  EXPECT_EQ(d.terms, (Terms{{"acme", false, W}, {"acme/gizmo", false, S}, {"gizmo", false, W}}));
  EXPECT_EQ(d.term_identities, std::vector<std::string>(3, "gitserver/acme/gizmo"));
}

TEST_F(Derive, ManifestsAndDeclaredTermsFromHeadOnly) {
  auto p = repo("gizmo");
  commit(p, {{"Cargo.toml", "[package]\nname = \"gizmo-engine\"\n[workspace]\nmembers = [\"crates/*\"]\n"},
             {"crates/a/Cargo.toml", "[package]\nname = \"ga\"\n"},
             {"crates/b/README", "x"},
             {"package.json", R"({"name": "@acme/tools-x", "workspaces": {"packages": ["web"], "other": 1}})"},
             {"web/package.json", R"({"name": "gizmo-web"})"},
             {"pyproject.toml", "[project]\nname = \"pyg\"\n[tool.poetry]\nname = \"poetg\"\n"},
             {"private-terms.toml", "schema_version = 1\nterms = [\"Secret\", \"secret\"]\n"}});
  // Written after the commit and left uncommitted, so its name must be absent from the result.
  test_support::write_file(p / "pyproject.toml", "[project]\nname = \"uncommitted\"\n");
  registered("github.com/acme/gizmo", Visibility::Private, p);
  // Byte order puts @ before capitals and capitals before lowercase. Secret and secret both stay,
  // since only exactly equal spellings would merge.
  Terms want = {{"@acme/tools-x", false, W}, {"Secret", false, W}, {"acme", false, W}, {"acme/gizmo", false, S},
                {"ga", false, W},            {"gizmo", false, W},  {"gizmo-engine", false, W},
                {"gizmo-web", false, W},     {"poetg", false, W},  {"pyg", false, W},
                {"secret", false, W},        {"tools-x", false, W}};
  EXPECT_EQ(derived().terms, want);
}

TEST_F(Derive, Exceptions) {
  // Exceptions find their term regardless of case, so GIZMO drops gizmo. The substring entry for
  // acme/gizmo survives in each case, and owner-name-only on acme turns that entry into a second
  // one for acme/gizmo.
  struct Case {
    std::string name, file;
    Terms want;
  } cases[] = {
      {"drop the name", "[[exceptions]]\nterm = \"GIZMO\"\naction = \"drop\"\n",
       {{"acme", false, W}, {"acme/gizmo", false, S}}},
      {"case-sensitive takes the exception's spelling", "[[exceptions]]\nterm = \"Gizmo\"\naction = \"case-sensitive\"\n",
       {{"Gizmo", true, W}, {"acme", false, W}, {"acme/gizmo", false, S}}},
      {"owner-name-only on the owner", "[[exceptions]]\nterm = \"acme\"\naction = \"owner-name-only\"\n",
       {{"acme/gizmo", false, S}, {"acme/gizmo", false, O}, {"gizmo", false, W}}},
      {"whole-word keeps a word a word", "[[exceptions]]\nterm = \"gizmo\"\naction = \"whole-word\"\n",
       {{"acme", false, W}, {"acme/gizmo", false, S}, {"gizmo", false, W}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the case's index, which gives each case a
    // repository of its own.
    auto p = repo("g-" + std::to_string(&c - cases));
    commit(p, {{"private-terms.toml", "schema_version = 1\n" + c.file}});
    // Clears what the previous case registered, so the same identity can be bound to this case's
    // checkout.
    ASSERT_TRUE(registry::update([](registry::Registry& r) -> Result<void> {
                  r.identities.clear();
                  r.checkouts.clear();
                  return ok();
                }).ok());
    registered("github.com/acme/gizmo", Visibility::Private, p);
    EXPECT_EQ(derived().terms, c.want);
  }
}

TEST_F(Derive, WholeWordWidensANarrowedGenericName) {
  auto p = repo("core");
  // Exceptions can also be written as pairs of term and action. This one brings back the bare word
  // core, which would otherwise be narrowed to acme/core.
  commit(p, {{"private-terms.toml", "schema_version = 1\nexceptions = [[\"core\", \"whole-word\"]]\n"}});
  registered("github.com/acme/core", Visibility::Private, p);
  EXPECT_EQ(derived().terms, (Terms{{"acme", false, W}, {"acme/core", false, S}, {"core", false, W}}));
}

TEST_F(Derive, Failures) {
  const std::string key = "github.com/acme/gizmo";
  // Positions in the details count from 1: the blank second entry is reported as declared term 2.
  // Gizmo and gizmo are ambiguous because they differ only in case.
  struct Case {
    std::string name, files_toml;
    std::string detail;
  } cases[] = {
      {"empty declared term", "schema_version = 1\nterms = [\"ok\", \"  \"]\n", "declared term 2 is empty"},
      {"empty exception", "schema_version = 1\nexceptions = [[\" \", \"drop\"]]\n", "exception 1 names an empty term"},
      {"ambiguous", "schema_version = 1\nexceptions = [[\"Gizmo\", \"drop\"], [\"gizmo\", \"drop\"]]\n",
       "exceptions 1 and 2 name the same term, so which applies is ambiguous"},
      {"own owner/name", "schema_version = 1\nexceptions = [[\"ACME/gizmo\", \"drop\"]]\n",
       "exception 1 names the repository's own owner/name, which always matches"},
      {"names nothing", "schema_version = 1\nexceptions = [[\"other\", \"drop\"]]\n",
       "exception 1 names no term this repository derives or declares"},
      {"bad file", "schema_version = 3\n", "private-terms.toml declares schema_version 3; this build reads 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = repo("f-" + std::to_string(&c - cases));
    commit(p, {{"private-terms.toml", c.files_toml}});
    ASSERT_TRUE(registry::update([](registry::Registry& r) -> Result<void> {
                  r.identities.clear();
                  r.checkouts.clear();
                  return ok();
                }).ok());
    registered(key, Visibility::Private, p);
    // The whole failure is compared, so its reason and identity are pinned along with the detail.
    EXPECT_EQ(failure(), (DerivationFailure{Unavailability::Declarations, c.detail, key}));
  }
}

TEST_F(Derive, CheckoutProblems) {
  registered("github.com/acme/gone", Visibility::Private, {});
  EXPECT_EQ(failure().detail, "no registered checkout to read its committed declarations from");
  // The identity without a checkout has to go first, or the default scope would keep failing on
  // it.
  ASSERT_TRUE(registry::update([](registry::Registry& r) -> Result<void> {
                r.identities.clear();
                return ok();
              }).ok());
  registered("github.com/acme/fresh", Visibility::Private, repo("fresh", true));
  EXPECT_EQ(derived().terms.size(), 3u);  // an unborn HEAD still gives owner/name, name, owner
  std::filesystem::create_directories(work.path() / "plain");
  // An existing directory that is no git repository fails differently from a missing checkout;
  // only the start of the detail is compared.
  registered("github.com/acme/plain", Visibility::Private, work.path() / "plain");
  EXPECT_EQ(failure().detail.rfind("the checkout is not a readable repository: ", 0), 0u);
}

TEST_F(Derive, PathIdentitiesHaveNoOwner) {
  auto p = repo("tools");
  commit(p, {{"private-terms.toml", "schema_version = 1\nexceptions = [[\"tools\", \"drop\"]]\n"}});
  registered(p.string(), Visibility::Private, p, "tools");
  // tools is a generic word, and without an owner there is no owner/name to narrow it to. No term
  // is left for the exception to match.
  EXPECT_EQ(failure().detail, "exception 1 names no term this repository derives or declares");
}

TEST_F(Derive, TermsAreAttributedToTheFirstIdentityThatGivesThem) {
  registered("github.com/acme/gizmo", Visibility::Private, repo("gizmo"));
  registered("github.com/acme/widget", Visibility::Private, repo("widget"));
  DerivedTerms d = derived();
  // acme comes from gizmo and is not repeated for widget. Sorting applies within each identity,
  // which is why acme/widget follows gizmo.
  EXPECT_EQ(d.terms, (Terms{{"acme", false, W}, {"acme/gizmo", false, S}, {"gizmo", false, W},
                            {"acme/widget", false, S}, {"acme/widget", false, O}}));
  // widget is generic: only its owner/name remains beside the shared owner
  EXPECT_EQ(d.term_identities[3], "github.com/acme/widget");
}

}  // namespace
}  // namespace korvel::boundary::derive
