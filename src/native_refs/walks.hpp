#pragma once
// Bounded walks over the commit graph, reading commits only through the commit reader.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "native_objects/question.hpp"
#include "native_objects/repositories.hpp"

namespace korvel::native_refs::walks {

using IdSet = std::unordered_set<native_objects::Oid, native_objects::OidHash>;

std::optional<std::vector<native_objects::Oid>> range_chain(const native_objects::ReadContext& c,
                                                            const native_objects::Oid& a, const native_objects::Oid& b);
std::optional<IdSet> exclusion_walk(const native_objects::ReadContext& c, const native_objects::Oid& tip,
                                    const std::vector<native_objects::Oid>& excluded);
std::optional<std::shared_ptr<const IdSet>> ancestor_set(const native_objects::ReadContext& c,
                                                         const native_objects::Oid& id);
struct Paint {
  std::unordered_map<native_objects::Oid, std::uint8_t, native_objects::OidHash> flags;
  std::vector<native_objects::Oid> results;
};
std::optional<Paint> merge_base_paint(const native_objects::ReadContext& c, const native_objects::Oid& a,
                                      const native_objects::Oid& b);

}  // namespace korvel::native_refs::walks
