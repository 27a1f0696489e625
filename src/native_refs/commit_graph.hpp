#pragma once
// The commit-graph file of an object directory (objects/info/commit-graph, or the layers named
// by objects/info/commit-graphs/commit-graph-chain), read in process: commit positions, parents
// and topological levels, so that ancestry walks need not read commit objects.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "native_objects/question.hpp"
#include "native_refs/native_refs.hpp"
#include "platform/mapped_file.hpp"

struct git_repository;
struct git_commit;

namespace korvel::native_refs::commit_graph {

class Graph {
 public:
  // Reads the graph of `objects_dir`; none when there is none or it does not read cleanly.
  static std::optional<Graph> open(const std::filesystem::path& objects_dir);

  std::uint32_t size() const { return total_; }
  std::optional<std::uint32_t> find(const native_objects::Oid& id) const;
  native_objects::Oid id_at(std::uint32_t pos) const;
  native_objects::Oid tree_at(std::uint32_t pos) const;
  // 0 when the writer did not compute levels.
  std::uint32_t level_at(std::uint32_t pos) const;
  // Parent positions in parent order; false when the file names a position it does not hold.
  bool parents_at(std::uint32_t pos, std::vector<std::uint32_t>& out) const;

  // Per-walk marks over the positions (a graph is used by one thread at a time).
  void begin_walk() const;
  bool mark(std::uint32_t pos) const;  // false when already marked in this walk

 private:
  struct Layer {
    platform::MappedFile file;
    const std::uint8_t* fanout = nullptr;
    const std::uint8_t* oids = nullptr;
    const std::uint8_t* data = nullptr;
    const std::uint8_t* edges = nullptr;
    std::size_t edge_count = 0;
    std::uint32_t count = 0;
    std::uint32_t base = 0;  // positions held by the layers below
  };
  static bool read_layer(Layer& layer, std::span<const native_objects::Oid> bases);
  const Layer& layer_of(std::uint32_t pos) const;

  std::vector<Layer> layers_;
  std::uint32_t total_ = 0;
  mutable std::vector<std::uint32_t> marks_;
  mutable std::uint32_t epoch_ = 0;
};

// The per-thread graph of an object directory (a none is kept too); null when there is none.
const Graph* graph_of(const std::filesystem::path& objects_dir);
void clear_graphs();

// Whether commit `a` is an ancestor of commit `b` (two different commits, both read from `repo`),
// walking the graph and reading from `repo` only the commits it lacks. Cannot tell when the graph
// disagrees with the commits read or a commit cannot be read.
Tri reaches(const Graph& graph, git_repository* repo, const git_commit* a, const git_commit* b);

}  // namespace korvel::native_refs::commit_graph
