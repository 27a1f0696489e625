
/*
 * Turns cache entries and store listings into compact JSON and back, and computes the hashes that
 * tie them together. Encoding gives nothing if a path is not valid UTF-8. Decoding checks only
 * shape and types; lookup and read_listing then judge version, key, checksum and generation. The
 * checksum is taken over re-encoded values, so encode_answer and encode_stores define both the
 * file format and the hashed text, and a change to either makes existing entries fail their
 * checksum.
 */
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "records/json.hpp"
#include "recovery_cache/internal.hpp"
#include "recovery_cache/recovery_cache.hpp"

namespace korvel::recovery_cache {
namespace fs = std::filesystem;
using records::Value;

namespace internal {
std::string sha256_hex(std::string_view bytes) { return ids::sha256_hex(bytes); }

void append_json_string(std::string& out, std::string_view s) { records::append_json_string(out, s); }

std::optional<fs::path> home_dir() {
  auto home = home_files::home_dir();
  if (!home) return std::nullopt;
  return *home;
}
}  // namespace internal

namespace {
// Checks before appending, so out is unchanged when this returns false.
bool path_text(const fs::path& p, std::string& out) {
  if (!records::valid_utf8(p.native())) return false;
  internal::append_json_string(out, p.native());
  return true;
}

// Keeps the order of the list, which matters twice: the checksum covers it, and lookup compares
// stores by position. One unusable path fails the whole list.
std::optional<std::string> encode_stores(const std::vector<Generation>& stores) {
  std::string out = "[";
  for (std::size_t i = 0; i < stores.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"store\":";
    if (!path_text(stores[i].store, out)) return std::nullopt;
    out += ",\"generation\":";
    internal::append_json_string(out, stores[i].generation);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// The members of a record, from an object with exactly these members or an array in order.
std::optional<std::vector<const Value*>> members(const Value& v, std::initializer_list<std::string_view> names) {
  // The pointers lead into v, so v must outlive the result. They follow the order of names, not
  // the order in the file, which lets callers use fixed positions.
  std::vector<const Value*> out(names.size(), nullptr);
  if (v.is_array()) {
    if (v.as_array().size() != names.size()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &v.as_array()[i];
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  for (const auto& m : v.as_object()) {
    std::size_t i = 0;
    for (auto n : names) {
      if (n == m.key) break;
      ++i;
    }
    // With the names store and generation, a member "generation" gives position 1, while an
    // unknown "x" runs to 2, the size of the list, and is refused. A slot already filled means the
    // name came twice.
    if (i == names.size() || out[i] != nullptr) return std::nullopt;
    out[i] = &m.value;
  }
  for (auto* p : out)
    if (p == nullptr) return std::nullopt;
  return out;
}

// Refuses negative numbers, fractions and values above 32 bits: 4294967295 passes, 4294967296 does
// not, instead of being cut down to 0.
std::optional<std::uint32_t> read_u32(const Value* v) {
  if (!v->is_uint() || v->as_uint() > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v->as_uint());
}
// Null stands for a wrong type. The pointer leads into the parsed value and is valid only as long
// as that value lives.
const std::string* read_str(const Value* v) { return v->is_string() ? &v->as_string() : nullptr; }

// Finds the kind first, because it decides which other members are needed: "success" and
// "conflict" need exactly one "stdout" beside it, while "different" returns at once and ignores
// the rest. Unlike other records, an answer must be an object, not an array.
std::optional<Answer> read_answer(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  const Value* kind = nullptr;
  int kinds = 0;
  for (const auto& m : v.as_object())
    if (m.key == "kind") {
      kind = &m.value;
      ++kinds;
    }
  if (kinds != 1 || !kind->is_string()) return std::nullopt;
  const std::string& k = kind->as_string();
  if (k == "different") return Answer{Answer::Kind::Different, {}};
  Answer a;
  if (k == "success") a.kind = Answer::Kind::Success;
  else if (k == "conflict") a.kind = Answer::Kind::Conflict;
  else return std::nullopt;
  auto ms = members(v, {"kind", "stdout"});
  if (!ms || !(*ms)[1]->is_string()) return std::nullopt;
  a.out = (*ms)[1]->as_string();
  return a;
}

std::optional<Value> parse(std::string_view text) {
  records::ParseOptions opts;
  // Keeps repeated names visible, so that members and read_answer can refuse them instead of
  // seeing just one of the values.
  opts.keep_duplicates = true;
  auto v = records::parse_json(text, opts);
  if (!v) return std::nullopt;
  return std::move(v).value();
}
}  // namespace

// "different" is written without output, so anything in a.out is lost for that kind; store leaves
// it empty.
std::optional<std::string> encode_answer(const Answer& a) {
  switch (a.kind) {
    case Answer::Kind::Different:
      return std::string("{\"kind\":\"different\"}");
    case Answer::Kind::Success:
    case Answer::Kind::Conflict: {
      std::string out = a.kind == Answer::Kind::Success ? "{\"kind\":\"success\",\"stdout\":" : "{\"kind\":\"conflict\",\"stdout\":";
      internal::append_json_string(out, a.out);
      out.push_back('}');
      return out;
    }
  }
  return std::nullopt;
}

// Writes the checksum as it stands in e, so the caller must have set it from entry_checksum over
// the same key, answer and stores.
std::optional<std::string> encode_entry(const Entry& e) {
  auto answer = encode_answer(e.answer);
  auto stores = encode_stores(e.stores);
  if (!answer || !stores) return std::nullopt;
  std::string out = "{\"version\":" + std::to_string(e.version) + ",\"key\":";
  internal::append_json_string(out, e.key);
  out += ",\"answer\":" + *answer + ",\"stores\":" + *stores + ",\"checksum\":";
  internal::append_json_string(out, e.checksum);
  out.push_back('}');
  return out;
}

std::optional<std::string> encode_listing(const Listing& l) {
  std::string out = "{\"version\":" + std::to_string(l.version) + ",\"store\":";
  if (!path_text(l.store, out)) return std::nullopt;
  out += ",\"generation\":";
  internal::append_json_string(out, l.generation);
  out += ",\"held\":[";
  for (std::size_t i = 0; i < l.held.size(); ++i) {
    if (i) out.push_back(',');
    internal::append_json_string(out, l.held[i]);
  }
  out += "]}";
  return out;
}

// The strings found here point into v and are copied into e before v goes away. A single malformed
// store record rejects the whole entry.
std::optional<Entry> decode_entry(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::nullopt;
  auto ms = members(*v, {"version", "key", "answer", "stores", "checksum"});
  if (!ms) return std::nullopt;
  Entry e;
  auto version = read_u32((*ms)[0]);
  const std::string* key = read_str((*ms)[1]);
  auto answer = read_answer(*(*ms)[2]);
  const std::string* checksum = read_str((*ms)[4]);
  if (!version || !key || !answer || !checksum || !(*ms)[3]->is_array()) return std::nullopt;
  for (const Value& g : (*ms)[3]->as_array()) {
    auto gm = members(g, {"store", "generation"});
    if (!gm) return std::nullopt;
    const std::string* store = read_str((*gm)[0]);
    const std::string* gen = read_str((*gm)[1]);
    if (!store || !gen) return std::nullopt;
    e.stores.push_back(Generation{fs::path(*store), *gen});
  }
  e.version = *version;
  e.key = *key;
  e.answer = *answer;
  e.checksum = *checksum;
  return e;
}

std::optional<Listing> decode_listing(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::nullopt;
  auto ms = members(*v, {"version", "store", "generation", "held"});
  if (!ms) return std::nullopt;
  Listing l;
  auto version = read_u32((*ms)[0]);
  const std::string* store = read_str((*ms)[1]);
  const std::string* gen = read_str((*ms)[2]);
  if (!version || !store || !gen || !(*ms)[3]->is_array()) return std::nullopt;
  // Order and duplicates are kept as found, since generation_of is run over this list again and
  // any change would give another hash.
  for (const Value& h : (*ms)[3]->as_array()) {
    if (!h.is_string()) return std::nullopt;
    l.held.push_back(h.as_string());
  }
  l.version = *version;
  l.store = *store;
  l.generation = *gen;
  return l;
}

// Hashes "6", the digest, the answer and the stores, with a zero byte between them. Since the
// digest is included, an answer copied into another entry's file does not match. The first field
// is fixed text and does not follow the version in an Entry.
std::optional<std::string> entry_checksum(const std::string& digest, const Answer& answer,
                                          const std::vector<Generation>& stores) {
  auto a = encode_answer(answer);
  auto s = encode_stores(stores);
  if (!a || !s) return std::nullopt;
  std::string text = "6";
  text.push_back('\0');
  text += digest;
  text.push_back('\0');
  text += *a;
  text.push_back('\0');
  text += *s;
  return internal::sha256_hex(text);
}

// Depends on order, so callers pass names sorted, as they come from the set in a StoreRecord. The
// newline ends each name, so "ab", "c" and "a", "bc" hash differently. An empty store gets the
// hash of empty text, which is a valid generation.
std::string generation_of(const std::vector<std::string>& held) {
  std::string text;
  for (const auto& n : held) text += n + "\n";
  return internal::sha256_hex(text);
}

}  // namespace korvel::recovery_cache
