// The declaration as `release declaration --json` prints it.

#include "declaration/declaration.hpp"
#include "records/members.hpp"

namespace korvel::declaration {

// Writes keys in a fixed order and leaves out whatever is unset or empty, so a reader sees no
// "probe", "target", "covers" or "retired" key rather than a null or an empty array. Only the path
// writes have their status checked, through KORVEL_JTRY, as a path may not be UTF-8.
records::JsonStatus declaration_to_json(records::JsonWriter& w, const Declaration& d) {
  w.begin_object();
  records::json_field_u32(w, "schema_version", d.schema_version);
  if (d.probe) KORVEL_JTRY(records::json_field_path(w, "probe", std::string_view(*d.probe)));
  if (!d.target.empty()) {
    w.key("target");
    w.begin_array();
    for (const DeclaredTarget& t : d.target) {
      w.begin_object();
      records::json_field_str(w, "id", t.id.text());
      records::json_field_str(w, "name", t.name);
      records::json_field_str(w, "what", t.what);
      records::json_field_str(w, "published_by", t.published_by);
      if (t.manifest) KORVEL_JTRY(records::json_field_path(w, "manifest", std::string_view(*t.manifest)));
      // The key is written only together with its array, so both sit inside the test; a key
      // without a value would break the JSON.
      if (!t.covers.empty()) {
        w.key("covers");
        w.begin_array();
        for (const auto& c : t.covers) w.string(c.text());
        w.end_array();
      }
      if (t.adoption_instructions) records::json_field_str(w, "adoption_instructions", *t.adoption_instructions);
      w.end_object();
    }
    w.end_array();
  }
  if (!d.retired.empty()) {
    w.key("retired");
    w.begin_array();
    // Both members are written unconditionally, unlike the optional ones of a target.
    for (const RetiredArtifact& r : d.retired) {
      w.begin_object();
      records::json_field_str(w, "id", r.id.text());
      records::json_field_str(w, "why", r.why);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return {};
}

}  // namespace korvel::declaration
