#pragma once
// Small object operations over one libgit2 repository.

#include <git2.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "native_objects/handles.hpp"
#include "native_objects/question.hpp"

namespace korvel::native_objects {

std::optional<git_object_t> object_kind(git_repository* repo, const Oid& id);
CommitPtr peel_to_commit(git_repository* repo, const Oid& id);
std::optional<Oid> peel_to_tree(git_repository* repo, const Oid& id);
// The raw message (git's %B) of a commit with a message and without an encoding header other than
// UTF-8 (which git prints as it stands).
std::optional<std::string> native_message(const git_commit* commit);
std::optional<std::set<std::string>> changed_paths(git_repository* repo, const Oid& a, const Oid& b,
                                                   const std::vector<std::string>& literal_paths);
bool compare_trees(git_repository* repo, const std::optional<Oid>& left, const std::optional<Oid>& right,
                   std::string& prefix, std::set<std::string>& changed);
// Whether some path holds fewer lines in the tree of `b` than in the tree of `a`: a path that is
// missing holds none, a submodule's entry one ("Subproject commit <id>"), a file as many as git's
// diff counts (a last line without its line end is a line). None when a tree or an object cannot
// be read, or the files to count would take more than `byte_budget` bytes.
std::optional<bool> some_path_loses_lines(git_repository* repo, const Oid& a, const Oid& b, std::uint64_t byte_budget);

}  // namespace korvel::native_objects
