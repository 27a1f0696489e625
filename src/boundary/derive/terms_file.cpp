#include "boundary/derive/terms_file.hpp"

#include <fmt/format.h>

#include <optional>

#include "records/json.hpp"
#include "records/members.hpp"
#include "records/toml.hpp"

namespace korvel::boundary::derive {
namespace {

using records::JsonError;
using records::JsonResult;

JsonResult<TermAction> read_action(const toml::node& n) {
  auto word = records::toml_value_any(n);
  if (!word) return std::move(word).error();
  static const std::pair<std::string_view, TermAction> kWords[] = {{"drop", TermAction::Drop},
                                                                   {"whole-word", TermAction::WholeWord},
                                                                   {"case-sensitive", TermAction::CaseSensitive},
                                                                   {"owner-name-only", TermAction::OwnerNameOnly}};
  for (const auto& [w, a] : kWords)
    if (*word == w) return a;
  return records::unknown_term_variant_error(*word);
}

JsonResult<TermException> read_exception(const toml::node& n) {
  TermException e;
  if (const toml::table* t = n.as_table()) {
    std::optional<std::string> term;
    std::optional<TermAction> action;
    for (const auto& [key, value] : *t) {  // ascending byte order of the keys
      std::string_view k = key.str();
      if (k == "term") {
        auto v = records::toml_value_any(value);
        if (!v) return std::move(v).error();
        term = std::move(*v);
      } else if (k == "action") {
        auto a = read_action(value);
        if (!a) return std::move(a).error();
        action = *a;
      } else {
        return records::unknown_field(k, {"term", "action"});
      }
    }
    if (!term) return records::missing_field("term");
    if (!action) return records::missing_field("action");
    e.term = std::move(*term);
    e.action = *action;
    return e;
  }
  if (const toml::array* a = n.as_array()) {
    if (a->size() < 2) return records::invalid_length(a->size(), "struct TermException with 2 elements");
    auto term = records::toml_value_any(*a->get(0));
    if (!term) return std::move(term).error();
    auto action = read_action(*a->get(1));
    if (!action) return std::move(action).error();
    e.term = std::move(*term);
    e.action = *action;
    return e;
  }
  return records::invalid_type(records::toml_found(n), "struct TermException");
}

JsonResult<TermsFile> read_terms_file(const toml::table& root) {
  TermsFile file;
  bool have_version = false;
  for (const auto& [key, value] : root) {
    std::string_view k = key.str();
    if (k == "schema_version") {
      auto v = records::toml_value_u32(value);
      if (!v) return std::move(v).error();
      file.schema_version = *v;
      have_version = true;
    } else if (k == "terms") {
      if (value.is_table()) return records::toml_table_visit_terms_file("a sequence");
      auto v = records::toml_value_any_seq(value);
      if (!v) return std::move(v).error();
      file.terms = std::move(*v);
    } else if (k == "exceptions") {
      if (value.is_table()) return records::toml_table_visit_terms_file("a sequence");
      const toml::array* a = value.as_array();
      if (!a) return records::invalid_type(records::toml_found(value), "a sequence");
      for (const toml::node& element : *a) {
        auto e = read_exception(element);
        if (!e) return std::move(e).error();
        file.exceptions.push_back(std::move(*e));
      }
    } else {
      return records::unknown_field(k, {"schema_version", "terms", "exceptions"});
    }
  }
  if (!have_version) return records::missing_field("schema_version");
  return file;
}

}  // namespace

std::variant<TermsFile, std::string> parse_terms_file(std::string_view text) {
  auto doc = records::toml_parse(text);
  if (!doc) return "private-terms.toml does not parse: " + doc.error().message;
  auto file = read_terms_file(*doc);
  if (!file) return "private-terms.toml does not parse: " + file.error().message;
  if (file->schema_version != 1)
    return fmt::format("private-terms.toml declares schema_version {}; this build reads 1", file->schema_version);
  return std::move(*file);
}

}  // namespace korvel::boundary::derive
