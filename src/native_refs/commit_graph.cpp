/*
 * Reads git's commit-graph files through memory maps and uses them to decide whether one commit
 * reaches another. Opening checks each layer's structure and numbers the commits across all
 * layers, so that one position leads to an id, a tree, a level and parent positions. The walk
 * checks both end commits against the object store, then goes from descendant to ancestor, reading
 * commit objects only outside the graph. Opened graphs are kept per thread until the thread's
 * caches are emptied.
 */
#include "native_refs/commit_graph.hpp"

#include <git2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "native_objects/path_key.hpp"
#include "native_objects/repositories.hpp"
#include "native_refs/util.hpp"

namespace korvel::native_refs::commit_graph {
namespace fs = std::filesystem;
using native_objects::Oid;

namespace {

constexpr std::size_t kHash = 20;
// A commit's record is a 20-byte tree id, two 4-byte parent words and 8 bytes that begin with the
// level: 36 bytes.
constexpr std::size_t kDataWidth = kHash + 16;
// Stands where a parent position would be, so real positions must stay below it; Graph::open
// enforces this.
constexpr std::uint32_t kNoParent = 0x70000000;
// In a record's second parent word this bit says the rest is an index into the edge list; in an
// edge entry it marks the last parent.
constexpr std::uint32_t kHighBit = 0x80000000;

// The file stores numbers high byte first; building them bytewise works on every host and at
// unaligned offsets.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }
// Packs the letters in the order be32 reads them, so "OIDF" gives 0x4F494446 and compares directly
// with a table entry.
constexpr std::uint32_t chunk_id(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

Oid oid_from(const std::uint8_t* p) {
  Oid o;
  std::memcpy(o.bytes.data(), p, kHash);
  return o;
}

std::optional<Oid> oid_from_hex(std::string_view hex) {
  if (!util::is_lower_hex40(hex)) return std::nullopt;
  return native_objects::parse_oid(std::string(hex));
}

}  // namespace

// Tests one mapped file against the ids of the layers below it and sets the layer's pointers only
// after every test has passed. The pointers lead into the mapping, so they are valid only while it
// lives.
bool Graph::read_layer(Layer& layer, std::span<const Oid> bases) {
  auto bytes = layer.file.bytes();
  const std::uint8_t* p = bytes.data();
  const std::size_t size = bytes.size();
  // The header and the trailing checksum must fit before the header bytes are read.
  if (size < 8 + kHash || std::memcmp(p, "CGPH", 4) != 0) return false;
  if (p[4] != 1 || p[5] != 1) return false;  // format 1, SHA-1
  const std::size_t chunks = p[6];
  if (p[7] != bases.size()) return false;
  // The table has one closing entry beyond the chunk count: with 3 chunks it ends at 8 + 12 * 4 =
  // 56.
  const std::size_t table_end = 8 + 12 * (chunks + 1);
  const std::size_t body_end = size - kHash;
  if (table_end > body_end) return false;

  std::size_t oidf = 0, oidl = 0, oidl_size = 0, cdat = 0, cdat_size = 0, edge = 0, edge_size = 0, base = 0,
              base_size = 0;
  bool seen_fanout = false, seen_ids = false, seen_data = false, seen_base = false;
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::uint8_t* entry = p + 8 + 12 * i;
    const std::uint32_t id = be32(entry);
    const std::uint64_t start = be64(entry + 4);
    // A chunk ends where the next one starts, so this reads the offset field of the following
    // entry: 12 bytes on, then past its 4-byte id. The closing entry gives the last chunk its end.
    const std::uint64_t end = be64(entry + 16);
    // Keeps each chunk between the table and the checksum, which the unchecked reads later depend
    // on. Chunks with an id not handled below are skipped once they pass.
    if (id == 0 || start < table_end || end < start || end > body_end) return false;
    const std::size_t len = static_cast<std::size_t>(end - start);
    if (id == chunk_id("OIDF")) {
      if (len != 256 * 4) return false;
      oidf = start;
      seen_fanout = true;
    } else if (id == chunk_id("OIDL")) {
      oidl = start, oidl_size = len, seen_ids = true;
    } else if (id == chunk_id("CDAT")) {
      cdat = start, cdat_size = len, seen_data = true;
    } else if (id == chunk_id("EDGE")) {
      if (len % 4 != 0) return false;
      edge = start, edge_size = len;
    } else if (id == chunk_id("BASE")) {
      base = start, base_size = len, seen_base = true;
    }
  }
  if (be32(p + 8 + 12 * chunks) != 0) return false;
  if (!seen_fanout || !seen_ids || !seen_data) return false;

  std::uint32_t previous = 0;
  // Entry i counts the ids whose first byte is at most i, so the values may not fall and the last
  // one is the layer's commit count.
  for (int i = 0; i < 256; ++i) {
    std::uint32_t n = be32(p + oidf + 4 * i);
    if (n < previous) return false;
    previous = n;
  }
  const std::uint32_t count = previous;
  // The tables must match the count exactly: 3 commits need 60 bytes of ids and 108 of records.
  // Widening before the multiplication avoids a 32-bit wrap.
  if (oidl_size != std::size_t{count} * kHash || cdat_size != std::size_t{count} * kDataWidth) return false;

  // A layer names the layers it builds on; they must be the ones below it, in order.
  if (bases.empty() != !seen_base) return false;
  if (seen_base) {
    if (base_size != bases.size() * kHash) return false;
    for (std::size_t i = 0; i < bases.size(); ++i)
      if (std::memcmp(p + base + kHash * i, bases[i].bytes.data(), kHash) != 0) return false;
  }
  layer.fanout = p + oidf;
  layer.oids = p + oidl;
  layer.data = p + cdat;
  // Without an edge chunk the count is zero, so parents_at never reads through the null pointer.
  layer.edges = edge_size ? p + edge : nullptr;
  layer.edge_count = edge_size / 4;
  layer.count = count;
  return true;
}

std::optional<Graph> Graph::open(const fs::path& objects_dir) {
  Graph g;
  const fs::path info = objects_dir / "info";
  // A single file takes precedence: if it opens but fails its checks, the chain is not tried.
  if (auto single = platform::MappedFile::open(info / "commit-graph")) {
    Layer layer;
    layer.file = std::move(*single);
    if (!read_layer(layer, {})) return std::nullopt;
    g.layers_.push_back(std::move(layer));
  } else {
    auto chain = util::read_whole(info / "commit-graphs" / "commit-graph-chain");
    if (!chain) return std::nullopt;
    std::vector<Oid> hashes;
    bool ok = true;
    util::for_each_line(*chain, [&](std::string_view line) {
      auto id = oid_from_hex(line);
      if (!id) ok = false;
      else hashes.push_back(*id);
      return ok;
    });
    if (!ok || hashes.empty()) return std::nullopt;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      auto file = platform::MappedFile::open(info / "commit-graphs" / ("graph-" + hashes[i].hex() + ".graph"));
      if (!file) return std::nullopt;
      Layer layer;
      layer.file = std::move(*file);
      // The file's own checksum is the name the chain gives it.
      auto bytes = layer.file.bytes();
      if (bytes.size() < kHash || std::memcmp(bytes.data() + bytes.size() - kHash, hashes[i].bytes.data(), kHash) != 0)
        return std::nullopt;
      // The chain lists the lowest layer first, so layer i is checked against the i hashes before
      // it, and layer 0 against none.
      if (!read_layer(layer, std::span<const Oid>(hashes.data(), i))) return std::nullopt;
      g.layers_.push_back(std::move(layer));
    }
  }
  // Layers of 3 and 2 commits get bases 0 and 3, and a total of 5. Summing in 64 bits and stopping
  // at kNoParent keeps every position distinct from the marker and clear of the high bit.
  std::uint64_t total = 0;
  for (auto& layer : g.layers_) {
    layer.base = static_cast<std::uint32_t>(total);
    total += layer.count;
    if (total >= kNoParent) return std::nullopt;
  }
  g.total_ = static_cast<std::uint32_t>(total);
  return g;
}

std::optional<std::uint32_t> Graph::find(const Oid& id) const {
  const unsigned first = id.bytes[0];
  for (const auto& layer : layers_) {
    // The fan-out narrows the binary search to ids sharing the first byte: for 5 it runs from
    // entry 4 up to, but not including, entry 5. First byte 0 has no entry before it and starts at
    // 0.
    std::uint32_t lo = first == 0 ? 0 : be32(layer.fanout + 4 * (first - 1));
    std::uint32_t hi = be32(layer.fanout + 4 * first);
    if (hi > layer.count) hi = layer.count;
    while (lo < hi) {
      std::uint32_t mid = lo + (hi - lo) / 2;
      int c = std::memcmp(layer.oids + std::size_t{mid} * kHash, id.bytes.data(), kHash);
      if (c == 0) return layer.base + mid;
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
  }
  return std::nullopt;
}

const Graph::Layer& Graph::layer_of(std::uint32_t pos) const {
  // Going from the top layer down, the first base not above pos belongs to the layer that holds
  // it. Callers must pass a position below total_.
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it)
    if (pos >= it->base) return *it;
  return layers_.front();
}

Oid Graph::id_at(std::uint32_t pos) const {
  const Layer& l = layer_of(pos);
  return oid_from(l.oids + std::size_t{pos - l.base} * kHash);
}

Oid Graph::tree_at(std::uint32_t pos) const {
  const Layer& l = layer_of(pos);
  return oid_from(l.data + std::size_t{pos - l.base} * kDataWidth);
}

std::uint32_t Graph::level_at(std::uint32_t pos) const {
  const Layer& l = layer_of(pos);
  // The level fills the upper 30 bits; the low two belong to the commit time and are shifted away,
  // so a word of 29 gives level 7.
  return be32(l.data + std::size_t{pos - l.base} * kDataWidth + kHash + 8) >> 2;
}

bool Graph::parents_at(std::uint32_t pos, std::vector<std::uint32_t>& out) const {
  out.clear();
  const Layer& l = layer_of(pos);
  const std::uint8_t* d = l.data + std::size_t{pos - l.base} * kDataWidth + kHash;
  const std::uint32_t first = be32(d), second = be32(d + 4);
  // A root commit has no parent in either word; a second parent without a first is a malformed
  // record.
  if (first == kNoParent) return second == kNoParent;
  if (first >= total_) return false;
  out.push_back(first);
  if (second == kNoParent) return true;
  if (!(second & kHighBit)) {
    if (second >= total_) return false;
    out.push_back(second);
    return true;
  }
  // More than two parents: the second and later ones sit in the edge list, the last one flagged.
  for (std::size_t at = second & ~kHighBit; at < l.edge_count; ++at) {
    const std::uint32_t v = be32(l.edges + 4 * at);
    const std::uint32_t parent = v & ~kHighBit;
    if (parent >= total_) return false;
    out.push_back(parent);
    if (v & kHighBit) return true;
  }
  return false;
}

// Starts a walk by raising the epoch, which makes all older marks stale without touching the
// array. When the counter wraps to 0, the value of unmarked slots, the array is cleared and
// counting restarts at 1. The marks belong to the graph, so two walks over one graph must not
// overlap.
void Graph::begin_walk() const {
  if (marks_.size() != total_) marks_.assign(total_, 0);
  if (++epoch_ == 0) {
    std::fill(marks_.begin(), marks_.end(), 0);
    epoch_ = 1;
  }
}

bool Graph::mark(std::uint32_t pos) const {
  if (marks_[pos] == epoch_) return false;
  marks_[pos] = epoch_;
  return true;
}

namespace {

// Also keeps an empty result for a directory without a usable graph, so its files are not opened
// again until the caches are emptied. Pointers from graph_of end with clear_graphs.
thread_local std::unordered_map<std::string, std::unique_ptr<std::optional<Graph>>> t_graphs;

// The graph's record of a commit must be the commit read from the object store.
bool agrees(const Graph& g, std::uint32_t pos, const git_commit* c, std::vector<std::uint32_t>& scratch) {
  if (g.tree_at(pos) != native_objects::to_oid(*git_commit_tree_id(c))) return false;
  if (!g.parents_at(pos, scratch)) return false;
  auto parents = native_objects::commit_parent_ids(c);
  // commit_parent_ids stops at the first missing id, so its length is also compared with the
  // commit's own parent count.
  if (parents.size() != scratch.size() || parents.size() != git_commit_parentcount(c)) return false;
  for (std::size_t i = 0; i < parents.size(); ++i)
    if (g.id_at(scratch[i]) != parents[i]) return false;
  return true;
}

}  // namespace

const Graph* graph_of(const fs::path& objects_dir) {
  std::string key = native_objects::path_key(objects_dir);
  auto it = t_graphs.find(key);
  if (it == t_graphs.end())
    it = t_graphs.emplace(std::move(key), std::make_unique<std::optional<Graph>>(Graph::open(objects_dir))).first;
  return it->second->has_value() ? &**it->second : nullptr;
}

void clear_graphs() { t_graphs.clear(); }

namespace {
// Registers during static initialization, so that clear_thread_caches drops the graphs along with
// the repositories.
[[maybe_unused]] const bool registered = [] {
  native_objects::add_thread_cache_emptier(&clear_graphs);
  return true;
}();
}  // namespace

// Walks from b towards a. The two must be different commits, since equal levels already give No;
// ancestry_with_graph settles equality before calling.
Tri reaches(const Graph& g, git_repository* repo, const git_commit* a, const git_commit* b) {
  const Oid ia = native_objects::to_oid(*git_commit_id(a));
  const Oid ib = native_objects::to_oid(*git_commit_id(b));
  const auto pa = g.find(ia);
  const auto pb = g.find(ib);
  std::vector<std::uint32_t> parents;
  if ((pa && !agrees(g, *pa, a, parents)) || (pb && !agrees(g, *pb, b, parents))) return Tri::CannotTell;

  // Topological levels grow strictly from parent to child; 0 means "not computed".
  const std::uint32_t level_a = pa ? g.level_at(*pa) : 0;
  if (pa && pb && level_a != 0) {
    const std::uint32_t level_b = g.level_at(*pb);
    // If a is at level 7 and b at 5, b cannot have a among its ancestors, so no walk is needed.
    if (level_b != 0 && level_a >= level_b) return Tri::No;
  }
  // Every parent of a commit in the graph is in the graph too, so from there only a commit of the
  // graph can be reached, and none below A's level leads back up to A.
  auto worth_visiting = [&](std::uint32_t pos) {
    if (!pa) return false;
    const std::uint32_t level = g.level_at(pos);
    // With a at level 5, a parent at level 4 is dropped and one at 5 is kept, as it may be a
    // itself. An uncomputed level on either side rules nothing out.
    return level_a == 0 || level == 0 || level >= level_a;
  };

  g.begin_walk();
  std::vector<std::uint32_t> in_graph;
  std::vector<Oid> outside;
  std::unordered_set<Oid, native_objects::OidHash> seen_outside;
  if (pb) {
    g.mark(*pb);
    in_graph.push_back(*pb);
  } else {
    seen_outside.insert(ib);
    outside.push_back(ib);
  }
  while (!in_graph.empty() || !outside.empty()) {
    if (!outside.empty()) {
      Oid id = outside.back();
      outside.pop_back();
      if (id == ia) return Tri::Yes;
      git_oid gid = native_objects::to_git(id);
      git_commit* raw = nullptr;
      // An unreadable commit hides part of the history, so No would be unproven.
      if (git_commit_lookup(&raw, repo, &gid) != 0) return Tri::CannotTell;
      std::unique_ptr<git_commit, void (*)(git_commit*)> commit(raw, git_commit_free);
      const unsigned n = git_commit_parentcount(commit.get());
      for (unsigned i = 0; i < n; ++i) {
        const git_oid* p = git_commit_parent_id(commit.get(), i);
        if (p == nullptr) return Tri::CannotTell;
        Oid parent = native_objects::to_oid(*p);
        // Once a parent is found in the graph, the walk continues by position and reads no more
        // objects on that path.
        if (auto pos = g.find(parent)) {
          if (worth_visiting(*pos) && g.mark(*pos)) in_graph.push_back(*pos);
        } else if (seen_outside.insert(parent).second) {
          outside.push_back(parent);
        }
      }
      continue;
    }
    const std::uint32_t pos = in_graph.back();
    in_graph.pop_back();
    if (pa && pos == *pa) return Tri::Yes;
    if (!g.parents_at(pos, parents)) return Tri::CannotTell;
    for (std::uint32_t parent : parents)
      if (worth_visiting(parent) && g.mark(parent)) in_graph.push_back(parent);
  }
  // Both stacks are empty, so everything that could lead to a has been visited.
  return Tri::No;
}

}  // namespace korvel::native_refs::commit_graph
