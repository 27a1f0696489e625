/*
 * Fills a caller's slots from a parsed JSON value and turns word sets into indexes. read_struct
 * picks the form: an object goes through read_members by name, an array is read by position, and
 * other values are refused. The slots' own read functions store the values, so a refusal partway
 * leaves earlier slots already read. read_word_index stands apart and yields a position that
 * read_word_of casts to an enumeration.
 */
#include "records/retirement/struct_reader.hpp"

#include <string>

namespace korvel::records::retirement {

JsonStatus read_members(const Value& object, const ReadCtx& ctx, std::vector<StructSlot>& slots,
                        OtherMembers others) {
  std::vector<bool> seen(slots.size(), false);
  for (const Member& m : object.as_object()) {
    std::size_t k = 0;
    while (k < slots.size() && slots[k].name != m.key) ++k;
    // The scan ran past the last slot, so no name matched; the list of names is built only when
    // refusing.
    if (k == slots.size()) {
      if (others == OtherMembers::skip) continue;
      std::vector<std::string_view> names;
      for (const StructSlot& s : slots) names.push_back(s.name);
      return ctx.at_offset(m.key_end, records::unknown_field(m.key, names));
    }
    // Checked before the slot reads, so a repeated member cannot overwrite the first value.
    if (seen[k]) return ctx.at_offset(m.key_end, records::duplicate_field(m.key));
    seen[k] = true;
    JsonStatus st = slots[k].read(m.value);
    if (!st.ok()) return ctx.at(m.value, std::move(st).error());
  }
  // Runs after the whole object is read, so a bad or repeated member is reported ahead of a
  // missing one.
  for (std::size_t k = 0; k < slots.size(); ++k)
    if (slots[k].required && !seen[k]) return ctx.at(object, records::missing_field(slots[k].name));
  return {};
}

JsonStatus read_struct(const Value& v, const ReadCtx& ctx, std::string_view type_name, std::vector<StructSlot>& slots) {
  const std::string expecting = "struct " + std::string(type_name);
  if (v.is_object()) return read_members(v, ctx, slots, OtherMembers::skip);
  if (v.is_array()) {
    const Array& a = v.as_array();
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (k >= a.size()) {
        // Later slots are still visited, since one of them may not allow the array to end early.
        if (slots[k].may_end_early) continue;
        return ctx.at(v, records::invalid_length(k, records::with_elements(expecting, slots.size())));
      }
      JsonStatus st = slots[k].read(a[k]);
      if (!st.ok()) return ctx.at(a[k], std::move(st).error());
    }
    // Surplus elements are refused only once every slot has read its own, so a bad element is
    // reported first.
    if (a.size() > slots.size()) {
      if (ctx.from_text()) return ctx.at(v, records::json_error_custom("trailing characters"));
      return records::invalid_length(a.size(), "fewer elements in array");
    }
    return {};
  }
  return ctx.at(v, records::invalid_type(records::describe_found(v), expecting));
}

records::JsonResult<std::size_t> read_word_index(const Value& v, const ReadCtx& ctx,
                                                 std::span<const std::string_view> words) {
  auto match = [&](std::string_view word, std::uint32_t offset) -> records::JsonResult<std::size_t> {
    for (std::size_t k = 0; k < words.size(); ++k)
      if (word == words[k]) return k;
    return ctx.at_offset(offset, records::unknown_variant(word, std::vector<std::string_view>(words.begin(), words.end())));
  };
  if (v.is_string()) return match(v.as_string(), v.end_offset());
  if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.size() != 1)
      return ctx.at(v, records::invalid_value(records::describe_found(v), "map with a single key"));
    // The key is matched before its value is looked at: {"word": 1} with an unknown word is
    // refused for the word, not for the 1.
    auto k = match(members[0].key, members[0].key_end);
    if (!k) return k;
    if (!members[0].value.is_null())
      return ctx.at(members[0].value, records::invalid_type(records::describe_found(members[0].value), "unit variant"));
    return k;
  }
  return ctx.at(v, records::invalid_type(records::describe_found(v), ctx.from_text() ? "variant identifier" : "string or map"));
}

}  // namespace korvel::records::retirement
