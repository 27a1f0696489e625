/*
 * Exercises the public boundary check through direct calls and through the built binary fed JSON
 * on standard input. Each fixture test starts with one private and one public repository
 * registered, so the terms of the private one are what a check towards the public one can find. A
 * check ends in pass, refuse or unavailable. The tests follow that result into the returned error,
 * the privately written evidence, the diagnostics line and, for the command, its exit code and
 * output.
 */
#include "boundary/boundary_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "boundary/scope/scope.hpp"
#include "boundary/visibility_fakes.hpp"
#include "world.hpp"

namespace korvel::boundary {
namespace {

using registry::Visibility;

using test_fakes::declared;
using test_fakes::no_host;

class Check : public testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // gizmo supplies the private terms, while site is the public destination held in dest.
    registered("github.com/acme/gizmo", Visibility::Private, repo("gizmo"));
    registered("github.com/acme/site", Visibility::Public, repo("site"));
  }
  // Lists the evidence written so far. With the error_code overload a missing directory gives an
  // end iterator instead of an exception, so the result is empty when nothing was recorded.
  // Directory order is unspecified, so callers should not rely on it.
  std::vector<std::filesystem::path> evidence_files() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home.path() / "boundary" / "evidence", ec))
      out.push_back(e.path());
    return out;
  }
  const std::string dest = "github.com/acme/site";
};

TEST_F(Check, FieldsRefusalNamesOnlyTheSurfaceAndRecordsEvidencePrivately) {
  // Both fields contain the term, yet the message names only the body, the first one given. The
  // title's finding shows up in the evidence alone.
  auto r = check_fields(no_host(), dest, {{Surface::Body, "uses gizmo"}, {Surface::Title, "acme and gizmo"}}, {},
                        declared(Visibility::Public));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::GateFailed);
  const std::string& m = r.error().message();
  // rfind with position 0 is a prefix test. The message goes on with the evidence location, which
  // is left open here.
  EXPECT_EQ(m.rfind("public output carries a term of a private repository in its body. Nothing was written to the "
                    "remote; what it found is recorded privately at ", 0), 0u) << m;
  EXPECT_EQ(m.find("gizmo"), std::string::npos);
  auto files = evidence_files();
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask keeps the permission bits only: the file is readable and writable by its owner, and
  // the directory is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(files[0].parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = test_support::read_file(files[0]);
  // Findings are written in field order, body before title, each with the rule that matched and
  // the identity the term came from.
  EXPECT_EQ(text.rfind("[\n  {\n    \"kind\": \"term\",\n    \"surface\": \"body\",\n    \"at\": \"body\",\n"
                       "    \"rule\": {\n      \"term\": \"gizmo\",\n      \"mode\": \"whole-word\",\n"
                       "      \"case_sensitive\": false\n    },\n    \"identity\": \"github.com/acme/gizmo\"\n  },", 0),
            0u) << text;
  EXPECT_NE(text.find("\"surface\": \"title\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(Check, NonPublicDestinationAndEmptyFieldsPass) {
  env.set("KORVEL_BOUNDARY_DIAGNOSTICS", (home.path() / "diag.ndjson").string());
  EXPECT_TRUE(check_fields(no_host(), dest, {{Surface::Body, "gizmo"}}, {}, declared(Visibility::Private)).ok());
  // A private destination passes without leaving a diagnostics line. This must be checked before
  // the next call, which creates the file.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "diag.ndjson"));
  EXPECT_TRUE(check_fields(no_host(), dest, {}, {}, declared(Visibility::Public)).ok());
  std::string line = test_support::read_file(home.path() / "diag.ndjson");
  EXPECT_EQ(line.rfind("{\"check\":\"fields\",\"verdict\":\"pass\",\"total_us\":", 0), 0u) << line;
  // The two terms are acme/gizmo as a substring and gizmo as a whole word. The owner acme gives
  // none, because acme/site is public.
  EXPECT_NE(line.find(",\"terms\":2,\"identities\":1,\"commits\":0,\"paths\":0,\"bytes\":0}\n"), std::string::npos) << line;
  EXPECT_TRUE(evidence_files().empty());
}

TEST_F(Check, UnavailableDerivationAndUnrecordableEvidence) {
  test_support::write_file(home.path() / "registry.json", "{broken");
  auto r = check_fields(no_host(), dest, {{Surface::Body, "x"}}, TermScope::of({"github.com/acme/gizmo"}),
                        declared(Visibility::Public));
  ASSERT_FALSE(r.ok());
  // the destination lookup reads the registry first: its own error comes back unchanged
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  // With the broken registry gone the destination lookup no longer stops the check, so the
  // unregistered repository in the scope does.
  std::filesystem::remove(home.path() / "registry.json");
  // A plain file under the name of the directory makes recording the evidence fail. The check must
  // still return its own reason, followed by why nothing could be recorded.
  test_support::write_file(home.path() / "boundary", "a file where the directory goes");
  r = check_fields(no_host(), dest, {{Surface::Body, "x"}}, TermScope::of({"github.com/acme/nope"}),
                   declared(Visibility::Public));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt().rfind("invalid input: the public boundary check is unavailable: a repository in its term "
                                  "scope is not registered. Nothing was written to the remote; what it found could not "
                                  "be recorded privately: invalid input: cannot create ", 0), 0u)
      << r.error().fmt();
}

TEST_F(Check, EvidenceOfUnavailableEntries) {
  // The first entry has no identity, and its JSON leaves that member out instead of writing null.
  Findings f = {UnavailableEntry{Unavailability::History, "the published revision does not resolve: x", std::nullopt},
                UnavailableEntry{Unavailability::Declarations, "d", "github.com/acme/gizmo"}};
  EXPECT_EQ(evidence_json(f),
            "[\n  {\n    \"kind\": \"unavailable\",\n    \"reason\": \"history\",\n    \"detail\": \"the published "
            "revision does not resolve: x\"\n  },\n  {\n    \"kind\": \"unavailable\",\n    \"reason\": "
            "\"declarations\",\n    \"identity\": \"github.com/acme/gizmo\",\n    \"detail\": \"d\"\n  }\n]");
  EXPECT_EQ(evidence_json({}), "[]");
  // Equal findings written twice get two locations, so a later record does not replace an earlier
  // one.
  auto a = write_evidence(f), b = write_evidence(f);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST_F(Check, InputEvaluation) {
  BoundaryInput in;
  in.destination = Visibility::Public;
  in.text = {"plain", "about gizmo"};
  in.paths = {"a", "b", "src/gizmo/x"};
  Findings f;
  // The verdict carries the surface of the first finding, the text, though the path matches as
  // well.
  EXPECT_EQ(scope::check_input(in, f), BoundaryVerdict::refuse(Surface::Text));
  ASSERT_EQ(f.size(), 2u);
  // The position is a zero-based index into its own list: text[1] here and paths[2] below.
  EXPECT_EQ(std::get<TermFinding>(f[0]).at, "1");
  EXPECT_EQ(std::get<TermFinding>(f[1]).at, "2");
  EXPECT_EQ(std::get<TermFinding>(f[1]).surface, Surface::Path);
  in.destination = Visibility::Unknown;
  in.scope = TermScope::of({"github.com/none/such"});
  f.clear();
  // An unknown destination passes even though the scope names an unregistered repository. The same
  // scope is reported as unavailable once the destination is public.
  EXPECT_EQ(scope::check_input(in, f), BoundaryVerdict::pass());
  in.destination = Visibility::Public;
  EXPECT_EQ(scope::check_input(in, f), BoundaryVerdict::unavailable(Unavailability::Unregistered));
}

TEST(Verdicts, Sentences) {
  EXPECT_EQ(verdict_message(BoundaryVerdict::refuse(Surface::Path)),
            "public output carries a term of a private repository in a path");
  EXPECT_EQ(verdict_message(BoundaryVerdict::refuse(Surface::Removal)),
            "public output carries a term of a private repository in a removal its public destination does not "
            "already carry");
  EXPECT_EQ(verdict_message(BoundaryVerdict::unavailable(Unavailability::Rules)),
            "the public boundary check is unavailable: the rules file could not be read");
  EXPECT_EQ(verdict_message(BoundaryVerdict::pass()), std::nullopt);
  EXPECT_EQ(surface_name(0), "text");
  EXPECT_EQ(surface_name(5), "commit-message");
  // An index beyond the known surfaces falls back to the name of index 0.
  EXPECT_EQ(surface_name(42), "text");
}

TEST_F(Check, CommandExitsByVerdict) {
  // Exit 0 means pass, 1 a refusal, and 2 an unavailable check or unusable input; in the last case
  // standard output stays empty. Repeated fields are refused because keeping only the last value
  // would let "fine" hide the earlier "gizmo".
  struct Case {
    std::string input, destination;
    int exit;
    std::string out, err;
  } cases[] = {
      {R"({"text":["gizmo"]})", "private", 0, "{\"verdict\":\"pass\"}\n", ""},
      {R"({"paths":["x/gizmo/y"]})", "public", 1, "{\"verdict\":\"refuse\",\"surface\":\"path\"}\n",
       "korvel: public output carries a term of a private repository in a path\n"},
      {R"({"scope":["nope"]})", "public", 2, "{\"verdict\":\"unavailable\",\"reason\":\"unregistered\"}\n",
       "korvel: the public boundary check is unavailable: a repository in its term scope is not registered\n"},
      {R"({"destination":"private"})", "public", 2, "",
       "korvel: invalid input: the input's destination is not the one --destination names\n"},
      {R"({"text":null})", "public", 2, "", ""},
      {R"({"destination":"public","text":["gizmo"],"text":["fine"]})", "public", 2, "",
       "korvel: invalid input: the check input is not one this build reads: duplicate field `text`\n"},
      {R"({"paths":[],"paths":["gizmo"]})", "public", 2, "",
       "korvel: invalid input: the check input is not one this build reads: duplicate field `paths`\n"},
      {"", "public", 2, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = test_support::run({KORVEL_BINARY, "boundary", "check", "--destination", c.destination, "--input", "-"},
                               {}, {}, c.input);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
    // An empty expected text leaves standard error unchecked, so for those cases only the exit
    // code and standard output are pinned.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(Check, InspectInputWithARepeatedMemberIsRefused) {
  // If the last member won, the answer would be about the public site although the input also
  // names the private gizmo.
  auto r = test_support::run({KORVEL_BINARY, "boundary", "inspect", "--input", "-"}, {}, {},
                             R"({"repository":"github.com/acme/gizmo","repository":"github.com/acme/site"})");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "korvel: invalid input: the inspect input is not one this build reads: duplicate field `repository`\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace korvel::boundary
