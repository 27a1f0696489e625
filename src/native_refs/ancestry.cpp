/*
 * Decides whether one commit is an ancestor of another, answering Yes, No or CannotTell. A single
 * question goes through several sources in turn: the commit-graph file, a walk over the read
 * context, each alternate store, then the whole repository; a source that cannot tell usually
 * passes the question on. The batch form walks the tip's history once and tests every candidate
 * against the set it collected. Both public forms that take a directory need an open native scope
 * and a readable layout.
 */
#include <git2.h>

#include "native_objects/handles.hpp"
#include "native_objects/objects.hpp"
#include "native_objects/read_scope.hpp"
#include "native_objects/repositories.hpp"
#include "native_refs/commit_graph.hpp"
#include "native_refs/native_refs.hpp"
#include "native_refs/walks.hpp"

namespace korvel::native_refs {
namespace fs = std::filesystem;
using native_objects::Oid;
using native_objects::ReadCacheScope;

namespace {
ObjectsByIdCheck g_objects_by_id = nullptr;

// Asks the commit-graph file of `objects` first, when there is one, and libgit2's walk otherwise.
Tri ancestry_with_graph(git_repository* repo, const fs::path* objects, const std::string& a, const std::string& b,
                        bool graph_only = false) {
  if (repo == nullptr) return Tri::CannotTell;
  auto ia = native_objects::parse_oid(a);
  auto ib = native_objects::parse_oid(b);
  if (!ia || !ib) return Tri::CannotTell;
  native_objects::CommitPtr ca = native_objects::peel_to_commit(repo, *ia);
  native_objects::CommitPtr cb = native_objects::peel_to_commit(repo, *ib);
  if (!ca || !cb) return Tri::CannotTell;
  // The ids are compared after peeling, so a tag and the commit it points to count as equal.
  // libgit2 does not call a commit its own descendant, so equality has to be settled before the
  // walk below.
  if (git_oid_equal(git_commit_id(ca.get()), git_commit_id(cb.get()))) return Tri::Yes;
  if (objects != nullptr) {
    if (const commit_graph::Graph* graph = commit_graph::graph_of(*objects)) {
      Tri t = commit_graph::reaches(*graph, repo, ca.get(), cb.get());
      if (t != Tri::CannotTell) return t;
    }
  }
  if (graph_only) return Tri::CannotTell;
  // The descendant comes first in this call, hence b before a.
  int rc = git_graph_descendant_of(repo, git_commit_id(cb.get()), git_commit_id(ca.get()));
  if (rc < 0) return Tri::CannotTell;
  return rc == 1 ? Tri::Yes : Tri::No;
}
}  // namespace

void set_objects_by_id_check(ObjectsByIdCheck check) { g_objects_by_id = check; }

Tri ancestry_in_repository(git_repository* repo, const std::string& a, const std::string& b) {
  return ancestry_with_graph(repo, nullptr, a, b);
}

Tri ancestry_in_context(const native_objects::ReadContext& c, const Oid& a, const Oid& b) {
  // Equal ids alone prove nothing: the commit must also be readable, or the answer stays open.
  if (a == b) return native_objects::read_commit(c, a) ? Tri::Yes : Tri::CannotTell;
  auto paint = walks::merge_base_paint(c, a, b);
  if (!paint) return Tri::CannotTell;
  auto it = paint->flags.find(a);
  if (it == paint->flags.end()) return Tri::No;
  // Yes needs the 2 bit on a's entry; an entry without it means No, just as a missing entry does.
  return (it->second & 2) ? Tri::Yes : Tri::No;
}

Tri is_ancestor(const fs::path& dir, const EnvPairs& env, const std::string& a, const std::string& b) {
  if (!native_objects::is_full_object_id(a) || !native_objects::is_full_object_id(b)) return Tri::CannotTell;
  if (!ReadCacheScope::native_open() || layout(dir) == nullptr) return Tri::CannotTell;
  auto ia = native_objects::parse_oid(a);
  auto ib = native_objects::parse_oid(b);
  if (!ia || !ib) return Tri::CannotTell;

  EnvStore es = store_from_environment(env);
  std::optional<fs::path> extra;
  if (es.kind == EnvStore::Kind::Store) extra = es.store;
  if (es.kind != EnvStore::Kind::CannotTell && ReadCacheScope::native_open() && !git_environment_steers()) {
    if (g_objects_by_id != nullptr && g_objects_by_id(dir, extra)) {
      // With a commit-graph file the walk reads no commit objects; its answer is the same.
      const RepositoryLayout* l = extra ? nullptr : layout(dir);
      if (l != nullptr && commit_graph::graph_of(l->objects_dir) != nullptr) {
        // The last argument stops libgit2's own walk here, so an undecided graph leads to the
        // context walk below instead.
        Tri t = ancestry_with_graph(l->repository, &l->objects_dir, a, b, true);
        if (t != Tri::CannotTell) return t;
      }
      std::optional<std::string> value;
      if (extra) value = extra->native();
      Tri t = ancestry_in_context(read_context(dir, value), *ia, *ib);
      if (t != Tri::CannotTell) return t;
    }
  }

  if (!ReadCacheScope::native_open() || layout(dir) == nullptr) return Tri::CannotTell;
  if (es.kind == EnvStore::Kind::CannotTell) return Tri::CannotTell;
  for (const auto& entry : alternates(dir, extra)) {
    git_repository* repo = native_objects::store_repository(entry);
    if (repo == nullptr) continue;
    // One store may answer only when it holds both ids. If its answer is CannotTell, for instance
    // because a parent lies in another store, the next one is tried.
    if (native_objects::store_holds(repo, *ia) && native_objects::store_holds(repo, *ib)) {
      Tri t = ancestry_with_graph(repo, &entry, a, b);
      if (t != Tri::CannotTell) return t;
    }
  }
  auto adds = extra_object_store(dir, extra);
  if (!adds && ReadCacheScope::native_open()) {
    if (const RepositoryLayout* l = layout(dir)) return ancestry_with_graph(l->repository, &l->objects_dir, a, b);
  }
  // When adds is empty, this line is reached because no layout could be used, and the directory is
  // then opened with extra as given.
  git_repository* repo = native_objects::directory_repository({dir, adds ? adds : extra});
  if (repo == nullptr) return Tri::CannotTell;
  const RepositoryLayout* l = layout(dir);
  return ancestry_with_graph(repo, l ? &l->objects_dir : nullptr, a, b);
}

std::vector<Tri> are_ancestors(const fs::path& dir, const EnvPairs& env, const std::vector<std::string>& candidates,
                               const std::string& tip, std::uint64_t most_commits) {
  // Every answer starts as CannotTell, so each early return below leaves all candidates undecided
  // rather than some of them wrong.
  std::vector<Tri> out(candidates.size(), Tri::CannotTell);
  auto tip_id = native_objects::parse_oid(tip);
  if (!native_objects::is_full_object_id(tip) || !tip_id) return out;
  if (!ReadCacheScope::native_open() || git_environment_steers() || layout(dir) == nullptr) return out;
  EnvStore es = store_from_environment(env);
  if (es.kind == EnvStore::Kind::CannotTell) return out;
  std::optional<fs::path> extra;
  if (es.kind == EnvStore::Kind::Store) extra = es.store;
  if (g_objects_by_id == nullptr || !g_objects_by_id(dir, extra)) return out;
  std::optional<std::string> value;
  if (extra) value = extra->native();
  const native_objects::ReadContext c = read_context(dir, value);

  // Holds each commit from the moment it is first seen, so one reached through two merge sides is
  // pushed once. The tip is a member too, so a candidate equal to it gets Yes.
  walks::IdSet members{*tip_id};
  std::vector<Oid> stack{*tip_id};
  while (!stack.empty()) {
    // The count includes commits still waiting on the stack. With a limit of 2 and a line of three
    // commits, the third insertion makes 3 and the next pass gives up. A partial set is not used,
    // since No requires the full history.
    if (members.size() > most_commits) return out;
    const Oid id = stack.back();
    stack.pop_back();
    auto rec = native_objects::read_commit(c, id);
    if (!rec) return out;
    for (const Oid& p : (*rec)->parents)
      if (members.insert(p).second) stack.push_back(p);
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto id = native_objects::parse_oid(candidates[i]);
    if (!native_objects::is_full_object_id(candidates[i]) || !id) continue;
    if (members.contains(*id)) out[i] = Tri::Yes;
    // A commit outside the tip's history; anything else (a tag, an object this store lacks) is
    // git's to answer.
    else if (native_objects::read_commit(c, *id)) out[i] = Tri::No;
  }
  return out;
}

}  // namespace korvel::native_refs
