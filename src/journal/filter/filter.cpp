/*
 * Decides whether a journal event passes a filter, and loads and checks the filters themselves.
 * `admits` puts the event's phase and labels into one object and tests matchers against it;
 * `selectors_to_json` gives a matcher's typed selectors the same string form, so matching is
 * equality key by key, and the same object serves the JSON rendering and the checks.
 * `load_filter_spec` hands inline text or file contents to `read_filter` but does not run
 * `check_filter`, so a caller that wants blank fields and empty matchers refused has to call that
 * afterwards. No state is kept between calls.
 */
#include "journal/filter/filter.hpp"

#include <unicode/uchar.h>

#include <cerrno>

#include "journal/whole_writes.hpp"
#include "platform/read_file.hpp"
#include "utf8/utf8.hpp"

namespace korvel::journal::filter {

namespace {

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(utf8::next(s, i));
  return out;
}

// True for an empty text as well, since the loop then finds no character to object to.
bool blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = utf8::next(s, i);
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) return false;
  }
  return true;
}

}  // namespace

// Goes back to the latest star only, because widening an earlier one cannot help once a later one
// was reached. For "a*c" and "abcc" the star first takes nothing, then "b", then "bc" when the
// pattern runs out with a "c" left over, and the match succeeds.
bool wildcard_match(std::string_view pattern_text, std::string_view name_text) {
  const std::u32string p = decode(pattern_text);
  const std::u32string n = decode(name_text);
  std::size_t pi = 0, ni = 0;
  std::size_t star = std::u32string::npos, mark = 0;
  while (ni < n.size()) {
    // Tested before equality, so a star in the pattern is a wildcard even where the name has a
    // star too.
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ni;
    } else if (pi < p.size() && p[pi] == n[ni]) {
      ++pi;
      ++ni;
    } else if (star != std::u32string::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

Value selectors_to_json(const MatchFields& f) {
  Value out = Value::object();
  if (f.significance) out.set("significance", Value(significance_name(*f.significance)));
  if (f.phase) out.set("phase", Value(phase_name(*f.phase)));
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) out.set(key, Value(*v));
  };
  text("run_id", f.run_id);
  text("node", f.node);
  text("step", f.step);
  text("member", f.member);
  text("persona", f.persona);
  return out;
}

Value label_view(std::optional<Phase> phase, const Labels& labels) {
  Value view = Value::object();
  if (phase) view.set("phase", Value(phase_name(*phase)));
  Value l = labels_to_json(labels);
  for (auto& m : l.as_object()) view.set(m.key, std::move(m.value));
  return view;
}

bool matcher_matches(const Matcher& m, std::string_view source, std::string_view kind, const Value& view) {
  if (m.source && *m.source != source) return false;
  if (m.kind && !wildcard_match(*m.kind, kind)) return false;
  Value sel = selectors_to_json(m.fields);
  for (const auto& s : sel.as_object()) {
    // A label the event lacks fails the selector. Absent selectors never enter `sel`, so a matcher
    // with no fields matches every event.
    const Value* have = view.find(s.key);
    if (have == nullptr || !(*have == s.value)) return false;
  }
  return true;
}

// Exclusion is tested first and wins over inclusion. With only an exclude matcher of kind "a*",
// "ab" is refused and "b" passes, because an empty include list asks for nothing.
bool admits(const Filter& f, std::string_view source, std::string_view kind, std::optional<Phase> phase,
            const Labels& labels) {
  if (f.empty()) return true;
  const Value view = label_view(phase, labels);
  for (const auto& m : f.exclude)
    if (matcher_matches(m, source, kind, view)) return false;
  if (f.include.empty()) return true;
  for (const auto& m : f.include)
    if (matcher_matches(m, source, kind, view)) return true;
  return false;
}

std::string matcher_to_json(const Matcher& m) {
  Value out = Value::object();
  if (m.source) out.set("source", Value(*m.source));
  if (m.kind) out.set("kind", Value(*m.kind));
  Value sel = selectors_to_json(m.fields);
  for (auto& s : sel.as_object()) out.set(s.key, std::move(s.value));
  return records::to_compact(out);
}

// Stops at the first problem and names the matcher by list and zero-based index, so the second
// exclude matcher is reported as `exclude[1]`.
Result<void> check_filter(const Filter& f) {
  auto check_list = [](std::string_view list, const std::vector<Matcher>& ms) -> Result<void> {
    for (std::size_t i = 0; i < ms.size(); ++i) {
      const Matcher& m = ms[i];
      auto refuse = [&](const std::string& problem) {
        std::string msg(list);
        msg += '[';
        msg += std::to_string(i);
        msg += "] ";
        msg += matcher_to_json(m);
        msg += ": ";
        msg += problem;
        return Error::InvalidInput(std::move(msg));
      };
      auto empty_field = [&](std::string_view field) {
        std::string p = "`";
        p += field;
        p += "` is empty, and nothing on the stream carries an empty ";
        p += field;
        p += " \xE2\x80\x94 omit the field to leave it unasked";
        return refuse(p);
      };
      if (m.kind && blank(*m.kind)) return empty_field("kind");
      Value sel = selectors_to_json(m.fields);
      for (const auto& s : sel.as_object())
        if (blank(s.value.as_string())) return empty_field(s.key);
      if (!m.source && !m.kind && sel.as_object().empty())
        return refuse(
            "a matcher naming no field matches every event \xE2\x80\x94 name at least one of `source`, `kind`, "
            "`phase`, `run_id`, `node`, `step`, `member`, `persona`, `significance`");
    }
    return ok();
  };
  KORVEL_TRY(check_list("include", f.include));
  KORVEL_TRY(check_list("exclude", f.exclude));
  return ok();
}

Result<Filter> load_filter_spec(std::string_view spec) {
  std::size_t i = 0;
  while (i < spec.size()) {
    std::size_t j = i;
    char32_t c = utf8::next(spec, j);
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    i = j;
  }
  std::string text;
  // A spec of white space alone leaves `i` at the end and is taken as a path. In both cases the
  // spec is used whole, leading white space included.
  if (i < spec.size() && spec[i] == '{') {
    text = std::string(spec);
  } else {
    platform::FileRead file = platform::read_file(std::string(spec), platform::file_kinds::kEventFilter);
    if (!file.ok()) return error::io_error_owned(spec, "read the event filter at", file.reason());
    text = std::move(file.text);
  }
  // Inline text opens with white space or "{", so only file contents can carry this byte order
  // mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  auto f = read_filter(text);
  if (!f) return Error::InvalidInput("the event filter is unusable: " + f.error().display());
  return std::move(*f);
}

}  // namespace korvel::journal::filter
