#pragma once
// The package and project names a repository's committed manifests declare (Cargo.toml,
// package.json, pyproject.toml, with their workspace members), read from one commit tree.

#include <git2.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <variant>
#include <vector>

namespace korvel::boundary::derive {

using NameSet = std::set<std::string>;  // by bytes

struct Absent {};
struct Failure {
  std::string message;
};
// A committed file's text, its absence, or why it cannot be read.
using FileRead = std::variant<std::string, Absent, Failure>;

FileRead read_committed_file(git_repository* repo, const git_tree* tree, const std::string& path);
// Adds the names of the three manifests and their members; the failure message otherwise.
std::optional<std::string> manifest_names(git_repository* repo, const git_tree* tree, NameSet& names);
// The member manifests' texts, pattern by pattern, or the failure message.
std::variant<std::vector<std::string>, std::string> expand_workspace_members(
    git_repository* repo, const git_tree* tree, const std::vector<std::string>& members,
    const std::vector<std::string>& excludes, std::string_view manifest);
// The components of a member pattern, or none when it is not inside the repository.
std::optional<std::vector<std::string>> normalize_member_pattern(std::string_view pattern);
std::optional<std::string> toml_string_at(const toml::table& table, const std::vector<std::string_view>& keys);
std::variant<std::vector<std::string>, std::string> toml_string_list(const toml::node* value, std::string_view subject);
void insert_package_name(const std::string& name, NameSet& names);

}  // namespace korvel::boundary::derive
