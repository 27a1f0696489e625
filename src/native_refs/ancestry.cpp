#include <git2.h>

#include "native_objects/handles.hpp"
#include "native_objects/objects.hpp"
#include "native_objects/repositories.hpp"
#include "native_objects/scope.hpp"
#include "native_refs/native_refs.hpp"
#include "native_refs/walks.hpp"
#include "recovery_cache/recovery_cache.hpp"

namespace korvel::native_refs {
namespace fs = std::filesystem;
using native_objects::Oid;
using native_objects::ReadCacheScope;

namespace {
std::optional<Oid> peeled_commit_id(git_repository* repo, const std::string& text) {
  auto id = native_objects::parse_oid(text);
  if (!id) return std::nullopt;
  native_objects::CommitPtr c = native_objects::peel_to_commit(repo, *id);
  if (!c) return std::nullopt;
  return native_objects::to_oid(*git_commit_id(c.get()));
}
}  // namespace

Tri ancestry_in_repository(git_repository* repo, const std::string& a, const std::string& b) {
  if (repo == nullptr) return Tri::CannotTell;
  auto ca = peeled_commit_id(repo, a);
  auto cb = peeled_commit_id(repo, b);
  if (!ca || !cb) return Tri::CannotTell;
  if (*ca == *cb) return Tri::Yes;
  git_oid ga = native_objects::to_git(*ca), gb = native_objects::to_git(*cb);
  int rc = git_graph_descendant_of(repo, &gb, &ga);
  if (rc < 0) return Tri::CannotTell;
  return rc == 1 ? Tri::Yes : Tri::No;
}

Tri ancestry_in_context(const native_objects::ReadContext& c, const Oid& a, const Oid& b) {
  if (a == b) return native_objects::read_commit(c, a) ? Tri::Yes : Tri::CannotTell;
  auto paint = walks::merge_base_paint(c, a, b);
  if (!paint) return Tri::CannotTell;
  auto it = paint->flags.find(a);
  if (it == paint->flags.end()) return Tri::No;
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
    auto desc = recovery_cache::memo_lookup(dir, 0, extra);
    if (desc && desc->records.empty()) {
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
    if (native_objects::store_holds(repo, *ia) && native_objects::store_holds(repo, *ib)) {
      Tri t = ancestry_in_repository(repo, a, b);
      if (t != Tri::CannotTell) return t;
    }
  }
  auto adds = extra_object_store(dir, extra);
  if (!adds && ReadCacheScope::native_open()) {
    if (const RepositoryLayout* l = layout(dir)) return ancestry_in_repository(l->repository, a, b);
  }
  git_repository* repo = native_objects::directory_repository({dir, adds ? adds : extra});
  if (repo == nullptr) return Tri::CannotTell;
  return ancestry_in_repository(repo, a, b);
}

}  // namespace korvel::native_refs
