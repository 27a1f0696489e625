// Reading release-targets.toml: locating the file, the version gate, the key test and the
// record binding over the generic TOML value (tables hand out their keys in byte order).

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "declaration/declaration.hpp"
#include "records/redact.hpp"
#include "records/toml.hpp"
#include "platform/read_file.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::declaration {

namespace {

using records::TomlValue;
using Kind = TomlValue::Kind;

// These are the keys a document may hold at the top level for each version up to the latest. Only
// the key test in parse_declaration reads this list; read_document compares key names itself, so a
// new top-level key has to be added in both places.
const std::vector<std::string_view> kDocumentKeys = {"schema_version", "probe", "target", "retired"};
// Versions 1 and 2 are both tested against this list; from version 3 on the longer list applies.
const std::vector<std::string_view> kTargetKeysV1 = {"id", "name", "what", "published_by", "manifest", "covers"};
// The order is part of the contract. A key's index here picks the case in read_target, the
// position of its value in the array form, and whether it is required: the first four are.
const std::vector<std::string_view> kTargetKeysV3 = {"id",       "name",   "what", "published_by",
                                                     "manifest", "covers", "adoption_instructions"};
const std::vector<std::string_view> kRetiredKeys = {"id", "why"};

bool declares(const std::vector<std::string_view>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A record failure: the reader's message, where it stands, and under which key.
struct Fault {
  std::string message;
  std::uint64_t line = 0, column = 0;
  std::string key;    // empty: the entry itself
  std::string place;  // "" for the document, else "[[target]] 2"
};

// Index 0 is the value and index 1 the fault. Callers test the index and hand the fault upwards
// unchanged, so the position recorded at the innermost value reaches the final message.
template <class T>
using Read = std::variant<T, Fault>;

Fault fault_at(const TomlValue& v, std::string message, std::string key, std::string place) {
  return Fault{std::move(message), v.line, v.column, std::move(key), std::move(place)};
}

// Names the value that was met, for the "invalid type" and "invalid value" messages. A datetime
// shares the table's answer, so a bare date where a string is wanted is reported as a map.
std::string found(const TomlValue& v) {
  switch (v.kind) {
    case Kind::String: return records::found_string(v.text);
    case Kind::Integer: return fmt::format("integer `{}`", v.integer);
    case Kind::Float: return records::found_float(v.floating);
    case Kind::Boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Array: return "sequence";
    case Kind::Datetime:
    case Kind::Table: return "map";
  }
  return "map";
}

// Where a record reading stands: the entry's place and the key being read.
struct At {
  std::string place;
  std::string key;
};

// Nothing is converted to text: `name = 3` is a type fault at the 3, not the name "3".
Read<std::string> text_value(const TomlValue& v, const At& at) {
  if (v.kind != Kind::String) return fault_at(v, records::invalid_type(found(v), "a string").message, at.key, at.place);
  return v.text;
}

// Runs in two stages: the value must be a string, then the given check must accept it. The check
// knows nothing of the file, so its refusal text is paired here with the value's position, key and
// place. Results are told apart by index because T may itself be std::string, which makes both
// alternatives of Checked<T> the same type.
template <class T>
Read<T> checked(const TomlValue& v, const At& at, declaration::Checked<T> (*check)(std::string)) {
  auto s = text_value(v, at);
  if (s.index() == 1) return std::get<1>(std::move(s));
  auto c = check(std::get<0>(std::move(s)));
  if (declaration::refused(c)) return fault_at(v, std::get<1>(std::move(c)), at.key, at.place);
  return std::get<0>(std::move(c));
}

// Stops at the first bad element. The fault then carries that element's own line and column, but
// still the key of the whole list. An empty array gives an empty list, and repeated identifiers
// are kept as they stand.
Read<std::vector<declaration::TargetIdentifier>> identifier_list(const TomlValue& v, const At& at) {
  if (v.kind != Kind::Array) return fault_at(v, records::invalid_type(found(v), "a sequence").message, at.key, at.place);
  std::vector<declaration::TargetIdentifier> out;
  for (const TomlValue& e : v.array) {
    auto id = checked<declaration::TargetIdentifier>(e, at, declaration::validate_identifier);
    if (id.index() == 1) return std::get<1>(std::move(id));
    out.push_back(std::get<0>(std::move(id)));
  }
  return out;
}

// Binds one target, from a table (keys in byte order) or from an array of its values in field order.
Read<DeclaredTarget> read_target(const TomlValue& v, const std::string& place) {
  DeclaredTarget t;
  bool has[7] = {};  // id, name, what, published_by, manifest, covers, adoption_instructions
  // Checks one value and stores it in the matching field of t. Both the array and the table form
  // go through here, so a field obeys the same rule in either.
  auto field = [&](std::size_t index, const TomlValue& value, std::string_view key) -> std::optional<Fault> {
    At at{place, std::string(key)};
    // Either moves the fault out or stores the checked value; the generic parameters let one
    // helper serve fields of different types.
    auto take = [&](auto r, auto& into) -> std::optional<Fault> {
      if (r.index() == 1) return std::get<1>(std::move(r));
      into = std::get<0>(std::move(r));
      return std::nullopt;
    };
    // Marked before the value is checked, which does no harm: a fault ends the whole reading, so
    // the flags are looked at only when every value passed.
    has[index] = true;
    switch (index) {
      case 0: return take(checked<declaration::TargetIdentifier>(value, at, declaration::validate_identifier), t.id);
      case 1: return take(checked<declaration::TargetName>(value, at, declaration::validate_target_name), t.name);
      case 2: return take(checked<DeclarationProse>(value, at, validate_prose), t.what);
      case 3: return take(checked<DeclarationProse>(value, at, validate_prose), t.published_by);
      case 4: return take(checked<DeclarationPath>(value, at, validate_path), t.manifest);
      case 5: return take(identifier_list(value, at), t.covers);
      case 6:
        return take(checked<declaration::AdoptionInstructions>(value, at, declaration::validate_adoption_instructions),
                    t.adoption_instructions);
    }
    return std::nullopt;
  };
  // In the array form the position stands for the key. Four values fill id, name, what and
  // published_by and leave the optional fields at their defaults; three are refused as too short.
  if (v.kind == Kind::Array) {
    if (v.array.size() < 4)
      return fault_at(v, records::invalid_length(v.array.size(), "struct DeclaredTarget with 7 elements").message, "",
                      place);
    // The bound of 7 keeps i inside kTargetKeysV3 and the cases of field.
    for (std::size_t i = 0; i < std::min<std::size_t>(v.array.size(), 7); ++i)
      if (auto f = field(i, v.array[i], kTargetKeysV3[i])) return std::move(*f);
    return t;
  }
  if (v.kind != Kind::Table)
    return fault_at(v, records::invalid_type(found(v), "struct DeclaredTarget").message, "", place);
  // Because keys come in byte order, the fault reported is the first by key, not by place in the
  // file: with both `id` and `covers` bad, the message is about `covers`.
  for (const auto& [key, value] : v.table) {
    auto it = std::find(kTargetKeysV3.begin(), kTargetKeysV3.end(), key);
    // For a version up to the latest, the key test has already refused such a key. The skip
    // therefore matters only for a newer schema_version, whose additional keys are passed over.
    if (it == kTargetKeysV3.end()) continue;
    if (auto f = field(static_cast<std::size_t>(it - kTargetKeysV3.begin()), value, key)) return std::move(*f);
  }
  // Only the first four keys are required, and the first one missing in list order is named. The
  // position is that of the entry, since an absent key has none.
  for (std::size_t i = 0; i < 4; ++i)
    if (!has[i]) return fault_at(v, records::missing_field(kTargetKeysV3[i]).message, "", place);
  return t;
}

// Works like read_target with two fields, both required. The flags has_id and has_why serve the
// table form alone, as the array form proves both present by its length.
Read<RetiredArtifact> read_retired(const TomlValue& v, const std::string& place) {
  RetiredArtifact r;
  bool has_id = false, has_why = false;
  auto field = [&](bool id, const TomlValue& value) -> std::optional<Fault> {
    At at{place, id ? "id" : "why"};
    if (id) {
      auto c = checked<declaration::TargetIdentifier>(value, at, declaration::validate_identifier);
      if (c.index() == 1) return std::get<1>(std::move(c));
      r.id = std::get<0>(std::move(c));
      has_id = true;
    } else {
      auto c = checked<DeclarationProse>(value, at, validate_prose);
      if (c.index() == 1) return std::get<1>(std::move(c));
      r.why = std::get<0>(std::move(c));
      has_why = true;
    }
    return std::nullopt;
  };
  if (v.kind == Kind::Array) {
    if (v.array.size() < 2)
      return fault_at(v, records::invalid_length(v.array.size(), "struct RetiredArtifact with 2 elements").message, "",
                      place);
    if (auto f = field(true, v.array[0])) return std::move(*f);
    if (auto f = field(false, v.array[1])) return std::move(*f);
    return r;
  }
  if (v.kind != Kind::Table)
    return fault_at(v, records::invalid_type(found(v), "struct RetiredArtifact").message, "", place);
  for (const auto& [key, value] : v.table) {
    if (key != "id" && key != "why") continue;
    if (auto f = field(key == "id", value)) return std::move(*f);
  }
  // An entry with neither key is reported for `id`, because this test comes first.
  if (!has_id) return fault_at(v, records::missing_field("id").message, "", place);
  if (!has_why) return fault_at(v, records::missing_field("why").message, "", place);
  return r;
}

// Reads each element of a section with the given reader and appends it to out. On a fault the
// entries read so far stay in out, which has no effect because read_document then drops the whole
// declaration.
template <class T>
std::optional<Fault> read_entries(const TomlValue& v, std::string_view section, std::vector<T>& out,
                                  Read<T> (*one)(const TomlValue&, const std::string&)) {
  if (v.kind != Kind::Array)
    return fault_at(v, records::invalid_type(found(v), "a sequence").message, std::string(section), "");
  for (std::size_t i = 0; i < v.array.size(); ++i) {
    // Entries are counted from 1 in messages: the element at index 1 of `target` is "[[target]]
    // 2".
    auto r = one(v.array[i], fmt::format("[[{}]] {}", section, i + 1));
    if (r.index() == 1) return std::get<1>(std::move(r));
    out.push_back(std::get<0>(std::move(r)));
  }
  return std::nullopt;
}

// Binds the top-level table: probe, retired, schema_version, target, in that order.
Read<Declaration> read_document(const TomlValue& doc) {
  Declaration d;
  bool has_version = false;
  // Keys not named below fall through without a fault. They occur only with a schema_version above
  // the latest, since parse_declaration refuses them in the others.
  for (const auto& [key, value] : doc.table) {
    std::optional<Fault> f;
    if (key == "probe") {
      // An empty place marks a key of the document itself, so the fault reads "for key `probe`"
      // with no entry after it.
      auto p = checked<DeclarationPath>(value, At{"", "probe"}, validate_path);
      if (p.index() == 1) f = std::get<1>(std::move(p));
      else d.probe = std::get<0>(std::move(p));
    } else if (key == "retired") {
      f = read_entries<RetiredArtifact>(value, "retired", d.retired, read_retired);
    } else if (key == "schema_version") {
      if (value.kind != Kind::Integer) {
        f = fault_at(value, records::invalid_type(found(value), "u32").message, key, "");
      } else if (value.integer < 0 || value.integer > 4294967295LL) {
        f = fault_at(value, records::invalid_value(found(value), "u32").message, key, "");
      } else {
        d.schema_version = static_cast<std::uint32_t>(value.integer);
        has_version = true;
      }
    } else if (key == "target") {
      f = read_entries<DeclaredTarget>(value, "target", d.target, read_target);
    }
    // The first fault ends the loop. As `retired` sorts before `schema_version`, a bad retired
    // entry is reported ahead of a version that is out of range.
    if (f) return std::move(*f);
  }
  if (!has_version) return fault_at(doc, records::missing_field("schema_version").message, "", "");
  return d;
}

// The reader's text of a fault: the position block, the message, then which key of which entry.
std::string fault_text(std::string_view text, const Fault& f) {
  std::string message = f.message;
  // A bad value has both parts and ends in, say, " for key `id` in [[target]] 2". A missing field
  // has an empty key and ends in " in [[target]] 2". A fault of the document itself adds nothing.
  if (!f.key.empty() && !f.place.empty()) message += fmt::format(" for key `{}` in {}", f.key, f.place);
  else if (!f.key.empty()) message += fmt::format(" for key `{}`", f.key);
  else if (!f.place.empty()) message += fmt::format(" in {}", f.place);
  toml::source_position pos{static_cast<toml::source_index>(f.line), static_cast<toml::source_index>(f.column)};
  return std::string(text::trim_newline(records::toml_error_at(text, pos, std::move(message)).display()));
}

std::string reader_text(const records::TomlError& e) { return std::string(text::trim_newline(e.display())); }

}  // namespace

// The hint appears only when the latest version knows the key: `adoption_instructions` under
// schema_version 2 gets it, a misspelled `nmae` does not.
Error refuse_undeclared_key(std::string_view path, std::string_view place, std::string_view key, std::int64_t version,
                            const std::vector<std::string_view>& latest_keys) {
  std::string hint;
  if (declares(latest_keys, key))
    hint = fmt::format(". schema_version {} does declare it, so declare that version to use it", kLatestSchemaVersion);
  return Error::InvalidInput(fmt::format(
      "the release declaration at {} names {} in {}, which schema_version {} does not declare; a misspelled key would "
      "otherwise be read as an absent one{}",
      path, text::quoted(key), place, version, hint));
}

// Goes from text to TOML, then to the generic value, then through the version gate, the key test,
// the binding and check_declaration. The version has to be known before the key test, because it
// decides which keys are allowed.
Result<Declaration> parse_declaration(std::string_view text, std::string_view path) {
  auto parsed = records::toml_parse(text);
  if (!parsed)
    return Error::InvalidInput(fmt::format("the release declaration at {} is not TOML: {}", path, reader_text(parsed.error())));
  auto generic = records::toml_value_from_any(*parsed);
  if (!generic)
    return Error::InvalidInput(
        fmt::format("the release declaration at {} is not TOML: {}", path, generic.error().display()));
  // A reference into generic, which must stay alive until the binding is done.
  const TomlValue& doc = *generic;

  // A missing version and one that is not an integer get the same message here, before
  // read_document could report either in its own words.
  auto version_it = doc.table.find("schema_version");
  if (version_it == doc.table.end() || version_it->second.kind != Kind::Integer)
    return Error::InvalidInput(fmt::format(
        "the release declaration at {} declares no schema_version; every declaration opens with `schema_version = "
        "{}`, before any table",
        path, kLatestSchemaVersion));
  std::int64_t version = version_it->second.integer;
  if (version <= 0)
    return Error::InvalidInput(
        fmt::format("the release declaration at {} declares schema_version {}; this build reads schema_version {} and newer",
                    path, version, kOldestSchemaVersion));

  // A version above the latest skips the key test, because this build cannot know which keys that
  // version declares. Binding still applies, so the required fields must be present and well
  // formed.
  if (version <= kLatestSchemaVersion) {
    for (const auto& [key, value] : doc.table)
      if (!declares(kDocumentKeys, key)) return refuse_undeclared_key(path, "the document", key, version, kDocumentKeys);
    auto test_entries = [&](std::string_view section, const std::vector<std::string_view>& keys,
                            const std::vector<std::string_view>& latest) -> std::optional<Error> {
      auto it = doc.table.find(std::string(section));
      // A section of the wrong shape is left alone here, as is an entry that is not a table;
      // read_document judges both and can point at the position.
      if (it == doc.table.end() || it->second.kind != Kind::Array) return std::nullopt;
      const auto& elements = it->second.array;
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (elements[i].kind != Kind::Table) continue;
        for (const auto& [key, value] : elements[i].table)
          if (!declares(keys, key))
            return refuse_undeclared_key(path, fmt::format("[[{}]] {}", section, i + 1), key, version, latest);
      }
      return std::nullopt;
    };
    if (auto e = test_entries("target", version >= 3 ? kTargetKeysV3 : kTargetKeysV1, kTargetKeysV3)) return *e;
    // Retired entries have the same keys in each version, so one list is passed twice and the
    // refusal never carries the hint.
    if (auto e = test_entries("retired", kRetiredKeys, kRetiredKeys)) return *e;
  }

  auto bound = read_document(doc);
  if (bound.index() == 1)
    return Error::InvalidInput(fmt::format("the release declaration at {} is not the shape schema_version {} declares: {}",
                                           path, version, fault_text(text, std::get<1>(bound))));
  Declaration d = std::get<0>(std::move(bound));
  // Runs on the bound declaration, when each single value has already passed its own check. An
  // error from it is returned as it is.
  KORVEL_TRY(check_declaration(d, path));
  return d;
}

namespace {

// Messages quote the file's text: a secret in it stays out of the answer, and so out of the
// journal and the terminal.
Error shown(Error e) {
  // Other kinds pass through untouched. The rebuilt error keeps the kind and the redacted message;
  // a name or cause set on the original is not carried over.
  if (e.kind() != ErrorKind::InvalidInput) return e;
  return Error::InvalidInput(records::redact::redact_text(records::redact::redactor_from_env(), e.message()));
}

Result<Declaration> read_located(std::string_view given) {
  namespace fs = std::filesystem;
  fs::path path{std::string(given)};
  std::error_code ec;
  fs::path checkout = path.parent_path();
  // A directory is its own checkout and gets the file name appended; for a file, the directory it
  // lies in is the checkout. The error_code overload reports failure without throwing, so a path
  // that does not exist simply counts as no directory.
  if (fs::is_directory(fs::status(path, ec))) {
    checkout = path;
    path /= std::string(kFileName);
  }
  // Hides the function shown() for the rest of this body, so redaction has to happen in the
  // caller.
  const std::string shown = path.string();
  ec.clear();
  // fs::status follows links, so a link to a regular file passes this test. Whether its target
  // lies within the checkout is decided by the read below.
  if (!fs::is_regular_file(fs::status(path, ec)))
    return Error::InvalidInput(fmt::format(
        "{} declares no release targets: there is no {} there, so nothing says what this repository publishes", shown,
        kFileName));
  platform::FileRead file = platform::read_checkout_file(path, checkout, platform::file_kinds::kReleaseDeclaration);
  // Tested ahead of ok(), so that a link leading out gets this explanation and not the general
  // "cannot read" one.
  if (file.refusal == platform::FileRead::Refusal::OutOfCheckout)
    return Error::InvalidInput(fmt::format(
        "the release declaration at {} is a link out of the checkout; a declaration is a file the repository "
        "carries, so it is not read",
        shown));
  if (!file.ok())
    return Error::InvalidInput(fmt::format("cannot read the release declaration at {}: {}", shown, file.reason()));
  if (!utf8::valid(file.text))
    return Error::InvalidInput(
        fmt::format("cannot read the release declaration at {}: stream did not contain valid UTF-8", shown));
  return parse_declaration(file.text, shown);
}

}  // namespace

// Every refusal of read_located passes through shown() here, including those of parse_declaration.
// Calling parse_declaration directly returns its messages unredacted.
Result<Declaration> read_declaration(std::string_view given) {
  auto read = read_located(given);
  if (!read) return shown(std::move(read).error());
  return read;
}

}  // namespace korvel::declaration
