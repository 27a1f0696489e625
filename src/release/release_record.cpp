/*
 * Keeps one JSON file for each identity, holding baselines, acknowledgements and observations by
 * target and then by landing commit. read_record parses, decodes and checks the file, and
 * remembers the keys it does not know so that record_text can put them back. Changes go through
 * update_record, which holds the identity's lock from before the read until after the write.
 * load_record reads without that lock and suits answers that write nothing.
 */
#include "release/release_record.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "locks/locks.hpp"
#include "platform/read_file.hpp"
#include "release/semver.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::release {

namespace {

using records::JsonError;
using records::JsonResult;
using records::Value;

// Assigns the value or returns the error from the enclosing function, which must therefore return
// a type that a JsonError converts to. The do/while makes it a single statement, and the odd
// variable name keeps it from clashing with the caller's.
#define RELEASE_JASSIGN(lhs, expr)                       \
  do {                                                   \
    auto release_r_ = (expr);                            \
    if (!release_r_.ok()) return std::move(release_r_).error(); \
    lhs = std::move(release_r_).value();                 \
  } while (0)

// Covers the range below the space, DEL, and U+0080 to U+009F. It takes whole code points, because
// bytes 0x80 to 0x9F also occur inside ordinary multi-byte characters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view s) {
  std::size_t i = 0;
  // utf8::next moves i past the character it returns, which is what ends the loop.
  while (i < s.size())
    if (is_control(utf8::next(s, i))) return true;
  return false;
}

JsonError type_error(const Value& v, std::string_view expected) {
  return records::invalid_type(records::describe_found(v), expected);
}

JsonResult<std::string> string_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (!v) return records::missing_field(key);
  if (!v->is_string()) return type_error(*v, "a string");
  return v->as_string();
}

// Accepts 0 to 4294967295. A larger or negative integer is reported as a bad value, anything else
// as a bad type. Zero passes here and is refused by read_record, which can name the file and the
// version it reads.
JsonResult<std::uint32_t> version_member(const Value& object) {
  const Value* v = object.find("version");
  if (!v) return records::missing_field("version");
  if (v->is_uint()) {
    if (v->as_uint() > 0xFFFFFFFFu) return records::invalid_value(records::describe_found(*v), "u32");
    return static_cast<std::uint32_t>(v->as_uint());
  }
  if (v->is_int()) return records::invalid_value(records::describe_found(*v), "u32");
  return type_error(*v, "u32");
}

// Reads a map of target to landing to entry, with read_entry decoding the innermost value. The
// first bad entry fails the whole member.
template <class T, class F>
JsonResult<ByTargetAndLanding<T>> read_two_level(const Value& object, std::string_view key, F&& read_entry) {
  ByTargetAndLanding<T> out;
  const Value* v = object.find(key);
  // A missing member reads as an empty map, which matches put_two_level leaving empty maps out.
  if (!v) return out;
  if (!v->is_object()) return type_error(*v, "a map");
  for (const auto& target : v->as_object()) {
    if (!target.value.is_object()) return type_error(target.value, "a map");
    auto& inner = out[target.key];
    for (const auto& landing : target.value.as_object()) {
      auto entry = read_entry(landing.value);
      if (!entry) return std::move(entry).error();
      inner.insert_or_assign(landing.key, std::move(entry).value());
    }
  }
  return out;
}

JsonResult<SupersededRelease> read_superseded(const Value& v) {
  if (!v.is_object()) return type_error(v, "struct SupersededRelease");
  SupersededRelease s;
  RELEASE_JASSIGN(s.version, string_member(v, "version"));
  RELEASE_JASSIGN(s.recorded_at, string_member(v, "recorded_at"));
  RELEASE_JASSIGN(s.actor, string_member(v, "actor"));
  return s;
}

// A missing `superseded` list leaves the vector empty; a present one must be an array whose
// elements all decode.
JsonResult<StoredAcknowledgement> read_acknowledgement(const Value& v) {
  if (!v.is_object()) return type_error(v, "struct StoredAcknowledgement");
  // An acknowledgement carries what each release it superseded carries, and then that list.
  auto stamp = read_superseded(v);
  if (!stamp) return std::move(stamp).error();
  StoredAcknowledgement a;
  a.version = std::move(stamp->version);
  a.recorded_at = std::move(stamp->recorded_at);
  a.actor = std::move(stamp->actor);
  if (const Value* list = v.find("superseded")) {
    if (!list->is_array()) return type_error(*list, "a sequence");
    for (const Value& e : list->as_array()) {
      auto s = read_superseded(e);
      if (!s) return std::move(s).error();
      a.superseded.push_back(std::move(s).value());
    }
  }
  return a;
}

JsonResult<std::string> read_observation(const Value& v) {
  if (!v.is_string()) return type_error(v, "a string");
  return v.as_string();
}

// Checks types and required members only. The rules on the values themselves, and the unknown
// keys, are left to read_record.
JsonResult<ReleaseRecord> decode(const Value& doc) {
  if (!doc.is_object()) return type_error(doc, "struct ReleaseRecord");
  ReleaseRecord r;
  RELEASE_JASSIGN(r.version, version_member(doc));
  RELEASE_JASSIGN(r.identity, string_member(doc, "identity"));
  RELEASE_JASSIGN(r.baselines, read_two_level<StoredBaseline>(doc, "baselines", records::read_stored_baseline));
  RELEASE_JASSIGN(r.acknowledgements,
                  read_two_level<StoredAcknowledgement>(doc, "acknowledgements", read_acknowledgement));
  RELEASE_JASSIGN(r.observed, read_two_level<std::string>(doc, "observed", read_observation));
  return r;
}

Value superseded_value(const SupersededRelease& s) {
  Value o = Value::object();
  o.push_member("version", Value(s.version));
  o.push_member("recorded_at", Value(s.recorded_at));
  o.push_member("actor", Value(s.actor));
  return o;
}

// Leaves out targets without landings, and the whole member when nothing remains, so a record with
// no observations has no `observed` key.
template <class T, class F>
void put_two_level(Value& doc, std::string_view key, const ByTargetAndLanding<T>& map, F&& to_value) {
  Value outer = Value::object();
  for (const auto& [target, inner] : map) {
    if (inner.empty()) continue;
    Value landings = Value::object();
    for (const auto& [landing, entry] : inner) landings.push_member(landing, to_value(entry));
    outer.push_member(target, std::move(landings));
  }
  if (!outer.as_object().empty()) doc.push_member(std::string(key), std::move(outer));
}

Error not_read(const std::filesystem::path& path, std::string_view detail) {
  return Error::InvalidInput(fmt::format("the release record at {} is not one this build reads: {}", path.string(),
                                         detail));
}

// The lock is named by the full identity and not by the file name, which may be a shortened form.
std::string lock_name(std::string_view identity) { return fmt::format("releases:{}", identity); }

}  // namespace

// The limit of 128 is on utf8::count and not on bytes, so a name in a multi-byte script is not cut
// short.
bool names_an_actor(std::string_view text) {
  std::size_t n = utf8::count(text);
  return n >= 1 && n <= 128 && !has_control(text);
}

bool is_printable_line(std::string_view text) {
  return !text::trim_white_space(text).empty() && !has_control(text);
}

// Tests the shape alone, as in 2001-02-03T04:05:06.789Z: a month of 99 would pass. The fixed width
// and the closing Z let such texts be put in time order by comparing them as strings. The size
// test comes first because the indexes below reach 23.
bool has_timestamp_shape(std::string_view t) {
  if (t.size() != 24) return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22})
    if (t[i] < '0' || t[i] > '9') return false;
  return t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':' && t[19] == '.' && t[23] == 'Z';
}

// Replaces each control character with a space and trims the ends, so "a\tb\n" becomes "a b".
// Invalid UTF-8 is made valid first. The fallback is returned as given, so the caller must pass
// one that is already printable.
std::string one_printable_line(std::string_view text, std::string_view fallback) {
  std::string lossy = utf8::lossy(text);
  std::string out;
  std::size_t i = 0;
  while (i < lossy.size()) {
    char32_t c = utf8::next(lossy, i);
    utf8::append(out, is_control(c) ? U' ' : c);
  }
  std::string trimmed(text::trim_white_space(out));
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

// The identity host/team/app gives host-team-app.json. When the replaced text is not a safe file
// name, a short id of the original identity is used. Different identities can share a name, as
// a/b-c and a-b/c do; read_record catches that by comparing the identity stored in the file.
Result<std::filesystem::path> record_path(std::string_view identity) {
  std::string candidate(identity);
  for (char& c : candidate)
    if (c == '/') c = '-';
  std::string id = ids::is_safe_component(candidate) ? candidate : ids::short_id(identity);
  KORVEL_TRY_ASSIGN(auto home, home_files::home_dir());
  return home / "releases" / (id + ".json");
}

Result<ReleaseRecord> read_record(const std::filesystem::path& path, std::string_view identity) {
  platform::FileRead file = platform::read_file(path, platform::file_kinds::kReleaseRecord);
  if (!file.ok()) {
    std::error_code ec;
    // A fresh record is given only when the read and a second look both say the file is absent,
    // without an error. Otherwise a file that merely could not be read would look empty, and the
    // next update would replace it.
    if (file.absent() && !std::filesystem::exists(path, ec) && !ec) {
      ReleaseRecord fresh;
      fresh.identity = std::string(identity);
      return fresh;
    }
    return Error::InvalidInput(fmt::format("cannot read the release record at {}: {}", path.string(), file.reason()));
  }
  std::string bytes = std::move(file.text);
  // Text that is not UTF-8 would be written back as it came; no string of a record holds it.
  if (!utf8::valid(bytes)) {
    // Finds the line and column of the first invalid byte for the message.
    std::size_t i = 0, line = 1, line_start = 0;
    while (i < bytes.size()) {
      std::size_t at = i;
      char32_t c = utf8::next(bytes, i);
      // utf8::next gives the replacement character for bad bytes and for a genuine U+FFFD alike.
      // Comparing the three source bytes tells them apart, so a real one in the file is not
      // blamed.
      if (c == utf8::kReplacement && bytes.compare(at, 3, "\xEF\xBF\xBD") != 0) {
        // Steps back to where the bad bytes begin, since utf8::next has already moved past them.
        i = at;
        break;
      }
      if (c == '\n') {
        ++line;
        line_start = i;
      }
    }
    return not_read(path, records::JsonError{"invalid UTF-8", line, i - line_start + 1}.display());
  }
  auto doc = records::parse_json(bytes);
  if (!doc) return not_read(path, doc.error().display());
  auto decoded = decode(*doc);
  if (!decoded) return not_read(path, decoded.error().display());
  ReleaseRecord record = std::move(decoded).value();
  // There is no upper limit: a newer version is read as long as its known members still decode.
  if (record.version < 1) {
    return Error::InvalidInput(fmt::format("the release record at {} declares version {}; this build reads version {} and newer",
                                           path.string(), record.version, 1));
  }
  // Encoding the decoded record shows which keys this build understands. What the document holds
  // beyond that is kept in `extra`, so rewriting the file does not drop it.
  auto encoded = record_to_json(record);
  if (!encoded) return not_read(path, encoded.error().display());
  record.extra = records::capture_unknown_keys(*doc, *encoded);
  if (record.identity != identity) {
    return Error::InvalidInput(fmt::format(
        "the release record at {} is about {} rather than {}; two identities cannot share one record", path.string(),
        record.identity, identity));
  }
  KORVEL_TRY(check_record_entries(path, record));
  return record;
}

Result<ReleaseRecord> load_record(std::string_view identity) {
  KORVEL_TRY_ASSIGN(auto path, record_path(identity));
  return read_record(path, identity);
}

// One bad entry refuses the whole record, even when the question concerns another target. The
// message names the target and landing at fault.
Result<void> check_record_entries(const std::filesystem::path& path, const ReleaseRecord& record) {
  // What the file holds is shown with its control characters escaped, never sent to the terminal.
  for (const auto& [target, inner] : record.acknowledgements) {
    for (const auto& [landing, ack] : inner) {
      const std::string prefix = fmt::format("has, for {} at {},", text::escaped_controls(target), text::escaped_controls(landing));
      // The same three tests serve the current acknowledgement and each one it superseded, so the
      // history is held to the same rules.
      auto test = [&](std::string_view version, std::string_view at, std::string_view actor) -> Result<void> {
        if (!is_semver(version))
          return record_unanswerable_error(
              path, fmt::format("{} an acknowledged version that is not a semantic version ({})", prefix, text::escaped_controls(version)));
        if (!has_timestamp_shape(at))
          return record_unanswerable_error(
              path, fmt::format("{} a recorded_at that is not a timestamp this build can order by ({})", prefix, text::escaped_controls(at)));
        if (!names_an_actor(actor))
          return record_unanswerable_error(
              path, fmt::format("{} an actor that cannot name whoever performed the release ({})", prefix, text::escaped_controls(actor)));
        return {};
      };
      KORVEL_TRY(test(ack.version, ack.recorded_at, ack.actor));
      for (const auto& s : ack.superseded) KORVEL_TRY(test(s.version, s.recorded_at, s.actor));
    }
  }
  for (const auto& [target, inner] : record.baselines) {
    for (const auto& [landing, baseline] : inner) {
      const std::string prefix = fmt::format("has, for {} at {},", text::escaped_controls(target), text::escaped_controls(landing));
      // A baseline that is neither of the two kinds tested here passes without a check.
      if (auto* at = std::get_if<BaselineAt>(&baseline)) {
        if (!is_printable_line(at->version))
          return record_unanswerable_error(
              path, fmt::format("{} a baseline version that is not one printable line ({})", prefix, text::escaped_controls(at->version)));
      } else if (auto* u = std::get_if<BaselineUnestablished>(&baseline)) {
        if (!is_printable_line(u->reason))
          return record_unanswerable_error(
              path, fmt::format("{} an unestablished baseline whose reason is not one printable line ({})", prefix,
                                text::escaped_controls(u->reason)));
        if (!has_timestamp_shape(u->attempted_at))
          return record_unanswerable_error(
              path, fmt::format("{} an unestablished baseline whose attempted_at is not a timestamp ({})", prefix,
                                text::escaped_controls(u->attempted_at)));
      }
    }
  }
  return {};
}

// Builds the known members only. read_record relies on `extra` being absent here to tell unknown
// keys apart, and record_text adds them afterwards.
records::JsonResult<records::Value> record_to_json(const ReleaseRecord& record) {
  Value doc = Value::object();
  doc.push_member("version", Value(static_cast<unsigned>(record.version)));
  doc.push_member("identity", Value(record.identity));
  put_two_level(doc, "baselines", record.baselines, [](const StoredBaseline& b) {
    // The baseline encoder writes to a JsonWriter, while this document is built from Values, so
    // its text is parsed back into one.
    records::JsonWriter w;
    records::stored_baseline_to_json(w, b);
    return *records::parse_json(std::move(w).take());
  });
  put_two_level(doc, "acknowledgements", record.acknowledgements, [](const StoredAcknowledgement& a) {
    Value o = superseded_value(SupersededRelease{a.version, a.recorded_at, a.actor});
    // An empty history is left out; read_acknowledgement takes the missing list as empty.
    if (!a.superseded.empty()) {
      Value list = Value::array();
      for (const auto& s : a.superseded) list.push(superseded_value(s));
      o.push_member("superseded", std::move(list));
    }
    return o;
  });
  put_two_level(doc, "observed", record.observed, [](const std::string& v) { return Value(v); });
  return doc;
}

Error record_serialize_error(const records::JsonError& e) {
  return Error::InvalidInput(fmt::format("cannot serialize the release record: {}", e.display()));
}

Error record_unanswerable_error(const std::filesystem::path& path, std::string_view detail) {
  return Error::InvalidInput(
      fmt::format("the release record at {} {}; it is a record this build cannot answer from", path.string(), detail));
}

// Gives the exact text of the file: known members, then the kept unknown keys restored, indented
// and ended by a newline.
Result<std::string> record_text(const ReleaseRecord& record) {
  auto encoded = record_to_json(record);
  if (!encoded) return record_serialize_error(encoded.error());
  records::restore_unknown_keys(*encoded, record.extra);
  return records::to_pretty(*encoded) + "\n";
}

// Applies one change to the record, starting from an empty one when there is no file yet. An error
// from `change` returns before the write, so the file stays as it was. The change must leave
// entries that pass check_record_entries, because they are tested on reading and not before
// writing.
Result<void> update_record(std::string_view identity, const std::function<Result<void>(ReleaseRecord&)>& change) {
  // Taken before the read and held to the end of the function. Reading first would let two updates
  // start from the same record, and the later write would lose the earlier change.
  KORVEL_TRY_ASSIGN(auto guard, locks::acquire(lock_name(identity)));
  KORVEL_TRY_ASSIGN(auto path, record_path(identity));
  KORVEL_TRY_ASSIGN(auto record, read_record(path, identity));
  KORVEL_TRY(change(record));
  KORVEL_TRY_ASSIGN(auto text, record_text(record));
  return home_files::write_atomically(path, text);
}

// Uses find at both levels, so asking about an unknown target does not add it. The result is a
// copy and stays valid when the record changes.
std::optional<StoredBaseline> baseline_at(const ByTargetAndLanding<StoredBaseline>& baselines,
                                          std::string_view target, std::string_view landing) {
  auto t = baselines.find(std::string(target));
  if (t == baselines.end()) return std::nullopt;
  auto l = t->second.find(std::string(landing));
  if (l == t->second.end()) return std::nullopt;
  return l->second;
}

// Looks up like baseline_at; the copy includes the superseded history.
std::optional<StoredAcknowledgement> acknowledgement_at(
    const ByTargetAndLanding<StoredAcknowledgement>& acknowledgements, std::string_view target,
    std::string_view landing) {
  auto t = acknowledgements.find(std::string(target));
  if (t == acknowledgements.end()) return std::nullopt;
  auto l = t->second.find(std::string(landing));
  if (l == t->second.end()) return std::nullopt;
  return l->second;
}

}  // namespace korvel::release
