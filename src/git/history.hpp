#pragma once
// Readers of history and differences, and the landing check by merge-tree. Every reader takes
// a repository pair (a directory, optionally with an extra object store).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "git/runner.hpp"
#include "native_refs/native_refs.hpp"

namespace korvel::git {

struct LoggedCommit {
  std::string commit;
  std::string message;
  friend bool operator==(const LoggedCommit&, const LoggedCommit&) = default;
};

struct ContentFreeWalk {
  std::vector<std::string> content_free;
  std::string reached;
};

bool object_exists(const RepoPair& repo, const std::string& object);
Result<std::optional<std::string>> merge_base(const RepoPair& repo, const std::string& a, const std::string& b);
Result<bool> is_ancestor(const RepoPair& repo, const std::string& a, const std::string& b);
Result<bool> object_exists_and_ancestor(const RepoPair& repo, const std::string& a, const std::string& b);
// object_exists_and_ancestor(c, tip) for each of many candidates c against one tip: in process
// the tip's history is read once, not walked (or asked of git) once a candidate.
Result<std::vector<bool>> objects_exist_and_ancestors(const RepoPair& repo, const std::vector<std::string>& candidates,
                                                      const std::string& tip);
// The commits of from..to, oldest first. Fails when the log could not be read as text: an empty
// answer would read as "no commits".
Result<std::vector<LoggedCommit>> git_log_messages(const RepoPair& repo, const std::string& from, const std::string& to);
// The commits of from..to as git_log_messages gives them, keeping at least every one whose
// message holds one of the needles: read in process, the messages of to's history are read once
// and the range costs only the walk of its ids; else git's whole log of the range.
using MessageNeedles = native_refs::MessageNeedles;
Result<std::vector<LoggedCommit>> git_log_messages_matching(const RepoPair& repo, const std::string& from,
                                                            const std::string& to, const MessageNeedles& needles);
Result<ContentFreeWalk> first_parent_trees(const RepoPair& repo, const std::string& tip,
                                           const std::optional<std::string>& stop = {});

Result<bool> revisions_differ(const RepoPair& repo, const std::string& a, const std::string& b);
Result<std::vector<std::string>> changed_paths(const RepoPair& repo, const std::string& a, const std::string& b);
Result<std::vector<std::string>> changed_paths_under(const RepoPair& repo, const std::string& a, const std::string& b,
                                                     const std::vector<std::string>& paths);
Result<std::uint64_t> shortstat_file_count(const RepoPair& repo, const std::string& a, const std::string& b);
Result<bool> carries_changes(const RepoPair& repo, const std::string& candidate, const std::string& base,
                             const std::string& tip);

// Whether merging `tip` into `target` changes nothing (its tree is the target's tree). Nothing
// is written into the repository: the merge writes into a scratch object store.
Result<bool> detect_landing_by_merge_tree(const RepoPair& repo, const std::string& target, const std::string& tip);

}  // namespace korvel::git
