// Reading an event filter from one YAML document (a JSON text is read by the same reader).

#include <yaml.h>


#include "journal/filter/filter.hpp"

namespace korvel::journal::filter {

namespace {

// One YAML document as a value: scalars typed by the YAML core schema (a quoted scalar is
// always a string), mappings with their keys in order and no key twice.
class YamlTree {
 public:
  explicit YamlTree(std::string_view text) {
    // libyaml reads from the caller's buffer without copying it, so `text` has to outlive the
    // tree. `read_filter` keeps to this by using the tree only within its own call.
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~YamlTree() { yaml_parser_delete(&parser_); }
  // The parser owns buffers that the destructor releases, so a copy would release them twice.
  YamlTree(const YamlTree&) = delete;
  YamlTree& operator=(const YamlTree&) = delete;

  // Walks the event stream in its fixed order: stream start, document start, the root node,
  // document end, stream end. It can be called once per tree, because the parser only moves
  // forward. Each event is deleted once its type and mark have been used, since libyaml allocates
  // memory for some of them.
  JsonResult<Value> read() {
    yaml_event_t ev;
    // Stream start, then exactly one document.
    if (!next(ev)) return fault();
    yaml_event_delete(&ev);
    if (!next(ev)) return fault();
    // A text of comments alone ends here too, as it starts no document. A lone "~" does start one
    // and comes back from `node` as null.
    if (ev.type == YAML_STREAM_END_EVENT) {
      yaml_event_delete(&ev);
      return Value::object();  // an empty text reads as an empty mapping
    }
    yaml_event_delete(&ev);
    auto root = node(0);
    if (!root) return root;
    if (!next(ev)) return fault();  // document end
    yaml_event_delete(&ev);
    if (!next(ev)) return fault();
    const bool more = ev.type != YAML_STREAM_END_EVENT;
    // Copied first, because deleting the event clears its fields. For a second document this is
    // the position where it starts.
    auto mark = ev.start_mark;
    yaml_event_delete(&ev);
    if (more) return at(records::json_error_custom("deserializing from YAML containing more than one document is not supported"), mark);
    return root;
  }

 private:
  bool next(yaml_event_t& ev) { return yaml_parser_parse(&parser_, &ev) != 0; }

  // Describes the parser's latest failure, so it belongs directly after a `next` that returned
  // false. The context, when there is one, goes in front, giving for example "while parsing a
  // block mapping, did not find expected key". The fallback text covers failures for which libyaml
  // sets no problem text.
  JsonError fault() {
    std::string m = parser_.problem ? parser_.problem : "the YAML text cannot be read";
    if (parser_.context) m = std::string(parser_.context) + ", " + m;
    return at(records::json_error_from_string(std::move(m)), parser_.problem_mark);
  }
  static JsonError at(JsonError e, const yaml_mark_t& mark) {
    e.line = mark.line + 1;
    e.column = mark.column + 1;
    return e;
  }

  static Value scalar(const yaml_event_t& ev) {
    // Built with the explicit length, because a double-quoted scalar can contain a zero byte
    // through an escape.
    std::string text(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
    if (ev.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return Value(std::move(text));
    // A key written without a value reaches this as an empty plain scalar, so `kind:` reads as
    // null. A quoted empty text has already been returned as a string.
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return Value();
    if (text == "true" || text == "True" || text == "TRUE") return Value(true);
    if (text == "false" || text == "False" || text == "FALSE") return Value(false);
    // The JSON reader decides what counts as a number. Anything else, `yes` for example, stays a
    // string.
    auto parsed = records::parse_json(text);
    if (parsed && parsed->is_number()) return std::move(*parsed);
    return Value(std::move(text));
  }

  JsonResult<Value> node(int depth) {
    yaml_event_t ev;
    if (!next(ev)) return fault();
    return node_from(ev, depth);
  }

  // Reads the next event: true (and consumed) when it ends the collection; otherwise the event
  // is left in `ev` for node_from.
  bool peek_end(yaml_event_t& ev, yaml_event_type_t end) {
    // Reset on every call, so a caller has to look at it straight after a false result, before
    // `node_from` goes down into another collection and overwrites it.
    failed_ = false;
    if (!next(ev)) {
      failed_ = true;
      return false;
    }
    if (ev.type == end) {
      yaml_event_delete(&ev);
      return true;
    }
    return false;
  }

  // Takes over `ev` and deletes it on every path, so callers must not touch it afterwards.
  // Collections call this function again for their items, each one level deeper, and the first
  // error ends the whole read.
  JsonResult<Value> node_from(yaml_event_t& ev, int depth) {
    // Push the already-read event back by handling it here.
    if (ev.type == YAML_SCALAR_EVENT) {
      Value v = scalar(ev);
      yaml_event_delete(&ev);
      return v;
    }
    // Anchors are not recorded anywhere in this class, so there would be nothing to resolve an
    // alias against.
    if (ev.type == YAML_ALIAS_EVENT) {
      auto mark = ev.start_mark;
      yaml_event_delete(&ev);
      return at(records::json_error_custom("an alias is not accepted in an event filter"), mark);
    }
    const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
    const bool map = ev.type == YAML_MAPPING_START_EVENT;
    auto mark = ev.start_mark;
    yaml_event_delete(&ev);
    if (!seq && !map) return at(records::json_error_custom("unexpected YAML event"), mark);
    // Bounds the recursion and with it the stack. The root has depth 0, so 65 collections can be
    // nested (depths 0 to 64) and the next one is refused; scalars have returned before this test
    // and do not count.
    if (depth > 64) return records::json_error_custom("recursion limit exceeded");
    if (seq) {
      Value out = Value::array();
      for (;;) {
        yaml_event_t peek;
        if (peek_end(peek, YAML_SEQUENCE_END_EVENT)) return out;
        if (failed_) return fault();
        auto item = node_from(peek, depth + 1);
        if (!item) return item;
        out.push(std::move(*item));
      }
    }
    Value out = Value::object();
    for (;;) {
      yaml_event_t peek;
      if (peek_end(peek, YAML_MAPPING_END_EVENT)) return out;
      if (failed_) return fault();
      // Kept because `node_from` deletes the key's event, while both errors below have to point at
      // the key.
      auto kmark = peek.start_mark;
      auto key = node_from(peek, depth + 1);
      if (!key) return key;
      // Keys are typed like other scalars, so an unquoted `true` or `12` is refused as a key, and
      // so is an empty one, which reads as null.
      if (!key->is_string()) return at(records::invalid_type(records::describe_found(*key), "a string key"), kmark);
      std::string k = key->as_string();
      // Checked before the value is read, which puts the error at the second occurrence and lets
      // `push_member` append below without creating a repeated key.
      if (out.find(k) != nullptr) return at(records::duplicate_field(k), kmark);
      yaml_event_t vev;
      // No test for the end of the mapping is needed here: libyaml follows each key with a value
      // event, supplying an empty scalar when none is written.
      if (!next(vev)) return fault();
      auto value = node_from(vev, depth + 1);
      if (!value) return value;
      out.push_member(std::move(k), std::move(*value));
    }
  }

  yaml_parser_t parser_{};
  bool failed_ = false;
};

// Takes the entry out of the map, leaving only selectors for `read_match_fields`. Missing and null
// both mean that the field is not asked about. A value of another type gives an error that begins
// with the key.
JsonResult<std::optional<std::string>> take_text(Value& map, std::string_view key) {
  auto v = map.take(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) {
    auto inner = records::invalid_type(records::describe_found(*v), "a string");
    return records::json_error_from_string(std::string(key) + ": " + inner.message);
  }
  return std::optional<std::string>(std::move(v->as_string()));
}

}  // namespace

JsonResult<std::optional<std::string>> read_matcher_source(Value& map) { return take_text(map, "source"); }
JsonResult<std::optional<std::string>> read_matcher_kind(Value& map) { return take_text(map, "kind"); }

// Runs on what is left of a matcher after `source` and `kind` were taken. A selector set to null
// stays unset, which makes it the same as one left out.
JsonResult<MatchFields> read_match_fields(const Value& map) {
  MatchFields f;
  for (const auto& m : map.as_object()) {
    if (m.key == "significance") {
      if (m.value.is_null()) continue;
      if (!m.value.is_string()) return records::invalid_type(records::describe_found(m.value), "a string");
      auto s = significance_from_name(m.value.as_string());
      if (!s) return records::json_error_from_string(s.error().message());
      f.significance = *s;
    } else if (m.key == "phase") {
      if (m.value.is_null()) continue;
      if (!m.value.is_string()) return records::invalid_type(records::describe_found(m.value), "a string");
      auto p = phase_from_name(m.value.as_string());
      if (!p) return records::json_error_from_string(unknown_phase_message(m.value.as_string()));
      f.phase = *p;
    } else {
      std::optional<std::string>* field = nullptr;
      if (m.key == "run_id") field = &f.run_id;
      else if (m.key == "node") field = &f.node;
      else if (m.key == "step") field = &f.step;
      else if (m.key == "member") field = &f.member;
      else if (m.key == "persona") field = &f.persona;
      // An unknown key is refused before its value is looked at, so a misspelt selector without a
      // value is still reported.
      if (field == nullptr)
        return records::unknown_field(m.key, {"significance", "phase", "run_id", "node", "step", "member", "persona"});
      if (m.value.is_null()) continue;
      if (!m.value.is_string()) return records::invalid_type(records::describe_found(m.value), "a string");
      *field = m.value.as_string();
    }
  }
  return f;
}

// Builds the value tree first, then reads the two lists out of it. Errors from the tree carry a
// line and column; values hold no position, so the shape and selector errors below name the list
// instead.
JsonResult<Filter> read_filter(std::string_view text) {
  YamlTree tree(text);
  auto root = tree.read();
  if (!root) return std::move(root).error();
  // A document holding only null gives a filter with no matchers, and `admits` lets every event
  // through such a filter.
  if (root->is_null()) return Filter{};
  if (!root->is_object()) return records::invalid_type(records::describe_found(*root), "struct Filter");
  Filter f;
  for (auto& m : root->as_object()) {
    // Each list is filled at most once, since the tree has already refused a repeated `include` or
    // `exclude`.
    std::vector<Matcher>* list = nullptr;
    if (m.key == "include") list = &f.include;
    else if (m.key == "exclude") list = &f.exclude;
    else return records::unknown_field(m.key, {"include", "exclude"});
    if (m.value.is_null()) continue;
    if (!m.value.is_array()) {
      auto inner = records::invalid_type(records::describe_found(m.value), "a sequence");
      return records::json_error_from_string(m.key + ": " + inner.message);
    }
    for (auto& item : m.value.as_array()) {
      if (!item.is_object()) {
        auto inner = records::invalid_type(records::describe_found(item), "a map");
        return records::json_error_from_string(m.key + ": " + inner.message);
      }
      Matcher matcher;
      // Both take their key out of `item` and so have to run before `read_match_fields`, which
      // knows neither name.
      auto source = read_matcher_source(item);
      if (!source) return std::move(source).error();
      matcher.source = std::move(*source);
      auto kind = read_matcher_kind(item);
      if (!kind) return std::move(kind).error();
      matcher.kind = std::move(*kind);
      auto fields = read_match_fields(item);
      if (!fields) return records::json_error_from_string(m.key + ": " + fields.error().message);
      matcher.fields = std::move(*fields);
      list->push_back(std::move(matcher));
    }
  }
  return f;
}

}  // namespace korvel::journal::filter
