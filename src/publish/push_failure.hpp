#pragma once
// The error of a push the merge path refused: why, where its whole output was kept, the tail of
// what it wrote, and the line by which a gate says this host lacks a prerequisite.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "git/remote.hpp"
#include "merge_path/merge_path_log.hpp"

namespace korvel::publish {

// The text after "korvel: host-prerequisite:" on the first output line that names one (a
// "remote:" prefix allowed), without its trailing full stops; none when no line does.
std::optional<std::string> host_prerequisite(std::string_view output);

// Push rejected, or host prerequisite missing when the output names a missing prerequisite.
// `subject` opens the message ("the publishing push of {branch}"); `stored` says where the whole
// output was kept; every mention of `gone_worktree`, a worktree removed after the run, is blanked.
Error describe_push_failure(const std::string& subject, const git::PushOutcome& push,
                            const merge_path::PreservedLog& stored,
                            const std::optional<std::filesystem::path>& gone_worktree = std::nullopt);

// The message with each mention of the worktree path (the whole path word, trailing full stops
// kept outside) replaced by "(gone with the publication worktree this ran in)".
std::string blank_gone_worktree(std::string_view message, const std::optional<std::filesystem::path>& worktree);

}  // namespace korvel::publish
