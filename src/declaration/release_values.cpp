/*
 * Checks release-target identifiers and adoption instructions, giving back the accepted value or
 * the message of the first rule broken. An identifier is split at its first colon; the registry
 * part is tested here, and the name part by a helper that leans on the shared identifier test for
 * scoped names. Instructions are tested for size and then for template syntax, but are kept as
 * text and not rendered. Nothing is shared between the two checks.
 */
#include "declaration/release_values.hpp"

#include <fmt/format.h>

#include "declaration/declaration_values.hpp"
#include "jinja/syntax.hpp"
#include "text/quote.hpp"
#include "utf8/utf8.hpp"

namespace korvel::declaration {

namespace {

template <class T>
Checked<T> refuse(std::string text) {
  return Checked<T>(std::in_place_index<1>, std::move(text));
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A leading '@' demands the scoped form, split at the first slash: "@a/b" passes, "@a" has no
// slash, and "@a/b/c" fails because "b/c" is no identifier. Other names may hold '/' and '@' after
// the first character, so "a/b@c" passes.
bool served_name(std::string_view n) {
  if (!n.empty() && n.front() == '@') {
    std::string_view rest = n.substr(1);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    return declaration::is_identifier(rest.substr(0, slash)) && declaration::is_identifier(rest.substr(slash + 1));
  }
  if (n.empty() || !ascii_alnum(n.front())) return false;
  for (char c : n)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '/' && c != '@') return false;
  return true;
}

}  // namespace

Checked<TargetIdentifier> validate_identifier(std::string text) {
  using R = TargetIdentifier;
  // The limit covers the whole text, registry and colon included.
  if (utf8::count(text) > 128)
    return refuse<R>(fmt::format("the release-target identifier {} is longer than {} characters", text::quoted(text), 128));
  // Later colons stay in the name, where served_name refuses them: "crate:a:b" gives the name
  // "a:b".
  std::size_t colon = text.find(':');
  if (colon == std::string::npos)
    return refuse<R>(fmt::format(
        "the release-target identifier {} names no registry; spell every identifier as <registry>:<name>, e.g. "
        "crate:korvel, because one name published to two registries is two artifacts",
        text::quoted(text)));
  std::string registry = text.substr(0, colon);
  std::string name = text.substr(colon + 1);
  // Needed apart from the loop below, which would accept an empty registry without looking at
  // anything.
  if (registry.empty())
    return refuse<R>(fmt::format(
        "the release-target identifier {} has nothing before its colon; spell every identifier as <registry>:<name>, "
        "e.g. pypi:korvel-cli",
        text::quoted(text)));
  for (char c : registry)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return refuse<R>(fmt::format(
          "the release-target identifier {} names the registry {}, which is not one word of lowercase letters, digits, "
          "and '-'",
          text::quoted(text), text::quoted(registry)));
  if (!served_name(name))
    return refuse<R>(fmt::format(
        "the release-target identifier {} names {}, which is not a name a registry serves; spell the name exactly as "
        "its registry does, and an npm scoped package as @scope/name",
        text::quoted(text), text::quoted(name)));
  return Checked<R>(std::in_place_index<0>, R{std::move(registry), std::move(name)});
}

Checked<AdoptionInstructions> validate_adoption_instructions(std::string text) {
  using R = AdoptionInstructions;
  if (text.empty())
    return refuse<R>(
        "a release target's adoption instructions are what a consumer does when a release of it arrives, so an empty "
        "template says less than declaring none at all");
  // Counted in bytes, unlike the identifier's limit, so 2001 two-byte characters are already too
  // long.
  if (text.size() > 4000)
    return refuse<R>(fmt::format(
        "a release target's adoption instructions are longer than {} bytes; they are the paragraph a consumer acts on, "
        "and the reasoning behind them belongs in a comment",
        4000));
  // Comes last, so only a text that is not empty and within the limit is parsed; the parser's
  // complaint goes into the refusal.
  if (auto err = jinja::check_syntax(text))
    return refuse<R>(fmt::format("a release target's adoption instructions are not a {} template: {}", kTemplateEngine,
                                 jinja::describe(*err, kTemplateName)));
  return Checked<R>(std::in_place_index<0>, std::move(text));
}

}  // namespace korvel::declaration
