#include "native_refs/walks.hpp"

#include <map>
#include <string>
#include <tuple>

#include "native_objects/path_key.hpp"

namespace korvel::native_refs::walks {
using native_objects::Oid;
using native_objects::read_commit;
using native_objects::ReadContext;

namespace {
constexpr std::size_t kAncestorLimit = 4096;

struct MemoKeyHash {
  std::size_t operator()(const std::pair<std::string, Oid>& k) const noexcept {
    return std::hash<std::string>()(k.first) ^ native_objects::OidHash()(k.second);
  }
};
thread_local std::unordered_map<std::pair<std::string, Oid>, std::shared_ptr<const IdSet>, MemoKeyHash> t_memo;

std::string context_key(const ReadContext& c) { return native_objects::store_key_text(c.directory, c.extra); }
}  // namespace

std::optional<std::shared_ptr<const IdSet>> ancestor_set(const ReadContext& c, const Oid& id) {
  std::pair<std::string, Oid> key{context_key(c), id};
  if (auto it = t_memo.find(key); it != t_memo.end()) {
    if (!it->second) return std::nullopt;
    return it->second;
  }
  auto set = std::make_shared<IdSet>();
  set->insert(id);
  std::vector<Oid> stack{id};
  bool ok = true;
  while (!stack.empty() && ok) {
    Oid top = stack.back();
    stack.pop_back();
    auto rec = read_commit(c, top);
    if (!rec) {
      ok = false;
      break;
    }
    for (const Oid& p : (*rec)->parents)
      if (set->insert(p).second) stack.push_back(p);
    if (set->size() > kAncestorLimit) ok = false;
  }
  std::shared_ptr<const IdSet> result = ok ? std::shared_ptr<const IdSet>(set) : nullptr;
  t_memo.emplace(std::move(key), result);
  if (!result) return std::nullopt;
  return result;
}

std::optional<IdSet> exclusion_walk(const ReadContext& c, const Oid& tip, const std::vector<Oid>& excluded) {
  std::vector<std::shared_ptr<const IdSet>> sets;
  for (const Oid& h : excluded) {
    auto s = ancestor_set(c, h);
    if (!s) return std::nullopt;
    sets.push_back(*s);
  }
  auto hidden = [&](const Oid& x) {
    for (const auto& s : sets)
      if (s->count(x)) return true;
    return false;
  };
  IdSet visited;
  std::vector<Oid> stack{tip};
  while (!stack.empty()) {
    Oid x = stack.back();
    stack.pop_back();
    if (hidden(x) || visited.count(x)) continue;
    visited.insert(x);
    auto rec = read_commit(c, x);
    if (!rec) return std::nullopt;
    for (const Oid& p : (*rec)->parents) stack.push_back(p);
  }
  return visited;
}

std::optional<std::vector<Oid>> range_chain(const ReadContext& c, const Oid& a, const Oid& b) {
  if (!read_commit(c, a)) return std::nullopt;
  auto s = exclusion_walk(c, b, {a});
  if (!s) return std::nullopt;
  std::vector<Oid> chain;
  if (s->empty()) return chain;
  Oid cur = b;
  while (s->count(cur)) {
    auto rec = read_commit(c, cur);
    if (!rec || (*rec)->parents.size() >= 2) return std::nullopt;
    chain.push_back(cur);
    if ((*rec)->parents.empty()) break;
    cur = (*rec)->parents.front();
  }
  if (chain.size() != s->size()) return std::nullopt;
  return chain;
}

std::optional<Paint> merge_base_paint(const ReadContext& c, const Oid& a, const Oid& b) {
  Paint paint;
  // Greatest first: later time, then smaller insertion number, then greater id.
  using Entry = std::tuple<std::int64_t, std::int64_t, Oid>;  // (time, -insertion, id)
  std::map<Entry, bool> queue;
  std::int64_t next = 0;
  auto push = [&](const Oid& id, std::int64_t time) { queue.emplace(Entry{time, -(next++), id}, true); };
  paint.flags[a] |= 1;
  auto ra = read_commit(c, a);
  if (!ra) return std::nullopt;
  push(a, (*ra)->committer_time);
  paint.flags[b] |= 2;
  auto rb = read_commit(c, b);
  if (!rb) return std::nullopt;
  push(b, (*rb)->committer_time);
  auto any_live = [&] {
    for (const auto& [e, _] : queue)
      if (!(paint.flags[std::get<2>(e)] & 4)) return true;
    return false;
  };
  while (!queue.empty() && any_live()) {
    auto top = std::prev(queue.end());
    Oid id = std::get<2>(top->first);
    queue.erase(top);
    std::uint8_t f = paint.flags[id] & ~std::uint8_t{8};
    if (f == 3) {
      f = 7;
      if (!(paint.flags[id] & 8)) {
        paint.flags[id] |= 8;
        paint.results.push_back(id);
      }
    }
    auto rec = read_commit(c, id);
    if (!rec) return std::nullopt;
    for (const Oid& p : (*rec)->parents) {
      std::uint8_t& pf = paint.flags[p];
      if ((pf & f) == f) continue;
      pf |= f;
      auto pr = read_commit(c, p);
      if (!pr) return std::nullopt;
      push(p, (*pr)->committer_time);
    }
  }
  return paint;
}

}  // namespace korvel::native_refs::walks

namespace korvel::native_refs::walks {
namespace {
[[maybe_unused]] const bool registered = [] {
  native_objects::add_thread_cache_emptier([] { t_memo.clear(); });
  return true;
}();
}  // namespace
}  // namespace korvel::native_refs::walks
