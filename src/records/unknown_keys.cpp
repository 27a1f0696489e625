/*
 * Walks two JSON trees in step to note what the first holds and the second lacks, then walks a
 * later encoding the same way to put the noted parts back.
 */
#include "records/unknown_keys.hpp"

namespace korvel::records {

UnknownKeys capture_unknown_keys(const Value& stored, const Value& encoded) {
  UnknownKeys out;
  if (stored.is_object() && encoded.is_object()) {
    for (const Member& m : stored.as_object()) {
      const Value* now = encoded.find(m.key);
      if (!now) {
        out.missing.push_back(Member{m.key, m.value, 0});
        continue;
      }
      UnknownKeys inner = capture_unknown_keys(m.value, *now);
      if (!inner.empty())
        out.inner.push_back({m.key, 0, std::make_shared<UnknownKeys>(std::move(inner))});
    }
  } else if (stored.is_array() && encoded.is_array() && stored.as_array().size() == encoded.as_array().size()) {
    // Elements pair up by position alone, which is why arrays of different lengths are not
    // compared: after an insertion, equal indexes could mean different elements.
    const Array& a = stored.as_array();
    const Array& b = encoded.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      UnknownKeys inner = capture_unknown_keys(a[i], b[i]);
      if (!inner.empty()) out.inner.push_back({{}, i, std::make_shared<UnknownKeys>(std::move(inner))});
    }
  }
  return out;
}

void restore_unknown_keys(Value& encoded, const UnknownKeys& keys) {
  if (encoded.is_object()) {
    for (const auto& in : keys.inner)
      if (Value* v = encoded.find(in.key)) restore_unknown_keys(*v, *in.keys);
    // A kept key is added only where it is absent, so restoring twice adds nothing the second
    // time.
    for (const Member& m : keys.missing)
      if (!encoded.find(m.key)) encoded.push_member(m.key, m.value);
  } else if (encoded.is_array()) {
    Array& a = encoded.as_array();
    for (const auto& in : keys.inner)
      if (in.index < a.size()) restore_unknown_keys(a[in.index], *in.keys);
  }
}

}  // namespace korvel::records
