#pragma once
// Parts of a stored JSON document that a fresh encoding of the same record would not write
// (keys unknown to this build, optional keys stored as null or as an empty object), kept so
// that rewriting a record does not lose what a newer or older build put there.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "records/json.hpp"

namespace korvel::records {

struct UnknownKeys {
  // Members of the stored object that the encoding lacks, in their stored order.
  Object missing;
  // Differences inside members (objects: by key) or elements (arrays: by index) that both hold.
  struct Inner {
    std::string key;
    std::size_t index = 0;
    std::shared_ptr<UnknownKeys> keys;
  };
  std::vector<Inner> inner;

  bool empty() const { return missing.empty() && inner.empty(); }
};

// What `stored` holds that `encoded` lacks. Objects are compared member by member (recursing
// where both values are objects, or arrays of one length); anything else holds nothing.
UnknownKeys capture_unknown_keys(const Value& stored, const Value& encoded);

// Puts the kept parts back into a new encoding: a kept key the encoding lacks is appended after
// its members; a key the encoding now has keeps the new value.
void restore_unknown_keys(Value& encoded, const UnknownKeys& keys);

}  // namespace korvel::records
