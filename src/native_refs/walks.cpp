#include "native_refs/walks.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "native_objects/read_scope.hpp"

namespace korvel::native_refs::walks {
using native_objects::Oid;
using native_objects::read_commit;
using native_objects::ReadContext;

namespace {

enum : std::uint8_t { Excluded = 1, Seen = 2, Added = 4, Parsed = 8 };
struct Node {
  Oid id;
  std::uint8_t flags = 0;
  native_objects::CommitRef commit;
};

// The nodes of one walk by id: an open-addressed table of node addresses over a deque, whose
// nodes stay where they are as it grows.
class Nodes {
 public:
  Nodes() : slots_(1024, nullptr) {}
  Node& operator[](const Oid& id) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = native_objects::OidHash()(id) & mask;; i = (i + 1) & mask) {
      Node* n = slots_[i];
      if (n == nullptr) break;
      if (n->id == id) return *n;
    }
    if ((store_.size() + 1) * 2 > slots_.size()) grow();
    Node& n = store_.emplace_back();
    n.id = id;
    place(&n);
    return n;
  }

 private:
  void place(Node* n) {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = native_objects::OidHash()(n->id) & mask;
    while (slots_[i] != nullptr) i = (i + 1) & mask;
    slots_[i] = n;
  }
  void grow() {
    slots_.assign(slots_.size() * 2, nullptr);
    for (Node& n : store_) place(&n);
  }
  std::deque<Node> store_;
  std::vector<Node*> slots_;
};

}  // namespace

std::optional<std::vector<Oid>> limited_walk(const ReadContext& c, const std::vector<std::pair<Oid, bool>>& tips) {
  Nodes nodes;
  // "Parsing" a commit is reading it: only a read commit's parents are known, and marking stops
  // at commits whose parents are not known yet, as git's does.
  auto parse = [&](const Oid& id) -> Node* {
    Node& n = nodes[id];
    if (!(n.flags & Parsed)) {
      auto rec = read_commit(c, id);
      if (!rec) return nullptr;
      n.commit = *rec;
      n.flags |= Parsed;
    }
    return &n;
  };
  std::vector<const Node*> pending;
  auto mark_parents_excluded = [&](const Node& from) {
    auto mark_one = [&](const Oid& id) {
      Node& n = nodes[id];
      if (n.flags & Excluded) return;
      n.flags |= Excluded;
      if (n.flags & Parsed) pending.push_back(&n);
    };
    for (const Oid& p : from.commit->parents) mark_one(p);
    while (!pending.empty()) {
      const Node* n = pending.back();
      pending.pop_back();
      for (const Oid& p : n->commit->parents) mark_one(p);
    }
  };
  // The date-ordered list: newest first, and among one date the first queued first.
  struct Entry {
    std::int64_t time;
    std::uint64_t order;
    Node* node;
  };
  auto later = [](const Entry& x, const Entry& y) { return x.time != y.time ? x.time < y.time : x.order > y.order; };
  std::vector<Entry> queue;
  std::uint64_t queued = 0;
  auto push = [&](Node& n) {
    queue.push_back({n.commit->committer_time, queued++, &n});
    std::push_heap(queue.begin(), queue.end(), later);
  };

  // As git takes its arguments: every excluded tip flagged first, then each tip read in turn and
  // an excluded one's parents marked with what is known of history at that moment.
  for (const auto& [id, excluded] : tips)
    if (excluded) nodes[id].flags |= Excluded;
  for (const auto& [id, excluded] : tips) {
    Node* n = parse(id);
    if (!n) return std::nullopt;
    if (excluded) mark_parents_excluded(*n);
  }
  for (const auto& [id, excluded] : tips) {
    Node& n = nodes[id];
    if (n.flags & Seen) continue;
    n.flags |= Seen;
    push(n);
  }

  constexpr int kSlop = 5;
  int slop = kSlop;
  std::int64_t date = std::numeric_limits<std::int64_t>::max();
  std::vector<const Node*> shown;
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), later);
    const Entry top = queue.back();
    queue.pop_back();
    Node* commit = top.node;
    if (!(commit->flags & Added)) {
      commit->flags |= Added;
      const bool excluded = commit->flags & Excluded;
      const native_objects::CommitRef record = commit->commit;
      for (const Oid& p : record->parents) {
        Node* parent = parse(p);
        if (!parent) return std::nullopt;
        if (excluded) {
          parent->flags |= Excluded;
          if (!parent->commit->parents.empty()) mark_parents_excluded(*parent);
        }
        if (parent->flags & Seen) continue;
        parent->flags |= Seen;
        push(*parent);
      }
    }
    if (commit->flags & Excluded) {
      mark_parents_excluded(*commit);
      // Still interesting while the list holds a commit as new as the last one shown, or any
      // commit not excluded; then five more.
      if (queue.empty()) break;
      bool interesting = date <= queue.front().time;  // the heap's top is the list's head
      for (std::size_t i = 0; !interesting && i < queue.size(); ++i) interesting = !(queue[i].node->flags & Excluded);
      slop = interesting ? kSlop : slop - 1;
      if (slop) continue;
      break;
    }
    date = top.time;
    shown.push_back(commit);
  }
  std::vector<Oid> out;
  for (const Node* n : shown)
    if (!(n->flags & Excluded)) out.push_back(n->id);
  return out;
}

std::optional<Paint> merge_base_paint(const ReadContext& c, const Oid& a, const Oid& b, std::uint64_t most) {
  Paint paint;
  std::uint64_t taken = 0;
  // Greatest first: later time, then smaller insertion number, then greater id.
  using Entry = std::tuple<std::int64_t, std::int64_t, Oid>;  // (time, -insertion, id)
  std::map<Entry, bool> queue;
  std::int64_t next = 0;
  // How many entries of the list each id has, and how many entries are of ids not yet stale: the
  // walk goes on while any is left, and a stale id stays stale.
  std::unordered_map<Oid, std::uint32_t, native_objects::OidHash> entries;
  std::size_t live = 0;
  auto push = [&](const Oid& id, std::int64_t time) {
    if (!queue.emplace(Entry{time, -(next++), id}, true).second) return;
    ++entries[id];
    if (!(paint.flags[id] & 4)) ++live;
  };
  paint.flags[a] |= 1;
  auto ra = read_commit(c, a);
  if (!ra) return std::nullopt;
  push(a, (*ra)->committer_time);
  paint.flags[b] |= 2;
  auto rb = read_commit(c, b);
  if (!rb) return std::nullopt;
  push(b, (*rb)->committer_time);
  while (!queue.empty() && live > 0) {
    if (taken++ == most) {
      paint.cut = true;
      return paint;
    }
    auto top = std::prev(queue.end());
    Oid id = std::get<2>(top->first);
    queue.erase(top);
    --entries[id];
    if (!(paint.flags[id] & 4)) --live;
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
      if ((f & 4) && !(pf & 4)) live -= entries[p];
      pf |= f;
      auto pr = read_commit(c, p);
      if (!pr) return std::nullopt;
      push(p, (*pr)->committer_time);
    }
  }
  return paint;
}

std::optional<Ancestry> ancestry_of(const ReadContext& c, const Oid& tip) {
  Ancestry out;
  std::vector<Oid> stack{tip};
  out.members.insert(tip);
  // A history longer than half the question's read budget is left alone: walking it whole would
  // spend what the walk of the two sides needs to answer without git.
  const std::uint64_t most = native_objects::ReadCacheScope::fresh_read_budget() / 2;
  while (!stack.empty()) {
    if (out.members.size() > most) return std::nullopt;
    Oid id = stack.back();
    stack.pop_back();
    auto rec = read_commit(c, id);
    if (!rec) return std::nullopt;
    for (const Oid& p : (*rec)->parents)
      if (out.members.insert(p).second) stack.push_back(p);
  }
  return out;
}

std::optional<std::vector<Oid>> meeting_points(const ReadContext& c, const Ancestry& ancestry, const Oid& from) {
  std::vector<Oid> met;
  if (ancestry.members.contains(from)) {
    if (!read_commit(c, from)) return std::nullopt;
    met.push_back(from);
    return met;
  }
  IdSet seen{from};
  std::vector<Oid> stack{from};
  while (!stack.empty()) {
    Oid id = stack.back();
    stack.pop_back();
    auto rec = read_commit(c, id);
    if (!rec) return std::nullopt;
    for (const Oid& p : (*rec)->parents) {
      if (!seen.insert(p).second) continue;
      if (ancestry.members.contains(p)) met.push_back(p);
      else stack.push_back(p);
    }
  }
  return met;
}

}  // namespace korvel::native_refs::walks
