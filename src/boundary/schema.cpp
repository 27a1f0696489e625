/*
 * Builds one JSON document that describes the input and output of two commands, `inspect` and
 * `check`, as four JSON Schemas. Small helpers assemble the values from the bottom up: `obj` makes
 * an object, the vocabulary functions make the closed word lists, and `object_type` and
 * `verdict_form` make the object shapes. `root` then turns a shape into a complete schema by
 * attaching its title, dialect and definitions. A shape made with `ref` holds only a pointer by
 * name, so the `root` call around it has to supply a definition under the same name. No state is
 * kept between calls.
 */
#include "boundary/schema.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace korvel::boundary {
namespace {

using records::Array;
using records::Member;
using records::Object;
using records::Value;

constexpr const char* kDraft = "https://json-schema.org/draft/2020-12/schema";

// Members keep the order they are listed in, and a repeated key is not merged or rejected. The
// elements of an initializer list are const, so each value is copied here even when the caller
// moved it in.
Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Object o;
  for (const auto& [k, v] : members) o.push_back(Member{k, v});
  return Value(std::move(o));
}

// Each word becomes its own `oneOf` branch instead of an entry in one `enum`, so that it can carry
// its own description: `public` gives {"type": "string", "const": "public", "description":
// "Anybody can read it."}. The words must differ, since a value matching two branches fails
// `oneOf`.
Value word_list(std::initializer_list<std::pair<const char*, const char*>> words, const char* text) {
  Array one_of;
  for (const auto& [w, d] : words) one_of.push_back(obj({{"type", "string"}, {"const", w}, {"description", d}}));
  return obj({{"oneOf", Value(std::move(one_of))}, {"description", text}});
}

Value visibility() {
  return word_list({{"public", "Anybody can read it."},
                    {"private", "It is private, or internal to an organisation."},
                    {"unknown", "Nobody has said. Treated as private."}},
                   "Whether a repository is public.\n\nOnly [`Public`](Visibility::Public) is: see "
                   "[`effective`](Visibility::effective).");
}

// The line breaks inside these descriptions are part of the emitted text, so rewrapping one
// changes the document.
Value surface() {
  return word_list(
      {{"text", "A [`BoundaryInput::text`] entry."},
       {"path", "A [`BoundaryInput::paths`] entry, a path a publication adds, or a path an\nexport writes."},
       {"metadata", "A [`BoundaryInput::metadata`] entry."},
       {"content", "A line a publication adds, or a file an export writes."},
       {"removal", "A line or a path a publication removes that its destination does not already\ncarry there."},
       {"commit-message", "An outgoing commit's message."},
       {"branch", "The branch the write is made on."},
       {"title", "A change request's title."},
       {"body", "A change request's body."}},
      "Where in a write a private term was found \u2014 the whole of what a refusal says\nabout it.");
}

Value unavailability() {
  return word_list({{"registry", "The registry could not be read."},
                    {"rules", "The rules file could not be read."},
                    {"unregistered", "A scoped identity is not registered."},
                    {"declarations",
                     "A private identity's committed manifests or term declaration could not be\nread, or declare "
                     "something this build refuses."},
                    {"matcher", "The terms could not be compiled into one matcher."},
                    {"history", "What is being published could not be read out of the repository."}},
                   "Why a check could not decide. Never a pass.");
}

// `Visibility` gives "#/$defs/Visibility", which resolves from the top of the schema it ends up
// in. Nothing here checks that the definition exists.
Value ref(const char* name, const char* description) {
  return obj({{"$ref", std::string("#/$defs/") + name}, {"description", description}});
}

// With the default, the schema also states `"default": []`, telling a reader that leaving the list
// out means an empty one.
Value string_list(const char* description, bool with_default) {
  Value v = obj({{"type", "array"}, {"items", obj({{"type", "string"}})}, {"description", description}});
  if (with_default) v.push_member("default", Value(Array{}));
  return v;
}

// `schema` must already hold an object, because the members are appended to it, after its own.
// `$defs` is left out entirely when there are no definitions, as for `InspectRequest`.
Value root(Value schema, const char* title, std::initializer_list<std::pair<const char*, Value>> defs) {
  schema.push_member("title", title);
  schema.push_member("$schema", kDraft);
  if (defs.size() > 0) schema.push_member("$defs", obj(defs));
  return schema;
}

// `additionalProperties` is false, so a misspelt or unknown member fails validation instead of
// being ignored. Names in `required` are not checked against `properties`; one missing there would
// make every object invalid.
Value object_type(Value properties, std::initializer_list<const char*> required, const char* description) {
  Array req;
  for (const char* r : required) req.push_back(r);
  return obj({{"type", "object"},
              {"additionalProperties", false},
              {"properties", std::move(properties)},
              {"required", Value(std::move(req))},
              {"description", description}});
}

// One branch of a verdict, told apart by the constant in `verdict`. With `further` null, as for
// `pass`, that is the sole property and `further_schema` is unused; `refuse` with `surface`
// requires both members. Unlike `object_type`, this sets no `additionalProperties`, so other
// members are still accepted.
Value verdict_form(const char* word, const char* further, Value further_schema, const char* description) {
  Object props;
  if (further) props.push_back(Member{further, std::move(further_schema)});
  props.push_back(Member{"verdict", obj({{"type", "string"}, {"const", word}})});
  Array req{"verdict"};
  if (further) req.push_back(further);
  return obj({{"type", "object"},
              {"properties", Value(std::move(props))},
              {"required", Value(std::move(req))},
              {"description", description}});
}

}  // namespace

Value schema_document() {
  Value inspect_input = root(
      object_type(obj({{"repository",
                        obj({{"type", "string"},
                             {"description", "An identity key, a registered alias, an origin URL, or a path."}})}}),
                  {"repository"}, "What `korvel boundary inspect` reads: one repository."),
      "InspectRequest", {});
  // Each schema stands alone, so `Visibility` is defined here and again in the check's input: a
  // `$ref` cannot reach a sibling's `$defs`.
  Value inspect_output = root(
      object_type(obj({{"visibility", ref("Visibility", "Its visibility, refreshed from the host unless a rule "
                                                        "overrides it.")}}),
                  {"visibility"}, "What `korvel boundary inspect` answers: its visibility and nothing else."),
      "InspectAnswer", {{"Visibility", visibility()}});
  // Only `destination` is required. The three lists default to empty, while `scope` has no default
  // and may be an array of strings or null; `items` applies only when it is an array.
  Value check_input = root(
      object_type(
          obj({{"destination",
                ref("Visibility", "Where it is going. Anything but `public` passes without a term being read.")},
               {"text", string_list("Prose and file contents.", true)},
               {"paths", string_list("Paths it names or writes.", true)},
               {"metadata", string_list("Branch names, titles, commit messages and every other short field.", true)},
               {"scope", obj({{"type", Value(Array{"array", "null"})},
                              {"items", obj({{"type", "string"}})},
                              {"description", "Which private repositories the terms come from."}})}}),
          {"destination"}, "What a caller is about to write somewhere, put to the check."),
      "BoundaryInput", {{"Visibility", visibility()}});
  // The three forms require different `verdict` constants, so an answer can match at most one, as
  // `oneOf` demands. `Surface` and `Unavailability` are referenced inside the forms but defined at
  // the top, where their pointers lead.
  Value check_output = root(
      obj({{"oneOf",
            Value(Array{
                verdict_form("pass", nullptr, Value(), "Nothing private was found, or the destination is not public."),
                verdict_form("refuse", "surface", ref("Surface", "Where."), "A private term was found."),
                verdict_form("unavailable", "reason", ref("Unavailability", "Why."),
                             "The check could not decide, and the write must not go ahead."),
            })},
           {"description",
            "What the check decided.\n\nThe public-facing half carries no term, no identity and no path: a refusal "
            "says\n*where* a term was found and nothing about which. The detail is\n[`Evidence`], which only a "
            "caller that supplied somewhere private to put it gets."}}),
      "BoundaryVerdict", {{"Surface", surface()}, {"Unavailability", unavailability()}});
  return obj({{"schema_version", 1},
              {"inspect", obj({{"input", std::move(inspect_input)}, {"output", std::move(inspect_output)}})},
              {"check", obj({{"input", std::move(check_input)}, {"output", std::move(check_output)}})}});
}

}  // namespace korvel::boundary
