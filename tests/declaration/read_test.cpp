#include "declaration/declaration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.hpp"

namespace korvel::declaration {
namespace {

using test_support::TempDir;
using test_support::write_file;

const std::string kTarget = "[[target]]\nid = \"crate:korvel\"\nname = \"cli\"\nwhat = \"the program\"\npublished_by = \"ci\"\n";

std::string message(const Result<Declaration>& r) { return r ? std::string("<read>") : r.error().message(); }

Result<Declaration> parse(const std::string& text) { return parse_declaration(text, "R"); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(ReadDeclaration, FindsTheFileInADirectoryOrTakesTheGivenFile) {
  TempDir dir;
  write_file(dir / "release-targets.toml", "schema_version = 3\n" + kTarget);
  write_file(dir / "other.toml", "schema_version = 3\n" + kTarget);
  auto from_dir = read_declaration(dir.path().string());
  auto from_file = read_declaration((dir / "release-targets.toml").string());
  auto other = read_declaration((dir / "other.toml").string());
  ASSERT_TRUE(from_dir) << message(from_dir);
  ASSERT_TRUE(from_file);
  ASSERT_TRUE(other);
  EXPECT_EQ(*from_dir, *from_file);
  EXPECT_EQ(*from_dir, *other);
  EXPECT_EQ(from_dir->target.at(0).id.text(), "crate:korvel");
}

TEST(ReadDeclaration, MissingAndUnreadableFiles) {
  TempDir dir;
  std::filesystem::create_directory(dir / "empty");
  const std::string tail = " declares no release targets: there is no release-targets.toml there, so nothing says what this repository publishes";
  EXPECT_EQ(message(read_declaration((dir / "empty").string())), (dir / "empty" / "release-targets.toml").string() + tail);
  EXPECT_EQ(message(read_declaration((dir / "nothing").string())), (dir / "nothing").string() + tail);
  // A directory named like the file is not a regular file.
  std::filesystem::create_directories(dir / "repo" / "release-targets.toml");
  EXPECT_EQ(message(read_declaration((dir / "repo").string())), (dir / "repo" / "release-targets.toml").string() + tail);

  write_file(dir / "utf16.toml", std::string("\xFF\xFEs\0", 4));
  EXPECT_TRUE(starts_with(message(read_declaration((dir / "utf16.toml").string())),
                          "cannot read the release declaration at " + (dir / "utf16.toml").string() + ": "));
}

TEST(ParseDeclaration, VersionGate) {
  const std::string none =
      "the release declaration at R declares no schema_version; every declaration opens with `schema_version = 3`, "
      "before any table";
  EXPECT_EQ(message(parse("")), none);
  EXPECT_EQ(message(parse("schema_version = \"3\"\n" + kTarget)), none);
  EXPECT_EQ(message(parse("schema_version = 3.0\n" + kTarget)), none);
  EXPECT_EQ(message(parse(kTarget + "schema_version = 3\n")), none);  // it belongs to the table
  EXPECT_EQ(message(parse("schema_version = 0\n")),
            "the release declaration at R declares schema_version 0; this build reads schema_version 1 and newer");
  EXPECT_EQ(message(parse("schema_version = -2\n")),
            "the release declaration at R declares schema_version -2; this build reads schema_version 1 and newer");
  auto huge = message(parse("schema_version = 4294967296\n" + kTarget));
  EXPECT_TRUE(starts_with(huge, "the release declaration at R is not the shape schema_version 4294967296 declares: ")) << huge;
  EXPECT_TRUE(contains(huge, "invalid value: integer `4294967296`, expected u32")) << huge;
  auto not_toml = message(parse("schema_version = [\n"));
  EXPECT_TRUE(starts_with(not_toml, "the release declaration at R is not TOML: TOML parse error at line")) << not_toml;
}

TEST(ParseDeclaration, KeysTheDeclaredVersionDoesNotDeclare) {
  const std::string tail = ", which schema_version ";
  auto undeclared = [](std::string key, std::string place, int version, bool hint) {
    return "the release declaration at R names " + key + " in " + place + ", which schema_version " +
           std::to_string(version) + " does not declare; a misspelled key would otherwise be read as an absent one" +
           (hint ? ". schema_version 3 does declare it, so declare that version to use it" : "");
  };
  EXPECT_EQ(message(parse("schema_version = 2\n" + kTarget + "adoption_instructions = \"x\"\n")),
            undeclared("\"adoption_instructions\"", "[[target]] 1", 2, true));
  EXPECT_EQ(message(parse("schema_version = 3\ntargets = 1\n" + kTarget)), undeclared("\"targets\"", "the document", 3, false));
  EXPECT_EQ(message(parse("schema_version = 3\n" + kTarget +
                          "[[retired]]\nid = \"npm:a\"\nwhy = \"gone\"\n[[retired]]\nid = \"npm:b\"\nwhy = \"gone\"\nnote = 1\n")),
            undeclared("\"note\"", "[[retired]] 2", 3, false));
  EXPECT_EQ(message(parse("schema_version = 3\n" + kTarget + "beta = 1\nalpha = 2\n")),
            undeclared("\"alpha\"", "[[target]] 1", 3, false));
  EXPECT_EQ(message(parse("schema_version = 3\ntarget = [\"x\", {id = \"crate:a\", stray = 1}]\n")),
            undeclared("\"stray\"", "[[target]] 2", 3, false));
  // A key fault comes before a record fault in the same document.
  EXPECT_EQ(message(parse("schema_version = 3\n[[target]]\nid = \"bad\"\nhomepage = \"x\"\n")),
            undeclared("\"homepage\"", "[[target]] 1", 3, false));
  // A later version is read with the latest keys; keys nobody declares are passed over.
  auto later = parse("schema_version = 4\nextra = 1\n" + kTarget + "homepage = \"x\"\nadoption_instructions = \"go\"\n");
  ASSERT_TRUE(later) << message(later);
  EXPECT_EQ(later->schema_version, 4u);
  EXPECT_EQ(later->target.at(0).adoption_instructions, "go");
  (void)tail;
}

TEST(ParseDeclaration, RecordFaultsNameTheValueCheckAndTheKey) {
  const struct {
    std::string body;
    std::string part;  // a part of the reason
  } cases[] = {
      // Present values are read in byte order of their keys before absent ones are reported.
      {"[[target]]\nwhat = \"\"\n", "none of them may be blank for key `what` in [[target]] 1"},
      {"[[target]]\nid = \"bad\"\ncovers = [\"also-bad\"]\n", "identifier \"also-bad\" names no registry"},
      {"[[target]]\nid = \"crate:a\"\npublished_by = \"ci\"\n", "missing field `name` in [[target]] 1"},
      {"[[target]]\nid = \"crate:a\"\nname = \"a\"\nwhat = \"w\"\npublished_by = \"p\"\ncovers = \"npm:x\"\n",
       "invalid type: string \"npm:x\", expected a sequence for key `covers`"},
      {"[[target]]\nid = \"crate:a\"\nname = \"a\"\nwhat = \"w\"\npublished_by = \"p\"\ncovers = [\"npm:x\", 5]\n",
       "invalid type: integer `5`, expected a string for key `covers`"},
      {"[[target]]\nid = \"crate:a\"\nname = \"a\"\nwhat = \"w\"\npublished_by = \"p\"\nmanifest = \"\"\n",
       "a release declaration names an empty path for key `manifest`"},
      {"[[target]]\nid = \"crate:a\"\nname = \"a\"\nwhat = \"w\"\npublished_by = \"p\"\nmanifest = \"/etc/passwd\"\n",
       "the release declaration path /etc/passwd is absolute"},
      {"[[target]]\nid = \"crate:a\"\nname = \"a\"\nwhat = \"w\"\npublished_by = \"p\"\nadoption_instructions = \"\"\n",
       "so an empty template says less than declaring none at all"},
      {"[[target]]\nid = \"crate:a\"\nname = \"a\"\nwhat = \"w\"\npublished_by = \"p\"\nadoption_instructions = \"{{ v\"\n",
       "are not a Jinja template: syntax error:"},
      {"[[target]]\nid = \"crate:a\"\nname = 7\nwhat = \"w\"\npublished_by = \"p\"\n", "invalid type: integer `7`, expected a string"},
      {"target = [[\"crate:a\", \"a\"]]\n", "invalid length 2, expected struct DeclaredTarget with 7 elements"},
      {"target = [[\"crate:a\", \"a\", \"w\", \"p\"]]\nretired = [[\"npm:x\"]]\n",
       "invalid length 1, expected struct RetiredArtifact with 2 elements"},
      {"[target]\nid = \"crate:a\"\n", "invalid type: map, expected a sequence for key `target`"},
      {"target = [[\"crate:a\", \"a\", \"w\", \"p\"]]\n[[retired]]\nid = \"npm:x\"\n", "missing field `why` in [[retired]] 1"},
  };
  for (const auto& c : cases) {
    auto m = message(parse("schema_version = 3\nprobe = \"probe.sh\"\n" + c.body));
    EXPECT_TRUE(starts_with(m, "the release declaration at R is not the shape schema_version 3 declares: ")) << c.body << m;
    EXPECT_TRUE(contains(m, c.part)) << c.body << "\n" << m;
  }
  auto up = message(parse("schema_version = 3\nprobe = \"../x\"\n" + kTarget));
  EXPECT_TRUE(contains(up, "the release declaration path ../x leaves the repository root")) << up;
  auto line = message(parse("schema_version = 3\n" + kTarget + "manifest = \"\"\n"));
  EXPECT_TRUE(contains(line, "at line 7")) << line;
}

TEST(ParseDeclaration, RecordsAsRead) {
  auto d = parse(
      "schema_version = 3\n"
      "probe = \"scripts/released\"\n"
      "[[target]]\nid = \"npm:@acme/web\"\nname = \"web\"\nwhat = \" the site \"\npublished_by = \"ci\"\n"
      "manifest = \"web/package.json\"\ncovers = [\"npm:@acme/web-types\", \"npm:web-cli\"]\n"
      "adoption_instructions = \"Bump to {{ version }}\"\n"
      "[[retired]]\nid = \"npm:old\"\nwhy = \"merged into web\"\n");
  ASSERT_TRUE(d) << message(d);
  EXPECT_EQ(d->probe, "scripts/released");
  ASSERT_EQ(d->target.size(), 1u);
  const DeclaredTarget& t = d->target[0];
  EXPECT_EQ(t.id.registry, "npm");
  EXPECT_EQ(t.id.name, "@acme/web");
  EXPECT_EQ(t.what, " the site ");
  EXPECT_EQ(t.covers.size(), 2u);
  EXPECT_EQ(t.adoption_instructions, "Bump to {{ version }}");
  EXPECT_EQ(d->retired.at(0).why, "merged into web");

  // An entry written as an array of its values in field order, the optional ones left off.
  auto short_form = parse("schema_version = 1\ntarget = [[\"crate:a\", \"a\", \"w\", \"p\"]]\n");
  ASSERT_TRUE(short_form) << message(short_form);
  EXPECT_FALSE(short_form->target.at(0).manifest);
  EXPECT_TRUE(short_form->target.at(0).covers.empty());
  EXPECT_TRUE(short_form->retired.empty());
  EXPECT_TRUE(parse("schema_version = 3\n" + kTarget + "covers = []\n")->target.at(0).covers.empty());
}

Result<Declaration> targets(int version, const std::string& body) {
  return parse("schema_version = " + std::to_string(version) + "\n" + body);
}

std::string target(const std::string& id, const std::string& name, const std::string& extra = "") {
  return "[[target]]\nid = \"" + id + "\"\nname = \"" + name + "\"\nwhat = \"w\"\npublished_by = \"p\"\n" + extra;
}

std::string retired(const std::string& id) { return "[[retired]]\nid = \"" + id + "\"\nwhy = \"gone\"\n"; }

TEST(CheckDeclaration, ContradictionsAcrossEntries) {
  const std::string at = "the release declaration at R has ";
  const struct {
    int version;
    std::string body;
    std::string message;  // empty: passes
  } cases[] = {
      {3, retired("npm:x"),
       "the release declaration at R declares no [[target]]; a declaration that names nothing says less than no "
       "declaration at all, because a consumer reading it cannot tell whether this repository publishes nothing or "
       "nobody has said what it publishes"},
      {3, "",
       "the release declaration at R declares no [[target]]; a declaration that names nothing says less than no "
       "declaration at all, because a consumer reading it cannot tell whether this repository publishes nothing or "
       "nobody has said what it publishes"},
      {3, target("npm:a", "web") + target("npm:b", "Web"), ""},
      {3, target("npm:a", "web") + target("npm:web", "web"),
       at + "[[target]] 2 (\"npm:web\") taking the short name \"web\", which [[target]] 1 already takes; the short name "
            "is what a host document and a consumer's plan name this target by, so two of them are two answers to one "
            "question"},
      {3, target("npm:a", "a") + target("npm:b", "b") + target("npm:a", "b"),
       at + "[[target]] 3 (\"npm:a\") taking the short name \"b\", which [[target]] 2 already takes; the short name is "
            "what a host document and a consumer's plan name this target by, so two of them are two answers to one "
            "question"},
      {3, target("npm:a", "a") + target("npm:a", "b"),
       at + "[[target]] 2 (\"npm:a\") declaring the identifier [[target]] 1 already declares; one artifact is one target"},
      // A duplicate name later on comes before a covers fault earlier on.
      {3, target("npm:a", "a", "covers = [\"npm:a\"]\n") + target("npm:b", "b") + target("npm:c", "c") + target("npm:d", "a"),
       at + "[[target]] 4 (\"npm:d\") taking the short name \"a\", which [[target]] 1 already takes; the short name is "
            "what a host document and a consumer's plan name this target by, so two of them are two answers to one "
            "question"},
      {3, target("npm:a", "a") + target("npm:b", "b", "adoption_instructions = \"x\"\n"), ""},
      {3, target("npm:a", "a", "covers = [\"npm:a\"]\n"),
       at + "[[target]] 1 (\"npm:a\") covering its own identifier; `covers` names what a target's release also ships "
            "and that is not a target of its own"},
      {3, target("npm:a", "a", "covers = [\"npm:e\"]\n") + target("npm:b", "b") + target("npm:c", "c") +
              target("npm:d", "d") + target("npm:e", "e"),
       at + "[[target]] 1 (\"npm:a\") covering \"npm:e\", which [[target]] 5 declares as a target of its own; an "
            "artifact is one or the other, because a consumer waits on a target by name and never waits on something "
            "covered"},
      {3, target("npm:a", "a", "covers = [\"npm:x\"]\n") + target("npm:b", "b") + target("npm:c", "c", "covers = [\"npm:x\"]\n"),
       at + "[[target]] 3 (\"npm:c\") covering \"npm:x\", which [[target]] 1 already covers; one artifact is shipped by one release"},
      {3, target("npm:a", "a", "covers = [\"npm:x\", \"npm:x\"]\n"),
       at + "[[target]] 1 (\"npm:a\") covering \"npm:x\", which [[target]] 1 already covers; one artifact is shipped by one release"},
      {3, target("npm:a", "a") + target("npm:b", "b") + retired("npm:b"),
       at + "[[retired]] 1 (\"npm:b\") retiring what [[target]] 2 publishes; a retired artifact is one this repository "
            "does not publish any more"},
      {3, target("npm:a", "a") + retired("npm:x") + retired("npm:y") + retired("npm:x"),
       at + "[[retired]] 3 (\"npm:x\") repeating what [[retired]] 1 already records"},
      {3, target("npm:a", "a", "covers = [\"npm:x\"]\n") + retired("npm:x"), ""},
      // The covers fault comes before the retired one.
      {3, target("npm:a", "a", "covers = [\"npm:a\"]\n") + retired("npm:a"),
       at + "[[target]] 1 (\"npm:a\") covering its own identifier; `covers` names what a target's release also ships "
            "and that is not a target of its own"},
  };
  for (const auto& c : cases) {
    auto r = targets(c.version, c.body);
    if (c.message.empty()) EXPECT_TRUE(r) << c.body << message(r);
    else EXPECT_EQ(message(r), c.message) << c.body;
  }
}

TEST(CheckDeclaration, AdoptionInstructionsNeedTheVersionThatDeclaresThem) {
  // Only an array-written entry gets them past the key test in an older version.
  auto r = targets(2, "target = [[\"npm:a\", \"a\", \"w\", \"p\"], [\"npm:b\", \"b\", \"w\", \"p\", \"m\", [], \"do it\"]]\n");
  EXPECT_EQ(message(r),
            "the release declaration at R has [[target]] 2 (\"npm:b\") carrying adoption instructions, which "
            "schema_version 2 does not declare; schema_version 3 does, and a document written at 2 carrying them is one "
            "its own reader refuses by name");
  EXPECT_TRUE(targets(3, "target = [[\"npm:b\", \"b\", \"w\", \"p\", \"m\", [], \"do it\"]]\n"));
}

TEST(DeclarationJson, MembersOnlyWhenPresent) {
  auto bare = targets(3, target("npm:web", "web"));
  ASSERT_TRUE(bare);
  records::JsonWriter w;
  ASSERT_TRUE(declaration_to_json(w, *bare));
  EXPECT_EQ(w.buffer(),
            "{\"schema_version\":3,\"target\":[{\"id\":\"npm:web\",\"name\":\"web\",\"what\":\"w\",\"published_by\":\"p\"}]}");

  auto full = parse(
      "schema_version = 3\nprobe = \"p.sh\"\n" +
      target("npm:web", "web", "manifest = \"m.json\"\ncovers = [\"npm:a\", \"go:b/c\"]\nadoption_instructions = \"say \\\"{{ v }}\\\"\\n\"\n") +
      retired("npm:old"));
  ASSERT_TRUE(full) << message(full);
  records::JsonWriter w2;
  ASSERT_TRUE(declaration_to_json(w2, *full));
  EXPECT_EQ(w2.buffer(),
            "{\"schema_version\":3,\"probe\":\"p.sh\",\"target\":[{\"id\":\"npm:web\",\"name\":\"web\",\"what\":\"w\","
            "\"published_by\":\"p\",\"manifest\":\"m.json\",\"covers\":[\"npm:a\",\"go:b/c\"],"
            "\"adoption_instructions\":\"say \\\"{{ v }}\\\"\\n\"}],\"retired\":[{\"id\":\"npm:old\",\"why\":\"gone\"}]}");

  Declaration odd = *bare;
  odd.probe = std::string("bad\xFF");
  records::JsonWriter w3;
  auto st = declaration_to_json(w3, odd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace korvel::declaration
