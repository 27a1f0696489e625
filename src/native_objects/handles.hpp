/*
 * Ties a raw libgit2 handle to the function that frees it, so that ownership moves with a
 * std::unique_ptr and ends on early returns too; callers wrap the raw pointer once the libgit2
 * call has succeeded.
 */
#pragma once
// Owning wrappers of libgit2 handles: each is freed on every path.

#include <git2.h>

#include <memory>

namespace korvel::native_objects {

// Free is part of the type, so the deleter holds no state and cannot be mismatched at run time.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const noexcept {
    if (p != nullptr) Free(p);
  }
};
using RepoPtr = std::unique_ptr<git_repository, Freer<git_repository, git_repository_free>>;
using OdbPtr = std::unique_ptr<git_odb, Freer<git_odb, git_odb_free>>;
using ObjectPtr = std::unique_ptr<git_object, Freer<git_object, git_object_free>>;
using CommitPtr = std::unique_ptr<git_commit, Freer<git_commit, git_commit_free>>;
using TreePtr = std::unique_ptr<git_tree, Freer<git_tree, git_tree_free>>;
using ConfigPtr = std::unique_ptr<git_config, Freer<git_config, git_config_free>>;
using RefPtr = std::unique_ptr<git_reference, Freer<git_reference, git_reference_free>>;
using OdbObjectPtr = std::unique_ptr<git_odb_object, Freer<git_odb_object, git_odb_object_free>>;

// Initialises libgit2 once per process.
void ensure_libgit2();

}  // namespace korvel::native_objects
