#include "journal/journal_record.hpp"

#include "records/tagged.hpp"

#include <limits>
#include <utility>

namespace korvel::journal {

namespace {

using records::Object;

// Attaches the position of a byte offset of the parsed line to an error that has none.
JsonError at(JsonError e, std::string_view text, std::size_t offset) {
  if (e.has_position() || offset == 0) return e;
  auto [line, column] = records::position_of(text, offset);
  e.line = line;
  e.column = column;
  return e;
}

JsonError wrap(std::string_view key, const JsonError& inner) {
  std::string m(key);
  m += ": ";
  m += inner.message;
  JsonError e = records::json_error_from_string(std::move(m));
  e.line = inner.line;
  e.column = inner.column;
  return e;
}

JsonResult<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.is_uint()) {
    if (v.as_uint() > max) return records::invalid_value(records::describe_found(v), expected);
    return static_cast<std::uint64_t>(v.as_uint());
  }
  if (v.is_int()) return records::invalid_value(records::describe_found(v), expected);
  return records::invalid_type(records::describe_found(v), expected);
}

JsonResult<std::string> read_string(const Value& v) {
  if (!v.is_string()) return records::invalid_type(records::describe_found(v), "a string");
  return v.as_string();
}

JsonResult<std::optional<std::string>> read_opt_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v);
  if (!s) return std::move(s).error();
  return std::optional<std::string>(std::move(*s));
}

JsonResult<ArtifactRef> read_artifact_ref(const Value& v) {
  ArtifactRef ref;
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() != 3) return records::invalid_length(a.size(), records::with_elements("struct ArtifactRef", 3));
    auto id = read_string(a[0]);
    if (!id) return std::move(id).error();
    auto kind = read_string(a[1]);
    if (!kind) return std::move(kind).error();
    auto bytes = read_unsigned(a[2], std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!bytes) return std::move(bytes).error();
    return ArtifactRef{std::move(*id), std::move(*kind), *bytes};
  }
  if (!v.is_object()) return records::invalid_type(records::describe_found(v), "struct ArtifactRef");
  bool have_id = false, have_kind = false, have_bytes = false;
  for (const auto& m : v.as_object()) {
    if (m.key == "id") {
      auto s = read_string(m.value);
      if (!s) return std::move(s).error();
      ref.id = std::move(*s);
      have_id = true;
    } else if (m.key == "kind") {
      auto s = read_string(m.value);
      if (!s) return std::move(s).error();
      ref.kind = std::move(*s);
      have_kind = true;
    } else if (m.key == "bytes") {
      auto n = read_unsigned(m.value, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!n) return std::move(n).error();
      ref.bytes = *n;
      have_bytes = true;
    } else {
      return records::unknown_field(m.key, {"id", "kind", "bytes"});
    }
  }
  if (!have_id) return records::missing_field("id");
  if (!have_kind) return records::missing_field("kind");
  if (!have_bytes) return records::missing_field("bytes");
  return ref;
}

}  // namespace

const Value* Labels::find_extra(std::string_view key) const {
  for (const auto& m : extra)
    if (m.key == key) return &m.value;
  return nullptr;
}

void Labels::set_extra(std::string_view key, Value value) {
  for (auto& m : extra)
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  extra.push_back(records::Member{std::string(key), std::move(value)});
}

void Labels::remove_extra(std::string_view key) {
  for (auto it = extra.begin(); it != extra.end(); ++it)
    if (it->key == key) {
      extra.erase(it);
      return;
    }
}

void write_phase(Phase phase, records::JsonWriter& w) {
  w.key("phase");
  w.string(phase_name(phase));
}

Value labels_to_json(const Labels& l) {
  Value out = Value::object();
  auto fixed = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) out.set(key, Value(*v));
  };
  fixed("run_id", l.run_id);
  if (l.round) out.set("round", Value(static_cast<unsigned long long>(*l.round)));
  fixed("node", l.node);
  fixed("step", l.step);
  fixed("member", l.member);
  fixed("persona", l.persona);
  // An extra label of a fixed key's name takes that key's place.
  for (const auto& m : l.extra) out.set(m.key, m.value);
  return out;
}

JsonResult<Labels> labels_from_json(const Value& value) {
  if (!value.is_object()) return records::invalid_type(records::describe_found(value), "struct Labels");
  Labels l;
  for (const auto& m : value.as_object()) {
    std::optional<std::string>* field = nullptr;
    if (m.key == "run_id") field = &l.run_id;
    else if (m.key == "node") field = &l.node;
    else if (m.key == "step") field = &l.step;
    else if (m.key == "member") field = &l.member;
    else if (m.key == "persona") field = &l.persona;
    if (field) {
      auto s = read_opt_string(m.value);
      if (!s) return std::move(s).error();
      *field = std::move(*s);
    } else if (m.key == "round") {
      if (m.value.is_null()) {
        l.round.reset();
      } else {
        auto n = read_unsigned(m.value, std::numeric_limits<std::uint64_t>::max(), "u64");
        if (!n) return std::move(n).error();
        l.round = *n;
      }
    } else {
      l.set_extra(m.key, m.value);
    }
  }
  return l;
}

JsonResult<std::string> write_journal_record(const Envelope& e) {
  records::JsonWriter w(records::JsonWriter::Style::Compact);
  w.begin_object();
  w.key("v");
  w.uint(e.v);
  w.key("ts");
  w.string(e.ts);
  w.key("stream");
  w.string(e.stream);
  w.key("seq");
  w.uint(e.seq);
  w.key("source");
  w.string(e.source);
  w.key("kind");
  w.string(e.kind);
  if (e.phase) write_phase(*e.phase, w);
  w.key("labels");
  w.value(labels_to_json(e.labels));
  w.key("payload");
  if (e.payload.is_object()) w.value(e.payload);
  else w.value(Value::object());
  w.key("artifacts");
  w.begin_array();
  for (const auto& a : e.artifacts) {
    w.begin_object();
    w.key("id");
    w.string(a.id);
    w.key("kind");
    w.string(a.kind);
    w.key("bytes");
    w.uint(a.bytes);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return std::move(text).error();
  std::string line = std::move(*text);
  line += '\n';
  return line;
}

namespace {

const records::ParseOptions& payload_checked() {
  static const records::Shape envelope{{{"v", nullptr},
                                        {"ts", nullptr},
                                        {"stream", nullptr},
                                        {"seq", nullptr},
                                        {"source", nullptr},
                                        {"kind", nullptr},
                                        {"phase", nullptr},
                                        {"labels", nullptr},
                                        {"artifacts", nullptr}}};
  static const records::ParseOptions options = [] {
    records::ParseOptions o;
    o.shape = &envelope;
    o.keep_skimmed = false;
    return o;
  }();
  return options;
}

}  // namespace

JsonResult<Envelope> read_record(std::string_view text, PayloadReading payload) {
  static const records::ParseOptions built;
  auto parsed = records::parse_json(text, payload == PayloadReading::Built ? built : payload_checked());
  if (!parsed) return std::move(parsed).error();
  Value& root = *parsed;
  const std::size_t end = root.end_offset();
  if (!root.is_object()) return at(records::invalid_type(records::describe_found(root), "struct Envelope"), text, end);

  Envelope e;
  auto take = [&](std::string_view key) { return root.take(key); };

  auto required = [&](std::string_view key) -> JsonResult<Value> {
    auto v = take(key);
    if (!v) return at(records::missing_field(key), text, end);
    return std::move(*v);
  };

  {
    auto v = required("v");
    if (!v) return std::move(v).error();
    auto n = read_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return at(wrap("v", n.error()), text, v->end_offset());
    e.v = static_cast<std::uint32_t>(*n);
  }
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"ts", &e.ts}, {"stream", &e.stream}}) {
    auto v = required(key);
    if (!v) return std::move(v).error();
    auto s = read_string(*v);
    if (!s) return at(wrap(key, s.error()), text, v->end_offset());
    *field = std::move(*s);
  }
  {
    auto v = required("seq");
    if (!v) return std::move(v).error();
    auto n = read_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!n) return at(wrap("seq", n.error()), text, v->end_offset());
    e.seq = *n;
  }
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"source", &e.source}, {"kind", &e.kind}}) {
    auto v = required(key);
    if (!v) return std::move(v).error();
    auto s = read_string(*v);
    if (!s) return at(wrap(key, s.error()), text, v->end_offset());
    *field = std::move(*s);
  }
  if (auto v = take("labels")) {
    auto l = labels_from_json(*v);
    if (!l) return at(wrap("labels", l.error()), text, v->end_offset());
    e.labels = std::move(*l);
  }
  if (auto v = take("payload")) {
    // A payload that is no object is refused in the words of the whole reading.
    if (v->is_raw() && v->as_raw().first != '{') return read_record(text, PayloadReading::Built);
    if (!v->is_object() && !v->is_raw())
      return at(wrap("payload", records::invalid_type(records::describe_found(*v), "a map")), text, v->end_offset());
    e.payload = std::move(*v);
  }
  if (auto v = take("artifacts")) {
    if (!v->is_array())
      return at(wrap("artifacts", records::invalid_type(records::describe_found(*v), "a sequence")), text,
                v->end_offset());
    for (const auto& item : v->as_array()) {
      auto ref = read_artifact_ref(item);
      if (!ref) return at(wrap("artifacts", ref.error()), text, item.end_offset());
      e.artifacts.push_back(std::move(*ref));
    }
  }
  // What is left belongs to the dimensions, which know only `phase`.
  for (auto& m : root.as_object()) {
    if (m.key != "phase") return at(records::unknown_field(m.key, {"phase"}), text, m.key_end);
    auto p = records::phase_from_json_value(m.value);
    if (!p) return at(std::move(p).error(), text, m.value.end_offset());
    e.phase = *p;
  }
  return e;
}

}  // namespace korvel::journal
