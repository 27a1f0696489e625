// The checks of a declaration across its entries.

#include <fmt/format.h>

#include "declaration/declaration.hpp"
#include "text/quote.hpp"

namespace korvel::declaration {

namespace {

// Names an entry as the messages do, counting from 1: index 0 of the targets becomes "[[target]]
// 1" followed by its quoted identifier.
std::string label(std::string_view section, std::size_t index, const declaration::TargetIdentifier& id) {
  return fmt::format("[[{}]] {} ({})", section, index + 1, text::quoted(id.text()));
}

// The first target with this identifier, from the first.
std::optional<std::size_t> target_with(const Declaration& d, const declaration::TargetIdentifier& id) {
  for (std::size_t i = 0; i < d.target.size(); ++i)
    if (d.target[i].id == id) return i;
  return std::nullopt;
}

}  // namespace

// Returns at the first contradiction, so the order of the blocks decides which one is reported
// when a document has several. Each block compares whole lists pairwise, and nothing in the
// declaration is changed.
Result<void> check_declaration(const Declaration& d, std::string_view path) {
  if (d.target.empty())
    return Error::InvalidInput(fmt::format(
        "the release declaration at {} declares no [[target]]; a declaration that names nothing says less than no "
        "declaration at all, because a consumer reading it cannot tell whether this repository publishes nothing or "
        "nobody has said what it publishes",
        path));

  // Each target is compared only with those before it, so a clash is reported at the later entry
  // and points back to the earlier one: if targets 1 and 3 share a name, the text labels the third
  // and cites [[target]] 1. Within one target the name is checked before the identifier.
  for (std::size_t i = 0; i < d.target.size(); ++i) {
    const DeclaredTarget& t = d.target[i];
    for (std::size_t j = 0; j < i; ++j)
      if (d.target[j].name == t.name)
        return Error::InvalidInput(fmt::format(
            "the release declaration at {} has {} taking the short name {}, which [[target]] {} already takes; the "
            "short name is what a host document and a consumer's plan name this target by, so two of them are two "
            "answers to one question",
            path, label("target", i, t.id), text::quoted(t.name), j + 1));
    for (std::size_t j = 0; j < i; ++j)
      if (d.target[j].id == t.id)
        return Error::InvalidInput(
            fmt::format("the release declaration at {} has {} declaring the identifier [[target]] {} already declares; "
                        "one artifact is one target",
                        path, label("target", i, t.id), j + 1));
  }

  // Adoption instructions are refused for versions 1 and 2 by number, so a new schema version
  // passes this block unless it is added to the condition.
  if (d.schema_version == 1 || d.schema_version == 2) {
    for (std::size_t i = 0; i < d.target.size(); ++i)
      if (d.target[i].adoption_instructions)
        return Error::InvalidInput(fmt::format(
            "the release declaration at {0} has {1} carrying adoption instructions, which schema_version {2} does not "
            "declare; schema_version {3} does, and a document written at {2} carrying them is one its own reader "
            "refuses by name",
            path, label("target", i, d.target[i].id), d.schema_version, kLatestSchemaVersion));
  }

  // Pairs each covered identifier with the index of the target that covers it, so that a later
  // repeat can cite the first holder. It fills across all targets, not per target.
  std::vector<std::pair<declaration::TargetIdentifier, std::size_t>> covered;
  for (std::size_t i = 0; i < d.target.size(); ++i) {
    const DeclaredTarget& t = d.target[i];
    for (const declaration::TargetIdentifier& c : t.covers) {
      // Has to come before the lookup below: the target itself is in d.target, so target_with
      // would find it and give the message about another target instead.
      if (c == t.id)
        return Error::InvalidInput(fmt::format(
            "the release declaration at {} has {} covering its own identifier; `covers` names what a target's release "
            "also ships and that is not a target of its own",
            path, label("target", i, t.id)));
      // Searches the whole list, so covering a target declared further down is refused just like
      // covering an earlier one.
      if (auto other = target_with(d, c))
        return Error::InvalidInput(fmt::format(
            "the release declaration at {} has {} covering {}, which [[target]] {} declares as a target of its own; an "
            "artifact is one or the other, because a consumer waits on a target by name and never waits on something "
            "covered",
            path, label("target", i, t.id), text::quoted(c.text()), *other + 1));
      // An identifier listed twice in one covers list is caught here too, and the message then
      // cites the same target as both sides, because by equals i.
      for (const auto& [id, by] : covered)
        if (id == c)
          return Error::InvalidInput(fmt::format(
              "the release declaration at {} has {} covering {}, which [[target]] {} already covers; one artifact is "
              "shipped by one release",
              path, label("target", i, t.id), text::quoted(c.text()), by + 1));
      covered.emplace_back(c, i);
    }
  }

  // Runs after the targets are known to have distinct identifiers, so the target cited is the only
  // one that can match. A retired entry that matches a target is reported as such before it is
  // compared with earlier retired entries.
  for (std::size_t i = 0; i < d.retired.size(); ++i) {
    const RetiredArtifact& r = d.retired[i];
    if (auto other = target_with(d, r.id))
      return Error::InvalidInput(fmt::format(
          "the release declaration at {} has {} retiring what [[target]] {} publishes; a retired artifact is one this "
          "repository does not publish any more",
          path, label("retired", i, r.id), *other + 1));
    for (std::size_t j = 0; j < i; ++j)
      if (d.retired[j].id == r.id)
        return Error::InvalidInput(fmt::format("the release declaration at {} has {} repeating what [[retired]] {} already records",
                                               path, label("retired", i, r.id), j + 1));
  }
  return {};
}

}  // namespace korvel::declaration
